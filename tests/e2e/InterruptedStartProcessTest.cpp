// A run's first seconds, as a real process: SIGINT or SIGTERM at any moment of a run's start (while
// its start-up checks run, once its page folder exists, while its browser starts, once its page is
// ready) ends it as an interrupted run, with or without its page, headless or on a display (before
// its page is ready nobody can answer there either): status 1, the interrupted run's
// line on standard error, and nothing of it left behind (no process, no page folder, no browser
// folder). Each moment is reached by state the test can see: a signing tool or a browser that waits
// for the test, the page folder's marker that names the run, the page tester's record. A page folder
// that a killed run left behind is removed by a later run.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "InstallerBundle.h"
#include "ProcessCapture.h"
#include "support/KivoServices.h"
#include "support/PrivateLockFolder.h"
#include "support/Sandbox.h"
#include "support/TestDisplay.h"
#include "webview/Browser.h"

#ifdef KIVO_HTMLVIEW_TESTER_LIBRARY
namespace {

// The marker a run keeps in its page folder: its process id and a line feed.
constexpr const char* kPageFolderMarker = ".kivo-page-run";
// The run's own bounds on its waits: generous, for a loaded machine.
constexpr auto kRunLimit = std::chrono::seconds(300);
constexpr auto kStateWait = std::chrono::seconds(180);
// The scripts that wait for the test give up after this many steps of 0.05 s.
constexpr const char* kGateSteps = "12000";

enum class Moment {
  StartupCheck,          // the installer's signature is being checked
  StartupCheckToolToo,   // the same, and the signing tool gets the interrupt too (a terminal's)
  PageFolder,            // the run's page folder exists
  BrowserStart,          // the run's browser is starting and has not answered yet
  PageReady,             // the page shows its first screen
};

struct InterruptCase {
  const char* name;
  Moment moment;
  bool silent;
  int signal;
  bool onDisplay = false;  // the page's window on a private X display instead of a headless browser
};

// Test names and failure messages name the case.
void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

// The page folders in /tmp whose marker names `pid`.
std::vector<std::string> PageFoldersOf(pid_t pid) {
  std::vector<std::string> found;
  DIR* tmp = ::opendir("/tmp");
  if (tmp == nullptr) return found;
  while (const dirent* entry = ::readdir(tmp)) {
    const std::string folder = std::string("/tmp/") + entry->d_name;
    if (std::string(entry->d_name).size() == 36 &&
        e2e::ReadFile(folder + "/" + kPageFolderMarker) == std::to_string(pid) + "\n")
      found.push_back(folder);
  }
  ::closedir(tmp);
  return found;
}

// The browser profile folders of a process that are still there (their lock file names it).
std::vector<std::string> BrowserFoldersOf(pid_t pid) {
  std::vector<std::string> found;
  DIR* tmp = ::opendir("/tmp");
  if (tmp == nullptr) return found;
  while (const dirent* entry = ::readdir(tmp)) {
    const std::string name = entry->d_name;
    if (name.rfind("kivo-browser-", 0) == 0 && name.ends_with(".lock") &&
        e2e::ReadFile("/tmp/" + name) == std::to_string(pid) + "\n")
      found.push_back("/tmp/" + name);
  }
  ::closedir(tmp);
  return found;
}

bool WaitFor(const std::function<bool()>& done) {
  for (const auto deadline = std::chrono::steady_clock::now() + kStateWait; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A folder for the browser stand-in and what it writes. As root the browser runs as its own account,
// which must be able to run what lies here: the folder is that account's.
class BrowserFolder {
 public:
  BrowserFolder() {
    char folder[] = "/tmp/kivo-browser-gate-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    path_ = folder;
    if (::geteuid() == 0) {
      const auto account = kivo::webview::BrowserAccountForRoot();
      if (!account.has_value() || ::chown(folder, account->uid, account->gid) != 0) path_.clear();
    }
  }
  ~BrowserFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  BrowserFolder(const BrowserFolder&) = delete;
  BrowserFolder& operator=(const BrowserFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class InterruptedStartProcessTest : public ::testing::TestWithParam<InterruptCase> {
 protected:
  void SetUp() override {
    e2e::PlaceInstallEngine(sandbox_.root());
    const std::string testerFolder = sandbox_.root() + "/Library/Application Support/Zubro";
    e2e::MakeDirs(testerFolder);
    e2e::CopyFile(KIVO_HTMLVIEW_TESTER_LIBRARY, testerFolder + "/HTMLViewTester.dylib", 0755);
    bundle_ = e2e::AssembleFixtureBundle(sandbox_.base() + "/dist", "product", KIVO_ZUBROPIM_LIBRARY);
    executable_ = bundle_ + "/Contents/MacOS/Install";
    Json::Value english;
    std::ifstream dictionary(std::string(KIVO_SOURCE_DIR) + "/resources/Dictionary/en_US.json");
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), dictionary, &english, nullptr));
    interrupted_ = english["RunInterrupted"]["message"].asString();
    ASSERT_FALSE(interrupted_.empty());
  }
  void TearDown() override {
    // A run a failed test left is ended here.
    for (pid_t pid : e2e::ProcessesWith(executable_)) {
      e2e::RemovePipesOf(pid);
      ::kill(pid, SIGKILL);
    }
    e2e::RemoveTemporaryResourcesOf(bundle_);
  }

  // No network: every service on a loopback port that refuses. The engine installs slowly (five
  // minutes), so that a run is never over before its signal.
  std::map<std::string, std::string> offlineEnv() {
    Json::Value values;
    std::ifstream in(bundle_ + "/Contents/Resources/deployment.json");
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &values, nullptr)) values = Json::objectValue;
    const std::string refusing = "127.0.0.1:" + std::to_string(kivo::test::RefusingLoopbackPort());
    values["reachabilityURL"] = "https://" + refusing + "/";
    for (const char* key : kivo::test::kServiceHostKeys) values[key] = refusing;
    const std::string deployment = sandbox_.base() + "/deployment.json";
    std::ofstream(deployment, std::ios::trunc) << values.toStyledString();
    return {{"KIVO_SYSTEM_ROOT", sandbox_.root()},
            {"KIVO_HOME", sandbox_.home()},
            {"KIVO_LOCK_FOLDER", locks_.path()},
            {"KIVO_DEPLOYMENT_CONFIG", deployment},
            {"KIVO_FWIM_SCRIPT", R"({"progressCount": 600, "delayMs": 500})"},
            {"https_proxy", "http://" + refusing},
            {"no_proxy", "127.0.0.1,localhost"},
            {"KIVO_WEBVIEW_HEADLESS", "1"}};
  }

