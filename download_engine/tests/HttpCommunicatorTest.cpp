#include "download_engine/HttpCommunicator.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "download_engine/RIRPreference.h"
#include "support/EngineTestServer.h"
#include "support/FakeClock.h"
#include "support/Sandbox.h"
#include "support/OpenDescriptors.h"

using kivo::test::EngineTestServer;
using kivo::test::TestContent;

namespace {

// Preferences and a connection holder for one URL, with no proxy unless the test sets one.
struct Target {
  RIRPreference pref;
  RIRGlobalSessionsContainer sessions;
  explicit Target(const std::string& url) {
    RIRInputStruct in;
    in.serverfullpath = url;
    in.targetFolder = "/tmp";
    in.targetFileName = "out.bin";
    EXPECT_TRUE(pref.init(in));
    ErrorStruct error;
    EXPECT_TRUE(sessions.init(&pref, error));
    useProxy("");
  }
  void useProxy(const std::string& proxy) {
    auto dict = std::make_shared<ProxyDictionary>();
    dict->httpProxy = proxy;
    dict->httpsProxy = proxy;
    sessions.getProxyManager()->setGProxyDict(dict);
  }
};

// Reads until the stream ends or fails; returns the last result.
int ReadAll(HttpCommunicator& c, std::string& out, size_t bufferSize, int* reads = nullptr) {
  std::vector<uint8_t> buffer(bufferSize);
  int result = HttpCommunicator::HTTP_MORE_DATA_AVAILABLE;
  for (int i = 0; i < 100000 && result == HttpCommunicator::HTTP_MORE_DATA_AVAILABLE; ++i) {
    uint64_t got = 0;
    result = c.downloadRemainingData(buffer.data(), got, false, buffer.size());
    out.append(reinterpret_cast<char*>(buffer.data()), got);
    if (reads && got > 0) ++*reads;
  }
  return result;
}

class HttpCommunicatorTest : public ::testing::Test {
 protected:
  // Reads the whole of a file whose plain GET the server answers with `status` (and `body`, when
  // not empty): what the read ends with; `got` receives what was handed out, `error` the error.
  int ReadWholeAnsweredWith(int status, const std::string& body, std::string& got, InternalErrorPacket& error) {
    const std::string path = "/status" + std::to_string(status) + ".bin";
    EngineTestServer::FileFaults faults;
    faults.wholeGetStatus = status;
    faults.wholeGetBody = body;
    server.addFile(path, TestContent(196608), "\"p1\"", false, faults);
    Target t(server.url(path));
    HttpCommunicator c(&t.sessions, &t.pref);
    c.init(&t.sessions, &t.pref);
    EXPECT_TRUE(c.initIndefiniteHttpDownload());
    const int result = ReadAll(c, got, 1 << 20);
    error = c.getCurrentError();
    return result;
  }

  kivo::test::Sandbox sandbox;  // the engine log goes to the sandbox home
  EngineTestServer server;
};

TEST_F(HttpCommunicatorTest, HeadGivesSizeETagAndSendsClientHeaders) {
  server.addFile("/dir/file.bin", TestContent(100000), "\"abc\"");
  Target t(server.url("/dir/file.bin"));
  RIRPrefStruct extra;
  extra.customHttpHeaders = {{"X-Zeta", "2"}, {"X-Alpha", "1"}};
  t.pref.setPreference(extra);
  HttpCommunicator c(&t.sessions, &t.pref);
  ASSERT_TRUE(c.init(&t.sessions, &t.pref));
  uint64_t size = 0;
  ASSERT_TRUE(c.getRemoteFileSize(size));
  EXPECT_EQ(size, 100000u);
  std::string etag;
  c.getResponseHeader("ETag", etag);
  EXPECT_EQ(etag, "\"abc\"");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].header("User-Agent"), "Nimbrel");
  EXPECT_EQ(requests[0].header("X-Alpha"), "1");
  EXPECT_EQ(requests[0].header("X-Zeta"), "2");
}

TEST_F(HttpCommunicatorTest, ACustomUserAgentReplacesTheClientName) {
  server.addFile("/dir/file.bin", TestContent(100), "\"abc\"");
  Target t(server.url("/dir/file.bin"));
  RIRPrefStruct extra;
  extra.customHttpHeaders = {{"user-agent", "KivoTest/1.0"}};
  t.pref.setPreference(extra);
  HttpCommunicator c(&t.sessions, &t.pref);
  ASSERT_TRUE(c.init(&t.sessions, &t.pref));
  uint64_t size = 0;
  ASSERT_TRUE(c.getRemoteFileSize(size));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  size_t agents = 0;
  for (const auto& [name, value] : requests[0].headers)
    if (strcasecmp(name.c_str(), "User-Agent") == 0) ++agents;
  EXPECT_EQ(agents, 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "KivoTest/1.0");
}

TEST_F(HttpCommunicatorTest, HeadUsesTheHeadCallPath) {
  server.addFile("/meta/size.bin", TestContent(77));
  Target t(server.url("/payload/file.bin"));
  RIRInputStruct in;
  in.serverfullpath = server.url("/payload/file.bin");
  in.serverfullpathForHeadCall = server.url("/meta/size.bin");
  ASSERT_TRUE(t.pref.init(in));
  HttpCommunicator c(&t.sessions, &t.pref);
  c.init(&t.sessions, &t.pref);
  uint64_t size = 0;
  ASSERT_TRUE(c.getRemoteFileSize(size));
  EXPECT_EQ(size, 77u);
}

TEST_F(HttpCommunicatorTest, RangedGetIsReadInPiecesIntoTheCallersBuffer) {
  const std::string content = TestContent(300000);
  server.addFile("/big.bin", content);
  Target t(server.url("/big.bin"));
  HttpCommunicator c(&t.sessions, &t.pref);
  c.init(&t.sessions, &t.pref);
  ASSERT_TRUE(c.initHttpDownload(1000, 1000 + 250000 - 1));
  std::string got;
  int reads = 0;
  EXPECT_EQ(ReadAll(c, got, 4096, &reads), HttpCommunicator::kReadComplete);
  EXPECT_EQ(got, content.substr(1000, 250000));
  EXPECT_GT(reads, 1);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=1000-250999");
}

