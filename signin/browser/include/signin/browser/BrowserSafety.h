#pragma once
// Checks and text helpers the embedded sign-in browser applies to addresses that pages hand it:
// which addresses may be loaded in the window or opened in the system's browser, percent-decoding,
// removing query members.
#include <initializer_list>
#include <optional>
#include <string>

namespace kivo::signin_browser {

// The scheme of an address, lowercased ("" when it has none).
std::string UrlScheme(const std::string& url);
// "http" or "https" with a non-empty host: the only addresses opened outside or loaded from pages.
bool IsWebUrl(const std::string& url);
// A "file://" address whose decoded path lies inside `folder` (no "." or ".." segment, no NUL).
bool IsFileUrlInside(const std::string& url, const std::string& folder);

// Percent-decoding of a whole text; none when an escape is broken.
std::optional<std::string> PercentDecode(const std::string& text);

// The address with every query member named in `keys` removed (the fragment kept).
std::string RemoveQueryMembers(const std::string& url, std::initializer_list<const char*> keys);

}  // namespace kivo::signin_browser