  // A copy of the signing tool whose first run waits until `gate`/go exists (after it wrote
  // `gate`/reached); with `gate`/die there as well it then ends by SIGINT, as a terminal's interrupt
  // ends it. Later runs go straight to the tool.
  std::string signingToolGate(const std::string& gate) {
    e2e::MakeDirs(gate, 0700);
    const std::string tool = sandbox_.base() + "/tools/kivo_codesign";
    e2e::MakeDirs(sandbox_.base() + "/tools", 0700);
    e2e::WriteFile(tool,
                   "#!/bin/sh\n"
                   "if mkdir '" + gate + "/held' 2>/dev/null; then\n"
                   "  : > '" + gate + "/reached'\n"
                   "  n=0; while [ ! -e '" + gate + "/go' ] && [ $n -lt " + kGateSteps + " ]; do sleep 0.05; n=$((n+1)); done\n"
                   "  if [ -e '" + gate + "/die' ]; then kill -INT $$; fi\n"
                   "fi\n"
                   "exec '" KIVO_CODESIGN_TOOL_PATH "' \"$@\"\n",
                   0755);
    return tool;
  }

  // A browser that writes its process id to `folder`/started and never starts for real (the test
  // never lets it): it waits, as a browser that is slow to answer does.
  static std::string waitingBrowser(const std::string& folder) {
    const std::string program = folder + "/browser";
    e2e::WriteFile(program,
                   "#!/bin/sh\necho $$ > '" + folder + "/started.part'\nmv '" + folder + "/started.part' '" + folder +
                       "/started'\n"
                       "n=0; while [ ! -e '" + folder + "/go' ] && [ $n -lt " + kGateSteps + " ]; do sleep 0.05; n=$((n+1)); done\n"
                       "exec /usr/bin/chromium \"$@\"\n",
                   0755);
    return program;
  }

  // The front process of the run (the installer itself, not its helper copy nor a tool it runs on its
  // bundle), once it is there; -1 when none came.
  pid_t frontProcess() {
    pid_t front = -1;
    WaitFor([&] {
      for (pid_t pid : e2e::ProcessesWith(executable_)) {
        std::error_code error;
        const std::string proc = "/proc/" + std::to_string(pid);
        if (std::filesystem::read_symlink(proc + "/exe", error).string() == executable_ && !error &&
            e2e::ReadProcFile(proc + "/cmdline").find("--pipename") == std::string::npos) {
          front = pid;
          return true;
        }
      }
      return false;
    });
    return front;
  }

  kivo::test::PrivateLockFolder locks_;
  kivo::test::Sandbox sandbox_;
  std::string bundle_, executable_, interrupted_;
};

