// Platform utilities: folders, identifiers, cipher, OS facts, process launch and dates.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/ConsoleUser.h"
#include "platform/Settings.h"
#include "platform/Profile.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/FileLocations.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/storage/HashGenerator.h"
#include "support/SigninSandbox.h"

using namespace zubro::vek::internal;
using kivo::test::SigninSandbox;

namespace {

// Fixture for tests that start from a folder tree of their own: a new sandbox is built with the
// fixture object for each test, so folders and files left by one test are not found by the next.
// State set through static calls, such as the machine identifier path, lives outside the object
// and has to be reset by hand.
struct OSUtilsTest : public ::testing::Test {
  SigninSandbox sandbox;
  // The path is held behind a static setter and would outlive the fixture; SerialHashAndUserGuid
  // leaves it pointing at a file that does not exist.
  void TearDown() override { OSUtils::SetMachineIdFileForTesting(""); }
  // Puts the shebang line before the body and gives the file the owner's execute right, because
  // CreateNewProcess starts the file itself rather than handing it to a shell. Reusing a name
  // replaces the earlier script.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = sandbox.base() + "/" + name;
    SigninSandbox::Write(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0700);
    return path;
  }
};

TEST_F(OSUtilsTest, FoldersLieInTheConsoleUsersHome) {
  std::string logs, data, support, common;
  ASSERT_EQ(0, OSUtils::GetLogFolderPath(logs));
  EXPECT_EQ(sandbox.home() + "/Library/Logs/Vek", logs);
  // The test made no such folder, so a successful stat shows that asking for the path also creates
  // it. The mask 07777 drops the file type but keeps the set-id and sticky bits, so the comparison
  // covers every permission bit.
  struct stat st {};
  ASSERT_EQ(0, ::stat(logs.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  ASSERT_EQ(0, OSUtils::GetUserDataFolderPath(data));
  EXPECT_EQ(sandbox.home() + "/Library/Vek", data);
  ASSERT_EQ(0, OSUtils::GetUserAppSupportFolderPath(support));
  EXPECT_EQ(sandbox.home() + "/Library/Application Support", support);
  ASSERT_EQ(0, OSUtils::GetCommonAppSupportFolderPath(common));
  // This path lies under the system root instead of the home folder, and it is the one here that
  // ends in a slash; callers appending a name must not add another.
  EXPECT_EQ(sandbox.root() + "/Library/Application Support/Zubro/", common);
  std::string flags, notification;
  ASSERT_EQ(0, OSUtils::GetSandboxedFolderPath(flags));
  EXPECT_EQ(sandbox.home() + "/Library/Group Containers/" + OSUtils::kAppGroup + "/licflags", flags);
  // The group container folder has to exist once its path is returned. For the notification file
  // below, the path alone is compared, built on this same folder.
  EXPECT_TRUE(FileSystemUtils::DirectoryExists(flags));
  ASSERT_EQ(0, OSUtils::GetNotificationFilePath(notification));
  EXPECT_EQ(flags + "/.zubrolicnotificationV2", notification);
}

TEST_F(OSUtilsTest, SandboxFoldersAreTheUsersAlone) {
  const mode_t previous = ::umask(0);  // the modes asked for, not what a umask leaves of them
  std::string flags;
  const int status = OSUtils::GetSandboxedFolderPath(flags);
  ::umask(previous);
  // The umask is already restored here because it belongs to the whole process, and a failing
  // ASSERT leaves the test at once; the other order could leave later tests with a umask of 0.
  ASSERT_EQ(0, status);
  const std::string groups = sandbox.home() + "/Library/Group Containers";
  // One call makes all three levels, so the private mode is checked on the intermediate folders as
  // well as on the last one.
  for (const std::string& folder : {groups, groups + "/" + OSUtils::kAppGroup, flags}) {
    struct stat st {};
    // lstat looks at the entry itself: a link to a folder would fail the S_ISDIR check, where stat
    // would follow it and pass.
    ASSERT_EQ(0, ::lstat(folder.c_str(), &st)) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(0700u, st.st_mode & 07777) << folder;
  }
}

TEST_F(OSUtilsTest, DataFolderFailsWhenLibraryCannotBeMade) {
  // A file where the "Library" folder belongs.
  SigninSandbox::Write(sandbox.home() + "/Library", "");
  // A marker value, to show that a failing call leaves the caller's string alone. Both folders lie
  // below "Library", so the plain file in its place makes both calls fail.
  std::string out = "unchanged";
  EXPECT_EQ(1, OSUtils::GetUserDataFolderPath(out));
  EXPECT_EQ(1, OSUtils::GetLogFolderPath(out));
  EXPECT_EQ("unchanged", out);
}

TEST_F(OSUtilsTest, SerialHashAndUserGuid) {
  const std::string idFile = sandbox.base() + "/machine-id";
  // The file ends in a line break but the expected hash is taken over the 32 digits alone, so the
  // reader has to strip it before hashing.
  SigninSandbox::Write(idFile, "0123456789abcdef0123456789abcdef\n");
  OSUtils::SetMachineIdFileForTesting(idFile);
  std::string serial, expected, guid;
  ASSERT_EQ(0, OSUtils::GetMachineSerialHash(serial));
  HashGenerator().GenerateHash(kHashSha256, "0123456789abcdef0123456789abcdef", expected);
  EXPECT_EQ(expected, serial);

  // Fixes the user name so that the expected identifier can be worked out; the home folder stays
  // the sandbox's.
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(
      kivo::platform::ConsoleUser{"kskt", ::getuid(), ::getgid(), sandbox.home()}));
  ASSERT_EQ(0, OSUtils::GetOSUserGuid(guid));
  // The identifier is the SHA-256 of the name followed directly by the serial hash, with no
  // separator. Changing either part or their order changes the identifier of existing users.
  HashGenerator().GenerateHash(kHashSha256, "kskt" + serial, expected);
  EXPECT_EQ(expected, guid);

  // Without a serial number: the fallback, and the user identifier built on it.
  OSUtils::SetMachineIdFileForTesting(sandbox.base() + "/missing");
  // A missing machine identifier is not reported as an error: the status stays 0 and callers can
  // recognise the case by the fallback value alone.
  ASSERT_EQ(0, OSUtils::GetMachineSerialHash(serial));
  EXPECT_EQ(OSUtils::kSerialHashFallback, serial);
  ASSERT_EQ(0, OSUtils::GetOSUserGuid(guid));
  HashGenerator().GenerateHash(kHashSha256, std::string("kskt") + OSUtils::kSerialHashFallback, expected);
  EXPECT_EQ(expected, guid);
  // Without a console user: the second fallback.
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>());
  ASSERT_EQ(0, OSUtils::GetOSUserGuid(guid));
  EXPECT_EQ(OSUtils::kUserGuidFallback, guid);
  // The fallback keeps the form of a real identifier, 64 lower-case hexadecimal digits for 256
  // bits, so code that checks the form accepts both.
  EXPECT_TRUE(std::regex_match(std::string(OSUtils::kUserGuidFallback), std::regex("[0-9a-f]{64}")));
}