// A download's connection is closed at exec: a program started while it runs never holds it.
TEST_F(HttpCommunicatorTest, TheConnectionIsClosedAtExec) {
  const std::string content = TestContent(300000);
  server.addFile("/held.bin", content);
  Target t(server.url("/held.bin"));
  HttpCommunicator c(&t.sessions, &t.pref);
  c.init(&t.sessions, &t.pref);
  ASSERT_TRUE(c.initIndefiniteHttpDownload());
  std::vector<uint8_t> buffer(4096);
  uint64_t got = 0;
  ASSERT_EQ(c.downloadRemainingData(buffer.data(), got, false, buffer.size()), HttpCommunicator::HTTP_MORE_DATA_AVAILABLE);
  const std::vector<int> sockets = kivo::test::ConnectedSockets("127.0.0.1", server.port(), false);
  ASSERT_FALSE(sockets.empty()) << "the download's connection is open while it is read";
  for (int fd : sockets) EXPECT_TRUE(kivo::test::ClosedAtExec(fd)) << "descriptor " << fd;
  std::string rest;
  EXPECT_EQ(ReadAll(c, rest, 1 << 20), HttpCommunicator::kReadComplete);
}

TEST_F(HttpCommunicatorTest, OpenEndedGetReadsTheWholeBody) {
  const std::string content = TestContent(70001);
  server.addFile("/whole.bin", content);
  Target t(server.url("/whole.bin"));
  HttpCommunicator c(&t.sessions, &t.pref);
  c.init(&t.sessions, &t.pref);
  ASSERT_TRUE(c.initIndefiniteHttpDownload());
  std::string got;
  EXPECT_EQ(ReadAll(c, got, 1 << 20), HttpCommunicator::kReadComplete);
  EXPECT_EQ(got, content);
  EXPECT_EQ(server.requests()[0].header("Range"), "");
}

// A request without a range wants the whole file: a part of it (206), or an answer that says it
// has no content (204, 205), is refused and never delivered as the file.
TEST_F(HttpCommunicatorTest, AWholeFileRequestAnsweredWithAPartOrNoContentIsRefused) {
  for (const int status : {206, 204, 205}) {
    SCOPED_TRACE(status);
    std::string got;
    InternalErrorPacket error;
    EXPECT_EQ(ReadWholeAnsweredWith(status, "", got, error), HttpCommunicator::kReadError);
    EXPECT_TRUE(got.empty()) << "nothing of a refused answer is handed out";
    EXPECT_EQ(error.type, ERROR_HTTP_CONNECTION_ERR);
  }
}

