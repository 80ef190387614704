// The installer executable as real processes: silent product runs, refusals of the sanity checks,
// the uninstall relaunch from a temporary copy, and the helper copy on its pipe.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CommunicationBridge/CommBridgeImpl.h"
#include "DescendantReaper.h"
#include "InstallerBundle.h"
#include "KivoUtils/FileUtils.h"
#include "ProcessCapture.h"
#include "ShippedDictionary.h"
#include "KivoUtils/StringUtils.h"
#include "bootstrap/FWPIMDBHelper.h"
#include "platform/ConsoleUser.h"
#include "support/KivoServices.h"
#include "ElevatedRunLock.h"
#include "support/PrivateLockFolder.h"
#include "support/SampleProduct.h"
#include "support/Sandbox.h"
#include "workflow/WorkflowManager.h"

namespace {

using e2e::CountOf;
using e2e::ExitCodeLine;

constexpr const char* kStartBanner = "Workflow start. Version: 5.6.0.788";
constexpr const char* kEndBanner = "Workflow end. Version: 5.6.0.788";

class InstallerProcessTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra["KIVO_SYSTEM_ROOT"] = sandbox_.root();
    extra["KIVO_HOME"] = sandbox_.home();
    // The analytics senders' requests go to a closed loopback port, never to the built-in hosts.
    extra.emplace("https_proxy", "http://127.0.0.1:" + std::to_string(kivo::test::RefusingLoopbackPort()));
    extra.emplace("no_proxy", "127.0.0.1,localhost");
    // The same launch and retries as a real run, without its pauses (5 s after the product's launch,
    // 1 s before an analytics event is sent again).
    extra.emplace("KIVO_TEST_LAUNCH_PAUSE_MS", "10");
    extra.emplace("KIVO_TEST_RETRY_PAUSE_MS", "10");
    return extra;
  }
  std::string logText() const { return e2e::InstallerLogText(sandbox_.home()); }
  // A good product or suite bundle, assembled and signed in a folder of its own, with the signed
  // desktop-manager installer library beside it and the install engine in the sandbox, so that a
  // product run installs. Each fixture is assembled once per test, in a folder no run uses; every
  // call gets a copy of that folder (the same bytes, modes and signatures), which its case may change.
  std::string fixtureBundle(const std::string& fixture = "product") {
    e2e::PlaceInstallEngine(sandbox_.root());
    std::string& assembled = assembled_[fixture];
    if (assembled.empty()) {
      assembled = sandbox_.base() + "/assembled-" + std::to_string(assembled_.size());
      e2e::AssembleFixtureBundle(assembled, fixture, KIVO_ZUBROPIM_LIBRARY);
    }
    const std::string dist = sandbox_.base() + "/dist" + std::to_string(++bundles_);
    std::filesystem::copy(assembled, dist,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    return dist + "/Install.app";
  }
  // A signed bundle with nothing beside it (uninstall and update runs need no product files).
  std::string bareBundle(const std::string& name) {
    const std::string dist = sandbox_.base() + "/bare";
    e2e::MakeDirs(dist);
    return e2e::AssembleBundle(dist, name);
  }
  static std::string executable(const std::string& bundle) { return bundle + "/Contents/MacOS/Install"; }
  // For an uninstall run: the install engine in the suite's box, and a bare bundle named
  // "Uninstall-<GUID>.app", a name of this test's own so that parallel tests' copies are not
  // counted. The bundle's path.
  std::string uninstallBundleWithEngine() {
    const std::string box = sandbox_.root() + "/Library/Application Support/Zubro/Zubro Desktop Common/FWBox";
    e2e::MakeDirs(box);
    e2e::CopyFile(KIVO_FWIM_LIBRARY, box + "/FWIM.dylib", 0755);
    std::string guid;
    KivoUtils::StringUtils::GUIDString(guid);
    return bareBundle("Uninstall-" + guid + ".app");
  }

  // Records an installed product in the sandbox's installed-products database (again after an
  // uninstall took it away).
  void recordInstalledProduct() {
    { FWPIMDBHelper create(kDBOpenModeReadWrite, false); }
    std::string folder;
    ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(3, folder));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder + "/Zubro/caps/fwpim.db").c_str(), &db), SQLITE_OK);
    const char* sql =
        "INSERT OR REPLACE INTO product_installation_info VALUES ('SMPL', '1.0.0', '64Bit', 1);"
        "INSERT OR REPLACE INTO product_installation_meta_info VALUES "
        "('SMPL', '1.0.0', '64Bit', 'BaseVersion', '1.0'),"
        "('SMPL', '1.0.0', '64Bit', 'Name', 'Sample'),"
        "('SMPL', '1.0.0', '64Bit', 'isNonNBProduct', 'false');"
        "INSERT OR REPLACE INTO product_installation_meta_info VALUES "
        "('SMPL', '1.0', '64Bit', 'LatestInstalledVersion', '1.0.0');";
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  // The installer's machine-wide locks, of this test's own (tests run in parallel).
  kivo::test::PrivateLockFolder locks_{36875944, 1133816989, 19791198};
  kivo::test::Sandbox sandbox_;
  int bundles_ = 0;
  std::map<std::string, std::string> assembled_;  // fixture -> the folder it was assembled in
  // Every process a run starts (a relaunched copy, the helper tool's keeper, the elevated helper) is
  // adopted by this test; what is left of them when the test ends, a failed one above all, is ended
  // before the sandbox goes.
  e2e::DescendantReaper reaper_;
};

TEST_F(InstallerProcessTest, SilentRunsOfGoodBundlesEndThroughTheWorkflowWithExitCodeZero) {
  struct Case {
    const char* fixture;
    const char* modeLine;
    const char* icon;  // what the run keeps in the shared icons folder
    size_t processes;  // the front, and the elevated helper copy where the mode's table starts one
  };
  for (const Case& c : {Case{"product", "ESD Product mode set.", "KSKT_3.0/appIcon2x.png", 2},
                        Case{"suite", "ESD Suite mode set.", "KPNT_7.0.1_osx10-64/appIcon2x.png",
                             WorkflowManager::isModeComplete(4) ? 2u : 1u}}) {
    SCOPED_TRACE(c.fixture);
    // Each bundle installs on a machine without the other's products: the suite's Kivo Sketch has
    // no name of its own (its folder is named by its code), and the engine refuses a version already
    // recorded with another folder.
    std::string support;
    ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(3, support));
    ::unlink((support + "/Zubro/caps/fwpim.db").c_str());
    const std::string bundle = fixtureBundle(c.fixture);
    const std::string before = logText();
    const e2e::ProcessResult result = e2e::Run(executable(bundle), {"--silent=1"}, env());
    EXPECT_EQ(result.status, 0);
    // The silent mediator: a line break when it starts, a carriage return on "quit", one exit-code line.
    EXPECT_EQ(result.output.substr(0, 1), "\n");
    EXPECT_TRUE(result.output.ends_with("\r" + ExitCodeLine(0))) << result.output;
    EXPECT_EQ(CountOf(result.output, "Exit Code:"), 1u);
    const std::string icons = sandbox_.root() + "/Users/Shared/Zubro/Installer/Icons/";
    EXPECT_TRUE(e2e::Exists(icons + c.icon));
    for (const std::string& path : {icons, icons + c.icon}) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 022, 0u) << path << " is writable by others";
    }
    const std::string log = logText().substr(before.size());
    EXPECT_EQ(CountOf(log, kStartBanner), c.processes);
    EXPECT_EQ(CountOf(log, kEndBanner), c.processes);
    EXPECT_NE(log.find(c.modeLine), std::string::npos);
    EXPECT_LT(log.find(kStartBanner), log.find(kEndBanner));
    EXPECT_EQ(log.find("Something bad occured."), std::string::npos);
    EXPECT_EQ(log.find("pthread_join failed"), std::string::npos) << "the clean-up joins only a listener it has";
    // The workflow's user profile is the sign-in wrapper; the bundle's metadata selects the Vek profile.
    EXPECT_NE(log.find("Vek Workflow is enabled"), std::string::npos);
  }
}