TEST_F(OSUtilsTest, Rc4RoundTripsAnyBytes) {
  // The length is given because the text holds a zero byte: 6 letters, the zero, 5 letters and
  // 0xFF make 13 bytes. Built from the literal alone, the string would end after "secret".
  const std::string plain("secret\0bytes\xff", 13);
  std::string cipher, back = "unchanged";
  ASSERT_EQ(0, OSUtils::EncryptData(plain, "key-1", cipher));
  EXPECT_NE(plain, cipher);
  // RC4 combines the text with a key stream byte by byte, so there is no padding and no header,
  // and the sizes match.
  EXPECT_EQ(plain.size(), cipher.size());
  ASSERT_EQ(0, OSUtils::DecryptData(cipher, "key-1", back));
  EXPECT_EQ(plain, back);
  // The published RC4 test vector: key "Key", text "Plaintext".
  ASSERT_EQ(0, OSUtils::EncryptData("Plaintext", "Key", cipher));
  EXPECT_EQ(std::string("\xBB\xF3\x16\xE8\xD9\x40\xAF\x0A\xD3", 9), cipher);
  back = "unchanged";
  // RC4 has no key stream without a key, so an empty key is refused before the output is touched.
  EXPECT_EQ(1, OSUtils::EncryptData("x", "", back));
  EXPECT_EQ("unchanged", back);
}

