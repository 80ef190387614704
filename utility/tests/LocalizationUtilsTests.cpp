/*
 * Checks the mapping from language tags to the product's fixed set of locale codes. The first test
 * pins the conversion table, the second the conversion that shortens a tag until the table knows
 * it, and the third the choice of a code from the user's languages in their order. That last step
 * adds outcomes of its own for ar and he, which the table does not contain, and a default for the
 * case that nothing matches.
 */
#include <gtest/gtest.h>

#include <set>

#include "KivoUtils/LocalizationUtils.h"
#include "platform/SystemFacts.h"

namespace kp = kivo::platform;
using KivoUtils::Convert1766ToZubroLanguage;
using KivoUtils::GetZubroLanguageConversionTable;

// The list names the 28 codes. A null bare means that the short form leads to another code or that
// the code is a further variant: en belongs to en_US, so en_GB has none.
TEST(LanguageConversion, TableHoldsEveryCodeInItsThreeFormsAndTheExtraKeys) {
  struct Code {
    const char* code;
    const char* bare;
  } codes[] = {
      {"cs_CZ", "cs"}, {"da_DK", "da"}, {"de_DE", "de"}, {"el_GR", "el"}, {"en_US", "en"}, {"en_GB", nullptr},
      {"es_ES", "es"}, {"es_LA", nullptr}, {"es_NA", nullptr}, {"es_MX", nullptr}, {"fi_FI", "fi"},
      {"fr_FR", "fr"}, {"fr_CA", nullptr}, {"hu_HU", "hu"}, {"it_IT", "it"}, {"ja_JP", "ja"}, {"ko_KR", "ko"},
      {"nb_NO", "nb"}, {"nl_NL", "nl"}, {"pl_PL", "pl"}, {"pt_BR", "pt"}, {"ro_RO", "ro"}, {"ru_RU", "ru"},
      {"sv_SE", "sv"}, {"tr_TR", "tr"}, {"uk_UA", "uk"}, {"zh_CN", "zh"}, {"zh_TW", nullptr},
  };
  const auto& table = GetZubroLanguageConversionTable();
  // 28 codes in three forms make 84 keys, 22 bare languages bring 106, and the four Chinese extras
  // checked below bring 110.
  EXPECT_EQ(table.size(), 110u);
  std::set<std::string> targets;
  for (const auto& [key, code] : table) targets.insert(code);
  EXPECT_EQ(targets.size(), 28u);

  for (const auto& c : codes) {
    std::string code = c.code;
    std::string lower = code;
    // Both letters after the separator are upper case in the listed codes, so this offset is
    // enough: cs_CZ becomes cs_cz.
    lower[3] = static_cast<char>(lower[3] - 'A' + 'a');
    lower[4] = static_cast<char>(lower[4] - 'A' + 'a');
    std::string hyphen = lower;
    // Built from the lower-case form, so the third key is cs-cz; the mixed form cs-CZ is not in
    // the table.
    hyphen[2] = '-';
    for (const std::string& key : {code, lower, hyphen}) {
      auto it = table.find(key);
      // Ends the test on a missing key, because the next line reads through the iterator.
      ASSERT_NE(it, table.end()) << key;
      EXPECT_EQ(it->second, code) << key;
    }
    if (c.bare) {
      EXPECT_EQ(table.at(c.bare), code);
    }
  }
  EXPECT_EQ(table.at("zh-Hans"), "zh_CN");
  for (const char* key : {"zh-hk", "zh_HK", "zh-Hant"}) EXPECT_EQ(table.at(key), "zh_TW") << key;
  // Keys compare exactly: no other spelling is a key.
  for (const char* key : {"EN", "zh-HK", "zh-hant", "en-GB", "no", "es-419"}) EXPECT_EQ(table.count(key), 0u) << key;
}

