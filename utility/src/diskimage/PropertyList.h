#pragma once
// XML property lists: parsed into a small value tree, and written back. Used for the disk-image
// tool's listings, the images' own property lists and bundles' Info.plist files.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace KivoUtils::plist_internal {

struct PlistValue {
  enum class Type { String, Integer, Real, Bool, Date, Data, Array, Dict };
  Type type = Type::String;
  std::string text;  // string, integer, real, date and (Base64) data as written; "true"/"false"
  std::vector<PlistValue> array;
  std::vector<std::pair<std::string, PlistValue>> dict;

  static PlistValue String(std::string s) {
    PlistValue v;
    v.text = std::move(s);
    return v;
  }
  static PlistValue Integer(int64_t n) {
    PlistValue v;
    v.type = Type::Integer;
    v.text = std::to_string(n);
    return v;
  }
  static PlistValue Array() {
    PlistValue v;
    v.type = Type::Array;
    return v;
  }
  static PlistValue Dict() {
    PlistValue v;
    v.type = Type::Dict;
    return v;
  }
  bool isString() const { return type == Type::String; }
  // The value under a key of a dictionary, or null.
  const PlistValue* find(const std::string& key) const;
  // The string under a key, or null when absent or not a string.
  const std::string* findString(const std::string& key) const;
  void set(const std::string& key, PlistValue value);
};

// Deepest nesting of arrays and dictionaries accepted.
constexpr int kMaxPlistDepth = 64;

// Parses an XML property list (network access, DTD loading and entity expansion off). False for
// text that is not a well-formed property list.
bool ParsePropertyList(const std::string& xml, PlistValue& root);
std::string WritePropertyList(const PlistValue& root);

}  // namespace KivoUtils::plist_internal