// Run as root for a user who asked for elevation: the log folders and the log that root makes in the
// user's home belong to that user, whose own processes go on appending to the log.
TEST_F(InstallerProcessTest, ElevatedSilentRunLeavesTheLogToTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::optional<kivo::platform::ConsoleUser> nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  const e2e::ElevatedRunLock oneAtATime;
  ASSERT_TRUE(oneAtATime.held());
  ASSERT_EQ(chmod(sandbox_.base().c_str(), 0755), 0);
  ASSERT_EQ(chown(sandbox_.home().c_str(), nobody->uid, nobody->gid), 0);
  const std::string bundle = fixtureBundle();
  const e2e::ProcessResult result = e2e::Run(
      executable(bundle), {"--silent=1"},
      env({{"SUDO_UID", std::to_string(nobody->uid)}, {"PKEXEC_UID", ""}, {"KIVO_CONSOLE_USER", ""}}));
  EXPECT_EQ(result.status, 0) << result.output << logText();
  std::string path = sandbox_.home();
  for (const char* name : {"Library", "Logs", "Nimbrel", "ZNB", "ZubroDownload", "FWInstaller.log"}) {
    path += std::string("/") + name;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, nobody->uid) << path;
    EXPECT_EQ(st.st_gid, nobody->gid) << path;
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(nobody->gid) != 0 || setuid(nobody->uid) != 0) _exit(2);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    _exit(fd >= 0 && write(fd, "x\n", 2) == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user cannot append to their own log";
  // The elevated helper copy writes to /dev/null, not to the front's output: it may still be ending
  // when the front has ended.
  for (int i = 0; i < 3000 && CountOf(logText(), kEndBanner) < 2u; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(CountOf(logText(), kEndBanner), 2u) << "the front and its elevated helper copy";
}

// The last line of a log text ("" when there is none).
std::string LastLine(const std::string& log) {
  std::string text = log;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

// A member file changed after signing: exit status 162 with its exit-code line; the run ends
// without clean-up, and its log still ends with the end banner.
TEST_F(InstallerProcessTest, ChangedMemberFileEndsWithStatus162) {
  for (const char* member : {"products/Driver.xml", "resources/Config.xml"}) {
    SCOPED_TRACE(member);
    const std::string bundle = fixtureBundle();
    const std::string file = bundle + "/../" + member;
    e2e::WriteFile(file, e2e::ReadFile(file) + " ");
    const std::string before = logText();
    const e2e::ProcessResult result = e2e::Run(executable(bundle), {"--silent=1"}, env());
    EXPECT_EQ(result.status, 162);
    EXPECT_EQ(result.output,
              "Installer is corrupt. Please re-download the installer and try again.\n" + ExitCodeLine(162));
    const std::string log = logText().substr(before.size());
    EXPECT_EQ(CountOf(log, kStartBanner), 1u);
    EXPECT_EQ(CountOf(log, kEndBanner), 1u);
    EXPECT_NE(LastLine(log).find(kEndBanner), std::string::npos) << log;
  }
}

// Every way a silent run ends that a test can bring about leaves a log whose last line is the end
// banner: a finished install, a refused check, damaged member files and metadata (162), and an
// unexpected failure.
TEST_F(InstallerProcessTest, EverySilentRunsLogEndsWithTheEndBanner) {
  struct Case {
    const char* name;
    enum { kGood, kOldOs, kChangedMember, kChangedMetadata, kBrokenDescription } kind;
    int status;
    const char* logged;  // a line the run's log holds before its banner
  };
  const Case cases[] = {
      {"finished install", Case::kGood, 0, "Workflow start."},
      {"refused check", Case::kOldOs, 1, "Basic sanity check failed."},
      {"changed member file", Case::kChangedMember, 162, "Workflow start."},
      {"changed application metadata", Case::kChangedMetadata, 162, "Workflow start."},
      {"a description that does not parse", Case::kBrokenDescription, 1, "Something bad occured."},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bundle;
    std::map<std::string, std::string> extra;
    switch (c.kind) {
      case Case::kGood: bundle = fixtureBundle(); break;
      case Case::kOldOs:
        bundle = fixtureBundle();
        extra["KIVO_OS_VERSION"] = "10.11.6";
        break;
      case Case::kChangedMember: {
        bundle = fixtureBundle();
        const std::string file = bundle + "/../products/Driver.xml";
        e2e::WriteFile(file, e2e::ReadFile(file) + " ");
        break;
      }
      case Case::kChangedMetadata: {
        bundle = fixtureBundle();
        const std::string file = bundle + "/../common/osx10/packages/ApplicationInfo.xml";
        ASSERT_TRUE(e2e::Exists(file)) << file;
        e2e::WriteFile(file, e2e::ReadFile(file) + " ");
        break;
      }
      case Case::kBrokenDescription: {
        // Signed as it is: the signatures hold, reading it fails.
        const std::string fixture = sandbox_.base() + "/broken-fixture";
        std::filesystem::copy(std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/product", fixture,
                              std::filesystem::copy_options::recursive);
        e2e::WriteFile(fixture + "/products/Driver.xml", "<DriverInfo><ProductInfo>");
        e2e::PlaceInstallEngine(sandbox_.root());
        bundle = e2e::AssembleFixtureBundle(sandbox_.base() + "/broken" + std::to_string(index), fixture,
                                            KIVO_ZUBROPIM_LIBRARY);
        break;
      }
    }
    ++index;
    const std::string before = logText();
    const e2e::ProcessResult result = e2e::Run(executable(bundle), {"--silent=1"}, env(extra));
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_TRUE(result.output.ends_with(ExitCodeLine(c.status))) << result.output;
    const std::string log = logText().substr(before.size());
    EXPECT_NE(LastLine(log).find(kEndBanner), std::string::npos) << LastLine(log);
    const size_t logged = log.find(c.logged);
    EXPECT_NE(logged, std::string::npos) << log;
    EXPECT_NE(log.find(kEndBanner, logged == std::string::npos ? 0 : logged), std::string::npos);
  }
}

// The installer log of a run in the sandbox.
std::string InstallerLogPath(const std::string& home) {
  return home + "/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log";
}

// A run with the page whose window cannot be shown (no browser program, a browser that ends as it
// starts, no display while the page is not headless; options that are no silent option leave a
// run with the page): the run is cancelled and ends with status 1, no exit-code line (that is the
// silent run's), one clean-up, and one line on standard error that says why and names the log,
// in the run's language, while the log says why in its own words. An option the installer does not
// know is named on a line of its own before it, and so is an argument that is no option, by its
// position.
TEST_F(InstallerProcessTest, InterfaceRunWhoseWindowCannotBeShownSaysWhyOnStandardError) {
  const std::string bundle = fixtureBundle();
  // Run as root, the browser runs as another account, which may reach the program.
  ASSERT_EQ(::chmod(sandbox_.base().c_str(), 0755), 0);
  const std::string quitting = sandbox_.base() + "/quitting-browser";
  e2e::WriteFile(quitting, "#!/bin/sh\nexit 3\n", 0755);
  const std::string missing = sandbox_.base() + "/no-such-browser";
  const std::map<std::string, std::string> headless = {{"KIVO_WEBVIEW_HEADLESS", "1"}};
  // Any program passes for a browser here: the run ends before one would start.
  const std::map<std::string, std::string> noDisplay = {{"KIVO_WEBVIEW_HEADLESS", ""}, {"KIVO_CHROMIUM", quitting}};
  // What works without a display is a silent run: the line points to it.
  const std::string displayReason =
      "there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set); to run the installer without a window, add "
      "--silent=1";
  const std::string nbsp = "\u00a0";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string reason, reasonEnd;  // the reason starts with `reason` and ends with `reasonEnd`
    bool french = false;
    std::string logged = "";  // the reason as the log gives it, when the line gives it in French
    std::string ignored = "";  // the lines before the reason's
  };
  const Case cases[] = {
      // A missing browser is said to be missing first, not that it cannot be run as an account.
      {"no browser program", {}, {{"KIVO_WEBVIEW_HEADLESS", "1"}, {"KIVO_CHROMIUM", missing}},
       "the browser program " + missing + " is missing (KIVO_CHROMIUM names the browser's program)", ""},
      {"a browser that ends as it starts", {}, {{"KIVO_WEBVIEW_HEADLESS", "1"}, {"KIVO_CHROMIUM", quitting}},
       "the browser " + quitting + " ended as it started, with status 3", ""},
      {"no display", {}, noDisplay, displayReason, ""},
      {"--silent=yes", {"--silent=yes"}, noDisplay, displayReason, ""},
      {"--silent 1", {"--silent", "1"}, noDisplay, displayReason, "", false, "",
       "argument 1 was ignored\nargument 2 was ignored\n"},
      {"--help", {"--help"}, noDisplay, displayReason, "", false, "", "argument 1 was ignored\n"},
      {"--uninstal=1", {"--uninstal=1"}, noDisplay, displayReason, "", false, "", "ignored option: --uninstal\n"},
      {"no display, in French", {}, e2e::InLanguage({{"KIVO_WEBVIEW_HEADLESS", ""}, {"KIVO_CHROMIUM", missing}}, true),
       "aucun \u00e9cran n\u2019est disponible (ni DISPLAY ni WAYLAND_DISPLAY n\u2019est d\u00e9fini)" + nbsp +
           "; pour ex\u00e9cuter le programme d\u2019installation sans fen\u00eatre, ajoutez --silent=1",
       "", true, displayReason},
      {"no browser program, in French", {},
       e2e::InLanguage({{"KIVO_WEBVIEW_HEADLESS", "1"}, {"KIVO_CHROMIUM", missing}}, true),
       "le programme du navigateur " + missing +
           " est introuvable (KIVO_CHROMIUM d\u00e9signe le programme du navigateur)",
       "", true, "the browser program " + missing + " is missing"},
      {"a browser that ends as it starts, in French", {},
       e2e::InLanguage({{"KIVO_WEBVIEW_HEADLESS", "1"}, {"KIVO_CHROMIUM", quitting}}, true),
       "le navigateur " + quitting + " s\u2019est arr\u00eat\u00e9 d\u00e8s son d\u00e9marrage, avec le code de sortie 3",
       "", true, "the browser " + quitting + " ended as it started, with status 3"},
      {"--uninstal=1, in French", {"--uninstal=1"}, e2e::InLanguage(noDisplay, true),
       "aucun \u00e9cran n\u2019est disponible", "", true, displayReason,
       "option ignor\u00e9e" + nbsp + ": --uninstal\n"},
      {"--uninstal=1 --silent 1, in French", {"--uninstal=1", "--silent", "1"}, e2e::InLanguage(noDisplay, true),
       "aucun \u00e9cran n\u2019est disponible", "", true, displayReason,
       "option ignor\u00e9e" + nbsp + ": --uninstal\nargument 2 ignor\u00e9\nargument 3 ignor\u00e9\n"},
  };
  const std::string log = InstallerLogPath(sandbox_.home());
  int noDisplayLines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = logText();
    const e2e::Captured run = e2e::RunCapturing(executable(bundle), c.args, env(c.env), std::chrono::seconds(120));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("Exit Code"), std::string::npos) << run.out;
    // The ignored options' lines, then one line: why, then the log.
    ASSERT_EQ(run.err.rfind(c.ignored, 0), 0u) << run.err;
    const std::string line = run.err.substr(c.ignored.size());
    const std::string locale = c.french ? "fr_FR" : "en_US";
    const std::string why = e2e::ShippedWords(locale, "WindowCannotBeShown", {c.reason});
    EXPECT_EQ(line.rfind(why, 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(c.reasonEnd + "." + e2e::LogEnding(locale, log) + "\n")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    if (c.reason.rfind(c.french ? "aucun \u00e9cran" : "there is no display", 0) == 0) {
      // Without a display the line points to a run that works there, not to a page nobody sees.
      ++noDisplayLines;
      EXPECT_NE(line.find("--silent=1"), std::string::npos) << line;
      EXPECT_EQ(line.find("KIVO_WEBVIEW_HEADLESS"), std::string::npos) << line;
    }
    // No English in a French line: neither the log's label nor the reason's words.
    EXPECT_EQ(line.find("Installer log") == std::string::npos, c.french) << line;
    EXPECT_EQ(line.find("cannot be") == std::string::npos, c.french) << line;
    const std::string logged = logText().substr(before.size());
    EXPECT_NE(logged.find("Failed to load UI"), std::string::npos);
    EXPECT_NE(logged.find("The installer's window cannot be shown: " + (c.french ? c.logged : c.reason)),
              std::string::npos)
        << logged;
    if (!c.reasonEnd.empty() && !c.french) {
      EXPECT_NE(logged.find(c.reasonEnd), std::string::npos) << logged;
    }
    EXPECT_EQ(CountOf(logged, kEndBanner), 1u);
  }
  EXPECT_EQ(noDisplayLines, 8);
}

// A start-up check that fails with the alert of a damaged installer says on standard error, after
// the alert's words, which check it was, in a run with the page as in a silent one. A reason the
// alert's words do not give leads the line: a program that is not inside a bundle is told to run
// from one, and a code-signing tool that is refused is named, with why and the variable that names
// it. The log says it too. The status and the alert's words stay.
TEST_F(InstallerProcessTest, AFailedStartUpCheckSaysWhichOnStandardError) {
  const std::string damaged =
      "The installation cannot continue as the installer file may be damaged. Download the installer file again.";
  const std::string tampered = fixtureBundle();
  e2e::WriteFile(tampered + "/Contents/Info.plist", "<plist/>\n");
  const std::string fixture = sandbox_.base() + "/broken-fixture";
  std::filesystem::copy(std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/product", fixture,
                        std::filesystem::copy_options::recursive);
  e2e::WriteFile(fixture + "/products/Driver.xml", "<DriverInfo><ProductInfo>");
  e2e::PlaceInstallEngine(sandbox_.root());
  const std::string broken =
      e2e::AssembleFixtureBundle(sandbox_.base() + "/broken", fixture, KIVO_ZUBROPIM_LIBRARY);
  const std::string good = fixtureBundle();
  // A copy of the code-signing tool that anyone may change: no run trusts it.
  const std::string openTool = sandbox_.base() + "/tools/kivo_codesign";
  e2e::MakeDirs(sandbox_.base() + "/tools", 0700);
  e2e::WriteFile(openTool, e2e::ReadFile(KIVO_CODESIGN_TOOL_PATH), 0755);
  ASSERT_EQ(::chmod(openTool.c_str(), 0777), 0);
  struct Case {
    const char* name;
    std::string program;
    std::string detail;
    bool leads;  // the detail comes before the alert's words
    bool toldOfTheBundleScript;
    std::map<std::string, std::string> env = {};
  };
  const Case cases[] = {
      {"a program outside a bundle", KIVO_INSTALL_EXECUTABLE,
       "Failed start-up check: code signature of the installer bundle. The program " +
           std::string(KIVO_INSTALL_EXECUTABLE) +
           " is not inside a bundle (no Contents/MacOS folder holds it): the installer runs from a bundle made by "
           "scripts/make-bundle.sh.",
       true, true},
      {"a code-signing tool that is refused", executable(good),
       "Failed start-up check: code signature of the installer bundle " + good +
           ". The code-signing tool is refused: '" + openTool +
           "' may be changed by other users. KIVO_CODESIGN_TOOL names the tool to use: a file that, with every "
           "folder above it, belongs to root (or to the user who runs the installer) and that no one else may "
           "change.",
       true, false, {{"KIVO_CODESIGN_TOOL", openTool}}},
      {"a bundle changed after signing", executable(tampered),
       "Failed start-up check: code signature of the installer bundle " + tampered + ".", false, false},
      {"a description that does not parse", executable(broken),
       "Failed start-up check: The installer's description file cannot be read.", false, false},
  };
  for (const Case& c : cases) {
    for (const bool silent : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (silent ? ", silent" : ", with the page"));
      const std::string before = logText();
      const e2e::Captured run = e2e::RunCapturing(c.program, silent ? std::vector<std::string>{"--silent=1"}
                                                                    : std::vector<std::string>{},
                                                  env(c.env), std::chrono::seconds(120));
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      // The alert: a line of its own in a silent run, the desktop's alert (without a display, a line
      // of its own as well) in a run with the page.
      EXPECT_NE(run.out.find((silent ? "" : "Error: ") + damaged + "\n"), std::string::npos) << run.out;
      EXPECT_EQ(run.err, (c.leads ? c.detail + " " + damaged : damaged + " " + c.detail) + " Installer log: " +
                             InstallerLogPath(sandbox_.home()) + "\n");
      EXPECT_EQ(run.err.find("make-bundle.sh") != std::string::npos, c.toldOfTheBundleScript);
      const std::string log = logText().substr(before.size());
      EXPECT_NE(log.find(c.detail.substr(0, c.detail.size() - 1)), std::string::npos) << log;
    }
  }
  // In French the line gives the alert's words and the check in French; the alert itself keeps its
  // own words.
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "in French, silent" : "in French, with the page");
    const e2e::Captured run = e2e::RunCapturing(executable(tampered), silent ? std::vector<std::string>{"--silent=1"}
                                                                             : std::vector<std::string>{},
                                                env(e2e::InLanguage({}, true)), std::chrono::seconds(120));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(damaged + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, e2e::ShippedWords("fr_FR", "StartupErrorDamagedBundle") + " " +
                           e2e::ShippedWords("fr_FR", "StartupCheckSignature", {tampered}) + "." +
                           e2e::LogEnding("fr_FR", InstallerLogPath(sandbox_.home())) + "\n");
    EXPECT_NE(run.err.find("endommag\u00e9"), std::string::npos) << run.err;
  }
}

