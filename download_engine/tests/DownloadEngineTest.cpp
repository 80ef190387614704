// End-to-end downloads through the flat interface against the loopback server.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "download_engine/FileDownloadManager.h"
#include "download_engine/QRMDFileManager.h"
#include "download_engine/RIRLogger.h"
#include "platform/ConsoleUser.h"
#include "platform/FileWrites.h"
#include "support/StateFileBytes.h"
#include "support/DownloadRun.h"
#include "support/EngineTestServer.h"
#include "support/FakeClock.h"
#include "support/Sandbox.h"

using kivo::test::DownloadRun;
using kivo::test::EngineTestServer;
using kivo::test::Exists;
using kivo::test::ReadWholeFile;
using kivo::test::Recorder;
using kivo::test::TestContent;

namespace {

constexpr uint64_t kSegment = 262144;

std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

bool WaitFor(const std::function<bool()>& done, int seconds = 30) {
  for (int i = 0; i < seconds * 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// How the engine keeps a segment's bytes: in a buffer per segment for a client that checks whole
// segments, else in piece buffers from the network to the file. Behaviours that must not depend on
// it run in both.
struct BufferMode {
  const char* name;
  bool segmentChecks;
};
constexpr BufferMode kBufferModes[] = {{"segment buffers (segment checks)", true},
                                       {"piece buffers (no segment checks)", false}};

class DownloadEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
    folder = sandbox.base() + "/downloads";
  }
  void TearDown() override { rirLogger::closeLogger(); }

  RIRInputStruct Input(const std::string& url, uint64_t threads = 4) {
    RIRInputStruct in;
    in.serverfullpath = url;
    in.targetFolder = folder;
    in.resumeEnabled = true;
    in.preferences.segmentSize = kSegment;
    in.preferences.threadCount = threads;
    return in;
  }
  std::string Final(const std::string& name = "file.bin") { return folder + "/" + name; }
  std::string Temporary(const std::string& name = "file.bin") { return Final(name) + ".qrmdownload"; }
  // The download ended without an error, its file is `content`, and both the progress and the bytes
  // received counted every byte once.
  void ExpectWholeAndCountedOnce(DownloadRun& run, DownloadGlobalData& session, const std::string& content) {
    {
      std::lock_guard<std::mutex> lock(run.recorder.mutex);
      for (const ErrorStruct& e : run.recorder.errors) ADD_FAILURE() << "error " << e.errorType << ": " << e.message;
    }
    EXPECT_TRUE(ReadWholeFile(Final()) == content);
    EXPECT_EQ(run.recorder.lastProgressBytes(), content.size());
    EXPECT_EQ(session.newBytesReceived.load(), content.size()) << "no byte counted twice";
  }

  kivo::test::Sandbox sandbox;
  std::string folder;
};

// ---- Whole files ----

struct FullCase {
  const char* name;
  bool greyspur;
  bool adaptive;
  bool overlapped;
  uint64_t size;
  bool segmentChecks = true;  // without, the bytes travel in piece buffers
};

TEST_F(DownloadEngineTest, WholeFileInParallelSegments) {
  const FullCase cases[] = {
      {"paced reads", false, false, false, 13 * kSegment + 777},
      {"back-to-back reads", true, false, false, 13 * kSegment + 777},
      {"adaptive threads", false, true, false, 9 * kSegment},
      {"overlapped extraction", false, false, true, 6 * kSegment + 1},
      {"paced reads, piece buffers", false, false, false, 13 * kSegment + 777, false},
      {"adaptive threads, piece buffers", false, true, false, 9 * kSegment, false},
      {"overlapped extraction, piece buffers", false, false, true, 6 * kSegment + 1, false},
      {"less than one piece, piece buffers", false, false, false, 1000, false},
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    ::unlink(Temporary().c_str());
    EngineTestServer server;
    const std::string content = TestContent(c.size);
    server.addFile("/pkg/file.bin", content, "\"v1\"");
    DownloadRun run(c.segmentChecks);
    run.recorder.expected = content;
    RIRInputStruct in = Input(server.url("/pkg/file.bin"));
    in.preferences.useGreyspurDownload = c.greyspur;
    in.preferences.overlappedExtraction = c.overlapped;
    in.adaptiveThreadControl = c.adaptive;
    ASSERT_EQ(run.start(in), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    const uint64_t segments = (c.size + kSegment - 1) / kSegment;
    EXPECT_TRUE(WaitFor([&] { return run.state() == DOWNLOAD_STATE_COMPLETE; }));

    // With overlapped extraction the client reads the partial file, which keeps its name.
    const std::string path = c.overlapped ? Temporary() : Final();
    EXPECT_TRUE(ReadWholeFile(path) == content);
    EXPECT_EQ(c.overlapped, !Exists(Final()));
    EXPECT_FALSE(Exists(Temporary() + ".qrmd")) << "the state file is deleted at the end";
    if (!c.overlapped) {
      EXPECT_FALSE(Exists(Temporary()));
    }

    Recorder& r = run.recorder;
    EXPECT_EQ(r.count(IRirIntercept::INTERCEPT_DOWNLOAD_STARTED), 1);
    ASSERT_EQ(r.texts[IRirIntercept::INTERCEPT_ETAG].size(), 1u);
    EXPECT_EQ(r.texts[IRirIntercept::INTERCEPT_ETAG][0], "The value of ETAG for the file is \"v1\"");
    ASSERT_EQ(r.texts[IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE].size(), 1u);
    EXPECT_EQ(r.texts[IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE][0], Final());
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.written.size(), c.segmentChecks ? segments : 0u);
    EXPECT_EQ(r.validated.size(), c.segmentChecks ? segments : 0u);
    EXPECT_EQ(r.badSegments, 0);
    ASSERT_TRUE(WaitFor([&] { return !r.progress.empty() && r.progress.back().state == 5; }));
    EXPECT_EQ(r.lastProgressBytes(), c.size);
    // Every byte was fetched once.
    EXPECT_EQ(server.bodyBytesServed(), c.size);
  }
}

TEST_F(DownloadEngineTest, AdaptiveThreadControlStartsWithHalfTheThreads) {
  EngineTestServer server;
  const std::string content = TestContent(14 * kSegment);
  EngineTestServer::FileFaults slow;
  slow.throttle = 512 * 1024;
  server.addFile("/pkg/file.bin", content, "\"a1\"", true, slow);
  DownloadRun run;
  RIRInputStruct in = Input(server.url("/pkg/file.bin"), 7);
  in.adaptiveThreadControl = true;
  ASSERT_EQ(run.start(in), RIR_SUCCESS);
  RIRThreadPool& pool = run.handle->manager()->threadPool();
  ASSERT_TRUE(WaitFor([&] { return pool.getActiveThreadCount() == 4; }));
  EXPECT_TRUE(pool.isThreadActive(0) && pool.isThreadActive(3) && !pool.isThreadActive(4));
  ASSERT_TRUE(run.recorder.waitFinished());
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  EXPECT_GE(run.recorder.count(IRirIntercept::INTERCEPT_ADAPTIVE_STATE), 1) << "one sample a second";
  EXPECT_GE(run.recorder.count(IRirIntercept::INTERCEPT_QUEUE_STATE), 1);
  EXPECT_GE(run.recorder.count(IRirIntercept::INTERCEPT_THREAD_STATE), 7) << "a record per thread";
}

TEST_F(DownloadEngineTest, SegmentPlanOfTheParts) {
  // 5 segments and a remainder with 4 threads wanted; 3 segments with 12 threads run 3 threads.
  struct Case {
    uint64_t size;
    uint64_t threads;
    uint64_t segments;
    uint64_t runningThreads;
  } cases[] = {{5 * kSegment / 2, 12, 3, 3}, {4 * kSegment, 12, 4, 4}, {20 * kSegment, 4, 20, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ::unlink(Final().c_str());
    EngineTestServer server;
    server.addFile("/pkg/file.bin", TestContent(c.size));
    DownloadRun run;
    ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"), c.threads)), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    EXPECT_EQ(run.recorder.written.size(), c.segments);
    EXPECT_EQ(run.handle->manager()->getRIRPreference().threadCount, c.runningThreads);
    EXPECT_EQ(server.rangedGets(), c.segments) << "one range per segment, the first the download's first request";
  }
}

// Every ranged request that leaves once the file's validators are known asks for a part of that
// version only (If-Range): with the first request's answer they are known for all the others; with a
// HEAD request (a part of the file) for every one, the range probe among them.
TEST_F(DownloadEngineTest, EveryRangedRequestOnceTheValidatorsAreKnownCarriesIfRange) {
  EngineTestServer server;
  const std::string content = TestContent(4 * kSegment);
  server.addFile("/pkg/file.bin", content, "\"v1\"");
  struct Case {
    const char* name;
    uint64_t start;
    size_t withoutIfRange;  // the ranged GETs that left before the validators were known
  } cases[] = {{"the whole file, its first request first", 0, 1}, {"a part of the file, after HEAD", 100000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    const size_t before = server.requests().size();
    DownloadRun run;
    RIRInputStruct in = Input(server.url("/pkg/file.bin"));
    in.preferences.startAddress = c.start;
    ASSERT_EQ(run.start(in), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    EXPECT_TRUE(ReadWholeFile(Final()) == content.substr(c.start));
    size_t ranged = 0, without = 0;
    const std::vector<kivo::test::RecordedRequest> requests = server.requests();
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].method != "GET" || requests[i].header("Range").empty()) continue;
      ++ranged;
      if (requests[i].header("If-Range") != "\"v1\"") ++without;
    }
    EXPECT_GT(ranged, 1u);
    EXPECT_EQ(without, c.withoutIfRange);
  }
}

TEST_F(DownloadEngineTest, FilePartAndItsLimits) {
  EngineTestServer server;
  const std::string content = TestContent(4 * kSegment);
  server.addFile("/pkg/file.bin", content);
  {
    DownloadRun run;
    run.recorder.expected = content;
    RIRInputStruct in = Input(server.url("/pkg/file.bin"));
    in.preferences.startAddress = 100000;
    in.preferences.bytesToDownload = 300000;
    ASSERT_EQ(run.start(in), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    EXPECT_TRUE(ReadWholeFile(Final()) == content.substr(100000, 300000));
    EXPECT_EQ(run.recorder.badSegments, 0);
  }
  ::unlink(Final().c_str());
  DownloadRun beyond;
  RIRInputStruct in = Input(server.url("/pkg/file.bin"));
  in.preferences.startAddress = content.size();
  EXPECT_EQ(beyond.start(in), RIR_FAILURE);
  EXPECT_EQ(beyond.lastError().errorType, -10);
  EXPECT_EQ(beyond.lastError().message, "File Part to be downloaded doesn't falls in the range of File size");
  EXPECT_FALSE(Exists(Temporary()));
}

// ---- Final name ----

TEST_F(DownloadEngineTest, AnExistingTargetIsFoundBeforeAnythingIsFetched) {
  EngineTestServer server;
  server.addFile("/pkg/file.bin", TestContent(3 * kSegment));
  ::mkdir(folder.c_str(), 0755);
  { std::ofstream(Final()) << "keep me"; }
  DownloadRun run;
  EXPECT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_FAILURE);
  const ErrorStruct e = run.lastError();
  EXPECT_EQ(e.errorType, -100);
  EXPECT_EQ(e.message, "Failed to rename the file as there is already another file with that name present");
  EXPECT_EQ(server.requestCount(), 0u) << "not even the size is asked for";
  EXPECT_FALSE(Exists(Temporary()));
  EXPECT_FALSE(Exists(Temporary() + ".qrmd"));
  EXPECT_TRUE(ReadWholeFile(Final()) == "keep me");
}

// Left unnamed, a download of a signed address is named after the last segment of its path: no file
// of the folder holds anything of the query. An address whose last segment gives no usable name is
// refused before anything is asked of the server or made in the folder.
TEST_F(DownloadEngineTest, AnUnnamedDownloadTakesTheLastPathSegmentOfItsAddressOnly) {
  EngineTestServer server;
  const std::string content = TestContent(3 * kSegment + 5);
  server.addFile("/pkg/file.bin", content, "\"s1\"");
  {
    DownloadRun run;
    run.recorder.expected = content;
    const RIRInputStruct in = Input(server.url("/pkg/file.bin?X-Sig=s1gnatur3&token=t0k3nvalue"));
    ASSERT_TRUE(in.targetFileName.empty());
    ASSERT_EQ(run.start(in), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    ASSERT_TRUE(WaitFor([&] { return run.state() == DOWNLOAD_STATE_COMPLETE; }));
    EXPECT_TRUE(run.recorder.errors.empty());
  }
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  auto namesIn = [](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"file.bin"});

  const size_t requests = server.requestCount();
  const std::vector<std::string> around = namesIn(sandbox.base());
  for (const char* path : {"/pkg/..", "/pkg/%2e%2E", "/pkg/a%2Fb.bin", "/pkg/;sid=s1d", "/pkg/?file=/x/file.bin"}) {
    SCOPED_TRACE(path);
    DownloadRun run;
    EXPECT_EQ(run.start(Input(server.url(path))), RIR_FAILURE);
    EXPECT_EQ(run.lastError().errorType, -10);
    EXPECT_EQ(run.lastError().message, "Input parameter structure contains invalid values as preference");
  }
  EXPECT_EQ(server.requestCount(), requests) << "nothing is asked of the server";
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"file.bin"});
  EXPECT_EQ(namesIn(sandbox.base()), around) << "nothing is made beside the folder";
}

uint64_t RecordOf(const std::string& statePath, uint64_t segment);

// A second download of the same target while the first runs (in this process too) is refused before
// it reads, keeps or removes anything of the first, and removing its files afterwards leaves the
// first download's files alone; the first then completes byte for byte.
TEST_F(DownloadEngineTest, ASecondDownloadOfARunningTargetIsRefusedAndLeavesTheFirstAlone) {
  const std::string first = TestContent(6 * kSegment + 99);
  std::string other = first;
  for (char& c : other) c = static_cast<char>(c ^ 0x3C);
  EngineTestServer held, quick;
  held.addFile("/f/file.bin", first, "\"a1\"");
  quick.addFile("/g/other.bin", other, "\"b1\"");
  held.holdRangedGetsAfter(1);  // the first download's segments wait but the first
  DownloadRun a;
  a.recorder.expected = first;
  RIRInputStruct inA = Input(held.url("/f/file.bin"));
  inA.targetFileName = "pkg.bin";
  ASSERT_EQ(a.start(inA), RIR_SUCCESS);
  // The first segment is written and recorded: nothing of the first download moves now.
  ASSERT_TRUE(
      WaitFor([&] { return held.heldGets() > 0 && RecordOf(Temporary("pkg.bin") + ".qrmd", 0) == kSegment; }));
  const std::string partialBefore = ReadWholeFile(Temporary("pkg.bin"));
  const std::string stateBefore = ReadWholeFile(Temporary("pkg.bin") + ".qrmd");
  ASSERT_FALSE(stateBefore.empty());
  // Until it is done, the download's files are nobody else's: another user who could read the
  // partial file could also lock it.
  for (const std::string& file : {Temporary("pkg.bin"), Temporary("pkg.bin") + ".qrmd"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << file << " " << std::oct << st.st_mode;
  }
  {
    DownloadRun b;
    RIRInputStruct inB = Input(quick.url("/g/other.bin"));
    inB.targetFileName = "pkg.bin";
    ASSERT_EQ(b.start(inB), RIR_FAILURE);
    EXPECT_EQ(b.lastError().errorType, RIR_ERROR_NAME_TAKEN);
    EXPECT_NE(b.lastError().message.find("in use by another download"), std::string::npos) << b.lastError().message;
    EXPECT_EQ(quick.rangedGets(), 1u) << "only the two-byte probe";
    b.handle->manager()->deleteDownloadedFile();
    EXPECT_EQ(b.lastError().errorType, RIR_ERROR_NAME_TAKEN);
  }
  EXPECT_TRUE(ReadWholeFile(Temporary("pkg.bin")) == partialBefore);
  EXPECT_TRUE(ReadWholeFile(Temporary("pkg.bin") + ".qrmd") == stateBefore);
  held.releaseHeld();
  ASSERT_TRUE(a.recorder.waitFinished());
  EXPECT_TRUE(a.recorder.errors.empty());
  EXPECT_TRUE(ReadWholeFile(Final("pkg.bin")) == first);
  EXPECT_FALSE(Exists(Temporary("pkg.bin") + ".qrmd"));
  // Done, it has the mode of any new file of the process.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat done {};
  ASSERT_EQ(::stat(Final("pkg.bin").c_str(), &done), 0);
  EXPECT_EQ(done.st_mode & 0777, 0644 & ~mask) << std::oct << done.st_mode;
}

// A download that made its target folder removes, when it is cleaned up, its own files and the
// folder only when nothing else is in it: another download's finished file there, and a second
// download that resumed the same target after the first stopped, keep every byte.
TEST_F(DownloadEngineTest, CleaningUpADownloadThatMadeItsFolderRemovesOnlyItsOwnFiles) {
  const std::string content = TestContent(6 * kSegment + 99);
  EngineTestServer first, second, third;
  for (EngineTestServer* server : {&first, &second, &third}) {
    server->addFile("/f/file.bin", content, "\"a1\"");
    server->holdRangedGetsAfter(1);
  }
  // The download runs into a folder it makes, with its segments held, and is stopped there.
  const auto startAndStop = [&](DownloadRun& run, EngineTestServer& server, const std::string& into) {
    RIRInputStruct in = Input(server.url("/f/file.bin"));
    in.targetFolder = into;
    in.targetFileName = "pkg.bin";
    ASSERT_EQ(run.start(in), RIR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return server.heldGets() > 0; }));
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      server.releaseHeld();
    });
    EXPECT_EQ(run.handle->manager()->stopDownloader(), RIR_SUCCESS);
    releaser.join();
    ASSERT_TRUE(Exists(into + "/pkg.bin.qrmdownload"));
  };

  const std::string shared = folder + "/made";
  DownloadRun a;
  startAndStop(a, first, shared);
  { std::ofstream(shared + "/other.bin") << "another download's file"; }
  DownloadRun b;
  b.recorder.expected = content;
  RIRInputStruct inB = Input(second.url("/f/file.bin"));
  inB.targetFolder = shared;
  inB.targetFileName = "pkg.bin";
  ASSERT_EQ(b.start(inB), RIR_SUCCESS) << b.lastError().message;
  ASSERT_TRUE(WaitFor([&] { return second.heldGets() > 0; }));
  a.handle->manager()->deleteDownloadedFile();
  EXPECT_TRUE(ReadWholeFile(shared + "/other.bin") == "another download's file");
  EXPECT_TRUE(Exists(shared + "/pkg.bin.qrmdownload")) << "the partial file the second download writes";
  EXPECT_TRUE(Exists(shared + "/pkg.bin.qrmdownload.qrmd")) << "the second download's state file";
  second.releaseHeld();
  ASSERT_TRUE(b.recorder.waitFinished());
  EXPECT_TRUE(b.recorder.errors.empty());
  EXPECT_TRUE(ReadWholeFile(shared + "/pkg.bin") == content);

  // Alone in the folder it made, the download takes the folder with it.
  const std::string own = folder + "/own";
  DownloadRun c;
  startAndStop(c, third, own);
  c.handle->manager()->deleteDownloadedFile();
  EXPECT_FALSE(Exists(own));
}

TEST_F(DownloadEngineTest, ATargetThatAppearsDuringTheDownloadIsNeverOverwritten) {
  EngineTestServer server;
  EngineTestServer::FileFaults slow;
  slow.throttle = 2 << 20;
  server.addFile("/pkg/file.bin", TestContent(3 * kSegment), "\"e1\"", true, slow);
  DownloadRun run;
  ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
  { std::ofstream(Final()) << "keep me"; }
  kivo::test::FakeClock clock;  // the five rename retries wait 1 s each
  ASSERT_TRUE(run.recorder.waitFinished());
  ASSERT_EQ(run.recorder.errors.size(), 1u);
  EXPECT_EQ(run.recorder.errors[0].errorType, -100);
  EXPECT_TRUE(WaitFor([&] { return run.state() == DOWNLOAD_STATE_FINISHING_FAILED; }));
  EXPECT_TRUE(ReadWholeFile(Final()) == "keep me");
  EXPECT_TRUE(ReadWholeFile(Temporary()) == TestContent(3 * kSegment)) << "the download itself is kept";
  EXPECT_EQ(run.recorder.count(IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE), 0);
}

