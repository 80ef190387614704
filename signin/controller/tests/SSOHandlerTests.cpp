// The single-sign-on flag watcher: what counts as a change, the debounce on the controller clock,
// stopping and replacing handlers, and the command-line watch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "signin/controller/SSOStateChange.h"
#include "signin/controller/VekSSOHandler.h"
#include "support/SigninSandbox.h"

extern char** environ;

namespace zubro::vek::internal {
namespace {

using namespace std::chrono_literals;
using zubro::vek::ApplyTriggeredStateChange;
using zubro::vek::kAuthStateNotSignedIn;
using zubro::vek::kAuthStateSignedIn;
using zubro::vek::LocalSignoutTarget;
using zubro::vek::RunLocalSignout;
using zubro::vek::SSOStateChangeTarget;
using kivo::test::SigninSandbox;

// Callbacks seen by a handler.
struct Causes {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> seen;
  VekSSOHandler::Callback Callback() {
    return [this](AuthCheckTrigger cause) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(cause);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return seen.size() >= count; });
  }
  std::vector<int> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

class SSOHandlerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& h : handlers_) h->Stop();
  }
  std::shared_ptr<VekSSOHandler> Make(Causes& causes) {
    handlers_.push_back(VekSSOHandler::Create(causes.Callback(), clock_));
    return handlers_.back();
  }
  std::string FlagPath() const { return sandbox_.home() + "/Library/Application Support/Zubro/.zubrolicnotification"; }
  static void AwaitWatching(VekSSOHandler& handler) {
    for (int i = 0; i < 2000 && !handler.IsWatching(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(handler.IsWatching());
  }
  // Puts `content` into the flag file in one move, with a modification time `offset` seconds from
  // now (whole seconds), as another application replacing the file would.
  int64_t WriteFlag(const std::string& content, int offset) {
    return WriteFlagAt(content, static_cast<int64_t>(std::time(nullptr)) + offset);
  }
  // The same, with the modification time given in whole seconds since the epoch.
  int64_t WriteFlagAt(const std::string& content, int64_t seconds) {
    const std::string temp = FlagPath() + ".new";
    SigninSandbox::Write(temp, content);
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    EXPECT_EQ(0, ::utimensat(AT_FDCWD, temp.c_str(), times, 0));
    EXPECT_EQ(0, ::rename(temp.c_str(), FlagPath().c_str()));
    return seconds * 1000;
  }
  // Waits until the watcher has handled `count` changes in all.
  static bool AwaitHandled(VekSSOHandler& handler, uint64_t count) {
    for (int i = 0; i < 2000 && handler.ChangesHandled() < count; ++i) std::this_thread::sleep_for(5ms);
    return handler.ChangesHandled() == count;
  }
  static bool AwaitProcessed(VekSSOHandler& handler, int64_t ms) {
    for (int i = 0; i < 2000 && handler.LastProcessed() != ms; ++i) std::this_thread::sleep_for(5ms);
    return handler.LastProcessed() == ms;
  }

  SigninSandbox sandbox_;
  std::shared_ptr<ManualControllerClock> clock_ = std::make_shared<ManualControllerClock>();
  std::vector<std::shared_ptr<VekSSOHandler>> handlers_;
};

TEST_F(SSOHandlerTest, SignInThenSignOutTwoSecondsApartGiveOneCallbackWithTheLastCauseAfterTheQuietPeriod) {
  Causes causes;
  auto handler = Make(causes);
  EXPECT_EQ(FlagPath(), handler->GetFlagFilePath());
  EXPECT_TRUE(handler->IsStopped());
  handler->StartWatching();
  EXPECT_FALSE(handler->IsStopped());
  AwaitWatching(*handler);

  const int64_t base = static_cast<int64_t>(std::time(nullptr)) + 2;
  ASSERT_TRUE(AwaitProcessed(*handler, WriteFlagAt("SIGNIN", base)));
  ASSERT_TRUE(clock_->AwaitWaiters(1));  // the debounce waits
  clock_->Advance(2s);
  ASSERT_TRUE(AwaitProcessed(*handler, WriteFlagAt("SIGNOUT", base + 2)));
  clock_->Advance(4s);  // 6 s after the first change, 4 s after the second
  ASSERT_TRUE(clock_->AwaitKeptWaiting());  // the debounce saw that time and waits on
  EXPECT_TRUE(causes.Snapshot().empty());
  clock_->Advance(1s);
  ASSERT_TRUE(causes.WaitFor(1));
  clock_->Advance(10s);
  EXPECT_EQ(0, clock_->Waiters());  // the debounce has ended: nothing more can come
  EXPECT_EQ(std::vector<int>{kSignOutDetected}, causes.Snapshot());
}

TEST_F(SSOHandlerTest, ChangesInTheSecondOfTheStartOrOfTheLastProcessedChangeAreNotReported) {
  Causes causes;
  auto handler = Make(causes);
  handler->StartWatching();
  AwaitWatching(*handler);
  const int64_t started = handler->LastProcessed();
  // The same second as the start of watching (or earlier): ignored.
  WriteFlagAt("SIGNOUT", started / 1000);
  ASSERT_TRUE(AwaitHandled(*handler, 1));
  EXPECT_EQ(started, handler->LastProcessed());
  EXPECT_EQ(0, clock_->Waiters());  // no debounce began
  // Two writes within one later second: only the first one counts. The second is taken once,
  // before the first write: the writes may fall on either side of a turn of the clock's second.
  const int64_t later = static_cast<int64_t>(std::time(nullptr)) + 3;
  const int64_t first = WriteFlagAt("SIGNIN", later);
  ASSERT_TRUE(AwaitProcessed(*handler, first));
  WriteFlagAt("SIGNOUT", later);
  ASSERT_TRUE(AwaitHandled(*handler, 3));  // the second write is handled too
  EXPECT_EQ(first, handler->LastProcessed());
  clock_->Advance(5s);
  ASSERT_TRUE(causes.WaitFor(1));
  EXPECT_EQ(0, clock_->Waiters());  // the debounce has ended: nothing more can come
  EXPECT_EQ(std::vector<int>{kSignInDetected}, causes.Snapshot());
}

TEST_F(SSOHandlerTest, UnknownContentIsLoggedEscapedAndShortAndALaterValidWriteCounts) {
  Causes causes;
  auto handler = Make(causes);
  handler->StartWatching();
  AwaitWatching(*handler);
  auto awaitLog = [&](const std::string& text) {
    for (int i = 0; i < 2000 && SigninSandbox::Read(sandbox_.defaultLog()).find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(5ms);
  };
  WriteFlag("SIGNIN\n", 2);
  awaitLog("Unknown VekU flag content: SIGNIN");
  WriteFlag(std::string(5000, 'A'), 3);
  awaitLog("Unknown VekU flag content: AAAA");
  const int64_t valid = WriteFlag("SIGNOUT", 4);
  ASSERT_TRUE(AwaitProcessed(*handler, valid));
  clock_->Advance(5s);
  ASSERT_TRUE(causes.WaitFor(1));
  EXPECT_EQ(std::vector<int>{kSignOutDetected}, causes.Snapshot());
  const std::string log = SigninSandbox::Read(sandbox_.defaultLog());
  // The handler's own escape of the line break; the log writes its backslash as "\\" in the quoted value.
  EXPECT_NE(std::string::npos, log.find("Unknown VekU flag content: SIGNIN\\\\x0a\"")) << log;
  EXPECT_NE(std::string::npos, log.find("Unknown VekU flag content: " + std::string(64, 'A') + "...")) << log;
  EXPECT_EQ(std::string::npos, log.find(std::string(65, 'A')));
}

TEST(SSOContentTest, OnlyTheExactTextsCount) {
  SigninSandbox sandbox;
  struct Row {
    std::string content;
    bool counts;
    int cause;
  };
  const std::vector<Row> rows = {
      {"SIGNIN", true, kSignInDetected}, {"SIGNOUT", true, kSignOutDetected}, {"SIGNIN\n", false, 0},
      {" SIGNOUT", false, 0},            {"signin", false, 0},                {"", false, 0},
      {"SIGNOUTX", false, 0},            {std::string("SIGNIN\0", 7), false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(ShortenedPrintable(row.content, 64));
    auto clock = std::make_shared<ManualControllerClock>();
    Causes causes;
    auto handler = VekSSOHandler::Create(causes.Callback(), clock);
    handler->StartWatching();  // a stopped handler never calls back
    EXPECT_EQ(row.counts, handler->ProcessSSOFileData(row.content));
    if (row.counts) {
      ASSERT_TRUE(clock->AwaitWaiters(1));
      clock->Advance(VekSSOHandler::kQuietPeriod);
      ASSERT_TRUE(causes.WaitFor(1));
      EXPECT_EQ(std::vector<int>{row.cause}, causes.Snapshot());
    }
    handler->Stop();
  }
  EXPECT_EQ("a\\x0d\\x0a\\x00\\x5c\\xff...", ShortenedPrintable(std::string("a\r\n\0\\\xff" "zz", 8), 6));
}

TEST_F(SSOHandlerTest, StopInTheQuietPeriodMeansNoCallback) {
  Causes causes;
  auto handler = Make(causes);
  handler->StartWatching();
  ASSERT_TRUE(handler->ProcessSSOFileData("SIGNOUT"));
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  handler->Stop();
  clock_->Advance(1min);
  // The waiter ends at its next look, having seen the stop (the callback would run on its thread
  // with the debounce lock held; a Stop takes that lock, so it has returned once this one does).
  for (int i = 0; i < 2000 && clock_->Waiters() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(0, clock_->Waiters());  // the waiter has ended
  handler->Stop();
  EXPECT_TRUE(causes.Snapshot().empty());
}

TEST_F(SSOHandlerTest, ASecondCreateStopsTheWatchingHandlerAndBecomesCurrent) {
  Causes first, second;
  auto a = Make(first);
  a->StartWatching();
  AwaitWatching(*a);
  auto b = Make(second);
  EXPECT_TRUE(a->IsStopped());
  EXPECT_FALSE(a->IsWatching());
  EXPECT_EQ(b, VekSSOHandler::Current());
  b->StartWatching();
  AwaitWatching(*b);
  ASSERT_TRUE(AwaitProcessed(*b, WriteFlag("SIGNIN", 2)));
  clock_->Advance(5s);
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_TRUE(first.Snapshot().empty());
}

TEST_F(SSOHandlerTest, AStopRightAfterTheStartNeverHangs) {
  Causes causes;
  for (int i = 0; i < 50; ++i) {
    auto handler = Make(causes);
    handler->StartWatching();
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(100 * i));
    handler->Stop();  // returns whether or not the watcher thread had begun
    EXPECT_FALSE(handler->IsWatching());
  }
}

TEST_F(SSOHandlerTest, WithoutAFolderForTheFlagFileNothingIsWatched) {
  // The home's Library is a file: the maker's folder cannot be made.
  SigninSandbox::Write(sandbox_.home() + "/Library", "not a folder");
  Causes causes;
  auto handler = Make(causes);
  EXPECT_EQ("", handler->GetFlagFilePath());
  handler->StartWatching();
  EXPECT_FALSE(handler->IsWatching());
  handler->Stop();
}

// A signed-in controller (a fake of the parts the state change and the local sign-out use) told of
// "SIGNOUT" in the flag file: after the quiet period it is signed out and reports the local sign-out
// request with an empty user profile.
class SignedInController : public SSOStateChangeTarget, public LocalSignoutTarget {
 public:
  std::atomic<int> state{kAuthStateSignedIn};
  std::mutex profileMutex, dataMutex;
  std::condition_variable dataReady;
  std::string profile = "{\"userId\":\"kskt-user\"}", principal = "dt-1";
  std::vector<std::string> data;
  std::vector<std::thread> requests;
  ~SignedInController() override {
    for (auto& t : requests) t.join();
  }
  int GetAuthState() override { return state; }
  void SetAuthState(int s) override { state = s; }
  void HandleTokenInvalidation() override {}
  std::string GetStoredPrincipalDeviceToken() override { return "dt-1"; }
  std::string GetSessionPrincipal() override { return principal; }
  std::string GetUserGuid() override { return "kskt-guid"; }
  void TriggerLocalSignout() override { RunLocalSignout(*this); }
  void GetRefreshProfile(const std::string&, const std::string&, int) override {}
  void SetSessionPrincipal(const std::string& p) override { principal = p; }
  void ExecuteLocalSignoutRequest(std::function<void(uint64_t)> task) override {
    requests.emplace_back([task] { task(1); });
  }
  std::unique_lock<std::mutex> LockProfile() override { return std::unique_lock<std::mutex>(profileMutex); }
  int GetOverrideStatusForLocalSignout() override { return 404; }
  void ClearInMemoryUserProfile() override { profile = "{}"; }
  void FlushSessionStorage() override {}
  void NotifyLibraryLocalSignout() override {}
  void StoreLocalSignoutResult(uint64_t n, int status) override {
    std::lock_guard<std::mutex> lock(dataMutex);
    data.push_back(std::to_string(n) + " " + std::to_string(status) + " " + profile);
  }
  void NotifyData(uint64_t) override { dataReady.notify_all(); }
};

TEST_F(SSOHandlerTest, SignOutElsewhereSignsASignedInControllerOutLocally) {
  SignedInController controller;
  Causes causes;
  auto handler = Make(causes);
  handler->StartWatching();
  AwaitWatching(*handler);
  ASSERT_TRUE(AwaitProcessed(*handler, WriteFlag("SIGNOUT", 2)));
  clock_->Advance(5s);
  ASSERT_TRUE(causes.WaitFor(1));
  // The controller's recurring check runs the state change for the pending cause.
  ApplyTriggeredStateChange(causes.Snapshot().front(), controller);
  EXPECT_EQ(kAuthStateNotSignedIn, controller.state.load());
  EXPECT_EQ("", controller.principal);
  std::unique_lock<std::mutex> lock(controller.dataMutex);
  ASSERT_TRUE(controller.dataReady.wait_for(lock, 10s, [&] { return !controller.data.empty(); }));
  EXPECT_EQ(std::vector<std::string>{"1 404 {}"}, controller.data);
}

// The command-line watch with a shortened quiet period.
TEST_F(SSOHandlerTest, CommandPrintsOnlyTheLastCause) {
  const std::string outFile = sandbox_.base() + "/out", errFile = sandbox_.base() + "/err";
  std::vector<std::string> env = {"KIVO_HOME=" + sandbox_.home(), "KIVO_SYSTEM_ROOT=" + sandbox_.root(),
                                  "PATH=/usr/bin:/bin"};
  // The watch runs until the test ends it; the quiet period is long beside the steps between writes.
  std::vector<std::string> args = {KIVO_SIGNIN_TOOL, "sso-watch", "--seconds", "300", "--quiet-ms", "1500"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(0, ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()));
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; i < 3000 && SigninSandbox::Read(errFile).find("watching ") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(std::string::npos, SigninSandbox::Read(errFile).find("watching " + FlagPath()));
  const auto awaitText = [](const std::string& path, const std::string& text) {
    for (int i = 0; i < 4000 && SigninSandbox::Read(path).find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(5ms);
    return SigninSandbox::Read(path).find(text) != std::string::npos;
  };
  const int64_t base = static_cast<int64_t>(std::time(nullptr)) + 2;
  WriteFlagAt("SIGNIN", base);
  EXPECT_TRUE(awaitText(sandbox_.defaultLog(), "VekU add token detected"));
  WriteFlagAt("SIGNOUT", base + 1);  // inside the quiet period of the first
  EXPECT_TRUE(awaitText(sandbox_.defaultLog(), "VekU remove token detected"));
  EXPECT_TRUE(awaitText(outFile, "cause="));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ("cause=2\n", SigninSandbox::Read(outFile));
}

}  // namespace
}  // namespace zubro::vek::internal
