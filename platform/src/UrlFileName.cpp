#include "platform/UrlFileName.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/HexDigits.h"

namespace kivo::platform {
namespace {

// Where the authority of an address starts: after its scheme (a letter, then letters, digits, "+",
// "-" and ".") and "://", or after the "//" that starts a reference without a scheme; 0 when it has
// none.
size_t AuthorityStart(std::string_view url) {
  if (url.compare(0, 2, "//") == 0) return 2;
  if (url.empty() || std::isalpha(static_cast<unsigned char>(url[0])) == 0) return 0;
  size_t end = 1;
  while (end < url.size() && (std::isalnum(static_cast<unsigned char>(url[end])) != 0 || url[end] == '+' ||
                              url[end] == '-' || url[end] == '.'))
    ++end;
  return url.compare(end, 3, "://") == 0 ? end + 3 : 0;
}

}  // namespace

bool FileNameFromUrl(std::string_view url, std::string& name, std::string& problem) {
  name.clear();
  problem.clear();
  const size_t authority = AuthorityStart(url);
  const size_t end = std::min(url.find_first_of("?#", authority), url.size());
  // The path starts at the first "/" after the authority; without an authority at once.
  const size_t pathStart = authority == 0 ? 0 : std::min(url.find('/', authority), end);
  const std::string_view path = url.substr(pathStart, end - pathStart);
  const size_t slash = path.rfind('/');
  std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Its parameters (";name=value", which may carry a session or a signature) are left out too.
  segment = segment.substr(0, std::min(segment.find(';'), segment.size()));
  std::string decoded;
  decoded.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && HexValue(segment[i + 1]) >= 0 &&
        HexValue(segment[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(HexValue(segment[i + 1]) * 16 + HexValue(segment[i + 2])));
      i += 2;
    } else {
      decoded.push_back(segment[i]);
    }
  }
  if (decoded.empty()) {
    problem = "the address's path ends without a file name";
  } else if (decoded == "." || decoded == "..") {
    problem = "the address's last path segment is \"" + decoded + "\"";
  } else if (decoded.find('/') != std::string::npos) {
    problem = "the address's last path segment holds an encoded \"/\"";
  } else if (std::any_of(decoded.begin(), decoded.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return u < 0x20 || u == 0x7f;
             })) {
    problem = "the address's last path segment holds a control character";
  }
  if (!problem.empty()) return false;
  name = std::move(decoded);
  return true;
}

}  // namespace kivo::platform