TEST_P(InterruptedStartProcessTest, EndsAsAnInterruptedRunAndLeavesNothing) {
  const InterruptCase& c = GetParam();
  std::map<std::string, std::string> env = offlineEnv();
  const std::string gate = sandbox_.base() + "/gate";
  const BrowserFolder browserFolder;
  ASSERT_FALSE(browserFolder.path().empty());
  std::unique_ptr<kivo::test::TestDisplay> display;
  if (c.onDisplay) {
    display = std::make_unique<kivo::test::TestDisplay>();
    if (!display->available()) GTEST_SKIP() << display->why();
    env.erase("KIVO_WEBVIEW_HEADLESS");
    env["DISPLAY"] = display->display();
  }
  std::string walked;
  switch (c.moment) {
    case Moment::StartupCheck:
    case Moment::StartupCheckToolToo:
      env["KIVO_CODESIGN_TOOL"] = signingToolGate(gate);
      break;
    case Moment::BrowserStart:
      env["KIVO_CHROMIUM"] = waitingBrowser(browserFolder.path());
      break;
    case Moment::PageReady: {
      const std::string script = sandbox_.base() + "/walk.txt";
      walked = sandbox_.base() + "/walked.txt";
      e2e::WriteFile(script, "wait showInstallOptionScreen 120\nwaitfor kivoNeverShown 600\n");
      env["KIVO_HTMLVIEW_TESTER_SCRIPT"] = script;
      env["KIVO_HTMLVIEW_TESTER_RESULT"] = walked;
      break;
    }
    case Moment::PageFolder:
      break;
  }

  e2e::Captured run;
  std::thread runner([&] {
    run = e2e::RunCapturing(executable_, c.silent ? std::vector<std::string>{"--silent=1"} : std::vector<std::string>{},
                            env, kRunLimit);
  });
  const pid_t front = frontProcess();
  std::vector<std::string> pageFolders;
  bool reached = front > 0;
  if (reached) {
    reached = WaitFor([&] {
      switch (c.moment) {
        case Moment::StartupCheck:
        case Moment::StartupCheckToolToo:
          return e2e::Exists(gate + "/reached");
        case Moment::PageFolder:
          pageFolders = PageFoldersOf(front);
          return !pageFolders.empty();
        case Moment::BrowserStart:
          pageFolders = PageFoldersOf(front);
          return e2e::Exists(browserFolder.path() + "/started");
        case Moment::PageReady:
          pageFolders = PageFoldersOf(front);
          return e2e::ReadFile(walked).find("ok wait showInstallOptionScreen") != std::string::npos;
      }
      return false;
    });
  }
  pid_t browser = -1;
  if (reached && c.moment == Moment::BrowserStart) {
    browser = std::atoi(e2e::ReadFile(browserFolder.path() + "/started").c_str());
  }
  if (reached) {
    EXPECT_TRUE(c.moment == Moment::StartupCheck || c.moment == Moment::StartupCheckToolToo || !pageFolders.empty())
        << "the page folder is not known by its marker";
    EXPECT_EQ(::kill(front, c.signal), 0);
    if (c.moment == Moment::StartupCheckToolToo) e2e::WriteFile(gate + "/die", "");
    if (c.moment == Moment::StartupCheck || c.moment == Moment::StartupCheckToolToo) e2e::WriteFile(gate + "/go", "");
  } else {
    for (pid_t pid : e2e::ProcessesWith(executable_)) ::kill(pid, SIGKILL);
  }
  runner.join();
  ASSERT_TRUE(reached) << "the moment was not reached: " << run.err << e2e::InstallerLogText(sandbox_.home());

  EXPECT_EQ(run.status, 1) << "signal " << run.termsig << " " << run.out << run.err;
  EXPECT_NE(run.err.find(interrupted_), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(sandbox_.home() + "/Library/Logs/"), std::string::npos) << "the log's path: " << run.err;
  EXPECT_EQ(run.err.find("damaged"), std::string::npos) << run.err;
  if (c.silent) {
    EXPECT_NE(run.out.find(e2e::ExitCodeLine(1)), std::string::npos) << run.out;
  }
  EXPECT_TRUE(e2e::ProcessesWith(executable_).empty()) << "a process of the run is left";
  EXPECT_TRUE(e2e::HelpersOf(bundle_).empty()) << "the run's helper copy is left" << e2e::InstallerLogText(sandbox_.home());
  if (browser > 0) {
    EXPECT_TRUE(e2e::ProcessesWith(browserFolder.path() + "/browser").empty()) << "the browser is left";
  }
  EXPECT_EQ(PageFoldersOf(front), std::vector<std::string>{});
  for (const std::string& folder : pageFolders) EXPECT_FALSE(e2e::Exists(folder)) << folder;
  EXPECT_EQ(BrowserFoldersOf(front), std::vector<std::string>{});
  EXPECT_NE(e2e::InstallerLogText(sandbox_.home()).find("the run is cancelled."), std::string::npos);
}

