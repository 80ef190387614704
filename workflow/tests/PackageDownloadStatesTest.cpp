// Package-download mode's states and its download thread on the scripted download handle and a
// test clock: the expiry and space checks, the input record, the three kinds of retries, the
// final name of the package, and what a cancel leaves behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/XMLParser1.h"
#include "platform/ConsoleUser.h"
#include "support/FolderNames.h"
#include "support/ManagerRun.h"
#include "support/Sandbox.h"
#include "support/ScriptedAssetDownload.h"

using wftest::Answer;
using wftest::ManagerRun;
using wftest::ScriptedAssetDownload;
using Names = std::vector<std::string>;

namespace {

std::string Field(const std::string& xml, const std::string& path) {
  KivoUtils::XMLParser1 parser;
  std::string value;
  if (parser.initWithXMLString(xml)) parser.stringValueForXQuery(path, value);
  return value;
}

class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/kivo-pkg-test-XXXXXX";
    path_ = ::mkdtemp(name) != nullptr ? name : "";
  }
  ~TempFolder() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    FILE* list = ::popen(("ls -A '" + path_ + "'").c_str(), "r");
    char line[1024];
    while (list != nullptr && std::fgets(line, sizeof line, list) != nullptr) {
      std::string name = line;
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names.push_back(name);
    }
    if (list != nullptr) ::pclose(list);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};


std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes a completed download leaves; the package record declares their size.
const std::string kPackageBytes = "package bytes";

// A run in mode 6 with a package record, a download folder of its own and a clock that records
// every pause and waits only a moment.
class PackageRun {
 public:
  PackageRun() {
    run.meta.packageInfo = new GantPackageInfo();
    package().packageName = "Kestrel Team Package";
    package().downloadUrl = "https://packages.test/pkg/kestrel.dmg?x=%20";
    package().headUrl = "https://packages.test/pkg/kestrel.dmg?head";
    package().downloadFileSize = std::to_string(kPackageBytes.size());
    package().downloadFileName = "pkg.dmg";
    package().expiryTimestamp = "4102444800000";
    run.config.setProductDownloadLocation(folder.path());
    run.config.setProperty("proxyUserName", "proxy-user");
    run.config.setProperty("proxyPassword", "proxy-pw");
    run.manager->nowSeconds = [this] { return now; };
    run.manager->sleepMilliseconds = [this](int64_t ms) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        sleeps.push_back(ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // The handle's files as the engine leaves them: the file under the temporary name for a
    // download that completes, else the partial file and its state file.
    download.onStart = [this](const zubro::PackageDownloadManager::VEZAssetInfo& asset) {
      const std::string base = asset.operationLocation + "/" + asset.targetFileName;
      if (completes) {
        std::ofstream(base) << kPackageBytes;
      } else {
        std::ofstream(base + ".qrmdownload") << "partial";
        std::ofstream(base + ".qrmdownload.qrmd") << "state";
      }
    };
  }
  GantPackageInfo& package() { return *run.meta.packageInfo; }
  void answer(const std::string& screen, const std::string& reply, int times = 1) {
    Answer a;
    a.onTarget = 0;
    a.onName = screen;
    a.name = reply;
    a.times = times;
    run.dispatcher->answer(a);
  }
  int32_t runState(int32_t state, FWStateMachine::Handler handler) {
    run.manager->stateMachine.addState(state, handler);
    run.manager->stateMachine.setCurrentState(state);
    run.manager->lastResult = -1;
    return handler(run.manager.get());
  }
  int32_t download27() { return runState(27, &WorkflowManager::downloadPackage); }
  std::vector<int64_t> pausesOver(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int64_t> out;
    for (int64_t s : sleeps) {
      if (s > ms) out.push_back(s);
    }
    return out;
  }
  size_t count(const std::string& call) {
    const auto calls = download.calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& m : run.dispatcher->messages()) {
      if (m.name == "downloadPackageError") {
        out.push_back(Field(m.data, "/messageData/errorData/errorCode") + " " +
                      Field(m.data, "/messageData/errorData/isResumable"));
      }
    }
    return out;
  }

