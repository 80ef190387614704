// Package workflows against the scripted engine: results of the handle's operations, the state
// sequences, progress, error records, client actions, restarts, working folders and destruction.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "KivoUtils/LogEntry.h"
#include "KivoUtils/ValidatorBase.h"
#include "package_manager/AssetDownloadHandle.h"
#include "package_manager/AssetDownloadManager.h"
#include "package_manager/FileDownloader.h"
#include "platform/ConsoleUser.h"
#include "support/FakeEngine.h"
#include "support/HeldLoginUserSwitch.h"
#include "support/Sandbox.h"
#include "support/Signing.h"
#include "support/Workflow.h"

using namespace kivo::test;
using namespace zubro::PackageDownloadManager;

namespace {

// A file that cannot be opened reads as an empty string, since the iterators of a failed stream
// are at the end from the start. A missing file therefore shows up as a failed comparison with the
// expected content, not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses lstat, so a link counts as existing even when its target is gone. Any lstat error, a
// missing parent folder for example, reads as "does not exist".
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

ErrorStruct EngineError(int32_t type, uint64_t code, bool resumable) {
  ErrorStruct error;
  error.errorType = type;
  error.extendedErrorCode = code;
  error.isResumable = resumable;
  return error;
}

// Handles are locals of the test bodies, so they are destroyed before TearDown looks at the
// engine. The members go in reverse order, the engine before the sandbox.
class PackageWorkflowTest : public ::testing::Test {
 protected:
  // Names the output folder but does not make it, so a one-file workflow that writes there has to
  // create it itself.
  void SetUp() override { folder = sandbox.base() + "/out"; }
  // Runs after the test body has returned, also after a failed ASSERT, so a live download counted
  // here was left open by a destroyed handle.
  void TearDown() override { EXPECT_EQ(engine.liveDownloads.load(), 0) << "every engine download is closed"; }

  // The resulting string is both the key of the engine's script and the value later compared with
  // the requested path, so a test must use the same name in both places.
  std::string Url(const std::string& name) { return "https://pkg.test/packages/" + name; }

  Sandbox sandbox;
  FakeEngine engine;
  std::string folder;
};

// ---- Operation results ----

TEST_F(PackageWorkflowTest, InputRulesAndOperationsBeforeInitialize) {
  // Types 0 and 1 need a URL, types 2 and 3 need the manifest text instead: a URL does not make up
  // for missing text, and text needs no URL. A location is asked for too. A type outside 0 to 3 is
  // still accepted, here 7 with a URL and a location.
  struct Case {
    const char* name;
    int32_t type;
    const char* url;
    const char* location;
    const char* data;
    int32_t result;
  } cases[] = {
      {"one file with URL and location", 1, "https://h/f", "/x", "", 0},
      {"no location", 1, "https://h/f", "", "", -10},
      {"no URL", 1, "", "/x", "", -10},
      {"manifest URL", 0, "https://h/m.xml", "/x", "", 0},
      {"manifest text without URL", 2, "", "/x", "<manifest/>", 0},
      {"manifest text missing", 2, "https://h/m", "/x", "", -10},
      {"overlapped without text", 3, "", "/x", "", -10},
      {"unlisted type", 7, "https://h/f", "/x", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssetDownloadHandle handle;
    VEZInputStruct input;
    input.assetInfo.workflowType = c.type;
    input.assetInfo.initiatorURL = c.url;
    input.assetInfo.operationLocation = c.location;
    input.assetInfo.initiatorData = c.data;
    EXPECT_EQ(handle.initialize(input), c.result);
    // A refused input must leave the handle uninitialised, which each operation answers with -40.
    // Accepted rows are not started, because their location lies outside the sandbox and a start
    // sets up folders.
    if (c.result != 0) {
      EXPECT_EQ(handle.startWorkflow(), -40);
      EXPECT_EQ(handle.resumeWorkflow(), -40);
      EXPECT_EQ(handle.closeWorkflow(), -40);
    }
  }
  // A handle that was never initialised still answers its queries with 0 and the starting values.
  // The percentage starts at -1, so a client can tell "nothing reported yet" from a real 0.
  AssetDownloadHandle handle;
  VEZProgressStruct progress;
  VEZErrorStruct error;
  EXPECT_EQ(handle.getCurrentProgress(progress), 0);
  EXPECT_EQ(progress.percentage, -1);
  EXPECT_EQ(progress.totalSize, 0u);
  EXPECT_EQ(progress.vezState, IDLE);
  EXPECT_EQ(progress.extractedBytes, 0u);
  EXPECT_EQ(handle.getCurrentError(error), 0);
  EXPECT_EQ(error.errorType, 0);
  EXPECT_EQ(handle.setDownloadPreference(RIRPrefStruct{}), 0) << "needs no initialisation";
}

// What the package manager wrote through the process's log function, as "<level> <component>: <text>"
// (its own lines only).
std::vector<std::string>& LoggedLines() {
  static std::vector<std::string> lines;
  return lines;
}

// The function is handed to SetLogger as a plain pointer through a cast, so the compiler does not
// check its signature: a change to the logger's parameter list must be made here by hand. Text
// longer than 1023 characters is cut by vsnprintf.
int64_t RecordLine(int32_t level, const char*, const char* component, const char*, const char*, const char* format,
                   ...) {
  va_list args;
  va_start(args, format);
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The null test must come first, since a std::string cannot be built from a null pointer. Lines
  // of other components are dropped so that the tests can compare the whole list exactly.
  if (component != nullptr && std::string(component) == "PackageDownloadManager")
    LoggedLines().push_back(std::to_string(level) + " " + component + ": " + text);
  return 0;
}

// Refused inputs and starts say why in the log; the results stay those of the handle's table.
TEST_F(PackageWorkflowTest, RefusedInputsAndStartsAreLogged) {
  LoggedLines().clear();
  // The logger is set for the whole process, not for one handle, so the test takes it off again at
  // its end.
  KivoUtils::SetLogger(reinterpret_cast<void*>(&RecordLine), nullptr);
  struct Case {
    const char* name;
    int32_t type;
    const char* url;
    const char* location;
    const char* data;
    const char* line;
  } cases[] = {
      {"no location", 1, "https://h/f", "", "", "Failed to Init VEZ instance as the operation URL is empty"},
      {"no URL", 0, "", "/x", "", "Failed to Init VEZ instance as the initiator URL is empty"},
      {"manifest text missing", 3, "https://h/m", "/x", "", "Failed to Init VEZ instance as the initiator data is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list outlives each case. Without clearing it, the exact comparison below would also see
    // the lines of the cases before.
    LoggedLines().clear();
    AssetDownloadHandle handle;
    VEZInputStruct input;
    input.assetInfo.workflowType = c.type;
    input.assetInfo.initiatorURL = c.url;
    input.assetInfo.operationLocation = c.location;
    input.assetInfo.initiatorData = c.data;
    EXPECT_EQ(handle.initialize(input), -10);
    // Comparing the whole list checks three things at once: that exactly one line was written,
    // that its level is 50, and its text.
    EXPECT_EQ(LoggedLines(), std::vector<std::string>{std::string("50 PackageDownloadManager: ") + c.line});
  }
  {
    SCOPED_TRACE("a second start while the first runs");
    FakeScript script;
    script.content = std::string(2000, 'd');
    // A manual script holds the download until the test finishes it, so the first run is certain
    // to be under way when the second start is tried.
    script.manual = true;
    engine.script(Url("r.bin"), script);
    AssetDownloadHandle handle;
    ASSERT_EQ(handle.initialize(SingleFileInput(Url("r.bin"), folder)), 0);
    LoggedLines().clear();
    ASSERT_EQ(handle.startWorkflow(), 0);
    EXPECT_TRUE(LoggedLines().empty());
    EXPECT_EQ(handle.startWorkflow(), 30);
    EXPECT_EQ(LoggedLines(),
              std::vector<std::string>{"50 PackageDownloadManager: VEZ is either running already or closed"});
    EXPECT_EQ(handle.closeWorkflow(), 0);
  }
  {
    SCOPED_TRACE("a start whose folder cannot be made");
    // A plain file stands where a parent folder is needed, so creating "sub" below it fails for
    // root as well, which a read-only folder would not ensure.
    const std::string file = sandbox.base() + "/a-file";
    std::ofstream(file) << "x";
    AssetDownloadHandle handle;
    ASSERT_EQ(handle.initialize(SingleFileInput(Url("x.bin"), file + "/sub")), 0);
    LoggedLines().clear();
    EXPECT_EQ(handle.startWorkflow(), -1);
    EXPECT_EQ(LoggedLines(),
              std::vector<std::string>{"50 PackageDownloadManager: Failed to set up the folders of the workflow"});
  }
  // Takes the recorder off, so that the lines of later tests are not collected into the shared
  // list.
  KivoUtils::SetLogger(nullptr, nullptr);
}

// Threads started by one thread of the test can be made to fail to start, as on a system out of
// threads.
std::mutex gThreadStartFaultMutex;
// Holds the thread whose thread starts are to fail. A default-constructed id equals that of no
// running thread and so means the fault is off. Read and written under the mutex above, because
// the replaced pthread_create may be called from several threads at once.
std::thread::id gThreadStartFaultOn;

// Switches the fault on for the constructing thread while the object lives; threads started by
// other threads are not affected. There is one slot for the whole process, so instances must not
// be nested or used on two threads together: the first destructor would switch the fault off for
// both.
class ThreadStartsFailHere {
 public:
  ThreadStartsFailHere() {
    std::lock_guard<std::mutex> lock(gThreadStartFaultMutex);
    gThreadStartFaultOn = std::this_thread::get_id();
  }
  ~ThreadStartsFailHere() {
    std::lock_guard<std::mutex> lock(gThreadStartFaultMutex);
    gThreadStartFaultOn = std::thread::id();
  }
};

}  // namespace

// Takes the place of the C library's function for the whole test program, because a definition in
// the executable is found first by the dynamic linker. It has to stand outside the unnamed
// namespace, whose names have internal linkage. Callers using std::thread see a non-zero result as
// a std::system_error.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT looks for the next definition after this object, which is the real one; an ordinary
  // lookup could find this function again and recurse without end. Being static, the lookup is
  // done once, at the first call.
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pthread_create"));
  {
    // The inner block ends the lock before the real function is called, so thread creation itself
    // does not run under the mutex.
    std::lock_guard<std::mutex> lock(gThreadStartFaultMutex);
    // pthread_create reports failure through its return value, not errno, and EAGAIN is its code
    // for a system out of resources.
    if (gThreadStartFaultOn == std::this_thread::get_id()) return EAGAIN;
  }
  return real(thread, attr, start, arg);
}

namespace {

// A start whose manager thread cannot be started answers -1, says why, and leaves the workflow as it
// was: nothing runs, and a later start runs it.
TEST_F(PackageWorkflowTest, AStartWhoseThreadCannotRunLeavesTheWorkflowForALaterStart) {
  FakeScript script;
  script.content = std::string(3000, 't');
  engine.script(Url("t.bin"), script);
  AssetDownloadHandle handle;
  ASSERT_EQ(handle.initialize(SingleFileInput(Url("t.bin"), folder)), 0);
  LoggedLines().clear();
  KivoUtils::SetLogger(reinterpret_cast<void*>(&RecordLine), nullptr);
  {
    // The scope holds just the one start, so the later start in this test gets its thread as
    // usual.
    ThreadStartsFailHere fault;
    EXPECT_EQ(handle.startWorkflow(), -1);
  }
  KivoUtils::SetLogger(nullptr, nullptr);
  EXPECT_EQ(LoggedLines(),
            std::vector<std::string>{"50 PackageDownloadManager: Failed to run the thread for the workflow"});
  // The failed start has to be undone completely: the state is back at IDLE, no manager thread is
  // counted and the engine was asked for nothing.
  VEZProgressStruct progress;
  handle.getCurrentProgress(progress);
  EXPECT_EQ(progress.vezState, IDLE);
  EXPECT_EQ(AssetDownloadManager::runningManagerThreads(), 0);
  EXPECT_TRUE(engine.inputs().empty());

  // Had the failed start left the workflow marked as running, this call would answer 30, as a
  // second start during a run does.
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}), COMPLETE);
  EXPECT_EQ(ReadFile(folder + "/t.bin"), script.content);
}

