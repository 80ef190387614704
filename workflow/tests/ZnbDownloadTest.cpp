// The desktop manager's download: the applications list parser, the list's download through the
// package manager, and the choice between downloading the newest installer library and copying the
// installed one.
#include <gtest/gtest.h>
#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/ConfigXml.h"
#include "bootstrap/FWBSException.h"
#include "package_manager/WorkflowSeam.h"
#include "platform/StandardFolders.h"
#include "support/FastWaitClock.h"
#include "support/KivoServices.h"
#include "support/PeakFileSize.h"
#include "support/RecordingDispatcher.h"
#include "support/Sandbox.h"
#include "support/ScriptedAssetDownload.h"
#include "support/ScriptedGateway.h"
#include "support/SinkLines.h"
#include "workflow/WorkFlowHelper.h"
#include "workflow/ZnbApplication.h"

// Drives the code under test with hand-built lists, prebuilt library files and two kinds of
// download. The parse tests feed strings to a ZnbApplication and look at its fields and log lines.
// The scripted tests call the helper directly: a callback writes the files a download would bring,
// and codeOf turns the outcome into a number. The trickle tests run the helper on its own thread
// and talk to it by messages, so the thread must be ended before the shared download functions are
// put back. The last test uses the real package manager with a body larger than the helper reads.
extern char** environ;

