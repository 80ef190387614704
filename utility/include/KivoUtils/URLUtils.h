#pragma once
// URLUtils: appending query parameters to a URL, and the shape of proxy settings.
#include <map>
#include <string>

namespace KivoUtils {

class URLUtils {
 public:
  // The url with every pair appended as key=value (nothing encoded; encode values first where
  // needed), in map order, before any "#" fragment. The first pair is joined with "?" when the url
  // has no query yet, else with "&" (nothing when the query already ends in "?" or "&").
  static std::string addQueryParamsToUrl(const std::string& url,
                                         const std::multimap<std::string, std::string>& params);

  // A proxy address as http_proxy or https_proxy give it, and nothing else: a scheme (http, https,
  // socks4, socks4a, socks5, socks5h; any letter case), "://", a host (a name of letters, digits,
  // hyphens and dots, an IPv4 address, or an IPv6 address in brackets), an optional ":port"
  // (1 to 65535) and an optional final "/". No user name or password, path, query or control
  // character.
  static bool IsProxyAddress(const std::string& value);
  // A no_proxy list: "*" alone, or host names (optionally with a leading "."), IPv4 or IPv6
  // addresses (optionally with "/prefix"), separated by commas with optional blanks around them. No
  // empty list, and no control character.
  static bool IsNoProxyList(const std::string& value);
};

}  // namespace KivoUtils
