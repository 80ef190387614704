#pragma once
// FWBSUtils: static helpers of the bootstrapper core.
#include <cstdint>
#include <map>
#include <string>

class FWBSUtils {
 public:
  // ---- <messageData> documents ----
  // Every named message carries its data as one <messageData> document: one child element per key
  // whose text is the value. The builders empty `document` first, then write the pretty-printed
  // UTF-8 document. Keys that are not valid element names are left out. Pure functions: no state,
  // no logging, no exceptions.

  // <messageData><key>value</key></messageData>
  static void createMessageData(std::string& document, const std::string& key,
                                const std::string& value);
  // <messageData><errorData> errorCode, isResumable, then moreInfoLink and errorDetail when not
  // empty </errorData></messageData>
  static void createErrorMessageData(std::string& document, int32_t errorCode, bool isResumable,
                                     const std::string& moreInfoLink, const std::string& errorDetail);
  // One child per entry, in the map's (key) order.
  static void createMessageDataFromMap(std::string& document,
                                       const std::map<std::string, std::string>& entries);
  // progressPercentage ("%f"), then the root element of `extraXML` when that parses.
  static void createProgressMessageData(std::string& document, const std::string& extraXML,
                                        float percentage);
  // JSON object -> <messageData> (scalar members only, in name order). Text that is not JSON is
  // left unchanged; JSON that is not an object gives an empty <messageData>.
  static void jsonToMessageData(std::string& text);
  // <messageData> -> one line of JSON (each child's first non-comment child node serialized, as a
  // JSON string, members in name order) and a line feed; "null\n" for a root without children.
  // Text that is not XML is left unchanged.
  static void messageDataToJson(std::string& text);
};