// Only 200 (or 203) carries the whole file. Another success status (201, a 202 that only says the
// request was queued) or a 304 (the whole file is never asked for conditionally) is refused as a
// status, with or without a body, and nothing of it is handed out as the file.
TEST_F(HttpCommunicatorTest, AWholeFileRequestAnsweredWithAnotherSuccessStatusIsRefused) {
  struct Case {
    int status;
    const char* body;
  } cases[] = {{202, "request queued, try later"}, {201, "created"}, {304, ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    std::string got;
    InternalErrorPacket error;
    EXPECT_EQ(ReadWholeAnsweredWith(k.status, k.body, got, error), HttpCommunicator::kReadError);
    EXPECT_TRUE(got.empty()) << "nothing of a refused answer is handed out";
    EXPECT_EQ(error.type, ERROR_HTTP_GENERIC);
    EXPECT_EQ(error.code, static_cast<uint64_t>(k.status));
  }
}

TEST_F(HttpCommunicatorTest, RangedAnswersAreCheckedAgainstTheFileBeingDownloaded) {
  // Byte i of the body must be byte 2000 + i of the same version of the file. A whole file at the
  // segment's place costs only this request (a range not honoured, asked for again; not a failing
  // connection); an answer from another version of the file is fatal and marked as a changed file.
  // Only the validators (ETag, Last-Modified) or a part's total tell another version: a whole-file
  // answer of another length without them (a grown file, or a proxy's short page) is a range not
  // honoured.
  EngineTestServer::FileFaults ignoring;
  ignoring.ignoreIfRange = true;
  server.addFile("/norange.bin", TestContent(5000), "\"n\"", false);
  server.addFile("/same.bin", TestContent(5000), "\"v1\"");
  server.addFile("/honours.bin", TestContent(5000), "\"v2\"");
  server.addFile("/ignores.bin", TestContent(5000), "\"v2\"", true, ignoring);
  server.addFile("/longer.bin", TestContent(6000), "", true, ignoring);
  server.addFile("/norange-longer.bin", TestContent(6000), "", false);
  EngineTestServer::FileFaults page;
  page.pageAnswers = {1};
  server.addFile("/page.bin", TestContent(5000), "", true, page);
  server.addFile("/tagged-page.bin", TestContent(5000), "\"v1\"", true, page);
  EngineTestServer::FileFaults dated;
  dated.headers["Last-Modified"] = "Tue, 01 Dec 2026 10:00:00 GMT";
  server.addFile("/dated.bin", TestContent(5000), "", true, dated);
  // The whole file, as long as the download's, without the validator the download began with: it
  // does not show that it is the same file.
  server.addFile("/norange-untagged.bin", TestContent(5000), "", false);
  // A weak tag that stays while the bytes change: only the date tells the versions apart.
  EngineTestServer::FileFaults weak = dated;
  weak.ignoreIfRange = true;
  server.addFile("/weak.bin", TestContent(5000), "W/\"w\"", true, weak);
  struct Case {
    const char* path;
    const char* expectedTag;  // what the download began with
    const char* expectedDate;
    int result;
    int32_t type;
    bool changed;
    const char* ifRange;  // sent with the request
  } cases[] = {
      {"/same.bin", "\"v1\"", "", HttpCommunicator::kReadComplete, 0, false, "\"v1\""},
      {"/norange.bin", "\"n\"", "", HttpCommunicator::kReadError, ERROR_HTTP_RANGE_NOT_HONOURED, false, "\"n\""},
      {"/honours.bin", "\"v1\"", "", HttpCommunicator::kReadError, ERROR_HTTP_GENERIC, true, "\"v1\""},
      {"/ignores.bin", "\"v1\"", "", HttpCommunicator::kReadError, ERROR_HTTP_GENERIC, true, "\"v1\""},
      {"/longer.bin", "", "", HttpCommunicator::kReadError, ERROR_HTTP_GENERIC, true, ""},
      {"/norange-longer.bin", "", "", HttpCommunicator::kReadError, ERROR_HTTP_RANGE_NOT_HONOURED, false, ""},
      {"/norange-untagged.bin", "\"n\"", "", HttpCommunicator::kReadError, ERROR_HTTP_GENERIC, true, "\"n\""},
      {"/norange-untagged.bin", "", "Mon, 30 Nov 2026 10:00:00 GMT", HttpCommunicator::kReadError,
       ERROR_HTTP_GENERIC, true, "Mon, 30 Nov 2026 10:00:00 GMT"},
      {"/page.bin", "", "", HttpCommunicator::kReadError, ERROR_HTTP_RANGE_NOT_HONOURED, false, ""},
      {"/tagged-page.bin", "\"v1\"", "", HttpCommunicator::kReadError, ERROR_HTTP_RANGE_NOT_HONOURED, false,
       "\"v1\""},
      {"/dated.bin", "", "Mon, 30 Nov 2026 10:00:00 GMT", HttpCommunicator::kReadError, ERROR_HTTP_GENERIC, true,
       "Mon, 30 Nov 2026 10:00:00 GMT"},
      {"/dated.bin", "", "Tue, 01 Dec 2026 10:00:00 GMT", HttpCommunicator::kReadComplete, 0, false,
       "Tue, 01 Dec 2026 10:00:00 GMT"},
      {"/weak.bin", "W/\"w\"", "Mon, 30 Nov 2026 10:00:00 GMT", HttpCommunicator::kReadError, ERROR_HTTP_GENERIC,
       true, "Mon, 30 Nov 2026 10:00:00 GMT"},
      {"/weak.bin", "W/\"w\"", "Tue, 01 Dec 2026 10:00:00 GMT", HttpCommunicator::kReadComplete, 0, false,
       "Tue, 01 Dec 2026 10:00:00 GMT"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + k.expectedTag + k.expectedDate);
    Target t(server.url(k.path));
    HttpCommunicator c(&t.sessions, &t.pref);
    c.init(&t.sessions, &t.pref);
    c.setExpectedFile(k.expectedTag, k.expectedDate, 5000);
    ASSERT_TRUE(c.initHttpDownload(2000, 2999));
    std::string got;
    EXPECT_EQ(ReadAll(c, got, 4096), k.result);
    EXPECT_EQ(server.requests().back().header("If-Range"), k.ifRange);
    EXPECT_EQ(c.fileChanged(), k.changed);
    if (k.result == HttpCommunicator::kReadError) {
      EXPECT_EQ(c.getCurrentError().type, k.type);
      EXPECT_TRUE(got.empty()) << "nothing of a refused answer is handed out";
    } else {
      EXPECT_TRUE(got == TestContent(5000).substr(2000, 1000));
    }
  }
}

// A stream to the end of the file (for a server that no longer honours ranges) takes the part it
// asked for, or the whole file of the expected size, whose bytes before the part pass by: the
// reader gets the same bytes either way. A whole-file answer of another size is still refused as a
// range not honoured, and one of another version, or one that lacks a validator the file had, as
// a changed file (a matching strong ETag stands for the date).
TEST_F(HttpCommunicatorTest, AStreamTakesItsPartOrTheWholeFileFromItsFirstByte) {
  const std::string content = TestContent(300000);
  EngineTestServer::FileFaults page;
  page.pageAnswers = {1};
  server.addFile("/ranges.bin", content, "\"v1\"");
  server.addFile("/whole.bin", content, "\"v1\"", false);
  server.addFile("/untagged.bin", content, "", false);
  server.addFile("/longer.bin", TestContent(300001), "", false);
  server.addFile("/other.bin", content, "\"v2\"", false);
  server.addFile("/page.bin", content, "", true, page);
  const char* date = "Tue, 01 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* path;
    const char* expectedTag;
    const char* expectedDate;
    int result;
    int32_t type;
    bool changed;
  } cases[] = {
      {"/ranges.bin", "\"v1\"", "", HttpCommunicator::kReadComplete, 0, false},
      {"/whole.bin", "\"v1\"", "", HttpCommunicator::kReadComplete, 0, false},
      {"/whole.bin", "\"v1\"", date, HttpCommunicator::kReadComplete, 0, false},
      {"/untagged.bin", "\"v1\"", "", HttpCommunicator::kReadError, ERROR_HTTP_GENERIC, true},
      {"/untagged.bin", "", date, HttpCommunicator::kReadError, ERROR_HTTP_GENERIC, true},
      {"/whole.bin", "W/\"v1\"", date, HttpCommunicator::kReadError, ERROR_HTTP_GENERIC, true},
      {"/longer.bin", "", "", HttpCommunicator::kReadError, ERROR_HTTP_RANGE_NOT_HONOURED, false},
      {"/other.bin", "\"v1\"", "", HttpCommunicator::kReadError, ERROR_HTTP_GENERIC, true},
      {"/page.bin", "", "", HttpCommunicator::kReadError, ERROR_HTTP_RANGE_NOT_HONOURED, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + k.expectedTag + " " + k.expectedDate);
    Target t(server.url(k.path));
    HttpCommunicator c(&t.sessions, &t.pref);
    c.init(&t.sessions, &t.pref);
    c.setExpectedFile(k.expectedTag, k.expectedDate, content.size());
    c.acceptWholeFileForRanges(true);
    // Slices smaller than what a receive brings: the bytes that pass by end inside one.
    ASSERT_TRUE(c.initHttpDownload(100000, content.size() - 1));
    std::string got;
    EXPECT_EQ(ReadAll(c, got, 1000), k.result);
    EXPECT_EQ(c.fileChanged(), k.changed);
    if (k.result == HttpCommunicator::kReadError) {
      EXPECT_EQ(c.getCurrentError().type, k.type);
      EXPECT_TRUE(got.empty()) << "nothing of a refused answer is handed out";
    } else {
      EXPECT_TRUE(got == content.substr(100000)) << "the stream begins at the first byte asked for";
    }
  }
}