TEST_F(DownloadEngineTest, APartialFileCutShortIsNeverReportedAsDone) {
  // The writer has written every segment when the partial file loses all but 1000 bytes: the
  // download must not end as complete.
  EngineTestServer server;
  const std::string content = TestContent(6 * kSegment);
  server.addFile("/pkg/file.bin", content);
  DownloadRun run;
  const std::string temporary = Temporary();
  run.recorder.onWritten = [&](const RIRSegmentRecord&) {
    // The last segment's callback: every segment is on disk, the download not yet finished.
    if (run.recorder.written.size() == 6) ::truncate(temporary.c_str(), 1000);
  };
  ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
  ASSERT_TRUE(run.recorder.waitFinished());
  ASSERT_EQ(run.recorder.errors.size(), 1u);
  EXPECT_EQ(run.recorder.errors[0].errorType, -70);
  EXPECT_EQ(run.recorder.count(IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE), 0);
  EXPECT_TRUE(WaitFor([&] { return run.state() == DOWNLOAD_STATE_FINISHING_FAILED; }));
  EXPECT_FALSE(Exists(Final()));
}

TEST_F(DownloadEngineTest, LinksAndForeignFilesAtTheWorkingNamesAreNeverWrittenThrough) {
  const std::string content = TestContent(4 * kSegment);
  const std::string victim = sandbox.base() + "/victim";
  enum Plant { kLinkToFile, kDanglingLink, kHardLink, kStateLink };
  struct Case {
    const char* name;
    Plant plant;
    bool downloads;  // a planted state-file link is only removed; the download goes on
  } cases[] = {{"link at the partial name", kLinkToFile, false},
               {"dangling link at the partial name", kDanglingLink, false},
               {"second name of another file", kHardLink, false},
               {"link at the state file's name", kStateLink, true}};
  for (const BufferMode& mode : kBufferModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      EngineTestServer server;
      server.addFile("/pkg/file.bin", content, "\"l1\"");
      ::mkdir(folder.c_str(), 0755);
      for (const std::string& p : {Final(), Temporary(), Temporary() + ".qrmd", victim}) ::unlink(p.c_str());
      const std::string victimText = "precious";
      if (c.plant != kDanglingLink) std::ofstream(victim) << victimText;
      if (c.plant == kStateLink) {
        // The victim looks like this download's state file: a followed link would resume from it and
        // write the progress into it.
        QRMDFileManager state;
        ASSERT_TRUE(state.writeNewQRMDFile(victim, {{"DOWNLOAD_START_ADDRESS", "0"},
                                                    {"ETAG", "\"l1\""},
                                                    {"FILE_SIZE", std::to_string(content.size())},
                                                    {"NO_Of_BYTES_TO_DOWNLOAD", std::to_string(content.size())},
                                                    {"SEGMENT_SIZE", std::to_string(kSegment)},
                                                    {"SERVER_PATH", server.url("/pkg/file.bin")}},
                                           4));
        state.close();
        std::ofstream(Temporary(), std::ios::binary) << std::string(content.size(), '\0');
        ASSERT_EQ(::symlink(victim.c_str(), (Temporary() + ".qrmd").c_str()), 0);
      } else if (c.plant == kHardLink) {
        ASSERT_EQ(::link(victim.c_str(), Temporary().c_str()), 0);
      } else {
        ASSERT_EQ(::symlink(victim.c_str(), Temporary().c_str()), 0);
      }
      const std::string victimBefore = ReadWholeFile(victim);

      DownloadRun run(mode.segmentChecks);
      if (c.downloads) {
        ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
        ASSERT_TRUE(run.recorder.waitFinished());
        EXPECT_TRUE(run.recorder.errors.empty());
        EXPECT_TRUE(ReadWholeFile(Final()) == content);
      } else {
        EXPECT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_FAILURE);
        EXPECT_EQ(run.lastError().errorType, -20);
        EXPECT_EQ(server.rangedGets(), 1u) << "only the range probe";
        EXPECT_FALSE(Exists(Final()));
        struct stat st;
        EXPECT_EQ(::lstat(Temporary().c_str(), &st), 0) << "what was planted stays where it is";
      }
      EXPECT_EQ(Exists(victim), c.plant != kDanglingLink) << "nothing is created through a link";
      EXPECT_TRUE(ReadWholeFile(victim) == victimBefore) << "the file behind the name is untouched";
    }
  }
}

