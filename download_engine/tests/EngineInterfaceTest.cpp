#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "download_engine/RIRFileDownloadHandle.h"
#include "download_engine/RIRLogger.h"
#include "platform/ConsoleUser.h"
#include "support/EngineTestServer.h"
#include "support/FakeClock.h"
#include "support/Sandbox.h"
#include "support/SilentServer.h"

using kivo::test::EngineTestServer;
using kivo::test::TestContent;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Call {
  IRirIntercept::InterceptType type;
  std::string text;
  unsigned size;
};

class RecordingIntercept : public IRirIntercept {
 public:
  int32_t execute(InterceptType type, const void* data, unsigned int size) override {
    calls.push_back({type, data ? std::string(static_cast<const char*>(data), size) : std::string(), size});
    return 0;
  }
  std::vector<Call> calls;
};

class EngineInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("http_proxy"); unsetenv("https_proxy"); unsetenv("all_proxy"); }
  void TearDown() override { rirLogger::closeLogger(); }
  kivo::test::Sandbox sandbox;
};

TEST_F(EngineInterfaceTest, LibraryReferenceAndHandleLifecycle) {
  RIRLibraryStruct* ref = nullptr;
  ASSERT_EQ(createRIRLibRef(ref), RIR_SUCCESS);
  ASSERT_NE(ref, nullptr);
  RIRLibraryStruct* same = ref;
  EXPECT_EQ(createRIRLibRef(ref), RIR_ALREADY_DONE);
  EXPECT_EQ(ref, same);

  RIRLibraryStruct* none = nullptr;
  RIRFileDownloadHandle* handle = nullptr;
  EXPECT_EQ(createFileDownloader(none, handle), RIR_INVALID_PARAM);
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(createFileDownloader(ref, handle), RIR_SUCCESS);
  RIRFileDownloadHandle* first = handle;
  EXPECT_EQ(createFileDownloader(ref, handle), RIR_ALREADY_DONE);
  EXPECT_EQ(handle, first);

  EXPECT_EQ(closeFileDownloader(handle), RIR_SUCCESS);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(closeFileDownloader(handle), RIR_INVALID_PARAM);
  EXPECT_EQ(closeRIRLibRef(ref), RIR_SUCCESS);
  EXPECT_EQ(ref, nullptr);
  EXPECT_FALSE(rirLogger::isInitialised());
  EXPECT_EQ(closeRIRLibRef(ref), RIR_INVALID_PARAM);
  EXPECT_FALSE(rirLogger::isInitialised()) << "the log is closed also for a null reference";
}

TEST_F(EngineInterfaceTest, EngineLogIsWrittenPrivatelyInTheUsersLogFolder) {
  RIRLibraryStruct* ref = nullptr;
  ASSERT_EQ(createRIRLibRef(ref), RIR_SUCCESS);
  const std::string folder = sandbox.home() + "/Library/Logs/Nimbrel/ZNB/ZubroDownload";
  EXPECT_EQ(rirLogger::logFolderPath(), folder);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  closeRIRLibRef(ref);
  const std::string log = ReadFile(folder + "/ZIV.log");
  EXPECT_NE(log.find("*******************start of Download****************"), std::string::npos);
  EXPECT_NE(log.find("ZEZ Version is 5.6.0.13"), std::string::npos);
  EXPECT_NE(log.find("*******************End****************"), std::string::npos);
  // Closing twice is harmless; logging after the close opens the log again.
  rirLogger::closeLogger();
  EXPECT_NE(rirLogger::getCurrentLogger(), nullptr);
  EXPECT_TRUE(rirLogger::isInitialised());
}

// An elevated engine (root working for the console user) makes the log folders for that user: every
// folder from Library down, and the log, belong to the user.
TEST_F(EngineInterfaceTest, ElevatedEngineMakesTheLogFoldersForTheConsoleUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  ASSERT_EQ(chmod(sandbox.base().c_str(), 0755), 0);
  ASSERT_EQ(chown(sandbox.home().c_str(), nobody->uid, nobody->gid), 0);
  kivo::platform::ConsoleUser user = *nobody;
  user.home = sandbox.home();
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(user));
  rirLogger::closeLogger();
  rirLogger::initLogger();
  std::string path = sandbox.home();
  for (const char* name : {"Library", "Logs", "Nimbrel", "ZNB", "ZubroDownload", "ZIV.log"}) {
    path += std::string("/") + name;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, user.uid) << path;
    EXPECT_EQ(st.st_gid, user.gid) << path;
  }
  rirLogger::closeLogger();
}