  TempFolder folder;
  ManagerRun run{6, 0};
  ScriptedAssetDownload download;
  bool completes = true;
  int64_t now = 1700000000;
  std::mutex mutex;
  std::vector<int64_t> sleeps;
};

using S = ScriptedAssetDownload;

}  // namespace

// ---- 26, 42, 38, 33 ----

TEST(PackageStates, ExpiredWhenTheStampInSecondsIsBeforeNowOrUnreadable) {
  struct Case {
    const char* stamp;
    bool expired;
  };
  const Case cases[] = {{"0", true},       {"", true},           {"soon", true},
                        {"1699999999999", true}, {"1700000000000", false}, {"1700000000999", false},
                        {"4102444800000", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    PackageRun p;
    p.package().expiryTimestamp = c.stamp;
    p.answer("showPackageExpiredScreen", "cancelClicked");
    p.runState(26, &WorkflowManager::checkPackageExpiry);
    EXPECT_EQ(p.run.dispatcher->names(),
              c.expired ? (Names{"T0 showPackageExpiredScreen", "T1 cancelClicked", "T0 showQuittingScreen"}) : Names{});
  }
}

TEST(PackageStates, SpaceForTheSizeAndAFifthMore) {
  struct Case {
    const char* size;
    bool shortOfSpace;
  };
  const Case cases[] = {{"4", false}, {"0", false}, {"not a number", false}, {"900000000000000000", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    PackageRun p;
    p.package().downloadFileSize = c.size;
    p.answer("downloadPackageError", "retryClicked");
    const int32_t result = p.runState(42, &WorkflowManager::checkDiskSpace);
    if (c.shortOfSpace) {
      EXPECT_EQ(p.errors(), (Names{"120 false"}));
      EXPECT_EQ(result, WorkflowManager::kResultRunAgain) << "the retry runs the check again";
      const std::string log = p.run.sink.all();
      EXPECT_NE(log.find("is less than required disk space 1080000000000000000 in directory " + p.folder.path()),
                std::string::npos)
          << log;
    } else {
      EXPECT_TRUE(p.run.dispatcher->names().empty());
      EXPECT_EQ(result, -1);
    }
  }
}

// A download folder on no volume: the state throws, which the run loop turns into "genericError".
TEST(PackageStates, NoVolumeForTheFolderThrows) {
  PackageRun p;
  p.run.config.setProductDownloadLocation("relative/nowhere");
  EXPECT_ANY_THROW(p.runState(42, &WorkflowManager::checkDiskSpace));
}

TEST(PackageStates, OptionAndFinishScreens) {
  PackageRun p;
  p.answer("showDownloadOptionScreen", "downloadOptionsContinueClicked");
  EXPECT_EQ(p.runState(38, &WorkflowManager::showDownloadOptions), -1);
  p.answer("showDownloadFinishScreen", "cancelClicked");
  p.runState(33, &WorkflowManager::showDownloadFinish);
  const auto messages = p.run.dispatcher->messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].name, "showDownloadOptionScreen");
  EXPECT_EQ(messages[2].name, "showDownloadFinishScreen");
  EXPECT_EQ(Field(messages[2].data, "/messageData/packageName"), "Kestrel Team Package");
}

// ---- 27 and the thread ----

