// The name of a file named after an address: the last segment of the address's path, percent-decoded,
// never its query, fragment or parameters; a segment that gives no usable name is refused.
#include <gtest/gtest.h>

#include <string>

#include "platform/UrlFileName.h"

namespace {

TEST(UrlFileName, AFileIsNamedAfterTheLastPathSegmentOnly) {
  struct Case {
    std::string url;
    std::string name;  // empty: refused
  } cases[] = {
      // Absolute addresses.
      {"https://h.example/pkg/4M.bin", "4M.bin"},
      {"https://h.example/pkg/4M.bin?X-Sig=abc&token=def", "4M.bin"},
      {"https://h.example/pkg/4M.bin#part", "4M.bin"},
      {"https://h.example:8443/pkg/4M.bin?a=/b/c.bin", "4M.bin"},
      {"https://h.example/pkg/4M.bin;jsessionid=abc?x=1", "4M.bin"},
      {"https://h.example/pkg;v=1/4M.bin", "4M.bin"},
      {"https://user:pw@h.example/a/b/My%20File%2B1.zip", "My File+1.zip"},
      {"https://h.example/pkg/what%3F.bin", "what?.bin"},
      {"https://h.example/pkg/caf%C3%A9.bin", "caf\xC3\xA9.bin"},
      {"https://h.example/pkg/odd%zz%4", "odd%zz%4"},
      {"https://h.example/pkg/..%2e", "..."},
      {"HTTP://h.example/f.bin", "f.bin"},
      {"https://h.example/pkg/", ""},
      {"https://h.example", ""},
      {"https://user:pw@h.example", ""},
      {"https://h.example?file=a.bin", ""},
      {"https://h.example?x=/a/b.bin", ""},
      {"https://h.example#/a/b.bin", ""},
      {"https://h.example/pkg/.", ""},
      {"https://h.example/pkg/..", ""},
      {"https://h.example/pkg/%2e%2E", ""},
      {"https://h.example/pkg/;token=abc", ""},
      {"https://h.example/pkg/a%2Fb.bin", ""},
      {"https://h.example/pkg/a%2f..", ""},
      {"https://h.example/pkg/a%00.bin", ""},
      {"https://h.example/pkg/a%0A.bin", ""},
      {"https://h.example/pkg/a%1b[2J.bin", ""},
      {"https://h.example/pkg/a%7F.bin", ""},
      // References without a scheme: after "//" an authority; else the path starts at once, and a
      // path without "/" is the name.
      {"//h.example/dir/a.bin?sig=s", "a.bin"},
      {"//user:pw@h.example", ""},
      {"//h.example?x=/a/b.bin", ""},
      {"asset.bin", "asset.bin"},
      {"asset.bin?token=t1", "asset.bin"},
      {"dir/asset.bin#x", "asset.bin"},
      {"/dir/asset%20one.bin", "asset one.bin"},
      {"redirect?to=https://h.example/a.bin", "redirect"},
      {"", ""},
      {"dir/", ""},
      {"?token=t1", ""},
      {"..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string name = "stale", problem = "stale";
    const bool named = kivo::platform::FileNameFromUrl(c.url, name, problem);
    EXPECT_EQ(named, !c.name.empty()) << problem;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(problem.empty(), named) << problem;
  }
}

}  // namespace
