// Package-download mode as a real process: the installer runs from an attached disk image whose
// embedded package description points at the loopback service stand-in, and downloads the package
// through the real package manager into the download folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InstallerBundle.h"
#include "platform/ConsoleUser.h"
#include "support/KivoServices.h"
#include "support/FolderNames.h"
#include "support/PrivateLockFolder.h"
#include "support/Sandbox.h"

namespace {

class PackageDownloadProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string server = sandbox_.base() + "/server";
    e2e::MakeDirs(server + "/pkg");
    // 3 MiB and a little, so that the transfer takes more than one piece.
    served_.resize((3u << 20) + 4321);
    uint32_t x = 2463534242u;
    for (char& c : served_) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    e2e::WriteFile(server + "/pkg/kestrel.dmg", served_);
    e2e::MakeDirs(sandbox_.base() + "/services");
    services_ = std::make_unique<kivo::test::KivoServices>(sandbox_.base() + "/services", server);
    downloads_ = sandbox_.base() + "/downloads";
    e2e::MakeDirs(downloads_);
    deployment_ = sandbox_.base() + "/deployment.json";
    e2e::WriteFile(deployment_, "{\"reachabilityURL\": \"" + services_->base() +
                                    "/\", \"allowedPackageStorageLocations\": [\"" + services_->base() + "/pkg/\"], " +
                                    e2e::SignInKeysJsonMembers("127.0.0.1:" + std::to_string(services_->port())) + "}");
  }
  void TearDown() override {
    if (!mounted_.empty()) hdiutil({"detach", mounted_, "-force", "-quiet"});
  }

  e2e::ProcessResult hdiutil(const std::vector<std::string>& args) {
    return e2e::Run(std::string(KIVO_BINARY_DIR) + "/tools/kivo_hdiutil/kivo_hdiutil", args,
                    {{"KIVO_SYSTEM_ROOT", sandbox_.root()}, {"KIVO_HOME", sandbox_.home()}});
  }

  // The installer bundle in a disk image with the package description, attached under the root.
  // The description declares the served size unless told another one.
  void attachImage(const std::string& fileName, std::string declaredSize = "",
                   const std::string& expiry = "4102444800000") {
    if (declaredSize.empty()) declaredSize = std::to_string(served_.size());
    // Each image is made from a folder of its own: a test may attach a second one.
    const std::string source = sandbox_.base() + "/image" + std::to_string(++images_);
    e2e::MakeDirs(source);
    e2e::AssembleBundle(source, "Install.app");
    const std::string description = sandbox_.base() + "/package.json";
    e2e::WriteFile(description, "{\"packageName\": \"Kestrel Team\", \"packageId\": \"kt-1\", "
                                "\"expiryTimestamp\": \"" + expiry + "\", \"downloadUrl\": \"" +
                                    services_->url("/pkg/kestrel.dmg") + "\", \"headUrl\": \"" +
                                    services_->url("/pkg/kestrel.dmg") + "\", \"downloadFileSize\": \"" +
                                    declaredSize + "\", \"downloadFileName\": \"" + fileName +
                                    "\"}");
    const std::string image = sandbox_.base() + "/Kestrel" + std::to_string(images_) + ".dmg";
    ASSERT_EQ(hdiutil({"create", "-srcfolder", source, "-volname", "Kestrel", "-packagedata", description, "-ov",
                       image})
                  .status,
              0);
    ASSERT_EQ(hdiutil({"attach", image, "-mountpoint", "/Volumes/Kestrel", "-nobrowse", "-quiet"}).status, 0);
    mounted_ = "/Volumes/Kestrel";
  }

  // A silent run into the test's download folder, or into the default one with `intoDefaultFolder`;
  // `extraEnv` adds to or replaces the run's environment.
  e2e::ProcessResult install(bool intoDefaultFolder = false,
                             const std::map<std::string, std::string>& extraEnv = {}) {
    std::vector<std::string> args = {"--silent=1"};
    if (!intoDefaultFolder) args.push_back("--downloadDir=" + downloads_);
    std::map<std::string, std::string> env = {
        {"KIVO_SYSTEM_ROOT", sandbox_.root()},
        {"KIVO_HOME", sandbox_.home()},
        {"KIVO_CA_FILE", services_->caFile()},
        {"KIVO_DEPLOYMENT_CONFIG", deployment_},
        {"KIVO_HDIUTIL", std::string(KIVO_BINARY_DIR) + "/tools/kivo_hdiutil/kivo_hdiutil"},
        // Analytics goes to a closed port; the stand-in is reached directly.
        {"https_proxy", "http://127.0.0.1:" + std::to_string(kivo::test::RefusingLoopbackPort())},
        {"no_proxy", "127.0.0.1,localhost"},
        // The same retries as a real run, without its pauses of up to 40 s between them.
        {"KIVO_TEST_RETRY_PAUSE_MS", "10"}};
    for (const auto& [name, value] : extraEnv) env[name] = value;
    return e2e::Run(sandbox_.root() + "/Volumes/Kestrel/Install.app/Contents/MacOS/Install", args, env,
                    std::chrono::seconds(120));
  }

  std::vector<std::string> downloads() const { return Names(downloads_); }
  // The names in a folder, sorted.
  static std::vector<std::string> Names(const std::string& folder) { return kivo::test::FolderNames(folder); }
  std::string logText() const { return e2e::InstallerLogText(sandbox_.home()); }

  // The installer's machine-wide locks, of this test's own (tests run in parallel).
  kivo::test::PrivateLockFolder locks_{36875944, 1133816989, 19791198};
  kivo::test::Sandbox sandbox_;
  std::unique_ptr<kivo::test::KivoServices> services_;
  std::string served_, downloads_, deployment_, mounted_;
  int images_ = 0;
};

