// Bootstrap utilities: own location, the package description in the disk image, alerts, free
// space, screen scale, the console-user switch, reachability, platform name and user agent.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BootstrapSeams.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/HTTPUserAgent.h"
#include "bootstrap/SwitchToConsoleUser.h"
#include "kivo/DiskImageTool.h"
#include "platform/ConsoleUser.h"
#include "platform/Profile.h"
#include "platform/StandardFolders.h"
#include "support/BundleFixture.h"
#include "support/HeldQuitSignals.h"
#include "support/Sandbox.h"
#include "support/ScopedEnv.h"
#include "support/SinkRecorder.h"
#include "support/SurroundingsReport.h"
#include "support/TerminalSession.h"

namespace {

using kivo::test::BundleFixture;

// Gives each test its own sandbox and default hooks. Tests replace the hooks in bootstrap_seams
// and the values in DeploymentConfig, which live outside the fixture, so both are reset before and
// after each test body.
class BootstrapUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bootstrap_seams::ResetAll();
    DeploymentConfig::Reset();
  }
  // Many hooks capture locals of a test body by reference. Those locals are gone when the body
  // returns, so the hooks are dropped here, before later code could call one.
  void TearDown() override {
    bootstrap_seams::ResetAll();
    DeploymentConfig::Reset();
  }
  // GoogleTest builds a new fixture object for each test, so files written below this sandbox are
  // not shared between tests. It is destroyed after TearDown has dropped the hooks.
  kivo::test::Sandbox sandbox_;
};

