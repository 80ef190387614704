/*
 * Checks and edits URLs as plain text, without a full URL parser. UrlScheme gives the lower-case
 * scheme on which IsWebUrl and IsFileUrlInside base their first test. IsFileUrlInside also decodes
 * the path with PercentDecode before comparing it with the folder, so escaped dots and slashes are
 * judged as the characters they stand for. Malformed input is answered with false, an empty scheme
 * or no value.
 */
#include "signin/browser/BrowserSafety.h"

#include <cctype>

#include "platform/HexDigits.h"

namespace kivo::signin_browser {

std::string UrlScheme(const std::string& url) {
  const size_t colon = url.find(':');
  // Refusing a leading colon also guarantees that scheme[0] exists further down.
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "";
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return "";
  return scheme;
}

bool IsWebUrl(const std::string& url) {
  const std::string scheme = UrlScheme(url);
  if (scheme != "http" && scheme != "https") return false;
  // Lowering keeps the length, so the scheme's size is also the colon's position in the URL as
  // given.
  if (url.compare(scheme.size(), 3, "://") != 0) return false;
  const size_t start = scheme.size() + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority[0] == ':') return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return false;
  }
  return true;
}

bool IsFileUrlInside(const std::string& url, const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return false;
  if (UrlScheme(url) != "file" || url.compare(0, 7, "file://") != 0) return false;
  std::string rest = url.substr(7);
  if (rest.empty() || rest[0] != '/') return false;  // a host part ("file://host/...") is refused
  // The query and fragment are cut off before decoding, so an escaped "%3F" stays part of the
  // path.
  const size_t end = rest.find_first_of("?#");
  if (end != std::string::npos) rest.resize(end);
  const std::optional<std::string> path = PercentDecode(rest);
  if (!path) return false;
  // A browser reads a backslash in a file URL as a slash and drops tabs and line breaks, so
  // "..\.." or ".<tab>." would be a parent folder to it although not here: both are refused, in
  // the text as given and once decoded.
  for (const std::string* text : {&url, &*path}) {
    for (const char c : *text) {
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
  }
  size_t from = 1;
  while (from <= path->size()) {
    size_t slash = path->find('/', from);
    if (slash == std::string::npos) slash = path->size();
    const std::string segment = path->substr(from, slash - from);
    // Dot segments are refused rather than resolved, because the prefix comparison below works on
    // the text alone.
    if (segment == "." || segment == "..") return false;
    from = slash + 1;
  }
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The slash after the folder's name is required: for "/app/ui", "/app/ui/a.html" passes, while
  // "/app/ui2/a.html" and "/app/ui/" do not.
  return path->size() > base.size() + 1 && path->compare(0, base.size(), base) == 0 && (*path)[base.size()] == '/';
}

// Decodes one level only and leaves "+" alone: "%41" gives 4 * 16 + 1 = 65, "A", and "%2541" gives
// "%41". A cut-off or non-hex escape fails the whole text.
std::optional<std::string> PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = platform::HexValue(text[i + 1]);
    const int lo = platform::HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string RemoveQueryMembers(const std::string& url, std::initializer_list<const char*> keys) {
  const size_t mark = url.find('?');
  if (mark == std::string::npos) return url;
  const size_t hash = url.find('#', mark);
  const std::string query = url.substr(mark + 1, hash == std::string::npos ? std::string::npos : hash - mark - 1);
  std::string kept;
  size_t from = 0;
  while (from <= query.size()) {
    size_t amp = query.find('&', from);
    if (amp == std::string::npos) amp = query.size();
    const std::string item = query.substr(from, amp - from);
    const std::string name = item.substr(0, item.find('='));
    bool drop = false;
    for (const char* key : keys) drop = drop || name == key;
    if (!drop && !item.empty()) {
      if (!kept.empty()) kept += "&";
      kept += item;
    }
    // After the last member amp equals the query's size, so this step moves past it and ends the
    // loop.
    from = amp + 1;
  }
  std::string out = url.substr(0, mark);
  if (!kept.empty()) out += "?" + kept;
  if (hash != std::string::npos) out += url.substr(hash);
  return out;
}

}  // namespace kivo::signin_browser
