#pragma once
// Orders a product's supported locales by the languages the user prefers.
//
// Matching works on parsed locale tags (language, script, region) through two derived keys in which
// the script counts only for languages written in more than one script; each preference is followed
// by its language's main regional variant, so that a bare "fr" selects fr_FR ahead of other regions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KivoUtils {

// Moves the supported locales that match the user's preferred languages to the front, best first,
// and returns how many it moved (0 when none matched; the array is then unchanged). `locales` is an
// array of texts ended by a null pointer; only the pointers are reordered. Keeps no state.
int64_t sortLocalesByUserPreference(const char** locales);

// ---- The pieces of the ordering (exposed for tests) ----

class LocaleTag {
 public:
  std::string language;  // lower case, 2 or 3 letters
  std::string script;    // "Latn", "Cyrl", ...
  std::string region;    // upper case, 2 or 3 letters or digits

  // Reads a text such as "sr_Latn_RS" or "zh-TW". Returns false, with all fields empty, for a null text
  // or a text whose parts do not fit language [script] [region]; true otherwise (also for a text
  // without any part, which leaves the fields empty). Previous content is always discarded.
  bool parse(const char* text);

  // Equal match keys: the same locale. Equal language keys: the same language.
  std::string matchKey() const;
  std::string languageKey() const;
};

// The user's preferences as one text, such as "en-GB;fr-FR;de-GB": the preferred languages joined by
// ";", bare languages (2 or 3 characters without "-" or "_") followed by the region of the user's
// locale. Taken from the platform's locale facts.
std::string getUserPreferredLocales();
// The same from given facts: the locale (for example "en_GB"), or nothing, and the languages.
std::string getUserPreferredLocales(const std::optional<std::string>& locale,
                                    const std::vector<std::string>& languages);

// Splits a preference text at every byte that is not a letter, a digit, "-" or "_" (empty pieces are
// dropped).
std::vector<std::string> splitPreferences(const std::string& text);

enum class LocaleMatch { SameLocale, SameLanguage };

// From `start` on, finds the first entry whose tag passes the test against the pattern's tag and moves
// it to `start`, shifting the entries between one place back. False, with the array unchanged, when
// `start` is not below the number of entries or no entry passes.
bool moveFirstMatchToFront(const char** locales, int64_t start, const std::string& pattern, LocaleMatch test);

// The main regional variant of a language key ("fr" -> "fr-FR", "zh-Hant" -> "zh-TW"); empty when the
// table has none.
std::string defaultLocaleForLanguage(const std::string& languageKey);
// The number of entries of the default-variant table.
size_t defaultLocaleTableSize();

// The ordering with the preference text given instead of read from the platform.
int64_t sortLocalesByPreferenceText(const char** locales, const std::string& preferences);

}  // namespace KivoUtils