TEST_F(PackageWorkflowTest, AnUnlistedTypeCompletesAtItsFirstTickAndAStartAfterCompletionEndsAtOnce) {
  AssetDownloadHandle handle;
  VEZInputStruct input = SingleFileInput(Url("x.bin"), folder);
  // The workflow types in use are 0 to 3. For 7 there is nothing to fetch, so the workflow reaches
  // COMPLETE without even creating the engine's library.
  input.assetInfo.workflowType = 7;
  ASSERT_EQ(handle.initialize(input), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  EXPECT_EQ(WaitForState(handle, {COMPLETE}), COMPLETE);
  EXPECT_EQ(engine.libraryCreates.load(), 0) << "no download was made";
  EXPECT_EQ(handle.closeWorkflow(), 0);
  VEZProgressStruct progress;
  handle.getCurrentProgress(progress);
  EXPECT_EQ(progress.vezState, COMPLETE) << "closing a complete workflow changes nothing";
  // COMPLETE does not count as running, so the start is accepted with 0 instead of 30. A resume is
  // refused, because the workflow is not paused.
  EXPECT_EQ(handle.startWorkflow(), 0);
  EXPECT_EQ(WaitForState(handle, {COMPLETE}), COMPLETE);
  EXPECT_EQ(handle.resumeWorkflow(), -1);
}

// ---- One file ----

TEST_F(PackageWorkflowTest, OneFileIsDownloadedIntoTheOperationLocation) {
  const std::string content(300000, 'k');
  FakeScript script;
  script.content = content;
  engine.script(Url("tool.bin"), script);
  RecordingIntercept intercept;
  AssetDownloadHandle handle;
  // Neither "out" nor the two levels below it exist yet, so the start has to make a chain of
  // folders, not a single one.
  VEZInputStruct input = SingleFileInput(Url("tool.bin"), folder + "/made/here");
  // Differs from the download URL on purpose: with equal URLs the checks of the engine's input
  // could not tell whether the two fields were mixed up.
  input.assetInfo.headCallURL = Url("tool.bin?head");
  input.assetInfo.intercept = &intercept;
  input.downloadPreference.customHttpHeaders["X-Api-Key"] = "k1";
  ASSERT_EQ(handle.initialize(input), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  EXPECT_EQ(handle.startWorkflow(), 30) << "already running";
  ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}), COMPLETE);

  EXPECT_EQ(ReadFile(folder + "/made/here/tool.bin"), content) << "the missing folder was made";
  VEZProgressStruct progress;
  VEZErrorStruct error;
  handle.getCurrentProgress(progress);
  handle.getCurrentError(error);
  EXPECT_EQ(progress.percentage, 100);
  EXPECT_EQ(progress.totalSize, 0u) << "stays 0 for one file";
  EXPECT_EQ(error.errorType, 0);
  EXPECT_EQ(error.errorString, "");
  EXPECT_EQ(error.errorURL, "");
  {
    // The intercept's list is filled by the workflow's reports, so it is read under the
    // intercept's own mutex. is_sorted allows repeats: a percentage may be reported twice, but it
    // must not drop.
    std::lock_guard<std::mutex> lock(intercept.mutex);
    ASSERT_FALSE(intercept.percentages.empty());
    EXPECT_TRUE(std::is_sorted(intercept.percentages.begin(), intercept.percentages.end()));
    EXPECT_EQ(intercept.percentages.back(), 100);
  }

  // One entry is kept for each engine download asked for, so a size of 1 also shows that the
  // separate head-call URL did not lead to a second download.
  const auto inputs = engine.inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].serverfullpath, Url("tool.bin"));
  EXPECT_EQ(inputs[0].serverfullpathForHeadCall, Url("tool.bin?head"));
  EXPECT_EQ(inputs[0].targetFolder, folder + "/made/here");
  EXPECT_EQ(inputs[0].targetFileName, "tool.bin");
  EXPECT_EQ(inputs[0].preferences.customHttpHeaders.at("X-Api-Key"), "k1");
  EXPECT_TRUE(inputs[0].resumeEnabled);
  // The reference lasts as long as the handle, not just as long as the download: it is still held
  // after COMPLETE and drops to 0 when the handle is destroyed.
  EXPECT_EQ(FileDownloader::libraryReferenceCount(), 1) << "the handle's downloader holds its reference";
}

