#pragma once
// The name kivo_download gives a file when none is asked for: the last segment of the address's
// path, percent-decoded. The query, the fragment and the segment's parameters (";name=value") never
// take part (a signed address carries its secret there). A segment that gives no usable name is
// refused rather than replaced by a made-up one: an empty one ("https://host/dir/"), "." or "..",
// or one that holds "/" or a control character (NUL included) once decoded.
#include <algorithm>
#include <string>

namespace kivo_tools {

// The file name of an http or https address in `name`; false with the reason in `problem` when its
// last path segment gives none.
inline bool DownloadNameFromUrl(const std::string& url, std::string& name, std::string& problem) {
  name.clear();
  problem.clear();
  const size_t scheme = url.find("://");
  const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("?#", authority), url.size());
  const size_t pathStart = std::min(url.find('/', authority), end);
  const std::string path = url.substr(pathStart, end - pathStart);
  std::string segment = path.substr(path.empty() ? 0 : path.rfind('/') + 1);
  // Its parameters (";name=value", which may carry a session or a signature) are left out too.
  segment = segment.substr(0, segment.find(';'));
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && hex(segment[i + 1]) >= 0 && hex(segment[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2])));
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
  } else {
    for (unsigned char c : decoded) {
      if (c < 0x20 || c == 0x7f) {
        problem = "the address's last path segment holds a control character";
        break;
      }
    }
  }
  if (!problem.empty()) return false;
  name = decoded;
  return true;
}

}  // namespace kivo_tools
