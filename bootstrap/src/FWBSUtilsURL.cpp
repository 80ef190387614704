// Allowed locations of addresses, compared on the parsed address.
#include <curl/curl.h>

#include <memory>
#include <optional>

#include "KivoUtils/StringUtils.h"
#include "bootstrap/FWBSUtils.h"

using KivoUtils::StringUtils;

namespace {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;    // the default port of the scheme when none is written
  std::string path;    // "/" when none is written
  bool hasUserInfo = false;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// curl allocates the text and the caller must release it with curl_free, hence the copy before
// freeing. A part that is absent comes back as no value, not as an empty string.
std::optional<std::string> Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

std::optional<ParsedURL> Parse(const std::string& text) {
  // Bytes that no address holds (controls, blanks, backslashes) make parsers disagree: refuse them.
  for (unsigned char c : text) {
    // The unsigned type matters: as signed values, bytes from 0x80 up would be negative and
    // refused here. Refusing the null byte also ensures that c_str() below passes the whole text
    // to curl.
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  }
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedURL parsed;
  auto scheme = Part(url.get(), CURLUPART_SCHEME);
  auto host = Part(url.get(), CURLUPART_HOST);
  // The flag fills in the scheme's port, so an https address without a port yields 443 and equals
  // one that writes 443.
  auto port = Part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = Part(url.get(), CURLUPART_PATH);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  parsed.scheme = StringUtils::ToLower(*scheme);
  parsed.host = StringUtils::ToLower(*host);
  parsed.port = *port;
  parsed.path = path && !path->empty() ? *path : "/";
  parsed.hasUserInfo = Part(url.get(), CURLUPART_USER).has_value() ||
                       Part(url.get(), CURLUPART_PASSWORD).has_value() ||
                       Part(url.get(), CURLUPART_OPTIONS).has_value();
  return parsed;
}

// Matches whole path segments: base /pkg/ is trimmed to /pkg and accepts /pkg and /pkg/a, but not
// /pkgs/a.
bool PathUnder(const std::string& path, const std::string& base) {
  if (base == "/" || base.empty()) return true;
  std::string prefix = base;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (path == prefix) return true;
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         path[prefix.size()] == '/';
}

// Any dot segment, plain or percent-encoded, could move the path out of the allowed one.
bool HasDotSegment(const std::string& path) {
  const std::string lower = StringUtils::ToLower(path);
  size_t start = 0;
  // Equality is allowed so that the last segment is checked even when empty; start then moves past
  // the size and the loop ends.
  while (start <= lower.size()) {
    size_t end = lower.find('/', start);
    if (end == std::string::npos) end = lower.size();
    const std::string segment = lower.substr(start, end - start);
    if (segment == "." || segment == ".." || segment == "%2e" || segment == "%2e%2e" ||
        segment == ".%2e" || segment == "%2e.") {
      return true;
    }
    start = end + 1;
  }
  // An encoded slash hides a boundary from the split above: ..%2fother is one segment there and
  // equals none of the listed forms.
  return lower.find("%2f") != std::string::npos;
}

}  // namespace

bool FWBSUtils::isURLUnderLocation(const std::string& url, const std::string& location) {
  const auto candidate = Parse(url);
  const auto allowed = Parse(location);
  // Fails closed: if either address does not parse, nothing matches.
  if (!candidate || !allowed || candidate->hasUserInfo) return false;
  if (candidate->scheme != allowed->scheme || candidate->host != allowed->host ||
      candidate->port != allowed->port) {
    return false;
  }
  // A location without a path allows the whole host, so dot segments have nothing to escape from.
  if (allowed->path == "/") return true;
  return !HasDotSegment(candidate->path) && PathUnder(candidate->path, allowed->path);
}

bool FWBSUtils::isURLUnderAnyLocation(const std::string& url, const std::vector<std::string>& locations) {
  // One matching location is enough; an empty list allows nothing.
  for (const std::string& location : locations) {
    if (isURLUnderLocation(url, location)) return true;
  }
  return false;
}
