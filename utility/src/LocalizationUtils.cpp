/*
 * Maps language tags onto a fixed set of xx_YY codes and chooses one such code for the user from
 * the platform's language preferences. The table is built once and holds several spellings for
 * each code; the conversion tries a tag against it from the most to the least specific form.
 * GetOSLocale walks the preferred languages in order, answers two of them itself, passes the
 * others to the conversion and stops at the first result.
 */
#include "KivoUtils/LocalizationUtils.h"

#include <strings.h>

#include <vector>

#include "KivoUtils/StringUtils.h"
#include "platform/SystemFacts.h"

namespace KivoUtils {
namespace {

struct LanguageCode {
  const char* code;       // xx_YY
  const char* bareKey;    // the two-letter key, or null
  // Spellings that the build loop cannot derive from the code, stored exactly as written.
  std::vector<const char*> furtherKeys;
};

std::map<std::string, std::string> BuildConversionTable() {
  const std::vector<LanguageCode> codes = {
      {"cs_CZ", "cs", {}}, {"da_DK", "da", {}}, {"de_DE", "de", {}}, {"el_GR", "el", {}},
      {"en_US", "en", {}}, {"en_GB", nullptr, {}}, {"es_ES", "es", {}}, {"es_LA", nullptr, {}},
      {"es_NA", nullptr, {}}, {"es_MX", nullptr, {}}, {"fi_FI", "fi", {}}, {"fr_FR", "fr", {}},
      {"fr_CA", nullptr, {}}, {"hu_HU", "hu", {}}, {"it_IT", "it", {}}, {"ja_JP", "ja", {}},
      {"ko_KR", "ko", {}}, {"nb_NO", "nb", {}}, {"nl_NL", "nl", {}}, {"pl_PL", "pl", {}},
      {"pt_BR", "pt", {}}, {"ro_RO", "ro", {}}, {"ru_RU", "ru", {}}, {"sv_SE", "sv", {}},
      {"tr_TR", "tr", {}}, {"uk_UA", "uk", {}}, {"zh_CN", "zh", {"zh-Hans"}},
      {"zh_TW", nullptr, {"zh-hk", "zh_HK", "zh-Hant"}},
  };
  std::map<std::string, std::string> table;
  for (const auto& entry : codes) {
    const std::string code = entry.code;
    const std::string lower = StringUtils::ToLower(code);  // xx_yy
    std::string hyphen = lower;                  // xx-yy
    // Index 2 is the underscore only because each code starts with a two-letter language. "en_GB"
    // yields the keys "en-gb", "en_GB" and "en_gb".
    hyphen[2] = '-';
    table[hyphen] = code;
    table[code] = code;
    table[lower] = code;
    // Give the bare key to one region per language: a second entry with "es" would overwrite the
    // first, as assignment lets the last one win.
    if (entry.bareKey != nullptr) table[entry.bareKey] = code;
    for (const char* key : entry.furtherKeys) table[key] = code;
  }
  return table;
}

// Leaves code untouched on a miss, so callers can try one key after another.
bool Lookup(const std::string& key, std::string& code) {
  const auto& table = GetZubroLanguageConversionTable();
  auto it = table.find(key);
  if (it == table.end()) return false;
  code = it->second;
  return true;
}

}  // namespace

const std::map<std::string, std::string>& GetZubroLanguageConversionTable() {
  // Filled once, under the guard of a function-local static; only read afterwards.
  static const std::map<std::string, std::string> table = BuildConversionTable();
  return table;
}

bool Convert1766ToZubroLanguage(const std::string& languageTag, std::string& code) {
  std::string text = languageTag;
  if (Lookup(text, code)) return true;
  if (text.size() >= 8) {
    // Seven characters keep a script subtag: "zh-Hant-HK" becomes "zh-Hant" and gives zh_TW. This
    // must come before lowercasing, since that key has a capital.
    text = text.substr(0, 7);
    if (Lookup(text, code)) return true;
  }
  if (text.size() >= 6) {
    text = text.substr(0, 5);
    if (Lookup(text, code)) return true;
  }
  // "de-DE" first matches here, as "de-de". An unlisted region falls through to the bare language:
  // "fr-BE" ends as "fr" and gives fr_FR.
  text = StringUtils::ToLower(text);
  if (Lookup(text, code)) return true;
  size_t separator = text.find('-');
  if (separator == std::string::npos) separator = text.find('_');
  if (separator == std::string::npos) return false;
  return Lookup(text.substr(0, separator), code);
}

bool LocalizationUtils::GetOSLocale(std::string& locale) {
  const kivo::platform::LocaleFacts facts = kivo::platform::GetLocaleFacts();
  for (const std::string& language : facts.preferredLanguages) {
    if (strcasecmp(language.c_str(), "ar") == 0) {
      const std::string current = facts.locale.value_or("");
      bool maghreb = strcasecmp(current.c_str(), "ar_DZ") == 0 || strcasecmp(current.c_str(), "ar_TN") == 0 ||
                     strcasecmp(current.c_str(), "ar_MA") == 0;
      // These codes are not in the conversion table, so they have to be set directly. A missing
      // current locale counts as "" and gives en_AE.
      locale = maghreb ? "fr_MA" : "en_AE";
      break;
    }
    if (strcasecmp(language.c_str(), "he") == 0) {
      locale = "en_IL";
      break;
    }
    if (Convert1766ToZubroLanguage(language, locale)) break;
  }
  // A locale that was already filled by the caller stays when no language matches.
  if (locale.empty()) locale = "en_US";
  return true;
}

}  // namespace KivoUtils
