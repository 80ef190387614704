// What a download costs on the wire, measured where the bytes leave the server: every byte of the
// file (or of what a state file says is missing) is asked for and sent once, give or take 1 % of the
// file, however the engine shares the tail of a download among its threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download_engine/FileDownloadManager.h"
#include "download_engine/QRMDFileManager.h"
#include "download_engine/RIRLogger.h"
#include "support/DownloadRun.h"
#include "support/EngineTestServer.h"
#include "support/Sandbox.h"
#include "support/StateFileBytes.h"

using kivo::test::DownloadRun;
using kivo::test::EngineTestServer;
using kivo::test::TestContent;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// The server's side of one download.
struct Traffic {
  size_t requests = 0;     // GET answers with the file's bytes
  uint64_t asked = 0;      // the lengths of their ranges together
  uint64_t sent = 0;       // body bytes written to the connections
  uint64_t sentTwice = 0;  // bytes of the file sent more than once
  uint64_t covered = 0;    // bytes of the file sent at least once
};

Traffic Measure(const EngineTestServer& server) {
  Traffic t;
  std::vector<std::pair<uint64_t, int>> edges;
  for (const auto& p : server.servedParts()) {
    ++t.requests;
    t.asked += p.asked;
    t.sent += p.sent;
    if (p.sent == 0) continue;
    edges.emplace_back(p.first, 1);
    edges.emplace_back(p.first + p.sent, -1);
  }
  std::sort(edges.begin(), edges.end());
  int depth = 0;
  uint64_t at = 0;
  for (const auto& [position, step] : edges) {
    if (depth >= 1) t.covered += position - at;
    if (depth >= 2) t.sentTwice += position - at;
    depth += step;
    at = position;
  }
  std::printf("    %zu requests; asked for %llu bytes, sent %llu, of them %llu more than once\n", t.requests,
              static_cast<unsigned long long>(t.asked), static_cast<unsigned long long>(t.sent),
              static_cast<unsigned long long>(t.sentTwice));
  return t;
}

// The file at `path` holds exactly `content` (read in slices: no second copy of a large file).
bool FileHolds(const std::string& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> slice(4 * kMiB);
  size_t at = 0;
  while (in) {
    in.read(slice.data(), static_cast<std::streamsize>(slice.size()));
    const size_t n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    if (at + n > content.size() || content.compare(at, n, slice.data(), n) != 0) return false;
    at += n;
  }
  return at == content.size();
}

class DownloadTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
    folder = sandbox.base() + "/downloads";
  }
  void TearDown() override { rirLogger::closeLogger(); }

  // The engine's own defaults (segments of 2 MiB, 12 threads) unless a test says otherwise.
  RIRInputStruct Input(const std::string& url) {
    RIRInputStruct in;
    in.serverfullpath = url;
    in.targetFolder = folder;
    in.resumeEnabled = true;
    return in;
  }
  std::string Final() { return folder + "/file.bin"; }
  std::string Temporary() { return Final() + ".qrmdownload"; }
  // Runs the download to its end: no error, and the file is `content`.
  void DownloadWhole(DownloadRun& run, const RIRInputStruct& in, const std::string& content) {
    ASSERT_EQ(run.start(in), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished(300));
    {
      std::lock_guard<std::mutex> lock(run.recorder.mutex);
      for (const ErrorStruct& e : run.recorder.errors) ADD_FAILURE() << "error " << e.errorType << ": " << e.message;
    }
    EXPECT_TRUE(FileHolds(Final(), content));
    EXPECT_EQ(run.recorder.badSegments, 0);
  }

  kivo::test::Sandbox sandbox;
  std::string folder;
};

