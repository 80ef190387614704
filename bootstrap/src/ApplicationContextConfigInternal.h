#pragma once
// Pieces of the start-up configuration reading that tests look at on their own.
#include <string>

namespace config_internal {

// The page locales the installer has texts for, in this order.
extern const char* const kSupportedAppLocales;

// The page's locale for the system's locale: "en_US" unless the system's locale is empty or occurs
// (case-sensitively) in kSupportedAppLocales.
std::string AppLocaleFor(const std::string& systemLocale);
// The page's locale for the system's locale of this run (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
std::string SystemAppLocale();

// FileSize of a signature file: an unsigned number in C notation (decimal, 0x hexadecimal or
// leading-0 octal); 0 for anything else.
unsigned long long ParseFileSize(const std::string& text);

// True when `path` lies below `base` and it and every folder from `base` down to it are real
// (no links), belong to this user or root and may not be changed by anyone else. The shared folder
// that uninstall and update read the product's configuration back from is open to every local
// user: a file another user placed or could rewrite there is not used.
bool IsTrustedSharedFile(const std::string& base, const std::string& path);

}  // namespace config_internal