// The bytes a whole-file answer passes before a stream's first byte are the file's bytes that are on
// disk: each run of them is shown to the check as it arrives, in order and with its offset in the
// file, and none is held back. A check that finds them different refuses the answer as another
// version of the file; one that cannot read them back refuses it with a file-system error, and the
// answer is no changed file then. Nothing of a refused answer is handed out.
TEST_F(HttpCommunicatorTest, TheBytesAWholeFileAnswerPassesAreCheckedAsTheyCome) {
  const std::string content = TestContent(300000);
  constexpr uint64_t kFirst = 100000;
  server.addFile("/whole.bin", content, "\"v1\"", false);
  using PassedBytes = HttpCommunicator::PassedBytes;
  struct Case {
    const char* name;
    PassedBytes verdict;
    int result;
    int32_t type;
    bool changed;
  } cases[] = {
      {"the same bytes", PassedBytes::kSame, HttpCommunicator::kReadComplete, 0, false},
      {"other bytes", PassedBytes::kDifferent, HttpCommunicator::kReadError, ERROR_HTTP_GENERIC, true},
      {"the disk cannot be read", PassedBytes::kUnreadable, HttpCommunicator::kReadError, ERROR_FILE_SYSTEM, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Target t(server.url("/whole.bin"));
    HttpCommunicator c(&t.sessions, &t.pref);
    c.init(&t.sessions, &t.pref);
    c.setExpectedFile("\"v1\"", "", content.size());
    c.acceptWholeFileForRanges(true);
    std::string shown;
    bool inOrder = true;
    c.checkPassedBytes([&](uint64_t offset, const uint8_t* bytes, size_t length) {
      inOrder = inOrder && offset == shown.size();
      shown.append(reinterpret_cast<const char*>(bytes), length);
      return k.verdict;
    });
    ASSERT_TRUE(c.initHttpDownload(kFirst, content.size() - 1));
    std::string got;
    EXPECT_EQ(ReadAll(c, got, 1000), k.result);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(c.fileChanged(), k.changed);
    if (k.result == HttpCommunicator::kReadError) {
      EXPECT_EQ(c.getCurrentError().type, k.type);
      EXPECT_TRUE(got.empty()) << "nothing of a refused answer is handed out";
      EXPECT_FALSE(shown.empty());
      EXPECT_LT(shown.size(), kFirst) << "the answer was read on after the check refused it";
    } else {
      EXPECT_TRUE(shown == content.substr(0, kFirst)) << "every byte before the part was shown once";
      EXPECT_TRUE(got == content.substr(kFirst));
    }
  }
}

// Taken for the part from the first byte (where nothing passes by), a whole-file answer is kept only
// when its validators show the version: the file's strong ETag, or its date where it has no strong
// ETag. Another is refused as a range not honoured.
TEST_F(HttpCommunicatorTest, AWholeFileAnswerForTheFirstPartIsTakenOnlyWithValidatorsThatShowItsVersion) {
  const std::string content = TestContent(300000);
  const char* date = "Tue, 01 Dec 2026 10:00:00 GMT";
  EngineTestServer::FileFaults dated;
  dated.headers["Last-Modified"] = date;
  server.addFile("/tagged.bin", content, "\"v1\"", false);
  server.addFile("/weak.bin", content, "W/\"v1\"", false, dated);
  server.addFile("/dated.bin", content, "", false, dated);
  server.addFile("/bare.bin", content, "", false);
  struct Case {
    const char* path;
    const char* expectedTag;
    const char* expectedDate;
    bool taken;
  } cases[] = {
      {"/tagged.bin", "\"v1\"", "", true},
      {"/dated.bin", "", date, true},
      {"/weak.bin", "W/\"v1\"", date, true},
      {"/weak.bin", "W/\"v1\"", "", false},
      {"/bare.bin", "", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + k.expectedTag + " " + k.expectedDate);
    Target t(server.url(k.path));
    HttpCommunicator c(&t.sessions, &t.pref);
    c.init(&t.sessions, &t.pref);
    c.setExpectedFile(k.expectedTag, k.expectedDate, content.size());
    c.acceptWholeFileForRanges(true, true);
    ASSERT_TRUE(c.initHttpDownload(0, 99999));
    std::vector<uint8_t> buffer(1000);
    uint64_t got = 0;
    int result = HttpCommunicator::HTTP_MORE_DATA_AVAILABLE;
    for (int i = 0; i < 1000 && result == HttpCommunicator::HTTP_MORE_DATA_AVAILABLE && got == 0; ++i)
      result = c.downloadRemainingData(buffer.data(), got, false, buffer.size());
    EXPECT_EQ(c.tookWholeFile(), k.taken);
    if (k.taken) {
      EXPECT_EQ(result, HttpCommunicator::HTTP_MORE_DATA_AVAILABLE);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), got), content.substr(0, got));
    } else {
      EXPECT_EQ(result, HttpCommunicator::kReadError);
      EXPECT_EQ(c.getCurrentError().type, ERROR_HTTP_RANGE_NOT_HONOURED);
      EXPECT_FALSE(c.fileChanged());
    }
  }
}