TEST_F(OSUtilsTest, OSFactsComeFromTheProfile) {
  std::string name, version, webkit, uuid, machine;
  OSUtils::GetOSName(name);
  EXPECT_EQ("MAC", name);
  ASSERT_EQ(0, OSUtils::GetOSVersion(version));
  EXPECT_EQ("10.15.7", version);
  kivo::platform::PlatformProfile profile;
  // A version of two parts is filled up to three, so "11.2" is reported as "11.2.0".
  profile.osVersion = "11.2";
  kivo::platform::SetPlatformProfile(profile);
  ASSERT_EQ(0, OSUtils::GetOSVersion(version));
  EXPECT_EQ("11.2.0", version);
  // Text that is no version gives status 1, and the string still holds the "11.2.0" of the call
  // before.
  profile.osVersion = "unknown";
  kivo::platform::SetPlatformProfile(profile);
  EXPECT_EQ(1, OSUtils::GetOSVersion(version));
  EXPECT_EQ("11.2.0", version);

  // The version is cached for the whole process, so an earlier test may have filled it; without
  // this reset the first answer would depend on the order of the tests.
  OSUtils::ResetWebKitVersionCacheForTesting();
  OSUtils::GetWebKitVersion(webkit);
  // There is no WebKit property list under the sandbox root yet. The unknown answer is cached like
  // a real one, which is why the file written below goes unnoticed until the next reset.
  EXPECT_EQ("WK-UNKNOWN", webkit);
  const std::string plist = sandbox.root() + "/System/Library/Frameworks/WebKit.framework/Resources";
  ASSERT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(plist));
  SigninSandbox::Write(plist + "/Info.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleGetInfoString</key>"
                       "<string>info</string><key>CFBundleVersion</key><string>615.1.26</string></dict></plist>");
  OSUtils::GetWebKitVersion(webkit);
  EXPECT_EQ("WK-UNKNOWN", webkit);  // cached for the process
  OSUtils::ResetWebKitVersionCacheForTesting();
  OSUtils::GetWebKitVersion(webkit);
  // The value comes from CFBundleVersion, not from the CFBundleGetInfoString entry that stands
  // before it, and gets the prefix "WK-".
  EXPECT_EQ("WK-615.1.26", webkit);

  ASSERT_EQ(0, OSUtils::GenerateUuid(uuid));
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(0, OSUtils::GetMachineName(machine));
  EXPECT_FALSE(machine.empty());
  // Starts as true so that the false expected below must have been written by the call.
  bool vdi = true;
  EXPECT_EQ(0, OSUtils::IsVDI(vdi));
  EXPECT_FALSE(vdi);
}

TEST_F(OSUtilsTest, SyncAuthPreference) {
  // Starts as true to show that a failed read still writes false, unlike the folder calls, which
  // leave their output alone on failure.
  bool value = true;
  EXPECT_EQ(1, OSUtils::GetSyncAuthPreference(value));
  EXPECT_FALSE(value);
  const std::string prefs = sandbox.home() + "/Library/Preferences";
  ASSERT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(prefs));
  const std::string file = prefs + "/com.zubro.VekPrefs.plist";
  SigninSandbox::Write(file, "<plist><dict><key>Other</key><true/></dict></plist>");
  // A readable file that lacks the SyncAuth key gives the same status 1 as a missing file.
  EXPECT_EQ(1, OSUtils::GetSyncAuthPreference(value));
  SigninSandbox::Write(file, "<plist><dict><key>SyncAuth</key><true/></dict></plist>");
  // The file was rewritten between two calls and the new content counts, so the preference is read
  // again on each call.
  EXPECT_EQ(0, OSUtils::GetSyncAuthPreference(value));
  EXPECT_TRUE(value);
}

