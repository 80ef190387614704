#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "KivoUtils/OSUtils.h"
#include "platform/ConsoleUser.h"
#include "platform/Profile.h"
#include "platform/SystemFacts.h"
#include "support/FileManagerStub.h"
#include "support/PrivateSessionBus.h"
#include "support/Sandbox.h"
#include "support/ScopedEnv.h"

using KivoUtils::OSUtils;
namespace kp = kivo::platform;

namespace {

OSUtils::OSVersion V(int64_t major, int64_t minor, int64_t patch) { return {major, minor, patch}; }

std::string Text(const OSUtils::OSVersion& v) {
  std::string s;
  OSUtils::GetOSVersionStringFromOSVersion(v, s);
  return s;
}

}  // namespace

TEST(OSUtilsVersion, ParsesVersionTextsLikeTheSystemTools) {
  struct Case {
    const char* in;
    OSUtils::OSVersion out;
  } cases[] = {
      {"11.2.3", V(11, 2, 3)},   {"11", V(11, 0, 0)},       {"11..2", V(11, 2, 0)},
      {"10.12", V(10, 12, 0)},   {"10.15.7.9", V(10, 15, 7)}, {".5", V(5, 0, 0)},
      {"", V(0, 0, 0)},          {"a.b.c", V(0, 0, 0)},     {"12beta.3x", V(12, 3, 0)},
      {"99999999999999999999.1", V(INT64_MAX, 1, 0)},
  };
  for (const auto& c : cases) {
    OSUtils::OSVersion v = V(7, 7, 7);
    EXPECT_TRUE(OSUtils::GetOSVersionFromOSVersionString(c.in, v));
    EXPECT_EQ(Text(v), Text(c.out)) << c.in;
  }
}

TEST(OSUtilsVersion, ComparesMajorThenMinorThenPatch) {
  struct Case {
    OSUtils::OSVersion a, b;
    int32_t expected;
  } cases[] = {
      {V(10, 15, 7), V(11, 0, 0), -1}, {V(11, 0, 0), V(10, 15, 7), 1}, {V(10, 12, 0), V(10, 12, 0), 0},
      {V(10, 12, 9), V(10, 13, 0), -1}, {V(10, 12, 1), V(10, 12, 0), 1}, {V(-1, 0, 0), V(0, 0, 0), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OSUtils::CompareOSVersion(c.a, c.b), c.expected) << Text(c.a) << " vs " << Text(c.b);
  }
}

TEST(OSUtilsVersion, NamesAndFormatsVersions) {
  std::string name, text;
  EXPECT_TRUE(OSUtils::GetCurrentOSName(V(11, 2, 3), name));
  EXPECT_EQ(name, "Mac OS 11.2.3");
  EXPECT_TRUE(OSUtils::GetCurrentOSName(V(10, 12, 0), name));
  EXPECT_EQ(name, "Mac OS 10.12.0");
  EXPECT_TRUE(OSUtils::GetOSVersionStringFromOSVersion(V(10, 15, 7), text));
  EXPECT_EQ(text, "10.15.7");
}

TEST(OSUtilsPlatform, VersionAndArchitectureFollowTheProfile) {
  kivo::test::Sandbox sandbox;
  OSUtils::OSVersion v;
  ASSERT_TRUE(OSUtils::GetCurrentOSVersion(v));
  EXPECT_EQ(Text(v), "10.15.7");
  OSUtils::OSArchitecture arch = OSUtils::OS_ARCHITECTURE_ARM64_TRANSLATED;
  ASSERT_TRUE(OSUtils::GetCurrentOSArchitecture(arch));
  EXPECT_EQ(arch, 1);

  kp::PlatformProfile profile;
  profile.osVersion = "10.11.6";
  profile.runningTranslated = true;
  kp::SetPlatformProfile(profile);
  ASSERT_TRUE(OSUtils::GetCurrentOSVersion(v));
  EXPECT_EQ(OSUtils::CompareOSVersion(v, V(10, 12, 0)), -1);
  ASSERT_TRUE(OSUtils::GetCurrentOSArchitecture(arch));
  EXPECT_EQ(arch, 2);
}

TEST(OSUtilsPlatform, BitnessIs32OnlyForI386AndKeepsTheValueWhenUnameFails) {
  struct Case {
    std::optional<std::string> machine;
    bool ok;
    int32_t bits;
  } cases[] = {
      {"i386", true, 32}, {"x86_64", true, 64}, {"arm64", true, 64}, {"aarch64", true, 64},
      {"I386", true, 64}, {std::nullopt, false, 17},
  };
  for (const auto& c : cases) {
    kp::SystemFactsOverride facts;
    facts.machineName = c.machine;
    kp::ScopedSystemFactsOverride scope(facts);
    auto bitness = static_cast<OSUtils::OSBitness>(17);
    EXPECT_EQ(OSUtils::GetCurrentOSBitness(bitness), c.ok) << c.machine.value_or("(uname fails)");
    EXPECT_EQ(static_cast<int32_t>(bitness), c.bits) << c.machine.value_or("(uname fails)");
  }
}

