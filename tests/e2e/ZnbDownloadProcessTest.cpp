// "downloadAndInstallZNB" in the helper copy of the installer: the applications list and the VADER
// package from the loopback service stand-in, fetched by the real package manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "InstallerBundle.h"
#include "support/KivoServices.h"
#include "support/PackageFixtures.h"
#include "support/Sandbox.h"
#include "support/SilentServer.h"

namespace {

// Each test runs the bundled helper as a separate process through a command line tool and judges
// it from outside: by the tool's output, the record file, the requests the local services saw, and
// the files left on disk. SetUp lays out the bundle and starts the services inside a sandbox. A
// test then publishes a package with writeVaderPackage, may change the services' scenario, and
// calls download, which blocks until the tool ends. The two termination tests therefore run
// download on a second thread and find the helper through /proc while it works.
class ZnbDownloadProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dist_ = sandbox_.base() + "/dist";
    bundle_ = e2e::AssembleFixtureBundle(dist_, "product", KIVO_ZUBROPIM_LIBRARY);
    record_ = sandbox_.base() + "/pim.jsonl";
    core_ = sandbox_.root() + "/Library/Application Support/Zubro/Zubro Desktop Common/Core";
    serverRoot_ = sandbox_.base() + "/server";
    e2e::MakeDirs(serverRoot_);
    e2e::MakeDirs(sandbox_.base() + "/services");
    services_ = std::make_unique<kivo::test::KivoServices>(sandbox_.base() + "/services", serverRoot_);
  }

  // The VADER package: the stand-in library (signed or not) beside one ".pimx" file, in a ZIP.
  // `filler` bytes of noise beside them make the download take its time; `assetURL` names another
  // address for the package's asset in its manifest.
  void writeVaderPackage(bool sign, size_t filler = 0, const std::string& assetURL = "") {
    const std::string payload = sandbox_.base() + "/vader-payload/core";
    e2e::MakeDirs(payload);
    if (filler > 0) {
      // The fixed seed gives the same bytes on every run. Noise hardly compresses, so the ZIP
      // stays about as large as the filler; zeros would shrink to almost nothing and the download
      // would end too soon to be interrupted.
      std::mt19937 random(7);
      std::string noise(filler, '\0');
      for (char& c : noise) c = static_cast<char>(random());
      e2e::WriteFile(payload + "/filler.bin", noise);
    }
    e2e::WriteFile(payload + "/ZubroPIM.dylib", e2e::ReadFile(KIVO_ZUBROPIM_LIBRARY), 0755);
    // Signing changes the file, so it has to come before WritePackage puts the payload into the
    // ZIP. It works on the payload's copy and leaves the library at KIVO_ZUBROPIM_LIBRARY as it
    // was.
    if (sign) {
      ASSERT_EQ(e2e::Sign(payload + "/ZubroPIM.dylib"), 0);
    }
    e2e::WriteFile(payload + "/core.pimx", "<pim/>");
    kivo::test::PackageFiles files;
    ASSERT_TRUE(kivo::test::WritePackage(serverRoot_, "vader", kivo::test::AssetKind::Zip,
                                         sandbox_.base() + "/vader-payload", services_->base(), 65536, files));
    // Only the asset's address is replaced. The other fields stay as WritePackage filled them in,
    // so the manifest still describes the ZIP just written.
    if (!assetURL.empty()) {
      files.asset.assetPath = assetURL;
      ASSERT_TRUE(kivo::test::WriteBytes(files.manifestPath, kivo::test::ManifestXml({files.asset})));
    }
  }

  e2e::ProcessResult download() {
    // The address sits inside XML, so its ampersand is written as &amp; and an XML parser turns it
    // back into name=Nimbrel&name=VADER.
    const std::string data = "<messageData><packageServiceURL>" +
                             services_->url("/core/v1/applications?name=Nimbrel&amp;name=VADER") +
                             "</packageServiceURL><IsQRMRequired>false</IsQRMRequired></messageData>";
    return e2e::Run(KIVO_HELPERCTL_PATH,
                    {"--helper", bundle_ + "/Contents/MacOS/Install", "--timeout", "60", "send",
                     "downloadAndInstallZNB", data},
                    {{"KIVO_SYSTEM_ROOT", sandbox_.root()},
                     {"KIVO_HOME", sandbox_.home()},
                     {"KIVO_CONSOLE_USER", ""},
                     {"KIVO_CA_FILE", services_->caFile()},
                     {"KIVO_ZUBROPIM_RECORD", record_}},
                    std::chrono::seconds(90));
  }

  // Members are destroyed in reverse order, so the services go before the sandbox whose folders
  // they were given. Keep the sandbox first.
  kivo::test::Sandbox sandbox_;
  std::string dist_, bundle_, record_, core_, serverRoot_;
  std::unique_ptr<kivo::test::KivoServices> services_;
};

