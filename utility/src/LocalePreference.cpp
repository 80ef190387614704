/*
 * Reorders a caller's null-terminated array of locale names so that those the user prefers come
 * first. The platform's locale and language list become one semicolon-separated text, which is
 * split into pieces, and each piece is parsed into a tag of language, script and region. Tags are
 * compared through two string keys, one for the exact locale and one for the language with its
 * script where that matters. Each preference pulls its matches to the end of an already ordered
 * front part, so earlier preferences outrank later ones. Only the pointers in the array move.
 */
#include "KivoUtils/LocalePreference.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "KivoUtils/StringUtils.h"
#include "platform/SystemFacts.h"

namespace KivoUtils {
namespace {

// Plain range tests do not depend on the C locale and accept negative char values, for which
// std::isalnum is undefined.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Languages written in more than one script: their keys always carry the script.
bool IsScriptKeyed(const std::string& language) {
  static constexpr std::string_view kLanguages[] = {"az", "bs", "ha", "iu", "sr", "tg", "uz"};
  return std::find(std::begin(kLanguages), std::end(kLanguages), language) != std::end(kLanguages);
}

// Main regional variant of each language key, sorted by key (byte order) for binary search. A constant
// table: nothing to initialise at run time.
using DefaultEntry = std::pair<std::string_view, std::string_view>;
constexpr std::array<DefaultEntry, 129> kDefaultLocales = {{
    {"af", "af-ZA"}, {"am", "am-ET"}, {"ar", "ar-SA"}, {"arn", "arn-CL"}, {"as", "as-IN"},
    {"az-Cyrl", "az-Cyrl-AZ"}, {"az-Latn", "az-Latn-AZ"}, {"ba", "ba-RU"}, {"be", "be-BY"},
    {"bg", "bg-BG"}, {"bn", "bn-IN"}, {"bo", "bo-CN"}, {"br", "br-FR"}, {"bs-Cyrl", "bs-Cyrl-BA"},
    {"bs-Latn", "bs-Latn-BA"}, {"ca", "ca-ES"}, {"co", "co-FR"}, {"cs", "cs-CZ"}, {"cy", "cy-GB"},
    {"da", "da-DK"}, {"de", "de-DE"}, {"dsb", "dsb-DE"}, {"dv", "dv-MV"}, {"el", "el-GR"},
    {"en", "en-US"}, {"es", "es-ES"}, {"et", "et-EE"}, {"eu", "eu-ES"}, {"fa", "fa-IR"}, {"fi", "fi-FI"},
    {"fil", "fil-PH"}, {"fo", "fo-FO"}, {"fr", "fr-FR"}, {"fy", "fy-NL"}, {"ga", "ga-IE"},
    {"gd", "gd-GB"}, {"gl", "gl-ES"}, {"gsw", "gsw-FR"}, {"gu", "gu-IN"}, {"ha-Latn", "ha-Latn-NG"},
    {"he", "he-IL"}, {"hi", "hi-IN"}, {"hr", "hr-HR"}, {"hsb", "hsb-DE"}, {"hu", "hu-HU"},
    {"hy", "hy-AM"}, {"id", "id-ID"}, {"ig", "ig-NG"}, {"ii", "ii-CN"}, {"is", "is-IS"}, {"it", "it-IT"},
    {"iu-Cans", "iu-Cans-CA"}, {"iu-Latn", "iu-Latn-CA"}, {"ja", "ja-JP"}, {"ka", "ka-GE"},
    {"kk", "kk-KZ"}, {"kl", "kl-GL"}, {"km", "km-KH"}, {"kn", "kn-IN"}, {"ko", "ko-KR"},
    {"kok", "kok-IN"}, {"ky", "ky-KG"}, {"lb", "lb-LU"}, {"lo", "lo-LA"}, {"lt", "lt-LT"},
    {"lv", "lv-LV"}, {"mi", "mi-NZ"}, {"mk", "mk-MK"}, {"ml", "ml-IN"}, {"mn", "mn-CN"},
    {"moh", "moh-CA"}, {"mr", "mr-IN"}, {"ms", "ms-MY"}, {"mt", "mt-MT"}, {"nb", "nb-NO"},
    {"ne", "ne-NP"}, {"nl", "nl-NL"}, {"nn", "nn-NO"}, {"nso", "nso-ZA"}, {"oc", "oc-FR"},
    {"or", "or-IN"}, {"pa", "pa-IN"}, {"pl", "pl-PL"}, {"prs", "prs-AF"}, {"ps", "ps-AF"},
    {"pt", "pt-BR"}, {"qut", "qut-GT"}, {"quz", "quz-BO"}, {"rm", "rm-CH"}, {"ro", "ro-RO"},
    {"ru", "ru-RU"}, {"rw", "rw-RW"}, {"sa", "sa-IN"}, {"sah", "sah-RU"}, {"se", "se-NO"},
    {"si", "si-LK"}, {"sk", "sk-SK"}, {"sl", "sl-SI"}, {"sma", "sma-NO"}, {"smj", "smj-NO"},
    {"smn", "smn-FI"}, {"sms", "sms-FI"}, {"sq", "sq-AL"}, {"sr-Cyrl", "sr-Cyrl-CS"},
    {"sr-Latn", "sr-Latn-CS"}, {"sv", "sv-SE"}, {"sw", "sw-KE"}, {"syr", "syr-SY"}, {"ta", "ta-IN"},
    {"te", "te-IN"}, {"tg-Cyrl", "tg-Cyrl-TJ"}, {"th", "th-TH"}, {"tk", "tk-TM"}, {"tn", "tn-ZA"},
    {"tr", "tr-TR"}, {"tt", "tt-RU"}, {"tzm", "tzm-DZ"}, {"ug", "ug-CN"}, {"uk", "uk-UA"},
    {"ur", "ur-PK"}, {"uz-Cyrl", "uz-Cyrl-UZ"}, {"uz-Latn", "uz-Latn-UZ"}, {"vi", "vi-VN"},
    {"wo", "wo-SN"}, {"xh", "xh-ZA"}, {"yo", "yo-NG"}, {"zh-Hans", "zh-CN"}, {"zh-Hant", "zh-TW"},
    {"zu", "zu-ZA"},
}};
// lower_bound relies on this order, so a row added in the wrong place stops the build. An array
// size larger than the number of rows does too, because the empty pairs left at the end sort
// before "zu".
static_assert(std::is_sorted(kDefaultLocales.begin(), kDefaultLocales.end(),
                             [](const DefaultEntry& a, const DefaultEntry& b) { return a.first < b.first; }));

bool SameTagKey(const LocaleTag& entry, const LocaleTag& pattern, LocaleMatch test) {
  return test == LocaleMatch::SameLocale ? entry.matchKey() == pattern.matchKey()
                                         : entry.languageKey() == pattern.languageKey();
}

bool IsAsciiText(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Accepts language, then an optional four-character script, then an optional region of two or
// three characters, which may be digits as in "es-419". A failure leaves all three fields empty,
// while an empty text returns true with an empty tag.
bool LocaleTag::parse(const char* text) {
  language.clear();
  script.clear();
  region.clear();
  if (text == nullptr) return false;

  // 0 means nothing read yet, 1 language, 2 script, 3 region. Nothing may follow the region:
  // "ca-ES-valencia" fails at its third token.
  int state = 0;
  const char* p = text;
  while (*p != '\0' && IsAsciiAlnum(*p)) {
    const char* start = p;
    while (*p != '\0' && IsAsciiAlnum(*p)) ++p;
    std::string token(start, static_cast<size_t>(p - start));
    const size_t length = token.size();
    if (state == 0 && (length == 2 || length == 3)) {
      language = token;
      state = 1;
    } else if ((state == 1 || state == 2) && (length == 2 || length == 3)) {
      region = token;
      state = 3;
    } else if (state == 1 && length == 4) {
      script = token;
      state = 2;
    } else {
      language.clear();
      script.clear();
      region.clear();
      return false;
    }
    // Any character that is not alphanumeric counts as the separator. A second one in a row ends
    // the loop, so "en--US" yields just "en" and still succeeds.
    if (*p != '\0') ++p;  // exactly one separator
  }

  // Case is settled before the rules below, which compare exact spellings: "ZH-hANT-tw" becomes
  // zh, Hant, TW.
  language = StringUtils::ToLower(language);
  if (!script.empty()) script = StringUtils::ToUpper(script.substr(0, 1)) + StringUtils::ToLower(script.substr(1));
  region = StringUtils::ToUpper(region);

  if (script.empty()) {
    if (language == "sr" || language == "tg" || language == "uz") script = "Cyrl";
    if (language == "iu") script = "Cans";
  }
  // For these regions the region decides, even over a script given in the text: "zh-Hant-CN" ends
  // up as Hans.
  if (language == "zh") {
    if (region == "CN" || region == "SG") script = "Hans";
    if (region == "TW" || region == "HK" || region == "MO") script = "Hant";
  }
  if (language == "ha" && (region == "GH" || region == "NE")) script = "Latn";
  return true;
}

// The script is dropped where it does not tell locales apart: "en-Latn-US" gives "en-US" and
// "zh-Hant-TW" gives "zh-TW", but "sr-RS" gives "sr-Cyrl-RS".
std::string LocaleTag::matchKey() const {
  std::string key = language;
  if (IsScriptKeyed(language) || (language == "zh" && region.empty())) key += "-" + script;
  if (!region.empty()) key += "-" + region;
  return key;
}

// Ignores the region but keeps Chinese scripts apart: "zh-TW" gives "zh-Hant", and "de-AT" gives
// "de".
std::string LocaleTag::languageKey() const {
  std::string key = language;
  if (IsScriptKeyed(language) || language == "zh") key += "-" + script;
  return key;
}

std::string getUserPreferredLocales(const std::optional<std::string>& locale,
                                    const std::vector<std::string>& languages) {
  std::string regionSuffix;
  if (locale && IsAsciiText(*locale)) {
    size_t underscore = locale->find('_');
    if (underscore != std::string::npos) {
      // With "en_US" the part is "_US" and becomes "-US". "zh_Hans_CN" gives "_Hans_CN", which is
      // too long, so no suffix is used.
      std::string part = locale->substr(underscore);
      part[0] = '-';
      if (part.size() == 3 && IsAsciiAlpha(part[1]) && IsAsciiAlpha(part[2])) regionSuffix = part;
    }
  }
  std::string result;
  for (const std::string& language : languages) {
    if (!IsAsciiText(language)) continue;
    if (!result.empty()) result += ";";
    result += language;
    // Only a bare language code takes the region of the locale: with "-US", "de" becomes "de-US"
    // while "pt-BR" stays as it is.
    if ((language.size() == 2 || language.size() == 3) && language.find_first_of("-_") == std::string::npos) {
      result += regionSuffix;
    }
  }
  return result;
}

std::string getUserPreferredLocales() {
  const kivo::platform::LocaleFacts facts = kivo::platform::GetLocaleFacts();
  return getUserPreferredLocales(facts.locale, facts.preferredLanguages);
}

std::vector<std::string> splitPreferences(const std::string& text) {
  std::vector<std::string> pieces;
  std::string current;
  for (char c : text) {
    if (IsAsciiAlnum(c) || c == '-' || c == '_') {
      current.push_back(c);
    } else if (!current.empty()) {
      pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // collected.
      current.clear();
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// Searches from start onwards and puts the first match at start; entries before start are never
// touched. Returns false when nothing matches or start has reached the end, which is what ends the
// caller's loop.
bool moveFirstMatchToFront(const char** locales, int64_t start, const std::string& pattern, LocaleMatch test) {
  if (locales == nullptr || start < 0) return false;
  int64_t count = 0;
  while (locales[count] != nullptr) ++count;
  if (start >= count) return false;

  LocaleTag patternTag;
  patternTag.parse(pattern.c_str());
  for (int64_t i = start; i < count; ++i) {
    LocaleTag entryTag;
    entryTag.parse(locales[i]);  // an entry that does not parse is an empty tag
    if (SameTagKey(entryTag, patternTag, test)) {
      // Rotating instead of swapping keeps the other entries in order: with start 0 and a match at
      // 2, a, b, c becomes c, a, b.
      std::rotate(locales + start, locales + i, locales + i + 1);
      return true;
    }
  }
  return false;
}

std::string defaultLocaleForLanguage(const std::string& languageKey) {
  auto it = std::lower_bound(kDefaultLocales.begin(), kDefaultLocales.end(), std::string_view(languageKey),
                             [](const DefaultEntry& entry, std::string_view key) { return entry.first < key; });
  // lower_bound returns the first key not less than the one sought, so "nd" lands on "ne" and must
  // be rejected here.
  if (it == kDefaultLocales.end() || it->first != languageKey) return {};
  return std::string(it->second);
}

size_t defaultLocaleTableSize() { return kDefaultLocales.size(); }

// Returns how many entries were moved to the front part, 0 for a null array. For the preference
// "de-AT", the list en-US, de-CH, de-DE, de, de-AT becomes de-AT, de, de-DE, de-CH, en-US, and 4
// is returned.
int64_t sortLocalesByPreferenceText(const char** locales, const std::string& preferences) {
  int64_t front = 0;
  for (const std::string& preference : splitPreferences(preferences)) {
    LocaleTag tag;
    tag.parse(preference.c_str());
    const std::string languageKey = tag.languageKey();

    if (moveFirstMatchToFront(locales, front, tag.matchKey(), LocaleMatch::SameLocale)) ++front;

    int64_t position = front;
    // Next comes the entry without a region, such as "de"; position then moves past it so that the
    // main regional variant lands behind it.
    if (moveFirstMatchToFront(locales, front, languageKey, LocaleMatch::SameLocale)) position = front + 1;

    const std::string defaultLocale = defaultLocaleForLanguage(languageKey);
    if (!defaultLocale.empty() &&
        moveFirstMatchToFront(locales, position, defaultLocale, LocaleMatch::SameLocale)) {
      ++position;
    }

    // Takes the remaining entries of this language in their existing order. A later preference
    // with the same language key therefore finds none left to move.
    front = position;
    while (moveFirstMatchToFront(locales, front, languageKey, LocaleMatch::SameLanguage)) ++front;
  }
  return front;
}

int64_t sortLocalesByUserPreference(const char** locales) {
  return sortLocalesByPreferenceText(locales, getUserPreferredLocales());
}

}  // namespace KivoUtils