// A transfer that breaks off in the middle of the part (the connection closed before the length it
// announced) hands out the bytes that arrived with the error, also when they come in the read that
// meets the break: they are the part's own bytes, and the caller keeps them.
TEST_F(HttpCommunicatorTest, TheBytesBeforeABreakAreHandedOutWithTheError) {
  const std::string content = TestContent(5000);
  EngineTestServer::FileFaults cut;
  cut.every = 1;
  cut.after = 1500;
  server.addFile("/cut.bin", content, "\"v1\"", true, cut);
  kivo::test::FakeClock clock;  // the pause after a dropped connection passes at once
  Target t(server.url("/cut.bin"));
  HttpCommunicator c(&t.sessions, &t.pref);
  c.init(&t.sessions, &t.pref);
  c.setExpectedFile("\"v1\"", "", content.size());
  // One read takes everything up to the break (it ends there, not after this bound).
  c.setMinimumReadMilliseconds(60000);
  ASSERT_TRUE(c.initHttpDownload(2000, 3999));
  std::string got;
  EXPECT_EQ(ReadAll(c, got, 4096), HttpCommunicator::kReadError);
  EXPECT_EQ(c.getCurrentError().type, ERROR_HTTP_CONNECTION_ERR);
  EXPECT_TRUE(got == content.substr(2000, 1500)) << got.size() << " bytes handed out";
}

// Only a part answer (206) or, when the part is the whole file, a whole-file answer (200) can be
// the part asked for. Any other success status is refused before a byte of its body is handed out,
// even with a body exactly as long as the part, and costs only this request.
TEST_F(HttpCommunicatorTest, ARangeAnsweredWithAnotherSuccessStatusIsRefused) {
  for (const int status : {201, 202, 203, 204, 205}) {
    SCOPED_TRACE(status);
    const std::string path = "/answer" + std::to_string(status) + ".bin";
    EngineTestServer::FileFaults other;
    other.otherStatusAnswers = 1;
    other.otherStatus = status;
    server.addFile(path, TestContent(5000), "\"v1\"", true, other);
    Target t(server.url(path));
    HttpCommunicator c(&t.sessions, &t.pref);
    c.init(&t.sessions, &t.pref);
    c.setExpectedFile("\"v1\"", "", 5000);
    ASSERT_TRUE(c.initHttpDownload(2000, 2999));
    std::string got;
    EXPECT_EQ(ReadAll(c, got, 4096), HttpCommunicator::kReadError);
    EXPECT_TRUE(got.empty()) << "nothing of a refused answer is handed out";
    EXPECT_EQ(c.getCurrentError().type, ERROR_HTTP_CONNECTION_ERR);
    EXPECT_FALSE(c.fileChanged());
  }
}