TEST(PackageDownload, CompletesWithTheInputRecordAndProgressUnderTheFirstFreeName) {
  PackageRun p;
  std::ofstream(p.folder.path() + "/pkg.dmg") << "older";
  p.download.steps = {S::Running(10), S::Running(60), S::Complete()};
  EXPECT_EQ(p.download27(), -1);
  const auto asset = p.download.lastAsset();
  EXPECT_EQ(asset.workflowType, 1);
  EXPECT_EQ(asset.initiatorURL, "https://packages.test/pkg/kestrel.dmg?x=%20");
  EXPECT_EQ(asset.headCallURL, "https://packages.test/pkg/kestrel.dmg?head");
  EXPECT_EQ(asset.operationLocation, p.folder.path());
  EXPECT_EQ(asset.targetFileName.size(), 36u) << "a GUID: " << asset.targetFileName;
  EXPECT_FALSE(asset.validateSignature);
  EXPECT_EQ(asset.fileSize, kPackageBytes.size());
  EXPECT_EQ(p.download.preferences(),
            (Names{"singleStream=1 useGreyspurDownload=1 urlAlreadyEncoded=1 proxy=proxy-user:proxy-pw"}));
  EXPECT_EQ(p.download.calls(), (Names{"create", "initialize https://packages.test/pkg/kestrel.dmg?x=%20", "start",
                                       "destroy"}));
  EXPECT_EQ(p.folder.entries(), (Names{"pkg(1).dmg", "pkg.dmg"})) << "no partial file left";
  EXPECT_EQ(Read(p.folder.path() + "/pkg(1).dmg"), "package bytes");
  EXPECT_EQ(Read(p.folder.path() + "/pkg.dmg"), "older");
  EXPECT_EQ(p.package().downloadFileName, "pkg(1).dmg");
  EXPECT_EQ(p.download.liveHandles(), 0);
  EXPECT_TRUE(p.run.sink.has(kivo::LOG_INFO, "WorkflowManager", "Starting the download for package pkg.dmg"));
  EXPECT_TRUE(p.run.sink.has(kivo::LOG_DEBUG, "WorkflowManager", "Package download completed"));
  bool progressShown = false;
  for (const auto& name : p.run.dispatcher->names()) progressShown |= name == "T0 updateProgress";
  EXPECT_TRUE(progressShown);
  EXPECT_EQ(p.run.sink.all().find("proxy-pw"), std::string::npos);
  // The finish screen shows the package's name, not the file's.
  p.answer("showDownloadFinishScreen", "cancelClicked");
  p.runState(33, &WorkflowManager::showDownloadFinish);
  for (const auto& m : p.run.dispatcher->messages()) {
    if (m.name == "showDownloadFinishScreen") {
      EXPECT_EQ(Field(m.data, "/messageData/packageName"), "Kestrel Team Package");
    }
  }
}

// The record declares the package's size: a finished file of another size is no package. The
// download fails with 116 and leaves nothing, neither at the package's name nor at the temporary one;
// a record that gives no size takes the file as it is.
TEST(PackageDownload, AFileOfAnotherSizeThanDeclaredFailsWith116AndIsNotKept) {
  struct Case {
    const char* declared;
    bool kept;
  };
  const Case cases[] = {{"12", false}, {"14", false}, {"9000000", false}, {"13", true}, {"0", true}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    PackageRun p;
    p.package().downloadFileSize = c.declared;
    p.download.steps = {S::Running(50), S::Complete()};
    p.answer("downloadPackageError", "cancelClicked");
    p.download27();
    if (c.kept) {
      EXPECT_TRUE(p.errors().empty());
      EXPECT_EQ(p.folder.entries(), (Names{"pkg.dmg"}));
      EXPECT_EQ(Read(p.folder.path() + "/pkg.dmg"), kPackageBytes);
    } else {
      EXPECT_EQ(p.errors(), (Names{"116 false"}));
      EXPECT_TRUE(p.folder.entries().empty()) << p.folder.entries().front();
      EXPECT_EQ(p.package().downloadFileName, "pkg.dmg");
    }
  }
}