// Every file a download writes is written through a descriptor that a program started meanwhile
// does not inherit: its partial file, its state file and the temporary copy a new state file is first
// written as, the partial file of a single stream and the file its gzip body is inflated into.
TEST_F(DownloadEngineTest, EveryFileADownloadWritesIsOpenCloseOnExec) {
  struct Written {
    std::string name;  // the file's name in its folder when it was written
    bool closeOnExec;
  };
  std::mutex mutex;
  std::vector<Written> writes;
  kivo::platform::ScopedWriteWatch watch([&](int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    const int flags = ::fcntl(fd, F_GETFD);
    std::lock_guard<std::mutex> lock(mutex);
    writes.push_back({path.substr(path.rfind('/') + 1), flags >= 0 && (flags & FD_CLOEXEC) != 0});
  });
  const std::string plain = TestContent(4 * kSegment + 5);
  struct Case {
    const char* name;
    bool gzipStream;
    // The names that must have been written (a prefix ending in "." also stands for mkostemp's six
    // characters after it).
    std::vector<std::string> seen;
  } cases[] = {
      {"segments with a state file", false,
       {"file.bin.qrmdownload", "file.bin.qrmdownload.qrmd", "file.bin.qrmdownload.qrmd."}},
      {"a gzip single stream", true, {"file.bin.qrmdownload", "file.bin."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    {
      std::lock_guard<std::mutex> lock(mutex);
      writes.clear();
    }
    EngineTestServer server;
    EngineTestServer::FileFaults f;
    if (c.gzipStream) f.headers["Content-Encoding"] = "gzip";
    server.addFile("/pkg/file.bin", c.gzipStream ? Gzip(plain) : plain, "\"x1\"", !c.gzipStream, f);
    DownloadRun run;
    run.recorder.singleStream = c.gzipStream;
    RIRInputStruct in = Input(server.url("/pkg/file.bin"));
    in.preferences.singleStream = c.gzipStream;
    ASSERT_EQ(run.start(in), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    EXPECT_TRUE(run.recorder.errors.empty());
    EXPECT_TRUE(ReadWholeFile(Final()) == plain);
    std::lock_guard<std::mutex> lock(mutex);
    for (const Written& w : writes) EXPECT_TRUE(w.closeOnExec) << w.name << " is written through an inherited descriptor";
    for (const std::string& name : c.seen) {
      const bool temporary = name.back() == '.';
      const bool written = std::any_of(writes.begin(), writes.end(), [&](const Written& w) {
        return temporary ? w.name.size() == name.size() + 6 && w.name.compare(0, name.size(), name) == 0 &&
                               w.name.find('.', name.size()) == std::string::npos
                         : w.name == name;
      });
      EXPECT_TRUE(written) << name << " was not written";
    }
  }
}

// ---- Single stream ----

TEST_F(DownloadEngineTest, SingleStreamWithoutRanges) {
  EngineTestServer server;
  const std::string content = TestContent(5 * kSegment + 99);
  server.addFile("/pkg/file.bin", content, "\"s1\"", /*ranges=*/false);
  DownloadRun run;
  ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
  ASSERT_TRUE(run.recorder.waitFinished());
  EXPECT_TRUE(run.recorder.errors.empty());
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  // The download's first request, the part from the first byte, is answered with the whole file:
  // that one answer carries every segment.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(Exists(Temporary() + ".qrmd")) << "a single stream keeps no state file";
  EXPECT_EQ(run.recorder.written.size(), 6u) << "chunks of the segment size";
}

// The inflated file is the target, with the mode any new file of the process gets: here, with a
// umask that keeps every file private, it is the user's alone.
TEST_F(DownloadEngineTest, SingleStreamGzipIsInflatedIntoTheTarget) {
  const mode_t mask = ::umask(077);
  const std::string plain = TestContent(3 * kSegment) + std::string(2 * kSegment, 'z');
  struct Case {
    const char* name;
    std::string body;
    uint64_t limit;
    bool ok;
  } cases[] = {
      {"whole member", Gzip(plain), 0, true},
      {"output above the limit", Gzip(plain), plain.size() - 1, false},
      {"cut member", Gzip(plain).substr(0, 1000), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    EngineTestServer server;
    EngineTestServer::FileFaults f;
    f.headers["Content-Encoding"] = "gzip";
    server.addFile("/pkg/file.bin", c.body, "\"g1\"", false, f);
    DownloadRun run;
    run.recorder.singleStream = true;
    RIRInputStruct in = Input(server.url("/pkg/file.bin"));
    in.preferences.singleStream = true;
    ASSERT_EQ(run.handle->initFileDownloader(in), RIR_SUCCESS);
    run.handle->manager()->session().setGunzipOutputLimit(c.limit);
    ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "gzip");
    EXPECT_FALSE(Exists(Temporary())) << "the compressed file is removed either way";
    if (c.ok) {
      EXPECT_TRUE(run.recorder.errors.empty());
      EXPECT_TRUE(ReadWholeFile(Final()) == plain);
      struct stat st {};
      EXPECT_EQ(::stat(Final().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << st.st_mode;
    } else {
      ASSERT_EQ(run.recorder.errors.size(), 1u);
      EXPECT_TRUE(WaitFor([&] { return run.state() == DOWNLOAD_STATE_FINISHING_FAILED; }));
      EXPECT_FALSE(Exists(Final()));
    }
  }
  ::umask(mask);
}

// A single stream that goes silent or is cut short is started over from its first byte until the
// whole body arrives. Each attempt that ends early leaves a chunk the writer never got; it must not
// keep its buffer, or the attempts after it wait for room for ever.
TEST_F(DownloadEngineTest, ASingleStreamThatStallsOrIsCutStartsOverUntilWhole) {
  EngineTestServer::FileFaults silent, cut;
  silent.every = 1;
  silent.times = 1;
  silent.after = 1000;
  silent.stall = true;
  silent.wholeBodies = true;
  cut.every = 1;
  cut.times = 4;
  cut.after = 1000;
  cut.wholeBodies = true;
  struct Case {
    const char* name;
    EngineTestServer::FileFaults faults;
    uint64_t size;
    int readSliceMilliseconds;  // 0: the engine's own
    size_t gets;                // whole-body requests in all
  } cases[] = {
      {"silent for sixty seconds: given up and fetched again", silent, 3 * kSegment, 20, 2},
      {"cut four times, then whole", cut, 3 * kSegment + 11, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    EngineTestServer server;
    const std::string content = TestContent(c.size);
    server.addFile("/pkg/file.bin", content, "\"t1\"", false, c.faults);
    kivo::test::FakeClock clock;  // the silent minute and the waits between attempts pass quickly
    DownloadRun run;
    run.recorder.singleStream = true;
    // A server that does not honour ranges answers a fresh download's first part with the whole
    // file, which then carries every segment: the client asks for the single stream itself.
    RIRInputStruct in = Input(server.url("/pkg/file.bin"));
    in.preferences.singleStream = true;
    ASSERT_EQ(run.handle->initFileDownloader(in), RIR_SUCCESS);
    if (c.readSliceMilliseconds) run.handle->manager()->session().readSliceMilliseconds.store(c.readSliceMilliseconds);
    ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    EXPECT_TRUE(run.recorder.errors.empty());
    EXPECT_TRUE(ReadWholeFile(Final()) == content);
    size_t gets = 0;
    for (const auto& r : server.requests()) gets += r.method == "GET" && r.header("Range").empty();
    EXPECT_EQ(gets, c.gets);
  }
}

// A single stream starts every attempt over at the file's first byte. When an attempt that wrote
// whole chunks fails and the next body is shorter, nothing of the longer attempt may stay beyond
// the new body's end: the file is exactly the body that arrived whole.
TEST_F(DownloadEngineTest, ASingleStreamStartedOverWithAShorterBodyEndsWithExactlyThatBody) {
  struct Case {
    const char* name;
    std::string first;  // cut after `after` bytes, once
    size_t after;
    std::string second;  // then sent whole
  } cases[] = {
      {"one chunk written, then a shorter body", std::string(300000, 'A'), 280000, std::string(100000, 'B')},
      {"two chunks written, then one chunk and a little", TestContent(3 * kSegment), 2 * kSegment + 60000,
       std::string(kSegment + 7, 'C')},
      {"two chunks written, then exactly one chunk", TestContent(3 * kSegment), 2 * kSegment + 60000,
       std::string(kSegment, 'D')},
  };
  for (const BufferMode& mode : kBufferModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      ::unlink(Final().c_str());
      ::unlink(Temporary().c_str());
      EngineTestServer server;
      EngineTestServer::FileFaults faults;
      faults.every = 1;
      faults.times = 1;
      faults.after = c.after;
      faults.wholeBodies = true;
      faults.laterContent = c.second;
      server.addFile("/pkg/file.bin", c.first, "\"c1\"", false, faults);
      kivo::test::FakeClock clock;  // the waits between attempts pass at once
      DownloadRun run(mode.segmentChecks);
      run.recorder.singleStream = true;
      RIRInputStruct in = Input(server.url("/pkg/file.bin"));
      in.preferences.singleStream = true;  // no size is asked: the body's end is the file's end
      ASSERT_EQ(run.start(in), RIR_SUCCESS);
      ASSERT_TRUE(run.recorder.waitFinished());
      EXPECT_TRUE(run.recorder.errors.empty());
      size_t gets = 0;
      for (const auto& r : server.requests()) gets += r.method == "GET";
      EXPECT_EQ(gets, 2u) << "the cut body and the whole one";
      const std::string got = ReadWholeFile(Final());
      EXPECT_EQ(got.size(), c.second.size());
      EXPECT_TRUE(got == c.second) << "nothing of the first body remains";
    }
  }
}

// A server that never lets a download get anywhere: however the client resumes after each
// resumable error (as the package workflow does), the download stops with a fatal connection error
// (-45) once one of the two bounds on a download without progress is reached, instead of being
// fetched again for ever; a body that never ends stops at the file's size with a fatal HTTP error
// (-40) instead of filling the disk. Bodies that fail at once, and parts always answered with the
// whole file whose whole-file answers are cut short too (the rest then goes as one stream, which
// gets no further), end on the count of attempts (the time they take stays far below its bound); a
// body that stalls costs each attempt a read time-out,
// and ends on the time without progress long before the attempts run out.
TEST_F(DownloadEngineTest, AServerThatNeverLetsTheDownloadProgressEndsItWithinBounds) {
  using Bound = FileDownloadManager::ProgressBound;
  constexpr uint32_t kAttempts = FileDownloadManager::kMaxAttemptsWithoutProgress;
  struct Case {
    const char* name;
    EngineTestServer::FileFaults faults;
    bool ranges;
    bool singleStream;
    int32_t errorType;
    Bound bound;  // the bound that ends it (none: an error that is fatal by itself)
  };
  EngineTestServer::FileFaults cutWhole, cutRanged, stall, endless, part, queued, notModified, wholeForParts;
  cutWhole.every = 1;  // every body is cut short, with no end to the cuts
  cutWhole.after = 1000;
  cutWhole.wholeBodies = true;
  cutRanged = cutWhole;
  stall.every = 1;  // one byte, then nothing more
  stall.after = 1;
  stall.stall = true;
  stall.wholeBodies = true;
  endless.endlessGets = true;  // a 200 body that never ends
  part.wholeGetStatus = 206;   // the file's first 1000 bytes as a part, for the whole file
  queued.wholeGetStatus = 202;  // "accepted" with a body that is not the file
  queued.wholeGetBody = "request queued, try later";
  notModified.wholeGetStatus = 304;  // to a request that was not conditional
  wholeForParts = cutWhole;  // ranges honoured for the probe only, never for a part; every body cut
  wholeForParts.wholeFileEvery = 1;
  const Case cases[] = {
      {"every whole body cut short", cutWhole, false, true, RIR_ERROR_CONNECTION, Bound::BOUND_ATTEMPTS},
      {"every ranged body cut short", cutRanged, true, false, RIR_ERROR_CONNECTION, Bound::BOUND_ATTEMPTS},
      {"the whole file (200) for every part, every body cut short", wholeForParts, true, false, RIR_ERROR_CONNECTION,
       Bound::BOUND_ATTEMPTS},
      {"one byte, then a stall", stall, false, true, RIR_ERROR_CONNECTION, Bound::BOUND_TIME},
      {"an endless 200 body", endless, true, false, RIR_ERROR_SERVER, Bound::BOUND_NONE},
      {"an endless 200 body to a single stream", endless, true, true, RIR_ERROR_SERVER, Bound::BOUND_NONE},
      {"a part (206) for every whole-file request", part, false, true, RIR_ERROR_CONNECTION, Bound::BOUND_ATTEMPTS},
      {"a 202 with a body for a whole-file request", queued, false, true, RIR_ERROR_SERVER, Bound::BOUND_NONE},
      {"a 304 without a body for a whole-file request", notModified, false, true, RIR_ERROR_SERVER, Bound::BOUND_NONE},
  };
  for (const BufferMode& mode : kBufferModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      ::unlink(Final().c_str());
      ::unlink(Temporary().c_str());
      ::unlink((Temporary() + ".qrmd").c_str());
      EngineTestServer server;
      server.addFile("/pkg/file.bin", TestContent(8 * kSegment + 3), "\"n1\"", c.ranges, c.faults);
      kivo::test::FakeClock clock;  // read time-outs and back-offs pass at once
      const uint64_t started = clock.nowMilliseconds();
      DownloadRun run(mode.segmentChecks);
      run.recorder.singleStream = c.singleStream;
      RIRInputStruct in = Input(server.url("/pkg/file.bin"));
      in.preferences.singleStream = c.singleStream;
      const uint64_t threads = c.singleStream ? 1 : in.preferences.threadCount;
      ASSERT_EQ(run.handle->initFileDownloader(in), RIR_SUCCESS);
      run.handle->manager()->session().readSliceMilliseconds.store(20);
      // A single stream asks no size: its body has a limit of its own, lowered here.
      run.handle->manager()->session().setUnknownSizeBodyLimit(4 * kSegment);
      // A stall reaches the bound on the time without progress once a quarter of an hour has passed
      // on the test's clock, which otherwise moves only with the engine's own waits: it is moved on
      // a second at a time meanwhile (each step far below what one tick of the manager may count).
      std::atomic<bool> ended{false};
      std::thread timePasses;
      if (c.bound == Bound::BOUND_TIME) {
        timePasses = std::thread([&] {
          while (!ended.load()) {
            clock.advanceSeconds(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        });
      }
      struct EndTime {
        std::atomic<bool>& ended;
        std::thread& passes;
        ~EndTime() {
          ended = true;
          if (passes.joinable()) passes.join();
        }
      } endTime{ended, timePasses};
      ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
      ErrorStruct last;
      uint32_t resumes = 0;
      for (;;) {
        ASSERT_TRUE(run.recorder.waitFinished(120)) << "no end and no error";
        {
          std::lock_guard<std::mutex> lock(run.recorder.mutex);
          ASSERT_FALSE(run.recorder.errors.empty()) << "the download cannot complete";
          last = run.recorder.errors.back();
        }
        if (!last.isResumable) break;
        // Every pause the client resumes is one of the attempts counted: more resumes than the
        // bound allows show a download that was never stopped.
        ASSERT_LT(resumes++, kAttempts) << "resumed more often than the attempts allow";
        run.recorder.rearm();
        ASSERT_EQ(run.handle->resumeDownload(), RIR_SUCCESS);
      }
      ended = true;
      if (timePasses.joinable()) timePasses.join();
      EXPECT_EQ(last.errorType, c.errorType);
      EXPECT_EQ(last.action, ERROR_ACTION_FATAL);
      EXPECT_FALSE(Exists(Final()));
      struct stat partial {};
      if (::stat(Temporary().c_str(), &partial) == 0) {
        EXPECT_LE(static_cast<uint64_t>(partial.st_size), 8 * kSegment + 3) << "written past the limit";
      }
      EXPECT_LT(server.bodyBytesServed(), size_t{1} << 30) << "read on and on";
      size_t gets = 0;
      for (const auto& r : server.requests()) gets += r.method == "GET";
      const FileDownloadManager& manager = *run.handle->manager();
      EXPECT_EQ(manager.progressBoundReached(), c.bound) << "ended by the other bound (or by none)";
      const uint32_t attempts = manager.attemptsWithoutProgress();
      if (c.bound == Bound::BOUND_ATTEMPTS) {
        EXPECT_EQ(attempts, kAttempts + 1) << "the attempt past the bound ends it";
        // Each attempt follows at least one failed request. How many threads ask again before a
        // failed pass is noticed depends on the machine's load: a quiet machine sends about one and
        // a half requests a thread for each attempt; the bound leaves three times that room.
        EXPECT_GE(gets, kAttempts + 1) << "fewer requests than attempts";
        EXPECT_LE(gets, threads * (kAttempts + 2) * 5) << "more requests than the attempts allow";
      } else if (c.bound == Bound::BOUND_TIME) {
        EXPECT_LE(attempts, kAttempts) << "the attempts were not used up";
        EXPECT_GT(clock.nowMilliseconds() - started, FileDownloadManager::kMaxMillisecondsWithoutProgress);
        EXPECT_LE(gets, threads * (kAttempts + 2) * 5) << "more requests than the attempts allow";
      } else {
        EXPECT_EQ(resumes, 0u) << "fatal at once";
      }
    }
  }
}

// A server that fails every request is asked again at a bounded pace: a job whose attempts get no
// further waits a growing pause before each next one, so the requests until the error handling
// pauses the download stay few, where jobs asked again at once sent hundreds on a fast link.
TEST_F(DownloadEngineTest, AServerThatFailsEveryRequestIsAskedAgainOnlyAfterGrowingPauses) {
  for (const BufferMode& mode : kBufferModes) {
    SCOPED_TRACE(mode.name);
    ::unlink(Final().c_str());
    ::unlink(Temporary().c_str());
    ::unlink((Temporary() + ".qrmd").c_str());
    EngineTestServer server;
    EngineTestServer::FileFaults busy;
    busy.rangedStatus = 503;  // every part asked for is answered at once with "unavailable"
    server.addFile("/pkg/file.bin", TestContent(8 * kSegment + 3), "\"r1\"", true, busy);
    DownloadRun run(mode.segmentChecks);
    const uint64_t threads = 4;
    ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"), threads)), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished(120)) << "no end and no error";
    ErrorStruct last;
    {
      std::lock_guard<std::mutex> lock(run.recorder.mutex);
      ASSERT_FALSE(run.recorder.errors.empty()) << "the download cannot complete";
      last = run.recorder.errors.back();
    }
    EXPECT_EQ(last.errorType, RIR_ERROR_SERVER);
    EXPECT_TRUE(last.isResumable) << "paused by the error handling, not given up";
    size_t gets = 0;
    for (const auto& r : server.requests()) gets += r.method == "GET";
    // The download pauses once the error handling has taken kMaxIntermittentRetries + 1 such
    // answers, which it looks at twice a second. A job asks at most 7 times in its first 5 s of
    // failures (at once, again at once, then after 0.1, 0.2, 0.4, 0.8 and 1.6 s), so the 4 threads
    // have sent at most 28 (and the size probe one more) even when that look comes seconds late on
    // a loaded machine. The bound leaves twice that room; jobs asked again at once sent well over a
    // thousand here.
    EXPECT_LE(gets, 2 * threads * 7) << "failed requests were sent again at once";
  }
}

// A link so slow that no segment is whole within the bound of time without progress is slow, not
// stalled, as long as new bytes keep arriving: the download goes on to the end. By the engine's clock
// each segment takes more than the bound to arrive here; the bound still stops the servers above,
// which send nothing new.
TEST_F(DownloadEngineTest, ASlowDownloadThatKeepsReceivingNewBytesIsNotStoppedForWantOfProgress) {
  for (const bool singleStream : {false, true}) {
    SCOPED_TRACE(singleStream ? "single stream" : "segments");
    ::unlink(Final().c_str());
    EngineTestServer server;
    const std::string content = TestContent(2 * kSegment);
    EngineTestServer::FileFaults slow;
    slow.throttle = 128 * 1024;  // a segment in about two seconds of real time
    server.addFile("/pkg/file.bin", content, "\"w1\"", true, slow);
    kivo::test::FakeClock clock;
    const uint64_t started = clock.nowMilliseconds();
    DownloadRun run;
    run.recorder.singleStream = singleStream;
    RIRInputStruct in = Input(server.url("/pkg/file.bin"), 2);
    in.preferences.singleStream = singleStream;
    ASSERT_EQ(run.start(in), RIR_SUCCESS);
    // The clock moves with the bytes: 5 s for each KiB received (1,280 s a segment), at most 40 s at
    // a time, so no thread ever waits long enough by it to count as a dead connection or a silent
    // stream, however slowly this machine runs the test.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t>& received = run.handle->manager()->session().totalBytesReceived;
    std::thread ahead([&] {
      uint64_t seen = received.load();
      while (!stop.load()) {
        const uint64_t now = received.load();
        if (now > seen) {
          clock.advanceSeconds(std::min<uint64_t>(40, (now - seen) * 5 / 1024 + 1));
          seen = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const bool finished = run.recorder.waitFinished(60);
    stop.store(true);
    ahead.join();
    ASSERT_TRUE(finished) << "no end and no error";
    EXPECT_GT(clock.nowMilliseconds() - started, FileDownloadManager::kMaxMillisecondsWithoutProgress)
        << "the bound was passed while the bytes arrived";
    {
      std::lock_guard<std::mutex> lock(run.recorder.mutex);
      for (const ErrorStruct& e : run.recorder.errors) ADD_FAILURE() << "error " << e.errorType << ": " << e.message;
    }
    EXPECT_TRUE(ReadWholeFile(Final()) == content);
  }
}

// A server that cuts every body short after a piece and a little, and answers every fourth part
// with a short page, is slow, not stuck: each body that is not refused hands one more piece to
// the writer, so pieces of the file keep reaching it for the first time, though no whole segment is
// written for many more failed attempts than the bound allows (four segments of 4 MiB at once,
// about twenty failed attempts each, which the refusals spread over the error handling's looks).
// Such a download goes on to its end; a server that cuts every body before a whole piece is still
// stopped by the bound (above).
TEST_F(DownloadEngineTest, ASlowServerThatCutsAndRefusesPartsIsNotStoppedWhileNewPiecesArrive) {
  constexpr uint64_t kBigSegment = 4 << 20;
  ::unlink(Final().c_str());
  EngineTestServer server;
  const std::string content = TestContent(4 * kBigSegment);
  EngineTestServer::FileFaults faults;
  faults.every = 1;  // every body ends after 300 KiB: one whole piece of 256 KiB and a little
  faults.after = 300 * 1024;
  for (size_t n = 4; n <= 1000; n += 4) faults.pageAnswers.insert(n);
  faults.throttle = 1 << 20;  // a body takes about a third of a second, however fast the machine
  server.addFile("/pkg/file.bin", content, "\"p1\"", true, faults);
  kivo::test::FakeClock clock;  // the engine's waits pass at once; the manager looks many times a second
  DownloadRun run(false);
  RIRInputStruct in = Input(server.url("/pkg/file.bin"), 4);
  in.preferences.segmentSize = kBigSegment;
  ASSERT_EQ(run.start(in), RIR_SUCCESS);
  ASSERT_TRUE(run.recorder.waitFinished(120)) << "no end and no error";
  {
    std::lock_guard<std::mutex> lock(run.recorder.mutex);
    for (const ErrorStruct& e : run.recorder.errors) ADD_FAILURE() << "error " << e.errorType << ": " << e.message;
  }
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  EXPECT_EQ(run.handle->manager()->progressBoundReached(), FileDownloadManager::BOUND_NONE);
  // Every request but the range probe failed: more failures than the bound on attempts allows.
  EXPECT_GT(server.rangedGets(), FileDownloadManager::kMaxAttemptsWithoutProgress + 2)
      << "fewer failed attempts than the bound needs to be passed";
}

// A clock whose time passes at once and that counts the sleeps of the engine: the waits that an
// event can cut short (an idle thread's, the manager's tick) pass without being counted.
class CountingSleepsClock : public RIRClock {
 public:
  CountingSleepsClock() { RIRClock::setCurrent(this); }
  ~CountingSleepsClock() override { RIRClock::setCurrent(nullptr); }
  CountingSleepsClock(const CountingSleepsClock&) = delete;
  CountingSleepsClock& operator=(const CountingSleepsClock&) = delete;
  uint64_t nowSeconds() override { return millis_.load() / 1000; }
  uint64_t nowMilliseconds() override { return millis_.load(); }
  void sleepMilliseconds(uint64_t milliseconds) override {
    slept_.fetch_add(milliseconds);
    waitMilliseconds(never_, never_.generation(), milliseconds);
  }
  void waitMilliseconds(RIRWakeEvent&, uint64_t, uint64_t milliseconds) override {
    millis_.fetch_add(milliseconds);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  uint64_t sleptMilliseconds() const { return slept_.load(); }

 private:
  std::atomic<uint64_t> millis_{1800000000000};
  std::atomic<uint64_t> slept_{0};
  RIRWakeEvent never_;
};

// A part refused with a page (a proxy's or a portal's short answer, not the file) is no failing
// server: it goes back to the queue and is asked for again at once, and no thread waits for
// another's answer meanwhile. Against a server that answers every fourth part so the engine sleeps
// no more than the range probe's polls.
TEST_F(DownloadEngineTest, ARefusedPartIsAskedForAgainWithoutAWait) {
  const std::string content = TestContent(32 * kSegment);
  for (const BufferMode& mode : kBufferModes) {
    SCOPED_TRACE(mode.name);
    ::unlink(Final().c_str());
    EngineTestServer server;
    EngineTestServer::FileFaults refusing;
    for (size_t n = 4; n <= 400; n += 4) refusing.pageAnswers.insert(n);
    server.addFile("/pkg/file.bin", content, "\"q1\"", true, refusing);
    CountingSleepsClock clock;
    DownloadRun run(mode.segmentChecks);
    run.recorder.expected = content;
    ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    const uint64_t slept = clock.sleptMilliseconds();
    {
      std::lock_guard<std::mutex> lock(run.recorder.mutex);
      for (const ErrorStruct& e : run.recorder.errors) ADD_FAILURE() << "error " << e.errorType << ": " << e.message;
    }
    EXPECT_TRUE(ReadWholeFile(Final()) == content);
    EXPECT_GE(server.rangedGets(), 32u + 1 + 8) << "fewer parts were refused than the test means";
    EXPECT_LT(slept, 100u) << "the engine waited after refused parts";
  }
}

// A server that answers every fourth part with 503 (busy): three answers of four give the whole
// file, the failures among arriving pieces never adding up to a pause (-40), however many of them
// the manager finds at one look (small segments, one 503 after another with pieces between). With
// "Retry-After: 1" each such part is asked for again once that wait is over, never at once (a busy
// server answers that with another 503), while the other parts go on meanwhile. Twelve threads, as
// the download tool's default. How long a wait is honoured at most is RIRErrorHandlerRetryAfter's.
TEST_F(DownloadEngineTest, ABusyServersPartsAreAskedForAgainAfterTheWaitItAsksFor) {
  const std::string content = TestContent(128 * kSegment);
  auto startOf = [](const std::string& range) {
    const size_t dash = range.find('-');
    return range.rfind("bytes=", 0) == 0 && dash != std::string::npos ? range.substr(6, dash - 6) : std::string();
  };
  auto isPart = [](const std::string& range) {
    const size_t dash = range.find('-');
    return range.rfind("bytes=", 0) == 0 && dash != std::string::npos && dash + 1 < range.size() &&
           std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1 > 2;
  };
  struct Case {
    const char* name;
    uint64_t segment;
    const char* retryAfter;
  } cases[] = {
      {"Retry-After: 1, segments of 2 MiB", 8 * kSegment, "1"},
      {"no Retry-After, segments of 64 KiB", kSegment / 4, ""},
  };
  for (const BufferMode& mode : kBufferModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      ::unlink(Final().c_str());
      EngineTestServer server;
      EngineTestServer::FileFaults busy;
      busy.rangedStatus = 503;
      busy.rangedStatusEvery = 4;
      busy.retryAfter = c.retryAfter;
      server.addFile("/pkg/file.bin", content, "\"b1\"", true, busy);
      DownloadRun run(mode.segmentChecks);
      run.recorder.expected = content;
      RIRInputStruct in = Input(server.url("/pkg/file.bin"), 12);
      in.preferences.segmentSize = c.segment;
      ASSERT_EQ(run.start(in), RIR_SUCCESS);
      ASSERT_TRUE(run.recorder.waitFinished());
      {
        std::lock_guard<std::mutex> lock(run.recorder.mutex);
        for (const ErrorStruct& e : run.recorder.errors) ADD_FAILURE() << "error " << e.errorType << ": " << e.message;
      }
      EXPECT_TRUE(ReadWholeFile(Final()) == content);
      EXPECT_EQ(run.recorder.badSegments, 0);
      const std::vector<kivo::test::RecordedRequest> answeredBusy = server.busyAnswers();
      EXPECT_GE(answeredBusy.size(), 3u) << "fewer busy answers than the test means";
      if (*c.retryAfter == '\0') continue;
      const std::vector<kivo::test::RecordedRequest> requests = server.requests();
      bool othersWentOn = false;
      for (const auto& b : answeredBusy) {
        const std::string first = startOf(b.header("Range"));
        SCOPED_TRACE("the part from byte " + first);
        auto retry = std::find_if(requests.begin(), requests.end(), [&](const kivo::test::RecordedRequest& r) {
          return r.method == "GET" && r.at > b.at && startOf(r.header("Range")) == first;
        });
        ASSERT_NE(retry, requests.end()) << "the part was not asked for again";
        EXPECT_GE(retry->at - b.at, std::chrono::milliseconds(1000)) << "asked for again before the wait was over";
        for (const auto& r : requests)
          othersWentOn |= r.method == "GET" && r.at > b.at && r.at < retry->at && isPart(r.header("Range")) &&
                          startOf(r.header("Range")) != first;
      }
      EXPECT_TRUE(othersWentOn) << "no other part was asked for while a busy part waited";
    }
  }
}

TEST_F(DownloadEngineTest, SingleStreamRefusesFileParts) {
  EngineTestServer server;
  server.addFile("/pkg/file.bin", TestContent(kSegment), "\"s1\"", false);
  DownloadRun run;
  RIRInputStruct in = Input(server.url("/pkg/file.bin"));
  in.preferences.startAddress = 10;
  EXPECT_EQ(run.start(in), RIR_FAILURE);
  EXPECT_EQ(run.lastError().errorType, -15);
}

// ---- Faults of the server ----

struct FaultCase {
  const char* name;
  EngineTestServer::FileFaults faults;
};

TEST_F(DownloadEngineTest, DroppedAndShortBodiesAreFetchedAgain) {
  EngineTestServer::FileFaults closed, chunked, stalled;
  closed.every = 3;  // the connection closes in the middle of a body of announced length
  closed.after = 1000;
  chunked.every = 2;  // a well-formed body that simply ends early
  chunked.after = 70000;
  chunked.shortChunked = true;
  chunked.times = 4;
  const FaultCase cases[] = {{"closed connections", closed}, {"short chunked bodies", chunked}};
  for (const BufferMode& mode : kBufferModes) {
    for (const FaultCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      ::unlink(Final().c_str());
      EngineTestServer server;
      const std::string content = TestContent(12 * kSegment + 5);
      server.addFile("/pkg/file.bin", content, "\"f1\"", true, c.faults);
      DownloadRun run(mode.segmentChecks);
      run.recorder.expected = content;
      RIRInputStruct in = Input(server.url("/pkg/file.bin"));
      // With segment checks, segments go to the writer in one piece; without, in piece buffers.
      in.preferences.useGreyspurDownload = mode.segmentChecks;
      ASSERT_EQ(run.start(in), RIR_SUCCESS);
      ASSERT_TRUE(run.recorder.waitFinished());
      EXPECT_TRUE(run.recorder.errors.empty());
      EXPECT_TRUE(ReadWholeFile(Final()) == content);
      EXPECT_EQ(run.recorder.badSegments, 0) << "no segment with missing bytes reached the client";
      if (mode.segmentChecks) {
        EXPECT_EQ(run.recorder.written.size(), 13u) << "no segment is written twice";
      }
      EXPECT_GT(server.rangedGets(), 14u) << "the cut segments were fetched again";
    }
  }
}

// Every part's body breaks off right after its last byte (a chunked body whose connection closes
// before the chunk that ends it). Received in pieces, a range is complete with its last byte: its
// last piece goes to the writer as such, which frees the segment once it is written, and the job is
// done with it. The download ends whole, each byte received once, without waiting for its bounds.
TEST_F(DownloadEngineTest, ABodyThatBreaksOffAfterItsLastByteCompletesItsRange) {
  kivo::test::FakeClock clock;  // a broken transfer's short pause passes at once
  EngineTestServer server;
  const std::string content = TestContent(16 * kSegment);
  EngineTestServer::FileFaults unterminated;
  unterminated.unterminatedParts = true;
  server.addFile("/pkg/file.bin", content, "\"u1\"", true, unterminated);
  DownloadRun run(false);
  ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
  ASSERT_TRUE(run.recorder.waitFinished());
  ExpectWholeAndCountedOnce(run, run.handle->manager()->session(), content);
}

// Answers to a range that are not the part asked for, or do not say which part they are, are
// refused: each costs only its own request, and none of their bytes reaches the file. A whole round
// of parts refused in a row, with no piece of the file between them, is a server that no longer
// honours ranges: the rest of the file comes as one stream (or in the whole-file answer to the part
// from the first byte, which carries the refused parts and costs no request of its own).
TEST_F(DownloadEngineTest, AnAnswerThatIsNotTheAskedPartCostsOnlyThatSegment) {
  struct Case {
    const char* name;
    size_t wholeFileAnswers;
    size_t misleadingParts;
    bool unlabelled;
    int otherStatus = 0;  // three answers with this status, as long as the part, from elsewhere in the file
    size_t halfParts = 0;  // answers whose Content-Range names only the first half of the part
    bool honestHalves = false;
    bool chunkedHalves = false;
    uint64_t threads = 4;
    bool oneStream = false;  // the refusals come as a whole round in a row
  } cases[] = {
      {"the whole file (200)", 3, 0, false},
      // A burst of refusals at the start, before any piece arrives: once each of the eleven
      // segments' threads was refused, the rest comes in one answer.
      {"the whole file (200) for the first 44 parts", 44, 0, false, 0, 0, false, false, 12, true},
      {"a part without Content-Range, from elsewhere in the file", 0, 3, true},
      {"a part that goes on past the one asked for", 0, 3, false},
      {"a 201 answer as long as the part", 0, 0, false, 201},
      {"a 203 answer as long as the part", 0, 0, false, 203},
      // The body goes on past the part the answer names, with junk: never file data.
      {"a half part with a body and Content-Length of the whole part", 0, 0, false, 0, 3},
      {"a half part with a chunked body of the whole part", 0, 0, false, 0, 3, false, true},
      // A shorter part that says so is taken, and the rest of the segment fetched again.
      {"a half part that carries just that half", 0, 0, false, 0, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    EngineTestServer server;
    const std::string content = TestContent(10 * kSegment + 7);
    EngineTestServer::FileFaults f;
    f.wholeFileAnswers = c.wholeFileAnswers;
    f.misleadingParts = c.misleadingParts;
    f.unlabelledParts = c.unlabelled;
    f.otherStatusAnswers = c.otherStatus != 0 ? 3 : 0;
    f.otherStatus = c.otherStatus;
    f.halfParts = c.halfParts;
    f.honestHalves = c.honestHalves;
    f.chunkedHalves = c.chunkedHalves;
    server.addFile("/pkg/file.bin", content, "\"w1\"", true, f);
    DownloadRun run;
    run.recorder.expected = content;
    ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"), c.threads)), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    {
      std::lock_guard<std::mutex> lock(run.recorder.mutex);
      for (const ErrorStruct& e : run.recorder.errors) ADD_FAILURE() << "error " << e.errorType << ": " << e.message;
    }
    EXPECT_TRUE(ReadWholeFile(Final()) == content);
    EXPECT_EQ(run.recorder.badSegments, 0) << "no byte of a refused answer reached a segment";
    EXPECT_EQ(run.recorder.written.size(), 11u);
    if (c.oneStream) {
      // The probe, the round of refusals, the requests on their way when it was complete (a
      // thread asks again at once after its first refusal), and the stream.
      EXPECT_LE(server.rangedGets(), 1 + 2 * 11u + 1) << "parts were asked for once the round was refused";
      DownloadGlobalData& session = run.handle->manager()->session();
      EXPECT_TRUE(session.inOneStream() || session.carried());
      continue;
    }
    // A whole-file answer to the part from the first byte is kept, and the parts it carries are
    // not asked for again: fewer requests, never more.
    // The first part's answer refused tells nothing of the file: its size is asked for then, with
    // HEAD and the two-byte probe.
    const size_t refused = std::max<size_t>(c.wholeFileAnswers, 3);
    size_t probes = 0;
    for (const auto& r : server.requests())
      probes += r.method == "GET" && r.header("Range") == "bytes=" + std::to_string(content.size() - 2) + "-" +
                                                          std::to_string(content.size() - 1);
    if (c.wholeFileAnswers > 0)
      EXPECT_LE(server.rangedGets(), 11u + probes + refused) << "a refused answer cost more than one more request";
    else
      EXPECT_EQ(server.rangedGets(), 11u + probes + refused) << "each refused answer cost one more request";
  }
}

TEST_F(DownloadEngineTest, AFileThatChangesOnTheServerMidwayIsNeverMixed) {
  // After a few segments the server has a new version of the file. However the server shows it
  // (the whole new file for If-Range, or a part of it with its own tag, length or date), no byte of
  // it may end up beside the old version's bytes: the download ends as a changed file (-55) and its
  // partial file is removed. It ends at once: once one answer showed the change, no thread asks
  // for another part (each would only get the new version again).
  const std::string oldContent = TestContent(16 * kSegment);
  std::string newContent = TestContent(17 * kSegment);
  std::reverse(newContent.begin(), newContent.end());
  struct Case {
    const char* name;
    const char* oldTag;
    const char* newTag;
    bool ignoreIfRange;
    bool dated;
    bool longer;
  } cases[] = {
      {"new tag, If-Range honoured", "\"o\"", "\"n\"", false, false, false},
      {"new tag, If-Range ignored", "\"o\"", "\"n\"", true, false, false},
      {"no tag, new length", "", "", true, false, true},
      {"no tag, new date, If-Range honoured", "", "", false, true, false},
      // A validator that changes is a changed file, whichever it is: the same strong tag with a
      // new date too (If-Range, the tag, is honoured: the parts come, of the new version).
      {"same strong tag, new date", "\"o\"", "\"o\"", false, true, false},
  };
  for (const BufferMode& mode : kBufferModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      ::unlink(Final().c_str());
      EngineTestServer server;
      EngineTestServer::FileFaults f;
      f.throttle = 1 << 20;
      f.ignoreIfRange = c.ignoreIfRange;
      if (c.dated) f.headers["Last-Modified"] = "Tue, 01 Dec 2026 10:00:00 GMT";
      server.addFile("/pkg/file.bin", oldContent, c.oldTag, true, f);
      DownloadRun run(mode.segmentChecks);
      run.recorder.expected = oldContent;
      // The first parts come from the old version; the rest wait until the new one is in place, so
      // the change falls in the middle of the download however slow this machine is.
      server.holdRangedGetsAfter(3);
      ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
      ASSERT_TRUE(WaitFor([&] { return run.recorder.lastProgressBytes() >= 2 * kSegment; }));
      // Every thread's next part waits: all of them are answered by the new version.
      const size_t threads = 4;
      ASSERT_TRUE(WaitFor([&] { return server.heldGets() == threads; }));
      if (c.dated) f.headers["Last-Modified"] = "Wed, 02 Dec 2026 10:00:00 GMT";
      server.addFile("/pkg/file.bin", c.longer ? newContent : newContent.substr(0, oldContent.size()), c.newTag, true,
                     f);
      server.releaseHeld();
      ASSERT_TRUE(run.recorder.waitFinished());
      ASSERT_EQ(run.recorder.errors.size(), 1u);
      const ErrorStruct& e = run.recorder.errors[0];
      EXPECT_EQ(e.errorType, -55);
      EXPECT_EQ(e.action, ERROR_ACTION_FILE_CHANGED);
      EXPECT_FALSE(e.isResumable);
      EXPECT_EQ(run.recorder.badSegments, 0) << "no segment of the new version was handed out";
      EXPECT_EQ(run.recorder.count(IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE), 0);
      EXPECT_TRUE(WaitFor([&] { return run.state() == DOWNLOAD_STATE_FAILED; }));
      EXPECT_FALSE(Exists(Final()));
      EXPECT_FALSE(Exists(Temporary()));
      EXPECT_FALSE(Exists(Temporary() + ".qrmd"));
      EXPECT_EQ(server.rangedGets(), 3 + threads) << "parts were asked for after the change showed";
    }
  }
}

// A server that honours the first twelve parts with one version of the file, then answers every
// request with the whole of another version of the same length (200): without validators only the
// bytes tell, and with them the answer that drops the file's ETag. The whole-file answer a stream
// takes carries the bytes already on disk: they are compared as they pass, and the first that
// differs ends the download as a changed file (-55) with nothing of either version kept. An answer
// without the ETag the file had is a changed file at once, before another part is asked for.
TEST_F(DownloadEngineTest, AFileThatChangesWithoutAValidatorIsNeverMixed) {
  const std::string oldContent = TestContent(16 * kSegment);
  std::string newContent = oldContent;
  for (char& c : newContent) c = static_cast<char>(c ^ 0x5a);
  constexpr size_t kHonoured = 12;
  struct Case {
    const char* name;
    const char* tag;  // the old version's ETag (the new one's answers carry none)
  } cases[] = {
      {"no validators", ""},
      {"the new version's answers drop the ETag", "\"a\""},
  };
  for (const BufferMode& mode : kBufferModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      ::unlink(Final().c_str());
      EngineTestServer server;
      EngineTestServer::FileFaults f;
      f.wholeFileFrom = kHonoured + 1;
      f.wholeFileContent = std::make_shared<const std::string>(newContent);
      f.wholeFileWithoutValidators = true;
      server.addFile("/pkg/file.bin", oldContent, c.tag, true, f);
      DownloadRun run(mode.segmentChecks);
      run.recorder.expected = oldContent;
      ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
      ASSERT_TRUE(run.recorder.waitFinished());
      {
        std::lock_guard<std::mutex> lock(run.recorder.mutex);
        ASSERT_EQ(run.recorder.errors.size(), 1u);
        EXPECT_EQ(run.recorder.errors[0].errorType, -55);
        EXPECT_EQ(run.recorder.errors[0].action, ERROR_ACTION_FILE_CHANGED);
        EXPECT_FALSE(run.recorder.errors[0].isResumable);
      }
      EXPECT_EQ(run.recorder.count(IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE), 0);
      EXPECT_EQ(run.recorder.badSegments, 0) << "a segment of the new version was handed out";
      EXPECT_TRUE(WaitFor([&] { return run.state() == DOWNLOAD_STATE_FAILED; }));
      EXPECT_FALSE(Exists(Final()));
      EXPECT_FALSE(Exists(Temporary()));
      EXPECT_FALSE(Exists(Temporary() + ".qrmd"));
      if (*c.tag != '\0') {
        // The first answer without the tag ends it: only the requests already on their way follow.
        EXPECT_LE(server.rangedGets(), 1 + kHonoured + 4) << "parts were asked for after the change showed";
      }
    }
  }
}

// The part from the file's first byte answered with the whole file (200) whose ETag shows it is the
// version being downloaded: its job keeps the answer and takes from it what it carries that is
// still missing, its own part first, then each refused segment that follows (a segment refused
// meanwhile is handed to it rather than asked for again). Against a server that stopped honouring
// ranges the file comes in that one answer, with no stream asked for afterwards. The answer ends
// where the next segment is another thread's, or when it breaks off; what was handed to it is then
// asked for again, and a stream takes the rest if the server still refuses. The first part is asked
// for alone, before any other: its whole-file answer is kept without a validator that shows the
// version too (none, or only a weak ETag), since every byte of the file then comes from it (or,
// should it break off, from a stream that compares what it passes with the disk).
TEST_F(DownloadEngineTest, AWholeFileAnswerFromTheFirstByteCarriesTheRefusedSegments) {
  // Segments of the engine's own size: the answer takes a while to bring the first one.
  constexpr uint64_t kBigSegment = 8 * kSegment;
  const std::string content = TestContent(6 * kBigSegment + 99);
  EngineTestServer::FileFaults stopped, broken, firstOnly;
  stopped.wholeFileFrom = 1;  // every part after the probe
  broken = stopped;
  broken.wholeFileForTheFirstPart = true;
  broken.firstPartCut = 3 * kBigSegment + 1000;
  firstOnly.wholeFileForTheFirstPart = true;  // the other parts are honoured
  struct Case {
    const char* name;
    const char* tag;
    EngineTestServer::FileFaults faults;
    bool carried;
    bool oneAnswer;  // the file came in the carrier's answer, nothing asked for after it
  } cases[] = {
      {"a server that stopped honouring ranges", "\"c1\"", stopped, true, true},
      {"the carrier's answer breaks off in its fourth segment", "\"c1\"", broken, true, false},
      {"only the first part is answered with the whole file", "\"c1\"", firstOnly, true, false},
      {"no validators", "", stopped, true, false},
      {"only a weak ETag", "W/\"c1\"", stopped, true, false},
  };
  for (const BufferMode& mode : kBufferModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      ::unlink(Final().c_str());
      EngineTestServer server;
      server.addFile("/pkg/file.bin", content, c.tag, true, c.faults);
      // Where the file comes in one answer, the other parts are answered once that answer is kept,
      // however the threads' requests race: each is refused and handed to it.
      // Paced, its first segment takes a quarter of a second, while the refusals take moments.
      EngineTestServer::FileFaults faults = c.faults;
      if (c.oneAnswer) {
        server.holdPartsButTheFirst();
        faults.throttle = 8 << 20;
        server.addFile("/pkg/file.bin", content, c.tag, true, faults);
      }
      DownloadRun run(mode.segmentChecks);
      run.recorder.expected = content;
      RIRInputStruct in = Input(server.url("/pkg/file.bin"));
      in.preferences.segmentSize = kBigSegment;
      ASSERT_EQ(run.start(in), RIR_SUCCESS);
      DownloadGlobalData& session = run.handle->manager()->session();
      if (c.oneAnswer) {
        EXPECT_TRUE(WaitFor([&] { return session.carried(); }));
        server.releaseHeld();
      }
      ASSERT_TRUE(run.recorder.waitFinished());
      {
        std::lock_guard<std::mutex> lock(run.recorder.mutex);
        for (const ErrorStruct& e : run.recorder.errors) ADD_FAILURE() << "error " << e.errorType << ": " << e.message;
      }
      EXPECT_TRUE(ReadWholeFile(Final()) == content);
      EXPECT_EQ(run.recorder.badSegments, 0);
      EXPECT_EQ(session.carried(), c.carried);
      // A request for more than one segment is a stream's: the rest asked for anew.
      size_t streams = 0;
      for (const auto& r : server.requests()) {
        const std::string range = r.header("Range");
        const size_t dash = range.find('-');
        if (range.rfind("bytes=", 0) != 0 || dash == std::string::npos) continue;
        const uint64_t first = std::stoull(range.substr(6, dash - 6)), last = std::stoull(range.substr(dash + 1));
        streams += last - first + 1 > kBigSegment;
      }
      if (c.oneAnswer) {
        EXPECT_EQ(streams, 0u) << "a stream was asked for after the whole-file answer";
        EXPECT_FALSE(session.inOneStream());
        // The probe and each part at most once: nothing is asked for again.
        EXPECT_LE(server.rangedGets(), 1 + 6u);
      }
      if (!c.carried && c.faults.wholeFileFrom > 0) {
        EXPECT_TRUE(session.inOneStream());
      }
    }
  }
}

// A server without validators that stops honouring ranges at one part of a download in segments of
// 2 MiB with twelve threads (the download tool's own): from that part's answer on, every request
// gets the whole, unchanged file (200). Wherever the switch falls the download ends byte for byte,
// each byte received and written once, each segment freed once after its last write: at the first
// part (its answer takes the whole file), at a part in the middle or the last one (held until
// everything else is on disk, also the upper parts of its segment that idle threads took over: the
// stream then takes only the ranges of that segment that are missing, and the rest passes by,
// compared, to the end of the file), or while a part is being written (its body is cut after a
// piece and a bit, and the rest of it comes as a whole-file answer; the parts on their way when the
// download moves to one stream end first, so the stream fetches again only what the cut body
// brought into a segment buffer, which starts over: at most that body, less than 1 % of the file).
TEST_F(DownloadEngineTest, AServerThatStopsHonouringRangesAtAnyPartGivesTheWholeFileOnce) {
  constexpr uint64_t kBigSegment = 8 * kSegment;
  const std::string content = TestContent(16 * kBigSegment);
  struct Case {
    const char* name;
    uint64_t at;  // the part the switch falls at
    bool hold;
    size_t cut;
  } cases[] = {
      {"the first part", 0, false, 0},
      {"a part in the middle", 5 * kBigSegment, true, 0},
      {"the last part", 15 * kBigSegment, true, 0},
      {"a part being written", 5 * kBigSegment, false, kSegment + 1000},
  };
  for (const BufferMode& mode : kBufferModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      ::unlink(Final().c_str());
      EngineTestServer server;
      EngineTestServer::FileFaults f;
      f.switchAtByte = static_cast<int64_t>(c.at);
      f.holdSwitch = c.hold;
      f.switchCutAfter = c.cut;
      server.addFile("/pkg/file.bin", content, "", true, f);
      DownloadRun run(mode.segmentChecks);
      run.recorder.expected = content;
      RIRInputStruct in = Input(server.url("/pkg/file.bin"), 12);
      in.preferences.segmentSize = kBigSegment;
      run.recorder.segmentSize = kBigSegment;
      ASSERT_EQ(run.handle->initFileDownloader(in), RIR_SUCCESS);
      DownloadGlobalData& session = run.handle->manager()->session();
      // The held request stays open, without a byte, for as long as the rest takes to come: never a
      // dead connection to the engine, however slow the machine.
      if (c.hold) session.deadConnectionSeconds.store(10 * kivo::test::kSwitchHoldGuard.count());
      ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
      if (c.hold) {
        EXPECT_TRUE(kivo::test::WaitUntilOnDiskButTheHeldSegment(server, Temporary(), content, c.at,
                                                                 c.at + kBigSegment));
        server.releaseHeld();
      }
      ASSERT_TRUE(run.recorder.waitFinished());
      if (c.cut == 0) {
        ExpectWholeAndCountedOnce(run, session, content);
      } else {
        {
          std::lock_guard<std::mutex> lock(run.recorder.mutex);
          for (const ErrorStruct& e : run.recorder.errors) ADD_FAILURE() << "error " << e.errorType << ": " << e.message;
        }
        EXPECT_TRUE(ReadWholeFile(Final()) == content);
        EXPECT_EQ(run.recorder.lastProgressBytes(), content.size());
        EXPECT_LE(session.newBytesReceived.load(), content.size() + (mode.segmentChecks ? c.cut : 0));
      }
      EXPECT_EQ(run.recorder.badSegments, 0);
    }
  }
}

// The parts on their way when a download moves to one stream are answers the server honoured: they
// end first, and the stream asks for none of their bytes again. The part at the second segment has
// brought less than a piece when the server stops honouring ranges and holds the rest of that body;
// the other threads' parts are answered with the whole file until the download is to go as one
// stream. The body goes on only once the engine has looked at its download twice since (two
// progress records): an engine that gave the part up would have done so by then, and the stream
// would have asked for its bytes again.
TEST_F(DownloadEngineTest, APartOnItsWayWhenTheDownloadMovesToOneStreamIsNotAskedForAgain) {
  constexpr uint64_t kMiB = 4 * kSegment;
  constexpr size_t kSentBeforeTheHold = 100000;
  const std::string content = TestContent(8 * kMiB);
  for (const BufferMode& mode : kBufferModes) {
    SCOPED_TRACE(mode.name);
    ::unlink(Final().c_str());
    EngineTestServer server;
    EngineTestServer::FileFaults f;
    f.partOnItsWayAt = kMiB;
    f.partOnItsWaySends = kSentBeforeTheHold;
    server.addFile("/pkg/file.bin", content, "", true, f);
    DownloadRun run(mode.segmentChecks);
    run.recorder.expected = content;
    RIRInputStruct in = Input(server.url("/pkg/file.bin"), 4);
    in.preferences.segmentSize = kMiB;
    run.recorder.segmentSize = kMiB;
    ASSERT_EQ(run.handle->initFileDownloader(in), RIR_SUCCESS);
    DownloadGlobalData& session = run.handle->manager()->session();
    // The held body is never a dead connection to the engine, however slow the machine.
    session.deadConnectionSeconds.store(10 * kivo::test::kSwitchHoldGuard.count());
    ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
    // The first segment and what the held part sent are here, and the rest is to go as one stream.
    ASSERT_TRUE(WaitFor([&] {
      return server.heldGets() == 1 && session.newBytesReceived.load() == kMiB + kSentBeforeTheHold &&
             (session.oneStreamWanted.load() || session.inOneStream());
    }, 120));
    const int records = run.recorder.count(IRirIntercept::INTERCEPT_PROGRESS);
    ASSERT_TRUE(WaitFor([&] {
      return session.inOneStream() || run.recorder.count(IRirIntercept::INTERCEPT_PROGRESS) >= records + 2;
    }, 120));
    server.releaseHeld();
    ASSERT_TRUE(run.recorder.waitFinished(300));
    ExpectWholeAndCountedOnce(run, session, content);
    EXPECT_EQ(run.recorder.badSegments, 0);
    EXPECT_TRUE(session.inOneStream());
  }
}

// The answer to the download's first request, a part, gives the validators every later answer is
// proved against: once the first segment is on disk the server changes the file (another ETag),
// answering parts or, no longer honouring ranges, the whole file. The same file completes byte for
// byte; another version is a changed file (-55) and nothing of it is kept.
TEST_F(DownloadEngineTest, AnswersAfterTheFirstPartAreProvedByItsValidators) {
  struct Case {
    const char* name;
    bool newVersion;
    bool ranges;  // after the first part
  } cases[] = {
      {"the same file in parts", false, true},
      {"the same file, whole for every part", false, false},
      {"another version in parts", true, true},
      {"another version, whole for every part", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    const std::string content = TestContent(6 * kSegment + 99);
    std::string other = content;
    for (char& ch : other) ch = static_cast<char>(ch ^ 0x3C);
    EngineTestServer server;
    server.addFile("/pkg/file.bin", content, "\"v1\"");
    server.holdRangedGetsAfter(1);  // every request but the first part waits
    DownloadRun run(false);
    ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return server.heldGets() > 0 && RecordOf(Temporary() + ".qrmd", 0) == kSegment; }))
        << "the first part is on disk";
    if (c.newVersion)
      server.addFile("/pkg/file.bin", other, "\"v2\"", c.ranges);
    else
      server.addFile("/pkg/file.bin", content, "\"v1\"", c.ranges);
    server.releaseHeld();
    ASSERT_TRUE(run.recorder.waitFinished());
    if (!c.newVersion) {
      EXPECT_TRUE(run.recorder.errors.empty());
      EXPECT_TRUE(ReadWholeFile(Final()) == content);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(run.recorder.mutex);
      ASSERT_EQ(run.recorder.errors.size(), 1u);
      EXPECT_EQ(run.recorder.errors[0].errorType, -55);
    }
    EXPECT_TRUE(WaitFor([&] { return run.state() == DOWNLOAD_STATE_FAILED; }));
    EXPECT_FALSE(Exists(Final()));
    EXPECT_FALSE(Exists(Temporary()));
  }
}

// A whole-file answer that gives bytes of the file is compared with every byte on disk that it
// carries, to the end of the file, not only with those before the part it was asked for. A server
// without validators holds one part while the other parts are fetched, then answers every request
// with the whole of a version of the same length: the new version differs only in the middle of the
// file, so comparing what comes before the part cannot see it. The part held is the one at 5 MiB
// (segments of 1 MiB, four threads: the stream from there passes the first 5 MiB, takes segment 5
// and goes on comparing), or the first one, held past the others' wait for it (nothing passes
// before it). A changed file ends as such (-55) with nothing of either version kept; an unchanged
// one comes whole, each byte received once.
TEST_F(DownloadEngineTest, AWholeFileAnswerIsComparedWithEveryByteOnDiskToTheEndOfTheFile) {
  constexpr uint64_t kMiB = 4 * kSegment;
  const std::string oldContent = TestContent(16 * kMiB);
  std::string newContent = oldContent;
  for (uint64_t i = 11 * kMiB / 2; i < 21 * kMiB / 2; ++i) newContent[i] = static_cast<char>(newContent[i] ^ 0x5a);
  struct Case {
    const char* name;
    uint64_t held;  // the part held until the others are on disk
    bool changed;
  } cases[] = {
      {"the part at 5 MiB, a new version", 5 * kMiB, true},
      {"the first part, a new version", 0, true},
      {"the part at 5 MiB, the same version", 5 * kMiB, false},
      {"the first part, the same version", 0, false},
  };
  for (const BufferMode& mode : kBufferModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      ::unlink(Final().c_str());
      EngineTestServer server;
      EngineTestServer::FileFaults f;
      f.switchAtByte = static_cast<int64_t>(c.held);
      f.holdSwitch = true;
      if (c.changed) f.wholeFileContent = std::make_shared<const std::string>(newContent);
      server.addFile("/pkg/file.bin", oldContent, "", true, f);
      DownloadRun run(mode.segmentChecks);
      run.recorder.expected = oldContent;
      RIRInputStruct in = Input(server.url("/pkg/file.bin"));
      in.preferences.segmentSize = kMiB;
      run.recorder.segmentSize = kMiB;
      ASSERT_EQ(run.handle->initFileDownloader(in), RIR_SUCCESS);
      DownloadGlobalData& session = run.handle->manager()->session();
      // The first part held: the others ask once they have waited a moment for its answer.
      session.firstAnswerWaitMilliseconds.store(100);
      // The held request stays open, without a byte, for as long as the rest takes to come: never a
      // dead connection to the engine, however slow the machine.
      session.deadConnectionSeconds.store(10 * kivo::test::kSwitchHoldGuard.count());
      ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
      EXPECT_TRUE(kivo::test::WaitUntilOnDiskButTheHeldSegment(server, Temporary(), oldContent, c.held,
                                                               c.held + kMiB));
      server.releaseHeld();
      ASSERT_TRUE(run.recorder.waitFinished());
      EXPECT_TRUE(session.inOneStream());
      if (!c.changed) {
        ExpectWholeAndCountedOnce(run, session, oldContent);
        EXPECT_EQ(run.recorder.badSegments, 0);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(run.recorder.mutex);
        EXPECT_EQ(run.recorder.errors.size(), 1u);
        for (const ErrorStruct& e : run.recorder.errors) {
          EXPECT_EQ(e.errorType, -55);
          EXPECT_EQ(e.action, ERROR_ACTION_FILE_CHANGED);
          EXPECT_FALSE(e.isResumable);
        }
      }
      EXPECT_EQ(run.recorder.count(IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE), 0);
      EXPECT_TRUE(WaitFor([&] { return run.state() == DOWNLOAD_STATE_FAILED; }));
      EXPECT_FALSE(Exists(Final()));
      EXPECT_FALSE(Exists(Temporary()));
      EXPECT_FALSE(Exists(Temporary() + ".qrmd"));
    }
  }
}

// Each thread's connection carries its segments one after the other. A part asked for before the
// server has honoured one beyond the first goes on a new connection that announces Ethernet-sized
// segments; on loopback, which takes larger ones, that connection is closed after its answer: the
// second part's, and the first part's thread's next one when its segment ends before the second
// answer has come. So two connections more than the threads at most.
TEST_F(DownloadEngineTest, SegmentsReuseTheirConnections) {
  EngineTestServer server;
  const std::string content = TestContent(24 * kSegment);
  server.addFile("/pkg/file.bin", content, "\"c1\"");
  DownloadRun run;
  ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"), 4)), RIR_SUCCESS);
  ASSERT_TRUE(run.recorder.waitFinished());
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  EXPECT_EQ(server.rangedGets(), 24u);
  EXPECT_LE(server.connectionCount(), 4u + 2) << "one connection per download thread";
}

// A clock whose waits that an event can cut short last a minute: a download ends in time only
// when every thread on its way is woken by what it waits for (a resume, a job queued, the last
// segment written, a stop), never by the end of its slice or tick.
class MinuteWaitsClock : public RIRSystemClock {
 public:
  MinuteWaitsClock() { RIRClock::setCurrent(this); }
  ~MinuteWaitsClock() override { RIRClock::setCurrent(nullptr); }
  MinuteWaitsClock(const MinuteWaitsClock&) = delete;
  MinuteWaitsClock& operator=(const MinuteWaitsClock&) = delete;
  void waitMilliseconds(RIRWakeEvent& event, uint64_t seen, uint64_t) override { event.waitFor(seen, 60000); }
};

TEST_F(DownloadEngineTest, ThreadsAreWokenByWhatTheyWaitForNotByTheirTick) {
  for (const BufferMode& mode : kBufferModes) {
    SCOPED_TRACE(mode.name);
    ::unlink(Final().c_str());
    EngineTestServer server;
    const std::string content = TestContent(9 * kSegment + 5);
    server.addFile("/pkg/file.bin", content, "\"w1\"");
    MinuteWaitsClock clock;
    const auto began = std::chrono::steady_clock::now();
    {
      DownloadRun run(mode.segmentChecks);
      run.recorder.expected = content;
      ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
      ASSERT_TRUE(run.recorder.waitFinished(30)) << "a thread waited out its minute";
      EXPECT_TRUE(ReadWholeFile(Final()) == content);
      EXPECT_TRUE(run.recorder.errors.empty());
    }  // the close ends and joins every thread
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << "the close waited out a minute";
  }
}

TEST_F(DownloadEngineTest, SegmentsWaitingForTheWriterAreBounded) {
  // A slow writer: the download threads wait for it instead of filling memory with segments.
  EngineTestServer server;
  const std::string content = TestContent(40 * kSegment);
  server.addFile("/pkg/file.bin", content, "\"b1\"");
  DownloadRun run;
  run.recorder.expected = content;
  std::atomic<int64_t> most{0};
  DownloadGlobalData* session = nullptr;
  run.recorder.onWritten = [&](const RIRSegmentRecord&) {
    most.store(std::max(most.load(), session->getSegmentPool()->buffersInUse()));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  };
  ASSERT_EQ(run.handle->initFileDownloader(Input(server.url("/pkg/file.bin"), 4)), RIR_SUCCESS);
  session = &run.handle->manager()->session();
  ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
  ASSERT_TRUE(run.recorder.waitFinished());
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  EXPECT_EQ(run.recorder.badSegments, 0);
  EXPECT_LE(most.load(), 4 + 1) << "a buffer per thread and one waiting for the writer";
}

TEST_F(DownloadEngineTest, WithoutSegmentChecksWrittenPiecesLeaveMemoryAndTheFileStaysWhole) {
  // A client without segment callbacks: pieces on disk give their buffers back at once, also around
  // dropped connections that fetch a segment again.
  EngineTestServer server;
  const std::string content = TestContent(13 * kSegment + 4321);
  EngineTestServer::FileFaults f;
  f.every = 3;
  f.after = 100000;
  server.addFile("/pkg/file.bin", content, "\"m1\"", true, f);
  RIRLibraryStruct* ref = nullptr;
  RIRFileDownloadHandle* handle = nullptr;
  ASSERT_EQ(createRIRLibRef(ref), RIR_SUCCESS);
  ASSERT_EQ(createFileDownloader(ref, handle), RIR_SUCCESS);
  // A loopback server is no far one, however long a loaded machine makes its first answer wait.
  handle->manager()->session().slowLinkWaitMicros.store(UINT64_MAX);
  handle->manager()->session().earlyRequestWaitMicros.store(UINT64_MAX);
  Recorder recorder;
  for (auto kind : {IRirIntercept::INTERCEPT_PROGRESS, IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE,
                    IRirIntercept::INTERCEPT_ERROR})
    handle->registerIntercept(kind, &recorder);
  ASSERT_EQ(handle->initFileDownloader(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
  EXPECT_FALSE(handle->manager()->session().clientReadsSegments());
  ASSERT_EQ(handle->startDownload(), RIR_SUCCESS);
  EXPECT_TRUE(recorder.waitFinished());
  closeFileDownloader(handle);
  closeRIRLibRef(ref);
  EXPECT_TRUE(recorder.errors.empty());
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  EXPECT_GT(server.rangedGets(), 15u) << "some segments were fetched again";
}

TEST_F(DownloadEngineTest, WithoutSegmentChecksPieceBuffersAreReusedAndNeverFaultedInAgain) {
  // Bytes travel from the network to the file through a bounded set of piece buffers that are
  // reused as they are: their pages are not given back to the system after every piece and faulted
  // in again on their next use (which cost a page fault for every 4 KiB downloaded).
  EngineTestServer server;
  const uint64_t segment = 2 * 1024 * 1024;
  const std::string content = TestContent(16 * segment + 12345);
  server.addFile("/pkg/file.bin", content, "\"q1\"");
  RIRLibraryStruct* ref = nullptr;
  RIRFileDownloadHandle* handle = nullptr;
  ASSERT_EQ(createRIRLibRef(ref), RIR_SUCCESS);
  ASSERT_EQ(createFileDownloader(ref, handle), RIR_SUCCESS);
  // A loopback server is no far one, however long a loaded machine makes its first answer wait.
  handle->manager()->session().slowLinkWaitMicros.store(UINT64_MAX);
  handle->manager()->session().earlyRequestWaitMicros.store(UINT64_MAX);
  Recorder recorder;
  for (auto kind : {IRirIntercept::INTERCEPT_PROGRESS, IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE,
                    IRirIntercept::INTERCEPT_ERROR})
    handle->registerIntercept(kind, &recorder);
  RIRInputStruct input = Input(server.url("/pkg/file.bin"), 4);
  input.preferences.segmentSize = segment;
  ASSERT_EQ(handle->initFileDownloader(input), RIR_SUCCESS);
  DownloadGlobalData& session = handle->manager()->session();
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  ASSERT_EQ(handle->startDownload(), RIR_SUCCESS);
  EXPECT_TRUE(recorder.waitFinished());
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  const uint64_t made = session.getSegmentPool()->pieceBuffers().mapped();
  const uint64_t limit = session.maxPieces();
  closeFileDownloader(handle);
  closeRIRLibRef(ref);
  EXPECT_TRUE(recorder.errors.empty());
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  EXPECT_GT(made, 0u) << "the segments went through piece buffers";
  EXPECT_LE(made, limit);
  // Every page of every piece buffer may be faulted in once, with room for the test server's and
  // the threads' own faults; a fault per downloaded page is four times this.
  const uint64_t pages = content.size() / 4096;
  const uint64_t faults = static_cast<uint64_t>(after.ru_minflt - before.ru_minflt);
  EXPECT_LT(faults, pages / 4) << faults << " page faults for " << pages << " pages downloaded";
}

TEST_F(DownloadEngineTest, ADeadConnectionIsCancelledAndFetchedAgain) {
  EngineTestServer server;
  const std::string content = TestContent(6 * kSegment);
  EngineTestServer::FileFaults f;
  f.every = 2;
  f.after = 5000;
  f.times = 1;
  f.stall = true;
  server.addFile("/pkg/file.bin", content, "\"d1\"", true, f);
  kivo::test::FakeClock clock;  // a hundred seconds without activity pass quickly
  DownloadRun run;
  ASSERT_EQ(run.handle->initFileDownloader(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
  run.handle->manager()->session().readSliceMilliseconds.store(20);
  ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
  ASSERT_TRUE(run.recorder.waitFinished());
  EXPECT_TRUE(run.recorder.errors.empty());
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  EXPECT_GE(server.rangedGets(), 7u) << "one range per segment, and the one that went silent again";
}

TEST_F(DownloadEngineTest, FatalErrors) {
  EngineTestServer server;
  server.addFile("/pkg/file.bin", TestContent(4 * kSegment), "\"x1\"");
  {
    // The file vanishes after the size query: the download stops with -4, and since the server no
    // longer has the file, the partial download is removed and -55 reported.
    DownloadRun run;
    ASSERT_EQ(run.handle->initFileDownloader(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
    uint64_t size = 0;
    bool ranges = false;
    ASSERT_EQ(run.handle->getFileSize(size, ranges), RIR_SUCCESS);
    EXPECT_EQ(size, 4 * kSegment);
    EXPECT_TRUE(ranges);
    server.addStatus("/pkg/file.bin", 404);
    ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    ASSERT_EQ(run.recorder.errors.size(), 1u);
    EXPECT_EQ(run.recorder.errors[0].errorType, -55);
    EXPECT_EQ(run.recorder.errors[0].action, ERROR_ACTION_FILE_CHANGED);
    EXPECT_FALSE(run.recorder.errors[0].isResumable);
    EXPECT_TRUE(WaitFor([&] { return run.state() == DOWNLOAD_STATE_FAILED; }));
    EXPECT_FALSE(Exists(Temporary()));
    EXPECT_FALSE(Exists(Temporary() + ".qrmd"));
  }
  {
    DownloadRun run;
    RIRInputStruct in = Input(server.url("/pkg/file.bin"));
    EXPECT_EQ(run.start(in), RIR_FAILURE) << "the size query itself meets the 404";
    EXPECT_EQ(run.lastError().errorType, -4);
  }
}

// ---- Validation by the client ----

TEST_F(DownloadEngineTest, RejectedSegmentsAreDownloadedAgain) {
  EngineTestServer server;
  const std::string content = TestContent(5 * kSegment);
  server.addFile("/pkg/file.bin", content);
  DownloadRun run;
  run.recorder.expected = content;
  run.recorder.rejectValidationOnce = {1};
  run.recorder.rejectWriteOnce = {3};
  ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
  ASSERT_TRUE(run.recorder.waitFinished());
  EXPECT_TRUE(run.recorder.errors.empty());
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  EXPECT_EQ(run.recorder.validated.size(), 7u) << "segments 1 and 3 were downloaded twice";
  EXPECT_EQ(run.recorder.written.size(), 6u) << "segment 3 was written twice";
  EXPECT_EQ(server.bodyBytesServed(), 7 * kSegment);
}

// ---- Pause, resume and the state file ----

// The disk fills up during the download: it pauses with the disk-full error (-30, resumable) whose
// text names the file it could not write, nothing is reported as done, and once there is room again
// a resume finishes the file.
TEST_F(DownloadEngineTest, AFullDiskPausesWithTheDiskFullErrorAndAResumeFinishesOnceThereIsRoom) {
  const std::string content = TestContent(8 * kSegment + 99);
  struct Case {
    const char* name;
    int error;
    uint64_t allowed;  // bytes written before the disk is full
  } cases[] = {
      {"no space left", ENOSPC, 3 * kSegment + 100},
      {"quota used up", EDQUOT, kSegment / 2},
  };
  for (const BufferMode& mode : kBufferModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      ::unlink(Final().c_str());
      ::unlink(Temporary().c_str());
      ::unlink((Temporary() + ".qrmd").c_str());
      EngineTestServer server;
      server.addFile("/pkg/file.bin", content, "\"f1\"");
      DownloadRun run(mode.segmentChecks);
      run.recorder.expected = content;
      {
        kivo::platform::ScopedWriteFault full(c.error, c.allowed);
        ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
        ASSERT_TRUE(run.recorder.waitFinished());
        EXPECT_GE(full.failedWrites(), 1u);
      }
      ASSERT_EQ(run.recorder.errors.size(), 1u);
      const ErrorStruct e = run.recorder.errors[0];
      EXPECT_EQ(e.errorType, -30);
      EXPECT_TRUE(e.isResumable);
      EXPECT_EQ(e.extendedErrorCode, kRIRCodeDiskFull);
      // The partial file or its state file beside it.
      EXPECT_EQ(e.message.rfind("The disk is full to create file at:" + Temporary(), 0), 0u) << e.message;
      EXPECT_EQ(run.recorder.count(IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE), 0);
      EXPECT_FALSE(Exists(Final()));

      run.recorder.rearm();
      ASSERT_EQ(run.handle->resumeDownload(), RIR_SUCCESS);
      ASSERT_TRUE(run.recorder.waitFinished());
      EXPECT_EQ(run.recorder.errors.size(), 1u) << run.recorder.errors.back().message;
      EXPECT_TRUE(ReadWholeFile(Final()) == content);
      EXPECT_EQ(run.recorder.badSegments, 0);
    }
  }
}

// The state file cannot be written: the download stops with the write error (the one a failed
// write of the partial file gives: -70 with the engine's file-failure code for EIO), and what it leaves on disk (all a kill at that moment would
// leave) never counts a byte that is not in the partial file, nor one of a segment the client
// rejected. A resume finishes the file.
TEST_F(DownloadEngineTest, AStateFileThatCannotBeWrittenStopsTheDownloadAndNeverClaimsBadBytes) {
  const std::string content = TestContent(8 * kSegment + 99);
  struct Case {
    const char* name;
    bool segmentChecks;
    int rejected;  // the segment the client rejects once after it is written (-1: none)
  } cases[] = {
      {"the record of a written piece, segment buffers", true, -1},
      {"the record of a written piece, piece buffers", false, -1},
      // The fault starts in the client's check: the record that said the segment is whole is
      // written, the one that sets it back to 0 fails.
      {"the record of a rejected segment set back to 0", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = Temporary() + ".qrmd";
    ::unlink(Final().c_str());
    ::unlink(Temporary().c_str());
    ::unlink(state.c_str());
    EngineTestServer server;
    server.addFile("/pkg/file.bin", content, "\"q1\"");
    DownloadRun run(c.segmentChecks);
    run.recorder.expected = content;
    // Only the writes to the state file fail; the partial file is written as usual.
    std::unique_ptr<kivo::platform::ScopedWriteFault> fault;
    if (c.rejected < 0) {
      fault = std::make_unique<kivo::platform::ScopedWriteFault>(EIO, 0, state);
    } else {
      run.recorder.rejectWriteOnce = {static_cast<uint64_t>(c.rejected)};
      run.recorder.onWritten = [&](const RIRSegmentRecord& r) {  // on the writer thread
        if (r.index == static_cast<uint64_t>(c.rejected) && !fault)
          fault = std::make_unique<kivo::platform::ScopedWriteFault>(EIO, 0, state);
      };
    }
    ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    {
      std::lock_guard<std::mutex> lock(run.recorder.mutex);
      EXPECT_EQ(run.recorder.errors.size(), 1u) << "the download stops with the write error";
      if (run.recorder.errors.empty()) continue;
      const ErrorStruct& e = run.recorder.errors[0];
      EXPECT_EQ(e.errorType, RIR_ERROR_FILE_SYSTEM) << e.message;
      EXPECT_EQ(e.extendedErrorCode, kRIRCodeFileFailure);
      EXPECT_EQ(e.action, ERROR_ACTION_PAUSE);
      ASSERT_TRUE(fault);
      EXPECT_GE(fault->failedWrites(), 1u);
    }
    EXPECT_EQ(run.recorder.count(IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE), 0);
    EXPECT_FALSE(Exists(Final()));
    EXPECT_TRUE(WaitFor([&] { return run.state() == DOWNLOAD_STATE_PAUSED; }));
    if (Exists(state)) {
      const std::string partial = ReadWholeFile(Temporary());
      QRMDFileManager file;
      ASSERT_TRUE(file.init(state));
      for (uint64_t i = 0; i * kSegment < content.size(); ++i) {
        uint64_t counted = 0;
        if (!file.getBytesDownloadedForSegment(i, counted)) continue;  // a damaged record is not trusted
        SCOPED_TRACE("segment " + std::to_string(i));
        if (static_cast<int>(i) == c.rejected) {
          EXPECT_EQ(counted, 0u) << "the rejected bytes are counted";
        }
        const uint64_t length = std::min<uint64_t>(kSegment, content.size() - i * kSegment);
        ASSERT_LE(counted, length);
        EXPECT_TRUE(partial.size() >= i * kSegment + counted &&
                    partial.compare(i * kSegment, counted, content, i * kSegment, counted) == 0)
            << counted << " bytes counted that are not in the partial file";
      }
    }
    fault.reset();

    run.recorder.rearm();
    ASSERT_EQ(run.handle->resumeDownload(), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    EXPECT_EQ(run.recorder.errors.size(), 1u) << run.recorder.errors.back().message;
    EXPECT_TRUE(ReadWholeFile(Final()) == content);
    EXPECT_EQ(run.recorder.badSegments, 0);
  }
}

// The free space a test gives the download's volume (0: the real free space) and no quota.
std::atomic<uint64_t> gTestFreeSpace{0};
bool TestFreeSpace(const std::string&, uint64_t& freeBytes) {
  freeBytes = gTestFreeSpace.load();
  return true;
}
int NoQuotaAtAll(const std::string&, uint64_t&) { return 0; }

// A download that cannot fit on the volume is refused before anything is planned: the partial file
// is never given the announced length (a sparse file would not stop it), no segment or job is made
// for it, and the error is the disk-full one. A size far beyond any disk fails the same way at once.
TEST_F(DownloadEngineTest, ADownloadLargerThanTheFreeSpaceIsRefusedBeforeAnythingIsPlanned) {
  const std::string content = TestContent(8 * kSegment + 3);
  struct Case {
    const char* name;
    uint64_t announced;  // 0: the real file `content`
    uint64_t freeSpace;  // 0: the volume's real free space
    bool fits;
  } cases[] = {
      {"an exabyte announced", uint64_t{1} << 60, 0, false},
      {"eight terabytes announced", uint64_t{8} << 40, 0, false},
      {"free space a megabyte", 0, 1 << 20, false},
      {"free space exactly the file", 0, 8 * kSegment + 3, false},
      {"free space one byte more than the file", 0, 8 * kSegment + 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    ::unlink(Temporary().c_str());
    ::unlink((Temporary() + ".qrmd").c_str());
    EngineTestServer server;
    if (c.announced)
      server.addAnnounced("/pkg/file.bin", c.announced);
    else
      server.addFile("/pkg/file.bin", content, "\"d1\"");
    gTestFreeSpace.store(c.freeSpace);
    if (c.freeSpace) {
      rirUtilities::setFreeSpaceQueryForTesting(TestFreeSpace);
      rirUtilities::setQuotaQueryForTesting(NoQuotaAtAll);
    }
    struct Restore {
      ~Restore() {
        rirUtilities::setFreeSpaceQueryForTesting(nullptr);
        rirUtilities::setQuotaQueryForTesting(nullptr);
      }
    } restore;
    DownloadRun run;
    const rir_status started = run.start(Input(server.url("/pkg/file.bin")));
    if (c.fits) {
      ASSERT_EQ(started, RIR_SUCCESS);
      ASSERT_TRUE(run.recorder.waitFinished());
      EXPECT_TRUE(run.recorder.errors.empty());
      EXPECT_TRUE(ReadWholeFile(Final()) == content);
      continue;
    }
    EXPECT_EQ(started, RIR_FAILURE);
    const ErrorStruct e = run.lastError();
    EXPECT_EQ(e.errorType, RIR_ERROR_DISK_FULL);
    EXPECT_EQ(e.extendedErrorCode, kRIRCodeDiskFull);
    EXPECT_TRUE(e.isResumable);
    EXPECT_EQ(e.message, "The disk is full to create file at:" + Temporary());
    EXPECT_EQ(run.handle->manager()->session().getSegmentPool()->slotCount(), 0u) << "no segment was planned";
    EXPECT_EQ(run.handle->manager()->session().getJobPoolContainer()->getJobsCount(JOB_TYPE_DOWNLOAD), 0u);
    EXPECT_EQ(server.rangedGets(), 1u) << "only the range probe";
    struct stat st {};
    if (::lstat(Temporary().c_str(), &st) == 0) {
      EXPECT_EQ(st.st_size, 0) << "the partial file was given the length";
    }
    EXPECT_FALSE(Exists(Temporary() + ".qrmd"));
    EXPECT_FALSE(Exists(Final()));
  }
}

// Holds the manager thread inside a progress callback while `hold` is set, so that a test can act
// while a pass of the manager is under way.
class PassHolder : public IRirIntercept {
 public:
  int32_t execute(InterceptType type, const void*, unsigned int) override {
    if (type != INTERCEPT_PROGRESS || !hold.load()) return 0;
    std::unique_lock<std::mutex> lock(mutex);
    if (entered) return 0;
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    return 0;
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  }

  std::atomic<bool> hold{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, released = false;
};

// The manager's passes read the preferences, also while the download is paused: a change waits for
// the pass under way and never runs beside it.
TEST_F(DownloadEngineTest, APreferenceChangeWaitsForTheManagersPassUnderWay) {
  EngineTestServer server;
  const std::string content = TestContent(8 * kSegment);
  EngineTestServer::FileFaults slow;
  slow.throttle = 1 << 20;  // 1 MiB/s per connection
  server.addFile("/pkg/file.bin", content, "\"p1\"", true, slow);
  DownloadRun run;
  run.recorder.expected = content;
  PassHolder holder;
  run.handle->registerIntercept(IRirIntercept::INTERCEPT_PROGRESS, &holder);
  ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return run.recorder.lastProgressBytes() >= kSegment; }));
  ASSERT_EQ(run.handle->pauseDownload(), RIR_SUCCESS);

  holder.hold = true;
  const bool entered = holder.waitEntered();
  auto change = std::async(std::launch::async, [&] { return run.handle->setPreference(RIRPrefStruct{}); });
  const bool waited = change.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
  holder.hold = false;
  holder.release();
  ASSERT_TRUE(entered) << "no progress callback while paused";
  EXPECT_TRUE(waited) << "the change ran beside the manager's pass";
  ASSERT_EQ(change.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(change.get(), RIR_SUCCESS);

  ASSERT_EQ(run.handle->resumeDownload(), RIR_SUCCESS);
  ASSERT_TRUE(run.recorder.waitFinished());
  EXPECT_TRUE(run.recorder.errors.empty());
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
}

TEST_F(DownloadEngineTest, PauseAndResume) {
  for (const BufferMode& mode : kBufferModes) {
    SCOPED_TRACE(mode.name);
    ::unlink(Final().c_str());
    EngineTestServer server;
    const std::string content = TestContent(16 * kSegment);
    EngineTestServer::FileFaults slow;
    slow.throttle = 1 << 20;  // 1 MiB/s per connection
    server.addFile("/pkg/file.bin", content, "\"p1\"", true, slow);
    DownloadRun run(mode.segmentChecks);
    run.recorder.expected = content;
    ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
    EXPECT_EQ(run.handle->resumeDownload(), RIR_SUCCESS) << "resume while downloading changes nothing";
    ASSERT_TRUE(WaitFor([&] { return run.recorder.lastProgressBytes() >= 2 * kSegment; }));
    ASSERT_EQ(run.handle->pauseDownload(), RIR_SUCCESS);
    EXPECT_EQ(run.state(), DOWNLOAD_STATE_PAUSED);
    EXPECT_EQ(run.handle->pauseDownload(), RIR_NOT_DOWNLOADING);
    EXPECT_EQ(run.handle->setPreference(RIRPrefStruct{}), RIR_SUCCESS) << "preferences change while paused";
    const size_t served = server.bodyBytesServed();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(server.bodyBytesServed(), served + 200000) << "nothing is fetched while paused";
    ASSERT_TRUE(WaitFor([&] { return run.recorder.lastProgressState() == 1; }));
    ASSERT_EQ(run.handle->resumeDownload(), RIR_SUCCESS);
    EXPECT_EQ(run.state(), DOWNLOAD_STATE_DOWNLOADING);
    ASSERT_TRUE(run.recorder.waitFinished());
    EXPECT_TRUE(run.recorder.errors.empty());
    EXPECT_TRUE(ReadWholeFile(Final()) == content);
    EXPECT_EQ(run.recorder.badSegments, 0);
  }
}

// A paused download resumed while the file on the server has another ETag, or the same strong
// ETag with another date: any validator that changed is a changed file.
TEST_F(DownloadEngineTest, ResumeAfterAPauseFindsTheFileChanged) {
  const struct {
    const char* name;
    const char* newTag;
    const char* newDate;
  } cases[] = {{"new ETag", "\"new\"", "Mon, 01 Jan 2024 10:00:00 GMT"},
               {"same ETag, new date", "\"old\"", "Tue, 02 Jan 2024 10:00:00 GMT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineTestServer server;
    const std::string content = TestContent(16 * kSegment);
    EngineTestServer::FileFaults slow;
    slow.throttle = 1 << 20;
    slow.headers["Last-Modified"] = "Mon, 01 Jan 2024 10:00:00 GMT";
    server.addFile("/pkg/file.bin", content, "\"old\"", true, slow);
    DownloadRun run;
    ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return run.recorder.lastProgressBytes() >= kSegment; }));
    ASSERT_EQ(run.handle->pauseDownload(), RIR_SUCCESS);
    slow.headers["Last-Modified"] = c.newDate;
    server.addFile("/pkg/file.bin", TestContent(16 * kSegment), c.newTag, true, slow);
    EXPECT_EQ(run.handle->resumeDownload(), RIR_FILE_CHANGED);
    const ErrorStruct e = run.lastError();
    EXPECT_EQ(e.errorType, -55);
    EXPECT_EQ(e.action, ERROR_ACTION_FILE_CHANGED);
    EXPECT_EQ(e.message, "The file has changed on the server. Please close this workflow and try again.");
    EXPECT_EQ(run.state(), DOWNLOAD_STATE_PAUSED);
  }
}

using enginetest::MissingBytes;

TEST_F(DownloadEngineTest, AStoppedDownloadResumesFromItsStateFile) {
  for (const BufferMode& mode : kBufferModes) {
    SCOPED_TRACE(mode.name);
    ::unlink(Final().c_str());
    const std::string content = TestContent(24 * kSegment + 1234);
    uint64_t missing = 0;
    EngineTestServer server;
    {
      EngineTestServer::FileFaults slow;
      slow.throttle = 2 << 20;
      server.addFile("/pkg/file.bin", content, "\"r1\"", true, slow);
      DownloadRun run(mode.segmentChecks);
      ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
      ASSERT_TRUE(WaitFor([&] { return run.recorder.lastProgressBytes() >= content.size() / 3; }));
      run.close();  // stops the threads; the partial file and the state file stay
      ASSERT_TRUE(Exists(Temporary()));
      ASSERT_TRUE(Exists(Temporary() + ".qrmd"));
      missing = MissingBytes(Temporary() + ".qrmd", content.size(), kSegment);
      ASSERT_GT(missing, 0u);
      ASSERT_LT(missing, content.size());
    }
    server.addFile("/pkg/file.bin", content, "\"r1\"");
    // The stopped run's connections may still take a last piece; only the new run's bytes count.
    ASSERT_TRUE(server.waitUntilNoBodyIsSent());
    server.resetCounters();
    DownloadRun run(mode.segmentChecks);
    run.recorder.expected = content;
    ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    EXPECT_TRUE(run.recorder.errors.empty());
    EXPECT_TRUE(ReadWholeFile(Final()) == content);
    EXPECT_EQ(run.recorder.badSegments, 0) << "resumed segments hold their earlier bytes too";
    EXPECT_EQ(server.bodyBytesServed(), missing + 2) << "only the missing bytes are fetched";
    EXPECT_EQ(run.recorder.lastProgressBytes(), content.size());
  }
}

// Root downloading into a folder of the user it works for ("nobody"): the partial file and its state
// file are that user's from the moment they exist, so a download stopped at any point (here the
// threads are stopped, as by a kill) leaves nothing of root's behind; a later download takes the
// user's partial file up again and ends with the user's file.
TEST_F(DownloadEngineTest, FilesForTheConsoleUserAreTheUsersFromTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::optional<kivo::platform::ConsoleUser> nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(*nobody));
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), nobody->uid, nobody->gid), 0);
  auto ownerOf = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };
  RIRInputStruct input = Input("");
  input.preferences.filesToConsoleUser = true;
  const std::string content = TestContent(24 * kSegment + 1234);
  EngineTestServer server;
  {
    EngineTestServer::FileFaults slow;
    slow.throttle = 2 << 20;
    server.addFile("/pkg/file.bin", content, "\"u1\"", true, slow);
    input.serverfullpath = server.url("/pkg/file.bin");
    DownloadRun run;
    ASSERT_EQ(run.start(input), RIR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return run.recorder.lastProgressBytes() >= content.size() / 3; }));
    for (const std::string& path : {Temporary(), Temporary() + ".qrmd"}) {
      EXPECT_EQ(ownerOf(path), nobody->uid) << path << " while the download runs";
    }
    run.close();
  }
  for (const std::string& path : {Temporary(), Temporary() + ".qrmd"}) {
    EXPECT_EQ(ownerOf(path), nobody->uid) << path << " left by the stopped download";
  }
  server.addFile("/pkg/file.bin", content, "\"u1\"");
  ASSERT_TRUE(server.waitUntilNoBodyIsSent());
  server.resetCounters();
  DownloadRun run;
  run.recorder.expected = content;
  ASSERT_EQ(run.start(input), RIR_SUCCESS);
  ASSERT_TRUE(run.recorder.waitFinished());
  EXPECT_TRUE(run.recorder.errors.empty());
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  EXPECT_LT(server.bodyBytesServed(), content.size()) << "the user's partial file is resumed";
  EXPECT_EQ(ownerOf(Final()), nobody->uid);
}

// Without an entity tag the state file keeps the file's Last-Modified date: a stopped download
// resumes only while the date is the same, and starts over (never mixing two versions) once the
// file changed on the server.
TEST_F(DownloadEngineTest, WithoutAnETagTheLastModifiedDateDecidesWhetherAStoppedDownloadResumes) {
  const std::string before = TestContent(24 * kSegment + 1234);
  std::string after = before;
  for (char& c : after) c = static_cast<char>(c ^ 0x5A);
  const std::string date = "Mon, 01 Jan 2024 10:00:00 GMT";
  struct Case {
    const char* name;
    std::string laterDate;
    bool changed;  // the file changed on the server (same size)
  } cases[] = {
      {"same date", date, false},
      {"new date, new content", "Tue, 02 Jan 2024 10:00:00 GMT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    uint64_t missing = 0;
    EngineTestServer server;
    {
      EngineTestServer::FileFaults slow;
      slow.throttle = 2 << 20;
      slow.headers["Last-Modified"] = date;
      server.addFile("/pkg/file.bin", before, "", true, slow);
      DownloadRun run;
      ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
      ASSERT_TRUE(WaitFor([&] { return run.recorder.lastProgressBytes() >= before.size() / 3; }));
      run.close();
      ASSERT_TRUE(Exists(Temporary() + ".qrmd"));
      missing = MissingBytes(Temporary() + ".qrmd", before.size(), kSegment);
      ASSERT_GT(missing, 0u);
      ASSERT_LT(missing, before.size());
    }
    const std::string& now = c.changed ? after : before;
    EngineTestServer::FileFaults dated;
    dated.headers["Last-Modified"] = c.laterDate;
    server.addFile("/pkg/file.bin", now, "", true, dated);
    ASSERT_TRUE(server.waitUntilNoBodyIsSent());
    server.resetCounters();
    DownloadRun run;
    run.recorder.expected = now;
    ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    EXPECT_TRUE(run.recorder.errors.empty());
    EXPECT_TRUE(ReadWholeFile(Final()) == now) << "one version of the file only";
    EXPECT_EQ(run.recorder.badSegments, 0);
    EXPECT_EQ(server.bodyBytesServed(), (c.changed ? now.size() : missing) + 2);
  }
}

TEST_F(DownloadEngineTest, AStateFileThatDoesNotMatchStartsOver) {
  const std::string content = TestContent(8 * kSegment);
  struct Case {
    const char* name;
    std::string etag;
    uint64_t segment;
    bool allDone;
    uint64_t fetched;  // body bytes of segments (the range probe's two come on top)
    uint64_t fileBytes = 0;  // the partial file is cut to this length (0: as long as the download)
    std::string storedEtag = "\"a\"";
    const char* storedModified = nullptr;  // the state file's LAST_MODIFIED (null: no such key)
    const char* serverModified = nullptr;  // the server's Last-Modified (null: none)
    // A range of the partial file that was never written (a hole, as a power loss leaves data that
    // had not reached the disk while the records had): 0 bytes: none.
    uint64_t holeAt = 0;
    uint64_t holeBytes = 0;
  };
  const char* date = "Mon, 01 Jan 2024 10:00:00 GMT";
  const uint64_t rest = content.size() - 2 * kSegment - kSegment / 2;
  const Case cases[] = {{"same download", "\"a\"", kSegment, false, content.size() - 2 * kSegment - kSegment / 2},
               {"every segment done", "\"a\"", kSegment, true, 0},
               {"every segment done, file cut to 1000 bytes", "\"a\"", kSegment, true, content.size() - 1000, 1000},
               {"file cut inside segment 1", "\"a\"", kSegment, false, content.size() - kSegment - 1000,
                kSegment + 1000},
               {"changed ETag", "\"b\"", kSegment, false, content.size()},
               {"changed segment size", "\"a\"", 2 * kSegment, false, content.size()},
               {"ETag and a date kept", "\"a\"", kSegment, false, rest, 0, "\"a\"", date, date},
               // Every validator kept must be the same: a date that changed, or that the server no
               // longer sends, under the same strong ETag is another version too.
               {"same ETag, other date", "\"a\"", kSegment, false, content.size(), 0, "\"a\"",
                "Sun, 31 Dec 2023 10:00:00 GMT", date},
               {"same ETag, date kept but none sent", "\"a\"", kSegment, false, content.size(), 0, "\"a\"", date,
                nullptr},
               {"no ETag, same date", "", kSegment, false, rest, 0, "", date, date},
               {"no ETag, other date", "", kSegment, false, content.size(), 0, "", "Sun, 31 Dec 2023 10:00:00 GMT",
                date},
               {"no ETag, no date kept", "", kSegment, false, content.size(), 0, "", nullptr, date},
               {"no ETag, no date kept or sent", "", kSegment, false, content.size(), 0, "", nullptr, nullptr},
               {"no ETag, date kept but none sent", "", kSegment, false, content.size(), 0, "", date, nullptr},
               // A weak tag may stay while the bytes change: it proves no more than no tag does.
               {"same weak ETag, no date", "W/\"a\"", kSegment, false, content.size(), 0, "W/\"a\""},
               {"same weak ETag, same date", "W/\"a\"", kSegment, false, rest, 0, "W/\"a\"", date, date},
               {"same weak ETag, other date", "W/\"a\"", kSegment, false, content.size(), 0, "W/\"a\"",
                "Sun, 31 Dec 2023 10:00:00 GMT", date},
               {"every segment done, a hole 64 KiB into segment 5", "\"a\"", kSegment, true,
                kSegment - 65536, 0, "\"a\"", nullptr, nullptr, 5 * kSegment + 65536, 65536},
               {"segment 1 done, a hole at its start", "\"a\"", kSegment, false, rest + kSegment, 0,
                "\"a\"", nullptr, nullptr, kSegment, 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::mkdir(folder.c_str(), 0755);
    ::unlink(Final().c_str());
    // A partial download of the "a" file: segments 0 and 1 complete, segment 2 half done.
    {
      std::string partial(content.size(), '\0');
      const size_t have = c.allDone ? content.size() : 2 * kSegment + kSegment / 2;
      partial.replace(0, have, content.substr(0, have));
      std::ofstream(Temporary(), std::ios::binary) << partial;
      if (c.fileBytes) {
        ASSERT_EQ(::truncate(Temporary().c_str(), static_cast<off_t>(c.fileBytes)), 0);
      }
      if (c.holeBytes) {
        const int fd = ::open(Temporary().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const int punched = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(c.holeAt),
                                        static_cast<off_t>(c.holeBytes));
        ::close(fd);
        if (punched != 0) {
          std::printf("skipped: this file system makes no holes (%s)\n", std::strerror(errno));
          continue;
        }
      }
    }
    {
      EngineTestServer server;
      EngineTestServer::FileFaults dated;
      if (c.serverModified) dated.headers["Last-Modified"] = c.serverModified;
      server.addFile("/pkg/file.bin", content, c.etag, true, dated);
      std::map<std::string, std::string> headers{{"DOWNLOAD_START_ADDRESS", "0"},
                                                 {"ETAG", c.storedEtag},
                                                 {"FILE_SIZE", std::to_string(content.size())},
                                                 {"NO_Of_BYTES_TO_DOWNLOAD", std::to_string(content.size())},
                                                 {"SEGMENT_SIZE", std::to_string(kSegment)},
                                                 {"SERVER_PATH", server.url("/pkg/file.bin")}};
      if (c.storedModified) headers["LAST_MODIFIED"] = c.storedModified;
      QRMDFileManager state;
      ASSERT_TRUE(state.writeNewQRMDFile(Temporary() + ".qrmd", headers, 8));
      for (uint64_t i = 0; i < 8; ++i)
        state.updateQRMDSegmentData(i, i < 2 || c.allDone ? kSegment : i == 2 ? kSegment / 2 : 0);
      state.close();
      DownloadRun run;
      run.recorder.expected = content;
      RIRInputStruct in = Input(server.url("/pkg/file.bin"));
      in.preferences.segmentSize = c.segment;
      run.recorder.segmentSize = c.segment;
      ASSERT_EQ(run.handle->initFileDownloader(in), RIR_SUCCESS);
      ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
      ASSERT_TRUE(run.recorder.waitFinished());
      EXPECT_TRUE(ReadWholeFile(Final()) == content);
      EXPECT_EQ(server.bodyBytesServed(), c.fetched + 2);
      EXPECT_EQ(run.recorder.lastProgressBytes(), content.size());
    }
  }
}

TEST_F(DownloadEngineTest, DeadConnectionsBeyondTheLimitPauseWithAnError) {
  kivo::test::FakeClock clock;
  FileDownloadManager manager;
  RIRInputStruct in = Input("http://127.0.0.1:9/pkg/file.bin");
  ASSERT_EQ(manager.initFileDownloader(in), RIR_SUCCESS);
  DownloadGlobalData& session = manager.session();
  session.createThreadActivities(2);
  session.setDownloadThreadStartTime(0);  // thread 0 hangs from the start
  clock.advanceSeconds(FileDownloadManager::kDeadConnectionSeconds + 1);
  for (int i = 0; i < FileDownloadManager::kMaxDeadConnections; ++i) manager.detectAndFixDeadConnections();
  EXPECT_EQ(manager.deadConnectionCount(), FileDownloadManager::kMaxDeadConnections);
  EXPECT_EQ(session.pendingErrorPacketCount(), 0u);
  manager.detectAndFixDeadConnections();  // the 101st
  EXPECT_EQ(manager.deadConnectionCount(), 0);
  ErrorStruct e;
  int32_t type = 0;
  EXPECT_EQ(session.handleNextError(e, type), ERROR_ACTION_PAUSE);
  EXPECT_EQ(type, ERROR_DEAD_CONNECTIONS);
  EXPECT_EQ(e.errorType, -45);
  EXPECT_EQ(e.extendedErrorCode, 503u);

  // Fresh activity of a running thread forgives the count.
  manager.detectAndFixDeadConnections();
  EXPECT_EQ(manager.deadConnectionCount(), 1);
  session.setDownloadThreadStartTime(1);
  session.setDownloadThreadActivity(1);
  manager.detectAndFixDeadConnections();
  EXPECT_EQ(manager.deadConnectionCount(), 0);
}

// ---- Proxy ----

TEST_F(DownloadEngineTest, ThroughAnAuthenticatingProxy) {
  EngineTestServer proxy;
  const std::string content = TestContent(6 * kSegment + 3);
  proxy.addFile("/pkg/file.bin", content, "\"px\"");
  proxy.requireProxyCredentials("alice", "s3cret");
  // The origin is never reached: the proxy answers for it.
  setenv("http_proxy", proxy.base().c_str(), 1);
  DownloadRun run;
  run.recorder.expected = content;
  RIRInputStruct in = Input("http://downloads.invalid/pkg/file.bin");
  in.preferences.proxyUserName = "alice";
  in.preferences.proxyPassword = "s3cret";
  ASSERT_EQ(run.start(in), RIR_SUCCESS);
  ASSERT_TRUE(run.recorder.waitFinished());
  EXPECT_TRUE(run.recorder.errors.empty());
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  bool authorised = false;
  for (const auto& r : proxy.requests())
    authorised = authorised || r.header("Proxy-Authorization") == "Basic " + kivo::test::Base64("alice:s3cret");
  EXPECT_TRUE(authorised);
  unsetenv("http_proxy");
}

TEST_F(DownloadEngineTest, ProxyWithoutCredentialsPausesWithAnError) {
  EngineTestServer proxy;
  proxy.addFile("/pkg/file.bin", TestContent(4 * kSegment), "\"px\"");
  setenv("http_proxy", proxy.base().c_str(), 1);
  DownloadRun run;
  EXPECT_EQ(run.start(Input("http://downloads.invalid/pkg/file.bin")), RIR_SUCCESS);
  proxy.requireProxyCredentials("alice", "s3cret");
  ASSERT_TRUE(run.recorder.waitFinished());
  ASSERT_FALSE(run.recorder.errors.empty());
  EXPECT_EQ(run.recorder.errors[0].errorType, -8);
  EXPECT_TRUE(WaitFor([&] { return run.state() == DOWNLOAD_STATE_PAUSED; }));
  unsetenv("http_proxy");
}

// ---- Close at any moment ----

TEST_F(DownloadEngineTest, CloseWhileTheManagerThreadChecksTheServerAfterAFatalError) {
  // The segments are refused (fatal); the manager thread stops the download and asks the server
  // whether the file changed, slowly. The client closes meanwhile and holds the manager lock while
  // it joins the manager thread, which then wants the lock to delete the partial download.
  EngineTestServer server;
  EngineTestServer::FileFaults f;
  f.rangedStatus = 404;
  f.laterHeadFrom = 2;  // after the size query
  f.laterHeadDelayMs = 800;
  f.laterHeadStatus = 404;
  server.addFile("/pkg/file.bin", TestContent(4 * kSegment), "\"c1\"", true, f);
  DownloadRun run;
  ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"))), RIR_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return server.headRequests() >= 2; }));
  const auto before = std::chrono::steady_clock::now();
  run.close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  EXPECT_EQ(run.handle, nullptr);
}

TEST_F(DownloadEngineTest, CloseNeverWaitsForeverOnTheManagerThread) {
  // A proxy that refuses every request makes the manager thread pause the download on an error
  // while the client closes the handle: the close must end, whatever comes first.
  EngineTestServer proxy;
  proxy.addFile("/pkg/file.bin", TestContent(4 * kSegment), "\"px\"");
  for (int delay : {0, 200, 450, 500, 520, 560, 700}) {
    SCOPED_TRACE(delay);
    // Each round starts afresh: a round whose download finished before the proxy began refusing
    // (this thread was held up after the start) leaves the file, which the next start must not find.
    for (const std::string& path : {Final(), Temporary(), Temporary() + ".qrmd"}) std::remove(path.c_str());
    setenv("http_proxy", proxy.base().c_str(), 1);
    DownloadRun run;
    ASSERT_EQ(run.start(Input("http://downloads.invalid/pkg/file.bin")), RIR_SUCCESS);
    proxy.requireProxyCredentials("alice", "s3cret");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    run.close();
    EXPECT_EQ(run.handle, nullptr);
    proxy.requireProxyCredentials("", "");
    unsetenv("http_proxy");
  }
}

// ---- The tail of a download ----

// Segments of four pieces: a segment's tail can be split off for a thread that has nothing left.
constexpr uint64_t kWideSegment = 4 * kSegment;

// The ranges of the ranged GETs the server saw (the two-byte probe of the size left out).
std::vector<std::pair<uint64_t, uint64_t>> PartsAsked(const EngineTestServer& server) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& r : server.requests()) {
    const std::string range = r.header("Range");
    if (r.method != "GET" || range.rfind("bytes=", 0) != 0) continue;
    const size_t dash = range.find('-');
    const uint64_t first = std::stoull(range.substr(6, dash - 6));
    const uint64_t last = std::stoull(range.substr(dash + 1));
    if (last - first + 1 > 2) out.emplace_back(first, last);
  }
  return out;
}

// Tells, in a download from the start, the upper parts of split segments from the other requests
// of a segment (at the tail of a download a job asks for its range in several requests, each where
// the one before ended; a job that failed asks again from inside what it asked for before): in the
// order the server saw them, an upper part begins neither at its segment's start nor inside or at
// the end of any earlier request of its segment. Safe on the server's threads.
class UpperPartTracker {
 public:
  bool isUpperPart(uint64_t first, uint64_t last) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& earlier = asked_[first / kWideSegment];
    bool upper = first % kWideSegment != 0;
    for (const auto& [from, to] : earlier)
      if (first >= from && first <= to + 1) upper = false;
    earlier.emplace_back(first, last);
    return upper;
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> asked_;
};

// The ranged GETs that are upper parts of split segments.
std::vector<std::pair<uint64_t, uint64_t>> UpperParts(const EngineTestServer& server) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  UpperPartTracker tracker;
  for (const auto& part : PartsAsked(server))
    if (tracker.isUpperPart(part.first, part.second)) out.push_back(part);
  return out;
}

