/*
 * Stores string properties and expands bracketed tokens in text from them. Lookups go through find
 * and writes through set, so both apply the same lower-casing of keys. Expansion looks up each
 * token the same way.
 */
#include "bootstrap/FWProperty.h"

#include <vector>

#include "KivoUtils/StringUtils.h"

using KivoUtils::StringUtils;

std::map<std::string, std::string>::iterator FWProperty::find(const std::string& key) {
  auto it = values.find(key);
  if (it != values.end() || !caseInsensitive) return it;
  return values.find(StringUtils::ToLower(key));
}

bool FWProperty::get(const std::string& key, std::string& value) {
  auto it = find(key);
  if (it == values.end()) return false;
  value = it->second;
  return true;
}

// A missing key yields a shared empty string. A reference to a stored value dies with its entry,
// for instance when setCaseInsensitive rebuilds the map.
const std::string& FWProperty::getRef(const std::string& key) {
  static const std::string kEmpty;
  auto it = find(key);
  return it == values.end() ? kEmpty : it->second;
}

std::string FWProperty::getExpanded(const std::string& key) { return expandString(getRef(key)); }

void FWProperty::set(const std::string& key, const std::string& value) {
  values[caseInsensitive ? StringUtils::ToLower(key) : key] = value;
}

void FWProperty::merge(FWProperty& other) { setAll(other.getMap()); }

void FWProperty::setAll(const std::map<std::string, std::string>& entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

std::map<std::string, std::string> FWProperty::getAll() { return values; }

std::map<std::string, std::string>& FWProperty::getMap() { return values; }

// With A = "[B]" and B = "/r", "[A]/x" becomes "[B]/x", then "/r/x". The pass limit ends values
// that refer to themselves. A false return can still leave text partly expanded.
bool FWProperty::expandTokens(std::string& text) {
  bool result = true;
  size_t searchFrom = 0;
  for (int pass = 0; pass < kMaxExpansionPasses; ++pass) {
    const size_t open = text.find('[', searchFrom);
    if (open == std::string::npos) break;
    // The closing bracket is the first of the whole text.
    const size_t close = text.find(']');
    if (close == std::string::npos) continue;
    size_t tokenEnd;  // one past the token
    std::string name;
    if (close < open) {
      name = text.substr(open + 1);
      tokenEnd = text.size();
    } else {
      name = text.substr(open + 1, close - open - 1);
      tokenEnd = close + 1;
    }
    std::string value;
    if (get(name, value)) {
      if (value == kErrorMarker) return false;
      text.replace(open, tokenEnd - open, value);
      searchFrom = 0;  // the inserted value may hold tokens of its own
    } else {
      result = false;
      // The unknown token stays in the text, and the search moves past its bracket.
      searchFrom = open + 1;
    }
  }
  return result;
}

std::string FWProperty::expandString(const std::string& text) {
  std::string copy = text;
  expandTokens(copy);
  return copy;
}

std::string FWProperty::getInstallLanguage() {
  std::string value = "en_US";
  get("InstallLang", value);
  std::vector<std::string> fields;
  if (StringUtils::SplitStrings(fields, value, ",") > 0) return fields.front();
  return value;
}

void FWProperty::setCaseInsensitive(bool flag) {
  if (flag == caseInsensitive) return;
  caseInsensitive = flag;
  if (!flag || values.empty()) return;
  // The copy is needed because set writes into the map being rebuilt. Keys that differ only in
  // case collapse into one, and the last in map order wins: "lang" over "Lang".
  const std::map<std::string, std::string> copy = values;
  values.clear();
  setAll(copy);
}