TEST_F(OSUtilsTest, SyncAuthPreferenceWithoutAHomeFolderIsReadUnderTheSystemRoot) {
  // A user without a home folder: the machine's preferences folder, inside the system root.
  kivo::platform::SetSettings({sandbox.root(), ""});
  // The user's home field is left unset and the settings above name no home either, so neither
  // source can supply a home folder.
  kivo::platform::ConsoleUser user;
  user.name = "kskt-nohome";
  user.uid = ::geteuid();
  user.gid = ::getegid();
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(user));
  const std::string prefs = sandbox.root() + "/Library/Preferences";
  ASSERT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(prefs));
  SigninSandbox::Write(prefs + "/com.zubro.VekPrefs.plist", "<plist><dict><key>SyncAuth</key><true/></dict></plist>");
  bool value = false;
  EXPECT_EQ(0, OSUtils::GetSyncAuthPreference(value));
  EXPECT_TRUE(value);
  // A preference stored as false gives status 0 with false, while a missing one gives status 1
  // with false. The status is what tells the two apart.
  SigninSandbox::Write(prefs + "/com.zubro.VekPrefs.plist", "<plist><dict><key>SyncAuth</key><false/></dict></plist>");
  EXPECT_EQ(0, OSUtils::GetSyncAuthPreference(value));
  EXPECT_FALSE(value);
}

TEST_F(OSUtilsTest, ThreadNamesAreCutToThePlatformLimit) {
  // Runs in a thread of its own so that the renaming does not touch the thread running the tests.
  std::thread([] {
    ::pthread_setname_np(::pthread_self(), "before");
    // The previous name is returned so that the caller can hand it to RestoreThreadName later.
    EXPECT_EQ("before", OSUtils::SetThreadName("ProcessVekIngestEvents"));
    char name[32] = {0};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    // Linux keeps 15 characters and a closing zero for a thread name. The prefix "com.zubro.vek-"
    // takes 14 of them, which leaves the "P" of the name passed in. Without the cut,
    // pthread_setname_np would refuse the longer name.
    EXPECT_EQ(std::string("com.zubro.vek-P"), name);
    OSUtils::RestoreThreadName("before");
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    EXPECT_EQ(std::string("before"), name);
  }).join();
}

