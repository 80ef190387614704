/*
 * Checks how the settings of a download are built from an address, an input structure and later
 * preference changes. Parsing the address fills host, port, path and file name, and init() adds
 * the folder, the names and the defaults. setPreference() can be called repeatedly and mostly adds
 * to what is already set, so tests of single values start with a new object. The last test covers
 * the two masked forms of an address, for the log and for the state file.
 */
#include "download_engine/RIRPreference.h"

#include <gtest/gtest.h>

#include "support/Sandbox.h"

namespace {

class RIRPreferenceTest : public ::testing::Test {
 protected:
  kivo::test::Sandbox sandbox;
};

TEST_F(RIRPreferenceTest, UrlParsing) {
  // The host ends at the first slash or port, so a query before any slash stays part of it and the
  // file name remains empty. Without an explicit port, https gives 443 and everything else 80,
  // also an address without a scheme. The path is kept as written, while the name is decoded:
  // `f%20one.zip` becomes `f one.zip`. A name that is `..` or contains a slash after decoding, as
  // `a%2Fb` does, is dropped.
  struct Case {
    const char* url;
    const char* host;
    uint64_t port;
    int32_t secure;
    const char* path;
    const char* name;
  } cases[] = {
      // The query is fetched but never names the file; neither do the fragment and parameters.
      {"https://host.example:8443/a/b/file.zip?x=1", "host.example", 8443, 1, "a/b/file.zip?x=1", "file.zip"},
      {"https://h/a/f%20one.zip;sid=1#top", "h", 443, 1, "a/f%20one.zip;sid=1#top", "f one.zip"},
      {"host.example/dir/f.bin?token=t", "host.example", 80, 0, "dir/f.bin?token=t", "f.bin"},
      {"host.example?token=t/f.bin", "host.example?token=t", 80, 0, "f.bin", ""},
      {"http://host/dir/..", "host", 80, 0, "dir/..", ""},
      {"http://host/dir/a%2Fb", "host", 80, 0, "dir/a%2Fb", ""},
      // The scheme's letter case does not matter.
      {"HTTPS://host/f.bin", "host", 443, 1, "f.bin", "f.bin"},
      {"Https://host/f.bin", "host", 443, 1, "f.bin", "f.bin"},
      {"HTTPS://host:8443/f.bin", "host", 8443, 1, "f.bin", "f.bin"},
      {"HTTP://host/f.bin", "host", 80, 0, "f.bin", "f.bin"},
      {"hTtP://host/f.bin", "host", 80, 0, "f.bin", "f.bin"},
      {"http://host/f.bin", "host", 80, 0, "f.bin", "f.bin"},
      {"https://host/f.bin", "host", 443, 1, "f.bin", "f.bin"},
      {"host.example/dir/f.bin", "host.example", 80, 0, "dir/f.bin", "f.bin"},
      {"http://host", "host", 80, 0, "", ""},
      {"http://host:81", "host", 81, 0, "", ""},
      {"http://host/dir/", "host", 80, 0, "dir/", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    RIRPreference p;
    ASSERT_TRUE(p.validateAndSetServerPath(k.url));
    EXPECT_EQ(p.serverName, k.host);
    EXPECT_EQ(p.port, k.port);
    EXPECT_EQ(p.isSecure, k.secure);
    EXPECT_EQ(p.serverRelativePath, k.path);
    EXPECT_EQ(p.targetFileName, k.name);
    // The suffix is added even to an empty name, so a temporary name that is not empty does not
    // prove that a file name was found.
    EXPECT_EQ(p.temporaryFileName, std::string(k.name) + ".qrmdownload");
  }
  RIRPreference p;
  EXPECT_FALSE(p.validateAndSetServerPath(""));
}

TEST_F(RIRPreferenceTest, HeadCallPathIsTheTextAfterTheHost) {
  // Only the path is stored, with its query; the scheme, host and port of this address are left
  // out.
  struct Case {
    const char* url;
    const char* path;
  } cases[] = {
      {"https://h:1/meta/size?q=1", "meta/size?q=1"},
      {"h/one", "one"},
      {"http://h", ""},
  };
  for (const auto& k : cases) {
    RIRPreference p;
    EXPECT_TRUE(p.validateAndSetServerPathForHeadCall(k.url));
    EXPECT_EQ(p.headCallRelativePath, k.path) << k.url;
  }
}

TEST_F(RIRPreferenceTest, SegmentSizeAndThreadCountAreClamped) {
  // Sizes are held between 65536 and 4194304 bytes: 1000 is raised and 8388608 is lowered. Values
  // in between stay as they are and need not be a power of two, as 3000000 shows.
  struct Case {
    uint64_t segment;
    uint64_t expectedSegment;
  } segments[] = {{1000, 65536}, {65536, 65536}, {3000000, 3000000}, {4194304, 4194304}, {8388608, 4194304}};
  for (const auto& k : segments) {
    RIRPreference p;
    RIRPrefStruct r;
    r.segmentSize = k.segment;
    p.setPreference(r);
    EXPECT_EQ(p.segmentSize, k.expectedSegment) << k.segment;
  }
  // Thread counts are not cut to the limit. On a new object, a count of 0 or one above the limit
  // gives the default: 16 becomes 12 and not 15, and in adaptive mode 51 becomes 40 and not 50.
  struct ThreadCase {
    bool adaptive;
    uint64_t requested;
    uint64_t expected;
  } threads[] = {
      {false, 0, 12}, {false, 1, 1}, {false, 15, 15}, {false, 16, 12},
      {true, 0, 40},  {true, 16, 16}, {true, 50, 50}, {true, 51, 40},
  };
  for (const auto& k : threads) {
    RIRPreference p;
    RIRPrefStruct r;
    r.useAdaptiveAlgorithm = k.adaptive;
    r.threadCount = k.requested;
    p.setPreference(r);
    EXPECT_EQ(p.threadCount, k.expected) << "adaptive=" << k.adaptive << " requested=" << k.requested;
  }
  // An out-of-range count keeps the count set before.
  RIRPreference p;
  RIRPrefStruct r;
  r.threadCount = 5;
  p.setPreference(r);
  // 16 would be valid in adaptive mode only; here it is ignored, and the 5 stays instead of going
  // back to the default of 12.
  r.threadCount = 16;
  p.setPreference(r);
  EXPECT_EQ(p.threadCount, 5u);
}

TEST_F(RIRPreferenceTest, CredentialsAndHeadersAccumulate) {
  RIRPreference p;
  RIRPrefStruct first;
  first.proxyUserName = "alice";
  first.proxyPassword = "one";
  first.serverPassword = "srv";
  first.customHttpHeaders = {{"B", "1"}, {"A", "1"}};
  first.acceptGzip = false;
  p.setPreference(first);
  RIRPrefStruct second;
  // An empty text means "not given" and does not erase: the password set before has to survive, as
  // does the user name this structure does not mention.
  second.proxyPassword = "";
  // A header with a known name replaces the old value, and a new one is added. The merged list
  // comes out sorted by name, although B was given before A.
  second.customHttpHeaders = {{"B", "2"}, {"C", "3"}};
  p.setPreference(second);
  EXPECT_EQ(p.proxyUserName, "alice");
  EXPECT_EQ(p.proxyPassword, "one");
  EXPECT_EQ(p.serverPassword, "srv");
  EXPECT_TRUE(p.acceptGzip) << "the engine always asks for gzip in single-stream mode";
  ASSERT_NE(p.getCustomHTTPHeaders(), nullptr);
  const std::vector<HTTPHeader> merged{{"A", "1"}, {"B", "2"}, {"C", "3"}};
  EXPECT_EQ(*p.getCustomHTTPHeaders(), merged);

  RIRPrefStruct replace;
  // Drops the headers collected so far instead of merging with them.
  replace.replaceCustomHttpHeaders = true;
  replace.customHttpHeaders = {{"Z", "9"}};
  p.setPreference(replace);
  EXPECT_EQ(*p.getCustomHTTPHeaders(), std::vector<HTTPHeader>({{"Z", "9"}}));
  // The replace flag is still set, so an empty list removes all headers. The getter then returns a
  // null pointer, not an empty list, and callers have to check for it.
  replace.customHttpHeaders.clear();
  p.setPreference(replace);
  EXPECT_EQ(p.getCustomHTTPHeaders(), nullptr);
}

TEST_F(RIRPreferenceTest, InitFillsNamesAndDefaults) {
  RIRPreference p;
  RIRInputStruct in;
  in.serverfullpath = "http://h/dir/pkg.zip";
  in.serverfullpathForHeadCall = "http://h/meta/pkg";
  // Given without a final slash, which init() adds so that a file name can be appended directly.
  in.targetFolder = "/downloads";
  in.resumeEnabled = true;
  ASSERT_TRUE(p.init(in));
  EXPECT_EQ(p.targetFolderPath, "/downloads/");
  EXPECT_EQ(p.targetFileName, "pkg.zip");
  EXPECT_EQ(p.temporaryFileName, "pkg.zip.qrmdownload");
  EXPECT_EQ(p.serverFullPath, in.serverfullpath);
  EXPECT_EQ(p.headCallRelativePath, "meta/pkg");
  EXPECT_EQ(p.clientName, "Nimbrel");
  EXPECT_EQ(p.referer, "Zubro.referer");
  EXPECT_EQ(p.threadCount, 12u);

  // A name given by the caller wins over `pkg.zip` from the address, and the temporary name
  // follows it.
  in.targetFileName = "named.bin";
  // An empty folder stays empty; with a slash added it would point to the root of the file system.
  in.targetFolder = "";
  in.clientName = "Agent/1";
  RIRPreference q;
  ASSERT_TRUE(q.init(in));
  EXPECT_EQ(q.targetFolderPath, "");
  EXPECT_EQ(q.temporaryFileName, "named.bin.qrmdownload");
  EXPECT_EQ(q.clientName, "Agent/1");
}

TEST_F(RIRPreferenceTest, InitFailsWithoutUrlOrFileName) {
  RIRPreference p;
  RIRInputStruct in;
  EXPECT_FALSE(p.init(in));
  // An address that ends in a slash parses well but gives no file name, so init() fails until the
  // caller supplies one.
  in.serverfullpath = "http://h/dir/";
  EXPECT_FALSE(p.init(in));
  in.targetFileName = "given.bin";
  // Succeeds on the object that has already failed twice, so a failed init() does not prevent
  // another attempt.
  EXPECT_TRUE(p.init(in));
}

}  // namespace

namespace {

// A log line gets the address without user information, parameter values and fragment; the state
// file records it without user information only, as it recognises the download to resume by it.
TEST(RIRPreferenceUrlForLog, UserInformationIsMasked) {
  // User information is masked with three asterisks for the log and with four for the state file.
  // It is looked for only before the first slash after the scheme, so the `@` in the path `a@b`
  // stays. In the log, parameter names remain readable and only their values are replaced; the
  // state file keeps both.
  struct Case {
    const char* url;
    const char* logged;
    const char* stored;
  } cases[] = {
      {"http://user:pw@proxy:3128", "http://***@proxy:3128", "http://****@proxy:3128"},
      {"https://u:p@h/a@b/file", "https://***@h/a@b/file", "https://****@h/a@b/file"},
      {"http://h/path?mail=a@b", "http://h/path?mail=***", "http://h/path?mail=a@b"},
      {"h/f.bin", "h/f.bin", "h/f.bin"},
      {"user:pw@h/f", "***@h/f", "****@h/f"},
      {"https://h/KX1.zip?Expires=1&X-Goog-Signature=S1", "https://h/KX1.zip?Expires=***&X-Goog-Signature=***",
       "https://h/KX1.zip?Expires=1&X-Goog-Signature=S1"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(RIRPreference::urlForLog(k.url), k.logged) << k.url;
    EXPECT_EQ(RIRPreference::urlForStateFile(k.url), k.stored) << k.url;
  }
}

}  // namespace