// Parts are dropped from the end: zh-Hant-HK has no key and becomes zh-Hant, which gives zh_TW,
// and es-419 falls back to es. The match is by whole parts, so english is not taken for en.
TEST(LanguageConversion, ReducesTagsStepByStepUntilOneIsAKey) {
  struct Case {
    const char* tag;
    const char* code;  // null: no match
  } cases[] = {
      {"en", "en_US"},          {"en_GB", "en_GB"},       {"en-GB", "en_GB"},     {"EN-gb", "en_GB"},
      {"fr-CA", "fr_CA"},       {"de-CH", "de_DE"},       {"es-419", "es_ES"},    {"es-MX", "es_MX"},
      {"zh-Hant-HK", "zh_TW"},  {"zh-Hans-CN", "zh_CN"},  {"zh-HK", "zh_TW"},     {"zh-Hant", "zh_TW"},
      {"zh-TW", "zh_TW"},       {"pt-PT", "pt_BR"},       {"nb-NO", "nb_NO"},     {"de_AT.UTF-8", "de_DE"},
      {"ja-JP-u-ca-japanese", "ja_JP"},
      {"ga", nullptr},          {"ar-AE", nullptr},       {"he-IL", nullptr},     {"sr-Latn-RS", nullptr},
      {"no", nullptr},          {"", nullptr},            {"english", nullptr},
  };
  for (const auto& c : cases) {
    // A failed conversion must leave the caller's string alone, which this starting value makes
    // visible.
    std::string code = "untouched";
    bool ok = Convert1766ToZubroLanguage(c.tag, code);
    EXPECT_EQ(ok, c.code != nullptr) << c.tag;
    EXPECT_EQ(code, c.code ? c.code : "untouched") << c.tag;
  }
}

// Languages without a code are passed over until one has a code. A bare ar gives fr_MA when the
// locale's region is DZ, TN or MA and en_AE otherwise, and he gives en_IL; with a region of their
// own, ar_AE and he_IL find nothing and the next language decides.
TEST(LocalizationUtils, ChoosesTheCodeOfTheFirstPreferredLanguageThatHasOne) {
  struct Case {
    const char* what;
    kp::Environment env;
    // The string's content before the call matters: when nothing matches, en_US is filled in for
    // an empty string, while ko_KR stays.
    std::string before;
    std::string after;
  } cases[] = {
      {"fr-CA then en", {{"LANGUAGE", "fr_CA:en"}}, "", "fr_CA"},
      {"de-CH cut at the hyphen", {{"LANG", "de_CH.UTF-8"}}, "", "de_DE"},
      {"es-419", {{"LANGUAGE", "es_419"}}, "", "es_ES"},
      {"zh-HK", {{"LANGUAGE", "zh_HK"}}, "", "zh_TW"},
      {"pt-PT", {{"LANG", "pt_PT.UTF-8"}}, "", "pt_BR"},
      {"ga skipped, next decides", {{"LANGUAGE", "ga:it"}}, "", "it_IT"},
      {"no match at all", {{"LANGUAGE", "ga:cy"}}, "", "en_US"},
      {"nothing configured", {}, "", "en_US"},
      {"not cleared first", {{"LANGUAGE", "ga"}}, "ko_KR", "ko_KR"},
      {"overwritten on a match", {{"LANGUAGE", "sv"}}, "ko_KR", "sv_SE"},
      {"ar elsewhere", {{"LANGUAGE", "ar"}, {"LANG", "ar_EG.UTF-8"}}, "", "en_AE"},
      {"ar without a locale", {{"LANGUAGE", "ar"}}, "", "en_AE"},
      {"ar in Algeria", {{"LANGUAGE", "ar:fr"}, {"LANG", "ar_DZ.UTF-8"}}, "", "fr_MA"},
      {"ar in Tunisia", {{"LANGUAGE", "ar"}, {"LC_ALL", "ar_TN"}}, "", "fr_MA"},
      {"ar in Morocco", {{"LANGUAGE", "AR"}, {"LC_MESSAGES", "ar_MA"}}, "", "fr_MA"},
      {"ar-AE is not ar and has no key", {{"LANGUAGE", "ar_AE:de"}}, "", "de_DE"},
      {"he", {{"LANGUAGE", "he:fr"}}, "", "en_IL"},
      {"he-IL has no key", {{"LANGUAGE", "he_IL:nl"}}, "", "nl_NL"},
  };
  for (const auto& c : cases) {
    kp::SystemFactsOverride facts;
    facts.environment = c.env;
    kp::ScopedSystemFactsOverride scope(facts);
    std::string locale = c.before;
    // Success is reported even when no language matched, so the return value does not tell a match
    // from the default.
    EXPECT_TRUE(KivoUtils::LocalizationUtils::GetOSLocale(locale));
    EXPECT_EQ(locale, c.after) << c.what;
  }
}