// A part answer is only as long as its own Content-Range says. A body that goes on past it (with a
// Content-Length of the whole part asked for, or chunked without a length) is refused, and none of
// its bytes beyond the named part is handed out; a shorter part whose body matches is read to its end.
TEST_F(HttpCommunicatorTest, APartBodyLongerThanItsContentRangeIsRefused) {
  const std::string content = TestContent(5000);
  struct Case {
    const char* path;
    bool honest;
    bool chunked;
  } cases[] = {{"/padded.bin", false, false}, {"/paddedchunked.bin", false, true}, {"/honest.bin", true, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    EngineTestServer::FileFaults half;
    half.halfParts = 1;
    half.honestHalves = k.honest;
    half.chunkedHalves = k.chunked;
    server.addFile(k.path, content, "\"v1\"", true, half);
    Target t(server.url(k.path));
    HttpCommunicator c(&t.sessions, &t.pref);
    c.init(&t.sessions, &t.pref);
    c.setExpectedFile("\"v1\"", "", 5000);
    ASSERT_TRUE(c.initHttpDownload(2000, 2999));  // answered as bytes 2000-2499
    std::string got;
    const int result = ReadAll(c, got, 4096);
    if (k.honest) {
      EXPECT_EQ(result, HttpCommunicator::kReadComplete);
      EXPECT_TRUE(got == content.substr(2000, 500));
    } else {
      EXPECT_EQ(result, HttpCommunicator::kReadError);
      EXPECT_EQ(c.getCurrentError().type, ERROR_HTTP_CONNECTION_ERR);
      EXPECT_FALSE(c.fileChanged());
      EXPECT_LE(got.size(), 500u) << "nothing past the named part is handed out";
      EXPECT_TRUE(got == content.substr(2000, got.size()));
    }
  }
}

TEST_F(HttpCommunicatorTest, ByteRangeProbe) {
  server.addFile("/ranges.bin", TestContent(4000));
  server.addFile("/noranges.bin", TestContent(4000), "\"n\"", false);
  server.addFile("/one.bin", TestContent(1));
  struct Case {
    const char* path;
    uint64_t size;
    bool expected;
    size_t requests;  // HEAD plus the two-byte request
  } cases[] = {
      {"/ranges.bin", 4000, true, 2},
      {"/noranges.bin", 4000, false, 2},
      {"/one.bin", 1, true, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const size_t before = server.requestCount();
    Target t(server.url(k.path));
    HttpCommunicator c(&t.sessions, &t.pref);
    c.init(&t.sessions, &t.pref);
    EXPECT_EQ(c.checkByteRangeAcceptanceByServer(k.size, true), k.expected);
    EXPECT_EQ(server.requestCount() - before, k.requests);
  }
}

TEST_F(HttpCommunicatorTest, HttpStatusesBecomeErrorTypes) {
  struct Case {
    int status;
    bool singleStream;
    bool noRetry;
    const char* retryAfter;
    uint64_t maxRetryAfter;
    int32_t type;
    uint64_t retryAfterSeconds;
  } cases[] = {
      {401, false, false, nullptr, 60, ERROR_HTTP_AUTH_FAILED, 0},
      {404, false, false, nullptr, 60, ERROR_HTTP_NOT_FOUND, 0},
      {408, false, false, nullptr, 60, http_timeout_error, 0},
      {408, true, false, nullptr, 60, http_backoff_error, 0},
      {408, true, true, nullptr, 60, ERROR_HTTP_GENERIC, 0},
      {429, false, false, nullptr, 60, ERROR_HTTP_GENERIC, 0},
      {429, true, false, "30", 60, http_backoff_error, 30},
      {429, true, true, nullptr, 60, ERROR_HTTP_GENERIC, 0},
      {503, false, false, nullptr, 60, ERROR_HTTP_INTERMITTENT, 0},
      {504, false, true, nullptr, 60, ERROR_HTTP_GENERIC, 0},
      {503, true, false, "120", 60, ERROR_HTTP_GENERIC, 120},
      {503, true, false, "120", 200, http_backoff_error, 120},
      {500, false, false, nullptr, 60, ERROR_HTTP_GENERIC, 0},
      {302, false, false, nullptr, 60, ERROR_HTTP_GENERIC, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.status << " single=" << k.singleStream << " noRetry=" << k.noRetry);
    const std::string path = "/status" + std::to_string(k.status);
    std::map<std::string, std::string> headers;
    if (k.retryAfter) headers["Retry-After"] = k.retryAfter;
    server.addStatus(path, k.status, headers);
    Target t(server.url(path));
    t.pref.isSingleStreamFileDownload = k.singleStream;
    t.pref.effectiveNoRetryOnSpecificHttpErrors = k.noRetry;
    t.pref.effectiveMaxRetryAfterSeconds = k.maxRetryAfter;
    HttpCommunicator c(&t.sessions, &t.pref);
    c.init(&t.sessions, &t.pref);
    uint64_t size = 0;
    EXPECT_FALSE(c.getRemoteFileSize(size));
    const InternalErrorPacket e = c.getCurrentError();
    EXPECT_EQ(e.type, k.type);
    EXPECT_EQ(e.code, static_cast<uint64_t>(k.status));
    EXPECT_EQ(e.retryAfterSeconds, k.retryAfterSeconds);
  }
}

TEST_F(HttpCommunicatorTest, AnErrorPageIsNotDeliveredAsFileData) {
  server.addStatus("/gone.bin", 404);
  Target t(server.url("/gone.bin"));
  HttpCommunicator c(&t.sessions, &t.pref);
  c.init(&t.sessions, &t.pref);
  ASSERT_TRUE(c.initHttpDownload(0, 99));
  std::vector<uint8_t> buffer(100, 0xEE);
  uint64_t got = 0;
  int result = HttpCommunicator::HTTP_MORE_DATA_AVAILABLE;
  for (int i = 0; i < 50 && result == HttpCommunicator::HTTP_MORE_DATA_AVAILABLE; ++i)
    result = c.downloadRemainingData(buffer.data(), got, false, buffer.size());
  EXPECT_EQ(result, HttpCommunicator::kReadError);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(c.getCurrentError().type, ERROR_HTTP_NOT_FOUND);
}

TEST_F(HttpCommunicatorTest, DroppedAndRefusedConnectionsAreConnectionErrors) {
  kivo::test::FakeClock clock;  // the pause after a dropped connection
  server.addDrop("/drop.bin", TestContent(200000), 50000);
  {
    Target t(server.url("/drop.bin"));
    HttpCommunicator c(&t.sessions, &t.pref);
    c.init(&t.sessions, &t.pref);
    ASSERT_TRUE(c.initIndefiniteHttpDownload());
    std::string got;
    EXPECT_EQ(ReadAll(c, got, 8192), HttpCommunicator::kReadError);
    const InternalErrorPacket e = c.getCurrentError();
    EXPECT_EQ(e.type, ERROR_HTTP_CONNECTION_ERR);
    EXPECT_EQ(e.message, "Connection Dropped");
    EXPECT_GE(clock.totalSleptMilliseconds(), 700u);
  }
  {
    // A port with nothing listening on it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    close(fd);
    Target t("http://127.0.0.1:" + std::to_string(port) + "/x.bin");
    HttpCommunicator c(&t.sessions, &t.pref);
    c.init(&t.sessions, &t.pref);
    uint64_t size = 0;
    EXPECT_FALSE(c.getRemoteFileSize(size));
    EXPECT_EQ(c.getCurrentError().type, ERROR_HTTP_CONNECTION_ERR);
    EXPECT_EQ(c.getCurrentError().code, static_cast<uint64_t>(ECONNREFUSED));
  }
}

TEST_F(HttpCommunicatorTest, RedirectionLoopIsReported) {
  server.addRedirect("/loop", server.url("/loop"));
  Target t(server.url("/loop"));
  HttpCommunicator c(&t.sessions, &t.pref);
  c.init(&t.sessions, &t.pref);
  uint64_t size = 0;
  EXPECT_FALSE(c.getRemoteFileSize(size));
  EXPECT_EQ(c.getCurrentError().type, ERROR_HTTP_REDIRECT_LOOP);
}

TEST(HttpCommunicatorClassification, TransportFailuresMapByMeaning) {
  kivo::test::Sandbox sandbox;
  kivo::test::FakeClock clock;
  struct Case {
    int curlCode;
    int osErrno;
    int32_t type;
    uint64_t code;
    const char* message;  // null: not checked
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, 0, http_timeout_error, 60, nullptr},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, ERROR_HTTP_CONNECTION_ERR, ECONNREFUSED, nullptr},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, http_timeout_error, 60, nullptr},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, ERROR_HTTP_SERVER_UNREACHABLE, EHOSTUNREACH, nullptr},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, ERROR_HTTP_SERVER_UNREACHABLE, ENETUNREACH, nullptr},
      {CURLE_COULDNT_RESOLVE_HOST, 0, ERROR_HTTP_SERVER_UNREACHABLE, CURLE_COULDNT_RESOLVE_HOST, "Network unavailable."},
      {CURLE_RECV_ERROR, ECONNRESET, ERROR_HTTP_CONNECTION_ERR, CURLE_RECV_ERROR, "Connection Dropped"},
      {CURLE_PARTIAL_FILE, 0, ERROR_HTTP_CONNECTION_ERR, CURLE_PARTIAL_FILE, "Connection Dropped"},
      {CURLE_TOO_MANY_REDIRECTS, 0, ERROR_HTTP_REDIRECT_LOOP, CURLE_TOO_MANY_REDIRECTS,
       "A loop was detected during redirection."},
      {CURLE_WEIRD_SERVER_REPLY, 0, ERROR_HTTP_PARSE, CURLE_WEIRD_SERVER_REPLY, "Could not parse the request/response."},
      {CURLE_URL_MALFORMAT, 0, ERROR_HTTP_NOT_FOUND, CURLE_URL_MALFORMAT, "Could not retreive url for request/response."},
      {CURLE_AUTH_ERROR, 0, ERROR_HTTP_AUTH_FAILED, CURLE_AUTH_ERROR, nullptr},
      {CURLE_PEER_FAILED_VERIFICATION, 0, ERROR_HTTP_GENERIC, CURLE_PEER_FAILED_VERIFICATION, nullptr},
      {CURLE_SSL_CONNECT_ERROR, 0, ERROR_HTTP_GENERIC, CURLE_SSL_CONNECT_ERROR, nullptr},
      {CURLE_SSL_CONNECT_ERROR, ECONNRESET, ERROR_HTTP_CONNECTION_ERR, CURLE_SSL_CONNECT_ERROR, "Connection Dropped"},
      {CURLE_ABORTED_BY_CALLBACK, 0, ERROR_HTTP_OTHER, CURLE_ABORTED_BY_CALLBACK, "An unknown error has occured."},
  };
  RIRPreference pref;
  HttpCommunicator c(nullptr, &pref);
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "curl " << k.curlCode << " errno " << k.osErrno);
    c.handleTransportError(k.curlCode, k.osErrno);
    const InternalErrorPacket e = c.getCurrentError();
    EXPECT_EQ(e.type, k.type);
    EXPECT_EQ(e.code, k.code);
    if (k.message) {
      EXPECT_EQ(e.message, k.message);
    }
  }
}