#ifdef KIVO_HTMLVIEW_TESTER_LIBRARY
// The processes whose environment names `root` as the system root (the installer's processes of a
// run in that sandbox and what they started, such as the page's browser).
std::vector<std::string> ProcessesOfSandbox(const std::string& root) {
  std::vector<std::string> found;
  const std::string entry = "KIVO_SYSTEM_ROOT=" + root;
  for (const pid_t pid : e2e::ProcessIds()) {
    const std::string name = std::to_string(pid);
    const std::string environment = e2e::ReadProcFile("/proc/" + name + "/environ");
    for (size_t at = 0; at < environment.size();) {
      const size_t end = environment.find('\0', at);
      if (environment.compare(at, (end == std::string::npos ? environment.size() : end) - at, entry) == 0) {
        found.push_back(name + " " + e2e::ReadProcFile("/proc/" + name + "/comm"));
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

// A run with the page, headless, with the page tester hooked in, every service on the stand-in: nobody
// is signed in, so the browser sign-in's page comes up in the sign-in view (a picture of it); the
// tester submits its form for a code, which reaches the workflow through the intercept address and is
// exchanged for a device token; after the consent screen the options screen comes up (a picture of
// it), the tester's click on Continue installs the sample product (not launched after its install)
// through the elevated helper, its packages fetched from the stand-in (the progress screen, pictured
// while the engine works), the finish screen's Close ends the run with status 0 after one clean-up
// in each process, and no browser stays behind. No code or token reaches a log.
TEST_F(InstallerProcessTest, InterfaceRunShowsThePageAndEndsWithZeroAfterOneCleanUp) {
  e2e::MakeDirs(sandbox_.base() + "/services");
  e2e::MakeDirs(sandbox_.base() + "/server");
  kivo::test::KivoServices services(sandbox_.base() + "/services", sandbox_.base() + "/server");
  kivo::test::SampleSizes sizes;
  sizes.skipLaunch = true;
  const kivo::test::SampleProduct sample =
      kivo::test::MakeSampleProduct(sandbox_.base() + "/sample", sandbox_.base() + "/server", services.base(), sizes);
  e2e::PlaceInstallEngine(sandbox_.root());
  const std::string bundle =
      e2e::AssembleFixtureBundle(sandbox_.base() + "/sample-dist", sample.fixture, KIVO_ZUBROPIM_LIBRARY);
  const std::string testerFolder = sandbox_.root() + "/Library/Application Support/Zubro";
  e2e::MakeDirs(testerFolder);
  {
    std::ifstream in(KIVO_HTMLVIEW_TESTER_LIBRARY, std::ios::binary);
    std::ofstream out(testerFolder + "/HTMLViewTester.dylib", std::ios::binary);
    out << in.rdbuf();
  }
  const std::string shots = sandbox_.base() + "/shots";
  e2e::MakeDirs(shots);
  const std::string script = sandbox_.base() + "/walk.txt";
  {
    std::ofstream out(script);
    // The sign-in form is submitted as it comes, with its default choice.
    out << "view tyx\nwaitfor outcome 60\nscreenshot " << shots << "/sign-in.png\n"
        << "click signin-continue\nview main\n"
        << "wait showPIIScreen 60\nclick piiContinue\n"
        << "wait showInstallOptionScreen 60\nscreenshot " << shots << "/options.png\n"
        << "click installOptionsContinue\n"
        << "wait showMainScreen 60\nscreenshot " << shots << "/progress.png\n"
        << "wait showInstallFinishScreen 60\nscreenshot " << shots << "/finish.png\n"
        << "click installFinishClose\n";
  }
  // Every service address of the run names the stand-in; the installer's intercept address is its
  // "/oobe/" folder, where the sign-in pages end.
  const std::string host = "127.0.0.1:" + std::to_string(services.port());
  Json::Value values;
  {
    std::ifstream in(bundle + "/Contents/Resources/deployment.json");
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &values, nullptr));
  }
  values["reachabilityURL"] = services.base() + "/";
  values["vekRedirectOrigin"] = services.base();
  values["signinInterceptOrigin"] = services.base();
  values["installerInterceptUrl"] = services.base() + "/oobe/";
  for (const char* key : kivo::test::kServiceHostKeys) {
    values[key] = host;
  }
  for (const auto& [key, value] : e2e::SignInKeysAt(host)) values[key] = value;
  const std::string deployment = sandbox_.base() + "/deployment.json";
  e2e::WriteFile(deployment, values.toStyledString());
  const std::string resultFile = sandbox_.base() + "/walk-result.txt";
  const e2e::ProcessResult result =
      e2e::Run(executable(bundle), {},
               env({{"KIVO_WEBVIEW_HEADLESS", "1"}, {"KIVO_HTMLVIEW_TESTER_SCRIPT", script},
                    {"KIVO_HTMLVIEW_TESTER_RESULT", resultFile}, {"KIVO_CA_FILE", services.caFile()},
                    {"KIVO_DEPLOYMENT_CONFIG", deployment},
                    // The sign-in library's key stays in the sandbox; the system browser that a browser
                    // sign-in opens beside the page is a program that does nothing.
                    {"KIVO_KEYCHAIN_KEY_STORE", "file"}, {"BROWSER", "true"},
                    // The engine's progress takes long enough to be pictured.
                    {"KIVO_FWIM_SCRIPT", R"({"progress": [20, 40, 60, 80, 100], "delayMs": 400})"}}),
               std::chrono::seconds(180));
  const std::string walk = e2e::ReadFile(resultFile);
  EXPECT_EQ(result.status, 0) << walk << logText();
  EXPECT_NE(walk.find("register main"), std::string::npos) << walk;
  EXPECT_EQ(walk.find("failed"), std::string::npos) << walk;
  EXPECT_NE(walk.find("done"), std::string::npos) << walk;
  EXPECT_EQ(result.output.find("Exit Code"), std::string::npos);
  EXPECT_EQ(CountOf(logText(), "UI loaded"), 1u);
  EXPECT_EQ(CountOf(logText(), kEndBanner), 2u);  // the front and the elevated helper
  for (const char* shot : {"sign-in", "options", "progress", "finish"}) {
    struct stat st {};
    EXPECT_EQ(::stat((shots + "/" + shot + ".png").c_str(), &st), 0) << shot << "\n" << walk;
    EXPECT_GT(st.st_size, 0) << shot;
  }
  // The sign-in: the form's default choice signed in with the code that the browser sign-in's page
  // asks for; the page's view followed its redirect to the intercept address, and the installer
  // exchanged the code for a device token.
  bool formSubmitted = false, intercepted = false, exchanged = false;
  for (const auto& r : services.requests()) {
    formSubmitted = formSubmitted || (r.method == "POST" && r.path == "/tyx/authorize/v1" && r.answer == 302);
    intercepted = intercepted || (r.method == "GET" && r.path == "/oobe/" && r.query.find("code=") != std::string::npos);
    exchanged = exchanged || (r.path == "/tyx/token/v1" && r.answer == 200 &&
                              r.body.find("grant_type=bearer_authorization_code_device") != std::string::npos);
  }
  EXPECT_TRUE(formSubmitted);
  EXPECT_TRUE(intercepted);
  EXPECT_TRUE(exchanged) << logText();
  EXPECT_EQ(logText().find("No device token or code retrieved"), std::string::npos) << logText();
  EXPECT_EQ(logText().find("Empty VOVO Url"), std::string::npos);
  // No code the form gave, nor token the services issued, in the installer's logs or the stand-in's.
  const std::string logs = e2e::Run("/bin/sh", {"-c", "find \"$0\" -type f -name '*.log' -exec cat {} +", sandbox_.home()}, {}).output;
  const std::string servicesLog = e2e::ReadFile(services.logPath());
  for (const char* pattern : {"code-[0-9]", "\\b[ar]t-[0-9]+\\b", "eyJ[A-Za-z0-9_-]+\\.eyJ"}) {
    EXPECT_FALSE(std::regex_search(logs, std::regex(pattern))) << pattern;
    EXPECT_FALSE(std::regex_search(servicesLog, std::regex(pattern))) << pattern;
  }
  EXPECT_TRUE(e2e::Exists(sandbox_.root() + "/Applications/Kivo Sketch/Contents/Info.json")) << "the product was installed";
  EXPECT_FALSE(services.requestsFor(sample.serverPaths("3.1.0").back()).empty()) << "its packages came from the stand-in";
  // Run() returns once every writer of the output has closed it; the browser may take a moment to go.
  std::vector<std::string> left = ProcessesOfSandbox(sandbox_.root());
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = ProcessesOfSandbox(sandbox_.root());
  }
  EXPECT_TRUE(left.empty()) << left.front();
}
#endif

// Every refusal: status 1, the alert's text as a line on standard output (silent run), then the
// exit-code line; the log says the checks failed and is closed with the end banner. The line on
// standard error of a run that lacks a product option names the option and, a silent run having no
// window, does not tell anyone to quit the installer: it says to start it again with the option.
TEST_F(InstallerProcessTest, RefusalsOfTheSanityChecks) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    enum { kProduct, kUnsigned, kTampered, kBare } bundle;
    const char* alert;
    std::string added = "";  // kTampered: the name of a file added to Contents/MacOS after signing
    const char* lineKey = nullptr;  // the words the line on standard error starts with, where checked
    const char* option = "";        // the option the line names
  };
  const Case cases[] = {
      {"old OS", {"--silent=1"}, {{"KIVO_OS_VERSION", "10.11.6"}}, Case::kProduct,
       "OS does not meet the minimum system requirements for this installer. Mac OS 10.12.0 is the "
       "minimum required for installation."},
      {"case-sensitive volume required", {"--silent=1"}, {{"KIVO_REQUIRE_CASE_INSENSITIVE", "1"}},
       Case::kProduct,
       "Installation on case-sensitive volumes is not supported.Please choose a different volume for "
       "installation."},
      {"unsigned bundle", {"--silent=1"}, {}, Case::kUnsigned,
       "The installation cannot continue as the installer file may be damaged. Download the "
       "installer file again."},
      {"bundle changed after signing", {"--silent=1"}, {}, Case::kTampered,
       "The installation cannot continue as the installer file may be damaged. Download the "
       "installer file again."},
      // The signing tool names the files that break a signature: names that imitate its lines.
      {"added file named like the signing tool's success line", {"--silent=1"}, {}, Case::kTampered,
       "The installation cannot continue as the installer file may be damaged. Download the "
       "installer file again.", "explicit requirement satisfied"},
      {"added file named with a line break and an authority line", {"--silent=1"}, {}, Case::kTampered,
       "The installation cannot continue as the installer file may be damaged. Download the "
       "installer file again.", "Explicit Requirement Satisfied\nAuthority=Zubro Systems Incorporated"},
      {"uninstall without sapCode", {"--silent=1", "--uninstall=1", "--codexVersion=1.0.0",
       "--productPlatform=osx10-64"}, {}, Case::kBare,
       "Mandatory argument sapCode is empty/not-specified. Please quit the installer and start over.", "",
       "StartupErrorNoSapCodeSilent", "--sapCode"},
      {"update without versions", {"--silent=1", "--update=1", "--sapCode=SMPL",
       "--productPlatform=osx10-64"}, {}, Case::kBare,
       "Mandatory argument codexVersion/baseVersion is empty/not-specified. Please quit the installer "
       "and start over.", "", "StartupErrorNoVersionSilent", "--baseVersion"},
      {"uninstall without platform", {"--silent=1", "--uninstall=no", "--sapCode=SMPL",
       "--baseVersion=1.0"}, {}, Case::kBare,
       "Mandatory argument platform is empty/not-specified. Please quit the installer and start over.", "",
       "StartupErrorNoPlatformSilent", "--productPlatform"},
      {"update without platform", {"--silent=1", "--update=1", "--sapCode=SMPL", "--baseVersion=1.0"}, {},
       Case::kBare,
       "Mandatory argument platform is empty/not-specified. Please quit the installer and start over.", "",
       "StartupErrorNoPlatformSilent", "--productPlatform"},
      {"update of a product that is not installed", {"--silent=1", "--update=1", "--sapCode=NONE",
       "--codexVersion=2.0", "--productPlatform=osx10-64"}, {}, Case::kBare,
       "Specified product is not installed on this machine. Please quit the installer and start over.", "",
       "StartupErrorNotInstalledSilent"},
  };
  recordInstalledProduct();
  // The user's framework folder must exist for its volume to be examined.
  e2e::MakeDirs(sandbox_.home() + "/Library/Application Support/Zubro/Kivo");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "Case" + std::to_string(index++) + ".app";
    std::string bundle;
    switch (c.bundle) {
      case Case::kProduct: bundle = fixtureBundle(); break;
      case Case::kBare: bundle = bareBundle(name); break;
      case Case::kUnsigned:
        bundle = e2e::AssembleBundle(sandbox_.base(), name, false);
        break;
      case Case::kTampered:
        bundle = fixtureBundle();
        if (c.added.empty()) e2e::WriteFile(bundle + "/Contents/Info.plist", "<plist/>\n");
        else e2e::WriteFile(bundle + "/Contents/MacOS/" + c.added, "x");
        break;
    }
    const std::string before = logText();
    const e2e::Captured result = e2e::RunCapturing(executable(bundle), c.args, env(c.env), std::chrono::seconds(120));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, std::string(c.alert) + "\n" + ExitCodeLine(1));
    if (c.lineKey != nullptr) {
      EXPECT_EQ(result.err.rfind(e2e::ShippedWords("en_US", c.lineKey), 0), 0u) << result.err;
      EXPECT_NE(result.err.find(c.option), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("quit the installer"), std::string::npos) << result.err;
    }
    const std::string log = logText().substr(before.size());
    const size_t failed = log.find("Basic sanity check failed.");
    EXPECT_NE(failed, std::string::npos);
    EXPECT_NE(log.find(kEndBanner, failed == std::string::npos ? 0 : failed), std::string::npos);
    EXPECT_EQ(log.find("Something bad occured."), std::string::npos);
    EXPECT_EQ(log.find("pthread_join failed"), std::string::npos) << "the clean-up joins only a listener it has";
  }
}