TEST_F(OSUtilsTest, ProcessOutputs) {
  // One script and what the caller should see. The exitCode field is the number the script prints,
  // not the status it ends with: a script that prints 5 ends with 0, and 5 is expected.
  struct Case {
    const char* script;
    int result;  // of CreateNewProcess
    int exitCode;
    const char* text;
  };
  // A captured answer is a status, then optionally the separator and a text. With "3" and the
  // separator the text becomes empty; with "5" alone the caller's text is kept. A line break
  // directly after the separator also keeps it. Blank output counts as status 0.
  const Case cases[] = {
      {"printf '0@KeyChainSeparator@abc'", 0, 0, "abc"},
      {"printf '3@KeyChainSeparator@'", 0, 3, ""},
      {"printf '5'", 0, 5, "unchanged"},
      {"printf '  7 trailing'", 0, 7, "unchanged"},
      {"printf -- '-2@KeyChainSeparator@x'", 0, -2, "x"},
      {"printf '1@KeyChainSeparator@\\nline'", 0, 1, "unchanged"},
      {"printf ''", 0, 0, "unchanged"},                                  // nothing written
      {"printf ' \\n'", 0, 0, "unchanged"},
      {"printf '4@KeyChainSeparator@\\377\\376'", 0, 0, "unchanged"},  // not UTF-8: read as empty
      // An answer that does not begin with a status is no success.
      {"printf 'no number'", 1, -1, "unchanged"},
      {"printf 'x@KeyChainSeparator@secret'", 1, -1, "unchanged"},
      {"printf '@KeyChainSeparator@secret'", 1, -1, "unchanged"},
      {"printf '99999999999@KeyChainSeparator@big'", 1, -1, "unchanged"},  // not an int
      {"printf -- '-99999999999'", 1, -1, "unchanged"},
  };
  for (const Case& c : cases) {
    // Starts at -1 so that the 0 expected for empty output must have been written by the call. The
    // refused answers are expected to show -1, never a 0 that could pass for success.
    int exitCode = -1;
    std::string text = "unchanged";
    // The same file "s" is rewritten for each row, which works because a captured call has
    // finished with the script when it returns.
    EXPECT_EQ(c.result, OSUtils::CreateNewProcess(Script("s", c.script), {}, exitCode, text, true)) << c.script;
    EXPECT_EQ(c.exitCode, exitCode) << c.script;
    EXPECT_EQ(c.text, text) << c.script;
  }
  int exitCode = 0;
  std::string text;
  // An empty path and a path to nothing both fail with 1 before any program runs.
  EXPECT_EQ(1, OSUtils::CreateNewProcess("", {}, exitCode, text, true));
  EXPECT_EQ(1, OSUtils::CreateNewProcess(sandbox.base() + "/missing", {}, exitCode, text, true));
  // A file that cannot run: the start fails, with or without capture.
  const std::string unrunnable = Script("unrunnable", "printf '0'");
  // Takes away the execute right that Script gave. With no execute bit at all, Linux refuses the
  // start even to root, so the test holds for whichever user runs it.
  ASSERT_EQ(0, ::chmod(unrunnable.c_str(), 0600));
  EXPECT_EQ(1, OSUtils::CreateNewProcess(unrunnable, {}, exitCode, text, true));
  EXPECT_EQ(1, OSUtils::CreateNewProcess(unrunnable, {}, exitCode, text, false));
  // Arguments are passed as they are, without a shell.
  ASSERT_EQ(0, OSUtils::CreateNewProcess(Script("args", "printf '0@KeyChainSeparator@%s|%s' \"$1\" \"$2\""),
                                         {"a b", "$(id)"}, exitCode, text, true));
  // "a b" arrives as one argument and "$(id)" as plain text; a shell in between would have split
  // the first and run the second.
  EXPECT_EQ("a b|$(id)", text);
}

TEST_F(OSUtilsTest, ChildWritingMoreThanAPipeHoldsDoesNotHang) {
  // 1 MiB on each of standard output and standard error.
  const std::string script = Script(
      "big", "head -c 1048576 /dev/zero | tr '\\0' 'e' >&2\nprintf '0@KeyChainSeparator@'\n"
             "head -c 1048576 /dev/zero | tr '\\0' 'o'\n");
  // The script fills standard error before it writes to standard output. A parent that read
  // standard output to its end first would wait forever: a Linux pipe holds 64 KiB by default, so
  // the child would be stuck writing the first stream.
  int exitCode = -1;
  std::string text;
  ASSERT_EQ(0, OSUtils::CreateNewProcess(script, {}, exitCode, text, true));
  EXPECT_EQ(0, exitCode);
  // Comparing the whole text shows that nothing was cut off and that no "e" from standard error
  // was mixed into the answer.
  EXPECT_EQ(std::string(1048576, 'o'), text);
}