TEST_F(HttpCommunicatorTest, CookiesAreKeptForTheProcessAndSentBack) {
  server.addCookiePair("/set", "/check", TestContent(10));
  Target first(server.url("/set"));
  HttpCommunicator a(&first.sessions, &first.pref);
  a.init(&first.sessions, &first.pref);
  uint64_t size = 0;
  ASSERT_TRUE(a.getRemoteFileSize(size));
  Target second(server.url("/check"));
  HttpCommunicator b(&second.sessions, &second.pref);
  b.init(&second.sessions, &second.pref);
  EXPECT_NE(b.getCookies().find("kivo=42;"), std::string::npos);
  EXPECT_TRUE(b.getRemoteFileSize(size)) << "the cookie of the first answer was not sent";
}

TEST_F(HttpCommunicatorTest, ProxyChallengeIsAnsweredWithTheUserPartOfADomainUser) {
  EngineTestServer proxy;
  const std::string content = TestContent(5000);
  proxy.addFile("/file.bin", content);
  proxy.requireProxyCredentials("alice", "s3cret");
  Target t(server.url("/file.bin"));  // the proxy answers in the server's place
  t.useProxy(proxy.base());
  RIRPrefStruct creds;
  creds.proxyUserName = "CORP\\alice";
  creds.proxyPassword = "s3cret";
  t.pref.setPreference(creds);

  HttpCommunicator c(&t.sessions, &t.pref);
  c.init(&t.sessions, &t.pref);
  uint64_t size = 0;
  ASSERT_TRUE(c.getRemoteFileSize(size));
  EXPECT_EQ(size, 5000u);
  ASSERT_TRUE(c.initHttpDownload(100, 199));
  std::string got;
  EXPECT_EQ(ReadAll(c, got, 64), HttpCommunicator::kReadComplete);
  EXPECT_EQ(got, content.substr(100, 100));

  auto requests = proxy.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Proxy-Authorization"), "");  // asked without credentials first
  EXPECT_EQ(requests[1].header("Proxy-Authorization"), "Basic " + kivo::test::Base64("alice:s3cret"));
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpCommunicatorTest, RejectedProxyCredentialsEndInProxyAuthenticationError) {
  EngineTestServer proxy;
  proxy.addFile("/file.bin", TestContent(10));
  proxy.requireProxyCredentials("alice", "right");
  Target t(server.url("/file.bin"));
  t.useProxy(proxy.base());
  RIRPrefStruct creds;
  creds.proxyUserName = "alice";
  creds.proxyPassword = "wrong";
  t.pref.setPreference(creds);
  HttpCommunicator c(&t.sessions, &t.pref);
  c.init(&t.sessions, &t.pref);
  uint64_t size = 0;
  EXPECT_FALSE(c.getRemoteFileSize(size));
  EXPECT_EQ(c.getCurrentError().type, ERROR_HTTP_PROXY_AUTH);
  EXPECT_EQ(proxy.requestCount(), 1u + HttpCommunicator::kMaxAuthResends);
}

TEST_F(HttpCommunicatorTest, CancelFromAnotherThreadEndsABlockedRead) {
  server.addStall("/stall.bin", TestContent(100000), 1000);
  Target t(server.url("/stall.bin"));
  HttpCommunicator c(&t.sessions, &t.pref);
  c.init(&t.sessions, &t.pref);
  ASSERT_TRUE(c.initIndefiniteHttpDownload());
  std::atomic<uint64_t> received{0};
  std::atomic<int> last{-1};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(4096);
    int result = HttpCommunicator::HTTP_MORE_DATA_AVAILABLE;
    while (result == HttpCommunicator::HTTP_MORE_DATA_AVAILABLE) {
      uint64_t got = 0;
      result = c.downloadRemainingData(buffer.data(), got, false, buffer.size());
      received += got;
    }
    last = result;
  });
  while (received.load() < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(c.cancelCurrentDownload());
  reader.join();
  EXPECT_EQ(last.load(), HttpCommunicator::kReadError);
  EXPECT_EQ(c.getCurrentError().type, ERROR_NONE);  // a cancel is not an error
  uint64_t got = 0;
  uint8_t byte = 0;
  EXPECT_EQ(c.downloadRemainingData(&byte, got, false, 1), HttpCommunicator::kReadError);
  // A later init makes the communicator usable again.
  server.addFile("/after.bin", TestContent(3));
  EXPECT_TRUE(c.init(&t.sessions, &t.pref));
  uint64_t size = 0;
  EXPECT_TRUE(c.getRemoteFileSize(size));
}