TEST_F(ZnbDownloadProcessTest, TheNewestLibraryIsDownloadedAndInstallsWithTheApplicationDescription) {
  writeVaderPackage(true);
  const auto run = download();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("znbInstallComplete"), std::string::npos) << run.output;
  const std::string record = e2e::ReadFile(record_);
  EXPECT_NE(record.find("<cdn><secure>" + services_->base()), std::string::npos) << record;
  EXPECT_NE(record.find("\"mode\":0"), std::string::npos) << record;
  // Exactly one request shows that the library came from the package server and that the manifest
  // was not fetched twice.
  EXPECT_EQ(services_->requestsFor("/vader/manifest.xml").size(), 1u);
  struct stat st {};
  EXPECT_EQ(::stat((core_ + "/ZubroPIM.dylib").c_str(), &st), 0);
}

TEST_F(ZnbDownloadProcessTest, AnUnsignedDownloadedLibraryIsNotLoaded) {
  writeVaderPackage(false);
  const auto run = download();
  // A failed install still ends the command with status 0; the failure shows only in the message
  // it prints.
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("<errorCode>72</errorCode>"), std::string::npos) << run.output;
  EXPECT_EQ(e2e::ReadFile(record_), "");
}

TEST_F(ZnbDownloadProcessTest, AnInstalledLibraryOfTheSameVersionIsCopiedNotDownloaded) {
  writeVaderPackage(true);
  e2e::MakeDirs(core_);
  // These are the bytes the package is built from, so the installed and the offered library have
  // the same version.
  e2e::WriteFile(core_ + "/ZubroPIM.dylib", e2e::ReadFile(KIVO_ZUBROPIM_LIBRARY), 0755);
  const auto run = download();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("znbInstallComplete"), std::string::npos) << run.output;
  EXPECT_TRUE(services_->requestsFor("/vader/manifest.xml").empty());
}

TEST_F(ZnbDownloadProcessTest, ListFailuresBecomeInstallErrors) {
  struct Case {
    const char* scenario;
    const char* code;
  };
  const Case cases[] = {
      {R"({"applications":{"count":3}})", "<errorCode>1</errorCode>"},
      {R"({"applications":{"assetSize":false}})", "<errorCode>1</errorCode>"},
  };
  for (const auto& c : cases) {
    // The cases share their assertions, so the trace is what tells which scenario failed.
    SCOPED_TRACE(c.scenario);
    ASSERT_TRUE(services_->setScenario(c.scenario));
    const auto run = download();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.code), std::string::npos) << run.output;
  }
  ASSERT_TRUE(services_->setScenario(R"({"rules":[{"prefix":"/core/v1/applications","status":404}]})"));
  const auto run = download();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("znbInstallError"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("znbInstallComplete"), std::string::npos) << run.output;
}

