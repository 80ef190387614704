// The folder panel program and the file-system probe on this machine.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystemProbe.h"
#include "platform/FolderPanel.h"
#include "support/OpenDescriptors.h"
#include "support/Sandbox.h"
#include "support/SurroundingsReport.h"
#include "support/TerminalSession.h"
#include "support/ScopedEnv.h"

namespace kp = kivo::platform;

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "#!/bin/sh\n" << body;
  out.close();
  ::chmod(path.c_str(), 0700);
}

// A user's groups from the group database, its primary group among them, ascending.
std::vector<gid_t> GroupsOf(const passwd& user) {
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  if (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) return {};
  groups.resize(static_cast<size_t>(count));
  std::sort(groups.begin(), groups.end());
  return groups;
}

std::string Joined(const std::vector<gid_t>& ids) {
  std::string out;
  for (gid_t id : ids) out += (out.empty() ? "" : " ") + std::to_string(id);
  return out;
}

class FolderPanelTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("KIVO_FOLDER_PANEL"); }
  kivo::test::Sandbox sandbox_;
};

TEST_F(FolderPanelTest, ArgumentsAreAVectorAndTheAnswerIsOneLine) {
  const std::string script = sandbox_.base() + "/panel";
  const std::string argsFile = sandbox_.base() + "/args";
  WriteScript(script, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + argsFile +
                          "'; done\nprintf '/chosen/Kivo Apps\\n'\n");
  ::setenv("KIVO_FOLDER_PANEL", script.c_str(), 1);
  const std::string title = "Select $(touch " + sandbox_.base() + "/pwned); `id`";
  kp::ProgramFolderPanel panel;
  std::string chosen;
  ASSERT_EQ(panel.chooseFolder("/start dir", title, 0, &chosen), kp::FolderChoice::Chosen);
  EXPECT_EQ(chosen, "/chosen/Kivo Apps");
  EXPECT_EQ(Read(argsFile), "--file-selection\n--directory\n--filename=/start dir/\n--title=" + title + "\n");
  struct stat st {};
  EXPECT_NE(::stat((sandbox_.base() + "/pwned").c_str(), &st), 0) << "the title is never shell text";
  EXPECT_EQ(kp::ProgramFolderPanel::Arguments("/a/", "T")[3], "--filename=/a/");
  // Asked from a window, without a display to tie it to that window: the panel opens as it does
  // on its own, with the same arguments.
  {
    const kivo::test::ScopedEnv noDisplay("DISPLAY", nullptr);
    ::unlink(argsFile.c_str());
    chosen.clear();
    ASSERT_EQ(panel.chooseFolder("/start dir", title, 0x400003, &chosen), kp::FolderChoice::Chosen);
    EXPECT_EQ(chosen, "/chosen/Kivo Apps");
    EXPECT_EQ(Read(argsFile), "--file-selection\n--directory\n--filename=/start dir/\n--title=" + title + "\n");
  }
  ::unsetenv("KIVO_FOLDER_PANEL");
  EXPECT_EQ(kp::ProgramFolderPanel::Arguments("/a", "T")[0], "/usr/bin/zenity");
}

