#pragma once
// Checks of the tools' arguments that name the argument and say what is wrong with it: numbers in a
// range, http and https addresses, and host names that do not exist. Each check returns the problem
// as a text ("--port 99999 is out of range (0 .. 65535)"), or an empty text when the argument is fine.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace kivo_tools {

// A whole decimal number in [min, max]: "<shown> is not a number" or "<shown> is out of range
// (<min> .. <max>)"; `shown` names the option and its value as the user wrote them.
inline std::string NumberProblem(const std::string& shown, const std::string& text, uint64_t min, uint64_t max,
                                 uint64_t& value) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
    return shown + " is not a number";
  }
  value = std::strtoull(text.c_str(), nullptr, 10);
  if (value < min || value > max) {
    return shown + " is out of range (" + std::to_string(min) + " .. " + std::to_string(max) + ")";
  }
  return "";
}

// The host of an http or https URL ("[::1]" without its brackets); false for anything else.
inline bool HttpUrlHost(const std::string& url, std::string& host) {
  std::string scheme;
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  for (char c : url.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  const size_t start = colon + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::string authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port = authority.substr(close + 2);
    }
  } else {
    const size_t portColon = authority.find(':');
    host = authority.substr(0, portColon);
    if (portColon != std::string::npos) port = authority.substr(portColon + 1);
  }
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos) return false;
  if (!port.empty()) {
    uint64_t number = 0;
    if (!NumberProblem("", port, 1, 65535, number).empty()) return false;
  }
  return true;
}

// "<url> is not an http or https address", or empty.
inline std::string UrlProblem(const std::string& url) {
  std::string host;
  return HttpUrlHost(url, host) ? "" : url + " is not an http or https address";
}

// Whether a proxy of http_proxy, https_proxy or all_proxy carries requests to the URL (no_proxy
// taken into account), as libcurl decides it: the proxy then resolves the host, not this machine.
inline bool ProxyCarries(const std::string& url, const std::string& host) {
  auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  const bool https = url.size() >= 8 && (url[4] == 's' || url[4] == 'S');
  std::string proxy = https ? variable("https_proxy") : variable("http_proxy");
  if (proxy.empty() && https) proxy = variable("HTTPS_PROXY");
  if (proxy.empty()) proxy = variable("all_proxy");
  if (proxy.empty()) proxy = variable("ALL_PROXY");
  if (proxy.empty()) return false;
  std::string noProxy = variable("no_proxy");
  if (noProxy.empty()) noProxy = variable("NO_PROXY");
  std::string lowerHost;
  for (char c : host) lowerHost += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t from = 0;
  while (from <= noProxy.size()) {
    const size_t comma = std::min(noProxy.find(',', from), noProxy.size());
    std::string entry = noProxy.substr(from, comma - from);
    from = comma + 1;
    const size_t first = entry.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    if (entry == "*") return false;
    if (entry[0] == '.') entry.erase(0, 1);
    for (char& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t n = entry.size();
    const bool suffix = lowerHost.size() > n && lowerHost.compare(lowerHost.size() - n, n, entry) == 0 &&
                        lowerHost[lowerHost.size() - n - 1] == '.';
    if (lowerHost == entry || suffix) return false;
  }
  return true;
}

// "cannot resolve host <host>" when the resolver says the host name does not exist; empty when it
// resolves, is an address, is left to a proxy, or when the resolver cannot tell now (a temporary
// failure is the download's to meet, and to retry).
inline std::string HostProblem(const std::string& url) {
  std::string host;
  if (!HttpUrlHost(url, host) || ProxyCarries(url, host)) return "";
  unsigned char address[sizeof(struct in6_addr)];
  if (::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1) return "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
#ifdef EAI_NODATA
  if (rc == EAI_NODATA) return "cannot resolve host " + host;
#endif
  return rc == EAI_NONAME ? "cannot resolve host " + host : "";
}

// "<shown> is not a folder" when the path does not name an existing folder; empty otherwise.
inline std::string FolderProblem(const std::string& shown, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return shown + " is not a folder";
  return "";
}

}  // namespace kivo_tools