namespace {

using wftest::ScriptedAssetDownload;

// Builds one package element from raw text: nothing is escaped, so a url or version may carry
// markup such as an entity reference. With size false the assetSize element is left out, which the
// parser has to refuse.
std::string Package(const std::string& version, const std::string& url, bool size = true) {
  return "<package><name>core</name><version>" + version + "</version><manifestUrl>" + url + "</manifestUrl>" +
         (size ? "<assetSize>4096</assetSize>" : "") + "</package>";
}

// An empty name leaves the name element out altogether instead of writing an empty one. The
// packages text goes in as it is, so a test can pass a package with no version or manifest.
std::string App(const std::string& name, const std::string& packages) {
  return "<application>" + (name.empty() ? "" : "<name>" + name + "</name>") +
         "<packageSets><packageSet><packages>" + packages + "</packages></packageSet></packageSets></application>";
}

const std::string kCdn = "<cdn><secure>https://cdn.kivo.test</secure><nonsecure>http://cdn.kivo.test</nonsecure></cdn>";

// The cdn block is written before the applications. Finding it after them in the parser's output
// therefore shows that the parser moved it.
std::string List(const std::string& apps, const std::string& cdn = kCdn) {
  return "<?xml version=\"1.0\"?><applications>" + cdn + apps + "</applications>";
}

std::string Vader(const std::string& version = "5.2.0.14", const std::string& url = "/vader/5.2/manifest.xml") {
  return App("VADER", Package(version, url));
}
std::string Nimbrel(bool size = true) { return App("Nimbrel", Package("9.1.0", "/nimbrel/manifest.xml", size)); }

class ZnbApplicationParse : public ::testing::Test {
 protected:
  // Matches any part of a message, so a test need not give the whole line, but only lines of the
  // parser's own component count.
  bool logged(const std::string& text) const {
    for (const auto& line : sink_.lines()) {
      if (line.component == "ZnbApplication" && line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  wftest::SinkLines sink_;
};

TEST_F(ZnbApplicationParse, AValidListGivesTheVersionTheAbsoluteManifestAndNimbrelWithTheCdnLast) {
  ZnbApplication app;
  // Nimbrel stands first here and second in the list further down, so both orders show that an
  // application is picked by its name and not by its place.
  ASSERT_TRUE(app.parse(List(Nimbrel() + Vader())));
  EXPECT_EQ(app.packageVersion, "5.2.0.14");
  // The secure base is put in front with no separator added.
  EXPECT_EQ(app.manifestUrl, "https://cdn.kivo.test/vader/5.2/manifest.xml");
  EXPECT_EQ(app.applicationXml.find("<application><name>Nimbrel</name>"), 0u) << app.applicationXml;
  const size_t cdn = app.applicationXml.find(kCdn);
  ASSERT_NE(cdn, std::string::npos) << app.applicationXml;
  // The block's start plus its length must be where the last closing tag starts, so nothing may
  // stand between the cdn block and the end of the application.
  EXPECT_EQ(cdn + kCdn.size(), app.applicationXml.rfind("</application>"));
  EXPECT_TRUE(logged("Parsing of applications xml recieved from server successful"));

  ZnbApplication absolute;
  // With no cdn block in the list, an absolute manifest address must be kept as it is, and the
  // kept application must not gain a cdn element.
  ASSERT_TRUE(absolute.parse(List(Vader("5.3", "https://other.kivo.test/m.xml") + Nimbrel(), "")));
  EXPECT_EQ(absolute.manifestUrl, "https://other.kivo.test/m.xml");
  EXPECT_EQ(absolute.applicationXml.find("<cdn>"), std::string::npos);
}

TEST_F(ZnbApplicationParse, ListsThatAreIncompleteOrHostileAreRefused) {
  struct Case {
    const char* name;
    std::string xml;
    const char* log;
  };
  // Each row pairs a list with the log text its refusal must leave. In the last row y is ten times
  // x, and x is ten letters, so the version would be 100 characters if expanded; the row expects
  // the refusal that a VADER without a version gets.
  const Case cases[] = {
      {"not xml", "<applications><application>", "Invalid/corrupt application info xml recieved from server"},
      {"empty", "", "Invalid/corrupt application info xml recieved from server"},
      {"one application", List(Vader()), "Invalid number of application nodes in application info xml: 1"},
      {"three applications", List(Vader() + Nimbrel() + App("Other", Package("1", "/x"))),
       "Invalid number of application nodes in application info xml: 3"},
      {"no assetSize in the skipped application", List(Vader() + App("Other", Package("1", "/x", false))),
       "package size tag not found in application xml"},
      {"no assetSize in Nimbrel", List(Vader() + Nimbrel(false)), "package size tag not found in application xml"},
      {"no name", List(Vader() + App("", Package("1", "/x"))), "Application name tag not found in application xml"},
      {"no Nimbrel", List(Vader() + App("Other", Package("1", "/x"))), "VADER or Nimbrel application info not present"},
      {"VADER without version", List(App("VADER", "<package><assetSize>1</assetSize></package>") + Nimbrel()),
       "VADER or Nimbrel application info not present"},
      {"entity expansion",
       "<!DOCTYPE a [<!ENTITY x \"xxxxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;\">]>" +
           List(App("VADER", Package("&y;", "/m")) + Nimbrel()),
       "VADER or Nimbrel application info not present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new parser for each row, so no field set by one list can help the next one through.
    ZnbApplication app;
    EXPECT_FALSE(app.parse(c.xml));
    EXPECT_TRUE(logged(c.log));
  }
}

// A file that cannot be opened gives an empty string, not an error, so a wrong path shows up only
// in what the caller does with the text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The folder must exist already. The mode is set after writing because the umask limits the mode
// of a new file and an existing file keeps its old one.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Makes every folder along an absolute path, parents first: for "/a/b" it makes "/a" at index 2
// and "/a/b" at index 4. Starting at 1 skips the root. Results are ignored, so folders that exist
// already do no harm.
void MakeDirs(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0755);
  }
}

// Runs the signing tool on the file and waits for it. The result is the tool's exit code, or -1
// when it could not be started or did not exit normally.
int Sign(const std::string& path) {
  std::vector<std::string> args{KIVO_CODESIGN_TOOL_PATH, "--sign", std::string("--key=") + KIVO_CODESIGN_SIGNING_KEY,
                                "--authority=Developer ID Application: Zubro Systems, Inc. (TEST)", path};
  // The pointers lead into the strings of args, so args must stay unchanged until the tool has
  // been started. The null pointer marks the end of the list, as posix_spawn requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string Library(const std::string& variant) {
  return ReadFile(std::string(KIVO_ZUBROPIM_DIR) + "/" + variant + "/ZubroPIM.dylib");
}

class ZnbDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KIVO_SYSTEM_ROOT", sandbox_.root().c_str(), 1);
    // Where the tests place the installed library. The folder is not made here, so a test that
    // does not call MakeDirs starts with nothing installed.
    core_ = sandbox_.root() + "/Library/Application Support/Zubro/Zubro Desktop Common/Core";
  }
  void TearDown() override { ::unsetenv("KIVO_SYSTEM_ROOT"); }

