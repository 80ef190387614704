#pragma once
// The user's language as one of the suite's product language codes ("en_US", "fr_FR", ...).
#include <map>
#include <string>

namespace KivoUtils {

class LocalizationUtils {
 public:
  // Sets `locale` to the product language code of the first of the user's preferred languages that
  // has one: "ar" gives "fr_MA" when the user's locale is ar_DZ, ar_TN or ar_MA and "en_AE" otherwise,
  // "he" gives "en_IL" (both ignoring case), any other language its conversion. Languages without a
  // code are skipped. `locale` is not cleared first; when it is still empty at the end it becomes
  // "en_US". Always true.
  static bool GetOSLocale(std::string& locale);
};

// Converts a language tag to a product language code by the conversion table: the tag itself, then
// its first 7 characters (tags of 8 or more), then the first 5 of that (texts of 6 or more), then that
// text in lower case, then its part before the first "-" (else before the first "_"). True with the
// code on the first match; false with `code` untouched otherwise.
bool Convert1766ToZubroLanguage(const std::string& languageTag, std::string& code);

// The conversion table from language tags to product language codes (110 keys onto 28 codes), built
// on first use and kept for the life of the process. Keys compare byte by byte.
const std::map<std::string, std::string>& GetZubroLanguageConversionTable();

}  // namespace KivoUtils