TEST_F(PackageDownloadProcessTest, PackageLandsUnderItsNameThenUnderTheNextFreeOne) {
  attachImage("pkg.dmg");
  const e2e::ProcessResult first = install();
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(first.output.ends_with(e2e::ExitCodeLine(0))) << first.output << logText();
  EXPECT_EQ(downloads(), (std::vector<std::string>{"pkg.dmg"}));
  EXPECT_TRUE(e2e::ReadFile(downloads_ + "/pkg.dmg") == served_) << "the bytes differ";
  const std::string log = logText();
  EXPECT_NE(log.find("GANT Package Download mode is set."), std::string::npos);
  EXPECT_NE(log.find("Starting the download for package pkg.dmg"), std::string::npos);

  const e2e::ProcessResult second = install();
  EXPECT_TRUE(second.output.ends_with(e2e::ExitCodeLine(0))) << second.output;
  EXPECT_EQ(downloads(), (std::vector<std::string>{"pkg(1).dmg", "pkg.dmg"}));
  EXPECT_TRUE(e2e::ReadFile(downloads_ + "/pkg(1).dmg") == served_);
}

// Connections dropped by the server before any byte: once the engine's own retries are spent it
// pauses with type -45 (code 119), and the workflow's force retry resumes it to a whole package.
TEST_F(PackageDownloadProcessTest, DroppedConnectionsAreResumedToAWholePackage) {
  ASSERT_TRUE(services_->setScenario(R"({"rules": [{"prefix": "/pkg/", "dropAfter": 0, "times": 16}]})"));
  attachImage("pkg.dmg");
  const e2e::ProcessResult run = install();
  EXPECT_TRUE(run.output.ends_with(e2e::ExitCodeLine(0))) << run.output << logText();
  EXPECT_EQ(downloads(), (std::vector<std::string>{"pkg.dmg"}));
  EXPECT_TRUE(e2e::ReadFile(downloads_ + "/pkg.dmg") == served_) << "the bytes differ";
  // The engine gave up on its own retries once: the workflow's force retry resumed the transfer.
  const std::string log = logText();
  EXPECT_NE(log.find("Retryable error '119' occurred while download"), std::string::npos) << log;
  EXPECT_EQ(log.find("Fatal Error"), std::string::npos);
}

// A server that refuses the package: the error ends the silent run with its code, and neither a
// partial file nor a temporary name is left in the download folder.
TEST_F(PackageDownloadProcessTest, RefusedPackageEndsWithTheErrorAndLeavesNothing) {
  ASSERT_TRUE(services_->setScenario(R"({"rules": [{"prefix": "/pkg/", "status": 404}]})"));
  attachImage("pkg.dmg");
  const e2e::ProcessResult run = install();
  EXPECT_FALSE(run.output.ends_with(e2e::ExitCodeLine(0))) << run.output;
  EXPECT_NE(run.output.find("Exit Code: "), std::string::npos) << run.output;
  EXPECT_TRUE(downloads().empty()) << downloads().front();
}

