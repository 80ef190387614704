#pragma once
// FWBSUtils: static helpers of the bootstrapper core.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class FWBSUtils {
 public:
  // ---- Bootstrap utilities ----
  // Log component "FWBSUtils".

  // True when the file exists and its code signature chains to the maker's certificate.
  static bool isSignedByZubro(const std::string& path);
  // GET of the deployment's reachability page (60 s, the given proxy credentials; an empty user name
  // sends none). The HTTP client's result code: 0 reachable, 2 time-out, 190/191 proxy
  // authentication, 400..599 the HTTP status, others transport and certificate errors.
  static int checkInternetConnection(const std::string& proxyUserName, const std::string& proxyPassword);
  // The console user's ".../Library/Application Support/Zubro/Kivo/" (with the closing "/").
  static bool getUserKivoFolder(std::string& folder);
  // Platform name of the product files: "macarm64" when running translated on ARM, else "osx10".
  static void getPlatform(std::string& name);
  // <folder of the bundle>/resources/<platform>/ZubroPIM.dylib (not tested for existence).
  static bool getZubroPIMLibraryPath(std::string& path);
  // Always false on this platform.
  static bool isLaunchFromFWBoxRequired();

  // Bundle files that the installer spells in two cases ("Driver.xml"/"driver.xml"): when nothing
  // exists at `path`, an entry of its folder whose name equals the last component ignoring ASCII
  // case takes its place (the first such name in byte order). True when a file was found; `path`
  // is left as it was otherwise.
  static bool findBundleFile(std::string& path);

  // Allowed locations of addresses. True when `url` parses, has no user information, and its
  // scheme, host and port equal those of `location` (letter case of scheme and host ignored; the
  // scheme's default port counts as given) and, when `location` has a path, the url's path is that
  // path or lies below it. Never a text prefix test.
  static bool isURLUnderLocation(const std::string& url, const std::string& location);
  static bool isURLUnderAnyLocation(const std::string& url, const std::vector<std::string>& locations);

  // ---- Signed member files ----
  // Appends the absolute paths of the files that AppInfo.json must sign for the mode (*mode; a
  // null pointer counts as product mode): the executable, the driver (suite mode: the suite file),
  // each listed product's and dependency's Application.json that exists, and resources/Config.xml.
  // Product folder names from the description must be single plain names; others are skipped.
  static void getSignedMetadataFiles(const int32_t* mode, std::vector<std::string>& files);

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
