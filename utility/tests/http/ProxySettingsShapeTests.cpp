// What a proxy setting may look like before a root process takes it from a user's environment.
#include <gtest/gtest.h>

#include <string>

#include "KivoUtils/URLUtils.h"

namespace {

using KivoUtils::URLUtils;

TEST(ProxySettingsShape, ProxyAddressIsASchemeAHostAndAPortAndNothingElse) {
  struct Case {
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3128", true},
      {"http://proxy.corp.example:8080/", true},
      {"HTTPS://Proxy-1.example", true},
      {"socks5h://127.0.0.1:1080", true},
      {"socks4a://proxy.example:1080", true},
      {"http://[::1]:3128", true},
      {"http://[fe80::1]", true},
      {"http://127.0.0.1:65535", true},
      {"", false},
      {"127.0.0.1:3128", false},                          // no scheme
      {"ftp://127.0.0.1:21", false},                      // not a proxy scheme
      {"file:///etc/passwd", false},
      {"http://", false},
      {"http://user:secret@127.0.0.1:3128", false},       // credentials travel otherwise
      {"http://127.0.0.1:3128/path", false},
      {"http://127.0.0.1:3128/?x=1", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:31a8", false},
      {"http://127.0.0.1:", false},
      {"http://-proxy.example", false},
      {"http://proxy..example", false},
      {"http://pro xy.example", false},
      {"http://[::1", false},
      {"http://[not-an-address]:3128", false},
      {"http://127.0.0.1:3128\nLD_PRELOAD=/tmp/x.so", false},
      {std::string("http://127.0.0.1\0:3128", 22), false},
      {"http://127.0.0.1:3128\t", false},
      {"http://" + std::string(300, 'a') + ":3128", false},
  };
  for (const Case& c : cases) EXPECT_EQ(URLUtils::IsProxyAddress(c.value), c.accepted) << c.value;
}

TEST(ProxySettingsShape, NoProxyIsAListOfHostsAndAddresses) {
  struct Case {
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"*", true},
      {"localhost", true},
      {"127.0.0.1,localhost", true},
      {"localhost, 127.0.0.1 , .corp.example", true},
      {"10.0.0.0/8,192.168.0.0/16", true},
      {"::1,[::1],fe80::/10", true},
      {"", false},
      {",", false},
      {"localhost,,127.0.0.1", false},
      {"*.corp.example", false},
      {"10.0.0.0/33", false},
      {"localhost:8080", false},
      {"http://localhost", false},
      {"local host", false},
      {"localhost\nLD_PRELOAD=/tmp/x.so", false},
      {"localhost;rm", false},
  };
  for (const Case& c : cases) EXPECT_EQ(URLUtils::IsNoProxyList(c.value), c.accepted) << c.value;
}

}  // namespace