TEST(CPUUtils, ReportsTheDetailsItCanReadAndLeavesTheOthers) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::string cpuInfo;
    Map before, after;
  } cases[] = {
      {"all three", "processor : 0\nmodel name : Example CPU\ncpu cores : 8\ncpu MHz : 2400.000\n",
       {}, {{"name", "Example CPU"}, {"numberOfCores", "8"}, {"frequencyInGHz", "2.40"}}},
      // A clock above 4.29 GHz does not fit 32 bits of hertz; it must still be right.
      {"fast clock", "processor : 0\ncpu MHz : 5200.000\n", {},
       {{"numberOfCores", "1"}, {"frequencyInGHz", "5.20"}}},
      {"existing entries overwritten, unknown ones kept", "processor : 0\nmodel name : New\n",
       {{"name", "Old"}, {"frequencyInGHz", "9.99"}, {"other", "x"}},
       {{"name", "New"}, {"numberOfCores", "1"}, {"frequencyInGHz", "9.99"}, {"other", "x"}}},
      {"nothing readable", "", {{"other", "x"}}, {{"other", "x"}}},
  };
  for (const auto& c : cases) {
    kp::SystemFactsOverride facts;
    facts.cpuInfoText = c.cpuInfo;
    kp::ScopedSystemFactsOverride scope(facts);
    Map details = c.before;
    EXPECT_TRUE(KivoUtils::HardwareUtils::CPUUtils::GetCPUDetails(details));
    EXPECT_EQ(details, c.after) << c.what;
  }
}

TEST(OSUtilsReveal, HandsTheRevealerAnEncodedFileAddressOfTheAbsolutePath) {
  kivo::test::Sandbox sandbox;
  std::vector<std::pair<std::string, std::string>> calls;
  OSUtils::SetFileRevealer([&](const std::string& url, const std::string& path) { calls.emplace_back(url, path); });

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string home = sandbox.home();
  EXPECT_TRUE(OSUtils::OpenFileInFinder(home + "/My File #1%.txt"));
  EXPECT_TRUE(OSUtils::OpenFileInFinder("r\xC3\xA9sum\xC3\xA9.pdf"));
  EXPECT_TRUE(OSUtils::OpenFileInFinder("/Applications/Tool.app"));
  EXPECT_FALSE(OSUtils::OpenFileInFinder(""));
  OSUtils::SetFileRevealer(nullptr);

  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, "file://" + home + "/My%20File%20%231%25.txt");
  EXPECT_EQ(calls[0].second, home + "/My File #1%.txt");
  EXPECT_EQ(calls[1].second, std::string(cwd) + "/r\xC3\xA9sum\xC3\xA9.pdf");
  EXPECT_TRUE(calls[1].first.starts_with("file:///")) << calls[1].first;
  EXPECT_TRUE(calls[1].first.ends_with("/r%C3%A9sum%C3%A9.pdf")) << calls[1].first;
  // macOS-shaped folders lie under the system root.
  EXPECT_EQ(calls[2].second, sandbox.root() + "/Applications/Tool.app");
}