std::string CaseName(const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Moments, InterruptedStartProcessTest,
    ::testing::Values(
        InterruptCase{"PageRunSigintDuringTheStartupCheck", Moment::StartupCheck, false, SIGINT},
        InterruptCase{"PageRunSigtermDuringTheStartupCheck", Moment::StartupCheck, false, SIGTERM},
        InterruptCase{"PageRunSigintThatEndsTheSigningToolToo", Moment::StartupCheckToolToo, false, SIGINT},
        InterruptCase{"PageRunSigintOnceThePageFolderExists", Moment::PageFolder, false, SIGINT},
        InterruptCase{"PageRunSigtermOnceThePageFolderExists", Moment::PageFolder, false, SIGTERM},
        InterruptCase{"PageRunSigintWhileTheBrowserStarts", Moment::BrowserStart, false, SIGINT},
        InterruptCase{"PageRunSigtermWhileTheBrowserStarts", Moment::BrowserStart, false, SIGTERM},
        InterruptCase{"PageRunSigintOnceThePageIsReady", Moment::PageReady, false, SIGINT},
        InterruptCase{"PageRunSigtermOnceThePageIsReady", Moment::PageReady, false, SIGTERM},
        InterruptCase{"PageRunSighupOnceThePageFolderExists", Moment::PageFolder, false, SIGHUP},
        InterruptCase{"DisplayRunSigintDuringTheStartupCheck", Moment::StartupCheck, false, SIGINT, true},
        InterruptCase{"DisplayRunSigtermOnceThePageFolderExists", Moment::PageFolder, false, SIGTERM, true},
        InterruptCase{"DisplayRunSighupWhileTheBrowserStarts", Moment::BrowserStart, false, SIGHUP, true},
        InterruptCase{"SilentRunSigintDuringTheStartupCheck", Moment::StartupCheck, true, SIGINT},
        InterruptCase{"SilentRunSigtermDuringTheStartupCheck", Moment::StartupCheck, true, SIGTERM},
        InterruptCase{"SilentRunSigintThatEndsTheSigningToolToo", Moment::StartupCheckToolToo, true, SIGINT},
        InterruptCase{"SilentRunSigintOnceThePageFolderExists", Moment::PageFolder, true, SIGINT},
        InterruptCase{"SilentRunSigtermOnceThePageFolderExists", Moment::PageFolder, true, SIGTERM},
        InterruptCase{"SilentRunSighupDuringTheStartupCheck", Moment::StartupCheck, true, SIGHUP}),
    CaseName);

// A run that was killed (SIGKILL: nothing can clean up) leaves its page folder; the next run
// removes it before it makes its own.
TEST_F(InterruptedStartProcessTest, APageFolderThatAKilledRunLeftIsRemovedByTheNextRun) {
  std::map<std::string, std::string> env = offlineEnv();
  const BrowserFolder browserFolder;
  ASSERT_FALSE(browserFolder.path().empty());
  env["KIVO_CHROMIUM"] = waitingBrowser(browserFolder.path());
  e2e::Captured killed;
  std::thread first([&] { killed = e2e::RunCapturing(executable_, {}, env, kRunLimit); });
  const pid_t killedFront = frontProcess();
  std::vector<std::string> left;
  const bool started = killedFront > 0 && WaitFor([&] {
    left = PageFoldersOf(killedFront);
    return !left.empty() && e2e::Exists(browserFolder.path() + "/started");
  });
  for (pid_t pid : e2e::ProcessesWith(executable_)) ::kill(pid, SIGKILL);
  first.join();
  // What the killed run's browser left: a later run with a browser would remove it, this test does.
  std::error_code ec;
  for (const std::string& lock : BrowserFoldersOf(killedFront)) {
    std::filesystem::remove_all(lock.substr(0, lock.size() - 5), ec);
    std::filesystem::remove(lock, ec);
  }
  ASSERT_TRUE(started) << killed.err << e2e::InstallerLogText(sandbox_.home());
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(e2e::Exists(left[0] + "/main.html")) << "the killed run left nothing to remove";

  env.erase("KIVO_CHROMIUM");
  e2e::Captured next;
  std::thread second([&] { next = e2e::RunCapturing(executable_, {"--silent=1"}, env, kRunLimit); });
  const pid_t nextFront = frontProcess();
  const bool made = nextFront > 0 && WaitFor([&] { return !PageFoldersOf(nextFront).empty(); });
  if (nextFront > 0) ::kill(nextFront, SIGTERM);
  second.join();
  ASSERT_TRUE(made) << next.err;
  EXPECT_FALSE(e2e::Exists(left[0])) << "the killed run's page folder is left";
  EXPECT_EQ(next.status, 1) << next.err;
}

}  // namespace
#endif