// The description's file name keeps its last component only: the package never lands outside the
// download folder; a name with nothing usable keeps the temporary name.
TEST(PackageDownload, FileNameFromTheDescriptionStaysInsideTheFolder) {
  struct Case {
    const char* name;
    const char* final;  // "" : the temporary name
  };
  const Case cases[] = {{"../evil", "evil"}, {"/etc/passwd", "passwd"}, {"a/b/c.pkg", "c.pkg"},
                        {"", ""},            {".", ""},                 {"..", ""},
                        {"dir/..", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageRun p;
    p.package().downloadFileName = c.name;
    p.download.steps = {S::Complete()};
    EXPECT_EQ(p.download27(), -1);
    const std::string expected = *c.final ? c.final : p.download.lastAsset().targetFileName;
    EXPECT_EQ(p.folder.entries(), (Names{expected}));
    EXPECT_EQ(p.package().downloadFileName, expected);
    struct stat st {};
    EXPECT_NE(::lstat((p.folder.path() + "/../evil").c_str(), &st), 0);
  }
}

// Root downloading for another user ("nobody", whose home is the sandbox's home folder): whichever
// way the folder came (the page, with or without a trailing slash, or the setting start-up fills),
// a folder below the home is walked to as the user's and the package is the user's; a link on the
// way, a folder outside the home or no folder at all is refused with 121 and nothing is written.
// Only the folder named on the command line, root's own choice, is used by its path; a folder the
// page sends in its place is walked again.
TEST(PackageDownload, ARootRunForAUserWalksToEveryFolderButTheCommandLinesOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::optional<kivo::platform::ConsoleUser> nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::test::Sandbox sandbox;
  kivo::platform::ConsoleUser user = *nobody;
  user.home = sandbox.home();
  ASSERT_EQ(::chmod(sandbox.base().c_str(), 0755), 0);
  ASSERT_EQ(::chown(sandbox.home().c_str(), user.uid, user.gid), 0);
  const std::string home = sandbox.home();
  const std::string outside = sandbox.base() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/Downloads").c_str(), 0755), 0);
  ASSERT_EQ(::chown((home + "/Downloads").c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (home + "/Link").c_str()), 0);
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(user));

  struct Case {
    const char* name;
    std::string commandLine;  // the folder named on the command line, if any
    std::string page;         // the folder the page sends, if any
    std::string setting;      // else the folder start-up set
    std::string landsIn;      // empty: refused with 121
  } cases[] = {
      {"the default folder with a trailing slash, from the page", "", home + "/Downloads/", "", home + "/Downloads"},
      {"another folder below the home, made", "", home + "/Packages/Kestrel", "", home + "/Packages/Kestrel"},
      {"the default folder as start-up sets it", "", "", home + "/Downloads", home + "/Downloads"},
      {"a link below the home, from the page", "", home + "/Link/sub", "", ""},
      {"a link below the home, from the setting", "", "", home + "/Link", ""},
      {"a folder outside the home, from the page", "", outside, "", ""},
      {"no folder", "", "", "", ""},
      {"the command line's folder outside the home", outside, "", "", outside},
      {"the page's folder in place of the command line's", outside, home + "/Link/sub", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageRun p;
    p.download.steps = {S::Complete()};
    if (!c.commandLine.empty()) {
      p.run.config.setProductDownloadLocationFromCommandLine(c.commandLine);
    } else {
      p.run.config.setProductDownloadLocation(c.setting);
    }
    if (!c.page.empty()) {
      Answer a;
      a.onName = "showDownloadOptionScreen";
      a.name = "downloadOptionsContinueClicked";
      a.data = "<messageData><downloadLocation>" + c.page + "</downloadLocation></messageData>";
      p.run.dispatcher->answer(a);
      p.runState(38, &WorkflowManager::showDownloadOptions);
    }
    p.answer("downloadPackageError", "cancelClicked");
    p.download27();
    if (c.landsIn.empty()) {
      EXPECT_EQ(p.errors(), (Names{"121 false"}));
      EXPECT_EQ(p.count("start"), 0u);
      const Names left = kivo::test::FolderNames(outside);
      EXPECT_TRUE(left.empty()) << left.front();
      continue;
    }
    EXPECT_TRUE(p.errors().empty()) << p.errors().front();
    const std::string location = p.download.lastAsset().operationLocation;
    const bool walked = c.landsIn != outside;
    if (!walked) {
      EXPECT_EQ(location, outside) << "used by its path";
    } else {
      EXPECT_EQ(location.rfind("/proc/self/fd/", 0), 0u) << location;
    }
    // In the user's folder the engine gives its files to the user as it makes them.
    ASSERT_FALSE(p.download.preferences().empty());
    EXPECT_EQ(p.download.preferences().back().ends_with(" filesToConsoleUser=1"), walked)
        << p.download.preferences().back();
    EXPECT_EQ(Read(c.landsIn + "/pkg.dmg"), kPackageBytes);
    for (std::string path = c.landsIn + "/pkg.dmg"; walked && path != home;
         path = path.substr(0, path.rfind('/'))) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_uid, user.uid) << path;
    }
    ::unlink((c.landsIn + "/pkg.dmg").c_str());
  }
}