// A started program holds its standard streams and the descriptors it is handed (under their
// numbers), and nothing else of this process's: not a pipe or a file that the process holds without
// close-on-exec (as a library may open one). Without capture it runs in its own folder.
TEST_F(OSUtilsTest, AProgramHoldsWhatItIsHandedAndNothingElseOfTheCallers) {
  // pipe() sets no close-on-exec flag, so both ends would pass into a started program unless the
  // launcher closes them.
  int leakedPipe[2];
  ASSERT_EQ(0, ::pipe(leakedPipe));
  struct stat pipeStat {};
  // The inode number identifies this pipe: /proc shows an open end as "pipe:[inode]", which is
  // compared further down.
  ASSERT_EQ(0, ::fstat(leakedPipe[0], &pipeStat));
  const std::string leakedPath = sandbox.base() + "/leaked-file";
  SigninSandbox::Write(leakedPath, "x");
  const int leaked = ::open(leakedPath.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  const std::string handedPath = sandbox.base() + "/handed-file";
  SigninSandbox::Write(handedPath, "y");
  // Opened with close-on-exec, so the launcher has to lift that flag for a descriptor it was asked
  // to hand on; otherwise the number would be closed in the program.
  const int handed = ::open(handedPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(handed, 0);
  const std::string folder = sandbox.base() + "/program";
  ASSERT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(folder));
  const std::string listing = sandbox.base() + "/descriptors";
  const std::string workingFolder = sandbox.base() + "/working-folder";
  const std::string program = folder + "/list";
  // "$$" is the process number of the script's shell, so the listing shows what the started
  // program holds, not what the ls below it holds.
  SigninSandbox::Write(program, "#!/bin/sh\nls -l /proc/$$/fd > '" + listing + "'\npwd > '" + workingFolder +
                                    "'\nprintf '0@KeyChainSeparator@listed'\n");
  ASSERT_EQ(0, ::chmod(program.c_str(), 0700));

  for (const bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "with capture" : "without capture");
    ::unlink(listing.c_str());
    OSUtils::ProcessOptions options;
    options.inheritedFds = {handed};
    // Shared with the callback, so the promise still exists if the wait below runs out and the
    // test ends before the program does.
    auto ended = std::make_shared<std::promise<void>>();
    options.afterExit = [ended] { ended->set_value(); };
    int exitCode = -1;
    std::string text;
    ASSERT_EQ(0, OSUtils::CreateNewProcess(program, {}, exitCode, text, capture, options));
    if (capture) {
      EXPECT_EQ("listed", text);
    } else {
      // Without capture the call can return while the program is still running, so its files are
      // read only after afterExit has reported the end. The time limit turns a lost callback into
      // a failure instead of a hang.
      ASSERT_EQ(std::future_status::ready, ended->get_future().wait_for(std::chrono::seconds(60)));
      // The program started in the folder that holds it; the line break comes from pwd.
      EXPECT_EQ(folder + "\n", SigninSandbox::Read(workingFolder));
    }
    // "... <number> -> <what it names>", one line per descriptor.
    const std::string listed = SigninSandbox::Read(listing);
    std::map<int, std::string> held;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
      const size_t arrow = line.find(" -> ");
      // Skips lines that describe no descriptor, such as the total that ls prints first.
      if (arrow == std::string::npos) continue;
      // For "... 00:00 5 -> /tmp/x", arrow is the space after the 5. The search backwards from the
      // character before it finds the space in front of the 5, atoi reads 5 and stops, and arrow +
      // 4 is where "/tmp/x" starts.
      held[std::atoi(line.c_str() + line.rfind(' ', arrow - 1) + 1)] = line.substr(arrow + 4);
    }
    // If the descriptor is missing, the index adds an empty name, so the comparison fails and
    // prints the listing.
    EXPECT_EQ(handedPath, held[handed]) << listed;
    for (const auto& [fd, names] : held) {
      // Compares with this one pipe instead of refusing every pipe, since the program's standard
      // streams may be pipes themselves.
      EXPECT_NE("pipe:[" + std::to_string(pipeStat.st_ino) + "]", names) << fd;
      EXPECT_NE(leakedPath, names) << fd;
    }
  }
  for (int fd : {leakedPipe[0], leakedPipe[1], leaked, handed}) ::close(fd);
}