// The GUID folder under /tmp in which `pid` holds a file open ("" when none).
std::string OpenTemporaryFolder(pid_t pid) {
  // On Linux each entry here is a symbolic link to what the descriptor has open.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::string found;
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return found;
  while (dirent* entry = ::readdir(dir)) {
    char target[4096];
    const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
    // The "." and ".." entries are not links, so readlink fails on them and they are skipped.
    if (n <= 0) continue;
    const std::string path(target, static_cast<size_t>(n));
    // "/tmp/" takes indexes 0 to 4 and a GUID 36 characters, so the next slash must be at 41, and
    // substr(0, 41) is the folder without it. A file directly in /tmp gives npos and is passed
    // over. Only the name's length is checked, not its form.
    const size_t slash = path.find('/', 5);
    if (path.rfind("/tmp/", 0) == 0 && slash == 5 + 36) {
      found = path.substr(0, slash);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// SIGTERM to the helper in the middle of the package's download ends the command as the front's
// "quit" does, and the download's private folder in /tmp goes with it.
TEST_F(ZnbDownloadProcessTest, ATerminationRequestDuringTheDownloadRemovesItsFolder) {
  writeVaderPackage(true, 4 << 20);
  ASSERT_TRUE(services_->setScenario(R"({"rules":[{"prefix":"/vader/","rateLimit":100000}]})"));
  e2e::ProcessResult run;
  std::thread front([&] { run = download(); });
  pid_t helper = -1;
  std::string folder;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // An open file in the folder is the sign that the download is under way; a signal sent earlier
  // would test something else. The folder is set only in a pass that found the helper, so a
  // non-empty folder implies a valid pid.
  while (folder.empty() && std::chrono::steady_clock::now() < deadline) {
    helper = e2e::HelperWithRecord(record_);
    if (helper > 0) folder = OpenTemporaryFolder(helper);
    if (folder.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // With a pid of -1, kill would signal every process the user may signal, so the guard must stay.
  // Nothing before the join may be a fatal assertion: returning while the thread is joinable would
  // terminate the test program.
  if (helper > 0 && !folder.empty()) {
    EXPECT_EQ(::kill(helper, SIGTERM), 0);
  }
  front.join();
  ASSERT_FALSE(folder.empty()) << run.output;
  EXPECT_EQ(run.output.find("znbInstallComplete"), std::string::npos) << run.output;
  // The path goes away with the process. The wait allows 3000 sleeps of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && e2e::Exists("/proc/" + std::to_string(helper) + "/maps"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(e2e::Exists("/proc/" + std::to_string(helper) + "/maps"));
  EXPECT_FALSE(e2e::Exists(folder)) << folder << "\n" << run.output;
  // The folder lies outside the sandbox, so a failed test removes it here.
  if (e2e::Exists(folder)) e2e::Run("/bin/rm", {"-rf", folder}, {}, std::chrono::seconds(30));
}

// A package server that takes the request for the asset's size and never answers (otherwise minutes
// of waits and retries): SIGTERM to the helper ends the command at once, and the download's private
// folder in /tmp goes with it.
TEST_F(ZnbDownloadProcessTest, ATerminationRequestWhileTheAssetsSizeIsAskedEndsAtOnce) {
  kivo::test::SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  writeVaderPackage(true, 0, silent.url("/vader/asset.zip"));
  e2e::ProcessResult run;
  std::thread front([&] { run = download(); });
  // Once the request has arrived, the helper is waiting for an answer that never comes, which is
  // the moment the signal should hit.
  const bool asked = silent.waitForRequests(1, std::chrono::seconds(60));
  const pid_t helper = e2e::HelperWithRecord(record_);
  const std::string folder = helper > 0 ? OpenTemporaryFolder(helper) : "";
  const auto terminated = std::chrono::steady_clock::now();
  if (helper > 0) {
    EXPECT_EQ(::kill(helper, SIGTERM), 0);
  }
  for (int i = 0; helper > 0 && i < 6000 && e2e::Exists("/proc/" + std::to_string(helper) + "/maps"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken before the join, so the time the tool needs to finish is not counted.
  const auto took = std::chrono::steady_clock::now() - terminated;
  const bool ended = helper > 0 && !e2e::Exists("/proc/" + std::to_string(helper) + "/maps");
  // A helper that ignored SIGTERM is killed so that it cannot hold up the join or outlive the
  // test.
  if (helper > 0 && !ended) ::kill(helper, SIGKILL);
  front.join();
  ASSERT_TRUE(asked) << run.output;
  ASSERT_GT(helper, 0) << run.output;
  EXPECT_TRUE(ended) << "the helper waited for the size request";
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_EQ(run.output.find("znbInstallComplete"), std::string::npos) << run.output;
  // The folder may be empty here, since the helper need not have a file open in it while it asks
  // for the size; the check is then left out.
  if (!folder.empty()) {
    EXPECT_FALSE(e2e::Exists(folder)) << folder << "\n" << run.output;
    if (e2e::Exists(folder)) e2e::Run("/bin/rm", {"-rf", folder}, {}, std::chrono::seconds(30));
  }
}

}  // namespace