// The description declares another size than the server sends: what arrives is not the package.
// The run fails with the download's invalid-file code and keeps no file.
TEST_F(PackageDownloadProcessTest, APackageOfAnotherSizeThanDeclaredFailsAndIsNotKept) {
  for (const char* declared : {"1000", "9000000"}) {
    SCOPED_TRACE(declared);
    if (!mounted_.empty()) hdiutil({"detach", mounted_, "-force", "-quiet"});
    mounted_.clear();
    attachImage("pkg.dmg", declared);
    const e2e::ProcessResult run = install();
    EXPECT_TRUE(run.output.ends_with(e2e::ExitCodeLine(116))) << run.output << logText();
    EXPECT_TRUE(downloads().empty()) << downloads().front();
  }
}

// Run as root for a user who asked for elevation, with no download folder named: the package goes
// into that user's own Downloads folder (made as the user's when missing) and is the user's. A
// Downloads that is a link (to a folder only root may enter, or into one the user cannot even look
// into) or a folder of another user is refused with the download folder's permission error 121,
// and nothing is written through it.
TEST_F(PackageDownloadProcessTest, ARootRunForAUserDownloadsOnlyIntoTheUsersOwnDownloadsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::optional<kivo::platform::ConsoleUser> nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  ASSERT_EQ(::chmod(sandbox_.base().c_str(), 0755), 0);
  ASSERT_EQ(::chown(sandbox_.home().c_str(), nobody->uid, nobody->gid), 0);
  const std::string rootOnly = sandbox_.base() + "/root-only";
  ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
  const std::string rootOnlySub = rootOnly + "/sub";
  ASSERT_EQ(::mkdir(rootOnlySub.c_str(), 0755), 0);
  const uid_t anotherUser = nobody->uid - 1;
  const std::string folder = sandbox_.home() + "/Downloads";
  attachImage("pkg.dmg");
  enum class Place { Link, LinkTheUserCannotFollow, AnotherUsersFolder, OwnFolder, Missing };
  struct Case {
    const char* name;
    Place place;
    int status;
  } cases[] = {{"a link to a root-only folder", Place::Link, 121},
               {"a link into a root-only folder", Place::LinkTheUserCannotFollow, 121},
               {"a folder of another user", Place::AnotherUsersFolder, 121},
               {"the user's own folder", Place::OwnFolder, 0},
               {"no folder yet", Place::Missing, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's Downloads goes: a link, or a folder with the files it holds.
    if (::unlink(folder.c_str()) != 0) {
      for (const std::string& name : Names(folder)) ::unlink((folder + "/" + name).c_str());
      ::rmdir(folder.c_str());
    }
    if (c.place == Place::Link) {
      ASSERT_EQ(::symlink(rootOnly.c_str(), folder.c_str()), 0);
    }
    if (c.place == Place::LinkTheUserCannotFollow) {
      ASSERT_EQ(::symlink(rootOnlySub.c_str(), folder.c_str()), 0);
    }
    if (c.place == Place::AnotherUsersFolder || c.place == Place::OwnFolder) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      const uid_t owner = c.place == Place::OwnFolder ? nobody->uid : anotherUser;
      ASSERT_EQ(::chown(folder.c_str(), owner, nobody->gid), 0);
    }
    const e2e::ProcessResult run = install(
        true, {{"SUDO_UID", std::to_string(nobody->uid)}, {"PKEXEC_UID", ""}, {"KIVO_CONSOLE_USER", ""}});
    EXPECT_TRUE(run.output.ends_with(e2e::ExitCodeLine(c.status))) << run.output << logText();
    EXPECT_EQ(Names(rootOnly), (std::vector<std::string>{"sub"}));
    EXPECT_TRUE(Names(rootOnlySub).empty()) << Names(rootOnlySub).front();
    if (c.status != 0) {
      if (c.place == Place::AnotherUsersFolder) {
        EXPECT_TRUE(Names(folder).empty()) << Names(folder).front();
      }
      continue;
    }
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"pkg.dmg"}));
    EXPECT_TRUE(e2e::ReadFile(folder + "/pkg.dmg") == served_) << "the bytes differ";
    for (const std::string& path : {folder, folder + "/pkg.dmg"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_uid, nobody->uid) << path;
      EXPECT_EQ(st.st_gid, nobody->gid) << path;
    }
  }
}

// An expired package is not downloaded, and the silent run says so with a failure code.
TEST_F(PackageDownloadProcessTest, AnExpiredPackageEndsTheSilentRunWithAFailure) {
  attachImage("pkg.dmg", "", "1000000000000");
  const e2e::ProcessResult run = install();
  EXPECT_TRUE(run.output.ends_with(e2e::ExitCodeLine(113))) << run.output << logText();
  EXPECT_TRUE(downloads().empty()) << downloads().front();
}

}  // namespace