uint64_t RecordOf(const std::string& statePath, uint64_t segment) {
  QRMDFileManager state;
  uint64_t done = UINT64_MAX;
  if (!state.init(statePath) || !state.getBytesDownloadedForSegment(segment, done)) return UINT64_MAX;
  return done;
}

// The first requests of the second to fourth of five wide segments, held (see holdBodyWhen) until a
// thread with nothing left to do has split a segment. They are asked for while the first segment (the
// download's first request, asked for whole) is still on its way, before an answer has told how fast
// the link is: in requests of the least size, which leave the segment's upper half to split. The
// thread done with the first and the fifth segment then finds them with most of their range to come
// however long the other threads took to start, and whatever a later answer's timing would make a
// request ask for.
bool HoldsTheMiddleSegments(size_t first, size_t) {
  return first % kWideSegment == 0 && first > 0 && first < 4 * kWideSegment;
}

TEST_F(DownloadEngineTest, TheTailOfASegmentedDownloadIsSharedWithIdleThreads) {
  // Five segments on four throttled connections: the fifth runs alone unless the threads that are
  // done take parts of it. Only pieces travel without segment checks; a client that checks whole
  // segments gets them whole, each checked once.
  const std::string content = TestContent(5 * kWideSegment);
  for (const BufferMode& mode : kBufferModes) {
    SCOPED_TRACE(mode.name);
    ::unlink(Final().c_str());
    EngineTestServer server;
    EngineTestServer::FileFaults slow;
    slow.throttle = 1 << 20;
    // In pieces, the middle segments' first answers hold their bodies until a part was split off.
    if (!mode.segmentChecks) slow.holdBodyWhen = HoldsTheMiddleSegments;
    server.addFile("/pkg/file.bin", content, "\"t1\"", true, slow);
    DownloadRun run(mode.segmentChecks);
    run.recorder.expected = content;
    RIRInputStruct in = Input(server.url("/pkg/file.bin"), 4);
    in.preferences.segmentSize = kWideSegment;
    run.recorder.segmentSize = kWideSegment;
    ASSERT_EQ(run.handle->initFileDownloader(in), RIR_SUCCESS);
    DownloadGlobalData& session = run.handle->manager()->session();
    ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
    if (!mode.segmentChecks) {
      EXPECT_TRUE(WaitFor([&] { return !UpperParts(server).empty(); })) << "a thread with nothing to do split a segment";
      server.releaseHeld();
    }
    ASSERT_TRUE(run.recorder.waitFinished());
    ExpectWholeAndCountedOnce(run, session, content);
    EXPECT_EQ(session.bytesWritten.load(), content.size());
    EXPECT_EQ(session.pendingSegmentCount.load(), 0);
    const auto upper = UpperParts(server);
    if (mode.segmentChecks) {
      EXPECT_TRUE(upper.empty());
      EXPECT_EQ(run.recorder.validated.size(), 5u);
      EXPECT_EQ(run.recorder.written.size(), 5u);
      EXPECT_EQ(run.recorder.badSegments, 0);
      continue;
    }
    EXPECT_FALSE(upper.empty()) << "the last segment was split";
    for (const auto& [first, last] : upper) {
      EXPECT_EQ(first % kSegment, 0u) << "a part starts on a piece boundary";
      EXPECT_EQ(last / kWideSegment, first / kWideSegment) << "a part stays in its segment";
    }
    // A split takes only what the job it splits has not asked for yet: no byte is asked for twice.
    uint64_t asked = 0;
    for (const auto& [first, last] : PartsAsked(server)) asked += last - first + 1;
    EXPECT_EQ(asked, content.size());
  }
}