TEST_F(InstallerProcessTest, UninstallRelaunchesFromATemporaryCopyThatRemovesItself) {
  recordInstalledProduct();
  // The copy runs the uninstall through the elevated helper and the install engine in its box.
  const std::string bundle = uninstallBundleWithEngine();
  const std::string bundleName = std::filesystem::path(bundle).filename().string();
  // The first process waits for the copy it starts and ends with its status; whatever of the run
  // is still left afterwards ends on its own (the helper once the copy has told it to quit).
  ASSERT_TRUE(reaper_.adopting());

  const e2e::ProcessResult first = e2e::Run(
      executable(bundle),
      {"--uninstall=1", "--silent=1", "--sapCode=SMPL", "--baseVersion=1.0", "--productPlatform=osx10-64",
       "--proxyUserName=someone", "--proxyPassword=s3cret-Pw", "--password=acc0unt-Pw"},
      env(), std::chrono::seconds(240));  // the output ends with the copy's whole uninstall
  EXPECT_TRUE(reaper_.waitForAll(std::chrono::seconds(60))) << e2e::DescribeDescendants();

  EXPECT_EQ(first.status, 0) << "the copy's status";
  // Only the copy ends through the silent mediator (its line break, the uninstall's progress, the
  // carriage return of "quit" and its exit-code line); the first process writes nothing.
  EXPECT_EQ(first.output.substr(0, 1), "\n");
  EXPECT_TRUE(first.output.ends_with("\r" + ExitCodeLine(0))) << first.output;
  EXPECT_EQ(CountOf(first.output, "Exit Code:"), 1u);
  EXPECT_TRUE(e2e::TemporaryCopiesOf(bundleName).empty());
  EXPECT_TRUE(e2e::Exists(bundle));

  const std::string log = logText();
  // The first process, its copy and the copy's elevated helper.
  EXPECT_EQ(CountOf(log, kStartBanner), 3u);
  EXPECT_EQ(CountOf(log, kEndBanner), 3u);
  EXPECT_NE(log.find("Copied and launched self to run from temp location."), std::string::npos);
  EXPECT_NE(log.find("App already running from temp location"), std::string::npos);
  // The copy received the options the checks completed from the database, and the proxy
  // credentials; the credentials reached no log line.
  const size_t relaunched = log.find("App already running from temp location");
  const size_t copyArguments = log.rfind("Command line arguments as XML", relaunched);
  ASSERT_NE(copyArguments, std::string::npos);
  const std::string arguments = log.substr(copyArguments, relaunched - copyArguments);
  EXPECT_NE(arguments.find("<codexVersion>1.0.0</codexVersion>"), std::string::npos);
  EXPECT_NE(arguments.find("<proxyUserName>"), std::string::npos);
  EXPECT_NE(arguments.find("<proxyPassword>"), std::string::npos);
  EXPECT_NE(arguments.find("<password>"), std::string::npos);
  EXPECT_EQ(log.find("s3cret-Pw"), std::string::npos);
  EXPECT_EQ(log.find("acc0unt-Pw"), std::string::npos);
  EXPECT_EQ(log.find("someone"), std::string::npos);

  // The install engine forgot the product.
  std::string folder;
  ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(3, folder));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((folder + "/Zubro/caps/fwpim.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  int rows = -1;
  sqlite3_exec(
      db, "SELECT COUNT(*) FROM product_installation_info WHERE SAPCode = 'SMPL'",
      [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = values[0] != nullptr ? std::atoi(values[0]) : -1;
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(rows, 0);
}

// The processes running an executable whose path holds `part`, with that path and their command line.
struct RunningInstaller {
  pid_t pid;
  std::string exe;
  std::string cmdline;
  std::string name;  // as process lists show it (/proc/<pid>/comm)
};
std::vector<RunningInstaller> InstallersWith(const std::string& part) {
  std::vector<RunningInstaller> found;
  for (const pid_t pid : e2e::ProcessIds()) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code error;
    const std::string exe = std::filesystem::read_symlink(base + "/exe", error).string();
    if (error || exe.find(part) == std::string::npos) continue;
    std::string name = e2e::ReadProcFile(base + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    found.push_back({pid, exe, e2e::ReadProcFile(base + "/cmdline"), name});
  }
  return found;
}

// An uninstall run of `bundle` held while its engine uninstalls (the engine withholds its end until the
// run is interrupted), with what its processes show meanwhile: the process started (`program`, else
// the bundle's executable), its relaunched copy, the copy's elevated helper, and every process whose
// command line holds one of `secrets`; `whileHeld` runs meanwhile. The run is then interrupted
// (SIGTERM to the process started, which passes it on to its copy) and waited for: the copy cancels
// the uninstall and ends, its helper with it. A run that does not reach its held uninstall, or that
// leaves a process behind after its interrupt, is described (what each of its processes waits in)
// and ended at once.
struct HeldUninstall {
  bool uninstalling = false;
  std::optional<RunningInstaller> front, copy, helper;
  std::vector<pid_t> holders;  // processes whose command line holds a secret
  e2e::Captured result;
  bool endedOnItsOwn = false;  // every process of the run ended after the interrupt
  std::string leftOver;        // what was left of the run and where it stood, when something was
};
HeldUninstall RunHeldUninstall(e2e::DescendantReaper& reaper, const std::string& bundle,
                               const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& runEnv, const std::string& record,
                               const std::vector<std::string>& secrets, const std::string& program = "",
                               const std::function<void(const HeldUninstall&)>& whileHeld = {}) {
  const std::string bundleName = std::filesystem::path(bundle).filename().string();
  const std::string executable = bundle + "/Contents/MacOS/Install";
  HeldUninstall held;
  if (!reaper.adopting()) return held;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    held.result = e2e::RunCapturing(program.empty() ? executable : program, arguments, runEnv,
                                    std::chrono::seconds(240));
    ended = true;
  });
  // The copy runs from "/tmp/<GUID>/<bundle>", the elevated helper (on its pipe) from the helper
  // tool's private copy.
  const std::string inCopy = "/" + bundleName + "/Contents/MacOS/Install";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    held.front.reset();
    held.copy.reset();
    held.helper.reset();
    for (const RunningInstaller& installer : InstallersWith(inCopy)) {
      if (installer.exe == executable) held.front = installer;
      if (installer.exe.rfind("/tmp/", 0) == 0 && installer.exe.ends_with(inCopy)) {
        (installer.cmdline.find("--pipename") == std::string::npos ? held.copy : held.helper) = installer;
      }
    }
    if (held.front && held.copy && e2e::ReadFile(record).find("\"uninstall\"") != std::string::npos) {
      for (const std::string& secret : secrets) {
        for (const pid_t pid : e2e::ProcessesWith(secret)) held.holders.push_back(pid);
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  held.uninstalling =
      held.front && held.copy && e2e::ReadFile(record).find("\"uninstall\"") != std::string::npos;
  if (held.uninstalling) {
    if (whileHeld) whileHeld(held);
    ::kill(held.front->pid, SIGTERM);
  } else {
    // Not there in time: where each process of the run stands is kept for the failure message, and
    // the run is ended (its copy and helper hold its output open), so that the test fails now.
    held.leftOver = "The run did not reach its held uninstall; its processes:\n" + e2e::DescribeDescendants();
    e2e::DescendantReaper::killAll();
  }
  run.join();
  held.endedOnItsOwn = reaper.waitForAll(std::chrono::seconds(60));
  if (!held.endedOnItsOwn) held.leftOver += e2e::DescribeDescendants();
  reaper.endAll();
  return held;
}

// An uninstall relaunches from a temporary copy, which does the run and holds the installer's locks.
// Both processes carry the installer's name, also when the first one was itself started from a
// descriptor of its file: process lists show that name, and an install that finds the locks taken
// names their holder by it ("The lock is held by process N (Install) of user ...").
TEST_F(InstallerProcessTest, TheRelaunchedCopyCarriesTheInstallersNameInProcessListsAndLockMessages) {
  recordInstalledProduct();
  const std::string bundle = uninstallBundleWithEngine();
  const std::string record = sandbox_.base() + "/engine.jsonl";
  // The engine keeps the uninstall going until it is cancelled: the copy holds the locks meanwhile.
  const std::map<std::string, std::string> runEnv =
      env({{"KIVO_FWIM_SCRIPT", R"({"withholdFinished": true})"}, {"KIVO_FWIM_RECORD", record}});
  const std::vector<std::string> uninstall{"--uninstall=1", "--silent=1", "--sapCode=SMPL", "--baseVersion=1.0",
                                           "--productPlatform=osx10-64"};
  // The first process starts from a descriptor of its file (which it inherits for that).
  const int file = ::open(executable(bundle).c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  e2e::ProcessResult second;
  const HeldUninstall held =
      RunHeldUninstall(reaper_, bundle, uninstall, runEnv, record, {}, "/proc/self/fd/" + std::to_string(file),
                       [&](const HeldUninstall& running) {
                         EXPECT_EQ(running.front->name, "Install") << running.front->exe;
                         EXPECT_EQ(running.copy->name, "Install") << running.copy->exe;
                         // An install of another bundle meanwhile (the uninstall's product is no
                         // longer recorded).
                         second = e2e::Run(executable(fixtureBundle()), {"--silent=1"}, env(),
                                           std::chrono::seconds(240));
                       });
  ::close(file);
  ASSERT_TRUE(held.uninstalling) << held.result.err << held.leftOver << logText();
  EXPECT_TRUE(held.endedOnItsOwn) << "the interrupted run left processes behind:\n" << held.leftOver;
  EXPECT_EQ(second.status, 81) << second.output;
  const RunningInstaller& copy = *held.copy;

  const std::string log = logText();
  const std::regex holder("The lock is held by process ([0-9]+) \\(([^)]*)\\) of user");
  std::vector<std::string> holders;
  bool copyNamed = false;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), holder); it != std::sregex_iterator(); ++it) {
    holders.push_back((*it)[2].str());
    copyNamed = copyNamed || std::stoi((*it)[1].str()) == copy.pid;
  }
  EXPECT_TRUE(copyNamed) << log;
  for (const std::string& name : holders) EXPECT_EQ(name, "Install");
}

// The arguments a command line shows, blanked bytes (NUL) left out.
std::string ShownArguments(const std::string& cmdline) {
  std::string shown;
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = std::min(cmdline.find('\0', at), cmdline.size());
    if (end > at) shown += (shown.empty() ? "" : " ") + cmdline.substr(at, end - at);
    at = end + 1;
  }
  return shown;
}