TEST_F(PackageWorkflowTest, ProgressFollowsTheDownloadAndNeverFalls) {
  FakeScript script;
  script.content = std::string(1000, 'p');
  script.manual = true;
  engine.script(Url("p.bin"), script);
  AssetDownloadHandle handle;
  ASSERT_EQ(handle.initialize(SingleFileInput(Url("p.bin"), folder)), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  FakeDownload* download = nullptr;
  // Waits for two things, since the engine's download object can exist before the downloader has
  // reached kDownloading; progress is reported once both are there.
  ASSERT_TRUE(WaitUntil([&] {
    download = engine.downloadFor(Url("p.bin"));
    return download != nullptr && handle.manager().getFileDownloader().getCurrentState() == FileDownloader::kDownloading;
  }));
  VEZProgressStruct progress;
  // Of 1000 bytes, 500 show 50 and 600 show 60. A later report of 400 must leave 60 standing. 999
  // bytes are 99.9 percent and are cut to 99, so 100 is not shown before the download has
  // finished.
  for (auto [bytes, expected] : {std::pair{500, 50}, {600, 60}, {400, 60}, {999, 99}}) {
    download->progress(bytes);
    EXPECT_TRUE(WaitUntil([&] {
      handle.getCurrentProgress(progress);
      return progress.percentage == expected;
    })) << bytes << " bytes show " << progress.percentage;
  }
  download->finish();
  EXPECT_EQ(WaitForState(handle, {COMPLETE}), COMPLETE);
}

TEST_F(PackageWorkflowTest, SingleStreamAsksNoSizeAndTakesTheGivenSize) {
  FakeScript script;
  script.content = std::string(800, 's');
  script.manual = true;
  engine.script(Url("s.bin"), script);
  // 0 stands for an unknown size. 1600 is twice the real content, so 400 bytes must show 25; a
  // workflow that used the real 800 bytes would show 50, which proves that the given size is the
  // one used.
  for (uint64_t fileSize : {0ull, 1600ull}) {
    SCOPED_TRACE(fileSize);
    AssetDownloadHandle handle;
    VEZInputStruct input = SingleFileInput(Url("s.bin"), folder);
    input.assetInfo.fileSize = fileSize;
    input.downloadPreference.singleStream = true;
    ASSERT_EQ(handle.initialize(input), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    FakeDownload* download = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
      download = engine.downloadFor(Url("s.bin"));
      return download && handle.manager().getFileDownloader().getCurrentState() == FileDownloader::kDownloading;
    }));
    EXPECT_EQ(download->sizeRequests.load(), 0);
    download->progress(400);
    VEZProgressStruct progress;
    // The result of the wait is dropped, as the EXPECT after it reports the percentage actually
    // reached if the wait runs out.
    WaitUntil([&] {
      handle.getCurrentProgress(progress);
      return progress.percentage == (fileSize ? 25 : 0);
    });
    EXPECT_EQ(progress.percentage, fileSize ? 25 : 0) << "without a known size the percentage waits for the end";
    download->finish();
    EXPECT_EQ(WaitForState(handle, {COMPLETE}), COMPLETE);
  }
}

TEST_F(PackageWorkflowTest, TheSignatureOfTheFileIsCheckedWhenAsked) {
  const std::string plain = sandbox.base() + "/plain.bin";
  std::ofstream(plain, std::ios::binary) << std::string(70000, 'u');
  // The unsigned bytes must be read before the next call, which signs the file in place.
  const std::string unsignedBytes = ReadFile(plain);
  ASSERT_EQ(SignWithBuildKey(plain), 0);
  const std::string signedBytes = ReadFile(plain);
  const std::string other = sandbox.base() + "/other.bin";
  // Starts again from the unsigned bytes, so this copy carries the foreign signature alone and not
  // one added on top of the maker's.
  std::ofstream(other, std::ios::binary) << unsignedBytes;
  ASSERT_EQ(SignWithOtherKey(sandbox.base(), other), 0);
  const std::string otherBytes = ReadFile(other);
  struct Case {
    const char* name;
    std::string content;
    bool check;
    int32_t state;
    const char* text;
  } cases[] = {
      {"signed by the maker", signedBytes, true, COMPLETE, ""},
      {"not signed", unsignedBytes, true, FAILED, "P:-220"},
      {"signed with a key that is not trusted", otherBytes, true, FAILED, "P:-220"},
      {"not signed, no check asked", unsignedBytes, false, COMPLETE, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file name. With a shared name, a file left by an accepted case would
    // make the check for a rejected file at the end of the loop fail.
    const std::string name = "signed" + std::to_string(n++) + ".bin";
    const std::string url = Url(name);
    FakeScript script;
    script.content = c.content;
    engine.script(url, script);
    AssetDownloadHandle handle;
    VEZInputStruct input = SingleFileInput(url, folder);
    input.assetInfo.validateSignature = c.check;
    ASSERT_EQ(handle.initialize(input), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    EXPECT_EQ(WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}), c.state);
    VEZErrorStruct error;
    handle.getCurrentError(error);
    // A rejected signature is the workflow's own finding, so the text holds the P part alone; the
    // PS and G parts appear with errors that come from the engine.
    EXPECT_EQ(error.errorString, c.text);
    // The flag is true in an error record that holds no error, so the completed cases expect true
    // and the rejected ones false.
    EXPECT_EQ(error.isResumable, c.state == COMPLETE);
    // A file whose signature was rejected is not left under its name in the folder.
    struct stat st;
    EXPECT_EQ(::lstat((folder + "/" + name).c_str(), &st) == 0, c.state == COMPLETE);
  }
}

// ---- Errors ----