// A small file has fewer segments than the engine has threads, so idle threads share its segments
// from the start; a large one only at its tail; connections capped by the server keep every part
// busy long enough for the idle threads to take over the upper parts of what is still being fetched.
TEST_F(DownloadTrafficTest, EveryByteIsAskedForAndSentOnce) {
  struct Case {
    const char* name;
    uint64_t size;
    size_t throttle;     // bytes per second of one connection (0: none)
    bool segmentChecks;  // a client that checks whole segments gets them unshared
    uint64_t threads = 0;
  } cases[] = {
      {"5 MiB + 1 byte", 5 * kMiB + 1, 0, false},
      {"5 MiB + 1 byte, segments checked by the client", 5 * kMiB + 1, 0, true},
      {"100 MiB", 100 * kMiB, 0, false},
      {"12 MiB + 1 byte on capped connections", 12 * kMiB + 1, 4 * kMiB, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::printf("  %s\n", c.name);
    ::unlink(Final().c_str());
    const std::string content = TestContent(c.size);
    EngineTestServer server;
    EngineTestServer::FileFaults capped;
    capped.throttle = c.throttle;
    server.addFile("/pkg/file.bin", content, "\"s1\"", true, capped);
    DownloadRun run(c.segmentChecks);
    if (c.segmentChecks) run.recorder.expected = content;
    RIRInputStruct in = Input(server.url("/pkg/file.bin"));
    in.preferences.threadCount = c.threads;
    DownloadWhole(run, in, content);
    // Bodies of requests the engine gave up count whatever their server wrote until it noticed.
    ASSERT_TRUE(server.waitUntilNoBodyIsSent());
    const Traffic t = Measure(server);
    EXPECT_LE(t.asked, c.size + c.size / 100) << "the ranges asked for overlap";
    EXPECT_LE(t.sentTwice, c.size / 100) << "bytes were sent twice";
    EXPECT_EQ(t.covered, c.size);
  }
}

// A fresh download's first request is the GET of its first segment: the answer tells the size, the
// validators and whether ranges are honoured, and its body is the first segment's (or, from a server
// that does not honour ranges, the whole file, which carries every segment). No HEAD request and no
// range probe before it; no byte of the file sent twice.
TEST_F(DownloadTrafficTest, TheFirstRequestIsTheFirstPart) {
  struct Case {
    const char* name;
    uint64_t size;
    bool ranges;
    size_t gets;  // GET requests in all
  } cases[] = {
      {"one byte", 1, true, 1},
      {"64 KiB", 64 << 10, true, 1},
      {"one segment", 2 * kMiB, true, 1},
      {"a server that does not honour ranges", 5 * kMiB + 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::printf("  %s\n", c.name);
    ::unlink(Final().c_str());
    const std::string content = TestContent(c.size);
    EngineTestServer server;
    server.addFile("/pkg/file.bin", content, "\"f1\"", c.ranges);
    DownloadRun run(false);
    DownloadWhole(run, Input(server.url("/pkg/file.bin")), content);
    ASSERT_TRUE(server.waitUntilNoBodyIsSent());
    size_t heads = 0, gets = 0, fromTheFirstByte = 0;
    for (const auto& r : server.requests()) {
      heads += r.method == "HEAD";
      gets += r.method == "GET";
      fromTheFirstByte += r.method == "GET" && r.header("Range").rfind("bytes=0-", 0) == 0;
    }
    EXPECT_EQ(heads, 0u);
    EXPECT_EQ(gets, c.gets);
    EXPECT_EQ(fromTheFirstByte, 1u);
    const Traffic t = Measure(server);
    EXPECT_EQ(t.sent, c.size) << "bytes beyond the file were sent";
    EXPECT_EQ(t.covered, c.size);
    if (!c.ranges) {
      EXPECT_TRUE(run.handle->manager()->session().carried()) << "the one answer was not the stream";
    }
  }
}

// The first part's answer sends its status and header fields, then holds its body. The size is
// asked for with HEAD (and the two-byte probe) once the threads have waited for that answer as long
// as they wait for a first answer, and the other segments come meanwhile; the held answer is the
// first segment's own request, read once its body comes: the first part is asked for once, and no
// byte but the probe's is sent twice.
TEST_F(DownloadTrafficTest, AFirstAnswerHeldAfterItsHeadersIsReadWhenItsBodyComes) {
  const std::string content = TestContent(8 * kMiB + 5);
  EngineTestServer server;
  EngineTestServer::FileFaults f;
  f.holdFirstPartBody = true;
  server.addFile("/pkg/file.bin", content, "\"h1\"", true, f);
  DownloadRun run(false);
  RIRInputStruct in = Input(server.url("/pkg/file.bin"));
  in.preferences.threadCount = 4;
  ASSERT_EQ(run.handle->initFileDownloader(in), RIR_SUCCESS);
  DownloadGlobalData& session = run.handle->manager()->session();
  session.firstAnswerWaitMilliseconds.store(100);
  // The held answer is never a dead connection to the engine, however slow the machine.
  session.deadConnectionSeconds.store(10 * kivo::test::kSwitchHoldGuard.count());
  ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
  // Every byte but the first segment's on disk while the answer is still held (a hang guard bounds
  // the wait).
  auto restOnDisk = [&] {
    std::ifstream in(Temporary(), std::ios::binary);
    std::string partial((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return partial.size() == content.size() && server.heldGets() == 1 &&
           partial.compare(2 * kMiB, std::string::npos, content, 2 * kMiB, std::string::npos) == 0;
  };
  const auto guard = std::chrono::steady_clock::now() + kivo::test::kSwitchHoldGuard;
  while (!restOnDisk() && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(restOnDisk()) << "the other segments waited for the held answer";
  server.releaseHeld();
  ASSERT_TRUE(run.recorder.waitFinished(300));
  {
    std::lock_guard<std::mutex> lock(run.recorder.mutex);
    for (const ErrorStruct& e : run.recorder.errors) ADD_FAILURE() << "error " << e.errorType << ": " << e.message;
  }
  EXPECT_TRUE(FileHolds(Final(), content));
  ASSERT_TRUE(server.waitUntilNoBodyIsSent());
  size_t fromTheFirstByte = 0;
  for (const auto& r : server.requests())
    fromTheFirstByte += r.method == "GET" && r.header("Range").rfind("bytes=0-", 0) == 0;
  EXPECT_EQ(fromTheFirstByte, 1u) << "the first part was asked for again";
  const Traffic t = Measure(server);
  EXPECT_LE(t.sentTwice, 2u) << "more than the two bytes of the size probe were sent twice";
  EXPECT_EQ(t.covered, content.size());
}

// A stopped download with a valid state file: the second run asks for, and is sent, only what the
// state file says is missing (some segments complete, some half, the rest not begun).
TEST_F(DownloadTrafficTest, AResumeAsksOnlyForWhatTheStateFileSaysIsMissing) {
  const uint64_t segment = 2 * kMiB;
  const std::string content = TestContent(32 * kMiB);
  const uint64_t segments = content.size() / segment;
  auto recorded = [&](uint64_t i) { return i % 4 == 0 ? segment : i % 4 == 1 ? segment / 2 : 0; };
  for (const bool segmentChecks : {false, true}) {
    SCOPED_TRACE(segmentChecks ? "segments checked by the client" : "pieces");
    std::printf("  %s\n", segmentChecks ? "segments checked by the client" : "pieces");
    ::unlink(Final().c_str());
    ::mkdir(folder.c_str(), 0755);
    EngineTestServer server;
    server.addFile("/pkg/file.bin", content, "\"r1\"");
    {
      std::string partial(content.size(), '\0');
      for (uint64_t i = 0; i < segments; ++i) partial.replace(i * segment, recorded(i), content, i * segment, recorded(i));
      std::ofstream(Temporary(), std::ios::binary) << partial;
      const std::map<std::string, std::string> headers{{"DOWNLOAD_START_ADDRESS", "0"},
                                                       {"ETAG", "\"r1\""},
                                                       {"FILE_SIZE", std::to_string(content.size())},
                                                       {"NO_Of_BYTES_TO_DOWNLOAD", std::to_string(content.size())},
                                                       {"SEGMENT_SIZE", std::to_string(segment)},
                                                       {"SERVER_PATH", server.url("/pkg/file.bin")}};
      QRMDFileManager state;
      ASSERT_TRUE(state.writeNewQRMDFile(Temporary() + ".qrmd", headers, segments));
      for (uint64_t i = 0; i < segments; ++i) ASSERT_TRUE(state.updateQRMDSegmentData(i, recorded(i)));
      state.close();
    }
    const uint64_t missing = enginetest::MissingBytes(Temporary() + ".qrmd", content.size(), segment);
    ASSERT_EQ(missing, 20 * kMiB);
    DownloadRun run(segmentChecks);
    if (segmentChecks) run.recorder.expected = content;
    DownloadWhole(run, Input(server.url("/pkg/file.bin")), content);
    EXPECT_EQ(run.recorder.lastProgressBytes(), content.size());
    ASSERT_TRUE(server.waitUntilNoBodyIsSent());
    const Traffic t = Measure(server);
    EXPECT_LE(t.asked, missing + content.size() / 100) << "asked for bytes the partial file holds, or twice";
    EXPECT_LE(t.sent, missing + content.size() / 100) << "sent bytes the partial file holds, or twice";
    EXPECT_LE(t.sentTwice, content.size() / 100);
  }
}

// A part answer (206) that names the part asked for but whose body goes on past it is not that
// part, however late the extra byte comes: the engine reads each answer to its end and refuses it
// like any other wrong range (the request is made again), never takes it as soon as the asked bytes
// are in.
TEST_F(DownloadTrafficTest, APartAnswerWhoseBodyGoesOnPastThePartIsRefused) {
  constexpr uint64_t kSegment = 262144;
  const std::string content = TestContent(10 * kSegment + 7);
  for (const bool segmentChecks : {false, true}) {
    SCOPED_TRACE(segmentChecks ? "segments checked by the client" : "pieces");
    ::unlink(Final().c_str());
    EngineTestServer server;
    EngineTestServer::FileFaults f;
    f.overlongParts = 3;
    f.overlongHoldMs = 1000;
    server.addFile("/pkg/file.bin", content, "\"o1\"", true, f);
    DownloadRun run(segmentChecks);
    if (segmentChecks) run.recorder.expected = content;
    RIRInputStruct in = Input(server.url("/pkg/file.bin"));
    in.preferences.segmentSize = kSegment;
    in.preferences.threadCount = 4;
    DownloadWhole(run, in, content);
    EXPECT_EQ(server.rangedGets(), 11u + 3) << "each refused answer cost one more request";
  }
}

// A server that answers a part with the whole file (200) no longer honours ranges, whether it stops
// after the first part or honours them only while it has the capacity: at that first answer no
// thread asks for another part, and the answer itself, kept open, is the one stream that brings the
// rest (it passes what is on disk, compared, and takes what is not): no request more, and no round
// of refusals. On a near link the part after the first is asked for alone, so a server that stops
// after the first part refuses no other; parts asked for alongside a refused one are refused on new
// connections whose first flight is small. The server sends at most half the file more than the file, and the download takes at most
// three times as long as from an honest server (measured in the same rounds, interleaved; the bound
// on time is generous, the one on bytes is the goal).
TEST_F(DownloadTrafficTest, AServerThatAnswersAPartWithTheWholeFileGivesTheRestInThatAnswer) {
  constexpr int kRuns = 3;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  struct Case {
    const char* name;
    uint64_t size;
    size_t wholeFileEvery;  // every so many parts answered with the whole file
    size_t wholeFileFrom;   // every part from this one on answered so
    bool segmentChecks;
  } cases[] = {
      {"every fourth part, 64 MiB", 64 * kMiB, 4, 0, false},
      {"every fourth part, 64 MiB, segments checked by the client", 64 * kMiB, 4, 0, true},
      {"every part after the first, 16 MiB", 16 * kMiB, 0, 2, false},
      {"every part after the first, 64 MiB", 64 * kMiB, 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::printf("  %s\n", c.name);
    const std::string content = TestContent(c.size);
    std::vector<double> honestSeconds, refusingSeconds;
    size_t honest = 0;
    for (int i = 0; i < kRuns; ++i) {
      SCOPED_TRACE("round " + std::to_string(i + 1));
      for (const bool refusing : {false, true}) {
        ::unlink(Final().c_str());
        EngineTestServer server;
        EngineTestServer::FileFaults faults;
        if (refusing) {
          faults.wholeFileEvery = c.wholeFileEvery;
          faults.wholeFileFrom = c.wholeFileFrom;
        }
        server.addFile("/pkg/file.bin", content, "\"h1\"", true, faults);
        DownloadRun run(c.segmentChecks);
        if (c.segmentChecks) run.recorder.expected = content;
        const auto began = std::chrono::steady_clock::now();
        DownloadWhole(run, Input(server.url("/pkg/file.bin")), content);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        (refusing ? refusingSeconds : honestSeconds).push_back(seconds);
        if (!refusing) {
          honest = server.rangedGets();
          std::printf("    an honest server: %.2f s, %zu ranged requests\n", seconds, honest);
          continue;
        }
        ASSERT_TRUE(server.waitUntilNoBodyIsSent());
        const Traffic t = Measure(server);
        const size_t asked = server.rangedGets();
        size_t refused = 0;  // answered with the whole file
        for (const auto& p : server.servedParts()) refused += p.asked == content.size();
        size_t streams = 0;  // requests for more than one segment: the rest asked for anew
        for (const auto& r : server.requests()) {
          const std::string range = r.header("Range");
          const size_t dash = range.find('-');
          if (range.rfind("bytes=", 0) == 0 && dash != std::string::npos &&
              std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1 > 2 * kMiB)
            ++streams;
        }
        std::printf("    refusing: %.2f s, %zu ranged requests, %zu answered with the whole file\n", seconds, asked,
                    refused);
        EXPECT_TRUE(run.handle->manager()->session().inOneStream());
        EXPECT_EQ(streams, 0u) << "the rest was asked for anew instead of taken from the whole-file answer";
        EXPECT_LE(asked, honest) << "parts were asked for again after the server no longer honoured ranges";
        EXPECT_LE(t.sent, content.size() + content.size() / 2) << "the refused answers cost more than half the file";
        if (c.wholeFileFrom == 2) {
          // The second part is asked for alone (a near server), and its answer is the rest: the server
          // sends the first segment and the file. Only the first part's thread may ask once more, when
          // its segment ends before the second answer comes (on a loaded machine); that refusal costs
          // what a new connection with small segments had on its way. On a loaded machine the loopback
          // server may look far (its first answer late): the early requests then left with the first,
          // and each refused one costs what its new connection had on its way (up to about a megabyte
          // through loopback).
          const uint64_t early = run.handle->manager()->session().earlyRequestsSent.load();
          EXPECT_LE(asked, 3u + early) << "parts were asked for alongside the second";
          EXPECT_LE(t.sent, content.size() + 2 * kMiB + 2 * kMiB + early * kMiB) << early << " early requests";
        }
      }
    }
    EXPECT_LE(median(refusingSeconds), 3 * median(honestSeconds) + 1.0) << "refused parts stall the download";
  }
}

// After a part was refused, every request goes on a connection of its own: a refused answer there
// costs what a server sends on a new connection with small segments before the client has read
// anything (up to about a megabyte here, as the server's send buffer grows), however late the client
// gets to close it. On a connection that had carried a part, or one with the 64 KiB segments of
// loopback, the server's window and send buffer are larger, and the same refusal costs megabytes.
// One thread, so that the order is known: every second part is refused with a short page (a
// refusal that is not the whole file, so the download goes on in parts), the first of them on the
// connection of the part before it.
TEST_F(DownloadTrafficTest, AfterARefusedPartEachRequestGoesOnANewConnection) {
  const std::string content = TestContent(16 * kMiB);
  EngineTestServer server;
  EngineTestServer::FileFaults faults;
  // Every second part is answered with a short page: a refusal that is not the whole file.
  for (size_t n = 2; n <= 40; n += 2) faults.pageAnswers.insert(n);
  server.addFile("/pkg/file.bin", content, "\"n1\"", true, faults);
  DownloadRun run(false);
  RIRInputStruct in = Input(server.url("/pkg/file.bin"));
  in.preferences.threadCount = 1;
  DownloadWhole(run, in, content);
  ASSERT_TRUE(server.waitUntilNoBodyIsSent());
  Measure(server);
  // The parts (ranged GETs of more than two bytes) in their order, with the connections they came on.
  std::set<int> ports;
  size_t parts = 0;
  for (const auto& r : server.requests()) {
    const std::string range = r.header("Range");
    const size_t dash = range.find('-');
    const bool part = r.method == "GET" && range.rfind("bytes=", 0) == 0 && dash != std::string::npos &&
                      std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1 > 2;
    if (part && ++parts > 2) {
      EXPECT_EQ(ports.count(r.remotePort), 0u) << "part " << parts << " came on a used connection";
    }
    ports.insert(r.remotePort);
  }
  const size_t segments = content.size() / (2 * kMiB);
  EXPECT_GE(parts, 2 * segments - 1) << "every part but the first was refused once";
  EXPECT_FALSE(run.handle->manager()->session().inOneStream()) << "pages between honoured parts make no row";
}

// A server without ETag or date (nothing names the file's version) whose answer to one part, the
// twentieth, is a proxy's or a portal's short page (200, text/html): that answer is a range not
// honoured and its part is asked for again. Its length alone never makes the file a changed one:
// the download goes on to the end, keeping what it has, and every byte is sent about once.
TEST_F(DownloadTrafficTest, OneShortPageForAPartKeepsTheDownload) {
  const std::string content = TestContent(64 * kMiB);
  for (const bool segmentChecks : {false, true}) {
    SCOPED_TRACE(segmentChecks ? "segments checked by the client" : "pieces");
    std::printf("  %s\n", segmentChecks ? "segments checked by the client" : "pieces");
    ::unlink(Final().c_str());
    EngineTestServer server;
    EngineTestServer::FileFaults page;
    page.pageAnswers = {20};
    server.addFile("/pkg/file.bin", content, "", true, page);
    DownloadRun run(segmentChecks);
    if (segmentChecks) run.recorder.expected = content;
    DownloadWhole(run, Input(server.url("/pkg/file.bin")), content);
    ASSERT_TRUE(server.waitUntilNoBodyIsSent());
    const Traffic t = Measure(server);
    EXPECT_GE(server.rangedGets(), 20u) << "the page was not asked for";
    EXPECT_LE(t.sent, content.size() + content.size() / 4) << "the file was sent again";
    EXPECT_FALSE(run.handle->manager()->session().inOneStream()) << "one page is no server that stopped honouring ranges";
  }
}

// A server that stops honouring ranges (after the size probe, or after a few parts whose bodies it
// cut short in the middle of their segments) answers every later part with the whole file. After
// the probe, the part from the file's first byte is asked for alone, and its answer is the stream
// itself, with or without an ETag: nothing else is asked for, and the server sends the file once.
// Otherwise, at the first part answered with the whole file, the rest of the file comes as one
// stream in that answer: it passes by what is on disk, comparing it, and the file arrives byte for
// byte after a few refused requests, where parts refused again and again until the bounds end the
// download cost a minute and a gigabyte.
TEST_F(DownloadTrafficTest, AServerThatStopsHonouringRangesGivesTheRestInOneStream) {
  constexpr uint64_t kSegment = 2 * kMiB;
  struct Case {
    const char* name;
    uint64_t size;
    size_t threads;
    size_t honoured;  // parts answered as asked (their bodies cut short) before the refusals
    bool segmentChecks;
    const char* tag;
  } cases[] = {
      {"after the probe", 64 * kMiB, 4, 0, false, "\"s1\""},
      {"after the probe, segments checked by the client", 64 * kMiB, 4, 0, true, "\"s1\""},
      {"after the probe, 16 MiB", 16 * kMiB, 8, 0, false, "\"s1\""},
      {"after the probe, without validators", 16 * kMiB, 8, 0, false, ""},
      {"after five parts cut short", 16 * kMiB, 8, 5, false, "\"s1\""},
      {"after five parts cut short, segments checked by the client", 16 * kMiB, 8, 5, true, "\"s1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::printf("  %s\n", c.name);
    ::unlink(Final().c_str());
    const std::string content = TestContent(c.size);
    EngineTestServer server;
    EngineTestServer::FileFaults f;
    f.wholeFileFrom = c.honoured + 1;
    f.every = 1;  // the parts it honours end after the first MiB of their segment
    f.after = kMiB;
    f.times = c.honoured;
    f.cutWhen = [](size_t first, size_t last) { return last - first > 2; };
    server.addFile("/pkg/file.bin", content, c.tag, true, f);
    DownloadRun run(c.segmentChecks);
    if (c.segmentChecks) run.recorder.expected = content;
    RIRInputStruct in = Input(server.url("/pkg/file.bin"));
    in.preferences.threadCount = c.threads;
    DownloadWhole(run, in, content);
    DownloadGlobalData& session = run.handle->manager()->session();
    ASSERT_TRUE(server.waitUntilNoBodyIsSent());
    const Traffic t = Measure(server);
    size_t streams = 0;  // requests for more than one segment: the rest asked for anew
    for (const auto& r : server.requests()) {
      const std::string range = r.header("Range");
      const size_t dash = range.find('-');
      if (range.rfind("bytes=", 0) == 0 && dash != std::string::npos &&
          std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1 > kSegment)
        ++streams;
    }
    if (c.honoured == 0) {
      // The first part is asked for alone, and its answer, the whole file from the first byte, is
      // the stream itself: nothing else is asked for, with or without validators (nothing is on
      // disk, and no other answer brought a byte of the file).
      EXPECT_TRUE(session.carried());
      EXPECT_EQ(streams, 0u);
      EXPECT_LE(server.rangedGets(), 2u) << "the probe and the first part";
      EXPECT_LE(t.sent, c.size + c.size / 2);
    } else {
      EXPECT_TRUE(session.inOneStream() || session.carried());
      // While the honoured bodies still bring pieces, refusals make no row: each thread may be
      // refused a few more times first.
      EXPECT_LE(server.rangedGets(), 1 + c.honoured + 6 * c.threads + 1) << "parts refused again and again";
    }
  }
}

// A download moves to one stream with whole pieces of a segment on disk: the stream asks on from the
// first byte not on disk, never from the start of that segment. One thread, so that the order of the
// parts is known: the first five parts are cut short after 1.5 MiB (six whole pieces), then three
// parts in a row are refused with a short page.
TEST_F(DownloadTrafficTest, TheStreamAsksOnFromTheFirstByteNotOnDisk) {
  constexpr uint64_t kSegment = 2 * kMiB;
  const std::string content = TestContent(16 * kMiB);
  EngineTestServer server;
  EngineTestServer::FileFaults f;
  f.every = 1;
  f.after = 3 * kMiB / 2;
  f.times = 5;
  f.cutWhen = [](size_t first, size_t last) { return last - first > 2; };
  // The sixth part and the two after it are answered with a short page: a row of refusals moves the
  // download to one stream, which asks for the rest.
  f.pageAnswers = {6, 7, 8};
  server.addFile("/pkg/file.bin", content, "", true, f);
  {
    DownloadRun run(false);
    RIRInputStruct in = Input(server.url("/pkg/file.bin"));
    in.preferences.threadCount = 1;
    DownloadWhole(run, in, content);
    EXPECT_TRUE(run.handle->manager()->session().inOneStream());
  }
  // Segments 0 and 1 whole (a cut body and the rest of it), segment 2 cut after six whole pieces;
  // its rest refused: the stream begins at segment 2's seventh piece.
  std::vector<std::string> streams;
  for (const auto& r : server.requests()) {
    const std::string range = r.header("Range");
    const size_t dash = range.find('-');
    if (range.rfind("bytes=", 0) == 0 && dash != std::string::npos &&
        std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1 > kSegment)
      streams.push_back(range);
  }
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0],
            "bytes=" + std::to_string(2 * kSegment + 3 * kMiB / 2) + "-" + std::to_string(content.size() - 1));
}

// A server that cuts every part's body short one byte before the end of its second piece (the
// connection closed in the middle of a body of announced length, or a chunked body that simply
// ends): what each body brought is kept, the piece cut short too (the state file can record any
// length), and the next request asks on after it. A cut costs only the bytes on their way: every
// byte of the file is sent about once, where throwing the cut piece away sent nearly twice the file.
TEST_F(DownloadTrafficTest, ABodyCutShortCostsOnlyTheBytesOnTheirWay) {
  const std::string content = TestContent(16 * kMiB);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "short chunked bodies" : "closed connections");
    std::printf("  %s\n", chunked ? "short chunked bodies" : "closed connections");
    ::unlink(Final().c_str());
    EngineTestServer server;
    EngineTestServer::FileFaults f;
    f.every = 1;
    f.after = 2 * 262144 - 1;
    f.shortChunked = chunked;
    f.cutWhen = [](size_t first, size_t last) { return last - first > 2; };  // not the probe
    server.addFile("/pkg/file.bin", content, "\"c1\"", true, f);
    DownloadRun run(false);
    DownloadWhole(run, Input(server.url("/pkg/file.bin")), content);
    ASSERT_TRUE(server.waitUntilNoBodyIsSent());
    const Traffic t = Measure(server);
    EXPECT_EQ(t.covered, content.size());
    EXPECT_LE(t.sentTwice, content.size() / 100) << "bytes were sent twice";
    EXPECT_LE(t.sent, content.size() + content.size() / 100);
  }
}

// A download that goes as one stream (the manager's, or the whole-file answer to the first part)
// records each segment in the state file as it goes: stopped in
// the middle, its state file counts only bytes that are on disk, in their place, and it resumes
// (here from a server that honours ranges again) asking only for what the state file says is
// missing.
TEST_F(DownloadTrafficTest, AStreamStoppedMidwayResumesFromItsStateFile) {
  const uint64_t segment = 2 * kMiB;
  const std::string content = TestContent(16 * kMiB);
  // The whole-file answer to the first part carries the rest; where the first part was honoured,
  // the manager's stream does (one thread: the parts come in their order).
  for (const bool carrier : {true, false}) {
    SCOPED_TRACE(carrier ? "the first part's answer" : "the manager's stream");
    ::unlink(Final().c_str());
    ::unlink(Temporary().c_str());
    ::unlink((Temporary() + ".qrmd").c_str());
    EngineTestServer server;
    EngineTestServer::FileFaults f;
    if (carrier)
      f.wholeFileEvery = 1;
    else
      f.wholeFileFrom = 2;
    f.throttle = 4 * kMiB;  // the stream takes seconds: it is stopped on its way
    server.addFile("/pkg/file.bin", content, "\"m1\"", true, f);
    {
      DownloadRun run(false);
      RIRInputStruct in = Input(server.url("/pkg/file.bin"));
      if (!carrier) in.preferences.threadCount = 1;
      ASSERT_EQ(run.start(in), RIR_SUCCESS);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // a hang guard
      while (run.recorder.lastProgressBytes() < 2 * segment && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_GE(run.recorder.lastProgressBytes(), 2 * segment) << "the stream wrote no segment";
      DownloadGlobalData& session = run.handle->manager()->session();
      EXPECT_EQ(session.carried(), carrier);
      EXPECT_EQ(session.inOneStream(), !carrier);
      run.close();
    }
    ASSERT_TRUE(server.waitUntilNoBodyIsSent());
    {
      std::ifstream in(Temporary(), std::ios::binary);
      const std::string partial((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_EQ(partial.size(), content.size());
      QRMDFileManager state;
      ASSERT_TRUE(state.init(Temporary() + ".qrmd"));
      for (uint64_t i = 0; i < content.size() / segment; ++i) {
        uint64_t done = 0;
        ASSERT_TRUE(state.getBytesDownloadedForSegment(i, done));
        ASSERT_LE(done, segment);
        EXPECT_EQ(partial.compare(i * segment, done, content, i * segment, done), 0)
            << "segment " << i << " records bytes that are not on disk";
      }
    }
    const uint64_t missing = enginetest::MissingBytes(Temporary() + ".qrmd", content.size(), segment);
    EXPECT_LE(missing, content.size() - 2 * segment);
    server.addFile("/pkg/file.bin", content, "\"m1\"");  // ranges honoured again
    server.forgetServedParts();
    DownloadRun again(false);
    DownloadWhole(again, Input(server.url("/pkg/file.bin")), content);
    ASSERT_TRUE(server.waitUntilNoBodyIsSent());
    const Traffic t = Measure(server);
    EXPECT_LE(t.asked, missing + content.size() / 100) << "asked for bytes the partial file holds";
    EXPECT_LE(t.sent, missing + content.size() / 100);
  }
}

}  // namespace
