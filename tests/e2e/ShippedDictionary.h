#pragma once
// The installer's dictionaries as they ship (resources/Dictionary; the French one is UTF-16): the
// words a run's line on standard error is expected to hold, in the run's language.
#include <json/reader.h>
#include <json/value.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "InstallerBundle.h"
#include "bootstrap/DictionaryText.h"

namespace e2e {

// The text of `key` in the shipped dictionary of `locale` ("en_US", "fr_FR"), its "{n}" replaced by
// `values` (a text without optional parts in brackets); "(no <key> in <locale>)" when it has none.
inline std::string ShippedWords(const std::string& locale, const std::string& key,
                                const std::vector<std::string>& values = {}) {
  Json::Value dictionary;
  std::istringstream in(
      kivo::DictionaryText(ReadFile(std::string(KIVO_SOURCE_DIR) + "/resources/Dictionary/" + locale + ".json")));
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &dictionary, nullptr) || !dictionary.isObject() ||
      !dictionary[key].isObject() || !dictionary[key]["message"].isString()) {
    return "(no " + key + " in " + locale + ")";
  }
  std::string text = dictionary[key]["message"].asString();
  for (size_t n = 0; n < values.size(); ++n) {
    const std::string slot = "{" + std::to_string(n) + "}";
    for (size_t at = text.find(slot); at != std::string::npos; at = text.find(slot, at + values[n].size())) {
      text.replace(at, slot.size(), values[n]);
    }
  }
  return text;
}

// How the line ends in `locale`: a blank, the log's label, a blank and the log's path.
inline std::string LogEnding(const std::string& locale, const std::string& log) {
  return " " + ShippedWords(locale, "InstallerLogLabel") + " " + log;
}

// The environment additions of a run in English or in French (from LANG alone).
inline std::map<std::string, std::string> InLanguage(std::map<std::string, std::string> env, bool french) {
  env["LANGUAGE"] = "";
  env["LC_ALL"] = french ? "" : "en_US.UTF-8";
  env["LC_MESSAGES"] = "";
  env["LANG"] = french ? "fr_FR.UTF-8" : "en_US.UTF-8";
  return env;
}

}  // namespace e2e