TEST_F(PackageWorkflowTest, EngineErrorsAreMappedAndChained) {
  // In the text, P carries the workflow's error type, PS the engine's extended code and G the
  // engine's own type. Types -45, -60, -8 and -4 pass unchanged, -55 and -40 become -210, and
  // -100, -90, -80 and -70 become -190. The state follows from the resumable flag alone: true
  // gives PAUSED_BY_ERROR, false gives FAILED.
  struct Case {
    int32_t engineType;
    uint64_t code;
    bool resumable;
    int32_t type;
    int32_t state;
    const char* text;
  } cases[] = {
      {-45, 12, true, -45, PAUSED_BY_ERROR, "P:-45,PS:12,G:-45"},
      {-55, 0, false, -210, FAILED, "P:-210,PS:0,G:-55"},
      {-100, 17, false, -190, FAILED, "P:-190,PS:17,G:-100"},
      {-90, 0, true, -190, PAUSED_BY_ERROR, "P:-190,PS:0,G:-90"},
      {-80, 2, false, -190, FAILED, "P:-190,PS:2,G:-80"},
      {-70, 5, true, -190, PAUSED_BY_ERROR, "P:-190,PS:5,G:-70"},
      {-60, 0, false, -60, FAILED, "P:-60,PS:0,G:-60"},
      {-8, 407, true, -8, PAUSED_BY_ERROR, "P:-8,PS:407,G:-8"},
      {-4, 404, false, -4, FAILED, "P:-4,PS:404,G:-4"},
      {-40, 500, true, -210, PAUSED_BY_ERROR, "P:-210,PS:500,G:-40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engineType);
    const std::string url = Url("e" + std::to_string(-c.engineType) + ".bin");
    FakeScript script;
    script.content = std::string(4000, 'e');
    script.error = EngineError(c.engineType, c.code, c.resumable);
    script.errorTimes = 1;
    engine.script(url, script);
    RecordingIntercept intercept;
    AssetDownloadHandle handle;
    VEZInputStruct input = SingleFileInput(url, folder);
    input.assetInfo.intercept = &intercept;
    ASSERT_EQ(handle.initialize(input), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    ASSERT_EQ(WaitForState(handle, {PAUSED_BY_ERROR, FAILED, COMPLETE}), c.state);
    VEZErrorStruct error;
    handle.getCurrentError(error);
    EXPECT_EQ(error.errorType, c.type);
    EXPECT_EQ(error.isResumable, c.resumable);
    EXPECT_EQ(error.errorString, c.text);
    EXPECT_EQ(error.errorURL, url);
    std::lock_guard<std::mutex> lock(intercept.mutex);
    // The intercept is told of the error exactly once, with the same text that the handle's error
    // record holds.
    EXPECT_EQ(intercept.errors, std::vector<std::string>{c.text});
  }
}

TEST_F(PackageWorkflowTest, ResumeAfterAResumableErrorClearsTheErrorAndCompletes) {
  FakeScript script;
  script.content = std::string(6000, 'r');
  script.error = EngineError(-45, 12, true);
  script.errorTimes = 1;
  engine.script(Url("r.bin"), script);
  AssetDownloadHandle handle;
  ASSERT_EQ(handle.initialize(SingleFileInput(Url("r.bin"), folder)), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_EQ(WaitForState(handle, {PAUSED_BY_ERROR}), PAUSED_BY_ERROR);
  // A workflow paused by an error still counts as running, so a start is refused with 30; the way
  // on is a resume.
  EXPECT_EQ(handle.startWorkflow(), 30) << "paused by an error";

  // Fresh proxy credentials reach the paused engine download before it resumes.
  FakeDownload* download = engine.downloadFor(Url("r.bin"));
  // The pointer is kept across the resume: the checks below read the same engine download, which
  // shows that the workflow went on with it instead of making a new one.
  ASSERT_NE(download, nullptr);
  RIRPrefStruct preferences;
  preferences.proxyUserName = "proxy-user";
  preferences.proxyPassword = "proxy-secret";
  // Set only to be seen switched off: single stream suits the small documents, and the resume must
  // turn it off again before the bits go on. Without this line the later check would pass on the
  // default value.
  preferences.singleStream = true;
  ASSERT_EQ(handle.setDownloadPreference(preferences), 0);
  ASSERT_EQ(handle.resumeWorkflow(), 0);
  VEZErrorStruct error;
  // Read straight after the resume, with no wait, because the record has to be cleared within the
  // call itself and not later by the manager thread.
  handle.getCurrentError(error);
  EXPECT_EQ(error.errorType, 0) << "cleared at once";
  EXPECT_TRUE(error.isResumable);
  EXPECT_EQ(error.errorString, "");
  EXPECT_EQ(error.errorURL, "");
  const auto set = download->preferencesSet();
  // Exactly one set of preferences reached the paused download, so the new credentials were
  // neither lost nor passed on twice.
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].proxyUserName, "proxy-user");
  EXPECT_EQ(set[0].proxyPassword, "proxy-secret");
  EXPECT_EQ(download->resumes.load(), 1);
  EXPECT_FALSE(handle.manager().getAssetGlobalData().preferences.singleStream) << "off again for the bits";
  EXPECT_EQ(handle.resumeWorkflow(), -1) << "running";
  ASSERT_EQ(WaitForState(handle, {COMPLETE, PAUSED_BY_ERROR, FAILED}), COMPLETE);
  EXPECT_EQ(ReadFile(folder + "/r.bin"), script.content);
}

TEST_F(PackageWorkflowTest, AFailedDownloadStartsAfreshOnTheNextStart) {
  FakeScript script;
  script.content = std::string(5000, 'f');
  script.error = EngineError(-50, 0, false);
  script.errorTimes = 1;
  engine.script(Url("f.bin"), script);
  AssetDownloadHandle handle;
  ASSERT_EQ(handle.initialize(SingleFileInput(Url("f.bin"), folder)), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_EQ(WaitForState(handle, {FAILED, COMPLETE}), FAILED);
  // FAILED and PAUSED_BY_ERROR are left in different ways: a paused workflow takes a resume, a
  // failed one answers -1 to it and needs a new start.
  EXPECT_EQ(handle.resumeWorkflow(), -1) << "not paused";
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED}), COMPLETE);
  EXPECT_EQ(engine.inputs().size(), 2u) << "a new engine download for the failed state";
  VEZErrorStruct error;
  handle.getCurrentError(error);
  // A workflow can thus be COMPLETE while its record still shows -50 from an earlier run. The
  // state, not the record, tells how the last run ended.
  EXPECT_EQ(error.errorType, -50) << "only a resume clears the error record";
}

TEST_F(PackageWorkflowTest, EngineCallsThatFailRecordTheirErrors) {
  // The rows fail at successive engine calls: create, init, size request, start. From init on, the
  // record is built from the engine's last error and not from the status the call returned: the
  // size request returns -2, yet the text says G:-50. When the create itself fails, the record
  // shows G:-1 under type -210.
  struct Case {
    const char* name;
    int failCreates;
    rir_status initStatus, sizeStatus, startStatus;
    ErrorStruct lastError;
    int32_t state;
    const char* text;
  } cases[] = {
      {"create fails", 1, 0, 0, 0, {}, FAILED, "P:-210,PS:0,G:-1"},
      {"init fails", 0, -1, 0, 0, EngineError(-10, 0, false), FAILED, "P:-10,PS:0,G:-10"},
      {"size request fails", 0, 0, -2, 0, EngineError(-50, 7, true), PAUSED_BY_ERROR, "P:-50,PS:7,G:-50"},
      {"start fails", 0, 0, 0, -1, EngineError(-30, 28, false), FAILED, "P:-30,PS:28,G:-30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The four codes together make a URL of its own for each row, so no row picks up another's
    // script. The init row, for example, gives "c-0-100": no failed create, then -1, 0 and 0.
    const std::string url = Url(std::string("c-") + std::to_string(c.failCreates) + std::to_string(c.initStatus) +
                                std::to_string(c.sizeStatus) + std::to_string(c.startStatus));
    FakeScript script;
    script.content = "x";
    script.initStatus = c.initStatus;
    script.sizeStatus = c.sizeStatus;
    script.startStatus = c.startStatus;
    script.failedCallError = c.lastError;
    engine.script(url, script);
    // The engine is shared by all the cases, so the count is set each time; it is 0 for the rows
    // whose create must work.
    engine.failCreates.store(c.failCreates);
    AssetDownloadHandle handle;
    ASSERT_EQ(handle.initialize(SingleFileInput(url, folder)), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    EXPECT_EQ(WaitForState(handle, {FAILED, PAUSED_BY_ERROR, COMPLETE}), c.state);
    VEZErrorStruct error;
    handle.getCurrentError(error);
    EXPECT_EQ(error.errorString, c.text);
  }
}

// ---- Client actions ----

TEST_F(PackageWorkflowTest, CloseStopsTheDownloadAndAStartContinuesTheSameState) {
  FakeScript script;
  script.content = std::string(2000, 'c');
  script.manual = true;
  engine.script(Url("c.bin"), script);
  AssetDownloadHandle handle;
  ASSERT_EQ(handle.initialize(SingleFileInput(Url("c.bin"), folder)), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_TRUE(WaitUntil([&] { return engine.liveDownloads.load() == 1; }));
  ASSERT_EQ(handle.closeWorkflow(), 0);
  VEZProgressStruct progress;
  handle.getCurrentProgress(progress);
  // State and engine download are checked without waiting: closeWorkflow has finished both by the
  // time it returns. The manager thread may take a little longer to leave, so its count is waited
  // for.
  EXPECT_EQ(progress.vezState, IDLE);
  EXPECT_EQ(engine.liveDownloads.load(), 0) << "the cancel closed the engine download";
  EXPECT_TRUE(WaitUntil([] { return AssetDownloadManager::runningManagerThreads() == 0; }));

  ASSERT_EQ(handle.startWorkflow(), 0);
  FakeDownload* download = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    // Looked up afresh after the second start, because closing the workflow ended the first engine
    // download and its pointer must no longer be used.
    download = engine.downloadFor(Url("c.bin"));
    return download && handle.manager().getFileDownloader().getCurrentState() == FileDownloader::kDownloading;
  }));
  download->finish();
  EXPECT_EQ(WaitForState(handle, {COMPLETE}), COMPLETE);
}