TEST(OSUtilsReveal, DefaultOpensTheContainingFolderWithoutAShell) {
  kivo::test::Sandbox sandbox;
  kp::SetConsoleUserOverride(kp::LookupUser(::geteuid()));
  // A stand-in opener that records its one argument; no session bus, so only the opener runs.
  const std::string bin = sandbox.base() + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  const std::string record = sandbox.base() + "/opened";
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s|%s' \"$#\" \"$1\" > '" << record << ".part' && mv '" << record
           << ".part' '" << record << "'\n";
  }
  ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0700), 0);
  kivo::test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  kivo::test::ScopedEnv noSession("XDG_RUNTIME_DIR", nullptr);
  OSUtils::SetRevealToolsForTesting("", bin + "/xdg-open");

  const std::string folder = sandbox.home() + "/a folder; $(touch x)";
  EXPECT_TRUE(OSUtils::OpenFileInFinder(folder + "/file.txt"));
  OSUtils::SetRevealToolsForTesting("", "");

  std::string recorded;
  for (int i = 0; i < 3000 && recorded.empty(); ++i) {  // the opener runs detached
    std::ifstream in(record);
    if (in) {
      std::stringstream s;
      s << in.rdbuf();
      recorded = s.str();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(recorded, "1|" + folder);
}

// The desktop's file manager on the session bus is asked to show the item itself (ShowItems with its
// encoded file address); only when no file manager answers is the folder opened instead.
TEST(OSUtilsReveal, TheFileManagerOnTheSessionBusShowsTheItem) {
  kivo::test::PrivateSessionBus bus;
  if (!bus.available()) GTEST_SKIP() << bus.why();
  if (::access("/usr/bin/dbus-send", X_OK) != 0) GTEST_SKIP() << "dbus-send is not installed";
  kivo::test::Sandbox sandbox;
  kp::SetConsoleUserOverride(kp::LookupUser(::geteuid()));
  // A stand-in opener adds the folder it is given to a record; dbus-send is the system's.
  const std::string bin = sandbox.base() + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  const std::string record = sandbox.base() + "/opened";
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$1\" >> '" << record << "'\n";
  }
  ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0700), 0);
  kivo::test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  OSUtils::SetRevealToolsForTesting("", bin + "/xdg-open");

  const std::string shown = sandbox.home() + "/Reports, 100% #1";
  {
    kivo::test::FileManagerStub fileManager(bus.address());
    ASSERT_TRUE(fileManager.ready());
    EXPECT_TRUE(OSUtils::OpenFileInFinder(shown + "/q1 résumé.pdf"));
    const auto calls = fileManager.WaitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "ShowItems");
    EXPECT_EQ(calls[0].uris,
              std::vector<std::string>{"file://" + sandbox.home() + "/Reports%2C%20100%25%20%231/q1%20r%C3%A9sum%C3%A9.pdf"});
    EXPECT_EQ(calls[0].startupId, "");
  }
  // Nobody owns the file manager's name now: the folder is opened.
  const std::string other = sandbox.home() + "/Other folder";
  EXPECT_TRUE(OSUtils::OpenFileInFinder(other + "/file.txt"));
  std::string recorded;
  for (int i = 0; i < 3000 && recorded.find('\n') == std::string::npos; ++i) {  // it runs detached
    std::ifstream in(record);
    std::stringstream s;
    s << in.rdbuf();
    recorded = s.str();
    if (recorded.find('\n') == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  OSUtils::SetRevealToolsForTesting("", "");
  EXPECT_EQ(recorded, other + "\n") << "the shown item's folder was opened as well";
}

// Tools named in place of the fixed ones are used as named, never looked up through PATH: a
// dbus-send and an xdg-open planted in a folder early in PATH never run (the process may be root).
// They run only as trusted files, and root working for another user runs them as that user, who has
// no session bus here: only the opener runs then.
TEST(OSUtilsReveal, TheToolsRunFromTheirFixedPlacesOnlyAsTrustedFilesAndAsTheConsoleUser) {
  kivo::test::Sandbox sandbox;
  // The records lie where any user may write; the tools where only this process's user may change them.
  ASSERT_EQ(chmod(sandbox.base().c_str(), 0711), 0);
  const std::string records = sandbox.base() + "/records";
  const std::string tools = sandbox.base() + "/tools";
  const std::string planted = sandbox.base() + "/planted";
  for (const std::string& folder : {records, tools, planted}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(records.c_str(), 0777), 0);
  const auto script = [](const std::string& path, const std::string& body, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body;
    return chmod(path.c_str(), mode) == 0;
  };
  const std::string calls = records + "/calls";
  // The bus tool fails, as when no file manager answers: the opener runs after it.
  ASSERT_TRUE(script(tools + "/bus", "printf 'bus %s %s\\n' \"$(id -u)\" \"$*\" >> '" + calls + "'\nexit 1\n", 0755));
  ASSERT_TRUE(script(tools + "/opener", "printf 'opener %s %s\\n' \"$(id -u)\" \"$*\" >> '" + calls + "'\n", 0755));
  // The group may change this one: it is not trusted.
  ASSERT_TRUE(script(tools + "/changeable-bus", "printf 'bus %s %s\\n' \"$(id -u)\" \"$*\" >> '" + calls + "'\nexit 1\n",
                     0775));
  for (const char* name : {"dbus-send", "xdg-open"}) {
    ASSERT_TRUE(script(planted + "/" + name, ": > '" + records + "/planted-" + name + "'\n", 0755));
  }
  kivo::test::ScopedEnv path("PATH", (planted + ":/usr/bin:/bin").c_str());
  // As far as this process's environment tells, there is a session bus to call.
  kivo::test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sandbox.base() + "/no-bus").c_str());

  const std::string me = std::to_string(::geteuid());
  const std::string shown = sandbox.home() + "/Shown folder";
  const std::string busCall = "--session --print-reply --reply-timeout=10000 --dest=org.freedesktop.FileManager1 "
                              "/org/freedesktop/FileManager1 org.freedesktop.FileManager1.ShowItems "
                              "array:string:file://" + sandbox.home() + "/Shown%20folder/file.txt string:";
  struct Case {
    const char* what;
    std::optional<kp::ConsoleUser> console;
    std::string busTool;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"as this process's user", kp::LookupUser(::geteuid()), tools + "/bus",
       "bus " + me + " " + busCall + "\nopener " + me + " " + shown + "\n"},
      {"a bus tool that others may change", kp::LookupUser(::geteuid()), tools + "/changeable-bus",
       "opener " + me + " " + shown + "\n"},
  };
  const auto nobody = kp::LookupUser(std::string("nobody"));
  if (::geteuid() == 0 && nobody && nobody->uid != 0) {
    const std::string them = std::to_string(nobody->uid);
    cases.push_back({"root for another user", nobody, tools + "/bus", "opener " + them + " " + shown + "\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(calls.c_str());
    kp::SetConsoleUserOverride(std::optional<std::optional<kp::ConsoleUser>>(c.console));
    OSUtils::SetRevealToolsForTesting(c.busTool, tools + "/opener");
    EXPECT_TRUE(OSUtils::OpenFileInFinder(shown + "/file.txt"));
    OSUtils::SetRevealToolsForTesting("", "");
    kp::SetConsoleUserOverride(std::nullopt);
    // The tools run detached; the opener comes last.
    std::string recorded;
    for (int i = 0; i < 3000 && recorded.find("opener ") == std::string::npos; ++i) {
      std::ifstream in(calls);
      std::stringstream text;
      text << in.rdbuf();
      recorded = text.str();
      if (recorded.find("opener ") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(recorded, c.expected);
    for (const char* name : {"dbus-send", "xdg-open"}) {
      EXPECT_FALSE(std::ifstream(records + "/planted-" + name).good()) << name << " was taken from PATH";
    }
  }
}

// With no tool named by a test, the reveal runs /usr/bin's dbus-send and xdg-open, whatever PATH
// holds: a dbus-send and an xdg-open in a folder first in PATH never run. Root places stand-ins at
// the fixed places in a private mount namespace of a child process, so that each tool says where it
// ran from; the bus stand-in fails, so the opener runs after it.
TEST(OSUtilsReveal, WithoutTestToolsTheFixedPlacesRunAndNeverWhatPathFindsFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  for (const char* fixed : {"/usr/bin/dbus-send", "/usr/bin/xdg-open"}) {
    if (::access(fixed, F_OK) != 0) GTEST_SKIP() << fixed << " is not installed: nothing to place a stand-in on";
  }
  kivo::test::Sandbox sandbox;
  const std::string records = sandbox.base() + "/records";
  const std::string standIns = sandbox.base() + "/stand-ins";
  const std::string planted = sandbox.base() + "/planted";
  for (const std::string& folder : {records, standIns, planted}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string calls = records + "/calls";
  const auto script = [&](const std::string& path, const std::string& said) {
    std::ofstream(path) << "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s %s\\n' '" << said << "' \"$*\" >> '" << calls
                        << "'\n" << (said.ends_with("dbus-send") ? "exit 1\n" : "");
    return chmod(path.c_str(), 0755) == 0;
  };
  ASSERT_TRUE(script(standIns + "/dbus-send", "fixed dbus-send"));
  ASSERT_TRUE(script(standIns + "/xdg-open", "fixed xdg-open"));
  ASSERT_TRUE(script(planted + "/dbus-send", "planted dbus-send"));
  ASSERT_TRUE(script(planted + "/xdg-open", "planted xdg-open"));
  const std::string shown = sandbox.home() + "/Shown folder";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) _exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    for (const char* name : {"dbus-send", "xdg-open"}) {
      const std::string source = standIns + "/" + name;
      const std::string target = std::string("/usr/bin/") + name;
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(12);
    }
    ::setenv("PATH", (planted + ":/usr/bin:/bin").c_str(), 1);
    // As far as the environment tells, there is a session bus to call.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sandbox.base() + "/no-bus").c_str(), 1);
    kp::SetConsoleUserOverride(kp::LookupUser(::geteuid()));
    OSUtils::SetRevealToolsForTesting("", "");
    _exit(OSUtils::OpenFileInFinder(shown + "/file.txt") ? 0 : 20);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The tools run detached; an opener comes last.
  std::string recorded;
  for (int i = 0; i < 3000 && recorded.find(" xdg-open ") == std::string::npos; ++i) {
    std::ifstream in(calls);
    std::stringstream text;
    text << in.rdbuf();
    recorded = text.str();
    if (recorded.find(" xdg-open ") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(recorded.starts_with("fixed dbus-send --session ")) << recorded;
  EXPECT_NE(recorded.find("\nfixed xdg-open " + shown + "\n"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("planted"), std::string::npos) << recorded;
}