// At the tail a job asks for its range in pieces only where that can pay: on one download thread no
// other could take over the rest, and where an answer waits long next to how fast its body comes,
// each further request costs that wait again. Each byte is still asked for once.
TEST_F(DownloadEngineTest, TailRequestsAreOnlyAsSmallAsPays) {
  constexpr uint64_t kLongSegment = 8 * kSegment;  // four requests of two pieces at the tail
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t threads;
    int answerDelayMs;
    size_t mostParts;
    bool farServer = false;
  } cases[] = {
      {"one segment (one thread runs)", kLongSegment, 12, 0, 1},
      {"three segments on one thread", 3 * kLongSegment, 1, 0, 3},
      // The first answer is timed before the others are: its job and, unless they asked before it
      // ended, the second one ask twice.
      {"three segments on two threads, every answer 300 ms away", 3 * kLongSegment, 2, 300, 5},
      // The first answer's wait is all that is known of the link when the others ask: long, it
      // makes each of them ask for its whole segment, with threads to spare.
      {"four segments on twelve threads, every answer 100 ms away", 4 * kLongSegment, 12, 100, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    const std::string content = TestContent(c.size);
    EngineTestServer server;
    EngineTestServer::FileFaults f;
    f.rangedDelayMs = c.answerDelayMs;
    server.addFile("/pkg/file.bin", content, "\"l1\"", true, f);
    DownloadRun run(false);
    RIRInputStruct in = Input(server.url("/pkg/file.bin"), c.threads);
    in.preferences.segmentSize = kLongSegment;
    if (c.farServer)
      run.handle->manager()->session().slowLinkWaitMicros.store(DownloadGlobalData::kSlowLinkWaitMicros);
    ASSERT_EQ(run.start(in), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    ExpectWholeAndCountedOnce(run, run.handle->manager()->session(), content);
    const auto parts = PartsAsked(server);
    EXPECT_LE(parts.size(), c.mostParts);
    uint64_t asked = 0;
    for (const auto& [first, last] : parts) asked += last - first + 1;
    EXPECT_EQ(asked, content.size()) << "each byte asked for once";
  }
}

// A far server's first answer: while the download waits for it, the next segments' requests leave
// (at most eleven, and no more than the other threads): the first seven each for one segment, as
// its job would ask, the next two for four segments each and the last two for eight, each taken
// by the job of its first segment as a run. The server holds every ranged GET until all of those
// are in: without them only the first is. Each byte of the file is then asked for and sent once
// (no job asks for a segment that an early request asked for); a request of segments the file does
// not have is answered 416 and costs no byte. A near server's first answer leaves nothing early.
TEST_F(DownloadEngineTest, AFarServersNextSegmentsAreAskedForWhileTheFirstAnswerIsAwaited) {
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t threads;
    uint64_t early;   // requests that leave before the first answer
    size_t gets;      // ranged GETs in all
    bool far = true;  // the first answer comes after the far-link wait
    // The first answer comes after the first-answer wait too: the size is asked for with HEAD and
    // the two-byte probe meanwhile, and the early requests still go to their segments' jobs.
    bool pastTheWait = false;
    // A server that answers every range with the whole file: the first answer is the file, and
    // each early request's answer is closed unread. What the server has sent on it by then (on
    // loopback its socket buffers, up to about a megabyte each; on a far link its first flight) is
    // printed.
    bool ranges = true;
    // The segment size: the early requests' spans are set in bytes (here in the tests' segments),
    // whatever it is.
    uint64_t segment = kSegment;
  } cases[] = {
      {"eight segments, twelve threads", 8 * kSegment, 12, 11, 12},
      {"ten segments and a bit (the file ends in a request of four segments)", 10 * kSegment + 7, 12, 11, 12},
      {"forty segments (eight are asked for once the first answer is here)", 40 * kSegment, 12, 11, 20},
      {"twenty segments, threads for nine early requests", 20 * kSegment, 10, 9, 14},
      {"four segments, three threads", 4 * kSegment, 3, 2, 4},
      {"two segments and a half (the early requests of the third segment on ask beyond the file)",
       2 * kSegment + kSegment / 2, 12, 11, 12},
      {"less than a segment (every early request asks beyond the file)", kSegment / 2 + 3, 12, 11, 12},
      {"a near server", 4 * kSegment, 12, 0, 4, false},
      {"a first answer later than the first-answer wait", 8 * kSegment, 12, 11, 12, true, true},
      {"a server that does not honour ranges", 32 * kSegment, 12, 11, 12, true, false, false},
      {"segments of half the size (each early request asks for as many bytes)", 20 * kSegment, 12, 11, 12, true,
       false, true, kSegment / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    const std::string content = TestContent(c.size);
    EngineTestServer server;
    server.addFile("/pkg/file.bin", content, "\"e1\"", c.ranges, {});
    if (c.far) server.holdRangedGetsAfter(0);
    DownloadRun run(false);
    DownloadGlobalData& session = run.handle->manager()->session();
    // Far: a first answer not here after 20 ms (the server holds it). Near: one here within a
    // minute, however slow the machine. The size is never asked for with HEAD meanwhile.
    session.earlyRequestWaitMicros.store(c.far ? 20000 : 60000000);
    session.firstAnswerWaitMilliseconds.store(c.pastTheWait ? 500 : 120000);
    // The start waits for the first answer.
    RIRInputStruct in = Input(server.url("/pkg/file.bin"), c.threads);
    in.preferences.segmentSize = c.segment;
    auto started = std::async(std::launch::async, [&] { return run.start(in); });
    if (c.far) {
      // Past the wait, the probe is held too.
      EXPECT_TRUE(WaitFor([&] { return server.heldGets() == 1 + c.early + (c.pastTheWait ? 1 : 0); }, 10))
          << server.heldGets() << " ranged GETs came before the first answer";
      server.releaseHeld();
    }
    ASSERT_EQ(started.get(), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    ExpectWholeAndCountedOnce(run, session, content);
    EXPECT_EQ(session.earlyRequestsSent.load(), c.early);
    const auto parts = PartsAsked(server);
    EXPECT_EQ(parts.size(), c.gets);
    // The requests that left before the first answer, in file order: the first segment, then seven
    // of one unit each (the tests' segment), then four, four, eight and eight units.
    if (c.far) {
      std::vector<std::pair<uint64_t, uint64_t>> early;
      for (const auto& r : server.requests())
        if (r.method == "GET" && !r.header("Range").empty() && r.header("If-Range").empty()) {
          uint64_t first = 0, last = 0;
          if (std::sscanf(r.header("Range").c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last) == 2 && last > first + 1)
            early.emplace_back(first, last);
        }
      std::sort(early.begin(), early.end());
      const uint64_t units[] = {1, 1, 1, 1, 1, 1, 1, 4, 4, 8, 8};
      ASSERT_EQ(early.size(), 1 + c.early);
      uint64_t at = 0;
      for (size_t i = 0; i < early.size(); ++i) {
        EXPECT_EQ(early[i].first, at) << "request " << i;
        at += i == 0 ? c.segment : units[i - 1] * kSegment;
        EXPECT_EQ(early[i].second, at - 1) << "request " << i;
      }
    }
    uint64_t asked = 0;
    for (const auto& [first, last] : parts) asked += std::min<uint64_t>(last + 1, c.size) - std::min<uint64_t>(first, c.size);
    if (c.ranges) {
      EXPECT_EQ(asked, c.size) << "each byte asked for once";
    }
    ASSERT_TRUE(server.waitUntilNoBodyIsSent());
    uint64_t sent = 0;
    for (const auto& part : server.servedParts()) sent += part.sent;
    // (and the probe's two bytes)
    if (c.ranges) {
      EXPECT_EQ(sent, c.size + (c.pastTheWait ? 2 : 0)) << "bytes of the file were sent twice";
    } else {
      std::printf("  the early requests' answers sent %llu bytes\n", static_cast<unsigned long long>(sent - c.size));
      EXPECT_LT(sent, c.size * (1 + c.early)) << "an early request's whole-file answer was read";
    }
    EXPECT_EQ(server.headRequests(), c.pastTheWait ? 1u : 0u);
  }
}

// On a far link a request costs a round trip before its first byte and a new connection one more:
// once the first answer's body has told how fast the link is, the threads of the first answer and of
// the early requests, whose connections are ready, ask for the segments after the early requests'
// in runs (several segments in one request). No run takes more than its share of the segments still
// to be written among those twelve connections (one connection may carry less than the link: a
// window or a cap per connection): here four segments at most. The server holds the first answer
// well past the far-link wait. Each byte is asked for and sent once; a run whose answer is cut (an
// early request of several segments is one) asks on from where it got, in one request more. With no
// run, every segment after the early requests' costs a request of its own.
TEST_F(DownloadEngineTest, OnAFarLinkAReadyConnectionAsksForTheNextSegmentsInOneRequest) {
  struct Case {
    const char* name;
    uint64_t size;
    bool cutTheRun;   // the first answer of several segments breaks off
    size_t segments;  // ranged GETs without runs: one a segment
    size_t cutAfter = kSegment + kSegment / 2;  // after so many of its body bytes
  } cases[] = {
      {"forty-eight segments", 48 * kSegment, false, 12 + 16},
      {"forty-four segments and a bit", 44 * kSegment + 1000, false, 12 + 13},
      {"forty-eight segments, the first answer of several segments cut", 48 * kSegment, true, 12 + 16},
      {"forty-eight segments, the first answer of several segments cut before its body", 48 * kSegment, true,
       12 + 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    const std::string content = TestContent(c.size);
    EngineTestServer server;
    EngineTestServer::FileFaults f;
    if (c.cutTheRun) {
      f.every = 1;
      f.times = 1;
      f.after = c.cutAfter;
      f.cutWhen = [](size_t first, size_t last) { return last - first + 1 > kSegment; };
    }
    server.addFile("/pkg/file.bin", content, "\"r1\"", true, f);
    server.holdRangedGetsAfter(0);
    DownloadRun run(false);
    DownloadGlobalData& session = run.handle->manager()->session();
    session.earlyRequestWaitMicros.store(20000);
    session.slowLinkWaitMicros.store(DownloadGlobalData::kSlowLinkWaitMicros);
    session.firstAnswerWaitMilliseconds.store(120000);
    auto started = std::async(std::launch::async, [&] { return run.start(Input(server.url("/pkg/file.bin"), 12)); });
    EXPECT_TRUE(WaitFor([&] { return server.heldGets() == 1 + 11; }, 10)) << server.heldGets();
    // Past the far-link wait, however fast this machine.
    std::this_thread::sleep_for(std::chrono::microseconds(2 * DownloadGlobalData::kSlowLinkWaitMicros));
    server.releaseHeld();
    ASSERT_EQ(started.get(), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    {
      std::lock_guard<std::mutex> lock(run.recorder.mutex);
      for (const ErrorStruct& e : run.recorder.errors) ADD_FAILURE() << "error " << e.errorType << ": " << e.message;
    }
    EXPECT_TRUE(ReadWholeFile(Final()) == content);
    // How many segments a run takes goes by how fast the link brought the first answer's body: what
    // it brings in the time a new connection needs for its first byte. Here that is more than a
    // segment, however loaded the machine.
    const auto parts = PartsAsked(server);
    EXPECT_LT(parts.size(), c.segments + (c.cutTheRun ? 1 : 0)) << "the segments were asked for one by one";
    uint64_t asked = 0;
    for (const auto& [first, last] : parts) asked += std::min<uint64_t>(last + 1, c.size) - std::min<uint64_t>(first, c.size);
    // The runs leave once the validators are known: each carries If-Range, as every part then does.
    // Only the first request and the eleven early ones left before.
    size_t withoutIfRange = 0, runs = 0;
    std::set<std::string> early;
    for (const auto& r : server.requests())
      if (r.method == "GET" && !r.header("Range").empty() && r.header("If-Range") != "\"r1\"") {
        ++withoutIfRange;
        early.insert(r.header("Range"));
      }
    for (const auto& r : server.requests()) {
      if (r.method != "GET" || r.header("Range").empty() || r.header("If-Range") != "\"r1\"") continue;
      uint64_t first = 0, last = 0;
      ASSERT_EQ(std::sscanf(r.header("Range").c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last), 2);
      // A cut run's request for the rest of its range starts inside a segment; an early request
      // whose answer brought nothing is asked for again, whole.
      if (first % kSegment != 0 || early.count(r.header("Range")) != 0) continue;
      runs += last - first + 1 > kSegment;
      EXPECT_LE(last - first + 1, 4 * kSegment) << "a run took more than its share: bytes " << first << "-" << last;
    }
    EXPECT_GE(runs, 1u) << "no request asked for several segments once the first answer was here";
    EXPECT_LE(withoutIfRange, 1u + 11u) << "a request that left once the validators were known lacks If-Range";
    ASSERT_TRUE(server.waitUntilNoBodyIsSent());
    uint64_t sent = 0;
    for (const auto& part : server.servedParts()) sent += part.sent;
    if (c.cutTheRun) {
      // What the cut answer brought is kept: the run asks on after it (the bytes the cut answer never
      // sent are asked for again, which costs nothing).
      EXPECT_LE(sent, c.size + 262144) << "bytes of the file were sent twice (more than a piece)";
    } else {
      EXPECT_EQ(asked, c.size) << "each byte asked for once";
      EXPECT_EQ(sent, c.size) << "bytes of the file were sent twice";
    }
  }
}

// The early requests are answered by another version of the file (its ETag changed after the first
// answer left): judged by the job that takes each, as its own request would be, they end the
// download as a changed file, with nothing of either version kept.
TEST_F(DownloadEngineTest, AnEarlyRequestAnsweredFromAnotherVersionEndsAsAChangedFile) {
  const std::string oldContent = TestContent(8 * kSegment);
  std::string newContent = oldContent;
  for (size_t i = kSegment; i < newContent.size(); i += 4096) newContent[i] = static_cast<char>(newContent[i] ^ 0x5a);
  EngineTestServer server;
  EngineTestServer::FileFaults f;
  // The first answer leaves a second after its request, long after the early requests.
  f.rangedDelayMs = 1000;
  server.addFile("/pkg/file.bin", oldContent, "\"v1\"", true, f);
  server.holdPartsButTheFirst();
  DownloadRun run(false);
  run.recorder.expected = oldContent;
  DownloadGlobalData& session = run.handle->manager()->session();
  session.earlyRequestWaitMicros.store(20000);
  auto started = std::async(std::launch::async, [&] { return run.start(Input(server.url("/pkg/file.bin"), 12)); });
  EXPECT_TRUE(WaitFor([&] { return server.heldGets() == 11; }, 10)) << server.heldGets();
  f.rangedDelayMs = 0;
  server.addFile("/pkg/file.bin", newContent, "\"v2\"", true, f);
  server.releaseHeld();
  ASSERT_EQ(started.get(), RIR_SUCCESS);
  ASSERT_TRUE(run.recorder.waitFinished());
  {
    std::lock_guard<std::mutex> lock(run.recorder.mutex);
    ASSERT_FALSE(run.recorder.errors.empty());
    EXPECT_EQ(run.recorder.errors[0].errorType, -55);
  }
  EXPECT_EQ(session.earlyRequestsSent.load(), 11u);
  EXPECT_EQ(run.recorder.count(IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE), 0);
  EXPECT_EQ(run.recorder.badSegments, 0) << "a segment of the new version was handed out";
  EXPECT_TRUE(WaitFor([&] { return run.state() == DOWNLOAD_STATE_FAILED; }));
  EXPECT_FALSE(Exists(Final()));
  EXPECT_FALSE(Exists(Temporary()));
}

// The file's first answer names its version by a strong entity tag and a date; every later part is a
// part of another version whose answer does not carry that tag: none, or its weak form. Such a part
// proves nothing of the version, whether its request carried If-Range (a server that ignores it)
// or left before the validators were known (a far server's early requests): the download ends as a
// changed file, with no byte of the other version kept.
TEST_F(DownloadEngineTest, APartThatDoesNotCarryTheFilesStrongTagGivesNoByte) {
  const std::string oldContent = TestContent(8 * kSegment);
  std::string newContent = oldContent;
  for (size_t i = 0; i < newContent.size(); i += 4096) newContent[i] = static_cast<char>(newContent[i] ^ 0x5a);
  const auto other = std::make_shared<const std::string>(newContent);
  struct Case {
    const char* name;
    const char* tag;  // what the other version's parts carry (empty: no validator)
    bool far;         // the first answer comes late: the next parts' requests leave before it
  } cases[] = {
      {"without validators, asked for with If-Range", "", false},
      {"with the weak form of the tag, asked for with If-Range", "W/\"v1\"", false},
      {"without validators, asked for before the first answer", "", true},
      {"with the weak form of the tag, asked for before the first answer", "W/\"v1\"", true},
  };
  for (const BufferMode& mode : kBufferModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ", " + c.name);
      EngineTestServer server;
      EngineTestServer::FileFaults f;
      f.headers["Last-Modified"] = "Mon, 01 Jan 2024 10:00:00 GMT";
      f.otherVersionParts = other;
      f.otherVersionPartTag = c.tag;
      // A far server: the first answer leaves well after the wait that tells a near one.
      if (c.far) f.rangedDelayMs = 200;
      server.addFile("/pkg/file.bin", oldContent, "\"v1\"", true, f);
      DownloadRun run(mode.segmentChecks);
      run.recorder.expected = oldContent;
      DownloadGlobalData& session = run.handle->manager()->session();
      if (c.far) session.earlyRequestWaitMicros.store(20000);
      ASSERT_EQ(run.start(Input(server.url("/pkg/file.bin"), 12)), RIR_SUCCESS);
      ASSERT_TRUE(run.recorder.waitFinished());
      {
        std::lock_guard<std::mutex> lock(run.recorder.mutex);
        ASSERT_FALSE(run.recorder.errors.empty());
        EXPECT_EQ(run.recorder.errors[0].errorType, -55);
      }
      size_t withIfRange = 0;
      for (const kivo::test::RecordedRequest& r : server.requests())
        withIfRange += r.method == "GET" && !r.header("If-Range").empty();
      if (c.far) {
        EXPECT_GT(session.earlyRequestsSent.load(), 0u);
      } else {
        EXPECT_GT(withIfRange, 0u) << "the parts asked for once the validators were known carry If-Range";
      }
      EXPECT_EQ(run.recorder.count(IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE), 0);
      EXPECT_EQ(run.recorder.badSegments, 0) << "a segment of the other version was handed out";
      EXPECT_TRUE(WaitFor([&] { return run.state() == DOWNLOAD_STATE_FAILED; }));
      EXPECT_FALSE(Exists(Final()));
      EXPECT_FALSE(Exists(Temporary()));
    }
  }
}

// The body of an upper part cut short: what it brought is kept (handed to the writer as a piece
// cut short), and the rest of the part is asked for from there.
TEST_F(DownloadEngineTest, AnUpperPartWhoseBodyIsCutIsFetchedAgain) {
  const std::string content = TestContent(5 * kWideSegment);
  EngineTestServer server;
  EngineTestServer::FileFaults f;
  f.throttle = 1 << 20;
  f.every = 1;
  f.after = 100000;
  f.times = 1;
  // Upper parts only (not the two-byte probe of the size).
  auto tracker = std::make_shared<UpperPartTracker>();
  f.cutWhen = [tracker](size_t first, size_t last) { return last - first > 2 && tracker->isUpperPart(first, last); };
  // The middle segments stay open until a part is split off (see the test above).
  f.holdBodyWhen = HoldsTheMiddleSegments;
  server.addFile("/pkg/file.bin", content, "\"t2\"", true, f);
  DownloadRun run(false);
  RIRInputStruct in = Input(server.url("/pkg/file.bin"), 4);
  in.preferences.segmentSize = kWideSegment;
  ASSERT_EQ(run.handle->initFileDownloader(in), RIR_SUCCESS);
  DownloadGlobalData& session = run.handle->manager()->session();
  ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return !UpperParts(server).empty(); }));
  server.releaseHeld();
  ASSERT_TRUE(run.recorder.waitFinished());
  ExpectWholeAndCountedOnce(run, session, content);
  const auto upper = UpperParts(server);
  ASSERT_FALSE(upper.empty());
  const auto parts = PartsAsked(server);
  const uint64_t cutAt = upper.front().first + f.after;
  EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [&](const auto& p) { return p.first == cutAt; }))
      << "the rest of the cut part was asked for from where its body ended";
  EXPECT_EQ(std::count(parts.begin(), parts.end(), upper.front()), 1) << "the cut part was asked for from its start again";
}