// A panel that ends otherwise than with exit status 0 was cancelled (or could not run): nothing is
// said. One that ends with 0 says that a folder was chosen: when its answer names none, the answer is
// refused, and the caller says so.
TEST_F(FolderPanelTest, CancelsAndAnswersThatAreNoFolder) {
  const std::string script = sandbox_.base() + "/panel";
  struct Case {
    std::string name, body;
    kp::FolderChoice choice;
  } cases[] = {
      {"cancel", "exit 1\n", kp::FolderChoice::Cancelled},
      {"other failure", "echo /x; exit 5\n", kp::FolderChoice::Cancelled},
      {"killed", "echo /x; kill -9 $$\n", kp::FolderChoice::Cancelled},
      {"relative path", "echo relative/folder\n", kp::FolderChoice::Refused},
      {"empty answer", "echo\n", kp::FolderChoice::Refused},
      {"no answer", "exit 0\n", kp::FolderChoice::Refused},
      // A folder whose name holds a line break: its first line is another folder.
      {"a second line", "printf '/home/kskt/Apps\\n/second line\\n'\n", kp::FolderChoice::Refused},
      {"an empty second line", "printf '/home/kskt/Apps\\n\\n'\n", kp::FolderChoice::Refused},
      {"endless line", "head -c 200000 /dev/zero | tr '\\0' '/'\n", kp::FolderChoice::Refused},
      {"a long answer with a line break", "head -c 70000 /dev/zero | tr '\\0' '/'; echo\n",
       kp::FolderChoice::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(script.c_str());
    WriteScript(script, c.body);
    ::setenv("KIVO_FOLDER_PANEL", script.c_str(), 1);
    kp::ProgramFolderPanel panel;
    std::string chosen = "unchanged";
    EXPECT_EQ(panel.chooseFolder("/", "T", 0, &chosen), c.choice);
    EXPECT_EQ(chosen, "unchanged");
  }
  ::setenv("KIVO_FOLDER_PANEL", (sandbox_.base() + "/missing-program").c_str(), 1);
  std::string chosen;
  EXPECT_EQ(kp::ProgramFolderPanel().chooseFolder("/", "T", 0, &chosen), kp::FolderChoice::Cancelled);
}

// The answer comes from a program of the console user's, which any process of that user may drive:
// only a plain absolute path is a folder. One that climbs out of where it seems to lead, or holds a
// character that is not shown as itself (so that the page would show another folder than the one
// used, or the path would end early), is refused. A name is taken exactly as the panel wrote it.
TEST_F(FolderPanelTest, OnlyAPlainAbsolutePathIsAFolder) {
  const std::string script = sandbox_.base() + "/panel";
  struct Case {
    const char* what;
    const char* printed;  // printf's format: octal escapes for the bytes
    const char* chosen;   // null: refused
  } cases[] = {
      {"a folder", "/home/kskt/Kivo Apps\\n", "/home/kskt/Kivo Apps"},
      {"a folder without its line break", "/home/kskt/Kivo Apps", "/home/kskt/Kivo Apps"},
      {"the root folder", "/\\n", "/"},
      {"a precomposed letter", "/home/kskt/Caf\\303\\251\\n", "/home/kskt/Caf\xc3\xa9"},
      {"a decomposed letter", "/home/kskt/Cafe\\314\\201\\n", "/home/kskt/Cafe\xcc\x81"},
      {"a parent folder", "/home/kskt/../../etc\\n", nullptr},
      {"a parent folder at the end", "/home/kskt/..\\n", nullptr},
      {"this folder", "/home/./kskt\\n", nullptr},
      {"an empty name", "/home//kskt\\n", nullptr},
      {"a trailing slash", "/home/kskt/\\n", nullptr},
      {"a NUL", "/home/kskt\\000Apps\\n", nullptr},
      {"a tab", "/home/kskt\\tApps\\n", nullptr},
      {"a carriage return", "/home/kskt/Apps\\r\\n", nullptr},
      {"an escape", "/home/kskt\\033[2J\\n", nullptr},
      {"a DEL", "/home/kskt\\177\\n", nullptr},
      {"a C1 control (U+0085)", "/home/kskt\\302\\205\\n", nullptr},
      {"right-to-left override (U+202E)", "/home/kskt/\\342\\200\\256sppA\\n", nullptr},
      {"left-to-right mark (U+200E)", "/home/\\342\\200\\216kskt\\n", nullptr},
      {"pop directional isolate (U+2069)", "/home/kskt\\342\\201\\251\\n", nullptr},
      {"Arabic letter mark (U+061C)", "/home/kskt\\330\\234\\n", nullptr},
      {"a byte that is no UTF-8", "/home/caf\\351\\n", nullptr},
      {"an overlong slash", "/home\\300\\257etc\\n", nullptr},
      {"an encoded surrogate", "/home/\\355\\240\\200\\n", nullptr},
      {"a cut character", "/home/kskt\\342\\200\\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(script.c_str());
    WriteScript(script, std::string("printf '") + c.printed + "'\n");
    ::setenv("KIVO_FOLDER_PANEL", script.c_str(), 1);
    std::string chosen = "unchanged";
    EXPECT_EQ(kp::ProgramFolderPanel().chooseFolder("/", "T", 0, &chosen),
              c.chosen != nullptr ? kp::FolderChoice::Chosen : kp::FolderChoice::Refused);
    EXPECT_EQ(chosen, c.chosen != nullptr ? c.chosen : "unchanged");
  }
}

// Root working for the console user runs the panel as that user (it shows the user's folders on
// the user's display), with the user's own home and environment and nothing of root's session: no
// controlling terminal through which it could push input into root's shell. Root working for
// nobody else runs it as itself.
TEST_F(FolderPanelTest, AsRootThePanelRunsAsTheConsoleUserInASessionOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the panel as another user";
  const auto nobody = kp::LookupUser(std::string("nobody"));
  ASSERT_TRUE(nobody.has_value());
  ASSERT_NE(nobody->uid, 0u);
  const passwd* entry = ::getpwnam("nobody");
  ASSERT_NE(entry, nullptr);
  const std::string passwdHome = entry->pw_dir;
  const std::vector<gid_t> groups = GroupsOf(*entry);
  ASSERT_FALSE(groups.empty());
  ASSERT_EQ(std::count(groups.begin(), groups.end(), 0u), 0) << "the user is in root's group: the case shows nothing";
  ASSERT_EQ(::chmod(sandbox_.base().c_str(), 0777), 0);  // the panel writes its report as the user
  const std::string script = sandbox_.base() + "/panel";
  const std::string report = sandbox_.base() + "/report";
  WriteScript(script,
              "'" + kivo::test::SurroundingsProgram() + "' surroundings '" + report + "' || exit 3\necho /chosen\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ::setenv("KIVO_FOLDER_PANEL", script.c_str(), 1);
  // Root's own session and credentials are not the user's.
  const kivo::test::ScopedEnv password("KIVO_PROXY_PASSWORD", "S3cret");
  const kivo::test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/0");
  const kivo::test::ScopedEnv home("HOME", "/root");
  kp::SetConsoleUserOverride(nobody);
  const kivo::test::TerminalSessionRun run = kivo::test::InSessionWithTerminal([] {
    std::string chosen;
    return kp::ProgramFolderPanel().chooseFolder("/", "T", 0, &chosen) == kp::FolderChoice::Chosen &&
                   chosen == "/chosen"
               ? 0
               : 1;
  });
  kp::SetConsoleUserOverride(std::nullopt);
  ASSERT_EQ(run.code, 0);
  const kivo::test::Surroundings panel = kivo::test::ReadSurroundings(report, std::chrono::seconds(0));
  ASSERT_FALSE(panel.empty());
  const std::string uid = std::to_string(nobody->uid), gid = std::to_string(nobody->gid);
  EXPECT_EQ(panel.fact("uid"), uid + " " + uid + " " + uid);
  // The user's group and exactly the user's groups: nothing of root's.
  EXPECT_EQ(panel.fact("gid"), gid + " " + gid + " " + gid);
  EXPECT_EQ(panel.fact("groups"), Joined(groups));
  EXPECT_NE(panel.fact("sid"), std::to_string(run.session)) << "the panel stays in root's session";
  EXPECT_EQ(panel.fact("ttyerrno"), std::to_string(ENXIO)) << "the panel can open root's terminal";
  EXPECT_TRUE(panel.fact("cwd") == passwdHome || panel.fact("cwd") == "/") << panel.fact("cwd");
  const std::map<std::string, std::string> expected = {
      {"HOME", passwdHome}, {"USER", entry->pw_name}, {"LOGNAME", entry->pw_name}};
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(panel.variables.count(name) != 0 ? panel.variables.at(name) : "(none)", value) << name;
  }
  for (const char* name : {"KIVO_PROXY_PASSWORD", "XDG_RUNTIME_DIR"}) {
    EXPECT_EQ(panel.variables.count(name), 0u) << name << " was passed on";
  }
  std::vector<std::string> descriptors = panel.descriptors;
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"fd 0 /dev/null", "fd 1 pipe:", "fd 2 /dev/null"}));

  // Root for nobody else (root's own console): the panel is root's.
  ::unlink(report.c_str());
  kp::SetConsoleUserOverride(kp::LookupUser(static_cast<uid_t>(0)));
  std::string chosen;
  EXPECT_EQ(kp::ProgramFolderPanel().chooseFolder("/", "T", 0, &chosen), kp::FolderChoice::Chosen);
  kp::SetConsoleUserOverride(std::nullopt);
  EXPECT_EQ(kivo::test::ReadSurroundings(report, std::chrono::seconds(0)).fact("uid"), "0 0 0");

  // Root for a user it cannot name (an unknown user id): the display is nobody's it may use, and no
  // panel runs, neither as root nor as anyone else.
  ::unlink(report.c_str());
  kp::SetConsoleUserOverride(std::optional<kp::ConsoleUser>{});
  chosen.clear();
  EXPECT_EQ(kp::ProgramFolderPanel().chooseFolder("/", "T", 0, &chosen), kp::FolderChoice::Cancelled);
  kp::SetConsoleUserOverride(std::nullopt);
  EXPECT_TRUE(kivo::test::ReadSurroundings(report, std::chrono::seconds(0)).empty()) << "the panel ran";
}