TEST_F(PackageWorkflowTest, StartsInQuickSuccessionNeverRunTwoManagerThreads) {
  FakeScript script;
  script.content = std::string(2000, 'd');
  script.manual = true;
  engine.script(Url("d.bin"), script);
  AssetDownloadHandle handle;
  ASSERT_EQ(handle.initialize(SingleFileInput(Url("d.bin"), folder)), 0);
  // No round waits for the closed run's thread to leave, so the next start can meet a thread that
  // is still on its way out. The start must be accepted all the same, and the old thread must not
  // go on beside the new one.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(handle.startWorkflow(), 0);
    EXPECT_EQ(handle.startWorkflow(), 30);
    ASSERT_EQ(handle.closeWorkflow(), 0);
  }
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_TRUE(WaitUntil([] { return AssetDownloadManager::runningManagerThreads() == 1; }));
  // Gives a second thread, if one had been started or left over, time to show up in the count
  // before it is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(AssetDownloadManager::runningManagerThreads(), 1);
  FakeDownload* download = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    download = engine.downloadFor(Url("d.bin"));
    return download && handle.manager().getFileDownloader().getCurrentState() == FileDownloader::kDownloading;
  }));
  download->finish();
  EXPECT_EQ(WaitForState(handle, {COMPLETE}), COMPLETE);
}