// A link already named like the package is an item too: it is neither replaced nor written through.
TEST(PackageDownload, ExistingLinkAtTheNameIsLeftAlone) {
  PackageRun p;
  ASSERT_EQ(::symlink("/nonexistent/target", (p.folder.path() + "/pkg.dmg").c_str()), 0);
  p.download.steps = {S::Complete()};
  p.download27();
  EXPECT_EQ(p.package().downloadFileName, "pkg(1).dmg");
  char target[64] = {0};
  EXPECT_GT(::readlink((p.folder.path() + "/pkg.dmg").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/nonexistent/target");
}

// Error 119 (a dropped connection, type -45): three force retries with pauses 1, 2 and 3 s while
// no progress is made, then the attempt closes and asks for the one-time single-stream retry; the
// next attempt's failure of the same kind is final and clears the flags.
TEST(PackageDownload, DroppedConnectionForceRetriesThenOneRetryThenFinal) {
  PackageRun p;
  p.completes = false;
  p.download.steps = {S::Running(40), S::Failed(-45, true, 2)};
  EXPECT_EQ(p.download27(), WorkflowManager::kResultRunAgain);
  EXPECT_EQ(p.pausesOver(300), (std::vector<int64_t>{1000, 2000, 3000}));
  EXPECT_EQ(p.count("resume"), 3u);
  EXPECT_EQ(p.count("close"), 1u);
  EXPECT_TRUE(p.run.manager->downloadRetried119);
  EXPECT_TRUE(p.run.manager->downloadSingleStream);
  EXPECT_FALSE(p.run.manager->downloadRetried113);
  EXPECT_TRUE(p.errors().empty()) << "nothing shown yet";
  EXPECT_TRUE(p.folder.entries().empty()) << "the partial files went with the attempt";
  const std::string first = p.download.lastAsset().targetFileName;
  EXPECT_TRUE(p.run.sink.has(kivo::LOG_INFO, "WorkflowManager",
                             "Download for current package failed with error 119, retrying once more with single stream"));
  EXPECT_TRUE(p.run.sink.has(kivo::LOG_FATAL, "WorkflowManager", "Fatal Error '119' occurred while download"));
  EXPECT_TRUE(p.run.sink.has(kivo::LOG_DEBUG, "WorkflowManager", "Attempting a force retry for the '3' time"));

  p.answer("downloadPackageError", "cancelClicked");
  p.download27();
  EXPECT_NE(p.download.lastAsset().targetFileName, first) << "a fresh temporary name";
  EXPECT_EQ(p.download.preferences().back(),
            "singleStream=1 useGreyspurDownload=1 urlAlreadyEncoded=1 proxy=proxy-user:proxy-pw");
  EXPECT_EQ(p.errors(), (Names{"119 false"}));
  EXPECT_FALSE(p.run.manager->downloadRetried119);
  EXPECT_FALSE(p.run.manager->downloadSingleStream);
  EXPECT_TRUE(p.folder.entries().empty());
  EXPECT_EQ(p.download.liveHandles(), 0);
}

TEST(PackageDownload, DroppedConnectionWithProgressBetweenIsRetriedWithoutLimit) {
  PackageRun p;
  p.download.steps = {S::Running(10), S::Failed(-45, true, 2), S::Running(20), S::Failed(-45, true, 2),
                      S::Running(30), S::Failed(-45, true, 2), S::Running(40), S::Failed(-45, true, 2),
                      S::Running(50), S::Failed(-45, true, 16), S::Running(60), S::Complete()};
  EXPECT_EQ(p.download27(), -1);
  EXPECT_EQ(p.pausesOver(300), (std::vector<int64_t>{1000, 1000, 1000, 1000, 1000}));
  EXPECT_EQ(p.count("resume"), 5u);
  EXPECT_EQ(p.folder.entries(), (Names{"pkg.dmg"}));
  EXPECT_TRUE(p.errors().empty());
}

// Progress that is lost again is no progress: a single stream whose every body is cut short climbs
// to the same point and falls back after each error. The force retries count on and end after three;
// without that the transfer would be resumed for ever.
TEST(PackageDownload, ProgressLostAfterEachDropIsNotProgress) {
  PackageRun p;
  p.completes = false;
  for (int i = 0; i < 12; ++i) {
    for (const auto& step : {S::Running(0), S::Running(3), S::Running(6), S::Failed(-45, true, 2)})
      p.download.steps.push_back(step);
  }
  p.download.steps.push_back(S::Complete());
  EXPECT_EQ(p.download27(), WorkflowManager::kResultRunAgain);
  EXPECT_EQ(p.count("resume"), 3u);
  EXPECT_EQ(p.pausesOver(300), (std::vector<int64_t>{1000, 2000, 3000}));
  EXPECT_TRUE(p.run.sink.has(kivo::LOG_FATAL, "WorkflowManager", "Fatal Error '119' occurred while download"));
  EXPECT_TRUE(p.run.manager->downloadRetried119);
}

// Every other engine failure becomes error 113: one single-stream retry, then final.
TEST(PackageDownload, OtherFailureGetsOneRetryThenIsFinal) {
  PackageRun p;
  p.completes = false;
  p.download.steps = {S::Failed(-999, true, 4)};
  EXPECT_EQ(p.download27(), WorkflowManager::kResultRunAgain);
  EXPECT_TRUE(p.run.manager->downloadRetried113);
  EXPECT_TRUE(p.run.manager->downloadSingleStream);
  EXPECT_TRUE(p.errors().empty());
  p.answer("downloadPackageError", "retryClicked");
  EXPECT_EQ(p.download27(), WorkflowManager::kResultRunAgain) << "the page's retry starts a new attempt";
  EXPECT_EQ(p.errors(), (Names{"113 false"}));
  EXPECT_FALSE(p.run.manager->downloadRetried113) << "a final error clears the flags";
  EXPECT_TRUE(p.folder.entries().empty());
}

// A resumable error other than 119 is shown as resumable; the page's retry resumes the same
// transfer with default preferences (proxy credentials only) and, having set 15, runs state 27
// again after it completes.
TEST(PackageDownload, ResumableErrorIsShownAndTheRetryResumesWithDefaultPreferences) {
  PackageRun p;
  p.download.steps = {S::Running(30), S::Failed(-50, true, 2), S::Running(90), S::Complete()};
  p.answer("downloadPackageError", "retryClicked");
  EXPECT_EQ(p.download27(), WorkflowManager::kResultRunAgain);
  EXPECT_EQ(p.errors(), (Names{"118 true"}));
  EXPECT_EQ(p.download.preferences(),
            (Names{"singleStream=1 useGreyspurDownload=1 urlAlreadyEncoded=1 proxy=proxy-user:proxy-pw",
                   "singleStream=0 useGreyspurDownload=0 urlAlreadyEncoded=0 proxy=proxy-user:proxy-pw"}));
  EXPECT_EQ(p.count("resume"), 1u);
  EXPECT_EQ(p.folder.entries(), (Names{"pkg.dmg"}));
  EXPECT_TRUE(p.run.sink.has(kivo::LOG_ERROR, "WorkflowManager", "Retryable error '118' occurred while download"));
}

// A non-resumable error on a paused transfer goes straight to the final path.
TEST(PackageDownload, NotResumableErrorIsFinalAtOnce) {
  PackageRun p;
  p.completes = false;
  p.download.steps = {S::Failed(-4, true, 2)};  // type -4 is never resumable
  p.answer("downloadPackageError", "cancelClicked");
  p.download27();
  EXPECT_EQ(p.errors(), (Names{"125 false"}));
  EXPECT_EQ(p.count("resume"), 0u);
  EXPECT_TRUE(p.folder.entries().empty());
}

TEST(PackageDownload, HandleThatCannotStartShows113) {
  for (const char* what : {"initialize", "start"}) {
    SCOPED_TRACE(what);
    PackageRun p;
    p.completes = false;
    if (std::string(what) == "initialize") {
      p.download.initializeResult = 5;
    } else {
      p.download.startResult = 5;
    }
    p.answer("downloadPackageError", "cancelClicked");
    p.download27();
    EXPECT_EQ(p.errors(), (Names{"113 false"}));
    EXPECT_TRUE(p.run.sink.has(kivo::LOG_ERROR, "WorkflowManager",
                               std::string(what) == "initialize" ? "Failed to initialize download engine"
                                                                 : "Failed to start download engine"));
    EXPECT_EQ(p.download.liveHandles(), 0);
  }
}

// A cancel while the error is on screen ends the attempt at the next pass: the transfer is closed
// and neither the partial file, its state file nor the temporary name is left.
TEST(PackageDownload, CancelWhileAnErrorIsShownLeavesNoPartialFiles) {
  PackageRun p;
  p.completes = false;
  p.download.steps = {S::Running(20), S::Failed(-8, true, 2), S::Running(30)};
  p.answer("downloadPackageError", "cancelClicked");
  p.download27();
  EXPECT_EQ(p.errors(), (Names{"124 true"}));
  EXPECT_TRUE(p.run.manager->cancelled);
  EXPECT_EQ(p.count("close"), 1u);
  EXPECT_TRUE(p.folder.entries().empty());
  EXPECT_TRUE(p.run.sink.has(kivo::LOG_INFO, "WorkflowManager",
                             "Path for deleting file " + p.folder.path() + "/" + p.download.lastAsset().targetFileName +
                                 ".qrmdownload"));
}

// A cancel from the page while the transfer runs: state 27 returns only after the thread's
// clean-up; the manager can go at once after it, and goes safely while a download still runs.
TEST(PackageDownload, CancelWhileRunningAndManagerEndingWhileRunning) {
  {
    PackageRun p;
    p.completes = false;
    p.download.steps = {S::Running(5)};
    std::thread page([&] {
      p.run.dispatcher->waitFor([](const auto& messages) {
        for (const auto& m : messages) {
          if (m.name == "updateProgress") return true;
        }
        return false;
      });
      p.run.post("cancelClicked");
    });
    p.download27();
    page.join();
    EXPECT_FALSE(p.run.manager->downloadThread.getHandle()) << "joined before the state returned";
    EXPECT_TRUE(p.folder.entries().empty());
    EXPECT_EQ(p.download.liveHandles(), 0);
  }
  {
    // The thread started by hand, as a state would, and the manager destroyed while it polls.
    PackageRun p;
    p.completes = false;
    p.download.steps = {S::Running(5)};
    ASSERT_TRUE(p.run.manager->downloadThread.createNativeThread(&WorkflowManager::packageDownloadThread,
                                                                 p.run.manager.get(), nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.run.manager.reset();
    EXPECT_EQ(p.download.liveHandles(), 0);
    EXPECT_TRUE(p.folder.entries().empty());
  }
}
