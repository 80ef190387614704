#pragma once
// JSONUtils: stateless helpers over JSON values: a value by dotted path, a value as text, and an
// object's scalar members as a name -> text map. Texts are UTF-8 (the installer's native encoding).
#include <map>
#include <string>

#include <json/value.h>

class JSONUtils {
 public:
  // Flags of GetMembersAsMap.
  static constexpr int kFlatten = 1;     // render arrays and objects (handed to GetValueAsString)
  static constexpr int kPrefixPath = 2;  // store names as path + "." + name

  // The value at a dotted path ("a.b.c"; empty segments are skipped). "" or "." is the root itself.
  // A path that does not lead to a value (a missing member, or a non-object before the last
  // segment) gives one shared null value. Never inserts, never copies.
  static const Json::Value& GetValueAtPath(const Json::Value& root, const std::string& path);

  // The value at the path as text: null "", integers in decimal, other numbers with exactly three
  // decimals, strings as they are, booleans "true"/"false"; result true. Arrays and objects give
  // false; with `flatten` their items' texts are appended to `out`, joined with "{|}" (object
  // members as name=text, in name order), otherwise `out` is left unchanged.
  static bool GetValueAsString(const Json::Value& root, std::string& out, const std::string& path,
                               bool flatten);

  // Stores each member of the object at the path whose text GetValueAsString renders (scalars
  // only) in `out` under its name, replacing earlier values. False when the value is not an object
  // or nothing was stored.
  static bool GetMembersAsMap(const Json::Value& root, std::map<std::string, std::string>& out,
                              const std::string& path, int flags);
};