// A server may answer each range with a shorter part that says so (a valid 206 naming only the
// first piece and a half asked for, or only the first piece). A job that fails when such a body
// ends keeps everything the answer brought (a piece cut short too) and asks on after it, for a
// whole segment as for the upper part of a split one: starting its range over would meet the same
// short answer every time, and an answer of one piece would never get anywhere.
TEST_F(DownloadEngineTest, ShortPartAnswersGoOnAfterThePiecesAlreadyHandedOver) {
  struct Case {
    const char* name;
    uint64_t segmentSize;
    size_t size;
    bool upperPartsOnly;
    size_t throttle;
    size_t partCap;
  } cases[] = {
      // As many segments as threads: no thread is idle to split one (at the tail of a download a
      // job asks for its range two pieces at a time).
      {"whole segments", 8 * kSegment, 16 * kSegment, false, 0, kSegment + kSegment / 2},
      {"whole segments, one piece an answer", 8 * kSegment, 16 * kSegment, false, 0, kSegment},
      // The second wide segment, which the throttle keeps busy, is asked for in pieces (the first is
      // the download's first request, asked for whole), and the thread done with the first and the
      // short tail takes its upper part; only parts that start inside a segment are answered short
      // (the upper part, and the later requests of each job).
      {"the upper part of a split segment", 16 * kSegment, 32 * kSegment + 1000, true, 4 << 20,
       kSegment + kSegment / 2},
      {"the upper part of a split segment, one piece an answer", 16 * kSegment, 32 * kSegment + 1000, true, 4 << 20,
       kSegment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    const std::string content = TestContent(c.size);
    EngineTestServer server;
    EngineTestServer::FileFaults f;
    f.partCap = c.partCap;
    f.throttle = c.throttle;
    const uint64_t segmentSize = c.segmentSize;
    if (c.upperPartsOnly) f.capWhen = [segmentSize](size_t first, size_t) { return first % segmentSize != 0; };
    server.addFile("/pkg/file.bin", content, "\"c1\"", true, f);
    DownloadRun run(false);
    run.recorder.expected = content;
    RIRInputStruct in = Input(server.url("/pkg/file.bin"), 2);
    in.preferences.segmentSize = c.segmentSize;
    ASSERT_EQ(run.handle->initFileDownloader(in), RIR_SUCCESS);
    DownloadGlobalData& session = run.handle->manager()->session();
    ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
    ASSERT_TRUE(run.recorder.waitFinished());
    ExpectWholeAndCountedOnce(run, session, content);
    EXPECT_EQ(session.bytesWritten.load(), content.size());
    // The range that got the first short answer was asked on after every piece of that answer.
    const auto parts = PartsAsked(server);
    uint64_t firstShort = UINT64_MAX;
    for (const auto& [first, last] : parts)
      if (last - first + 1 > f.partCap && (!f.capWhen || f.capWhen(first, last))) {
        firstShort = first;
        break;
      }
    ASSERT_NE(firstShort, UINT64_MAX) << "a range was answered short";
    const auto next = [&](const auto& part) { return part.first == firstShort + c.partCap; };
    EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), next)) << "asked on after what the short answer brought";
  }
}