TEST_F(EngineInterfaceTest, HandleOperationsBeforeAndAfterInit) {
  RIRFileDownloadHandle handle;
  ErrorStruct error;
  uint64_t size = 0;
  bool ranges = false;
  EXPECT_EQ(handle.startDownload(), RIR_NOT_INITIALIZED);
  EXPECT_EQ(handle.pauseDownload(), RIR_NOT_INITIALIZED);
  EXPECT_EQ(handle.getFileSize(size, ranges), RIR_NOT_INITIALIZED);
  EXPECT_EQ(handle.setPreference(RIRPrefStruct{}), RIR_NOT_INITIALIZED);
  handle.getLastError(error);
  EXPECT_EQ(error.errorType, -10);
  EXPECT_EQ(error.message, "download yet not initialized");

  RIRInputStruct bad;
  bad.serverfullpath = "http://127.0.0.1/dir/";
  EXPECT_EQ(handle.initFileDownloader(bad), RIR_FAILURE);
  handle.getLastError(error);
  EXPECT_EQ(error.errorType, -10);
  EXPECT_EQ(error.message, "Input parameter structure contains invalid values as preference");

  RIRInputStruct input;
  input.serverfullpath = "http://127.0.0.1:9/dir/file.bin";
  input.targetFolder = sandbox.base();
  ASSERT_EQ(handle.initFileDownloader(input), RIR_SUCCESS);
  EXPECT_EQ(handle.initFileDownloader(input), RIR_ALREADY_DONE);
  EXPECT_EQ(handle.manager()->getRIRPreference().threadCount, 12u) << "threadCount 0 keeps the default";
  EXPECT_EQ(handle.pauseDownload(), RIR_NOT_DOWNLOADING);
  EXPECT_EQ(handle.resumeDownload(), RIR_SUCCESS);
  EXPECT_EQ(handle.setPreference(RIRPrefStruct{}), RIR_SUCCESS);
  // Nothing listens on the port: the size query gives up after its retries and nothing is created.
  {
    kivo::test::FakeClock clock;
    EXPECT_EQ(handle.startDownload(), RIR_FAILURE);
  }
  handle.getLastError(error);
  EXPECT_EQ(error.errorType, -45);
  struct stat st;
  EXPECT_NE(stat((sandbox.base() + "/file.bin.qrmdownload").c_str(), &st), 0);
  EXPECT_EQ(handle.closeDownloader(), RIR_SUCCESS);
  EXPECT_EQ(handle.startDownload(), RIR_NOT_INITIALIZED);
}

TEST_F(EngineInterfaceTest, FileSizeQueryRaisesTheETagCallbackOnce) {
  EngineTestServer server;
  server.addFile("/pkg/file.bin", TestContent(4096), "\"tag-7\"");
  RIRFileDownloadHandle handle;
  RecordingIntercept etag, progress;
  handle.registerIntercept(IRirIntercept::INTERCEPT_ETAG, &etag);
  handle.registerIntercept(IRirIntercept::INTERCEPT_PROGRESS, &progress);
  EXPECT_EQ(handle.registerIntercept(IRirIntercept::INTERCEPT_ERROR, nullptr), RIR_SUCCESS);
  RIRInputStruct input;
  input.serverfullpath = server.url("/pkg/file.bin");
  input.targetFolder = sandbox.base();
  ASSERT_EQ(handle.initFileDownloader(input), RIR_SUCCESS);
  uint64_t size = 0;
  bool ranges = false;
  ASSERT_EQ(handle.getFileSize(size, ranges), RIR_SUCCESS);
  EXPECT_EQ(size, 4096u);
  EXPECT_TRUE(ranges);
  ASSERT_EQ(handle.getFileSize(size, ranges), RIR_SUCCESS);
  ASSERT_EQ(etag.calls.size(), 1u);
  const std::string text = "The value of ETAG for the file is \"tag-7\"";
  EXPECT_EQ(etag.calls[0].text, text);
  EXPECT_EQ(etag.calls[0].size, text.size());
  EXPECT_TRUE(progress.calls.empty());
}

TEST_F(EngineInterfaceTest, FileSizeQueryFailures) {
  kivo::test::FakeClock clock;
  EngineTestServer server;
  server.addStatus("/missing.bin", 404);
  server.addStatus("/busy.bin", 503);
  server.addFile("/noranges.bin", TestContent(100), "\"n\"", false);
  struct Case {
    const char* path;
    rir_status status;
    int32_t errorType;
    size_t requests;
    bool ranges;
  } cases[] = {
      // The first part's GET, whose error tells nothing of the file; then the size query.
      {"/missing.bin", RIR_JOB_FAILURE, -4, 1 + 1, false},
      {"/busy.bin", RIR_JOB_FAILURE, -40, 1 + 5, false},  // retried five times
      {"/noranges.bin", RIR_SUCCESS, 0, 1, false},  // the first part's answer is the whole file
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const size_t before = server.requestCount();
    RIRFileDownloadHandle handle;
    RIRInputStruct input;
    input.serverfullpath = server.url(k.path);
    input.targetFolder = sandbox.base();
    // The requests are counted: a loaded machine's slow loopback answer is no far server's, whose
    // download asks for its next segments while the first answer is awaited.
    handle.manager()->session().earlyRequestWaitMicros.store(UINT64_MAX);
    ASSERT_EQ(handle.initFileDownloader(input), RIR_SUCCESS);
    uint64_t size = 0;
    bool ranges = true;
    EXPECT_EQ(handle.getFileSize(size, ranges), k.status);
    EXPECT_EQ(server.requestCount() - before, k.requests);
    if (k.status == RIR_SUCCESS) {
      EXPECT_EQ(ranges, k.ranges);
    } else {
      ErrorStruct error;
      handle.getLastError(error);
      EXPECT_EQ(error.errorType, k.errorType);
    }
  }
}