TEST_F(PackageWorkflowTest, DestroyingARunningWorkflowStopsEverything) {
  FakeScript script;
  script.content = std::string(1 << 20, 'z');
  script.stepMilliseconds = 50;
  engine.script(Url("z.bin"), script);
  // The delays let the destruction fall at different stages, from a manager thread that has barely
  // started to a download in progress.
  for (int delayMs : {0, 1, 5, 20, 60}) {
    SCOPED_TRACE(delayMs);
    {
      AssetDownloadHandle handle;
      ASSERT_EQ(handle.initialize(SingleFileInput(Url("z.bin"), folder)), 0);
      ASSERT_EQ(handle.startWorkflow(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    // Checked directly after the handle's scope with no wait, so the destructor itself has to stop
    // the thread, close the engine download and give back the library reference before it returns.
    EXPECT_EQ(AssetDownloadManager::runningManagerThreads(), 0);
    EXPECT_EQ(engine.liveDownloads.load(), 0);
    EXPECT_EQ(FileDownloader::libraryReferenceCount(), 0);
  }
  EXPECT_EQ(engine.libraryCloses.load(), engine.libraryCreates.load()) << "each reference made was closed";
}

// ---- Path set-up ----

TEST_F(PackageWorkflowTest, AFailedPathSetUpStartsNothing) {
  const std::string file = sandbox.base() + "/plain-file";
  std::ofstream(file) << "x";
  // The two types treat a missing folder differently. A one-file workflow makes it, so that row
  // needs a plain file in the way; a manifest given as text expects its location to exist, so a
  // missing folder is enough to refuse the start.
  struct Case {
    const char* name;
    int32_t type;
    std::string location;
  } cases[] = {
      {"one file below a plain file", 1, file + "/sub"},
      {"manifest text into a missing folder", 2, sandbox.base() + "/missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssetDownloadHandle handle;
    VEZInputStruct input = SingleFileInput(Url("x.bin"), c.location);
    input.assetInfo.workflowType = c.type;
    input.assetInfo.initiatorData = Manifest({});
    ASSERT_EQ(handle.initialize(input), 0);
    EXPECT_EQ(handle.startWorkflow(), -1);
    VEZProgressStruct progress;
    handle.getCurrentProgress(progress);
    EXPECT_EQ(progress.vezState, IDLE);
    // A thread started by mistake would need a moment to be counted, so the check for none comes
    // after a short pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(AssetDownloadManager::runningManagerThreads(), 0);
    EXPECT_TRUE(engine.inputs().empty());
  }
  // Root is not held back by permission bits and could create the folder under the read-only
  // parent, so this part runs for other users alone.
  if (::geteuid() != 0) {
    const std::string locked = sandbox.base() + "/locked";
    ::mkdir(locked.c_str(), 0500);
    AssetDownloadHandle handle;
    ASSERT_EQ(handle.initialize(SingleFileInput(Url("x.bin"), locked + "/out")), 0);
    EXPECT_EQ(handle.startWorkflow(), -1) << "a read-only parent";
  }
}

TEST_F(PackageWorkflowTest, ALinkPlantedAtTheWorkingFolderIsRefused) {
  // The process id and a random number keep the name apart from those of other test runs, since
  // /tmp is shared by the whole machine.
  const std::string name = "KIVO-PKG-TEST-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  const std::string planted = "/tmp/" + name;
  const std::string target = sandbox.base() + "/elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
  {
    AssetDownloadHandle handle;
    // Replaces the source of the working folder's name. The name is then known beforehand, and the
    // link can be planted at exactly the path the workflow is about to use.
    handle.manager().getAssetGlobalData().setGUIDSource([&](std::string& out) {
      out = name;
      return true;
    });
    VEZInputStruct input = SingleFileInput(Url("manifest.xml"), folder);
    input.assetInfo.workflowType = 0;
    ASSERT_EQ(handle.initialize(input), 0);
    EXPECT_EQ(handle.startWorkflow(), -1);
    // Folders on this list are removed with the workflow's data. The refused path must not be on
    // it, or destroying the handle would touch something the workflow did not make.
    EXPECT_TRUE(handle.manager().getAssetGlobalData().workingFoldersMade().empty());
  }
  struct stat st;
  // Looked at after the handle's scope has ended, so the handle's clean-up is covered as well as
  // the refused start.
  EXPECT_EQ(::lstat(planted.c_str(), &st), 0) << "the planted link is left alone";
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(::stat(target.c_str(), &st), 0) << "and so is its target";
  ::unlink(planted.c_str());
  EXPECT_TRUE(engine.inputs().empty());
}

// Root working for a console user (the elevated helper): a package's working folder is root's own and
// private, also when another thread is looking up the user's folders as that user at the time, and
// it goes with the workflow's data.
TEST_F(PackageWorkflowTest, TheWorkingFolderIsRootsWhileAnotherThreadActsAsTheConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  // Applies to the whole process, so it is taken back once the data is gone.
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(*nobody));
  kivo::test::HeldLoginUserSwitch lookup;
  std::string working;
  {
    AssetGlobalData data;
    VEZInputStruct input = SingleFileInput(Url("manifest.xml"), folder);
    input.assetInfo.workflowType = AssetGlobalData::kTypeManifestURL;
    // Both results are stored and the other thread is released before anything is asserted,
    // because a failed ASSERT returns from the test at once. The second step is tried only when
    // the first has succeeded.
    const int32_t initialised = data.initialize(input);
    const bool made = initialised == 0 && data.setMetaDataForTheWorkflow();
    lookup.release();
    ASSERT_EQ(initialised, 0);
    ASSERT_TRUE(made);
    working = data.workingFolder;
    struct stat st {};
    ASSERT_EQ(::lstat(working.c_str(), &st), 0) << working;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // If the other thread's switch to the user applied to the whole process, the folder would be
    // created with that user as its owner.
    EXPECT_EQ(st.st_uid, 0u) << "made as the console user";
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  kivo::platform::SetConsoleUserOverride(std::nullopt);
  EXPECT_FALSE(Exists(working)) << working;
}

// ---- Package from a manifest ----

class ManifestWorkflowTest : public PackageWorkflowTest {
 protected:
  void SetUp() override {
    PackageWorkflowTest::SetUp();
    location = sandbox.base() + "/product";
    ::mkdir(location.c_str(), 0755);
    // With segments of 65536 bytes, 200000 bytes make four: three full ones, together 196608
    // bytes, and a last one of 3392. The short last segment is therefore part of what the
    // validation covers.
    assetBytes.resize(200000);
    for (size_t i = 0; i < assetBytes.size(); ++i) assetBytes[i] = static_cast<char>(i * 7 + 1);
    // Validation data of the bits, 65536-byte segments.
    const std::string data = sandbox.base() + "/asset.bin", doc = sandbox.base() + "/asset.xml";
    std::ofstream(data, std::ios::binary) << assetBytes;
    KivoUtils::SHA256Validator validator;
    ASSERT_TRUE(validator.createSignatureFile(data, doc, 65536));
    validationDoc = ReadFile(doc);
  }

  // Scripts a manifest whose last asset is at `assetPath` (relative or absolute).
  void scriptPackage(const std::string& assetPath, const std::string& assetURL, size_t declaredSize = 0) {
    // The first asset's validation URL gets no script on purpose: only the last asset of a
    // manifest is downloaded, so that URL must not be asked for. A declaredSize of 0 stands for
    // the true size; another value makes the manifest disagree with the validation document.
    FakeScript manifest;
    manifest.content = Manifest({AssetElement("/first.bin", Url("first.xml"), 11),
                                 AssetElement(assetPath, Url("p1/asset.xml"), declaredSize ? declaredSize : assetBytes.size())});
    engine.script(Url("p1/manifest.xml"), manifest);
    FakeScript validation;
    validation.content = validationDoc;
    engine.script(Url("p1/asset.xml"), validation);
    FakeScript bits;
    bits.content = assetBytes;
    engine.script(assetURL, bits);
  }

  // Points at the fixture's intercept, which outlives the handles of the test body. Its lists go
  // on growing when one test runs several workflows.
  VEZInputStruct input() {
    VEZInputStruct in = SingleFileInput(Url("p1/manifest.xml"), location);
    in.assetInfo.workflowType = 0;
    in.assetInfo.intercept = &intercept;
    return in;
  }

  std::string location, assetBytes, validationDoc;
  FakeAssetFactory factory;
  RecordingIntercept intercept;
};

TEST_F(ManifestWorkflowTest, APackageRunsEveryStateInItsPrivateWorkingFolder) {
  scriptPackage("/asset.bin", Url("p1/asset.bin"));
  std::string working;
  {
    AssetDownloadHandle handle;
    handle.manager().getAssetGlobalData().setAssetFactory(&factory);
    VEZInputStruct in = input();
    // Asks for the extra header so that the checks below can show where it goes: the validation
    // document's request carries it, the request for the bits does not.
    in.assetInfo.addUserAgent = true;
    ASSERT_EQ(handle.initialize(in), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}), COMPLETE);

    AssetGlobalData& data = handle.manager().getAssetGlobalData();
    working = data.workingFolder;
    EXPECT_EQ(working.rfind("/tmp/", 0), 0u);
    struct stat st;
    ASSERT_EQ(::lstat(working.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(ReadFile(working + "/manifest.xml"), Manifest({AssetElement("/first.bin", Url("first.xml"), 11),
                                                             AssetElement("/asset.bin", Url("p1/asset.xml"), assetBytes.size())}));
    EXPECT_EQ(ReadFile(working + "/asset.bin"), assetBytes);
    EXPECT_EQ(data.manifestVersion, "1.0");

    // Both asset elements reach the factory, but the three engine inputs below show that the bits
    // of just one asset, the last, are fetched.
    ASSERT_EQ(factory.elements.size(), 2u) << "each asset element is handed over";
    ASSERT_NE(factory.last, nullptr);
    EXPECT_EQ(factory.last->localPath, working + "/asset.bin");
    EXPECT_EQ(factory.last->operationLocation, location);
    EXPECT_EQ(factory.last->executions, 1);

    VEZProgressStruct progress;
    handle.getCurrentProgress(progress);
    EXPECT_EQ(progress.totalSize, assetBytes.size()) << "the last asset's size";
    EXPECT_EQ(progress.percentage, 100);
    {
      std::lock_guard<std::mutex> lock(intercept.mutex);
      EXPECT_TRUE(std::is_sorted(intercept.percentages.begin(), intercept.percentages.end()));
      const std::set<int32_t> seen(intercept.percentages.begin(), intercept.percentages.end());
      // These four percentages must be reported on the way; other values may lie between them, so
      // the test looks them up in a set instead of comparing the list.
      for (int32_t step : {5, 10, 80, 100}) EXPECT_TRUE(seen.count(step)) << step;
    }

    const auto inputs = engine.inputs();
    // The order is fixed: manifest, validation document, bits. Each step needs the one before, as
    // the manifest names the validation document, whose segment size the bits are then fetched
    // with.
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].serverfullpath, Url("p1/manifest.xml"));
    EXPECT_EQ(inputs[0].targetFileName, "manifest.xml");
    EXPECT_TRUE(inputs[0].preferences.singleStream);
    EXPECT_EQ(inputs[1].serverfullpath, Url("p1/asset.xml"));
    // The document is stored under this name although its URL ends in "asset.xml".
    EXPECT_EQ(inputs[1].targetFileName, "validation.xml");
    EXPECT_TRUE(inputs[1].preferences.singleStream);
    EXPECT_FALSE(inputs[1].preferences.overlappedExtraction);
    EXPECT_EQ(inputs[1].preferences.customHttpHeaders.count("User-Agent"), 1u);
    EXPECT_EQ(inputs[2].serverfullpath, Url("p1/asset.bin"));
    EXPECT_EQ(inputs[2].targetFolder, working);
    EXPECT_EQ(inputs[2].targetFileName, "asset.bin");
    EXPECT_FALSE(inputs[2].preferences.singleStream);
    EXPECT_EQ(inputs[2].preferences.segmentSize, 65536u) << "segments match the validation data";
    EXPECT_EQ(inputs[2].preferences.customHttpHeaders.count("User-Agent"), 0u);
  }
  EXPECT_FALSE(Exists(working)) << "the working folder goes with the handle";
  EXPECT_TRUE(Exists(location));
}

TEST_F(ManifestWorkflowTest, AssetURLsAreResolvedAgainstTheManifestFolder) {
  // A path with a scheme is fetched as it stands; others are appended to the manifest's folder.
  // Starting with "http" does not make a path absolute: "httpdocs/asset.bin" is appended, and as
  // no slash is put in, the result ends in "p1httpdocs/asset.bin".
  struct Case {
    std::string path;
    std::string fetched;
  } cases[] = {
      {"/asset.bin", Url("p1/asset.bin")},
      {"https://cdn.test/abs/asset.bin", "https://cdn.test/abs/asset.bin"},
      {"http://cdn.test/plain/asset.bin", "http://cdn.test/plain/asset.bin"},
      {"httpdocs/asset.bin", Url("p1") + "httpdocs/asset.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    scriptPackage(c.path, c.fetched);
    AssetDownloadHandle handle;
    handle.manager().getAssetGlobalData().setAssetFactory(&factory);
    ASSERT_EQ(handle.initialize(input()), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}), COMPLETE);
    EXPECT_EQ(engine.inputs().back().serverfullpath, c.fetched);
  }
}

// The asset's file is named after the last segment of its URL's path, decoded, never after the query;
// a URL that gives no usable name is package data the workflow cannot use, and its bits are not
// fetched.
TEST_F(ManifestWorkflowTest, TheAssetsFileIsNamedAfterItsURLsPathOnly) {
  // In the first row the XML escape for the ampersand has been decoded in the fetched URL. Three
  // rows give no usable name: ".." would be the parent folder, "%2F" decodes to slashes inside a
  // name, and a path ending in a slash has an empty last segment, for which the query's
  // "/x/asset.bin" must not stand in.
  struct Case {
    std::string path;     // in the manifest's XML
    std::string fetched;  // the asset's URL
    const char* name;     // empty: refused
  } cases[] = {
      {"https://cdn.test/abs/asset.bin?X-Sig=s1gnatur3&amp;token=t0k3nvalue#x",
       "https://cdn.test/abs/asset.bin?X-Sig=s1gnatur3&token=t0k3nvalue#x", "asset.bin"},
      {"/my%20asset.bin;sid=s1d", Url("p1/my%20asset.bin;sid=s1d"), "my asset.bin"},
      {"/..", Url("p1/.."), ""},
      {"/a%2F..%2Fasset.bin", Url("p1/a%2F..%2Fasset.bin"), ""},
      {"/?file=/x/asset.bin", Url("p1/?file=/x/asset.bin"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    scriptPackage(c.path, c.fetched);
    // The engine gathers the inputs of all the cases, so each case counts from here: three more
    // for a usable name, two more, manifest and validation document, for a refused one.
    const size_t before = engine.inputs().size();
    AssetDownloadHandle handle;
    handle.manager().getAssetGlobalData().setAssetFactory(&factory);
    ASSERT_EQ(handle.initialize(input()), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    const int32_t state = WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR});
    VEZErrorStruct error;
    handle.getCurrentError(error);
    const AssetGlobalData& data = handle.manager().getAssetGlobalData();
    if (*c.name != '\0') {
      ASSERT_EQ(state, COMPLETE) << error.errorString;
      EXPECT_EQ(data.assetFileName, c.name);
      EXPECT_EQ(data.assetLocalPath, data.workingFolder + "/" + c.name);
      EXPECT_EQ(ReadFile(data.workingFolder + "/" + c.name), assetBytes);
      ASSERT_EQ(engine.inputs().size(), before + 3);
      EXPECT_EQ(engine.inputs().back().serverfullpath, c.fetched);
      EXPECT_EQ(engine.inputs().back().targetFileName, c.name);
    } else {
      ASSERT_EQ(state, FAILED);
      EXPECT_EQ(error.errorString, "P:-3");
      EXPECT_FALSE(error.isResumable);
      EXPECT_EQ(engine.inputs().size(), before + 2) << "the bits are not asked for";
      // The factory did make the asset, but a refused name stops the workflow before its actions.
      EXPECT_EQ(factory.last->executions, 0);
    }
  }
}

TEST_F(ManifestWorkflowTest, UnusablePackageDataAndFailedActionsEndTheWorkflow) {
  // An empty manifest text keeps the one scripted by scriptPackage. The size row declares 12345
  // bytes while the validation document describes 200000. A failed action gives -230, or -201 when
  // its type is 0, and the exit code for a full volume takes precedence with -30.
  struct Case {
    const char* name;
    std::string manifest;
    size_t declaredSize;
    int32_t actionResult, actionType;
    const char* text;
    int64_t exitCode = 0;
  } cases[] = {
      {"no version", "<manifest><asset_list>" + AssetElement("/a.bin", Url("p1/asset.xml"), 5) + "</asset_list></manifest>", 0, 0, 1, "P:-3"},
      {"no asset", "<manifest><version>1</version><asset_list/></manifest>", 0, 0, 1, "P:-3"},
      {"asset rejected", Manifest({"<asset><asset_type>ZIP</asset_type></asset>"}), 0, 0, 1, "P:-3"},
      {"not XML", "manifest", 0, 0, 1, "P:-3"},
      {"validation size differs", "", 12345, 0, 1, "P:-3"},
      {"an action failed", "", 0, AssetBase::kActionFailed, 1, "P:-230"},
      {"an action of type 0 failed", "", 0, AssetBase::kActionFailed, 0, "P:-201"},
      // An extraction stopped by a full volume is the disk-full error, not a failed action.
      {"the extraction found the volume full", "", 0, AssetBase::kActionFailed, 1, "P:-30",
       ExtractAction::kExitCodeDiskFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptPackage("/asset.bin", Url("p1/asset.bin"), c.declaredSize);
    if (!c.manifest.empty()) {
      FakeScript manifest;
      manifest.content = c.manifest;
      engine.script(Url("p1/manifest.xml"), manifest);
    }
    // The factory is shared by all the cases, so its result, type and exit code are set each time;
    // values left over from the row before would change the outcome.
    factory.actionResult = c.actionResult;
    factory.actionType = c.actionType;
    factory.actionExitCode = c.exitCode;
    AssetDownloadHandle handle;
    handle.manager().getAssetGlobalData().setAssetFactory(&factory);
    ASSERT_EQ(handle.initialize(input()), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}), FAILED);
    VEZErrorStruct error;
    handle.getCurrentError(error);
    EXPECT_EQ(error.errorString, c.text);
    EXPECT_FALSE(error.isResumable);
    // The URL stays empty because these errors arise in the workflow's own checks and actions, not
    // in a download.
    EXPECT_EQ(error.errorURL, "");
  }
}

// Once its asset is downloaded and checked, and before its actions run (here while they wait for
// their turn), the workflow tells what it takes on the operation location's volume: what its actions
// will write there, as the asset tells it, and the blocks its downloads hold in the working folder
// when that folder lies on the same volume. An asset that cannot tell leaves the room unknown; its
// actions still run once it is their turn.
TEST_F(ManifestWorkflowTest, TheWorkflowTellsItsRoomBeforeItsActionsRun) {
  struct stat temporary {}, operation {};
  ASSERT_EQ(::stat("/tmp", &temporary), 0);
  ASSERT_EQ(::stat(location.c_str(), &operation), 0);
  // Equal device numbers mean one volume. That depends on the machine, so the expected download
  // room is chosen from it below.
  const bool sameVolume = temporary.st_dev == operation.st_dev;
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "told" : "not told");
    scriptPackage("/asset.bin", Url("p1/asset.bin"));
    factory.roomKnown = known;
    factory.room = 123 * 4096;
    // Both are atomic because the workflow calls the function from its own thread. They are
    // declared before the handle, so they are destroyed after it and the captured references stay
    // valid while the workflow can still call.
    std::atomic<bool> turn{false};
    std::atomic<int> asked{0};
    AssetDownloadHandle handle;
    handle.manager().getAssetGlobalData().setAssetFactory(&factory);
    VEZInputStruct in = input();
    // The workflow asks again until the answer is true. A first call therefore means that the
    // asset has been downloaded and checked, and that the workflow is now held just before its
    // actions.
    in.assetInfo.actionsMayRun = [&] {
      ++asked;
      return turn.load();
    };
    ASSERT_EQ(handle.initialize(in), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    ASSERT_TRUE(WaitUntil([&] { return asked.load() > 0; }));
    VEZProgressStruct progress;
    handle.getCurrentProgress(progress);
    EXPECT_EQ(progress.roomKnown, known);
    if (known) {
      EXPECT_EQ(progress.extractionRoom, 123u * 4096);
      struct stat bits {};
      ASSERT_EQ(::stat((handle.manager().getAssetGlobalData().workingFolder + "/asset.bin").c_str(), &bits), 0);
      if (sameVolume) {
        // st_blocks counts units of 512 bytes. The room may be larger than the blocks of the bits
        // alone, because the manifest and the validation document lie in the same folder.
        EXPECT_GE(progress.downloadRoom, static_cast<uint64_t>(bits.st_blocks) * 512);
      } else {
        EXPECT_EQ(progress.downloadRoom, 0u);
      }
    }
    ASSERT_NE(factory.last, nullptr);
    EXPECT_EQ(factory.last->executions, 0) << "the room is told before the actions run";
    turn = true;
    ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}), COMPLETE);
    EXPECT_EQ(factory.last->executions, 1);
  }
}