TEST_F(OSUtilsTest, FileTestsFoldersAndDates) {
  EXPECT_EQ(1, OSUtils::CheckFileExists(""));
  EXPECT_EQ(1, OSUtils::CheckDirectoryExists(""));
  EXPECT_EQ(0, OSUtils::CheckDirectoryExists(sandbox.base()));
  // The path exists but is a folder, so the file test must say no.
  EXPECT_EQ(1, OSUtils::CheckFileExists(sandbox.base()));
  const std::string deep = sandbox.base() + "/a/b/c";
  ASSERT_EQ(0, OSUtils::CreateDirectoryRecursive(deep));
  ::chmod(deep.c_str(), 0700);
  ASSERT_EQ(0, OSUtils::CreateDirectoryRecursive(deep));  // an existing folder becomes 0775
  struct stat st {};
  ASSERT_EQ(0, ::stat(deep.c_str(), &st));
  // The folder was set to 0700 just before, so this mode must come from the second call: it sets
  // the mode even when there is nothing to create.
  EXPECT_EQ(0775u, st.st_mode & 07777);
  EXPECT_EQ(1, OSUtils::CreateDirectoryRecursive(""));

  std::chrono::system_clock::time_point when;
  ASSERT_EQ(0, OSUtils::ParseKeychainDate("20201105140307Z", when));
  // The date is read as UTC: midnight of 5 November 2020 is 1604534400, and 14:03:07 adds 50587
  // seconds. Reading it as local time would shift the result with the machine's time zone.
  EXPECT_EQ(1604584987, std::chrono::system_clock::to_time_t(when));
  // The text breaks off after one digit of the seconds, and an incomplete date is refused.
  EXPECT_EQ(1, OSUtils::ParseKeychainDate("2020110514030", when));
}

}  // namespace

namespace {

// The names in a folder, sorted.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives the same empty list as an empty folder.
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
  }
  // readdir promises no order, so the names are sorted to make lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OSUtilsRootTest, FoldersRootMakesInTheHomeBelongToTheUser) {
  // Only root can give folders to another user, so the test is skipped for anyone else, before a
  // sandbox is built.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  SigninSandbox sandbox;
  // The console user is someone other than root, so a folder that was created but not handed over
  // would show owner 0 below.
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(
      kivo::platform::ConsoleUser{"kskt", 65534, 65534, sandbox.home()}));
  std::string logs, flags;
  ASSERT_EQ(0, OSUtils::GetLogFolderPath(logs));
  ASSERT_EQ(0, OSUtils::GetSandboxedFolderPath(flags));
  std::vector<std::string> paths;
  // Called for the folder it prepares under "Application Support"; the paths it returns are not
  // looked at here.
  ASSERT_FALSE(FileLocations::GetSSOCheckFilePaths(paths));
  for (const std::string& folder :
       {sandbox.home() + "/Library", sandbox.home() + "/Library/Logs", logs, flags,
        sandbox.home() + "/Library/Group Containers", sandbox.home() + "/Library/Application Support/Zubro"}) {
    struct stat st {};
    // lstat reports the owner of the entry itself, not of something a link points to.
    ASSERT_EQ(0, ::lstat(folder.c_str(), &st)) << folder;
    EXPECT_EQ(65534u, st.st_uid) << folder;
  }
  // A routing marker that another user owns does not count.
  std::string config;
  FileLocations::GetConfigurationFolderPath(config);
  ASSERT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(config));
  ::chmod(config.c_str(), 0755);
  const std::string marker = config + "/" + FileLocations::kRoutingMarker;
  SigninSandbox::Write(marker, "");
  ::chmod(marker.c_str(), 0644);
  // Everything else about the marker stays the same between the two checks, so the owner alone
  // decides: 4242 is ignored and root is accepted.
  ASSERT_EQ(0, ::chown(marker.c_str(), 4242, 4242));
  EXPECT_FALSE(FileLocations::IsKeychainRoutedToVekU());
  ASSERT_EQ(0, ::chown(marker.c_str(), 0, 0));
  EXPECT_TRUE(FileLocations::IsKeychainRoutedToVekU());
  kivo::platform::SetConsoleUserOverride(std::nullopt);
}

