#pragma once
// Texts of the credentials dialog: "<folder>/<locale>.strings", an XML property list whose dictionary
// maps keys to texts; a missing file or key gives the built-in text.
#include <map>
#include <optional>
#include <string>

#include "signin/browser/BrowserHost.h"

namespace kivo::signin_browser {

using StringsTable = std::map<std::string, std::string>;

// The strings of a file; none when it is missing, unreadable, larger than kMaxStringsFileBytes or
// not a property list with a dictionary at its top. Only string members are kept.
inline constexpr size_t kMaxStringsFileBytes = 256 * 1024;
std::optional<StringsTable> LoadStringsFile(const std::string& path);

// The table's text for the key, or the default.
std::string GetLocalizedString(const std::optional<StringsTable>& table, const std::string& key,
                               const std::string& defaultText);

// The dialog for a page at `host` over `scheme` ("https" adds the security sentence after "\r\r").
CredentialsDialog MakeCredentialsDialog(const std::optional<StringsTable>& table, const std::string& host,
                                        const std::string& scheme);

}  // namespace kivo::signin_browser