// Checks that no file under `folders` (links left out) holds one of `secrets`; the number of files read.
size_t ExpectNoFileHolds(const std::vector<std::string>& folders, const std::vector<std::string>& secrets) {
  size_t files = 0;
  for (const std::string& folder : folders) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
      ++files;
      const std::string text = e2e::ReadFile(it->path().string());
      for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << it->path();
    }
  }
  return files;
}

// Options the installer does not know, misspelt credentials among them, given to an uninstall: the
// run names each on standard error without its value, and while the uninstall runs the value stands
// on no process's command line (the process started, its relaunched copy, the copy's elevated
// helper); no file the run writes holds it. The options themselves do not reach the copy's command
// line, and the proxy password the installer knows reaches the copy but no command line either.
TEST_F(InstallerProcessTest, AnUnknownOptionsValueIsOnNoCommandLineNoStandardErrorAndInNoFileOfTheRun) {
  recordInstalledProduct();
  const std::string bundle = uninstallBundleWithEngine();
  const std::string bundleName = std::filesystem::path(bundle).filename().string();
  const std::string record = sandbox_.base() + "/engine.jsonl";
  // The engine keeps the uninstall going until it is cancelled: every process of the run is there.
  const std::map<std::string, std::string> runEnv =
      env({{"KIVO_FWIM_SCRIPT", R"({"withholdFinished": true})"}, {"KIVO_FWIM_RECORD", record}});
  std::string unique;
  KivoUtils::StringUtils::GUIDString(unique);
  const std::vector<std::string> secrets = {"Pswd-" + unique, "Tok-" + unique, "Pasword-" + unique,
                                            "Known-" + unique};
  const std::vector<std::string> uninstall{
      "--uninstall=1", "--silent=1", "--sapCode=SMPL", "--baseVersion=1.0", "--productPlatform=osx10-64",
      "--proxyPswd=" + secrets[0], "--tok=" + secrets[1], "--proxyPasword=" + secrets[2],
      "--proxyPassword=" + secrets[3]};
  const HeldUninstall held = RunHeldUninstall(reaper_, bundle, uninstall, runEnv, record, secrets);
  const e2e::Captured& first = held.result;
  ASSERT_TRUE(held.uninstalling) << first.err << held.leftOver << logText();
  EXPECT_TRUE(held.endedOnItsOwn) << "the interrupted run left processes behind:\n" << held.leftOver;
  const RunningInstaller& front = *held.front;
  const RunningInstaller& copy = *held.copy;

  EXPECT_EQ(held.holders, std::vector<pid_t>{}) << "a value stands on a command line";
  EXPECT_EQ(ShownArguments(front.cmdline),
            executable(bundle) + " --uninstall=1 --silent=1 --sapCode=SMPL --baseVersion=1.0 "
                                 "--productPlatform=osx10-64 --proxyPswd=**** --tok=**** --proxyPasword=**** "
                                 "--proxyPassword=****");
  EXPECT_EQ(ShownArguments(copy.cmdline).find("proxyP"), std::string::npos) << ShownArguments(copy.cmdline);
  EXPECT_EQ(ShownArguments(copy.cmdline).find("tok"), std::string::npos) << ShownArguments(copy.cmdline);
  ASSERT_TRUE(held.helper.has_value()) << "the copy's elevated helper runs the uninstall";
  EXPECT_EQ(ShownArguments(held.helper->cmdline).find("proxyP"), std::string::npos)
      << ShownArguments(held.helper->cmdline);

  // Standard error: each unknown option by its name alone, before the line of the interrupted run.
  EXPECT_EQ(first.err.rfind("ignored option: --proxyPasword\nignored option: --proxyPswd\nignored option: --tok\n", 0), 0u)
      << first.err;
  for (const std::string& secret : secrets) {
    EXPECT_EQ(first.err.find(secret), std::string::npos) << first.err;
    EXPECT_EQ(first.out.find(secret), std::string::npos) << first.out;
  }
  // Every file of the sandbox (the logs, the engine's record, the settings) and the copy's folder,
  // if any remained.
  std::vector<std::string> folders = e2e::TemporaryCopiesOf(bundleName);
  folders.push_back(sandbox_.base());
  EXPECT_GT(ExpectNoFileHolds(folders, secrets), 0u);
  const std::string log = logText();
  EXPECT_NE(log.find("The option --proxyPswd is not known: it is ignored."), std::string::npos) << log;
  // The copy received the proxy password (through the environment) and none of the unknown options.
  const size_t relaunched = log.find("App already running from temp location");
  const size_t copyArguments = log.rfind("Command line arguments as XML", relaunched);
  ASSERT_NE(copyArguments, std::string::npos) << log;
  const std::string copied = log.substr(copyArguments, relaunched - copyArguments);
  EXPECT_NE(copied.find("<proxyPassword>***"), std::string::npos) << copied;
  EXPECT_EQ(copied.find("proxyPswd"), std::string::npos) << copied;
  EXPECT_EQ(copied.find("<tok>"), std::string::npos) << copied;
}