  // Gives the code of a thrown FWBSException, or 0 when the call returns. Other exceptions are not
  // caught and fail the test.
  int32_t codeOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const FWBSException& e) {
      return e.code;
    }
    return 0;
  }

  // Members are destroyed in reverse order, so the helper goes first, while the settings, the
  // gateway and the sandbox still exist. Keep helper_ below the objects whose addresses it is
  // given.
  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  ScriptedAssetDownload download_;
  ConfigXml settings_;
  wftest::ScriptedGateway gateway_;
  WorkFlowHelper helper_{&settings_, 3, &gateway_};
  std::string core_;
};

TEST_F(ZnbDownloadTest, TheListIsFetchedAsOneFileIntoAPrivateFolderThatIsRemovedAfterReading) {
  const std::string list = List(Vader() + Nimbrel());
  std::string folder;
  download_.steps = {ScriptedAssetDownload::Running(40), ScriptedAssetDownload::Complete()};
  // Runs when the download starts, the one moment when the folder exists and the test can look at
  // it. It then writes the list itself, in the place of a real download.
  download_.onStart = [&](const zubro::PackageDownloadManager::VEZAssetInfo& asset) {
    folder = asset.operationLocation;
    struct stat st {};
    // lstat does not follow links, so a link put in the folder's place would be judged as the link
    // itself.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    WriteFile(folder + "/" + asset.targetFileName, list);
  };
  std::string text;
  ASSERT_EQ(codeOf([&] {
              helper_.downloadApplicationsXml(
                  "<messageData><packageServiceURL>https://pkg.kivo.test/apps</packageServiceURL></messageData>", text);
            }),
            0);
  EXPECT_EQ(text, list);
  const auto asset = download_.lastAsset();
  // The list is asked for with type 1; the library's download further down uses type 0.
  EXPECT_EQ(asset.workflowType, 1);
  EXPECT_EQ(asset.initiatorURL, "https://pkg.kivo.test/apps");
  EXPECT_EQ(asset.targetFileName, "applications.xml");
  EXPECT_FALSE(asset.validateSignature);
  // No temporary folder was set on this helper, so its folder is expected below /tmp; other tests
  // choose their own with setTemporaryFolder.
  EXPECT_EQ(folder.rfind("/tmp/", 0), 0u);
  struct stat st {};
  EXPECT_NE(::lstat(folder.c_str(), &st), 0) << "the list's folder remains";
  EXPECT_EQ(download_.liveHandles(), 0);
}

TEST_F(ZnbDownloadTest, PackageManagerErrorsAndBadDataFail) {
  std::string text;
  download_.steps = {ScriptedAssetDownload::Failed(-45, false, 4)};
  // The same call tells two failures apart: a download that fails gives 207, while message data
  // that is not XML gives 1.
  EXPECT_EQ(codeOf([&] { helper_.downloadApplicationsXml("<messageData/>", text); }), 207);
  EXPECT_EQ(codeOf([&] { helper_.downloadApplicationsXml("not xml", text); }), 1);
  // Nothing downloaded: the empty list does not parse.
  download_.steps = {ScriptedAssetDownload::Complete()};
  ASSERT_EQ(codeOf([&] { helper_.downloadApplicationsXml("<messageData/>", text); }), 0);
  EXPECT_TRUE(text.empty());
  // Passes on the empty text of the step before: fetching nothing is no error in itself, and the
  // failure comes only when the list is parsed.
  EXPECT_EQ(codeOf([&] { helper_.prepareNewestPimLibrary("<messageData/>", text); }), 1);
  // A refused or unstarted workflow never completes: the worker does not wait for it.
  download_.steps.clear();
  download_.initializeResult = 3;
  EXPECT_EQ(codeOf([&] { helper_.downloadApplicationsXml("<messageData/>", text); }), 0);
  // Initializing must succeed again, or the refused start set next would not be reached.
  download_.initializeResult = 0;
  download_.startResult = 3;
  EXPECT_EQ(codeOf([&] { helper_.downloadApplicationsXml("<messageData/>", text); }), 0);
  EXPECT_TRUE(text.empty());
}