// A disk image file as the installer reads it: payload, the property list, then the 512-byte
// trailer whose bytes 216 and 224 hold the list's offset and length (big-endian).
std::string DiskImage(const std::string& plist, uint64_t offsetShift = 0, uint64_t lengthShift = 0) {
  // The payload is 13 bytes long and moves the property list away from offset 0, so a reader that
  // ignores the offset in the trailer would not find the list at the start of the file.
  std::string image = "PAYLOAD-BYTES";
  // Must be taken before the list is appended: the size is then the position where the list will
  // start, 13 when there is no shift. A shift makes the trailer lie about the position while the
  // bytes stay where they are.
  const uint64_t offset = image.size() + offsetShift;
  image += plist;
  std::string trailer(512, '\0');
  // Four bytes replace four, so the trailer keeps its length of 512 and the fixed positions below
  // stay right.
  trailer.replace(0, 4, "koly");
  auto put = [&trailer](size_t at, uint64_t v) {
    // Stores the lowest byte last and shifts the value right by 8 after each step. For 300
    // (0x012c) this puts 0x2c at position at+7, 0x01 at at+6 and zeros in the six bytes before
    // them.
    for (int i = 7; i >= 0; --i, v >>= 8) trailer[at + static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  };
  put(216, offset);
  // The length is the list's real size unless a case shifts it; a shift of 4096 claims bytes that
  // the short file does not have.
  put(224, plist.size() + lengthShift);
  return image + trailer;
}

// The body goes in as it stands, without escaping or a check of its tags, so a case can pass a
// broken list such as a string without its end tag.
std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

// ---- Own location ----

TEST_F(BootstrapUtilsTest, OwnPathAndFolderOfTheBundle) {
  BundleFixture bundle(sandbox_, "dist");
  std::string path, folder;
  ASSERT_TRUE(FWBSUtilsMac::getSelfAppPath(path));
  EXPECT_EQ(bundle.app(), path);
  ASSERT_TRUE(FWBSUtilsMac::getCurrentAppDirectory(folder));
  EXPECT_EQ(bundle.bundleFolder(), folder);

  // Starts with a marker value so that a getter which reports success without setting its result
  // fails the comparison below.
  std::string library = "unchanged";
  ASSERT_TRUE(FWBSUtils::getZubroPIMLibraryPath(library));
  EXPECT_EQ(bundle.bundleFolder() + "/resources/osx10/ZubroPIM.dylib", library);
}

TEST_F(BootstrapUtilsTest, TranslocatedInstallerReportsWhereItWasMovedFrom) {
  BundleFixture bundle(sandbox_);
  std::string asked;
  // Stands in for the lookup of a translocated app: it keeps the path it was asked for and answers
  // with a percent-encoded one, whose "%20" must come back as a blank in the installer's path.
  bootstrap_seams::DiskImages().mountPathForTranslocatedApp = [&asked](const std::string& encoded, std::string& out) {
    asked = encoded;
    out = "/Volumes/My%20Disk/Install.app";
    return true;
  };
  std::string path, folder;
  ASSERT_TRUE(FWBSUtilsMac::getSelfAppPath(path));
  EXPECT_EQ("/Volumes/My Disk/Install.app", path);
  // The sandbox path contains slashes, so finding none in the argument shows that the slashes were
  // encoded too, and not just blanks.
  EXPECT_EQ(std::string::npos, asked.find('/')) << "handed over percent-encoded: " << asked;
  ASSERT_TRUE(FWBSUtilsMac::getCurrentAppDirectory(folder));
  EXPECT_EQ("/Volumes/My Disk", folder);

  // A lookup that reports success but gives an empty path must count as a failure. `path` still
  // holds the value of the first half, so the last check also shows that a failed call clears it.
  bootstrap_seams::DiskImages().mountPathForTranslocatedApp = [](const std::string&, std::string& out) {
    out.clear();
    return true;
  };
  EXPECT_FALSE(FWBSUtilsMac::getSelfAppPath(path));
  EXPECT_EQ("", path);
}

TEST_F(BootstrapUtilsTest, ArmMachinesUseTheArmPlatformAndLibraryFolder) {
  BundleFixture bundle(sandbox_);
  std::string platform;
  FWBSUtils::getPlatform(platform);
  EXPECT_EQ("osx10", platform);
  kivo::platform::PlatformProfile profile;
  // This flag alone turns the platform from "osx10" to "macarm64", and the library folder follows
  // the platform name.
  profile.runningTranslated = true;
  kivo::platform::SetPlatformProfile(profile);
  FWBSUtils::getPlatform(platform);
  EXPECT_EQ("macarm64", platform);
  std::string library;
  ASSERT_TRUE(FWBSUtils::getZubroPIMLibraryPath(library));
  EXPECT_EQ(bundle.bundleFolder() + "/resources/macarm64/ZubroPIM.dylib", library);
  EXPECT_FALSE(FWBSUtils::isLaunchFromFWBoxRequired());
}

TEST_F(BootstrapUtilsTest, UserKivoFolderIsUnderTheConsoleUsersHome) {
  std::string folder;
  ASSERT_TRUE(FWBSUtils::getUserKivoFolder(folder));
  // The result ends with a slash, so callers can append a name to it directly.
  EXPECT_EQ(sandbox_.home() + "/Library/Application Support/Zubro/Kivo/", folder);
}

// ---- Embedded package description ----

class EmbeddedPackageTest : public BootstrapUtilsTest {
 protected:
  // An installer on a mounted disk image under the root's /Volumes, whose image file is `image`.
  void OnDiskImage(const std::string& imageContent) {
    // The fixture it replaces clears the installer location when it goes: it goes first.
    bundle_.reset();
    // The folder's parent is called Volumes, which is what makes the installer count as started
    // from a mounted image; the tests further down that use other folders get no mount lookup.
    bundle_ = std::make_unique<BundleFixture>(sandbox_, "Volumes/Installer");
    image_ = sandbox_.base() + "/Installer.dmg";
    BundleFixture::Write(image_, imageContent);
    // The mount folder and the image path are copied into locals and captured by value, so the
    // hook stays valid when the next call replaces bundle_ and image_.
    const std::string mount = bundle_->bundleFolder();
    const std::string image = image_;
    bootstrap_seams::DiskImages().dmgPathFromMountPath = [mount, image](const std::string& m, std::string& out) {
      // Answers for the exact mount folder and nothing else, so a caller that asks with the app's
      // own path or with a parent folder gets no image.
      if (m != mount) return false;
      out = image;
      return true;
    };
  }
  // Held by pointer so that one test can put several images in turn under the same folder, each
  // with a new fixture.
  std::unique_ptr<BundleFixture> bundle_;
  std::string image_;
};

// The reader looks for the key and then takes the next string element, whatever lies between them.
// In the first case the line break and the tab inside the Base64 text must be skipped before
// decoding; in the second the data element is passed over and "TmV4dA==" decodes to "Next".
TEST_F(EmbeddedPackageTest, PackageDataIsTheFirstStringAfterItsKeyDecoded) {
  const struct {
    const char* name;
    std::string image;
    const char* data;
  } cases[] = {
      // {"packageName":"P"} in Base64, split over lines as property lists write it.
      {"the string right after the key, split over lines",
       DiskImage(Plist("<key>Other</key><string>x</string><key>PackageData</key>"
                       "<string>eyJwYWNrYWdlTmFtZSI6\n\tIlAifQ==</string>")),
       "{\"packageName\":\"P\"}"},
      {"a value that is not a string is passed over for the next string of the list",
       DiskImage(Plist("<key>PackageData</key><data>AAAA</data><key>Next</key><string>TmV4dA==</string>")), "Next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnDiskImage(c.image);
    std::string data;
    ASSERT_TRUE(FWBSUtilsMac::getEmbeddedPackageData(bundle_->app(), data));
    EXPECT_EQ(c.data, data);
  }
}

// Each image breaks one step of the way to the data: the key, the string, its end tag, the length,
// the offset or the trailer itself. In the offset case the trailer names 13 + 2^30, far behind the
// end of a file of less than a kilobyte.
TEST_F(EmbeddedPackageTest, ImagesWithoutUsableDataGiveNothing) {
  const struct {
    const char* name;
    std::string image;
  } cases[] = {
      {"no PackageData key", DiskImage(Plist("<key>Other</key><string>eA==</string>"))},
      {"no string after the key", DiskImage(Plist("<key>PackageData</key><data>AAAA</data>"))},
      {"unterminated string", DiskImage(Plist("<key>PackageData</key><string>eA=="))},
      {"trailer points beyond the file", DiskImage(Plist("<key>PackageData</key><string>eA==</string>"), 0, 4096)},
      {"offset beyond the file", DiskImage(Plist("<key>PackageData</key><string>eA==</string>"), 1u << 30)},
      {"shorter than a trailer", "tiny"},
  };
  for (const auto& c : cases) {
    OnDiskImage(c.image);
    // A failed read must leave the caller's string alone, so it is seeded with a marker and
    // compared after the call.
    std::string data = "unchanged";
    EXPECT_FALSE(FWBSUtilsMac::getEmbeddedPackageData(bundle_->app(), data)) << c.name;
    EXPECT_EQ("unchanged", data) << c.name;
  }
}

TEST_F(EmbeddedPackageTest, InstallerOutsideVolumesHasNoPackageDescription) {
  BundleFixture bundle(sandbox_, "Users/u/Downloads");
  bool asked = false;
  // The hook would report success if it were called, so the lookup can be absent for one reason
  // alone: the app's folder is not under Volumes.
  bootstrap_seams::DiskImages().dmgPathFromMountPath = [&asked](const std::string&, std::string&) {
    asked = true;
    return true;
  };
  kivo::test::SinkRecorder log;
  std::string data;
  EXPECT_FALSE(FWBSUtilsMac::getEmbeddedPackageData(bundle.app(), data));
  EXPECT_FALSE(asked);
  EXPECT_TRUE(log.contains("Unable to find self DMG path for App " + bundle.app())) << log.all();
}

TEST_F(EmbeddedPackageTest, SelfImageLookupIsTheFallback) {
  BundleFixture bundle(sandbox_, "elsewhere");
  const std::string image = sandbox_.base() + "/self.dmg";
  BundleFixture::Write(image, DiskImage(Plist("<key>PackageData</key><string>U2VsZg==</string>")));
  // Answers just for an empty source, which pins how the fallback asks for the image the installer
  // itself came from. The folder "elsewhere" keeps the mount lookup out of play.
  bootstrap_seams::DiskImages().selfDmgPath = [image](const std::string& source, std::string& dmg, std::string&) {
    if (!source.empty()) return false;
    dmg = image;
    return true;
  };
  std::string data;
  ASSERT_TRUE(FWBSUtilsMac::getEmbeddedPackageData(bundle.app(), data));
  EXPECT_EQ("Self", data);
}

// The whole road with the real disk-image tool: an image made with a package description, attached
// under the root's /Volumes, and an installer started from it.
TEST_F(EmbeddedPackageTest, InstallerStartedFromAnAttachedImageFindsItsPackageDescription) {
  const std::string tool = std::string(KIVO_BINARY_DIR) + "/tools/kivo_hdiutil/kivo_hdiutil";
  // The tool path outlives this test unless it is put back, which the last line does with an empty
  // path.
  kivo::SetDiskImageToolPath(tool);
  const std::string source = sandbox_.base() + "/image-src";
  BundleFixture::Write(source + "/Install.app/Contents/MacOS/Install", "#!/bin/sh\n");
  // The ampersand has a meaning of its own in XML, so this text comes back unchanged only if the
  // tool and the reader agree on how the description is wrapped in the property list.
  const std::string json = R"({"packageName":"Design & Web","packageId":"p-7"})";
  BundleFixture::Write(sandbox_.base() + "/package.json", json);
  const std::string image = sandbox_.base() + "/Package.dmg";
  // The exit status starts at 1, so a launch that never fills it in fails the check for 0.
  unsigned long error = 0, status = 1;
  int reserved = 0;
  ASSERT_TRUE(KivoUtils::ProcessUtils::LaunchProcess(
      tool, {"create", "-srcfolder", source, "-volname", "Package", "-packagedata", sandbox_.base() + "/package.json", image},
      error, true, status, false, reserved));
  ASSERT_EQ(0u, status);

  std::string mounted;
  bool here = false;
  ASSERT_TRUE(KivoUtils::FileUtils::MountDmgAtPath(image, "/Volumes/Package", mounted, false, here));
  // Makes the process appear to run from inside the mounted image, so the app path and the mount
  // folder are derived from it as in a real start.
  kivo::platform::SetExecutablePathOverride(mounted + "/Install.app/Contents/MacOS/Install");
  std::string self, data;
  ASSERT_TRUE(FWBSUtilsMac::getSelfAppPath(self));
  EXPECT_TRUE(FWBSUtilsMac::getEmbeddedPackageData(self, data));
  EXPECT_EQ(json, data);
  // The override is cleared before the image is unmounted, so that it does not go on naming an
  // executable that is no longer there.
  kivo::platform::SetExecutablePathOverride("");
  EXPECT_TRUE(KivoUtils::FileUtils::UnmountDmgAtPath(mounted));
  kivo::SetDiskImageToolPath("");
}

// ---- Alerts, free space, screen scale ----

TEST_F(BootstrapUtilsTest, SilentAlertIsOneLineOnStandardOutputElseAWindowHeadedError) {
  const struct {
    const char* name;
    bool silent;
    const char* message;
    const char* standardOutput;
    bool window;  // else no window is shown at all
  } cases[] = {
      {"silent: exactly one line on standard output", true, "The installation cannot continue.",
       "The installation cannot continue.\n", false},
      {"with a window: nothing on standard output", false, "Disk full", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int shown = 0;
    std::string header, message;
    // Counts the calls as well as keeping the words, so a second window for one alert would be
    // noticed, and so would a window in a silent run.
    bootstrap_seams::Alert() = [&](const std::string& h, const std::string& m) {
      ++shown;
      header = h;
      message = m;
    };
    testing::internal::CaptureStdout();
    FWBSUtilsMac::showErrorAlert(c.silent, c.message);
    EXPECT_EQ(c.standardOutput, testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.window ? 1 : 0, shown);
    if (c.window) {
      EXPECT_EQ("Error", header);
      EXPECT_EQ(c.message, message);
    }
  }
}

// A start-up alert waits for its answer; an interrupt or termination request (held while the run
// starts, as main holds it) closes the dialog and the alert returns, instead of the run waiting on.
TEST_F(BootstrapUtilsTest, AnInterruptClosesAStartupAlertThatWaitsForItsAnswer) {
  // Declared first, so that the signals are held before the alert thread starts and before SIGTERM
  // is sent. With the default action in place that signal would end the whole test process.
  const kivo::test::HeldQuitSignals held;
  const std::string shown = sandbox_.base() + "/shown";
  const std::string dialog = sandbox_.base() + "/bin/zenity";
  ASSERT_EQ(::mkdir((sandbox_.base() + "/bin").c_str(), 0755), 0);
  {
    std::ofstream out(dialog);
    // The script writes its process id to a side file and then renames it, so whoever sees the
    // final name finds the complete id in it. Afterwards it sleeps 12000 times 0.05 seconds, at
    // least 600 seconds, far longer than the 60 seconds the test waits.
    out << "#!/bin/sh\necho $$ > '" << shown << ".part'\nmv '" << shown << ".part' '" << shown
        << "'\nn=0; while [ $n -lt 12000 ]; do sleep 0.05; n=$((n+1)); done\n";
  }
  ASSERT_EQ(::chmod(dialog.c_str(), 0755), 0);
  // A display has to be set, because without one the alert goes to standard output and no dialog
  // program is started.
  const kivo::test::ScopedEnv display("DISPLAY", ":59");
  bootstrap_seams::AlertProgram() = dialog;
  // Atomic because the alert thread sets it while the test thread polls it.
  std::atomic<bool> returned{false};
  std::thread alert([&returned] {
    bootstrap_seams::Alert()("Error", "The installation cannot continue.");
    returned = true;
  });
  // Polls every 20 milliseconds for up to 60 seconds. The condition is asked once more after the
  // loop, so a change during the last sleep still counts.
  const auto waitFor = [](const std::function<bool()>& done) {
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !done() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  const bool opened = waitFor([&] { return KivoUtils::FileUtils::PathExists(shown); });
  // Zero means that no id was read. It must not reach kill(), where 0 addresses the caller's whole
  // process group; the guard below and the assertion on `opened` keep it away.
  pid_t pid = 0;
  if (opened) {
    std::ifstream in(shown);
    in >> pid;
    ::kill(::getpid(), SIGTERM);
  }
  const bool closed = opened && waitFor([&] { return returned.load(); });
  if (!closed && pid > 0) ::kill(pid, SIGKILL);  // the alert would wait for its ten minutes
  // The join has to come before the first assertion that can leave the test, since destroying a
  // joinable std::thread ends the process. Killing a dialog that stayed open, just above, is what
  // lets this join finish early.
  alert.join();
  ASSERT_TRUE(opened) << "the dialog was not shown";
  EXPECT_TRUE(closed) << "the alert waits for its answer after the signal";
  // Signal 0 sends nothing and just asks whether the process exists. An ended process that nobody
  // has waited for still exists in this sense, so the check also requires that the dialog was
  // reaped.
  EXPECT_EQ(::kill(pid, 0), -1) << "the dialog is left";
  bootstrap_seams::ResetAll();
}

// Writes an executable script (0755) that runs `body` with /bin/sh.
void WriteScript(const std::string& path, const std::string& body) {
  // The stream is a temporary, closed at the end of this statement. The text is therefore on disk
  // before the mode changes, and no writer is left, which matters because Linux refuses to execute
  // a file that is open for writing.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Returns the bytes as they are; a file that cannot be opened gives an empty string, so a missing
// report shows up as a failed comparison.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A run as root for a user who asked for it (SUDO_UID set and the user's DISPLAY kept, as sudo leaves
// them) shows a failed start-up check's alert on that user's display as that user: the dialog runs
// with all of the user's ids, in a session of its own that cannot reach root's terminal, in the
// user's home (or "/"), with the user's HOME, USER and LOGNAME and nothing of root's session or
// credentials; so does the window tool that brings it to the front. Root at a console of its own
// (no SUDO_UID) shows it as itself; root for a user id the user database does not know shows no
// dialog (whose display it holds cannot be told).
TEST_F(BootstrapUtilsTest, AsRootTheAlertRunsAsTheUserWhoAskedForTheRunInASessionOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the dialog as another user";
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  const passwd* entry = ::getpwnam("nobody");
  ASSERT_NE(entry, nullptr);
  // getpwnam returns a record that later lookups may overwrite, so the home and the name are
  // copied at once.
  const std::string passwdHome = entry->pw_dir, passwdName = entry->pw_name;
  // The dialog script lies in the sandbox, and another user needs read and search rights on that
  // folder to reach it.
  ASSERT_EQ(::chmod(sandbox_.base().c_str(), 0755), 0);
  // The dialog and the window tool write their reports as the user.
  const std::string shared = sandbox_.base() + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  // The mode given to mkdir is cut by the umask, for example from 0777 to 0755 with a umask of
  // 022, and the other user could then write no report. chmod is not subject to the umask.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string dialog = sandbox_.base() + "/dialog", arguments = shared + "/arguments";
  const std::string dialogReport = shared + "/dialog", toolReport = shared + "/tool";
  // Writes one argument per line and then replaces the shell by the reporting program. Thanks to
  // exec the report describes the very process that was started as the dialog, with the same
  // process id, session and user ids.
  WriteScript(dialog, "printf '%s\\n' \"$@\" > '" + arguments + "'\nexec '" + kivo::test::SurroundingsProgram() +
                          "' surroundings '" + dialogReport + "'\n");
  bootstrap_seams::AlertProgram() = dialog;
  // The same reporting program plays the window tool. It is started without a script around it, so
  // it learns the place of its report from KIVO_PEER_REPORT, which is set below.
  KivoUtils::ProcessUtils::SetWindowToolForTesting(kivo::test::SurroundingsProgram());
  KivoUtils::ProcessUtils::SetWindowSearchTimeForTesting(std::chrono::milliseconds(100));
  using kivo::test::ScopedEnv;
  const ScopedEnv display("DISPLAY", ":kivo-test"), wayland("WAYLAND_DISPLAY", nullptr);
  const ScopedEnv toolReports("KIVO_PEER_REPORT", toolReport.c_str());
  // Removed so that SUDO_UID is the one variable that differs between the cases and nothing else
  // in the surroundings names a user.
  const ScopedEnv pkexec("PKEXEC_UID", nullptr), named("KIVO_CONSOLE_USER", nullptr);
  // Root's own session, credentials and search path.
  const ScopedEnv home("HOME", "/root"), user("USER", "root"), password("KIVO_PROXY_PASSWORD", "S3cret");
  // These values, like the password above and the token below, are planted: they belong to root's
  // session and must be absent from what the dialog and the window tool report.
  const ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/0"), bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
  const ScopedEnv token("ZARVO_DEPLOY_TOKEN", "zarvo-demo-token-7781"), path("PATH", "/root/kivo-tools/bin:/usr/bin:/bin");
  kivo::platform::SetConsoleUserOverride(std::nullopt);  // the console user as the environment names it
  const std::string message = "The installation cannot continue as the installer file may be damaged.";
  struct Case {
    const char* what;
    const char* sudoUid;  // null: root at its own console
    uid_t runsAs;
  };
  // The table of cases keeps bare pointers into this string and into unknownUid, so both need
  // names and must live as long as the loop.
  const std::string nobodysUid = std::to_string(nobody->uid);
  uid_t unknown = 2000000000;
  while (kivo::platform::LookupUser(unknown)) ++unknown;
  const std::string unknownUid = std::to_string(unknown);
  // The highest uid_t value, which system calls such as chown reserve for "no id", so it cannot be
  // mistaken for a real user in the table.
  constexpr uid_t kNotShown = static_cast<uid_t>(-1);
  const Case cases[] = {
      {"sudo for an unprivileged user", nobodysUid.c_str(), nobody->uid},
      {"root at its own console", nullptr, 0},
      {"sudo for a user id nobody has", unknownUid.c_str(), kNotShown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reports of the case before would otherwise pass for those of this one, and the case in which
    // no dialog may run would find them.
    for (const std::string& file : {arguments, dialogReport, toolReport}) ::unlink(file.c_str());
    const ScopedEnv sudo("SUDO_UID", c.sudoUid);
    // Shown by a process that holds a terminal, as a run started from root's shell is.
    const kivo::test::TerminalSessionRun run = kivo::test::InSessionWithTerminal([&] {
      FWBSUtilsMac::showErrorAlert(false, message);
      return 0;
    });
    ASSERT_EQ(run.code, 0);
    // For an unknown user all three files must be missing: neither the dialog script, nor the
    // report it ends in, nor the window tool may have run.
    if (c.runsAs == kNotShown) {
      for (const std::string& file : {arguments, dialogReport, toolReport}) {
        struct stat st {};
        EXPECT_NE(::stat(file.c_str(), &st), 0) << file << ": the dialog ran";
      }
      continue;
    }
    // Compares the complete list, so an additional option or another order fails too. The option
    // --no-markup keeps zenity from reading the message as markup.
    EXPECT_EQ(ReadText(arguments), "--error\n--no-markup\n--title=Error\n--text=" + message + "\n");
    const std::string uid = std::to_string(c.runsAs);
    const kivo::test::Surroundings shown = kivo::test::ReadSurroundings(dialogReport, std::chrono::seconds(0));
    const kivo::test::Surroundings tool = kivo::test::ReadSurroundings(toolReport, std::chrono::seconds(0));
    ASSERT_FALSE(shown.empty()) << "the dialog did not run";
    ASSERT_FALSE(tool.empty()) << "the window tool did not run";
    // The fact lists three user ids, and all must be the expected one, as in "65534 65534 65534".
    // A process that had switched just its effective id would show root's id among them.
    EXPECT_EQ(shown.fact("uid"), uid + " " + uid + " " + uid);
    EXPECT_EQ(tool.fact("uid"), uid + " " + uid + " " + uid) << "the window tool";
    // Root at its own console keeps its own surroundings, so the checks on session, home and
    // variables apply to the switched user alone.
    if (c.runsAs == 0) continue;
    for (const kivo::test::Surroundings* started : {&shown, &tool}) {
      SCOPED_TRACE(started == &shown ? "the dialog" : "the window tool");
      EXPECT_NE(started->fact("sid"), std::to_string(run.session)) << "it stays in root's session";
      // A process whose session id equals its own id leads that session, which is what setsid()
      // gives. Together with the line above this shows a new session and not merely another one.
      EXPECT_EQ(started->fact("sid"), started->fact("pid"));
      // ENXIO is the error for opening the controlling terminal in a process that has none.
      EXPECT_EQ(started->fact("ttyerrno"), std::to_string(ENXIO)) << "it can open root's terminal";
      EXPECT_TRUE(started->fact("cwd") == passwdHome || started->fact("cwd") == "/") << started->fact("cwd");
      // PATH is expected to be a fixed list and not the one set above, whose first folder belongs
      // to root. DISPLAY is the one value here that comes over unchanged from the surroundings.
      const std::map<std::string, std::string> expected = {{"HOME", passwdHome},
                                                           {"USER", passwdName},
                                                           {"LOGNAME", passwdName},
                                                           {"DISPLAY", ":kivo-test"},
                                                           {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
      for (const auto& [name, value] : expected) {
        // Looks the name up before reading it, because at() throws for a missing variable; the
        // failure then reads "(none)" and the loop goes on.
        EXPECT_EQ(started->variables.count(name) != 0 ? started->variables.at(name) : "(none)", value) << name;
      }
      for (const char* name : {"KIVO_PROXY_PASSWORD", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "ZARVO_DEPLOY_TOKEN",
                               "SUDO_UID"}) {
        EXPECT_EQ(started->variables.count(name), 0u) << name << " was passed on";
      }
    }
  }
  // The tool path and the search time are put back here, as the fixture's reset is not relied on
  // for them.
  KivoUtils::ProcessUtils::SetWindowToolForTesting("");
  KivoUtils::ProcessUtils::SetWindowSearchTimeForTesting(std::chrono::milliseconds(0));
}

// The dialog program is named by its absolute path: a name alone is never looked up through PATH,
// where a folder early in it may hold any program of that name. The message then goes to standard
// output, and so it does without a display.
TEST_F(BootstrapUtilsTest, TheAlertsDialogRunsOnlyFromItsAbsolutePathOnADisplay) {
  const std::string folder = sandbox_.base() + "/bin", mark = sandbox_.base() + "/ran";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  WriteScript(folder + "/zenity", ": > '" + mark + "'\n");
  using kivo::test::ScopedEnv;
  const ScopedEnv path("PATH", (folder + ":/usr/bin:/bin").c_str()), wayland("WAYLAND_DISPLAY", nullptr);
  struct Case {
    const char* what;
    const char* display;
    std::string program;
  } cases[] = {
      {"a name alone", ":kivo-test", "zenity"},
      {"no display", nullptr, folder + "/zenity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(mark.c_str());
    const ScopedEnv display("DISPLAY", c.display);
    bootstrap_seams::AlertProgram() = c.program;
    testing::internal::CaptureStdout();
    bootstrap_seams::Alert()("Error", "Disk full");
    // Without a dialog the heading and the message are joined into one line, unlike the silent
    // alert, which prints the message alone.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Disk full\n");
    struct stat st {};
    EXPECT_NE(::stat(mark.c_str(), &st), 0) << "a dialog program ran";
  }
  bootstrap_seams::ResetAll();
  // Checked after the reset: the default program is itself an absolute path and so meets the rule
  // tested above.
  EXPECT_EQ(bootstrap_seams::AlertProgram(), "/usr/bin/zenity");
}

TEST_F(BootstrapUtilsTest, FreeSpace) {
  // A marker for "not written". The measured cases rely on the disk not having exactly 7 bytes
  // free.
  constexpr uint64_t kUntouched = 7;
  // Two rules are kept apart here. Too little space still reports the measured amount, while a
  // volume that cannot be measured fails even when 0 bytes are required and leaves the caller's
  // number alone.
  const struct {
    const char* name;
    std::string path;
    uint64_t required;
    bool enough;
    bool measured;  // else the free space is left as it was
  } cases[] = {
      {"nothing required", sandbox_.base(), 0, true, true},
      {"more than any disk holds", sandbox_.base(), UINT64_MAX, false, true},
      {"no such volume", sandbox_.base() + "/no/such/volume", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t free = kUntouched;
    EXPECT_EQ(c.enough, FWBSUtilsMac::hasFreeSpace(c.path, c.required, free));
    if (c.measured) {
      EXPECT_GT(free, 0u);
      EXPECT_NE(kUntouched, free);
    } else {
      EXPECT_EQ(kUntouched, free);
    }
  }
}

TEST_F(BootstrapUtilsTest, ScreenScaleFactor) {
  // The fractional factor is included to show that the value is passed on and not rounded to a
  // whole number.
  for (double scale : {1.0, 2.0, 1.5}) {
    kivo::platform::PlatformProfile profile;
    profile.screenScale = scale;
    kivo::platform::SetPlatformProfile(profile);
    EXPECT_FLOAT_EQ(static_cast<float>(scale), FWBSUtilsMac::getScreenScaleFactor());
  }
}

// ---- Console user ----

TEST_F(BootstrapUtilsTest, SwitchToConsoleUserChangesNothingForTheSameUser) {
  const uid_t before = geteuid();
  auto self = kivo::platform::LookupUser(before);
  ASSERT_TRUE(self.has_value());
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(*self));
  {
    SwitchToConsoleUser as;
    EXPECT_TRUE(as.ok());
    EXPECT_EQ(before, geteuid());
  }
  EXPECT_EQ(before, geteuid());
  // An override that holds an empty optional says that there is no console user. This differs from
  // the plain nullopt used elsewhere, which hands the question back to the surroundings.
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>());
  {
    SwitchToConsoleUser none;  // no console user
    EXPECT_TRUE(none.ok());
    EXPECT_EQ(before, geteuid());
  }
}

TEST_F(BootstrapUtilsTest, SwitchToConsoleUserActsAsThatUserForItsScope) {
  const uid_t before = geteuid();
  kivo::platform::ConsoleUser other;
  other.name = "kivo-test-other";
  // Picks an id that differs from the current one: root and ordinary users get 65534, and a
  // process that already runs as 65534 gets 65533. With equal ids there would be nothing to switch
  // and the test would prove nothing.
  other.uid = before == 0 ? 65534 : (before == 65534 ? 65533 : 65534);
  other.gid = other.uid;
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(other));
  {
    SwitchToConsoleUser as;
    // Which half runs depends on who started the tests. Both end with the same check after the
    // scope, so a refused switch must leave the process unchanged as well.
    if (before == 0) {
      EXPECT_TRUE(as.ok());
      EXPECT_EQ(other.uid, geteuid());
    } else {
      // Without the right to switch the process stays itself and says so.
      EXPECT_FALSE(as.ok());
      EXPECT_EQ(before, geteuid());
    }
  }
  EXPECT_EQ(before, geteuid());
}

// The switch is the calling thread's alone: while one thread acts as the console user (its user id,
// its group id and its supplementary groups), the process's other threads keep root's ids; after the
// scope the thread is root again with its own groups.
TEST_F(BootstrapUtilsTest, SwitchToConsoleUserSwitchesTheCallingThreadAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(*nobody));
  struct Ids {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
  };
  auto current = [] {
    // A call with size 0 returns the number of groups, which sizes the list; the second call on
    // the next line fills it. The max() turns the -1 of a failure into an empty list instead of a
    // huge size.
    Ids ids{geteuid(), getegid(), std::vector<gid_t>(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)))};
    ids.groups.resize(static_cast<size_t>(std::max(getgroups(static_cast<int>(ids.groups.size()), ids.groups.data()), 0)));
    // The order of supplementary groups is not guaranteed, so the lists are sorted before they are
    // compared.
    std::sort(ids.groups.begin(), ids.groups.end());
    return ids;
  };
  const Ids before = current();
  // Guards both flags and the recorded ids while the two threads take turns: the holder switches
  // and reports, the test thread looks at its own ids, and then the holder leaves its scope.
  std::mutex mutex;
  std::condition_variable changed;
  bool switched = false, released = false;
  bool ok = false;
  Ids inside, after;
  std::thread holder([&] {
    {
      SwitchToConsoleUser as;
      std::unique_lock<std::mutex> lock(mutex);
      ok = as.ok();
      inside = current();
      switched = true;
      changed.notify_all();
      // Waiting gives up the mutex, which lets the test thread in while this one still acts as the
      // other user. The limit of 10 seconds keeps a failure from hanging the run.
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    }
    std::lock_guard<std::mutex> lock(mutex);
    after = current();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // An expectation and not an assertion, because leaving the test at this point would skip the
    // join of the running thread.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return switched; }));
    // Linux keeps user and group ids per thread, while the C library's seteuid changes those of
    // all threads. A switch made that way would be visible here.
    const Ids meanwhile = current();
    EXPECT_EQ(meanwhile.uid, 0u) << "the switch reached another thread";
    EXPECT_EQ(meanwhile.gid, before.gid);
    EXPECT_EQ(meanwhile.groups, before.groups);
    released = true;
    changed.notify_all();
  }
  // After the join the holder can no longer write, so its results are read below without the
  // mutex.
  holder.join();
  kivo::platform::SetConsoleUserOverride(std::nullopt);

  EXPECT_TRUE(ok);
  EXPECT_EQ(inside.uid, nobody->uid);
  EXPECT_EQ(inside.gid, nobody->gid);
  EXPECT_TRUE(std::find(inside.groups.begin(), inside.groups.end(), nobody->gid) != inside.groups.end());
  // Supplementary groups survive a change of user and group id unless they are replaced, and would
  // leave root's group rights in force during the switch.
  EXPECT_TRUE(std::find(inside.groups.begin(), inside.groups.end(), 0u) == inside.groups.end())
      << "root's group stays with the thread";
  EXPECT_EQ(after.uid, 0u);
  EXPECT_EQ(after.gid, before.gid);
  EXPECT_EQ(after.groups, before.groups);
  EXPECT_EQ(geteuid(), 0u);
}

// ---- Reachability, code signature, user agent ----

TEST_F(BootstrapUtilsTest, ReachabilityAsksTheDeploymentsPageWithTheProxyCredentials) {
  DeploymentConfig::Set(DeploymentConfig::kReachabilityURL, "https://127.0.0.1:9/home");
  std::string url, user, password;
  int32_t timeout = 0;
  // Takes the place of the network request and keeps its arguments. The odd result 190 shows that
  // the hook's code is handed back as it is.
  bootstrap_seams::Reachability() = [&](const std::string& u, const std::string& n, const std::string& p, int32_t t) {
    url = u;
    user = n;
    password = p;
    timeout = t;
    return 190;
  };
  EXPECT_EQ(190, FWBSUtils::checkInternetConnection("proxyuser", "proxy-pass"));
  EXPECT_EQ("https://127.0.0.1:9/home", url);
  EXPECT_EQ("proxyuser", user);
  EXPECT_EQ("proxy-pass", password);
  EXPECT_EQ(60, timeout);
}

TEST_F(BootstrapUtilsTest, ReachabilityAgainstALoopbackServer) {
  httplib::Server server;
  server.Get("/up", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The port is bound before this thread starts, so its number is already known; the loop below
  // gives the server about 5 seconds to begin serving.
  std::thread thread([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(server.is_running());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  DeploymentConfig::Set(DeploymentConfig::kReachabilityURL, base + "/up");
  EXPECT_EQ(0, FWBSUtils::checkInternetConnection("", ""));
  // An answer with an error status is returned as that status, here 503, while a successful answer
  // gives 0.
  DeploymentConfig::Set(DeploymentConfig::kReachabilityURL, base + "/gone");
  EXPECT_EQ(503, FWBSUtils::checkInternetConnection("", ""));
  server.stop();
  thread.join();
  // The same address that gave 0 before must now give something else, so the earlier result came
  // from a real request. The exact code is left open.
  DeploymentConfig::Set(DeploymentConfig::kReachabilityURL, base + "/up");
  EXPECT_NE(0, FWBSUtils::checkInternetConnection("", ""));  // nobody listens any more
}

TEST_F(BootstrapUtilsTest, CodeSignatureIsCheckedOnlyForExistingFiles) {
  std::vector<std::string> checked;
  // Approves whatever it is asked about, so a false result can come only from the check for
  // existence made before it. The list of paths then shows that neither the missing file nor the
  // empty path got this far.
  bootstrap_seams::CodeSignature() = [&checked](const std::string& path) {
    checked.push_back(path);
    return true;
  };
  const std::string file = sandbox_.base() + "/lib.dylib";
  BundleFixture::Write(file, "ELF");
  EXPECT_FALSE(FWBSUtils::isSignedByZubro(sandbox_.base() + "/missing.dylib"));
  EXPECT_FALSE(FWBSUtils::isSignedByZubro(""));
  EXPECT_TRUE(FWBSUtils::isSignedByZubro(file));
  EXPECT_EQ(std::vector<std::string>{file}, checked);

  // Drops the approving hook, so the same file now goes through the default check.
  bootstrap_seams::ResetAll();
  EXPECT_FALSE(FWBSUtils::isSignedByZubro(file));  // an unsigned file
}

// The agent names the system by exactly two parts of its version: "10.15.7" loses its third part,
// and "12" is filled up to "12.0".
TEST_F(BootstrapUtilsTest, UserAgentPresentsTheInstallerAsOnItsOriginalPlatform) {
  const struct {
    const char* os;
    const char* agent;
  } cases[] = {{"10.15.7", "Nimbrel/5.6.0.788/Mac-10.15"}, {"11.2.3", "Nimbrel/5.6.0.788/Mac-11.2"},
               {"12", "Nimbrel/5.6.0.788/Mac-12.0"}};
  for (const auto& c : cases) {
    kivo::platform::PlatformProfile profile;
    profile.osVersion = c.os;
    kivo::platform::SetPlatformProfile(profile);
    EXPECT_EQ(c.agent, zubro::Nimbrel::HTTPUserAgent::getHTTPUserAgentForREZ()) << c.os;
  }
}

// ---- Bundle file names in either case ----

TEST_F(BootstrapUtilsTest, BundleFilesAreFoundIgnoringCaseWithinTheirFolder) {
  // The file sub/driver.xml matches one request letter for letter but lies in a subfolder, so it
  // must not be chosen. Between the two candidates of the third case byte order decides: 'R'
  // (0x52) sorts before 'r' (0x72), which puts DRIVER.XML first.
  const struct {
    const char* name;
    std::vector<std::string> files;  // under the case's products folder
    const char* asked;
    bool found;
    const char* path;  // what the asked path becomes (unchanged when nothing is found)
  } cases[] = {
      {"another case of the name", {"Driver.xml", "sub/driver.xml"}, "driver.xml", true, "Driver.xml"},
      {"the exact name", {"Driver.xml", "sub/driver.xml"}, "Driver.xml", true, "Driver.xml"},
      {"two names differing in case: the first in byte order",
       {"Driver.xml", "sub/driver.xml", "DRIVER.XML"},
       "driver.xml",
       true,
       "DRIVER.XML"},
      {"no such file", {"Driver.xml"}, "SuiteInfo.xml", false, "SuiteInfo.xml"},
      {"no such folder", {"Driver.xml", "sub/driver.xml"}, "missing/driver.xml", false, "missing/driver.xml"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, because files left by the case before could change which name is
    // found.
    const std::string products = sandbox_.base() + "/products" + std::to_string(n++);
    for (const std::string& file : c.files) BundleFixture::Write(products + "/" + file, "D " + file);
    // Both input and result: a match rewrites the last part to the name on disk, and without a
    // match the path stays as it was asked.
    std::string path = products + "/" + c.asked;
    EXPECT_EQ(c.found, FWBSUtils::findBundleFile(path));
    EXPECT_EQ(products + "/" + c.path, path);
  }
}

}  // namespace