TEST(HttpCommunicatorUrl, PortsAndEncoding) {
  kivo::test::Sandbox sandbox;
  struct Case {
    const char* input;
    bool alreadyEncoded;
    const char* expected;
  } cases[] = {
      {"http://host/a/b.zip", false, "http://host/a/b.zip"},
      {"http://host:80/a", false, "http://host/a"},
      {"https://host:443/a", false, "https://host/a"},
      {"https://host:80/a", false, "https://host:80/a"},
      {"http://host:8080/a", false, "http://host:8080/a"},
      {"http://host/a b/c%20d?x=1&y=%41", false, "http://host/a%20b/c%20d?x=1&y=A"},
      {"http://host/100%25.zip", false, "http://host/100%25.zip"},
      {"http://host/a%20b", true, "http://host/a%20b"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.input);
    RIRPreference pref;
    RIRInputStruct in;
    in.serverfullpath = k.input;
    in.targetFileName = "x";
    in.preferences.urlAlreadyEncoded = k.alreadyEncoded;
    ASSERT_TRUE(pref.init(in));
    HttpCommunicator c(nullptr, &pref);
    EXPECT_EQ(c.getUrl(), k.expected);
  }
}

TEST(HttpCommunicatorTls, ServerIsVerifiedAgainstTheConfiguredAuthority) {
  kivo::test::Sandbox sandbox;
  kivo::test::TestCA ca;
  EngineTestServer server(&ca);
  server.addFile("/secure.bin", TestContent(1234));
  Target t(server.url("/secure.bin"));
  ASSERT_EQ(t.pref.isSecure, 1);
  uint64_t size = 0;
  {
    HttpCommunicator::setCertificateAuthorityFile(ca.caFile());
    HttpCommunicator c(&t.sessions, &t.pref);
    c.init(&t.sessions, &t.pref);
    EXPECT_TRUE(c.getRemoteFileSize(size));
    EXPECT_EQ(size, 1234u);
  }
  {
    // Without the test authority the server's certificate is not trusted.
    HttpCommunicator::setCertificateAuthorityFile("");
    HttpCommunicator c(&t.sessions, &t.pref);
    c.init(&t.sessions, &t.pref);
    EXPECT_FALSE(c.getRemoteFileSize(size));
    EXPECT_EQ(c.getCurrentError().type, ERROR_HTTP_GENERIC);
    EXPECT_TRUE(RIRErrorHandler::IsErrorCategoryFatal(c.getCurrentError().type));
  }
}

// A redirect from https goes to https only, and the caller's headers never reach another server:
// a redirect to another host or port is refused for a request that carries them, before anything is
// sent there. Redirects on the same server keep the headers.
TEST(HttpCommunicatorRedirect, HttpsAndTheCallersHeadersStayWithTheirServer) {
  kivo::test::Sandbox sandbox;
  kivo::test::TestCA ca;
  EngineTestServer secure(&ca), plain, other;
  HttpCommunicator::setCertificateAuthorityFile(ca.caFile());
  const std::string content = TestContent(321);
  for (EngineTestServer* s : {&secure, &plain, &other}) s->addFile("/file.bin", content);
  secure.addRedirect("/to-plain", other.url("/file.bin"));
  secure.addRedirect("/same", secure.url("/file.bin"));
  plain.addRedirect("/same", plain.url("/file.bin"));
  plain.addRedirect("/cross", other.url("/file.bin"));
  plain.addRedirect("/up", secure.url("/file.bin"));
  struct Case {
    EngineTestServer* start;
    const char* path;
    bool withHeader;
    EngineTestServer* end;
    bool followed;
  };
  const Case cases[] = {
      {&secure, "/to-plain", false, &other, false},
      {&secure, "/to-plain", true, &other, false},
      {&secure, "/same", true, &secure, true},
      {&plain, "/same", true, &plain, true},
      {&plain, "/cross", true, &other, false},
      {&plain, "/cross", false, &other, true},
      {&plain, "/up", false, &secure, true},
  };
  for (const Case& k : cases) {
    for (const bool get : {false, true}) {
      SCOPED_TRACE(k.start->url(k.path) + (k.withHeader ? " with a header" : "") + (get ? " GET" : " HEAD"));
      const size_t before = k.end->requests().size();
      Target t(k.start->url(k.path));
      if (k.withHeader) {
        RIRPrefStruct extra;
        extra.customHttpHeaders = {{"X-Api-Key", "k3y"}};
        t.pref.setPreference(extra);
      }
      HttpCommunicator c(&t.sessions, &t.pref);
      c.init(&t.sessions, &t.pref);
      bool ok = false;
      if (get) {
        std::string got;
        ok = c.initIndefiniteHttpDownload() && ReadAll(c, got, 1 << 16) == HttpCommunicator::kReadComplete;
        EXPECT_EQ(ok ? got : content, content);
      } else {
        uint64_t size = 0;
        ok = c.getRemoteFileSize(size);
        EXPECT_EQ(ok ? size : content.size(), content.size());
      }
      const auto requests = k.end->requests();
      if (k.followed) {
        EXPECT_TRUE(ok);
        ASSERT_GT(requests.size(), before);
        EXPECT_EQ(requests.back().target, "/file.bin");
        EXPECT_EQ(requests.back().header("X-Api-Key"), k.withHeader ? "k3y" : "");
      } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(c.getCurrentError().type, ERROR_HTTP_NOT_FOUND);
        EXPECT_EQ(requests.size(), before);
      }
    }
  }
  HttpCommunicator::setCertificateAuthorityFile("");
}

}  // namespace
