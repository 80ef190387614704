#pragma once
// Pieces of the start-up configuration reading that tests look at on their own.
#include <string>

namespace config_internal {

// The page locales the installer has texts for, in this order.
extern const char* const kSupportedAppLocales;

// The page's locale for the system's locale: "en_US" unless the system's locale is empty or occurs
// (case-sensitively) in kSupportedAppLocales.
std::string AppLocaleFor(const std::string& systemLocale);

// FileSize of a signature file: an unsigned number in C notation (decimal, 0x hexadecimal or
// leading-0 octal); 0 for anything else.
unsigned long long ParseFileSize(const std::string& text);

}  // namespace config_internal