// An argument that is no "--name=value" option (a value written after a blank, also after an option
// the installer knows, since an option takes its value only after "="), wherever it stands, given to
// an uninstall: the run goes on without it and names it on standard error and in the log by its
// position alone. While the uninstall runs its text stands on no process's command line: the
// process started shows "****" in its place, and its relaunched copy and the copy's elevated helper
// get no such argument at all. No file the run writes holds it.
TEST_F(InstallerProcessTest, AnArgumentThatIsNoOptionIsOnNoCommandLineNoStandardErrorAndInNoFileOfTheRun) {
  const std::string bundle = uninstallBundleWithEngine();
  const std::string bundleName = std::filesystem::path(bundle).filename().string();
  std::string unique;
  KivoUtils::StringUtils::GUIDString(unique);
  // "$1".."$4" in a row stand for words of this run's own (the secrets looked for).
  const std::vector<std::string> words = {"SEKRET-" + unique, "/x-" + unique, "Word-" + unique,
                                          "-proxyPassword=" + unique};
  const std::vector<std::string> known = {"--uninstall=1", "--silent=1", "--sapCode=SMPL", "--baseVersion=1.0",
                                          "--productPlatform=osx10-64"};
  const std::string knownShown =
      "--uninstall=1 --silent=1 --sapCode=SMPL --baseVersion=1.0 --productPlatform=osx10-64";
  const struct {
    const char* name;
    std::vector<std::string> before, after;  // around the known options
    std::string shown;                       // the started process's arguments while it runs
    std::vector<int> ignored;                // the positions named
    std::string optionsNamed = "";           // standard error's lines before theirs
  } cases[] = {
      {"a misspelt credential", {}, {"--proxyPswd", "$1"}, knownShown + " **** ****", {6, 7}},
      {"a credential", {}, {"--proxyPassword", "$1"}, knownShown + " **** ****", {6, 7}},
      {"a folder", {}, {"--installDir", "$2"}, knownShown + " **** ****", {6, 7}},
      {"a word first", {"$3"}, {}, "**** " + knownShown, {1}},
      {"a word last", {}, {"--proxyPassword=pw", "$3"}, knownShown + " --proxyPassword=** ****", {7}},
      {"several, among options",
       {"$3", "$1"},
       {"--proxyPswd=$2", "$4", "--tok"},
       "**** **** " + knownShown + " --proxyPswd=**** **** ****",
       {1, 2, 9, 10},
       "ignored option: --proxyPswd\n"},
  };
  for (size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(c.name);
    const auto word = [&](std::string argument) {
      for (size_t at; (at = argument.find('$')) != std::string::npos;) {
        argument.replace(at, 2, words.at(static_cast<size_t>(argument.at(at + 1) - '1')));
      }
      return argument;
    };
    std::vector<std::string> arguments;
    for (const std::string& argument : c.before) arguments.push_back(word(argument));
    arguments.insert(arguments.end(), known.begin(), known.end());
    for (const std::string& argument : c.after) arguments.push_back(word(argument));
    const std::string record = sandbox_.base() + "/engine-" + std::to_string(row) + ".jsonl";
    const std::map<std::string, std::string> runEnv =
        env({{"KIVO_FWIM_SCRIPT", R"({"withholdFinished": true})"}, {"KIVO_FWIM_RECORD", record}});
    const size_t logBefore = logText().size();
    recordInstalledProduct();
    const HeldUninstall held = RunHeldUninstall(reaper_, bundle, arguments, runEnv, record, words);
    ASSERT_TRUE(held.uninstalling) << held.result.err << held.leftOver << logText().substr(logBefore);
    EXPECT_TRUE(held.endedOnItsOwn) << "the interrupted run left processes behind:\n" << held.leftOver;

    EXPECT_EQ(held.holders, std::vector<pid_t>{}) << "a word stands on a command line";
    EXPECT_EQ(ShownArguments(held.front->cmdline), executable(bundle) + " " + c.shown);
    // The copy and its helper get options only, each "--name=value" with a value that shows.
    ASSERT_TRUE(held.helper.has_value()) << "the copy's elevated helper runs the uninstall";
    for (const RunningInstaller* process : {&*held.copy, &*held.helper}) {
      const std::string& cmdline = process->cmdline;
      size_t count = 0;
      for (size_t at = cmdline.find('\0') + 1; at < cmdline.size(); ++count) {
        const size_t end = std::min(cmdline.find('\0', at), cmdline.size());
        const std::string argument = cmdline.substr(at, end - at);
        const size_t equals = argument.find('=');
        EXPECT_TRUE(argument.starts_with("--") && equals > 2 && equals != std::string::npos &&
                    argument.find("****") == std::string::npos)
            << argument << " in " << ShownArguments(cmdline);
        at = end + 1;
      }
      EXPECT_GT(count, 0u) << ShownArguments(cmdline);
    }

    // Standard error names each by its position, before the line of the interrupted run.
    std::string named = c.optionsNamed;
    for (const int position : c.ignored) named += "argument " + std::to_string(position) + " was ignored\n";
    EXPECT_EQ(held.result.err.rfind(named, 0), 0u) << held.result.err;
    EXPECT_EQ(held.result.err.find(" was ignored", named.size()), std::string::npos) << held.result.err;
    const std::string log = logText().substr(logBefore);
    for (const int position : c.ignored) {
      const std::string line = "Argument " + std::to_string(position) + " is not an option";
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    for (const std::string& secret : words) {
      EXPECT_EQ(held.result.err.find(secret), std::string::npos) << held.result.err;
      EXPECT_EQ(held.result.out.find(secret), std::string::npos) << held.result.out;
    }
  }
  // Every file of the sandbox (the logs, the engine's records, the settings) and the copies' folders,
  // if any remained.
  std::vector<std::string> folders = e2e::TemporaryCopiesOf(bundleName);
  folders.push_back(sandbox_.base());
  EXPECT_GT(ExpectNoFileHolds(folders, words), 0u);
}

void IgnorePackets(void*) {}

TEST_F(InstallerProcessTest, PipenameRunActsAsTheHelperCopyUntilTheFrontSaysQuit) {
  const std::string bundle = fixtureBundle();
  std::string pipeName;
  KivoUtils::StringUtils::GUIDString(pipeName);
  e2e::ProcessResult helper;
  // The uninstall option loses to the pipe name: no product options are asked for.
  std::thread run([&] {
    helper = e2e::Run(executable(bundle), {"--pipename=" + pipeName, "--uninstall=1", "--silent=1"}, env());
  });
  CommunicationBridge::CommBridgeImpl front;
  const int linked = front.initCommBridge(1, pipeName, true, 60000, &IgnorePackets, nullptr);
  EXPECT_EQ(linked, 0);
  if (linked == 0) {
    const std::string envelope =
        "<?xml version=\"1.0\"?>\n<BootStrapMsg><MsgName>quit</MsgName><MsgData></MsgData></BootStrapMsg>\n";
    CommunicationBridge::CBPacket packet;
    packet.type = CommunicationBridge::kPacketTypeMessage;
    packet.length = static_cast<int32_t>(envelope.size() + 1);
    packet.data = envelope;
    EXPECT_EQ(front.CBWritePacket(packet), 0);
  }
  run.join();
  front.closeBridge();

  EXPECT_EQ(helper.status, 0);
  EXPECT_EQ(helper.output, "");  // no view mediator, no exit-code line
  const std::string log = logText();
  EXPECT_NE(log.find("ESD Helper mode set."), std::string::npos);
  EXPECT_EQ(log.find("ESD Uninstall mode set."), std::string::npos);
  EXPECT_EQ(CountOf(log, kEndBanner), 1u);
}

}  // namespace
