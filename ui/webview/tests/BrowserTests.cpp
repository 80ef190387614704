// The browser process: its argument vector, its private folder, and that it never outlives us.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/JsonText.h"
#include "support/FifoWatchdog.h"
#include "support/OpenDescriptors.h"
#include "support/ScopedEnv.h"
#include "support/StoppedProcess.h"
#include "support/SurroundingsReport.h"
#include "support/TerminalSession.h"
#include "webview/Browser.h"
#include "webview/UILoop.h"
#include "webview/WindowControls.h"

using namespace kivo::webview;

// Every flock() of this program passes through here; a test may count those on one file.
static std::atomic<ino_t> gWatchedLockInode{0};
static std::atomic<int> gWatchedLockTaken{0};

extern "C" int flock(int fd, int operation) noexcept {
  using Real = int (*)(int, int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "flock"));
  struct stat st {};
  const ino_t watched = gWatchedLockInode.load();
  if (watched != 0 && (operation & LOCK_EX) != 0 && ::fstat(fd, &st) == 0 && st.st_ino == watched)
    ++gWatchedLockTaken;
  return real(fd, operation);
}

namespace {

bool has(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

std::string userDataDir(const std::vector<std::string>& args) {
  for (auto& a : args)
    if (a.rfind("--user-data-dir=", 0) == 0) return a.substr(16);
  return "";
}

// Whether thread `tid` of ours is in poll(), where a write waits for room in a full pipe; waits up
// to 60 s for it.
bool waitUntilWaitingForRoom(const std::atomic<pid_t>& tid) {
  for (int i = 0; i < 6000; ++i) {
    if (tid != 0) {
      std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
      long number = -1;
      if (in >> number) {
#ifdef SYS_poll
        if (number == SYS_poll) return true;
#endif
        if (number == SYS_ppoll) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Alive and not a zombie.
bool processLives(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The real user id of a process ("" when it is gone).
std::string processUid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream ids(line.substr(4));
      std::string real;
      ids >> real;
      return real;
    }
  }
  return "";
}

BrowserOptions headless() {
  BrowserOptions o = BrowserOptions::FromEnvironment();
  o.headless = true;
  o.caFile.clear();
  return o;
}

TEST(Browser, StartsWithPrivateFolderAndLeavesNothingBehind) {
  Browser b(headless());
  ASSERT_TRUE(b.start());
  const auto& args = b.arguments();
  EXPECT_TRUE(has(args, "--remote-debugging-pipe"));
  EXPECT_TRUE(has(args, "--headless=new"));
  EXPECT_TRUE(has(args, "--disable-background-networking"));
  // Never root, and with its sandbox wherever the sandbox can start.
  EXPECT_EQ(has(args, "--no-sandbox"), !b.sandboxed());
  if (geteuid() == 0) {
    EXPECT_NE(b.userId(), 0u);
    EXPECT_TRUE(b.sandboxed()) << "user namespaces are not available: the browser runs without its sandbox";
  }
  EXPECT_EQ(processUid(b.pid()), std::to_string(b.userId()));
  std::string dir = userDataDir(args);
  struct stat st{};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, b.userId());
  // Its temporary files lie in that folder too, and go with it.
  std::ifstream environ("/proc/" + std::to_string(b.pid()) + "/environ", std::ios::binary);
  std::string variables((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  EXPECT_NE(variables.find(std::string("\0TMPDIR=", 8) + dir + "/tmp" + std::string(1, '\0')), std::string::npos);
  ASSERT_EQ(::lstat((dir + "/tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, b.userId());
  // Its profile starts with translation off: the browser never offers to translate the pages.
  const std::string preferences = dir + "/Default/Preferences";
  ASSERT_EQ(::lstat(preferences.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, b.userId());
  std::ifstream preferencesFile(preferences);
  const std::string preferencesText((std::istreambuf_iterator<char>(preferencesFile)), std::istreambuf_iterator<char>());
  Json::Value prefs;
  ASSERT_TRUE(kivo::platform::ParseJsonText(preferencesText, prefs)) << preferencesText;
  EXPECT_TRUE(prefs["translate"]["enabled"].isBool()) << preferencesText;
  EXPECT_FALSE(prefs["translate"]["enabled"].asBool()) << preferencesText;
  Json::Value version;
  ASSERT_TRUE(b.call("Browser.getVersion", Json::objectValue, &version));
  EXPECT_FALSE(version["product"].asString().empty());
  EXPECT_FALSE(b.call("No.suchMethod", Json::objectValue, nullptr));
  pid_t pid = b.pid();
  b.stop();
  EXPECT_FALSE(processLives(pid));
  EXPECT_NE(::lstat(dir.c_str(), &st), 0);
  EXPECT_NE(::lstat((dir + ".lock").c_str(), &st), 0);
  EXPECT_FALSE(b.call("Browser.getVersion", Json::objectValue, nullptr));
}

// What the browser's account can plant in the browser's temporary folder (a link to a folder of
// somebody else's, a FIFO) goes with the folder; the removal never follows the link nor blocks on
// the FIFO.
TEST(Browser, WhatIsPlantedInItsTemporaryFolderGoesWithoutBeingFollowed) {
  char victim[] = "/tmp/kivo-browser-victim-XXXXXX";
  ASSERT_NE(mkdtemp(victim), nullptr);
  const std::string kept = std::string(victim) + "/kept";
  std::ofstream(kept) << "kept";
  Browser b(headless());
  ASSERT_TRUE(b.start());
  const std::string tmp = userDataDir(b.arguments()) + "/tmp";
  ASSERT_EQ(::symlink(victim, (tmp + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp + "/fifo").c_str(), 0600), 0);
  b.stop();
  struct stat st{};
  EXPECT_NE(::lstat(tmp.c_str(), &st), 0);
  EXPECT_EQ(::lstat(kept.c_str(), &st), 0) << "the removal followed the link";
  ::unlink(kept.c_str());
  ::rmdir(victim);
}

TEST(Browser, MissingExecutableFailsCleanly) {
  BrowserOptions o = headless();
  o.executable = "/nonexistent/kskt-browser";
  o.startTimeout = std::chrono::milliseconds(5000);
  Browser b(o);
  EXPECT_FALSE(b.start());
  EXPECT_FALSE(b.running());
}

// A start that fails says why, in words a person can act on; a start that succeeds says nothing.
TEST(Browser, AStartThatFailsSaysWhy) {
  char pattern[] = "/tmp/kskt-browsers-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  // Run as root, the browser runs as another account, which may enter the folder.
  ::chmod(folder.c_str(), 0755);
  std::string asUser;
  if (::geteuid() == 0) {
    const std::optional<BrowserAccount> account = BrowserAccountForRoot();
    ASSERT_TRUE(account.has_value());
    asUser = " as user " + account->name;
  }
  const auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const std::string quits = script("quits", "exit 3");
  const std::string killed = script("killed", "kill -9 $$");
  const std::string silent = script("silent", "exec sleep 30");
  const std::string noInterpreter = script("no-interpreter", "");
  std::ofstream(noInterpreter) << "#!" << folder << "/no-such-shell\n";
  const std::string plain = folder + "/not-a-program";
  std::ofstream(plain) << "text\n";
  struct Case {
    const char* name;
    std::string program;
    bool headless;
    std::string why;
  };
  const Case cases[] = {
      // Missing comes first, whichever account would have run it.
      {"no such program", folder + "/no-such-browser", true,
       "the browser program " + folder + "/no-such-browser is missing (KIVO_CHROMIUM names the browser's program)"},
      {"a program whose interpreter is missing", noInterpreter, true,
       "the browser program " + noInterpreter + " cannot be run" + asUser +
           ": No such file or directory (KIVO_CHROMIUM names the browser's program)"},
      {"not a program", plain, true,
       "the browser program " + plain + " cannot be run" + asUser +
           ": Permission denied (KIVO_CHROMIUM names the browser's program)"},
      {"a folder", folder, true,
       "the browser program " + folder + " cannot be run" + asUser +
           ": Permission denied (KIVO_CHROMIUM names the browser's program)"},
      {"ends at once", quits, true, "the browser " + quits + " ended as it started, with status 3"},
      {"killed at once", killed, true, "the browser " + killed + " ended as it started, by signal 9"},
      {"never answers", silent, true, "the browser " + silent + " did not answer within 2 seconds of its start"},
      {"no display", quits, false,
       "there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set); to run the installer without a window, add "
       "--silent=1"},
  };
  const kivo::test::ScopedEnv noDisplay("DISPLAY", nullptr);
  const kivo::test::ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserOptions o = headless();
    o.executable = c.program;
    o.headless = c.headless;
    o.startTimeout = std::chrono::milliseconds(2000);
    Browser b(o);
    EXPECT_FALSE(b.start());
    EXPECT_FALSE(b.running());
    EXPECT_EQ(b.startFailure(), c.why);
  }
  Browser good(headless());
  ASSERT_TRUE(good.start());
  EXPECT_EQ(good.startFailure(), "");
  good.stop();
  for (const char* name : {"quits", "killed", "silent", "not-a-program", "no-interpreter"}) {
    ::unlink((folder + "/" + name).c_str());
  }
  ::rmdir(folder.c_str());
}

// The browser gets its standard streams on /dev/null and its two pipes at 3 and 4, and nothing else
// of ours: not what we hold without close-on-exec at 5, the first number above its pipes.
TEST(Browser, TheBrowserHoldsItsStreamsAndItsTwoPipesOnly) {
  kivo::test::LeakedPipe leaked(5);
  ASSERT_TRUE(leaked.ok());
  char pattern[] = "/tmp/kskt-browsers-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  ::chmod(folder.c_str(), 0755);  // root's browser runs as another account
  const std::string program = folder + "/browser";
  std::ofstream(program) << "#!/bin/sh\nexec /bin/sleep 600\n";
  ::chmod(program.c_str(), 0755);
  BrowserOptions o = headless();
  o.executable = program;
  Browser b(o);
  bool started = true;
  std::thread starting([&] { started = b.start(); });
  const kivo::test::SleeperHeld browser = kivo::test::EndSleepingChild();
  starting.join();
  ::unlink(program.c_str());
  ::rmdir(folder.c_str());
  ASSERT_GT(browser.pid, 0) << "the browser never ran";
  std::map<int, std::string> held = browser.descriptors;
  EXPECT_FALSE(started);
  ASSERT_EQ(held.size(), 5u) << "our leaked pipe: " << leaked.name();
  for (int stream : {0, 1, 2}) EXPECT_EQ(held[stream], "/dev/null") << stream;
  EXPECT_EQ(held[3].rfind("pipe:[", 0), 0u) << held[3];
  EXPECT_EQ(held[4].rfind("pipe:[", 0), 0u) << held[4];
  EXPECT_NE(held[3], held[4]);
  EXPECT_NE(held[3], leaked.name());
  EXPECT_NE(held[4], leaked.name());
}

// Root's browser runs as an unprivileged account in a session of its own: it cannot open the
// terminal of the process that starts it (a page run as root from a terminal), through which it
// could push input into root's shell.
TEST(Browser, AsRootTheBrowserRunsInASessionOfItsOwnWithoutATerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root starts the browser as another account";
  char pattern[] = "/tmp/kskt-browsers-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  ::chmod(folder.c_str(), 0777);  // the browser's account writes its report here
  const std::string program = folder + "/browser", report = folder + "/report";
  std::ofstream(program) << "#!/bin/sh\nexec '" << kivo::test::SurroundingsProgram() << "' surroundings '" << report
                         << "'\n";
  ::chmod(program.c_str(), 0755);
  BrowserOptions o = headless();
  o.executable = program;
  // It reports and ends: the start fails once its pipe has closed.
  const kivo::test::TerminalSessionRun run = kivo::test::InSessionWithTerminal([&] {
    Browser b(o);
    return b.start() ? 1 : 0;
  });
  const kivo::test::Surroundings browser = kivo::test::ReadSurroundings(report, std::chrono::seconds(0));
  for (const std::string& file : {program, report}) ::unlink(file.c_str());
  ::rmdir(folder.c_str());
  ASSERT_EQ(run.code, 0);
  ASSERT_FALSE(browser.empty()) << "the browser never ran";
  EXPECT_NE(browser.fact("uid").rfind("0 ", 0), 0u) << "the browser ran as root";
  EXPECT_NE(browser.fact("sid"), std::to_string(run.session)) << "the browser stays in its starter's session";
  EXPECT_EQ(browser.fact("sid"), browser.fact("pid"));
  EXPECT_EQ(browser.fact("ttyerrno"), std::to_string(ENXIO)) << "the browser can open its starter's terminal";
}

TEST(Browser, ABrowserThatDiedFailsCallsWithoutEndingUs) {
  Browser b(headless());
  ASSERT_TRUE(b.start());
  ::kill(-b.pid(), SIGKILL);  // the browser and its children: nobody reads the pipe any more
  // Writes race the pipe's end: none of them may raise SIGPIPE in this process.
  for (int i = 0; i < 20000 && b.running(); ++i) b.send("Browser.getVersion", Json::objectValue);
  for (int i = 0; i < 100 && b.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(b.running());
  EXPECT_FALSE(b.call("Browser.getVersion", Json::objectValue, nullptr));
  b.stop();
}

// A browser that stops reading its pipe (hung, or stopped as here) while commands larger than the
// pipe holds are written: each write gives up within its bound, the browser then counts as gone, and
// stop() with a writer still waiting ends it without waiting for that writer.
TEST(Browser, ABrowserThatStopsReadingHoldsNoWriteAndNoStopForGood) {
  BrowserOptions o = headless();
  o.writeTimeout = std::chrono::milliseconds(1500);
  // Should a write hang after all, the browsers are ended: the test fails instead of hanging. Only a
  // guard: its time covers two browser starts on a loaded machine; the bounds themselves are checked
  // below.
  struct Watchdog {
    std::atomic<pid_t> browsers[2] = {-1, -1};
    std::atomic<bool> finished{false};
    std::thread thread{[this] {
      for (int i = 0; i < 2400 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (finished) return;
      ADD_FAILURE() << "still blocked after 120 s: the browsers are killed";
      for (auto& pid : browsers)
        if (pid > 0) ::kill(-pid, SIGKILL);
    }};
    ~Watchdog() {
      finished = true;
      thread.join();
      for (auto& pid : browsers)
        if (pid > 0) ::kill(pid, SIGCONT);
    }
  } watchdog;
  Browser b(o);
  ASSERT_TRUE(b.start());
  const pid_t pid = b.pid();
  watchdog.browsers[0] = pid;
  ASSERT_TRUE(kivo::test::StopProcessAndWait(pid));
  // Two commands of 40 KB each do not fit in the pipe together.
  Json::Value big;
  big["expression"] = "'" + std::string(40000, 'x') + "'";
  const auto bound = o.writeTimeout + std::chrono::seconds(2);
  const auto start = std::chrono::steady_clock::now();
  // The first fits and waits (briefly here) for an answer that does not come; the second finds no
  // room and gives up; the rest find the browser gone.
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(b.call("Runtime.evaluate", big, nullptr, "", std::chrono::milliseconds(500))) << "call " << i;
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, bound) << "a write waited past its bound";
  EXPECT_FALSE(b.running()) << "a browser that does not read counts as gone";
  auto stopping = std::chrono::steady_clock::now();
  b.stop();
  // A clean exit is waited for up to 5 s: a stop well within that did not wait for one (the bound
  // leaves room for a loaded machine).
  const auto noCleanExitWait = std::chrono::milliseconds(3500);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, noCleanExitWait)
      << "stop() waited for a clean exit of a browser that reads nothing";
  EXPECT_FALSE(processLives(pid));

  // A writer still waiting on the pipe when the owner stops.
  // Its writer waits longer for room than a stop may take, so a stop that waited for it shows.
  BrowserOptions patient = o;
  patient.writeTimeout = std::chrono::seconds(8);
  Browser c(patient);
  ASSERT_TRUE(c.start());
  const pid_t second = c.pid();
  watchdog.browsers[1] = second;
  ASSERT_TRUE(kivo::test::StopProcessAndWait(second));
  std::atomic<bool> written{false};
  std::atomic<pid_t> writerTid{0};
  std::thread writer([&] {
    writerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    c.send("Runtime.evaluate", big);
    c.send("Runtime.evaluate", big);
    written = true;
  });
  // The second command does not fit: the writer holds the pipe and waits for room.
  EXPECT_TRUE(waitUntilWaitingForRoom(writerTid)) << "the writer never waited for room in the pipe";
  stopping = std::chrono::steady_clock::now();
  c.stop();
  const auto stopped = std::chrono::steady_clock::now() - stopping;
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_LT(stopped, noCleanExitWait) << "stop() waited for the blocked writer";
  EXPECT_FALSE(processLives(second));
}

TEST(Browser, DiesWithItsKilledParent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    Browser b(headless());
    pid_t pid = b.start() ? b.pid() : -1;
    char dir[256] = {};
    std::snprintf(dir, sizeof dir, "%s", userDataDir(b.arguments()).c_str());
    const uid_t user = b.userId();
    if (::write(fds[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    if (::write(fds[1], dir, sizeof dir) != sizeof dir) _exit(1);
    if (::write(fds[1], &user, sizeof user) != sizeof user) _exit(1);
    for (;;) pause();
  }
  ::close(fds[1]);
  pid_t browser = -1;
  char dir[256] = {};
  ASSERT_EQ(::read(fds[0], &browser, sizeof browser), static_cast<ssize_t>(sizeof browser));
  ASSERT_EQ(::read(fds[0], dir, sizeof dir), static_cast<ssize_t>(sizeof dir));
  uid_t user = 0;
  ASSERT_EQ(::read(fds[0], &user, sizeof user), static_cast<ssize_t>(sizeof user));
  ::close(fds[0]);
  ASSERT_GT(browser, 0);
  EXPECT_TRUE(processLives(browser));
  ::kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !processLives(browser);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);
  // Its own children end soon after it (they share its process group).
  for (int i = 0; i < 300 && ::kill(-browser, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Its private folder outlived it; the next browser's start (ours, or another test's running at
  // the same time) removes it.
  struct stat st{};
  Browser next(headless());
  ASSERT_TRUE(next.start());
  // Another test's browser starting at the same time may be the one that removes it. On a loaded
  // machine the killed browser's last helpers can keep writing into it for a long while, so its
  // removal is not awaited here: until a later start sweeps it, it stays private to its owner.
  bool removed = false;
  for (int i = 0; i < 100 && !removed; ++i) {
    removed = ::lstat(dir, &st) != 0;
    if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!removed) {
    ASSERT_EQ(::lstat(dir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, user);  // the browser's user: ourselves, or the account root's browser ran as
    EXPECT_EQ(st.st_mode & 077, 0u) << "a left-over folder is open to others";
  }
  EXPECT_EQ(::lstat(userDataDir(next.arguments()).c_str(), &st), 0);  // its own stays
}

// The empty lock file of another browser that is just starting (created, not yet locked) is left
// alone by this start's sweep of stale folders, without being locked even for a moment: that lock
// would make the other start fail.
TEST(Browser, TheSweepDoesNotTouchTheEmptyLockOfAStartInProgress) {
  char pattern[] = "/tmp/kivo-browser-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(pattern));
  const std::string dir = pattern, lock = dir + ".lock";
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(0, ::fstat(fd, &st));
  gWatchedLockTaken = 0;
  gWatchedLockInode = st.st_ino;
  {
    Browser b(headless());
    EXPECT_TRUE(b.start());
  }
  gWatchedLockInode = 0;
  EXPECT_EQ(0, gWatchedLockTaken.load());
  EXPECT_EQ(0, ::lstat(dir.c_str(), &st)) << "a start in progress keeps its folder";
  EXPECT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB)) << "and can take its lock";
  ::close(fd);
  ::unlink(lock.c_str());
  ::rmdir(dir.c_str());
}

// A FIFO named like a lock file (anybody may make one in /tmp) neither holds up a start nor is
// taken for a lock: the sweep opens it without waiting for a writer and leaves it alone.
TEST(Browser, AFifoNamedLikeALockFileDoesNotHoldUpAStart) {
  char pattern[] = "/tmp/kivo-browser-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(pattern));
  const std::string dir = pattern, fifo = dir + ".lock";
  ASSERT_EQ(0, ::rmdir(dir.c_str()));
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  bool started = false;
  EXPECT_TRUE(kivo::test::EndsWithoutAWriter(fifo, [&] {
    Browser b(headless());
    started = b.start();
  }, std::chrono::seconds(60))) << "the start waited on the FIFO";
  EXPECT_TRUE(started);
  struct stat st {};
  ASSERT_EQ(0, ::lstat(fifo.c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the sweep touched what is no lock file";
  ::unlink(fifo.c_str());
}

// A call whose answer may never come (here a page command that awaits a promise that never settles)
// is given up as soon as its give-up count rises, not at its time-out; with the count already up,
// it is not sent at all.
TEST(Browser, ACallIsGivenUpWhenItsCountRises) {
  Browser b(headless());
  ASSERT_TRUE(b.start());
  Json::Value target, created, attach, attached;
  target["url"] = "about:blank";
  ASSERT_TRUE(b.call("Target.createTarget", target, &created));
  attach["targetId"] = created["targetId"];
  attach["flatten"] = true;
  ASSERT_TRUE(b.call("Target.attachToTarget", attach, &attached));
  const std::string session = attached["sessionId"].asString();
  Json::Value never;
  never["expression"] = "new Promise(() => {})";
  never["awaitPromise"] = true;

  std::atomic<int> giveUp{0};
  std::thread decider([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ++giveUp;
    b.wakeCalls();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.call("Runtime.evaluate", never, nullptr, session, giveUp, std::chrono::seconds(120)));
  const auto waited = std::chrono::steady_clock::now() - start;
  decider.join();
  EXPECT_LT(waited, std::chrono::seconds(60)) << "it waited for its time-out";

  Json::Value two;
  two["expression"] = "1 + 1";
  two["returnByValue"] = true;
  Json::Value result;
  EXPECT_FALSE(b.call("Runtime.evaluate", two, &result, session, giveUp));
  EXPECT_TRUE(result.isNull());
  --giveUp;
  ASSERT_TRUE(b.call("Runtime.evaluate", two, &result, session, giveUp));
  EXPECT_EQ(result["result"]["value"].asInt(), 2);
  b.stop();
}

TEST(Browser, ProxyArgumentsCarryNoCredentials) {
  struct Case {
    const char *https, *http, *noProxy;
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, {}},
      {"", "", "", {}},
      {nullptr, "http://kskt-user:secret@proxy.kskt.test:3128/", nullptr,
       {"--proxy-server=http://proxy.kskt.test:3128"}},
      {"http://p.kskt.test:8080", "http://p.kskt.test:8080", "localhost, .kskt.test",
       {"--proxy-server=http://p.kskt.test:8080", "--proxy-bypass-list=localhost;.kskt.test"}},
      {"https://a.kskt.test:443", "http://b.kskt.test:80", nullptr,
       {"--proxy-server=http=http://b.kskt.test:80;https=https://a.kskt.test:443"}},
      {"p.kskt.test:3128", nullptr, nullptr, {"--proxy-server=http://p.kskt.test:3128"}},
      {"http://p.kskt.test:1 --no-sandbox", nullptr, nullptr, {}},
      {"ftp://p.kskt.test:21", nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.https ? c.https : "-") + " " + (c.http ? c.http : "-"));
    EXPECT_EQ(ProxyArguments(c.https, c.http, c.noProxy), c.expected);
  }
}

TEST(UILoop, RunsPostedWorkInOrderAndWaitsDirectlyOnItself) {
  UILoop loop;
  loop.startThread();
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) loop.post([&order, i] { order.push_back(i); });
  bool nestedRan = false, onLoop = false;
  ASSERT_TRUE(loop.postAndWait([&] {
    onLoop = loop.isLoopThread();
    // Waiting from the loop itself runs at once instead of deadlocking.
    loop.postAndWait([&] { nestedRan = true; });
  }));
  EXPECT_TRUE(onLoop);
  EXPECT_TRUE(nestedRan);
  EXPECT_FALSE(loop.isLoopThread());
  ASSERT_EQ(order.size(), 100u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  loop.stop();
  EXPECT_FALSE(loop.post([] {}));
  EXPECT_FALSE(loop.postAndWait([] {}));
}

TEST(WindowControls, ProgressBarArithmetic) {
  using KivoUtils::UIUtils::ProgressFillWidth;
  struct Case {
    uint64_t value, maximum, width, green;
  } cases[] = {
      {50, 100, 128, 64}, {1, 100, 128, 1},  {100, 100, 128, 128}, {99, 100, 128, 126},
      {0, 100, 128, 0},   {150, 100, 128, 128}, {5, 0, 128, 0},
      {UINT64_MAX - 1, UINT64_MAX, 128, 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + "/" + std::to_string(c.maximum));
    EXPECT_EQ(ProgressFillWidth(c.value, c.maximum, c.width), c.green);
    EXPECT_EQ(c.width - ProgressFillWidth(c.value, c.maximum, c.width), c.width - c.green);  // black
  }
  UILoop loop;
  loop.startThread();
  KivoUtils::UIUtils::OSBarProgressControl bar(100, &loop);
  EXPECT_FALSE(bar.visible());
  bar.setProgress(50);
  EXPECT_TRUE(bar.visible());
  EXPECT_EQ(bar.greenWidth(), 64u);
  bar.setProgress(0);  // hides, keeps the value
  EXPECT_FALSE(bar.visible());
  EXPECT_EQ(bar.value(), 50u);
  loop.stop();
}

TEST(WindowControls, CloseButtonSwitchTouchesOnlyTheGivenWindowsCloseButton) {
  KivoUtils::UIUtils::ShellWindow a, b;
  KivoUtils::UIUtils::UpdateWindowCloseButton(&a, false);
  EXPECT_FALSE(a.closeEnabled);
  EXPECT_TRUE(a.minimiseEnabled);
  EXPECT_TRUE(a.zoomEnabled);
  EXPECT_TRUE(b.closeEnabled);
  KivoUtils::UIUtils::UpdateWindowCloseButton(&a, true);
  EXPECT_TRUE(a.closeEnabled);
  KivoUtils::UIUtils::UpdateWindowCloseButton(nullptr, false);  // no window: nothing
}

}  // namespace

namespace {

int runStatus(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// With a CA file the browser gets a private home whose NSS database trusts that CA; a file that is
// no certificate stops the start, and nothing is left behind either way.
TEST(Browser, TrustsTheGivenCaOnlyInItsPrivateHome) {
  char tmpl[] = "/tmp/kivo-webview-ca-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string ca = dir + "/ca.pem";
  ASSERT_EQ(runStatus("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=KSKT-Test-CA "
                      "-keyout " + dir + "/ca.key -out " + ca + " >/dev/null 2>&1"), 0);
  BrowserOptions o = headless();
  o.caFile = ca;
  {
    Browser b(o);
    ASSERT_TRUE(b.start());
    std::string db = userDataDir(b.arguments()) + "/home/.pki/nssdb";
    EXPECT_EQ(runStatus("certutil -L -d sql:" + db + " -n kivo-local-ca >/dev/null 2>&1"), 0);
    b.stop();
    struct stat st{};
    EXPECT_NE(::lstat(userDataDir(b.arguments()).c_str(), &st), 0);
  }
  std::ofstream(dir + "/junk.pem") << "not a certificate";
  o.caFile = dir + "/junk.pem";
  Browser bad(o);
  EXPECT_FALSE(bad.start());
  EXPECT_EQ(bad.pid(), -1);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