// The panel runs only from an absolute path: a bare name is neither looked up through PATH nor
// taken from the working folder, where anybody may have put a program of that name.
TEST_F(FolderPanelTest, APanelNamedWithoutAnAbsolutePathDoesNotRun) {
  const std::string folder = sandbox_.base() + "/bin";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string mark = sandbox_.base() + "/ran";
  WriteScript(folder + "/kskt-panel", ": > '" + mark + "'\necho /chosen\n");
  const kivo::test::ScopedEnv path("PATH", (folder + ":/usr/bin:/bin").c_str());
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(folder.c_str()), 0);
  for (const char* name : {"kskt-panel", "./kskt-panel"}) {
    SCOPED_TRACE(name);
    ::setenv("KIVO_FOLDER_PANEL", name, 1);
    std::string chosen = "unchanged";
    EXPECT_EQ(kp::ProgramFolderPanel().chooseFolder("/", "T", 0, &chosen), kp::FolderChoice::Cancelled);
    EXPECT_EQ(chosen, "unchanged");
  }
  ASSERT_EQ(::chdir(previous), 0);
  struct stat st {};
  EXPECT_NE(::stat(mark.c_str(), &st), 0) << "a panel ran from a folder of PATH or the working folder";
}

// The panel gets /dev/null as its input and error, its answer's pipe as its output, and nothing
// else of this process's.
TEST_F(FolderPanelTest, ThePanelHoldsOnlyItsStandardStreams) {
  kivo::test::LeakedPipe leaked;
  ASSERT_TRUE(leaked.ok());
  const std::string script = sandbox_.base() + "/panel";
  WriteScript(script, "exec /bin/sleep 600\n");
  ::setenv("KIVO_FOLDER_PANEL", script.c_str(), 1);
  kp::FolderChoice answered = kp::FolderChoice::Chosen;
  std::thread asking([&] {
    std::string chosen;
    answered = kp::ProgramFolderPanel().chooseFolder("/", "T", 0, &chosen);
  });
  const kivo::test::SleeperHeld panel = kivo::test::EndSleepingChild();
  asking.join();
  ASSERT_GT(panel.pid, 0) << "the panel never ran";
  std::map<int, std::string> held = panel.descriptors;
  EXPECT_EQ(answered, kp::FolderChoice::Cancelled) << "a panel that was killed chose nothing";
  ASSERT_EQ(held.size(), 3u) << "this process's leaked pipe: " << leaked.name();
  EXPECT_EQ(held[0], "/dev/null");
  EXPECT_EQ(held[1].rfind("pipe:[", 0), 0u) << held[1];
  EXPECT_EQ(held[2], "/dev/null");
}

