#pragma once
// How the project's tools answer about their arguments, all in one way:
// - "--help" (or "-h"), also after a command, prints the tool's usage on standard output and ends
//   with status 0 (Help);
// - a wrong argument prints one line "<tool>: <problem>" on standard error, where the problem names
//   the argument and says what is wrong with it ("unknown option --bogus", "--port needs a value",
//   "--port 99999 is out of range (0 .. 65535)"), then the usage, and ends with kUsageStatus
//   (UsageError).
// The checks below return such a problem as a text, or an empty text when the argument is fine:
// numbers in a range, http and https addresses, and host names that do not exist.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kivo_tools {

// The exit status of wrong usage: an unknown or malformed option, a missing argument.
inline constexpr int kUsageStatus = 2;

inline bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// The answer to --help: the usage on standard output, status 0.
inline int Help(const char* usage) {
  std::fputs(usage, stdout);
  return 0;
}

// The answer to a wrong argument: "<tool>: <problem>" and the usage (when given) on standard error,
// status kUsageStatus.
inline int UsageError(std::string_view tool, const std::string& problem, const char* usage = nullptr) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(tool.size()), tool.data(), problem.c_str());
  if (usage != nullptr) std::fputs(usage, stderr);
  return kUsageStatus;
}

// "unknown option --name" (what follows a "=" is left out: it may be a value not meant to be shown).
inline std::string UnknownOption(const std::string& arg) { return "unknown option " + arg.substr(0, arg.find('=')); }

inline std::string UnknownCommand(const std::string& command) { return "unknown command " + command; }

inline std::string NeedsValue(const std::string& option) { return option + " needs a value"; }

inline std::string TakesNoValue(const std::string& option) { return option + " takes no value"; }

inline std::string IsRequired(const std::string& option) { return option + " is required"; }

// What the download tools say when a server's certificate does not verify (the transfer's code 60).
inline std::string UntrustedServerText() {
  return "the server's certificate is not trusted: --ca-file or KIVO_CA_FILE names the certificate "
         "authorities to trust";
}

// What the download tools say of the engine's error -45 with the code 200, the HTTP status of a
// server that answered a request for a part of the file with the whole file.
inline constexpr const char* kRangeNotHonouredText = "the server did not honour the byte range";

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

// "<shown> is not an http or https address", or empty; `shown` is the address as it may be shown
// (a tool that may be given a signed address shows it masked).
inline std::string UrlProblem(const std::string& url, const std::string& shown) {
  std::string host;
  return HttpUrlHost(url, host) ? "" : shown + " is not an http or https address";
}

// "<url> is not an http or https address", or empty.
inline std::string UrlProblem(const std::string& url) { return UrlProblem(url, url); }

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