TEST_F(DownloadEngineTest, ADownloadPausedWhileItsTailIsSplitGoesOnWithEachPart) {
  const std::string content = TestContent(5 * kWideSegment);
  EngineTestServer server;
  EngineTestServer::FileFaults slow;
  slow.throttle = 1 << 20;
  // The middle segments stay open until the pause (see TheTailOfASegmentedDownloadIsSharedWithIdleThreads):
  // the download is paused with a segment split.
  slow.holdBodyWhen = HoldsTheMiddleSegments;
  server.addFile("/pkg/file.bin", content, "\"t4\"", true, slow);
  DownloadRun run(false);
  RIRInputStruct in = Input(server.url("/pkg/file.bin"), 4);
  in.preferences.segmentSize = kWideSegment;
  ASSERT_EQ(run.handle->initFileDownloader(in), RIR_SUCCESS);
  DownloadGlobalData& session = run.handle->manager()->session();
  // Short reads: the pause does not wait out a long read of the held answer.
  session.readSliceMilliseconds.store(50);
  ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return !UpperParts(server).empty(); }));
  ASSERT_EQ(run.handle->pauseDownload(), RIR_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return run.recorder.lastProgressState() == 1; }));
  server.releaseHeld();
  const size_t asked = PartsAsked(server).size();
  ASSERT_EQ(run.handle->resumeDownload(), RIR_SUCCESS);
  ASSERT_TRUE(run.recorder.waitFinished());
  ExpectWholeAndCountedOnce(run, session, content);
  const auto parts = PartsAsked(server);
  for (size_t i = asked; i < parts.size(); ++i)
    EXPECT_EQ(parts[i].first / kWideSegment, parts[i].second / kWideSegment) << "each part goes on in its segment";
}