TEST(FileSystemProbe, LinuxFactsOfThisMachine) {
  kivo::test::Sandbox sandbox;
  kp::LinuxFileSystemProbe probe;
  std::string mount;
  ASSERT_TRUE(probe.mountPoint("/", &mount));
  EXPECT_EQ(mount, "/");
  const std::string folder = sandbox.base() + "/plain";
  ::mkdir(folder.c_str(), 0755);
  ::mkdir((sandbox.base() + "/Tool.app").c_str(), 0755);
  EXPECT_TRUE(probe.isDirectory(folder));
  EXPECT_FALSE(probe.isDirectory(folder + "/missing"));
  EXPECT_FALSE(probe.isPackage(folder));
  EXPECT_TRUE(probe.isPackage(sandbox.base() + "/Tool.app"));
  ASSERT_TRUE(probe.mountPoint(folder, &mount));
  EXPECT_NE(mount, folder);
  std::string type;
  ASSERT_TRUE(probe.fileSystemType(folder, &type));
  EXPECT_FALSE(type.empty());
  EXPECT_FALSE(probe.fileSystemType(folder + "/missing", &type)) << "statfs fails";
  bool immutable = true, readOnly = true;
  EXPECT_TRUE(probe.isImmutable(folder, &immutable));
  EXPECT_FALSE(immutable);
  EXPECT_FALSE(probe.isImmutable(folder + "/missing", &immutable)) << "attributes unreadable";
  EXPECT_TRUE(probe.isReadOnlyVolume(folder, &readOnly));
  EXPECT_FALSE(readOnly);
  for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "9p", "fuse.sshfs", "ceph", "afs"}) {
    EXPECT_TRUE(kp::IsNetworkFileSystemType(t)) << t;
  }
  for (const char* t : {"ext4", "overlay", "tmpfs", "btrfs", "fuse.portal", ""}) {
    EXPECT_FALSE(kp::IsNetworkFileSystemType(t)) << t;
  }
}

// A read-only bind mount in a private mount namespace of a child process (root only).
TEST(FileSystemProbe, ReadOnlyBindMountIsAMountPointOnAReadOnlyVolume) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a bind mount";
  kivo::test::Sandbox sandbox;
  const std::string source = sandbox.base() + "/source";
  const std::string target = sandbox.base() + "/target";
  ::mkdir(source.c_str(), 0755);
  ::mkdir(target.c_str(), 0755);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) _exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(12);
    if (::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) _exit(13);
    kp::LinuxFileSystemProbe probe;
    std::string mount;
    bool readOnly = false, removable = true, writable = true, unmountable = true;
    if (!probe.mountPoint(target, &mount) || mount != target) _exit(20);
    if (!probe.isReadOnlyVolume(target, &readOnly) || !readOnly) _exit(21);
    if (!probe.volumeKind(target, &removable, &writable, &unmountable) || writable) _exit(22);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
