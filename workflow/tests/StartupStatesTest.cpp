// The start-up and sign-in states, run one at a time on the doubles: the elevated helper, proxy
// credentials, the network check (against the loopback services), the installer's locks, the
// sign-in screens, the features request, the consent record, and the screens and commands that
// follow.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CommunicationBridge/CommBridgeImpl.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/HTTPConnector.h"
#include "KivoUtils/NativeLock.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/SilentFailureLine.h"
#include "download_engine/HttpCommunicator.h"
#include "support/KivoServices.h"
#include "support/ManagerRun.h"
#include "support/Sandbox.h"
#include "platform/ConsoleUser.h"
#include "support/PrivateLockFolder.h"
#include "support/ScopedEnv.h"

using wftest::Answer;
using wftest::ManagerRun;
using Names = std::vector<std::string>;

namespace {

// Collapses failure into an empty value: a text that does not parse leaves `value` untouched, so
// the caller compares an empty string with what it expected and the test fails there instead of
// crashing. The outcome of the query itself is not looked at.
std::string Field(const std::string& xml, const std::string& path) {
  KivoUtils::XMLParser1 parser;
  std::string value;
  if (parser.initWithXMLString(xml)) parser.stringValueForXQuery(path, value);
  return value;
}

// Answers the screen inside its post (the signal is kept for the wait that follows).
void AnswerScreen(ManagerRun& run, const std::string& screen, const std::string& answer,
                  const std::string& data = "", int times = 1) {
  Answer a;
  // Target 0 is where the states post their screens; the dispatcher records such a post as "T0
  // name" and the answer as "T1 name". That is why an expected list reads, for example, T0
  // genericError, T1 retryClicked. Some tests pass "*" as the screen to answer whichever one
  // comes.
  a.onTarget = 0;
  a.onName = screen;
  a.name = answer;
  a.data = data;
  a.times = times;
  run.dispatcher->answer(a);
}

// Runs one state's handler as the run loop would: current state set, lastResult reset.
int32_t RunState(ManagerRun& run, int32_t state, FWStateMachine::Handler handler) {
  // The handler is called directly, so the value it returns is checked without the machine moving
  // on to another state. Any lastResult a test sets beforehand is lost here; a test that needs one
  // must call the handler itself, as the main screen test does.
  run.manager->stateMachine.addState(state, handler);
  run.manager->stateMachine.setCurrentState(state);
  // -1 is a marker: a handler that leaves lastResult alone can be told from one that writes it.
  // Many handlers below return -1 when they have nothing to decide.
  run.manager->lastResult = -1;
  return handler(run.manager.get());
}

// Asks about both locks without taking either, so it can be called while a run holds them. One
// held lock is enough for false; the second is not asked about when the first is held.
bool InstallerLocksFree() {
  return !KivoUtils::SystemLevelMutex::IsLocked(WorkflowManager::kBootstrapperLockId) &&
         !KivoUtils::NativeLock::IsLocked(WorkflowManager::kDezLockId, 1, KivoUtils::kLockTypeTmpFolder, nullptr,
                                          false);
}

// Makes a folder of its own under /tmp and deletes it with its contents when the object goes. A
// member that works inside the folder must therefore be declared after it, so that it is destroyed
// first.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal. The string member then keeps a copy that outlives the array.
    char name[] = "/tmp/kivo-startup-test-XXXXXX";
    path_ = ::mkdtemp(name) != nullptr ? name : "";
  }
  ~TempFolder() {
    // The path is empty when mkdtemp failed; the check keeps a recursive delete from being called
    // with an empty path.
    if (!path_.empty()) KivoUtils::FileUtils::DeleteDirectoryAtPath(path_, true, false, nullptr, false, false);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// ---- State 1 ----

TEST(StartupStates, ElevatedHelperLaunchAndConnection) {
  // One row per outcome of state 1. `launches` and `connects` are what the gateway double answers,
  // the rest is what must follow. The two failures differ in screen and code: a failed launch
  // gives znbInstallError with 24 and can be resumed, a failed pipe gives genericError with 1 and
  // cannot.
  struct Case {
    const char* what;
    int32_t mode;
    const char* skipUpdateInfo;
    bool launches, connects;
    Names posted;
    int closes;
    int32_t errorCode;  // 0: none shown
    bool resumable;
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"install connects", 0, "", true, true, {}, 0, 0, false, nullptr},
      {"update without skipUpdateInfo stops the unelevated helper first", 2, "", true, true, {"T2 quit"}, 1, 0, false,
       nullptr},
      {"update with skipUpdateInfo", 2, "true", true, true, {}, 0, 0, false, nullptr},
      {"elevation fails", 0, "", false, true, {"T0 znbInstallError", "T1 retryClicked"}, 0, 24, true,
       "Failed to launch self in elevated mode."},
      {"the pipe fails", 1, "", true, false, {"T0 genericError", "T1 retryClicked"}, 0, 1, false,
       "Failed to connect over IPC."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerRun run(c.mode);
    run.config.setProperty("skipUpdateInfo", c.skipUpdateInfo);
    run.gateway.launchSelfElevatedResult = c.launches;
    run.gateway.initIPCResult = c.connects;
    // Both answers are laid ready in each case although at most one of the two screens appears. An
    // answer whose screen never comes adds nothing to the recorded names, so the cases without an
    // error still expect no T1 entry.
    AnswerScreen(run, "znbInstallError", "retryClicked");
    AnswerScreen(run, "genericError", "retryClicked");
    const int32_t result = RunState(run, 1, &WorkflowManager::launchElevatedHelper);
    EXPECT_EQ(run.dispatcher->names(), c.posted);
    EXPECT_EQ(run.gateway.closeIPCCalls.load(), c.closes);
    EXPECT_EQ(run.gateway.launchSelfElevatedCalls.load(), 1);
    // The pipe is tried only after a successful launch: with no helper started there is no one to
    // link to, so a failed launch must leave this count at 0 and go straight to its error screen.
    EXPECT_EQ(run.gateway.initIPCCalls.load(), c.launches ? 1 : 0);
    if (c.launches) {
      EXPECT_TRUE(run.gateway.lastMainSide);
    }
    if (c.errorCode != 0) {
      // In the cases with an error code the error screen is the first thing posted, so front() is
      // the screen and not the answer to it.
      const std::string data = run.dispatcher->messages().front().data;
      EXPECT_EQ(Field(data, "/messageData/errorData/errorCode"), std::to_string(c.errorCode));
      EXPECT_EQ(Field(data, "/messageData/errorData/isResumable"), c.resumable ? "true" : "false");
      EXPECT_TRUE(run.sink.has(kivo::LOG_ERROR, "WorkflowManager", c.logLine)) << run.sink.all();
      EXPECT_EQ(result, WorkflowManager::kResultRunAgain) << "the retry runs the state again";
    } else {
      // Without an error the handler gives back the -1 that RunState put in lastResult, which
      // neither asks for another run of the state nor reports a failure.
      EXPECT_EQ(result, -1);
    }
  }
}

// A cancel (a silent run's interrupt, the window's Cancel) that comes while the front waits for the
// elevated helper it started to open the pipe ends that wait within kCancelLinkGrace, not the link's
// time-out (ten minutes): a helper that never opens the pipe leaves the run cancelled, with no error
// screen and the pipe's FIFOs gone. A helper that opens it after the cancel, within that grace, still
// links, so that the run can tell it to end instead of leaving it waiting for a front that has gone.
TEST(StartupStates, ACancelEndsTheWaitForTheElevatedHelpersLinkWithinItsGrace) {
  for (const bool helperLinks : {false, true}) {
    SCOPED_TRACE(helperLinks ? "the helper links after the cancel" : "the helper never links");
    ManagerRun run(1);
    std::string pipeName;
    KivoUtils::StringUtils::GUIDString(pipeName);
    // Here the gateway really opens the pipe instead of returning a prepared result, so its FIFOs
    // appear in /tmp and the test can watch them. A fresh GUID as the name keeps runs side by side
    // from meeting on the same FIFOs.
    run.gateway.realLink = true;
    run.dispatcher->usePipe(pipeName);
    const std::string in = "/tmp/" + pipeName + "_IN", out = "/tmp/" + pipeName + "_OUT";
    // `returned` is polled while the state thread still runs, so it must be atomic. `result` is a
    // plain integer, read only after the join, which makes the thread's write visible.
    std::atomic<bool> returned{false};
    int32_t result = 0;
    // The state blocks while it waits for the helper, so it gets its own thread and this one plays
    // the user and the helper.
    std::thread state([&] {
      result = RunState(run, 1, &WorkflowManager::launchElevatedHelper);
      returned = true;
    });
    // The front waits for the helper once the pipe's FIFOs are there.
    bool waiting = false;
    // Waits up to 2000 times 10 ms, about 20 s, and stops early if the state has already ended.
    // Without that second condition an early failure would cost the whole wait.
    for (int i = 0; i < 2000 && !waiting && !returned; ++i) {
      struct stat st {};
      // lstat looks at the names without opening them. Opening a FIFO could itself take part in
      // the link that is being waited for.
      waiting = ::lstat(in.c_str(), &st) == 0 && ::lstat(out.c_str(), &st) == 0;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(returned.load()) << "the state ended without a helper";
    // Taken before the post, so the time the cancel itself takes counts towards the bound below.
    const auto cancelledAt = std::chrono::steady_clock::now();
    run.post("cancelClicked");
    int helperLinked = -1;
    if (helperLinks) {
      // The pause puts the link clearly after the cancel, so this pass tests a late helper and not
      // a race between the two.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // A second bridge in this same process plays the elevated helper on the other end of the
      // named pipe. A return of 0 from initCommBridge is taken as linked; -1 stays in
      // `helperLinked` if it was never tried.
      CommunicationBridge::CommBridgeImpl helper;
      helperLinked = helper.initCommBridge(3, pipeName, true, 5000, nullptr, nullptr);
      // Gives the state up to 5 s to finish with the helper's end still open. Closing the bridge
      // at once could take the link away while the front is still completing it.
      for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      helper.closeBridge();
    }
    // A wait that goes on past the grace is ended here, so that the test does not last the time-out.
    const auto bound = WorkflowManager::kCancelLinkGrace + std::chrono::seconds(20);
    while (!returned && std::chrono::steady_clock::now() - cancelledAt < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Read before stopLinking, which also makes the state return. Read later, the flag would be
    // true either way and a wait that ignored the cancel would pass.
    const bool endedByTheCancel = returned.load();
    if (!endedByTheCancel) run.gateway.stopLinking();
    // The join comes before the checks on names, log and result, since the state thread writes all
    // of them.
    state.join();
    EXPECT_TRUE(endedByTheCancel) << "the run went on waiting for the helper after the cancel's grace";
    EXPECT_EQ(run.dispatcher->names(), (Names{"T1 cancelClicked", "T0 showQuittingScreen"})) << "no error screen";
    EXPECT_FALSE(run.sink.has(kivo::LOG_ERROR, "WorkflowManager", "Failed to connect over IPC.")) << run.sink.all();
    if (helperLinks) {
      EXPECT_EQ(helperLinked, 0) << "the helper that opened the pipe within the grace did not link";
      EXPECT_FALSE(run.sink.has(kivo::LOG_INFO, "WorkflowManager", "The run was cancelled before the elevated helper linked."))
          << run.sink.all();
      // A link that was made stays open after the state returns, so the test closes it before
      // looking for the FIFOs. When no helper links, nothing here closes anything: the state
      // itself must have removed them.
      run.gateway.closeIPC();
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(run.sink.has(kivo::LOG_INFO, "WorkflowManager", "The run was cancelled before the elevated helper linked."))
          << run.sink.all();
    }
    struct stat st {};
    EXPECT_NE(::lstat(in.c_str(), &st), 0) << in;
    EXPECT_NE(::lstat(out.c_str(), &st), 0) << out;
  }
}

// ---- State 4 ----

TEST(StartupStates, SettingsProxyCredentialsWinOverTheProfilesStoredOnes) {
  // The user name alone chooses the source, and name and password are taken as a pair. With
  // "cli-user" and no password the stored password is not filled in; with a password but no user
  // the settings are passed over and both stored values are used.
  struct Case {
    const char* settingsUser;
    const char* settingsPassword;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"cli-user", "cli-secret", "cli-user", "cli-secret"},
      {"cli-user", "", "cli-user", ""},
      {"", "ignored-without-user", "stored-user", "stored-secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settingsUser);
    ManagerRun run(0);
    run.profile.storedProxyUser = "stored-user";
    run.profile.storedProxyPassword = "stored-secret";
    run.config.setProperty("proxyUserName", c.settingsUser);
    run.config.setProperty("proxyPassword", c.settingsPassword);
    EXPECT_EQ(RunState(run, 4, &WorkflowManager::readProxyCredentials), -1);
    EXPECT_EQ(run.manager->proxyUserName, c.user);
    EXPECT_EQ(run.manager->proxyPassword, c.password);
  }
}

// ---- State 5, against the loopback services ----

class NetworkCheck : public ::testing::Test {
 protected:
  // The proxy variables and the deployment settings belong to the whole process, so what one test
  // sets would steer the next test's network check. Both spellings are cleared.
  void TearDown() override {
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    DeploymentConfig::Reset();
  }
  TempFolder folder_;
};

TEST_F(NetworkCheck, NoNetworkWaitsOnAScreenOrContinuesOfflineByMode) {
  // Nothing listens on port 1 of the loopback address: the connection is refused.
  DeploymentConfig::Set(DeploymentConfig::kReachabilityURL, "https://127.0.0.1:1/");
  // These modes split in two: 2, 5 and 6 hold the user on the no-network screen, while 0, 1 and 4
  // go on offline with 3.
  for (int32_t mode : {0, 1, 2, 4, 5, 6}) {
    SCOPED_TRACE(mode);
    ManagerRun run(mode, mode == 6 ? 0 : 1);
    AnswerScreen(run, "showNoNetworkScreen", "retryClicked");
    const int32_t result = RunState(run, 5, &WorkflowManager::checkNetwork);
    if (mode == 2 || mode == 5 || mode == 6) {
      EXPECT_EQ(run.dispatcher->names(), (Names{"T0 showNoNetworkScreen", "T1 retryClicked"}));
      EXPECT_EQ(result, WorkflowManager::kResultRunAgain) << "only a retry or a cancel leaves";
      // While the screen asks for a retry the question of the network is still open, so analytics
      // is switched neither on nor off. The offline road below switches it off, once.
      EXPECT_TRUE(run.analytics.linesStartingWith({"enabled"}).empty());
    } else {
      EXPECT_EQ(result, 3);
      EXPECT_EQ(run.manager->lastResult, 3);
      EXPECT_TRUE(run.dispatcher->names().empty());
      EXPECT_EQ(run.analytics.linesStartingWith({"enabled"}), (Names{"enabled 0"}));
    }
  }
}

TEST_F(NetworkCheck, ReachablePageHandsTheCredentialsOnAndTurnsAnalyticsOn) {
  kivo::test::KivoServices services(folder_.path(), folder_.path());
  // The trusted certificate file is set for the whole process, not for this run. It is what lets
  // the check accept the loopback service's certificate, and it is cleared at the end of the test.
  KivoUtils::HTTPConnector::SetTrustedCAFile(services.caFile());
  DeploymentConfig::Set(DeploymentConfig::kReachabilityURL, services.base() + "/");
  ManagerRun run(0);
  run.manager->proxyUserName = "proxy-user";
  run.manager->proxyPassword = "proxy-secret";
  EXPECT_EQ(RunState(run, 5, &WorkflowManager::checkNetwork), 2);
  EXPECT_EQ(run.manager->lastResult, 2);
  EXPECT_EQ(run.dispatcher->names(), (Names{"T0 setProxyCredentials"}));
  // The order matters: analytics is told about the proxy before it is turned on, so it is not
  // enabled without the means to get out.
  EXPECT_EQ(run.analytics.linesStartingWith({"enabled", "proxy"}), (Names{"proxy", "enabled 1"}));
  // The credentials go three ways: to the dispatcher as setProxyCredentials, to analytics, and
  // into the settings, which is the copy checked here.
  EXPECT_EQ(run.config.getProperty("proxyUserName"), "proxy-user");
  ASSERT_EQ(services.requestsFor("/").size(), 1u);
  KivoUtils::HTTPConnector::SetTrustedCAFile("");
}

// In update mode a refused sign-in leads back to the network check: analytics, turned off because
// the identity service refused the user, stays off when the check finds the network.
TEST_F(NetworkCheck, AnalyticsOffForARefusedSignInStaysOffWhenTheNetworkIsFound) {
  kivo::test::KivoServices services(folder_.path(), folder_.path());
  KivoUtils::HTTPConnector::SetTrustedCAFile(services.caFile());
  DeploymentConfig::Set(DeploymentConfig::kReachabilityURL, services.base() + "/");
  struct Case {
    const char* name;
    const char* data;
  } cases[] = {
      {"signInError", "<messageData><errorType>other</errorType></messageData>"},
      {"signInComplete", "<messageData><deviceToken>dt-1</deviceToken></messageData>"},
      {"browserSignInComplete", "<messageData><code>ac-1</code></messageData>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRun run(2);
    run.profile.signInResult = false;  // the identity service refuses the user
    // Set to 2, the value of a good sign-in, so that the 3 asserted after the post can only come
    // from handling the refusal. The post has taken full effect by the time it returns.
    run.manager->lastResult = 2;
    run.post(c.name, c.data);
    ASSERT_EQ(run.manager->lastResult, 3) << "the sign-in was not refused";
    // RunState resets lastResult first, so the 2 returned here is the network check's own finding
    // and not a leftover of the sign-in.
    EXPECT_EQ(RunState(run, 5, &WorkflowManager::checkNetwork), 2);
    EXPECT_EQ(run.analytics.linesStartingWith({"enabled"}), (Names{"enabled 0"}))
        << "the network check turned analytics back on";
  }
  KivoUtils::HTTPConnector::SetTrustedCAFile("");
}

// A page behind a proxy that wants credentials: the proxy alert; its login answer stores the
// credentials and runs the state again, which then gets through.
TEST_F(NetworkCheck, ProxyAskingForCredentialsShowsTheProxyAlertThenRunsAgain) {
  kivo::test::KivoServices::Options options;
  options.http = true;
  kivo::test::KivoServices proxy(folder_.path(), folder_.path(), options);
  ASSERT_TRUE(proxy.setScenario(R"({"rules": [{"prefix": "/", "proxyUser": "pu", "proxyPassword": "pp"}]})"));
  ::setenv("http_proxy", proxy.base().c_str(), 1);
  // The host name need not resolve. The client sends the request to the proxy, whose rule for "/"
  // covers it and asks for pu and pp before it answers.
  DeploymentConfig::Set(DeploymentConfig::kReachabilityURL, "http://reach.example.test/");
  ManagerRun run(5);
  AnswerScreen(run, "showProxyAlert", "proxyAlertLoginButtonClicked",
               "<messageData><userName>pu</userName><password>pp</password></messageData>");
  EXPECT_EQ(RunState(run, 5, &WorkflowManager::checkNetwork), WorkflowManager::kResultRunAgain);
  EXPECT_EQ(run.dispatcher->names(),
            (Names{"T0 showProxyAlert", "T1 proxyAlertLoginButtonClicked", "T0 setProxyCredentials"}));
  // Same run, no new answer laid ready: the second pass has to succeed with the credentials the
  // first one stored. A second alert would have nothing to answer it.
  EXPECT_EQ(RunState(run, 5, &WorkflowManager::checkNetwork), 2) << "the stored credentials get through";
}

// ---- States 6 and 10 ----

class InstallerLocks : public ::testing::Test {
 protected:
  // Fixture members are built before SetUp runs, so the private lock folder is already in force
  // and this checks that it starts with both locks free.
  void SetUp() override {
    // The installer's locks under a folder of this test's own: a real installer or a test running
    // beside this one never holds them.
    ASSERT_TRUE(InstallerLocksFree());
  }
  // The list names each lock the tests of this fixture hold or test, including the foreign ones:
  // 1724655217 is the FW workflow's and 8744545 the QRM workflow's. A test that uses a further
  // lock needs its id here.
  kivo::test::PrivateLockFolder locks_{WorkflowManager::kBootstrapperLockId, WorkflowManager::kDezLockId,
                                       WorkflowManager::kZnbInstallationLockId, 2097308744, 1724655217, 8744545};
};

TEST_F(InstallerLocks, FreeLocksAreHeldUntilReleased) {
  ManagerRun run(0);
  EXPECT_EQ(RunState(run, 6, &WorkflowManager::acquireInstallerLocks), -1);
  EXPECT_TRUE(run.sink.has(kivo::LOG_INFO, "WorkflowManager", "Bootstrapper Lock acquired"));
  EXPECT_TRUE(run.sink.has(kivo::LOG_INFO, "WorkflowManager", "DEZ Lock acquired"));
  EXPECT_FALSE(InstallerLocksFree());

  // A second front on this machine: the non-blocking acquisition fails at once.
  ManagerRun second(0);
  // The first run still holds its locks, and the conflict shows even though both runs live in one
  // process. 4 leads to the lock error that state 10 then shows with the stored errorCode, here
  // 81.
  EXPECT_EQ(RunState(second, 6, &WorkflowManager::acquireInstallerLocks), 4);
  EXPECT_EQ(second.manager->errorCode, 81);
  EXPECT_TRUE(second.sink.has(kivo::LOG_ERROR, "WorkflowManager", "Failed to acquire Bootstrapper Lock"));
  // The answer must be in place before state 10 runs, because the state waits for one after
  // posting its screen.
  AnswerScreen(second, "znbInstallError", "cancelClicked");
  RunState(second, 10, &WorkflowManager::showLockError);
  // Asserted, not expected: front() on an empty list is undefined, so the test has to stop here if
  // no screen was posted. The same guard stands before the other front() calls on the lock error
  // screens.
  ASSERT_FALSE(second.dispatcher->messages().empty());
  const std::string data = second.dispatcher->messages().front().data;
  EXPECT_EQ(Field(data, "/messageData/errorData/errorCode"), "81");
  EXPECT_EQ(Field(data, "/messageData/errorData/isResumable"), "false");

  // The failed second run must not have disturbed the first one's locks; they become free through
  // this release.
  run.manager->releaseLocks();
  EXPECT_TRUE(InstallerLocksFree());
}

// Locks that cannot be taken because their folder cannot be made (a file in its place, a folder that
// is not there) are no other run's: the error keeps the locks' code 81 but says it in the generic
// words, not as another installation in progress.
TEST_F(InstallerLocks, LocksWithoutAUsableFolderEndWith81AsAGenericError) {
  const std::string file = locks_.path() + "/a-file";
  std::ofstream(file) << "x";
  // The two ways a lock folder can be unusable: the path is a plain file, or it does not exist.
  // Neither says anything about another run, so both must give the same generic screen.
  for (const std::string& folder : {file, locks_.path() + "/missing"}) {
    SCOPED_TRACE(folder);
    // Takes the place of the fixture's lock folder for one pass of the loop. It has to come before
    // the manager takes its locks, and its end restores the setting for the next pass.
    const kivo::test::ScopedEnv lockFolder("KIVO_LOCK_FOLDER", folder.c_str());
    ManagerRun run(0);
    EXPECT_EQ(RunState(run, 6, &WorkflowManager::acquireInstallerLocks), 4);
    EXPECT_EQ(run.manager->errorCode, 81);
    // The wildcard is deliberate: which screen appears is the very thing tested. An answer tied to
    // genericError would leave the state waiting if the other screen came up.
    AnswerScreen(run, "*", "cancelClicked");
    RunState(run, 10, &WorkflowManager::showLockError);
    ASSERT_FALSE(run.dispatcher->messages().empty());
    EXPECT_EQ(run.dispatcher->messages().front().name, "genericError");
    EXPECT_EQ(Field(run.dispatcher->messages().front().data, "/messageData/errorData/errorCode"), "81");
  }
}

// A file planted in a lock's place (a link, a second name of another file, a FIFO, a folder,
// another user's file) is no other run's lock either: the error keeps the code 81 in the generic
// words, and the log and the failure's line say which lock file cannot be used and why. A lock that
// another process holds is still "another installation", named by its holder.
TEST_F(InstallerLocks, AnUnusableLockFileEndsWith81NamingTheFileAndWhy) {
  // Lock files are named after the low byte of the id, so an id of 1724655217 gives lock-113. Two
  // ids with the same low byte would share one file. The test must build the name exactly this
  // way, or it would plant its obstacle beside the real lock file.
  const std::string bootstrapper =
      locks_.path() + "/lock-" + std::to_string(WorkflowManager::kBootstrapperLockId & 0xff);
  const std::string dez = locks_.path() + "/lock-" + std::to_string(WorkflowManager::kDezLockId & 0xff);
  // Lies next to the lock folder, not in it, because the path is extended by "-victim" without a
  // slash. The folder's own removal does not reach it, so the test unlinks it at the end.
  const std::string victim = locks_.path() + "-victim";
  std::ofstream(victim) << "keep";
  ::chmod(victim.c_str(), 0600);
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  const auto console = kivo::platform::GetConsoleUser();
  // `plant` returns 0 on success, like the system calls it wraps. `why` is the tail of the
  // expected log line and starts with a space, since it is joined directly to the file's path.
  struct Case {
    std::string what;
    std::string file;  // planted in the place of this lock file
    std::function<int()> plant;
    std::string why;
  };
  std::vector<Case> cases = {
      {"a link (the installer's lock)", bootstrapper, [&] { return ::symlink(victim.c_str(), bootstrapper.c_str()); },
       " is a symbolic link"},
      {"a second name of another file", bootstrapper, [&] { return ::link(victim.c_str(), bootstrapper.c_str()); },
       " has 2 links (a second name of another file)"},
      {"a FIFO", bootstrapper, [&] { return ::mkfifo(bootstrapper.c_str(), 0600); },
       " is a FIFO, not a regular file"},
      {"a folder", bootstrapper, [&] { return ::mkdir(bootstrapper.c_str(), 0700); },
       " is a folder, not a regular file"},
      {"a link (the DEZ lock)", dez, [&] { return ::symlink(victim.c_str(), dez.c_str()); }, " is a symbolic link"},
  };
  // Giving a file to someone else needs root, so the case is added only then. It also needs a
  // "nobody" account that is neither root nor the console user; otherwise the file would not count
  // as another user's.
  if (::geteuid() == 0 && nobody && nobody->uid != 0 && !(console && console->uid == nobody->uid)) {
    cases.push_back({"another user's file", bootstrapper,
                     [&] {
                       std::ofstream(bootstrapper) << "";
                       return ::chown(bootstrapper.c_str(), nobody->uid, nobody->gid);
                     },
                     " is another user's file (uid " + std::to_string(nobody->uid) + ")"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The failure line is kept for the whole process. Resetting it before each case means that
    // lineFor(81) further down can only show this case's file; the silent flag must be set again
    // after the reset.
    silent_failure::reset();
    silent_failure::setSilentRun(true);
    ::unlink(c.file.c_str());  // the lock file an earlier run left
    // Planted before the manager exists, so the obstacle is in place when state 6 first touches
    // the lock. The unlink before it is needed because link, symlink, mkfifo and mkdir all fail on
    // a name that is taken.
    ASSERT_EQ(c.plant(), 0);
    {
      ManagerRun run(0);
      EXPECT_EQ(RunState(run, 6, &WorkflowManager::acquireInstallerLocks), 4);
      EXPECT_EQ(run.manager->errorCode, 81);
      const std::string line = "The installer's lock file cannot be used: " + c.file + c.why;
      EXPECT_TRUE(run.sink.has(kivo::LOG_ERROR, "WorkflowManager", line)) << run.sink.all();
      // No process holds the lock here, so naming a holder would send the reader after a run that
      // does not exist.
      EXPECT_EQ(run.sink.all().find("The lock is held by"), std::string::npos) << run.sink.all();
      EXPECT_NE(silent_failure::lineFor(81).find(" " + line + "."), std::string::npos) << silent_failure::lineFor(81);
      AnswerScreen(run, "*", "cancelClicked");
      RunState(run, 10, &WorkflowManager::showLockError);
      ASSERT_FALSE(run.dispatcher->messages().empty());
      EXPECT_EQ(run.dispatcher->messages().front().name, "genericError");
      EXPECT_EQ(Field(run.dispatcher->messages().front().data, "/messageData/errorData/errorCode"), "81");
      // Inside the manager's own block, so that nothing this case took is still held when the next
      // one plants its file.
      run.manager->releaseLocks();
    }
    // rmdir succeeds only on the planted folder. For a link, a FIFO or a file it fails and unlink
    // takes the name away; for the symbolic link that removes the link and leaves the victim file.
    if (::rmdir(c.file.c_str()) != 0) ::unlink(c.file.c_str());
  }
  silent_failure::reset();

  // A lock another process holds: the words of another installation, the holder named, no file blamed.
  KivoUtils::SystemLevelMutex holder(WorkflowManager::kBootstrapperLockId);
  // The holder lives in this same process, which is why the expected line below carries getpid().
  ASSERT_TRUE(holder.acquireLock());
  ManagerRun run(0);
  EXPECT_EQ(RunState(run, 6, &WorkflowManager::acquireInstallerLocks), 4);
  EXPECT_EQ(run.manager->errorCode, 81);
  EXPECT_EQ(run.sink.all().find("lock file cannot be used"), std::string::npos) << run.sink.all();
  EXPECT_NE(run.sink.all().find("The lock is held by process " + std::to_string(::getpid())), std::string::npos)
      << run.sink.all();
  AnswerScreen(run, "*", "cancelClicked");
  RunState(run, 10, &WorkflowManager::showLockError);
  ASSERT_FALSE(run.dispatcher->messages().empty());
  // The counterpart of the cases above: same code 81, but a lock that is really held gives
  // znbInstallError instead of genericError.
  EXPECT_EQ(run.dispatcher->messages().front().name, "znbInstallError");
  ::unlink(victim.c_str());
}

// The line after a lock conflict names the process that holds the lock and its user, so that a
// person knows which one to end.
TEST_F(InstallerLocks, ConflictLineNamesTheHoldingProcessAndItsUser) {
  const auto me = kivo::platform::LookupUser(geteuid());
  ASSERT_TRUE(me.has_value());
  // Beginning and end of the expected line. What stands between the opening bracket here and the
  // closing one in `user` describes the process and is not compared, so the test does not depend
  // on the name of its binary.
  const std::string holder = "The lock is held by process " + std::to_string(getpid()) + " (";
  const std::string user = ") of user " + me->name + " (uid " + std::to_string(geteuid()) + ")";
  struct Case {
    const char* what;
    int mutexId;  // a SystemLevelMutex the test holds, or 0
    bool qrm;     // the QRM lock held instead
    int32_t errorCode;
  } cases[] = {
      {"another installer", WorkflowManager::kBootstrapperLockId, false, 81},
      {"a foreign workflow", 1724655217, false, 81},
      {"a QRM workflow", 0, true, 82},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both lock objects are built in every case, but only the one the row asks for is acquired.
    // For the QRM row the mutex is built with id 0 and never taken.
    KivoUtils::SystemLevelMutex mutex(c.mutexId);
    KivoUtils::NativeLock qrm(8744545, 255, KivoUtils::kLockTypeTmpFolder, nullptr, false);
    if (c.mutexId != 0) {
      ASSERT_TRUE(mutex.acquireLock());
    }
    if (c.qrm) {
      ASSERT_TRUE(qrm.acquireLock());
    }
    ManagerRun run(0);
    EXPECT_EQ(RunState(run, 6, &WorkflowManager::acquireInstallerLocks), 4);
    EXPECT_EQ(run.manager->errorCode, c.errorCode);
    size_t named = 0;
    for (const auto& l : run.sink.lines()) {
      // rfind with position 0 tests the beginning of the line, compare tests its end. The length
      // check comes first because the subtraction is unsigned: for a line shorter than `user` it
      // would wrap to a huge position and compare would throw.
      named += l.level == kivo::LOG_ERROR && l.message.rfind(holder, 0) == 0 &&
               l.message.size() > user.size() && l.message.compare(l.message.size() - user.size(), user.size(), user) == 0;
    }
    EXPECT_EQ(named, 1u) << run.sink.all();
  }
}

// Foreign locks: all four are tested; the first SystemLevelMutex that is held names the conflict
// (81), the QRM lock only when none is (82). Own locks are released either way.
TEST_F(InstallerLocks, ForeignWorkflowsInProgressAreConflicts) {
  struct Case {
    const char* what;
    bool znb, fw, qrm;
    int32_t errorCode;
    const char* line;
  };
  // The rows with two locks fix the order of precedence: the ZNB installation wins over both QRM
  // and the FW workflow. With ZNB and QRM held the code is 81, so 82 appears only when QRM stands
  // alone.
  const Case cases[] = {
      {"QRM only", false, false, true, 82, "QRM workflow is going on"},
      {"FW workflow", false, true, false, 81, "FW workflow is going on"},
      {"ZNB installation and QRM", true, false, true, 81, "ZNB installation is going on"},
      {"ZNB installation and FW workflow", true, true, false, 81, "ZNB installation is going on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The installation lock is held as its owner holds it (a NativeLock on the same key).
    KivoUtils::NativeLock znb(WorkflowManager::kZnbInstallationLockId, 1, KivoUtils::kLockTypeTmpFolder, nullptr,
                              false);
    KivoUtils::SystemLevelMutex fw(1724655217);
    KivoUtils::NativeLock qrm(8744545, 255, KivoUtils::kLockTypeTmpFolder, nullptr, false);
    if (c.znb) {
      ASSERT_TRUE(znb.acquireLock());
    }
    if (c.fw) {
      ASSERT_TRUE(fw.acquireLock());
    }
    if (c.qrm) {
      ASSERT_TRUE(qrm.acquireLock());
    }
    ManagerRun run(0);
    EXPECT_EQ(RunState(run, 6, &WorkflowManager::acquireInstallerLocks), 4);
    EXPECT_EQ(run.manager->errorCode, c.errorCode);
    EXPECT_TRUE(run.sink.has(kivo::LOG_ERROR, "WorkflowManager", c.line)) << run.sink.all();
    size_t conflicts = 0;
    // Each comparison adds 1 or 0, so the sum is the number of conflict lines. Two held locks must
    // still give one line.
    for (const auto& l : run.sink.lines()) conflicts += l.message.find("is going on") != std::string::npos;
    EXPECT_EQ(conflicts, 1u) << "one line, the first that applies";
    // Checked while the foreign locks are still held: the run must have given back its own locks
    // because of the conflict, not because the conflict went away.
    EXPECT_TRUE(InstallerLocksFree()) << "own locks released";
    if (c.znb) znb.releaseLock();
    if (c.fw) fw.releaseLock();
    if (c.qrm) qrm.releaseLock();
  }
}

// ---- States 11, 14, 43 ----

TEST(StartupStates, SignedInChoosesTheRoad) {
  for (bool signedIn : {true, false}) {
    ManagerRun run(0);
    run.profile.signedIn = signedIn;
    // 7 is the road for a user already signed in, 6 the one towards sign-in. The handler also
    // writes the value to lastResult, unlike the consent check, which only returns it.
    EXPECT_EQ(RunState(run, 11, &WorkflowManager::checkSignedIn), signedIn ? 7 : 6);
    EXPECT_EQ(run.manager->lastResult, signedIn ? 7 : 6);
  }
}

TEST(StartupStates, SignInScreensInThePageAndInTheBrowser) {
  // One table for both sign-in states: 14 shows the page, 43 the browser variant. Rows with an
  // empty `answer` expect no screen at all: the state either skips as silent with 2 or goes on
  // without a usable URL with 3.
  struct Case {
    const char* what;
    int32_t state;
    const char* silent;
    const char* signInUrl;
    const char* internalUrl;
    const char* answer;  // to the screen; "" none
    const char* answerData;
    int32_t result;
    Names posted;
    const char* warning;  // level 40 line, or null
  };
  // The one error type that does not end the sign-in wait. In its row signInError brings up the
  // proxy alert, the login answer sets the credentials, and the state returns 15 after that second
  // wait instead of the 3 of an ordinary error.
  const char* proxyError = "<messageData><errorType>proxyError</errorType></messageData>";
  const std::vector<Case> cases = {
      {"silent page sign-in", 14, "true", "https://sign.in.test/", "i", "", "", 2, {}, nullptr},
      {"silent browser sign-in", 43, "true", "https://sign.in.test/", "i", "", "", 2, {}, nullptr},
      {"\"TRUE\" is not silent", 14, "TRUE", "", "i", "", "", 3, {}, "Empty VOVO Url received from Vek, continuing the workflow"},
      {"empty page URL", 14, "", "", "i", "", "", 3, {}, "Empty VOVO Url received from Vek, continuing the workflow"},
      {"empty browser URL", 43, "", "", "i", "", "", 3, {}, "Empty VOVO Url received from Vek, continuing the workflow"},
      {"no WebSSO URLs", 43, "", "https://sign.in.test/", "", "", "", 3, {},
       "Failed to retreive WebSSO Urls, continuing the workflow"},
      {"page sign-in completes", 14, "", "https://sign.in.test/", "i", "signInComplete",
       "<messageData><deviceToken>dt</deviceToken></messageData>", 2, {"T0 showTyxScreen", "T1 signInComplete"},
       nullptr},
      {"page sign-in fails", 14, "", "https://sign.in.test/", "i", "signInError",
       "<messageData><errorType>other</errorType></messageData>", 3, {"T0 showTyxScreen", "T1 signInError"},
       nullptr},
      {"browser sign-in fails over to the page", 43, "", "https://sign.in.test/", "i", "browserSignInError",
       "<messageData><errorType>browserSignInFail</errorType></messageData>", 21,
       {"T0 showBrowserTyxScreen", "T1 browserSignInError"}, nullptr},
      {"proxy error: the proxy alert and a second wait", 14, "", "https://sign.in.test/", "i", "signInError",
       proxyError, 15,
       {"T0 showTyxScreen", "T1 signInError", "T0 showProxyAlert", "T1 proxyAlertLoginButtonClicked",
        "T0 setProxyCredentials"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerRun run(0);
    run.config.setProperty("isSilent", c.silent);
    run.config.setAppLocale("fr_FR");
    run.profile.signInUrl = c.signInUrl;
    run.profile.internalUrl = c.internalUrl;
    // The external address follows the internal one, so the row with an empty `internalUrl` has
    // neither and reaches the WebSSO warning although its sign-in URL is present.
    run.profile.externalUrl = *c.internalUrl ? "https://browser.sign.in.test/" : "";
    if (*c.answer) {
      AnswerScreen(run, c.state == 14 ? "showTyxScreen" : "showBrowserTyxScreen", c.answer, c.answerData);
    }
    // Laid ready in each row, but used only in the proxy error row, the one where the alert
    // appears.
    AnswerScreen(run, "showProxyAlert", "proxyAlertLoginButtonClicked",
                 "<messageData><userName>u</userName><password>p</password></messageData>");
    const int32_t result = RunState(run, c.state, c.state == 14 ? &WorkflowManager::showTyxSignIn
                                                                : &WorkflowManager::showBrowserTyxSignIn);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(run.dispatcher->names(), c.posted);
    // The comparison is exact, as in the state itself: the row with "TRUE" is treated as not
    // silent and runs on to the empty URL warning.
    if (std::string(c.silent) == "true") {
      EXPECT_TRUE(run.sink.has(kivo::LOG_INFO, "WorkflowManager",
                               "Cannot show SignIn Screen as the workflow is Silent, continuing the workflow"));
      // One call is allowed for, because the profile double also records its initialisation; a
      // request for a sign-in URL would be a further one.
      EXPECT_TRUE(run.profile.calls().size() <= 1u) << "no sign-in URL asked for";
    }
    if (c.warning != nullptr) {
      EXPECT_TRUE(run.sink.has(kivo::LOG_WARN, "WorkflowManager", c.warning)) << run.sink.all();
    }
    if (!c.posted.empty() && c.state == 14) {
      EXPECT_EQ(Field(run.dispatcher->messages().front().data, "/messageData/loginURL"), "https://sign.in.test/");
    }
    // The page screen receives a single loginURL, the browser screen both addresses: the internal
    // one as tyxScreenURL and the external one as tyxBrowserURL.
    if (!c.posted.empty() && c.state == 43) {
      const std::string data = run.dispatcher->messages().front().data;
      EXPECT_EQ(Field(data, "/messageData/tyxScreenURL"), "i");
      EXPECT_EQ(Field(data, "/messageData/tyxBrowserURL"), "https://browser.sign.in.test/");
    }
  }
}

// A sign-in page that reports completion leads on as signed in (2, state 20) only when the profile
// signed in; a refused one takes the sign-in-failed road (3, state 38) without the sign-in event.
TEST(StartupStates, ACompletedSignInThatTheProfileRefusesIsAFailure) {
  struct Case {
    int32_t state;
    const char* screen;
    const char* answer;
    const char* answerData;
  };
  const std::vector<Case> cases = {
      {14, "showTyxScreen", "signInComplete", "<messageData><deviceToken>dt</deviceToken></messageData>"},
      {43, "showBrowserTyxScreen", "browserSignInComplete", "<messageData><code>ac</code></messageData>"},
  };
  for (const Case& c : cases) {
    for (bool accepted : {true, false}) {
      SCOPED_TRACE(std::string(c.answer) + (accepted ? " accepted" : " refused"));
      ManagerRun run(0);
      run.profile.signInUrl = "https://sign.in.test/";
      run.profile.internalUrl = "i";
      run.profile.externalUrl = "https://browser.sign.in.test/";
      // The screen reports completion in both passes; this flag alone decides whether the profile
      // accepts it. Result, signed-in state and analytics event must all follow the profile and
      // not the screen.
      run.profile.signInResult = accepted;
      AnswerScreen(run, c.screen, c.answer, c.answerData);
      const int32_t result = RunState(run, c.state, c.state == 14 ? &WorkflowManager::showTyxSignIn
                                                                  : &WorkflowManager::showBrowserTyxSignIn);
      EXPECT_EQ(result, accepted ? 2 : 3);
      EXPECT_EQ(run.profile.signedIn, accepted);
      EXPECT_EQ(run.analytics.linesStartingWith({"event "}), accepted ? Names{"event 2"} : Names{});
    }
  }
}

// ---- State 20, against the loopback services ----

class FeaturesRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = std::make_unique<kivo::test::KivoServices>(folder_.path(), folder_.path());
    KivoUtils::HTTPConnector::SetTrustedCAFile(services_->caFile());
    DeploymentConfig::Set(DeploymentConfig::kREZServiceHostProduction,
                          "127.0.0.1:" + services_->base().substr(services_->base().rfind(':') + 1));
  }
  void TearDown() override {
    KivoUtils::HTTPConnector::SetTrustedCAFile("");
    DeploymentConfig::Reset();
  }
  // Runs state 20 for a product "KSKT" with the profile's access token.
  void fetch(ManagerRun& run, const std::string& token) {
    // The request is made for the current product, so the product has to be in place before the
    // state runs. The state must return -1 whether or not the request succeeds, so a caller tells
    // the outcome from featuresData and the analytics lines.
    run.meta.products.front()->sapCode = "KSKT";
    run.meta.currentProduct = run.meta.products.front();
    run.profile.accessToken = token;
    EXPECT_EQ(RunState(run, 20, &WorkflowManager::fetchFeatures), -1);
  }
  std::vector<kivo::test::LoggedRequest> requests() {
    return services_->requestsFor("/zubro-rez-external/core/v3/features");
  }

  // The order of these two members matters: the services are destroyed before the folder they work
  // in is deleted.
  TempFolder folder_;
  std::unique_ptr<kivo::test::KivoServices> services_;
};

TEST_F(FeaturesRequest, HeadersFlagsAndNoSecretInTheLog) {
  ManagerRun run(0);
  run.config.setProperty("proxyUserName", "proxy-user");
  fetch(run, "tok123-secret-token");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& request = sent.front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("x-zubro-app-id"), "znbc-fwcore-desktop");
  EXPECT_EQ(request.header("Accept"), "application/xml");
  EXPECT_EQ(request.header("x-api-key"), "QT_PX_RVN_6_9");
  EXPECT_EQ(request.header("Authorization"), "Bearer ****") << "the stand-in logs the scheme only";
  EXPECT_EQ(request.header("User-Agent").rfind("Nimbrel/", 0), 0u);
  EXPECT_FALSE(run.manager->featuresData.empty());
  EXPECT_EQ(run.analytics.linesStartingWith({"common "}),
            (Names{"common UseGreyspurDownload fwbs.use_greyspur_download true",
                   "common UseGreyspurExtraction fwbs.use_greyspur_extraction true",
                   "common UseFaywindRollback fwbs.use_faywind_rollback false"}));
  const std::string log = run.sink.all();
  // These two lines must be found first. Without proof that the HTTP trace reaches this log, the
  // absence of the key and the token below would show nothing.
  EXPECT_NE(log.find("Sending HTTP request message"), std::string::npos) << "the HTTP trace is in the log";
  EXPECT_NE(log.find("sendHTTPRequest response: 0"), std::string::npos);
  EXPECT_EQ(log.find("QT_PX_RVN_6_9"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok123-secret-token"), std::string::npos) << log;
}

// A failed sign-in leaves an empty token: the request still goes, with "Bearer " alone; an empty
// deployment key sends no key header.
TEST_F(FeaturesRequest, EmptyTokenAndEmptyKey) {
  DeploymentConfig::Set(DeploymentConfig::kFeaturesAPIKey, "");
  ManagerRun run(0);
  fetch(run, "");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_TRUE(requests().front().hasHeader("Authorization"));
  EXPECT_FALSE(requests().front().hasHeader("x-api-key"));
  // The empty token and key do not stop the features from being used: all three flags are still
  // reported.
  EXPECT_EQ(run.analytics.linesStartingWith({"common "}).size(), 3u);
}

TEST_F(FeaturesRequest, FailuresLeaveNoFeaturesAndMalformedXmlTurnsEveryFlagOff) {
  {
    ASSERT_TRUE(services_->setScenario(R"({"rules": [{"prefix": "/zubro-rez-external/core/v3/", "status": 500}]})"));
    ManagerRun run(0);
    // Old data is put in so that an empty value afterwards proves the failure cleared it, and not
    // merely that nothing was ever stored.
    run.manager->featuresData = "<stale/>";
    fetch(run, "t");
    EXPECT_TRUE(run.manager->featuresData.empty());
    EXPECT_TRUE(run.analytics.linesStartingWith({"common "}).empty());
    EXPECT_TRUE(run.sink.has(kivo::LOG_WARN, "WorkflowManager", "Unable to fetch features data from server. Error code: 500"))
        << run.sink.all();
  }
  {
    // The body breaks off inside a tag, but the request itself succeeds. That is the difference
    // from the block above: a failed request reports no flags at all, an unreadable answer reports
    // all three as false.
    ASSERT_TRUE(services_->setScenario(
        R"({"rules": [{"prefix": "/zubro-rez-external/core/v3/", "body": "<feature-response><feature-entry"}]})"));
    ManagerRun run(0);
    fetch(run, "t");
    EXPECT_EQ(run.analytics.linesStartingWith({"common "}),
              (Names{"common UseGreyspurDownload fwbs.use_greyspur_download false",
                     "common UseGreyspurExtraction fwbs.use_greyspur_extraction false",
                     "common UseFaywindRollback fwbs.use_faywind_rollback false"}));
  }
}

// The features answer is small: one past its limit is refused as a failed request (no features,
// the failure logged) and never kept in memory.
TEST_F(FeaturesRequest, AnAnswerPastTheSmallAnswerLimitIsRefused) {
  const std::string piece(64, 'f');
  // Integer division rounds down, so one more piece always carries the body past the limit, by 1
  // to 64 bytes. A limit of 1000 would give 15 + 1 = 16 pieces, or 1024 bytes.
  const uint64_t repeat = KivoUtils::kMaxSmallAnswerBytes / piece.size() + 1;
  ASSERT_TRUE(services_->setScenario(R"({"rules": [{"prefix": "/zubro-rez-external/core/v3/", "body": ")" + piece +
                                     R"(", "bodyRepeat": )" + std::to_string(repeat) + "}]}"));
  ManagerRun run(0);
  run.manager->featuresData = "<stale/>";
  fetch(run, "t");
  EXPECT_TRUE(run.manager->featuresData.empty());
  EXPECT_TRUE(run.analytics.linesStartingWith({"common "}).empty());
  // The 5 is not an HTTP status: the server answered normally and the client refused the answer
  // because of its size.
  EXPECT_TRUE(run.sink.has(kivo::LOG_WARN, "WorkflowManager", "Unable to fetch features data from server. Error code: 5"))
      << run.sink.all();
}

// ---- State 15 ----

class ConsentCheck : public ::testing::Test {
 protected:
  // Asks the manager for the record's path instead of spelling it out, then makes the folder
  // around it. The sandbox member is declared before the paths and this body runs after it is
  // built, so the path is asked for with the sandbox in place. ASSERT macros cannot be used in a
  // constructor, hence EXPECT.
  ConsentCheck() {
    EXPECT_TRUE(WorkflowManager::consentRecordPath(path_));
    folder_ = path_.substr(0, path_.rfind('/'));
    EXPECT_TRUE(KivoUtils::FileUtils::CreateDirectoryAtPathEx(folder_));
  }
  void write(const std::string& text) { std::ofstream(path_) << text; }
  static std::string Record(const std::string& value) {
    return "<prefs><property key=\"piiNoticeVersion\">2.0</property><property key=\"piiNoticeShown\">" + value +
           "</property></prefs>";
  }

  kivo::test::Sandbox sandbox_;
  std::string path_, folder_;
};

// 9 means the consent is on record and the notice is skipped, 8 that it must be shown. Anything
// short of a readable yes, such as a missing record, "NO" or broken XML, falls on the side of
// showing it.
TEST_F(ConsentCheck, RecordDecidesWhetherTheNoticeIsShown) {
  struct Case {
    const char* what;
    std::string content;  // empty: no record
    int32_t result;
  };
  const std::vector<Case> cases = {
      {"no record", "", 8},
      {"accepted", Record("YES"), 9},
      {"accepted in lower case", Record("yes"), 9},
      {"not accepted", Record("NO"), 8},
      {"not XML", "<prefs><property", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path_.c_str());
    // The record of the case before was just unlinked, so the row with empty content really runs
    // without a file.
    if (!c.content.empty()) write(c.content);
    ManagerRun run(0);
    EXPECT_EQ(RunState(run, 15, &WorkflowManager::checkConsent), c.result);
    EXPECT_EQ(run.manager->lastResult, -1) << "lastResult is not touched";
    EXPECT_EQ(run.analytics.linesStartingWith({"consent"}), (c.result == 9 ? Names{"consent 18 "} : Names{}));
  }
}

TEST_F(ConsentCheck, FolderIsRemovedAndALinkGoesAsALink) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
  // A file inside makes the folder one that a plain rmdir would refuse, so the state has to remove
  // it with its contents.
  std::ofstream(path_ + "/inside") << "x";
  ManagerRun run(0);
  EXPECT_EQ(RunState(run, 15, &WorkflowManager::checkConsent), 8);
  struct stat st {};
  EXPECT_NE(::lstat(path_.c_str(), &st), 0) << "the folder is gone";

  // A link to a folder elsewhere: the link goes, the folder and its file stay.
  const std::string elsewhere = sandbox_.base() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  std::ofstream(elsewhere + "/keep") << "keep";
  // This succeeds only because the state removed the folder that stood at this path; symlink does
  // not replace an existing name.
  ASSERT_EQ(::symlink(elsewhere.c_str(), path_.c_str()), 0);
  EXPECT_EQ(RunState(run, 15, &WorkflowManager::checkConsent), 8);
  // lstat looks at the link itself and stat follows it. The first shows that the link is gone, the
  // second that the file behind it is still there.
  EXPECT_NE(::lstat(path_.c_str(), &st), 0) << "the link is gone";
  EXPECT_EQ(::stat((elsewhere + "/keep").c_str(), &st), 0) << "what it pointed at stays";

  // A link to an accepted record elsewhere is not read as the record.
  std::ofstream(elsewhere + "/record") << Record("YES");
  ASSERT_EQ(::symlink((elsewhere + "/record").c_str(), path_.c_str()), 0);
  // The target says YES, so an answer of 9 here would mean the link had been followed.
  EXPECT_EQ(RunState(run, 15, &WorkflowManager::checkConsent), 8);
  EXPECT_EQ(::stat((elsewhere + "/record").c_str(), &st), 0);
}

// Desktop-manager-only mode: the state first fetches the product catalogue. A server that sends it
// at 20 bytes a second (it would take some 20 s) holds the state until the run is cancelled; the
// cancel, delivered as the page's or an interrupt's "cancelClicked", ends the download, and the
// product keeps its build.
TEST(ConsentCatalogue, ACancelEndsTheCatalogueDownload) {
  kivo::test::Sandbox sandbox;
  const std::string root = sandbox.base() + "/services", temporary = sandbox.base() + "/tmp";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
  kivo::test::KivoServices services(root, root);
  services.trustInThisProcess();
  HttpCommunicator::setCertificateAuthorityFile(services.caFile());
  DeploymentConfig::Set(DeploymentConfig::kREZCDNHostProduction, "127.0.0.1:" + std::to_string(services.port()));
  std::ofstream(root + "/catalogue.xml")
      << "<?xml version=\"1.0\"?><channels><channel name=\"sti\"><products><product id=\"KSKT\" version=\"4.1\">"
         "<platforms><platform id=\"macuniversal\"><languageSet baseVersion=\"4.0\" buildGuid=\"G-41\" "
         "productVersion=\"4.1.0.7\"/></platform></platforms></product></products></channel></channels>";
  // The limit applies to paths under /core/ and so slows the catalogue download, which leaves time
  // to cancel in the middle of it.
  ASSERT_TRUE(services.setScenario(R"({"catalogue":"catalogue.xml","rules":[{"prefix":"/core/","rateLimit":20}]})"));

  ManagerRun run(5);
  ESDProductInfo& product = *run.meta.products.front();
  const std::string driver =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DriverInfo><ProductInfo><CodexVersion>1.0</CodexVersion>"
      "<Platform>osx10-64</Platform></ProductInfo></DriverInfo>";
  product.sapCode = "KSKT";
  // Matches the baseVersion of the catalogue's entry for KSKT, whose own version is 4.1. The
  // product starts at build 1.0, so a catalogue taken over in full would show in codexVersion.
  product.baseVersion = "4.0";
  product.codexVersion = "1.0";
  product.platform = "osx10-64";
  product.properties.set(ESDProductInfo::kDriverXMLData, driver);
  run.meta.currentProduct = &product;
  run.meta.setCatalogueTemporaryFolder(temporary);
  // The handler is called without the run loop, so the test itself marks the run as running.
  run.manager->running = true;

  std::atomic<bool> returned{false};
  std::thread state([&] {
    RunState(run, 15, &WorkflowManager::checkConsent);
    returned = true;
  });
  bool requested = false;
  // Waits up to 400 times 50 ms, 20 s, for the request to reach the server. A cancel sent before
  // that would test a download that had not begun.
  for (int i = 0; i < 400 && !requested; ++i) {
    requested = !services.requestsFor("/core/v5/products/all").empty();
    if (!requested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(requested);
  EXPECT_FALSE(returned.load()) << "the catalogue came whole";
  run.post("cancelClicked");
  // Needs no time limit of its own: if the cancel were ignored, the slow download would still come
  // to an end and the checks below would report the changed product.
  state.join();
  EXPECT_EQ(product.codexVersion, "1.0") << "the download ran to its end after the cancel";
  EXPECT_EQ(product.properties.getRef(ESDProductInfo::kDriverXMLData), driver);
  HttpCommunicator::setCertificateAuthorityFile("");
  ::unsetenv("KIVO_CA_FILE");
  DeploymentConfig::Reset();
}

// ---- States 16, 38, 17, 18, 19 ----

TEST(StartupStates, ScreensThatSettingsCanHide) {
  struct Case {
    int32_t state;
    FWStateMachine::Handler handler;
    const char* setting;
    const char* value;
    Names posted;
  };
  // An empty setting means the default, which differs between the two: the consent screen is
  // shown, the install options are not. "True" and "TRUE" both count as set, unlike isSilent,
  // which wants exactly "true".
  const std::vector<Case> cases = {
      {16, &WorkflowManager::showConsentScreen, "hidePIIScreen", "True", {}},
      {16, &WorkflowManager::showConsentScreen, "hidePIIScreen", "", {"T0 showPIIScreen", "T1 UILoaded"}},
      {38, &WorkflowManager::showInstallOptions, "showInstallOptions", "", {}},
      {38, &WorkflowManager::showInstallOptions, "showInstallOptions", "TRUE",
       {"T0 showInstallOptionScreen", "T1 UILoaded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " " + c.value);
    ManagerRun run(0);
    run.config.setProperty(c.setting, c.value);
    AnswerScreen(run, "*", "UILoaded");
    EXPECT_EQ(RunState(run, c.state, c.handler), -1);
    EXPECT_EQ(run.dispatcher->names(), c.posted);
  }
  ManagerRun run(0);
  // Set by hand and followed by a direct call, because RunState would put -1 in its place. No
  // answer is laid ready either, so a handler that waited for one would not get through.
  run.manager->lastResult = 5;
  EXPECT_EQ(WorkflowManager::enterMainScreen(run.manager.get()), 5) << "no wait, lastResult as it is";
  EXPECT_EQ(run.dispatcher->names(), (Names{"T0 showMainScreen"}));
}

TEST(StartupStates, DesktopManagerInstallCommandCarriesBothFlags) {
  for (bool qrm : {true, false}) {
    ManagerRun run(0);
    run.meta.isQRMRequiredFlag = qrm;
    // The two flags are given opposite values, so a command that mixed them up would fail in both
    // passes.
    run.meta.isNBDRequiredFlag = !qrm;
    Answer done;
    // The install command goes to target 2, not to the screens, so AnswerScreen with its fixed
    // target 0 cannot be used.
    done.onTarget = 2;
    done.onName = "installZNB";
    done.name = "znbInstallComplete";
    run.dispatcher->answer(done);
    EXPECT_EQ(RunState(run, 18, &WorkflowManager::installZnb), -1);
    ASSERT_EQ(run.dispatcher->names(), (Names{"T2 installZNB", "T1 znbInstallComplete"}));
    const std::string data = run.dispatcher->messages().front().data;
    EXPECT_EQ(Field(data, "/messageData/IsQRMRequired"), qrm ? "true" : "false");
    EXPECT_EQ(Field(data, "/messageData/IsNBDRequired"), qrm ? "false" : "true");
    EXPECT_LT(data.find("IsNBDRequired"), data.find("IsQRMRequired")) << "keys in order";
  }
}

TEST(StartupStates, PersistingTheSignInSavesProxyCredentialsOnlyForExactlyTrue) {
  for (const char* remember : {"true", "TRUE", "false"}) {
    SCOPED_TRACE(remember);
    ManagerRun run(0);
    run.manager->rememberProxyCredentials = remember;
    run.manager->proxyUserName = "pu";
    run.manager->proxyPassword = "pp";
    EXPECT_EQ(RunState(run, 19, &WorkflowManager::persistSignIn), -1);
    Names calls;
    for (const auto& call : run.profile.calls()) {
      // Drops the profile's initialisation calls, which come with any run, and keeps what this
      // state asked for.
      if (call.rfind("init", 0) != 0) calls.push_back(call);
    }
    const bool saved = std::string(remember) == "true";
    // The device token is persisted in all three cases; the proxy credentials follow it only for
    // "true". With "TRUE" they are neither saved nor mentioned in the log.
    EXPECT_EQ(calls, (saved ? Names{"persistDeviceToken", "setProxyCredentials pu 1"} : Names{"persistDeviceToken"}));
    EXPECT_EQ(run.sink.has(kivo::LOG_DEBUG, "WorkflowManager", "Saving proxy credentials"), saved);
  }
}