// A server that takes the request and never answers holds the size for minutes (the first part's
// wait, then HEAD requests that each wait up to two minutes). A close from another thread ends that
// request at once, so that a client that stops (the person's cancel, an interrupt) is not kept
// waiting; and the handle can be used again afterwards.
TEST_F(EngineInterfaceTest, ACloseFromAnotherThreadEndsASizeRequestThatGetsNoAnswer) {
  kivo::test::SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  RIRFileDownloadHandle handle;
  RIRInputStruct input;
  input.serverfullpath = silent.url("/pkg/file.bin");
  input.targetFolder = sandbox.base();
  ASSERT_EQ(handle.initFileDownloader(input), RIR_SUCCESS);
  std::promise<rir_status> asked;
  std::future<rir_status> sized = asked.get_future();
  std::thread sizer([&] {
    uint64_t size = 0;
    bool ranges = false;
    asked.set_value(handle.getFileSize(size, ranges));
  });
  ASSERT_TRUE(silent.waitForRequests(1, std::chrono::seconds(60)));
  std::thread closer([&] { handle.closeDownloader(); });
  // Far less than the request's own time-outs: a generous bound for a loaded machine.
  const bool ended = sized.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  silent.stop();  // with the request still open, its connection ends now
  closer.join();
  sizer.join();
  EXPECT_TRUE(ended) << "the size request held the close until its answer or its time-out";
  EXPECT_NE(sized.get(), RIR_SUCCESS);

  EngineTestServer server;
  server.addFile("/pkg/file.bin", TestContent(4096), "\"again\"");
  input.serverfullpath = server.url("/pkg/file.bin");
  ASSERT_EQ(handle.initFileDownloader(input), RIR_SUCCESS);
  uint64_t size = 0;
  bool ranges = false;
  EXPECT_EQ(handle.getFileSize(size, ranges), RIR_SUCCESS) << "a close leaves no request stopped behind it";
  EXPECT_EQ(size, 4096u);
}

TEST_F(EngineInterfaceTest, ProxyCredentialsNeverReachTheLog) {
  EngineTestServer proxy;
  proxy.addFile("/file.bin", TestContent(10));
  proxy.requireProxyCredentials("bob", "Pa55-w0rd-secret");
  setenv("http_proxy", ("http://bob:Pa55-w0rd-secret@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  RIRLibraryStruct* ref = nullptr;
  createRIRLibRef(ref);
  RIRFileDownloadHandle handle;
  RIRInputStruct input;
  input.serverfullpath = "http://127.0.0.1:9/file.bin";
  input.targetFolder = sandbox.base();
  input.preferences.proxyUserName = "DOM\\bob";
  input.preferences.proxyPassword = "Pa55-w0rd-secret";
  ASSERT_EQ(handle.initFileDownloader(input), RIR_SUCCESS);
  uint64_t size = 0;
  bool ranges = false;
  EXPECT_EQ(handle.getFileSize(size, ranges), RIR_SUCCESS);
  EXPECT_EQ(size, 10u);
  closeRIRLibRef(ref);
  unsetenv("http_proxy");
  const std::string log = ReadFile(rirLogger::logFilePath());
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find("Pa55-w0rd-secret"), std::string::npos);
}

// The address to download is logged without its query values: a signed address's signature does
// not reach the log whatever its name.
TEST_F(EngineInterfaceTest, SignedAddressesAreLoggedWithoutTheirQueryValues) {
  RIRLibraryStruct* ref = nullptr;
  createRIRLibRef(ref);
  RIRFileDownloadHandle handle;
  RIRInputStruct input;
  input.serverfullpath = "https://127.0.0.1:9/pkg/KX1.zip?Expires=1&X-Goog-Signature=SECRETSIG1";
  input.targetFolder = sandbox.base();
  ASSERT_EQ(handle.initFileDownloader(input), RIR_SUCCESS);
  closeRIRLibRef(ref);
  const std::string log = ReadFile(rirLogger::logFilePath());
  EXPECT_EQ(log.find("SECRETSIG1"), std::string::npos) << log;
  EXPECT_NE(log.find("The file to be downloaded is https://127.0.0.1:9/pkg/KX1.zip?Expires=***&X-Goog-Signature=***"),
            std::string::npos)
      << log;
}

}  // namespace