TEST_F(DownloadEngineTest, AStoppedSplitSegmentRecordsOnlyItsBytesFromTheStartAndResumesWhole) {
  // Three segments on two threads; the second one's connection stalls after its first piece, so the
  // thread done with the first and the short third segment takes the second one's upper part and
  // writes it. The state file still records only the first piece: the bytes between are not on
  // disk. (The first segment is the download's first request, asked for whole: nothing of it is
  // left to split.) The throttle keeps the link's measured rate low, so the second segment is
  // asked for in pieces.
  const std::string content = TestContent(2 * kWideSegment + kSegment);
  uint64_t missing = 0;
  EngineTestServer server;
  {
    EngineTestServer::FileFaults f;
    f.every = 1;
    f.after = kSegment + 40000;
    f.times = 1;
    f.stall = true;
    f.throttle = 8 << 20;
    f.cutWhen = [](size_t first, size_t) { return first == kWideSegment; };
    server.addFile("/pkg/file.bin", content, "\"t3\"", true, f);
    DownloadRun run(false);
    RIRInputStruct in = Input(server.url("/pkg/file.bin"), 2);
    in.preferences.segmentSize = kWideSegment;
    ASSERT_EQ(run.handle->initFileDownloader(in), RIR_SUCCESS);
    // Short reads: the stop does not wait out a long read of the stalled connection.
    run.handle->manager()->session().readSliceMilliseconds.store(50);
    ASSERT_EQ(run.handle->startDownload(), RIR_SUCCESS);
    const std::string state = Temporary() + ".qrmd";
    auto onDisk = [&](uint64_t from, uint64_t to) {
      return ReadWholeFile(Temporary()).compare(from, to - from, content, from, to - from) == 0;
    };
    ASSERT_TRUE(WaitFor([&] { return !UpperParts(server).empty(); })) << "the stalled segment was split";
    // Where it was split depends on how far the stalled connection had come by then.
    const uint64_t split = UpperParts(server).front().first;
    ASSERT_GT(split, kWideSegment + kSegment);
    ASSERT_TRUE(WaitFor([&] {
      return onDisk(0, kWideSegment + kSegment) && onDisk(split, content.size()) &&
             RecordOf(state, 0) == kWideSegment && RecordOf(state, 1) == kSegment && RecordOf(state, 2) == kSegment;
    })) << "the upper part of the stalled segment was written";
    const auto upper = UpperParts(server);
    ASSERT_EQ(upper.size(), 1u);
    EXPECT_EQ(upper.front().second, 2 * kWideSegment - 1);
    run.close();
    EXPECT_EQ(RecordOf(state, 1), kSegment) << "the upper part's bytes are not recorded on their own";
    missing = MissingBytes(state, content.size(), kWideSegment);
    EXPECT_EQ(missing, kWideSegment - kSegment);
  }
  server.addFile("/pkg/file.bin", content, "\"t3\"");
  const size_t before = PartsAsked(server).size();
  DownloadRun run(false);
  RIRInputStruct in = Input(server.url("/pkg/file.bin"), 2);
  in.preferences.segmentSize = kWideSegment;
  ASSERT_EQ(run.start(in), RIR_SUCCESS);
  ASSERT_TRUE(run.recorder.waitFinished());
  EXPECT_TRUE(run.recorder.errors.empty());
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  EXPECT_EQ(run.recorder.lastProgressBytes(), content.size());
  const auto parts = PartsAsked(server);
  ASSERT_GT(parts.size(), before);
  for (size_t i = before; i < parts.size(); ++i)
    EXPECT_GE(parts[i].first, kWideSegment + kSegment) << "the recorded piece is kept";
}

}  // namespace
