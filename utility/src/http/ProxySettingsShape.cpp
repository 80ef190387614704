// URLUtils::IsProxyAddress and URLUtils::IsNoProxyList: what a proxy setting may look like.
#include <arpa/inet.h>

#include <cctype>
#include <string>

#include "KivoUtils/StringUtils.h"
#include "KivoUtils/URLUtils.h"

namespace KivoUtils {
namespace {

// Checks the syntax of two text settings without resolving or contacting anything. Both public
// checks first refuse empty, over-long or control-character text, then cut the value into pieces
// and pass those to small predicates for addresses, host names, ports and prefixes. The address
// form needs a scheme and one host; the list form takes comma-separated entries and fails at the
// first bad one.
constexpr size_t kMaxSettingLength = 4096;
constexpr size_t kMaxHostLength = 253;

// Also refuses an embedded NUL, at which the C strings given to inet_pton would end early. Reading
// bytes as unsigned keeps those from 0x80 up out of the range below 0x20.
bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Letters, digits and hyphens in dot-separated labels of 1 to 63 characters; a label neither starts
// nor ends with a hyphen.
bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostLength) return false;
  size_t start = 0;
  // The bound is inclusive so that a trailing dot yields one last empty label: "a." starts its
  // second pass at 2, the size, and is refused.
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string::npos) end = host.size();
    const std::string label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

bool IsIPv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsIPv6(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool IsPort(const std::string& text) {
  // Five digits at most keep stol in range; 99999 still parses and fails the range test below.
  if (text.empty() || text.size() > 5) return false;
  for (unsigned char c : text) {
    if (!std::isdigit(c)) return false;
  }
  const long port = std::stol(text);
  return port >= 1 && port <= 65535;
}

// "/prefix" of at most `bits`, or nothing.
bool IsPrefix(const std::string& text, int bits) {
  if (text.empty() || text.size() > 3) return false;
  for (unsigned char c : text) {
    if (!std::isdigit(c)) return false;
  }
  return std::stoi(text) <= bits;
}

bool IsNoProxyEntry(std::string entry) {
  if (entry.empty()) return false;
  const size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    const std::string address = entry.substr(0, slash);
    const std::string prefix = entry.substr(slash + 1);
    if (IsIPv4(address)) return IsPrefix(prefix, 32);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
      return IsIPv6(address.substr(1, address.size() - 2)) && IsPrefix(prefix, 128);
    }
    return IsIPv6(address) && IsPrefix(prefix, 128);
  }
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') return IsIPv6(entry.substr(1, entry.size() - 2));
  if (IsIPv4(entry) || IsIPv6(entry)) return true;
  // Drops a single leading dot, so ".example.com" is checked as "example.com"; a lone "." becomes
  // empty and is refused.
  if (entry.front() == '.') entry.erase(0, 1);
  return IsHostName(entry);
}

}  // namespace

bool URLUtils::IsProxyAddress(const std::string& value) {
  if (value.empty() || value.size() > kMaxSettingLength || HasControlCharacter(value)) return false;
  const size_t separator = value.find("://");
  if (separator == std::string::npos) return false;
  const std::string scheme = StringUtils::ToLower(value.substr(0, separator));
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5" &&
      scheme != "socks5h") {
    return false;
  }
  std::string authority = value.substr(separator + 3);
  // Only one final slash is forgiven; a longer path stays in the text and fails the port or host
  // check.
  if (!authority.empty() && authority.back() == '/') authority.pop_back();
  if (authority.empty()) return false;
  std::string host, port;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!IsPort(port)) return false;
    }
    return IsIPv6(host);
  }
  // The first colon splits host from port, so an IPv6 address without brackets fails: "::1" leaves
  // ":1" as its port.
  const size_t colon = authority.find(':');
  host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    port = authority.substr(colon + 1);
    if (!IsPort(port)) return false;
  }
  return IsIPv4(host) || IsHostName(host);
}

bool URLUtils::IsNoProxyList(const std::string& value) {
  if (value.empty() || value.size() > kMaxSettingLength || HasControlCharacter(value)) return false;
  auto trimmed = [](const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
  };
  // The asterisk counts only as the whole value; inside a list it fails as a host name.
  if (trimmed(value) == "*") return true;
  size_t start = 0;
  // As with labels, the inclusive bound turns a trailing comma into an empty entry, which is
  // refused.
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    if (!IsNoProxyEntry(trimmed(value.substr(start, end - start)))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace KivoUtils