TEST_F(ZnbDownloadTest, AnInstalledLibraryOfTheSameVersionIsCopiedAndLoadedWithoutADownload) {
  MakeDirs(core_);
  WriteFile(core_ + "/ZubroPIM.dylib", Library("ZubroPIM"), 0755);
  download_.steps = {ScriptedAssetDownload::Complete()};
  EXPECT_EQ(codeOf([&] { helper_.prepareNewestPimLibrary("<messageData/>", List(Vader("5.2.0.14") + Nimbrel())); }), 0);
  EXPECT_TRUE(download_.calls().empty());
  EXPECT_NE(helper_.getZnbApplication().applicationXml.find("<cdn>"), std::string::npos);
}

TEST_F(ZnbDownloadTest, AnOlderOrMissingLibraryIsDownloadedAndLoadedOnlyWhenSigned) {
  struct Case {
    const char* name;
    const char* installed;  // variant placed in Core, or null
    std::vector<std::string> pimx;  // ".pimx" files below the download folder
    const char* libraryAt;  // where the downloaded library lies, relative to the folder
    bool sign;
    int32_t code;
  };
  // The .pimx files decide where the library is looked for. Exactly one means its own folder, here
  // "pkg"; none or several mean the download folder itself. So with "a/x.pimx" and "b/y.pimx" a
  // library lying in "a" is not found and the result is 72, the same code as for an unsigned one.
  const Case cases[] = {
      {"older installed, one pimx", "ZubroPIM_older", {"pkg/a.pimx"}, "pkg", true, 0},
      {"none installed, no pimx", nullptr, {}, "", true, 0},
      {"two pimx: the folder itself", "ZubroPIM_older", {"a/x.pimx", "b/y.pimx"}, "", true, 0},
      {"two pimx, library only beside one", "ZubroPIM_older", {"a/x.pimx", "b/y.pimx"}, "a", true, 72},
      {"unsigned download", "ZubroPIM_older", {"pkg/a.pimx"}, "pkg", false, 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((core_ + "/ZubroPIM.dylib").c_str());
    // The library of the previous row has just been removed, so a null entry really means that
    // none is installed.
    if (c.installed != nullptr) {
      MakeDirs(core_);
      WriteFile(core_ + "/ZubroPIM.dylib", Library(c.installed), 0755);
    }
    download_.steps = {ScriptedAssetDownload::Running(50), ScriptedAssetDownload::Complete()};
    // Holds the row by reference, which is valid because the download starts within this turn of
    // the loop and the next turn sets a new callback.
    download_.onStart = [&c](const zubro::PackageDownloadManager::VEZAssetInfo& asset) {
      for (const auto& p : c.pimx) {
        // Cuts the name at its last slash to get the folder to make: "a/x.pimx" gives "a".
        MakeDirs(asset.operationLocation + "/" + p.substr(0, p.rfind('/')));
        WriteFile(asset.operationLocation + "/" + p, "pim");
      }
      // An empty libraryAt adds no slash, so the library goes straight into the download folder.
      const std::string folder = asset.operationLocation + (*c.libraryAt ? std::string("/") + c.libraryAt : "");
      MakeDirs(folder);
      WriteFile(folder + "/ZubroPIM.dylib", Library("ZubroPIM"), 0755);
      // Signing comes last, on the file in its final place, because writing the library again
      // would replace the signed file.
      if (c.sign) Sign(folder + "/ZubroPIM.dylib");
    };
    EXPECT_EQ(codeOf([&] {
                helper_.prepareNewestPimLibrary("<messageData><ProxyUserName>kiva</ProxyUserName></messageData>",
                                                List(Vader("5.2.0.14") + Nimbrel()));
              }),
              c.code);
    const auto asset = download_.lastAsset();
    EXPECT_EQ(asset.workflowType, 0);
    // The address is the list's secure base joined with VADER's manifest path, so the parsed
    // result is what reaches the download.
    EXPECT_EQ(asset.initiatorURL, "https://cdn.kivo.test/vader/5.2/manifest.xml");
    EXPECT_FALSE(asset.validateSignature);
  }
}

TEST_F(ZnbDownloadTest, LibraryDownloadFailuresMapToTheirCodes) {
  const std::string list = List(Vader() + Nimbrel());
  download_.initializeResult = 3;
  // A refused library workflow is an error, 1, whereas the same refusal for the list returns
  // normally with empty text. A failed download also differs: 46 here, 207 for the list.
  EXPECT_EQ(codeOf([&] { helper_.prepareNewestPimLibrary("<messageData/>", list); }), 1);
  download_.initializeResult = 0;
  download_.startResult = 3;
  EXPECT_EQ(codeOf([&] { helper_.prepareNewestPimLibrary("<messageData/>", list); }), 1);
  download_.startResult = 0;
  download_.steps = {ScriptedAssetDownload::Failed(-230, true, 2)};
  EXPECT_EQ(codeOf([&] { helper_.prepareNewestPimLibrary("<messageData/>", list); }), 46);
  EXPECT_EQ(codeOf([&] { helper_.prepareNewestPimLibrary("not xml", list); }), 1);
  EXPECT_EQ(download_.liveHandles(), 0);
}

// The private folder of the newest library's download goes on every failure; after a success it
// holds the loaded library until the next load replaces it, and it goes with the helper.
TEST_F(ZnbDownloadTest, TheLibrarysFolderGoesOnFailureAndWhenTheLibraryIsReplaced) {
  // A folder used by this helper alone, so anything found in it was left by the helper.
  const std::string temporary = sandbox_.base() + "/tmp";
  ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
  // Lists what the folder holds, without the "." and ".." entries that readdir also gives.
  auto entries = [&] {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(temporary.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      }
      ::closedir(dir);
    }
    return names;
  };
  const std::string list = List(Vader("5.2.0.14") + Nimbrel());
  {
    // The helper lives in this inner block so that its destructor has run before the last check,
    // which expects the folder to be empty.
    WorkFlowHelper helper(&settings_, 3, &gateway_);
    helper.setTemporaryFolder(temporary);
    MakeDirs(core_);
    // An older library is installed so that the next three calls have to take the download path,
    // each failing at a later stage: initializing, downloading, loading.
    WriteFile(core_ + "/ZubroPIM.dylib", Library("ZubroPIM_older"), 0755);
    download_.initializeResult = 3;
    EXPECT_EQ(codeOf([&] { helper.prepareNewestPimLibrary("<messageData/>", list); }), 1);
    EXPECT_TRUE(entries().empty());
    download_.initializeResult = 0;
    download_.steps = {ScriptedAssetDownload::Failed(-230, true, 2)};
    EXPECT_EQ(codeOf([&] { helper.prepareNewestPimLibrary("<messageData/>", list); }), 46);
    EXPECT_TRUE(entries().empty());
    download_.steps = {ScriptedAssetDownload::Complete()};
    download_.onStart = [](const zubro::PackageDownloadManager::VEZAssetInfo& asset) {
      WriteFile(asset.operationLocation + "/ZubroPIM.dylib", Library("ZubroPIM"), 0755);  // not signed
    };
    EXPECT_EQ(codeOf([&] { helper.prepareNewestPimLibrary("<messageData/>", list); }), 72);
    EXPECT_TRUE(entries().empty());

    // The installed library of the same version is copied and loaded: its folder stays while loaded.
    download_.onStart = nullptr;
    // From here the installed version equals the list's, so the helper copies instead of
    // downloading and the scripted steps no longer matter.
    WriteFile(core_ + "/ZubroPIM.dylib", Library("ZubroPIM"), 0755);
    ASSERT_EQ(codeOf([&] { helper.prepareNewestPimLibrary("<messageData/>", list); }), 0);
    const auto first = entries();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(codeOf([&] { helper.prepareNewestPimLibrary("<messageData/>", list); }), 0);
    const auto second = entries();
    ASSERT_EQ(second.size(), 1u);
    // One entry both times but under another name: the second load made a new folder and the first
    // one was removed.
    EXPECT_NE(second, first);
  }
  EXPECT_TRUE(entries().empty());
}