// A link that the user planted in the chain of a folder root makes for them leads nowhere: nothing
// is made through it and no path through it comes back, wherever in the chain it stands.
TEST(OSUtilsRootTest, FoldersRootMakesInTheHomeAreNeverMadeThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  SigninSandbox sandbox;
  // Has no leading slash because it is joined to the home folder of each case further down.
  const std::string group = std::string("Library/Group Containers/") + OSUtils::kAppGroup;
  struct Case {
    std::string link;    // below the home folder, made a link to a folder of root's
    std::string inside;  // a folder already in root's folder ("" for none)
  };
  // The cases put the link at different depths, from "Library" itself down to the group folder. In
  // the last one "Zubro" already exists behind the link, so a walk that checks links only when it
  // has to create a folder would pass through it.
  const Case cases[] = {
      {group, ""},
      {"Library/Group Containers", ""},
      {"Library", ""},
      {"Library/Vek", ""},
      {"Library/Application Support", "Zubro"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // Numbered names keep the cases apart: folders made in one home cannot hide a refusal or a
    // creation in the next.
    const std::string home = sandbox.base() + "/home-" + std::to_string(++n);
    const std::string target = sandbox.base() + "/root-owned-" + std::to_string(n);
    ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
    if (!c.inside.empty()) {
      ASSERT_EQ(0, ::mkdir((target + "/" + c.inside).c_str(), 0755));
    }
    const std::string link = home + "/" + c.link;
    // Creates the real folders above the link and stops there. For "Library/Vek" that is
    // "Library"; for "Library" it is the home folder, which exists already.
    ASSERT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(link.substr(0, link.rfind('/'))));
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    kivo::platform::SetSettings({sandbox.root(), home});  // a home folder of its own for each case
    kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(
        kivo::platform::ConsoleUser{"kskt", 65534, 65534, home}));

    std::vector<std::string> paths;
    FileLocations::GetSSOCheckFilePaths(paths);
    std::string flags, notification, data;
    // The outcomes are stored first and judged afterwards, because which calls must fail depends
    // on where the link stands.
    const bool flagsMade = OSUtils::GetSandboxedFolderPath(flags) == 0;
    const bool notificationFound = OSUtils::GetNotificationFilePath(notification) == 0;
    const bool dataMade = OSUtils::GetUserDataFolderPath(data) == 0;
    // rfind with position 0 tests for a prefix, so this covers the group folder and its parent;
    // "Library" lies above both. With the link elsewhere, these two calls are not judged.
    if (c.link.rfind("Library/Group Containers", 0) == 0 || c.link == "Library") {
      EXPECT_FALSE(flagsMade) << flags;
      EXPECT_FALSE(notificationFound) << notification;
    }
    // The data folder is "Library/Vek", so a link at that folder or directly above it must stop
    // the call.
    if (c.link == "Library" || c.link == "Library/Vek") {
      EXPECT_FALSE(dataMade) << data;
    }
    // The slash after the link's name limits the check to paths that go through the link.
    for (const std::string& path : paths) EXPECT_EQ(std::string::npos, path.find(c.link + "/")) << path;

    // Root's folder holds what it held before, and nothing in it belongs to the user.
    EXPECT_EQ(c.inside.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.inside}, Entries(target));
    if (!c.inside.empty()) {
      // The folder that already stood behind the link has to stay empty too; the list above shows
      // only the top level.
      EXPECT_EQ(std::vector<std::string>{}, Entries(target + "/" + c.inside));
    }
    kivo::platform::SetConsoleUserOverride(std::nullopt);
  }
  // The loop left the settings on the last case's home folder, and they are process-wide, so they
  // go back to the sandbox's.
  kivo::platform::SetSettings({sandbox.root(), sandbox.home()});
}

}  // namespace