// A start after a failure goes on in the working folder of the first start, where the files of the
// earlier states are; the one folder goes with the handle.
TEST_F(ManifestWorkflowTest, AStartedAgainRunKeepsItsWorkingFolderWhichGoesWithTheHandle) {
  scriptPackage("/asset.bin", Url("p1/asset.bin"));
  // Replaces the validation script set by scriptPackage. The error comes once and is not
  // resumable, so the first run ends in FAILED with the manifest already on disk, and the second
  // start finds a download that works.
  FakeScript validation;
  validation.content = validationDoc;
  validation.error = EngineError(-50, 0, false);
  validation.errorTimes = 1;
  engine.script(Url("p1/asset.xml"), validation);
  std::string working;
  {
    AssetDownloadHandle handle;
    handle.manager().getAssetGlobalData().setAssetFactory(&factory);
    ASSERT_EQ(handle.initialize(input()), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED}), FAILED);
    const AssetGlobalData& data = handle.manager().getAssetGlobalData();
    working = data.workingFolder;
    ASSERT_EQ(handle.startWorkflow(), 0);
    ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED}), COMPLETE);
    EXPECT_EQ(data.workingFolder, working);
    // A single entry shows that the second start reused the folder and did not make and record
    // another one.
    EXPECT_EQ(data.workingFoldersMade(), std::vector<std::string>{working});
    EXPECT_EQ(data.manifestFilePath, working + "/manifest.xml");
    EXPECT_EQ(data.validationFilePath, working + "/validation.xml");
    ASSERT_NE(factory.last, nullptr);
    EXPECT_EQ(factory.last->localPath, working + "/asset.bin");
    // Compared inside EXPECT_TRUE so that a failure prints the path and not 200000 bytes of binary
    // data.
    EXPECT_TRUE(ReadFile(factory.last->localPath) == assetBytes) << factory.last->localPath;
  }
  EXPECT_FALSE(Exists(working)) << working;
}