// ---- A server that trickles ----

// The clock of the helper's polls: real pauses until the test hurries it, then every pause lasts
// five minutes of the clock (and about a millisecond of real time).
class HurriedClock : public kivo::test::FastWaitClock {
 public:
  void sleepFor(Duration duration) override {
    // Until hurried, the clock moves on by the same time that really passes, so the download has
    // real seconds to begin.
    if (!hurry.load()) {
      std::this_thread::sleep_for(duration);
      FastWaitClock::sleepFor(duration);
      return;
    }
    FastWaitClock::sleepFor(std::chrono::minutes(5));
  }
  // Atomic because the test's thread sets it while the helper reads it from another thread.
  std::atomic<bool> hurry{false};
};

// "downloadAndInstallZNB" through the real package manager against the loopback service, which
// sends the applications list one byte a second: the package manager counts that as progress and
// never fails the download, so only the end of the run or the helper's limit may end it.
class ZnbTrickleDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KIVO_SYSTEM_ROOT", sandbox_.root().c_str(), 1);
    temporary_ = sandbox_.base() + "/tmp";
    ASSERT_EQ(::mkdir(temporary_.c_str(), 0700), 0);
    const std::string services = sandbox_.base() + "/services";
    ASSERT_EQ(::mkdir(services.c_str(), 0700), 0);
    kivo::test::KivoServices::Options options;
    options.http = true;
    services_ = std::make_unique<kivo::test::KivoServices>(services, services, options);
    ASSERT_TRUE(services_->setScenario(R"({"rules":[{"prefix":"/core/v1/applications","rateLimit":1}]})"));
    // Installed before the run starts so that the helper's first download already uses the real
    // package manager. The old functions are kept for TearDown, since the setting is shared by the
    // whole process.
    previous_ = zubro::PackageDownloadManager::SetAssetDownloads(
        zubro::PackageDownloadManager::PackageManagerAssetDownloads());
    helper_.setTemporaryFolder(temporary_);
    helper_.setWaitClock(&clock_);
    dispatcher_.setWorkflow(&helper_);
    // Started last: the run uses the folder, the clock and the dispatcher set above.
    runner_ = std::thread([this] { helper_.run(); });
  }
  void TearDown() override {
    // The run must be over before the download functions are put back, or a download could still
    // be using them.
    stop();
    zubro::PackageDownloadManager::SetAssetDownloads(previous_);
    ::unsetenv("KIVO_SYSTEM_ROOT");
  }

  // May be called more than once: after a join the thread is no longer joinable and the call does
  // nothing. TearDown relies on this when a test has ended the run itself.
  void stop() {
    if (!runner_.joinable()) return;
    helper_.handleMessage("quit", "");
    runner_.join();
  }
  void startDownload() {
    // The address stands inside XML, so its ampersand is written as an entity; parsing turns it
    // back into a plain one.
    helper_.handleMessage("downloadAndInstallZNB",
                          "<messageData><packageServiceURL>" +
                              services_->url("/core/v1/applications?name=Nimbrel&amp;name=VADER") +
                              "</packageServiceURL></messageData>");
  }
  // Waits (bounded) until the service has been asked for the list.
  bool listRequested() const {
    // At most 400 pauses of 50 ms, about 20 seconds, before the test gives up.
    for (int i = 0; i < 400; ++i) {
      if (!services_->requestsFor("/core/v1/applications").empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::vector<std::string> temporaryEntries() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(temporary_.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      }
      ::closedir(dir);
    }
    return names;
  }
  bool logged(const std::string& text) const {
    for (const auto& line : sink_.lines()) {
      if (line.component == "WorkFlowHelper" && line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<wftest::PostedMessage> answers(const std::string& name) const {
    std::vector<wftest::PostedMessage> out;
    for (const auto& m : dispatcher_.messages()) {
      // Answers to the peer only; messages of the same name to other targets are left out.
      if (m.target == MessageGateway::kTargetPeer && m.name == name) out.push_back(m);
    }
    return out;
  }

  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  std::string temporary_;
  std::unique_ptr<kivo::test::KivoServices> services_;
  const zubro::PackageDownloadManager::AssetDownloadFunctions* previous_ = nullptr;
  HurriedClock clock_;
  ConfigXml settings_;
  wftest::ScriptedGateway gateway_;
  wftest::RecordingDispatcher dispatcher_{gateway_};
  WorkFlowHelper helper_{&settings_, 3, &gateway_};
  // Declared last, after everything the run uses. It must be joined before it is destroyed,
  // because destroying a joinable thread ends the process.
  std::thread runner_;
};

// The user's cancel reaches the helper as the end of the run: the download stops and the run ends.
TEST_F(ZnbTrickleDownloadTest, TheEndOfTheRunStopsTheDownload) {
  startDownload();
  // Quitting before the request would test a run that ends before any download, so the test waits
  // until the service has been asked.
  ASSERT_TRUE(listRequested());
  helper_.handleMessage("quit", "");
  // The run ends only once the worker has ended (a bounded wait for its answer).
  ASSERT_TRUE(dispatcher_.waitForMessage(MessageGateway::kTargetPeer, "znbInstallError"))
      << "the download still runs after the end of the run";
  // After the join the helper's thread can no longer write, so the log, the answers and the folder
  // can be read in their final state.
  runner_.join();
  EXPECT_TRUE(logged("The desktop manager's download was stopped: the run ended."));
  EXPECT_TRUE(answers("znbInstallComplete").empty());
  EXPECT_TRUE(temporaryEntries().empty()) << "the list's folder remains";
}

// A download that runs past the limit is stopped and fails as a broken connection.
TEST_F(ZnbTrickleDownloadTest, TheLimitStopsTheDownloadAsAFailure) {
  startDownload();
  ASSERT_TRUE(listRequested());
  // Set only once the request has arrived. From then on each poll counts as five minutes, so the
  // limit is passed after few polls and not after a real wait.
  clock_.hurry = true;
  ASSERT_TRUE(dispatcher_.waitForMessage(MessageGateway::kTargetPeer, "znbInstallError"))
      << "the download still runs past the limit";
  const auto errors = answers("znbInstallError");
  ASSERT_EQ(errors.size(), 1u);
  // The limit gives the same code as a list download that the package manager reports as failed.
  EXPECT_NE(errors[0].data.find("<errorCode>207</errorCode>"), std::string::npos) << errors[0].data;
  EXPECT_TRUE(logged("The desktop manager's download did not end in time and was stopped."));
  EXPECT_TRUE(temporaryEntries().empty()) << "the list's folder remains";
  stop();
}

// An applications list far larger than is read, through the real package manager: the download
// stops once the file passes the limit (the file on disk never holds more), and the list is empty,
// as for a list too large to read, so that it fails as one that does not parse.
TEST(ZnbOversizedListTest, TheDownloadStopsAtTheListsLimit) {
  kivo::test::Sandbox sandbox;
  wftest::SinkLines sink;
  const std::string temporary = sandbox.base() + "/tmp", root = sandbox.base() + "/services";
  ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  kivo::test::KivoServices::Options options;
  options.http = true;
  kivo::test::KivoServices services(root, root, options);
  // 64 MiB of '<' in 4 KiB pieces, announced with its true length.
  ASSERT_TRUE(services.setScenario(R"({"rules":[{"prefix":"/core/v1/applications","body":")" +
                                   std::string(4096, '<') + R"(","bodyRepeat":16384}]})"));
  const auto* previous =
      zubro::PackageDownloadManager::SetAssetDownloads(zubro::PackageDownloadManager::PackageManagerAssetDownloads());
  ConfigXml settings;
  wftest::ScriptedGateway gateway;
  WorkFlowHelper helper(&settings, 3, &gateway);
  helper.setTemporaryFolder(temporary);
  // Starts with some text so that the empty result below shows the call cleared it.
  std::string text = "not yet";
  int32_t code = 0;
  // Watches the folder from before the download until stop(). The size has to be taken meanwhile,
  // because the helper removes the file and its folder before the call returns.
  kivo::test::PeakFileSize peak(temporary);
  try {
    helper.downloadApplicationsXml("<messageData><packageServiceURL>" + services.url("/core/v1/applications") +
                                       "</packageServiceURL></messageData>",
                                   text);
  } catch (const FWBSException& e) {
    code = e.code;
  }
  // 16 shifted left by 20 is 16,777,216 bytes, a quarter of what the service offers, so a download
  // that ran to its end would fail this check.
  EXPECT_LE(peak.stop(), uint64_t{16} << 20) << "the list's file passed the limit";
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(text.empty());
  DIR* dir = ::opendir(temporary.c_str());
  ASSERT_NE(dir, nullptr);
  int entries = 0;
  while (dirent* e = ::readdir(dir)) entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  ::closedir(dir);
  EXPECT_EQ(entries, 0) << "the list's folder remains";
  // Put back after the last download, because later tests in the same process share this setting.
  zubro::PackageDownloadManager::SetAssetDownloads(previous);
}

}  // namespace
