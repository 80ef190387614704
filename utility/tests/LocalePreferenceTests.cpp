/*
 * Checks how locale tags are parsed, turned into keys and matched, and how an array of supported
 * locales is put in order by the user's preferences. The tests go from the inner steps to the
 * outer ones: parsing and key building, the table of default variants, the preference text, the
 * move of one entry, and lastly the sorting of a whole array. Tests that need the user's
 * configured languages replace the environment through a scoped override, so the settings of the
 * machine play no part.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KivoUtils/LocalePreference.h"
#include "platform/SystemFacts.h"

namespace kp = kivo::platform;
using namespace KivoUtils;

namespace {

// A null-terminated array over given texts; `order()` reads it back.
class LocaleArray {
 public:
  // The pointers lead into the strings of texts_, so they are taken after the move, and texts_
  // must not change afterwards. The closing null marks the end of the array for the code under
  // test.
  explicit LocaleArray(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (const auto& t : texts_) pointers_.push_back(t.c_str());
    pointers_.push_back(nullptr);
  }
  // Sorting reorders these pointers in place while the strings stay where they are, so order()
  // shows the effect of a call.
  const char** data() { return pointers_.data(); }
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    // Reads up to the null and not by size(), so a terminator moved forward would show up as
    // missing entries.
    for (const char* const* p = pointers_.data(); *p != nullptr; ++p) out.emplace_back(*p);
    return out;
  }

 private:
  std::vector<std::string> texts_;
  std::vector<const char*> pointers_;
};

using Strings = std::vector<std::string>;

}  // namespace

// Case and separator of the input do not matter: EN-us and en_US give the same parts. For Chinese
// the region sets the script, so zh_SG gets Hans, and ha_Arab_GH ends up with Latn in the same
// way. A rejected input leaves the three parts empty, even when its beginning was readable, as in
// en-US-POSIX.
TEST(LocaleTag, ParsesLanguageScriptAndRegionAndAppliesScriptRules) {
  struct Case {
    const char* in;
    bool ok;
    const char *language, *script, *region;
  } cases[] = {
      {"en_US", true, "en", "", "US"},
      {"EN-us", true, "en", "", "US"},
      {"zh-Hant-TW", true, "zh", "Hant", "TW"},
      {"zh_TW", true, "zh", "Hant", "TW"},
      {"zh_HK", true, "zh", "Hant", "HK"},
      {"zh_SG", true, "zh", "Hans", "SG"},
      {"zh-Hant-CN", true, "zh", "Hans", "CN"},  // the region decides whatever the script was
      {"zh", true, "zh", "", ""},
      {"sr", true, "sr", "Cyrl", ""},
      {"sr_Latn_RS", true, "sr", "Latn", "RS"},
      {"sR_cYRL", true, "sr", "Cyrl", ""},
      {"uz_Arab", true, "uz", "Arab", ""},
      {"iu", true, "iu", "Cans", ""},
      {"ha_Arab_GH", true, "ha", "Latn", "GH"},
      {"ha_NG", true, "ha", "", "NG"},
      {"az_AZ", true, "az", "", "AZ"},
      {"es_419", true, "es", "", "419"},
      {"fil", true, "fil", "", ""},
      {"en--US", true, "en", "", ""},  // reading stops at a second separator
      {"en_US.", true, "en", "", "US"},
      {"-en", true, "", "", ""},
      {"", true, "", "", ""},
      {"en-US-POSIX", false, "", "", ""},
      {"en_US.UTF-8", false, "", "", ""},
      {"en_US_GB", false, "", "", ""},
      {"en_Latn_Cyrl", false, "", "", ""},
      {"Latn", false, "", "", ""},
      {"e", false, "", "", ""},
      {"english", false, "", "", ""},
      {"en_U", false, "", "", ""},
  };
  for (const auto& c : cases) {
    LocaleTag tag;
    tag.parse("de_Latn_CH");  // previous content never survives
    EXPECT_EQ(tag.parse(c.in), c.ok) << c.in;
    EXPECT_EQ(tag.language, c.language) << c.in;
    EXPECT_EQ(tag.script, c.script) << c.in;
    EXPECT_EQ(tag.region, c.region) << c.in;
  }
  // Null is a failed parse that also clears the tag, so nothing of the earlier en_US is left in
  // the key.
  LocaleTag tag;
  tag.parse("en_US");
  EXPECT_FALSE(tag.parse(nullptr));
  EXPECT_EQ(tag.matchKey(), "");
}

// The match key carries the region, the language key does not. The implied Cyrl of sr_RS appears
// in both, as sr-Cyrl-RS and sr-Cyrl, while zh_TW shows its Hant in the language key alone. For az
// without a script an empty part holds the script's place, which gives az- and az--AZ.
TEST(LocaleTag, KeysCarryTheScriptOnlyWhereItDistinguishes) {
  struct Case {
    const char* in;
    const char *matchKey, *languageKey;
  } cases[] = {
      {"en_US", "en-US", "en"},          {"en", "en", "en"},
      {"az_AZ", "az--AZ", "az-"},        {"az", "az-", "az-"},
      {"sr_RS", "sr-Cyrl-RS", "sr-Cyrl"}, {"sr-Latn-RS", "sr-Latn-RS", "sr-Latn"},
      {"zh_TW", "zh-TW", "zh-Hant"},     {"zh-Hant", "zh-Hant", "zh-Hant"},
      {"zh", "zh-", "zh-"},              {"bs_Latn", "bs-Latn", "bs-Latn"},
      {"en-US-POSIX", "", ""},
  };
  for (const auto& c : cases) {
    LocaleTag tag;
    tag.parse(c.in);
    EXPECT_EQ(tag.matchKey(), c.matchKey) << c.in;
    EXPECT_EQ(tag.languageKey(), c.languageKey) << c.in;
    // A match key parses back to a tag with the same match key, except where an empty script leaves
    // two separators in a row (az--AZ reads back as az alone).
    if (tag.matchKey().find("--") != std::string::npos) continue;
    // A fresh tag is used so that the result can come from the key text alone; sr-Cyrl-RS, for
    // example, must lead to sr-Cyrl-RS again.
    LocaleTag again;
    again.parse(tag.matchKey().c_str());
    EXPECT_EQ(again.matchKey(), tag.matchKey()) << c.in;
  }
}

// Lookup is exact: en has a value and EN has none. The bare az, zh and sr give an empty string
// just as an unknown language does, although sr-Latn and zh-Hans have a value.
TEST(LocalePreference, DefaultVariantTableHasItsMainRegions) {
  EXPECT_EQ(defaultLocaleTableSize(), 129u);
  struct Case {
    const char *key, *value;
  } cases[] = {
      {"af", "af-ZA"}, {"en", "en-US"}, {"fr", "fr-FR"}, {"pt", "pt-BR"}, {"sr-Latn", "sr-Latn-CS"},
      {"zh-Hans", "zh-CN"}, {"zh-Hant", "zh-TW"}, {"sma", "sma-NO"}, {"zu", "zu-ZA"}, {"iu-Cans", "iu-Cans-CA"},
      {"az", ""}, {"zh", ""}, {"xx", ""}, {"", ""}, {"EN", ""}, {"sr", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultLocaleForLanguage(c.key), c.value) << c.key;
}

// Entries that already name a region pass through unchanged, including their separator: en_US
// keeps its underscore next to gsw-CH. A skipped non-ASCII language leaves no empty piece behind
// in the joined text.
TEST(LocalePreference, PreferenceTextAddsTheLocaleRegionToBareLanguages) {
  struct Case {
    const char* what;
    std::optional<std::string> locale;
    Strings languages;
    std::string expected;
  } cases[] = {
      {"the documented example", "en_GB", {"en", "fr-FR", "de"}, "en-GB;fr-FR;de-GB"},
      {"no locale: no suffix", std::nullopt, {"en", "fr"}, "en;fr"},
      {"three-letter languages too", "de_CH", {"gsw", "en_US", "fil-PH"}, "gsw-CH;en_US;fil-PH"},
      {"suffix must be exactly two letters", "es_419", {"es"}, "es"},
      {"suffix must follow the first underscore", "zh_Hant_TW", {"zh"}, "zh"},
      {"locale without a region", "de", {"de"}, "de"},
      {"non-ASCII languages are skipped", "en_GB", {"fr\xC3\xA9", "it"}, "it-GB"},
      {"non-ASCII locale gives no suffix", "en_G\xC3\xA9", {"it"}, "it"},
      {"nothing", "en_GB", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getUserPreferredLocales(c.locale, c.languages), c.expected) << c.what;

  // Without arguments both inputs come from the environment: en gains GB from LANG, and fr_FR from
  // LANGUAGE is delivered with a hyphen.
  kp::SystemFactsOverride facts;
  facts.environment = kp::Environment{{"LANGUAGE", "en:fr_FR"}, {"LANG", "en_GB.UTF-8"}};
  kp::ScopedSystemFactsOverride scope(facts);
  EXPECT_EQ(getUserPreferredLocales(), "en-GB;fr-FR");

  // Semicolon, comma and space all separate, and empty pieces are dropped, so a text of separators
  // alone yields an empty list.
  EXPECT_EQ(splitPreferences("en-GB;fr-FR, de  x_Y;;"), (Strings{"en-GB", "fr-FR", "de", "x_Y"}));
  EXPECT_EQ(splitPreferences(";,. "), Strings{});
}

// The second argument is where the search starts and also where the match is put; entries before
// it stay fixed. A match that is already at that index still returns true.
TEST(LocalePreference, MoveFirstMatchShiftsTheSkippedEntriesBack) {
  LocaleArray a({"de_DE", "fr_CA", "it_IT", "fr_FR", "en_US"});
  EXPECT_TRUE(moveFirstMatchToFront(a.data(), 1, "fr", LocaleMatch::SameLanguage));
  EXPECT_EQ(a.order(), (Strings{"de_DE", "fr_CA", "it_IT", "fr_FR", "en_US"}));  // already in place
  EXPECT_TRUE(moveFirstMatchToFront(a.data(), 0, "en-US", LocaleMatch::SameLocale));
  EXPECT_EQ(a.order(), (Strings{"en_US", "de_DE", "fr_CA", "it_IT", "fr_FR"}));
  // SameLocale passes over fr_CA and takes fr_FR from index 4 to index 1. The three entries
  // between move back by one and keep their order, and en_US at index 0 is not touched.
  EXPECT_TRUE(moveFirstMatchToFront(a.data(), 1, "fr_FR", LocaleMatch::SameLocale));
  EXPECT_EQ(a.order(), (Strings{"en_US", "fr_FR", "de_DE", "fr_CA", "it_IT"}));
  // No match, or a start at or past the end: unchanged.
  EXPECT_FALSE(moveFirstMatchToFront(a.data(), 0, "ja", LocaleMatch::SameLanguage));
  // The one English entry lies at index 0, before the start, so it does not count as a match.
  EXPECT_FALSE(moveFirstMatchToFront(a.data(), 2, "en", LocaleMatch::SameLanguage));
  EXPECT_FALSE(moveFirstMatchToFront(a.data(), 5, "it", LocaleMatch::SameLanguage));
  EXPECT_FALSE(moveFirstMatchToFront(a.data(), -1, "it", LocaleMatch::SameLanguage));
  EXPECT_EQ(a.order(), (Strings{"en_US", "fr_FR", "de_DE", "fr_CA", "it_IT"}));
  EXPECT_FALSE(moveFirstMatchToFront(nullptr, 0, "it", LocaleMatch::SameLanguage));
}

// Each preference places its matches behind those already placed. With en-GB;fr-FR, en_GB goes to
// index 0, the default variant en_US to 1 and fr_FR to 2, which makes three; de_DE is left at the
// end in its old relative place.
TEST(LocalePreference, OrdersSupportedLocalesByThePreferences) {
  struct Case {
    const char* what;
    std::string preferences;
    Strings supported;
    Strings expected;
    // Counts the entries placed by preference, also those that were in place already: fr-FR over
    // fr_FR, fr_CA returns 2 with the order unchanged.
    int64_t moved;
  } cases[] = {
      {"exact, then the default variant of the language", "en-GB;fr-FR", {"en_US", "fr_FR", "en_GB", "de_DE"},
       {"en_GB", "en_US", "fr_FR", "de_DE"}, 3},
      {"bare language: default variant, then same language", "fr", {"de_DE", "fr_CA", "fr_FR"},
       {"fr_FR", "fr_CA", "de_DE"}, 2},
      {"script separates Chinese", "zh-Hant-TW", {"zh_CN", "zh_TW"}, {"zh_TW", "zh_CN"}, 1},
      {"Hong Kong prefers traditional Chinese", "zh-HK", {"zh_CN", "en_US", "zh_TW"},
       {"zh_TW", "zh_CN", "en_US"}, 1},
      {"Latin Serbian does not pick the Cyrillic default", "sr-Latn-RS", {"en_US", "sr_RS"}, {"en_US", "sr_RS"},
       0},
      {"script-keyed language without a script", "az", {"de_DE", "az_AZ"}, {"az_AZ", "de_DE"}, 1},
      {"a bare entry matches a bare preference", "de-AT", {"en_US", "de", "de_DE", "de_CH"},
       {"de", "de_DE", "de_CH", "en_US"}, 3},
      {"later preferences fill in behind", "ja;en", {"en_GB", "ko_KR", "en_US", "ja_JP"},
       {"ja_JP", "en_US", "en_GB", "ko_KR"}, 3},
      {"a repeated preference moves nothing more", "fr-FR;fr-FR", {"fr_FR", "fr_CA"}, {"fr_FR", "fr_CA"}, 2},
      {"an unparsable preference meets only empty tags", "en-US-POSIX", {"en_US", "_x", "fr_FR", "toolong"},
       {"_x", "toolong", "en_US", "fr_FR"}, 2},
      {"no match", "ja-JP;ko", {"en_US", "fr_FR"}, {"en_US", "fr_FR"}, 0},
      {"no preferences", "", {"en_US", "fr_FR"}, {"en_US", "fr_FR"}, 0},
      {"empty array", "en-GB;fr-FR", {}, {}, 0},
  };
  for (const auto& c : cases) {
    LocaleArray a(c.supported);
    EXPECT_EQ(sortLocalesByPreferenceText(a.data(), c.preferences), c.moved) << c.what;
    EXPECT_EQ(a.order(), c.expected) << c.what;
  }
}

// The whole path is run, from environment variables through the preference text to the sorted
// array. de_AT has no exact entry here and reaches de_DE through its language, while the C locale
// gives no preference and leaves the array as it was.
TEST(LocalePreference, SortsByTheUsersConfiguredLanguages) {
  struct Case {
    kp::Environment env;
    Strings expected;
    int64_t moved;
  } cases[] = {
      {{{"LANGUAGE", "en_GB:fr_FR"}}, {"en_GB", "en_US", "fr_FR", "de_DE"}, 3},
      // The locale's region is added to a bare preferred language (en-GB), then fr-GB finds fr_FR.
      {{{"LANGUAGE", "en:fr"}, {"LANG", "en_GB.UTF-8"}}, {"en_GB", "en_US", "fr_FR", "de_DE"}, 3},
      {{{"LANG", "de_AT.UTF-8"}}, {"de_DE", "en_US", "fr_FR", "en_GB"}, 1},
      {{{"LANG", "C.UTF-8"}}, {"en_US", "fr_FR", "en_GB", "de_DE"}, 0},
  };
  for (const auto& c : cases) {
    kp::SystemFactsOverride facts;
    facts.environment = c.env;
    // The override has to outlive the sort call below, since the languages are read from the
    // environment during that call.
    kp::ScopedSystemFactsOverride scope(facts);
    LocaleArray a({"en_US", "fr_FR", "en_GB", "de_DE"});
    EXPECT_EQ(sortLocalesByUserPreference(a.data()), c.moved);
    EXPECT_EQ(a.order(), c.expected);
  }
}