// The working folder of a run is gone when the run is started again: it is made again, private, at
// the same place; a link or another user's folder found there instead refuses the start.
TEST_F(ManifestWorkflowTest, AWorkingFolderFoundMissingOrReplacedAtARestart) {
  scriptPackage("/asset.bin", Url("p1/asset.bin"));
  FakeScript validation;
  validation.content = validationDoc;
  validation.error = EngineError(-50, 0, false);
  validation.errorTimes = 1;
  for (const char* replacement : {"nothing", "a link"}) {
    SCOPED_TRACE(replacement);
    // Scripted again in each round, so that the validation download fails once in both.
    engine.script(Url("p1/asset.xml"), validation);
    AssetDownloadHandle handle;
    handle.manager().getAssetGlobalData().setAssetFactory(&factory);
    ASSERT_EQ(handle.initialize(input()), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED}), FAILED);
    const std::string working = handle.manager().getAssetGlobalData().workingFolder;
    // A count above 0 proves that the folder was there and is now gone, so the restart really has
    // to deal with its absence.
    ASSERT_GT(std::filesystem::remove_all(working), 0u);
    if (std::string(replacement) == "nothing") {
      ASSERT_EQ(handle.startWorkflow(), 0);
      ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED}), COMPLETE);
      struct stat st {};
      ASSERT_EQ(::lstat(working.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_TRUE(ReadFile(working + "/asset.bin") == assetBytes);
    } else {
      const std::string target = sandbox.base() + "/elsewhere";
      ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
      ASSERT_EQ(::symlink(target.c_str(), working.c_str()), 0);
      EXPECT_EQ(handle.startWorkflow(), -1);
      VEZProgressStruct progress;
      handle.getCurrentProgress(progress);
      // A refused restart leaves the state of the earlier run as it was, here FAILED, just as a
      // refused first start leaves IDLE.
      EXPECT_EQ(progress.vezState, FAILED);
      EXPECT_TRUE(Exists(target));
      ::unlink(working.c_str());
    }
  }
}

TEST_F(ManifestWorkflowTest, AssetBitsDownloadedAfreshKeepTheValidationSegmentSize) {
  scriptPackage("/asset.bin", Url("p1/asset.bin"));
  FakeScript bits;
  bits.content = assetBytes;
  bits.error = EngineError(-50, 0, false);
  bits.errorTimes = 1;
  engine.script(Url("p1/asset.bin"), bits);
  AssetDownloadHandle handle;
  handle.manager().getAssetGlobalData().setAssetFactory(&factory);
  ASSERT_EQ(handle.initialize(input()), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED}), FAILED);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED}), COMPLETE);
  const auto inputs = engine.inputs();
  // Four inputs are manifest, validation document, bits and bits again: the restart goes on at the
  // failed state and does not fetch the first two anew. The segment size learned from the
  // validation document must therefore be kept over the restart.
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[3].serverfullpath, Url("p1/asset.bin"));
  EXPECT_EQ(inputs[3].preferences.segmentSize, 65536u) << "the second engine download too";
  ASSERT_NE(factory.last, nullptr);
  EXPECT_TRUE(ReadFile(factory.last->localPath) == assetBytes) << "the asset runs on the bits downloaded afresh";
}

TEST_F(ManifestWorkflowTest, AManifestGivenAsTextReusesAValidFileAlreadyThere) {
  FakeScript validation;
  validation.content = validationDoc;
  engine.script(Url("p2/asset.xml"), validation);
  FakeScript bits;
  bits.content = assetBytes;
  engine.script(Url("p2/asset.bin"), bits);
  // The downloads column counts the validation document, which is fetched in both cases, plus the
  // bits when the file on disk is not valid. The changed byte, 70000, lies in the second segment
  // (65536 to 131071). It was 17, as 70000 * 7 + 1 leaves 17 when divided by 256, and becomes "#",
  // which is 35. The size stays the same, so only the check of the content can find the
  // difference.
  struct Case {
    const char* name;
    std::string onDisk;
    size_t downloads;
  } cases[] = {
      {"complete and valid", assetBytes, 1},
      {"one byte differs", std::string(assetBytes).replace(70000, 1, "#"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = engine.inputs().size();
    // The file is written anew for each case, since the location is shared and the case before
    // leaves a valid file there.
    std::ofstream(location + "/asset.bin", std::ios::binary | std::ios::trunc) << c.onDisk;
    AssetDownloadHandle handle;
    handle.manager().getAssetGlobalData().setAssetFactory(&factory);
    // There is no manifest URL to resolve against, so the asset elements of this manifest carry
    // absolute URLs.
    VEZInputStruct in = SingleFileInput("", location);
    in.assetInfo.workflowType = 2;
    in.assetInfo.initiatorData = Manifest({AssetElement(Url("p2/asset.bin"), Url("p2/asset.xml"), assetBytes.size())});
    in.assetInfo.intercept = &intercept;
    ASSERT_EQ(handle.initialize(in), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}), COMPLETE);
    EXPECT_EQ(engine.inputs().size() - before, c.downloads);
    // Holds in both cases: the valid file was kept, the damaged one replaced at the same path.
    // With a manifest given as text, the bits lie directly in the operation location.
    EXPECT_EQ(ReadFile(location + "/asset.bin"), assetBytes);
    VEZProgressStruct progress;
    handle.getCurrentProgress(progress);
    EXPECT_EQ(progress.percentage, 100);
  }
}

}  // namespace
