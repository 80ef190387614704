#include "KivoUtils/ProcessUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/URLUtils.h"
#include "platform/AccountStart.h"
#include "platform/ConsoleUser.h"
#include "platform/ProgramStart.h"
#include "platform/Settings.h"
#include "platform/TrustedFile.h"
#include "platform/UserFolders.h"

extern char** environ;

namespace KivoUtils {

// ---- Watches ----

struct ProcessWatch::State {
  std::mutex mutex;
  int processFd = -1;   // the waited-for program's process descriptor while a launch waits
  int pendingSignal = 0;
  bool released = false;
  int wake[2] = {-1, -1};  // release() writes one byte; never read, so every later wait sees it
};

ProcessWatch::ProcessWatch() : state_(std::make_unique<State>()) {
  if (pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) state_->wake[0] = state_->wake[1] = -1;
}

ProcessWatch::~ProcessWatch() {
  for (int fd : state_->wake) {
    if (fd >= 0) close(fd);
  }
}

namespace {
bool SendToProcess(int processFd, int signal) {
  return syscall(SYS_pidfd_send_signal, processFd, signal, nullptr, 0) == 0;
}
}  // namespace

void ProcessWatch::requestSignal(int signal) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->processFd >= 0) {
    SendToProcess(state_->processFd, signal);
    state_->pendingSignal = 0;
  } else {
    state_->pendingSignal = signal;
  }
}

void ProcessWatch::release() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->released) return;
  state_->released = true;
  if (state_->wake[1] >= 0) {
    const char byte = 1;
    ssize_t ignored = write(state_->wake[1], &byte, 1);
    (void)ignored;
  }
}

bool ProcessWatch::isReleased() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->released;
}

struct ProcessWatchAccess {
  static ProcessWatch::State& state(ProcessWatch& watch) { return *watch.state_; }
};

namespace {

constexpr const char* kComponent = "ProcessUtils";
constexpr const char* kUrlOpenerProgram = "/usr/bin/xdg-open";

// ---- Logging of arguments ----

bool IsSecretOptionName(const std::string& option) {
  const std::string name = StringUtils::ToLower(option);
  return name == "proxypassword" || name == "proxy-password" || name == "proxypass" ||
         name == "password";
}

// Arguments as they may appear in a log: the value of a password option ("--proxyPassword=secret",
// or "--proxyPassword" followed by the value) is replaced by asterisks.
std::vector<std::string> MaskedArguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool maskNext = false;
  for (const std::string& arg : args) {
    if (maskNext) {
      out.emplace_back("****");
      maskNext = false;
      continue;
    }
    size_t start = arg.find_first_not_of('-');
    if (start == 0 || start == std::string::npos) {
      out.push_back(arg);
      continue;
    }
    size_t eq = arg.find('=', start);
    std::string name = arg.substr(start, eq == std::string::npos ? std::string::npos : eq - start);
    if (!IsSecretOptionName(name)) {
      out.push_back(arg);
    } else if (eq == std::string::npos) {
      out.push_back(arg);
      maskNext = true;
    } else {
      out.push_back(arg.substr(0, eq + 1) + "****");
    }
  }
  return out;
}

// ---- Starting programs ----

// The account a program started as another user runs as: its ids and supplementary groups.
using Identity = kivo::platform::ProgramAccount;

struct ArgVector {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  ArgVector(const std::string& program, const std::vector<std::string>& args) {
    storage.reserve(args.size() + 1);
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    for (std::string& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

// Reaps a child that nobody waits for, so that it does not stay a zombie.
void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
  }).detach();
}

int WaitForExit(pid_t pid, int& status) {
  int rc;
  do {
    rc = waitpid(pid, &status, 0);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

// Starts without changing identity: the child keeps this process's standard streams (standard
// output on /dev/null with `discardStdout`) and no other descriptor of this process's
// (kivo::platform::CloseOnExecFrom), and gets default handling for SIGPIPE (which the pipe bridge
// ignores in this process) and an empty signal mask. With `programFd`, the program that runs is
// that open file (kivo::platform::ExecDescriptor, which names the process after the file); `path` is
// then only the program's name. A program that could not run is reported back through a
// close-on-exec pipe. Returns the pid, or -1 with `err`.
pid_t SpawnPlain(const std::string& path, const std::vector<std::string>& args, bool discardStdout,
                 int& err, int programFd = -1) {
  // Everything the child uses is built before fork: the child allocates nothing.
  ArgVector argv(path, args);
  kivo::platform::ProgramLaunch launch;
  launch.programFd = programFd;
  launch.path = path.c_str();
  launch.argv = argv.pointers.data();
  launch.envp = environ;
  if (discardStdout) launch.streams[1] = kivo::platform::ProgramLaunch::kNullStream;
  return kivo::platform::StartProgram(launch, err);
}

// A user's ids with the groups the group database gives them.
Identity IdentityOf(const kivo::platform::ConsoleUser& user) {
  return Identity{user.uid, user.gid, kivo::platform::GroupsOfUser(user)};
}

// What a program started as another user gets besides the user's ids (platform::StartAsAccount),
// built before the start (the child allocates nothing): the user's home folder as its working
// folder, and the user's environment (with `usersSession`, naming the user's own session).
struct UserStart {
  explicit UserStart(const Identity& id, bool usersSession = false)
      : start(kivo::platform::StartAsAccount(id, usersSession)) {
    // Only once every string is in place: a string moved by a growing vector may move its bytes.
    for (std::string& variable : start.environment) environment.push_back(variable.data());
    environment.push_back(nullptr);
  }
  UserStart(const UserStart&) = delete;
  UserStart& operator=(const UserStart&) = delete;

  // A start of `argv` as the user: its environment and working folder are the user's, it runs in a
  // session of its own and keeps nothing else of the caller's (ProgramStart.h, with `account`); its
  // standard streams on /dev/null.
  kivo::platform::ProgramLaunch launch(char* const* argv) const {
    kivo::platform::ProgramLaunch l;
    l.argv = argv;
    l.envp = environment.data();
    for (int& stream : l.streams) stream = kivo::platform::ProgramLaunch::kNullStream;
    l.folder = start.home;
    l.account = &start.account;
    return l;
  }

  kivo::platform::AccountStart start;
  std::vector<char*> environment;
};

// Starts as another user (UserStart::launch). A relative `path` is taken from the caller's
// working folder. Returns the pid, or -1 with `err` and `identityFailed` (the change of user
// failed, and nothing ran).
pid_t SpawnAs(const std::string& path, const std::vector<std::string>& args, const Identity& id,
              int& err, bool& identityFailed) {
  identityFailed = false;
  // Everything the child uses is built before the start: the child allocates nothing.
  ArgVector argv(path, args);
  std::string program = path;
  if (!program.empty() && program.front() != '/') {
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) == nullptr) {
      err = errno;
      return -1;
    }
    program = std::string(folder) + "/" + program;
  }
  const UserStart user(id);
  kivo::platform::ProgramLaunch launch = user.launch(argv.pointers.data());
  launch.path = program.c_str();
  return kivo::platform::StartProgram(launch, err, &identityFailed);
}

// ---- Bring to front ----

// The desktop's window tool: it finds windows by the process id they carry (_NET_WM_PID) and asks
// the window manager to activate one (_NET_ACTIVE_WINDOW). A fixed path, never a search of PATH.
constexpr const char* kWindowTool = "/usr/bin/xdotool";
// How long a look with the window tool may take, and the most of its output that is read.
constexpr std::chrono::milliseconds kWindowToolLimit{5000};
constexpr size_t kMaxWindowToolOutput = 64 * 1024;

std::atomic<int64_t> gWindowSearchMilliseconds{ProcessUtils::kWindowSearchMilliseconds};
std::mutex gWindowToolMutex;
std::string gWindowTool = kWindowTool;  // what tests name in its place, else kWindowTool

std::string WindowTool() {
  std::lock_guard<std::mutex> lock(gWindowToolMutex);
  return gWindowTool;
}

bool DisplayPresent() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// Runs the window tool with `args` (as `identity` when given: the windows belong to that user's
// session, and it then starts as SpawnAs starts a program), its standard output collected into
// `output`, its standard input and error on /dev/null, and nothing else of this process's. Waits at
// most kWindowToolLimit, then ends it. The exit status, or -1 when it did not start or end normally.
int RunWindowTool(const std::vector<std::string>& args, const Identity* identity, std::string& output) {
  output.clear();
  const std::string tool = WindowTool();
  // Built before the start: the child allocates nothing.
  ArgVector argv(tool, args);
  std::optional<UserStart> user;
  if (identity != nullptr) user.emplace(*identity);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  kivo::platform::ProgramLaunch launch;
  if (user) {
    launch = user->launch(argv.pointers.data());
  } else {
    launch.argv = argv.pointers.data();
    launch.envp = environ;
    launch.streams[STDIN_FILENO] = launch.streams[STDERR_FILENO] = kivo::platform::ProgramLaunch::kNullStream;
  }
  launch.path = tool.c_str();
  launch.streams[STDOUT_FILENO] = out[1];
  int err = 0;
  pid_t pid;
  {
    KeepOwnUser ownIds;  // the child starts from this process's ids, never a borrowed one
    pid = kivo::platform::StartProgram(launch, err);
  }
  if (pid == -1) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + kWindowToolLimit;
  auto left = [&] {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
  };
  char buf[4096];
  for (;;) {
    struct pollfd pfd{out[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, left());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the time is up
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kMaxWindowToolOutput)
      output.append(buf, std::min(static_cast<size_t>(n), kMaxWindowToolOutput - output.size()));
  }
  close(out[0]);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done == -1 && errno != EINTR) return -1;
    if (left() == 0) {
      kill(pid, SIGKILL);
      WaitForExit(pid, status);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first window the window tool lists for the process; none while it shows none.
std::optional<std::string> VisibleWindowOf(pid_t pid, const Identity* identity) {
  std::string output;
  if (RunWindowTool({"search", "--onlyvisible", "--pid", std::to_string(pid)}, identity, output) != 0)
    return std::nullopt;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // A window id is a decimal number; anything else is not passed on.
    if (!line.empty() && line.size() <= 20 && line.find_first_not_of("0123456789") == std::string::npos) return line;
  }
  return std::nullopt;
}

// Activates the started program's window as the desktop's task bars do. Without a display (or
// without the window tool) no window can be raised: the search is kept so that the log tells what
// happened. The window tool works on the display of the person at the screen: it runs as
// `identity` when given, and a process of root's working for the console user runs it as that user
// whoever the started program runs as (root working for another user runs no program of the desktop
// with its own rights on that user's display). Root working for a user it cannot name runs it not at
// all.
void BringToFront(pid_t pid, void* logger, const Identity* identity) {
  std::optional<Identity> consoleUser;
  bool nobodysDisplay = false;
  if (identity == nullptr) {
    if (const auto user = kivo::platform::ConsoleUserServedByRoot()) {
      consoleUser = IdentityOf(*user);
      identity = &*consoleUser;
    } else {
      nobodysDisplay = kivo::platform::RootForAnUnknownUser();
    }
  }
  LogMessage(logger, kComponent, kivo::LOG_INFO, "Searching for application with PID %d",
             static_cast<int>(pid));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(gWindowSearchMilliseconds.load());
  const bool windows = !nobodysDisplay && DisplayPresent() && access(WindowTool().c_str(), X_OK) == 0;
  const std::string procPath = "/proc/" + std::to_string(pid);
  std::optional<std::string> window;
  bool found = false;
  for (;;) {
    if (windows) {
      window = VisibleWindowOf(pid, identity);
      found = window.has_value();
    } else {
      found = access(procPath.c_str(), F_OK) == 0;
    }
    if (found || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!found) {
    LogMessage(logger, kComponent, kivo::LOG_ERROR,
               "Could not find any application running with PID %d. Cannot do bringToFront",
               static_cast<int>(pid));
    return;
  }
  LogMessage(logger, kComponent, kivo::LOG_INFO, "Bring application with PID %d to front",
             static_cast<int>(pid));
  std::string ignored;
  if (window && RunWindowTool({"windowactivate", *window}, identity, ignored) == 0) {
    LogMessage(logger, kComponent, kivo::LOG_INFO, "Bring to front success");
  } else {
    LogMessage(logger, kComponent, kivo::LOG_WARN, "Bring to front failed");
  }
}

// Waits until the program `pid` ends or the watch releases it. True when it ended (reap it then);
// false when the watch released it, or when it cannot be watched (the caller then waits plainly).
enum class WatchedEnd { Ended, Released, Unwatched };
WatchedEnd WaitWatched(pid_t pid, ProcessWatch& watch) {
  ProcessWatch::State& state = ProcessWatchAccess::state(watch);
  const int processFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (processFd < 0) return WatchedEnd::Unwatched;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.released) {
      close(processFd);
      return WatchedEnd::Released;
    }
    state.processFd = processFd;
    if (state.pendingSignal != 0) {
      SendToProcess(processFd, state.pendingSignal);
      state.pendingSignal = 0;
    }
  }
  WatchedEnd end = WatchedEnd::Ended;
  for (;;) {
    pollfd fds[2] = {{processFd, POLLIN, 0}, {state.wake[0], POLLIN, 0}};
    const int ready = poll(fds, state.wake[0] >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
    if ((fds[1].revents & POLLIN) != 0) {
      end = WatchedEnd::Released;
      break;
    }
  }
  {
    // Nobody signals through the descriptor once it is closed.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.processFd = -1;
  }
  close(processFd);
  return end;
}

// Whether the open file is a script ("#!" first), read without moving its offset.
bool IsScript(int fd) {
  char head[2] = {};
  return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && head[0] == '#' && head[1] == '!';
}

bool LaunchInternal(const std::string& path, const std::vector<std::string>& args,
                    unsigned long& error, bool wait, unsigned long& exitStatus, bool bringToFront,
                    void* logger, const Identity* identity, bool* endedBySignal, ProcessWatch* watch,
                    int programFd = -1, StartedProcess* started = nullptr) {
  if (endedBySignal != nullptr) *endedBySignal = false;
  if (path.empty()) {
    LogMessage(logger, kComponent, kivo::LOG_ERROR, "Inside LaunchProcess. Empty process path");
    error = ProcessUtils::kLaunchEmptyPath;
    return false;
  }
  // A program started as another user is looked for as that user, by the start itself: a look by
  // this process (root's) would tell the user what lies in folders the user cannot search.
  struct stat st{};
  if (identity == nullptr && stat(path.c_str(), &st) != 0) {
    LogMessage(logger, kComponent, kivo::LOG_ERROR,
               "Inside LaunchProcess. Process does not exists at: %s", path.c_str());
    error = ProcessUtils::kLaunchNoSuchPath;
    return false;
  }
  LogMessage(logger, kComponent, kivo::LOG_DEBUG, "Launch Process at path %s", path.c_str());
  const std::vector<std::string> shown = MaskedArguments(args);
  for (size_t i = 0; i < shown.size(); ++i) {
    LogMessage(logger, kComponent, kivo::LOG_DEBUG, "Launch Process With Arg %d : %s",
               static_cast<int>(i), shown[i].c_str());
  }
  LogMessage(logger, kComponent, kivo::LOG_INFO, "Launch Process With Task ");

  int err = 0;
  bool identityFailed = false;
  pid_t pid = -1;
  {
    KeepOwnUser ownIds;  // the child starts from this process's ids, never a borrowed one
    pid = identity != nullptr ? SpawnAs(path, args, *identity, err, identityFailed)
                              : SpawnPlain(path, args, false, err, programFd);
  }
  if (pid == -1) {
    if (identity != nullptr && !identityFailed && err == ENOENT) {
      LogMessage(logger, kComponent, kivo::LOG_ERROR,
                 "Inside LaunchProcess. Process does not exists at: %s", path.c_str());
      error = ProcessUtils::kLaunchNoSuchPath;
      exitStatus = 0;
      return false;
    }
    if (identityFailed) {
      LogMessage(logger, kComponent, kivo::LOG_WARN, "Can not change the effective user ID of process.");
    } else {
      LogMessage(logger, kComponent, kivo::LOG_ERROR,
                 "launchedTaskWithLaunchPath failed with exception : %s", std::strerror(err));
    }
    error = ProcessUtils::kLaunchStartFailed;
    exitStatus = 0;
    return false;
  }

  if (bringToFront) BringToFront(pid, logger, identity);

  exitStatus = 0;
  if (!wait) {
    if (started != nullptr) {
      // Taken before the child can be reaped: the descriptor names this child, never a later one.
      *started = StartedProcess{pid, static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    }
    ReapInBackground(pid);
    return true;
  }
  if (watch != nullptr) {
    const WatchedEnd end = WaitWatched(pid, *watch);
    if (end == WatchedEnd::Released) {
      LogMessage(logger, kComponent, kivo::LOG_INFO, "No longer waiting for the process with PID %d",
                 static_cast<int>(pid));
      ReapInBackground(pid);
      return true;
    }
    if (end == WatchedEnd::Unwatched) {
      LogMessage(logger, kComponent, kivo::LOG_WARN, "The process with PID %d cannot be watched: %s",
                 static_cast<int>(pid), std::strerror(errno));
    }
  }
  int status = 0;
  if (WaitForExit(pid, status) == -1) {
    LogMessage(logger, kComponent, kivo::LOG_ERROR,
               "launchedTaskWithLaunchPath. Exception while fetching terminationStatus");
    error = ProcessUtils::kLaunchWaitFailed;
    return false;
  }
  if (WIFEXITED(status)) {
    exitStatus = static_cast<unsigned long>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    // As a shell reports it; the signal's bare number could pass for an exit code.
    exitStatus = 128 + static_cast<unsigned long>(WTERMSIG(status));
    if (endedBySignal != nullptr) *endedBySignal = true;
  }
  return true;
}

// ---- Process list ----

std::optional<uid_t> EffectiveUid(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      unsigned long real = 0, effective = 0;
      if (fields >> real >> effective) return static_cast<uid_t>(effective);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- URLs ----

// Only web addresses are handed to the opener: "http://" or "https://" (any letter case) and a host.
bool IsWebAddress(const std::string& url) {
  size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  const std::string scheme = StringUtils::ToLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  size_t hostStart = colon + 3;
  return hostStart < url.size() && url[hostStart] != '/' && url[hostStart] != '?' &&
         url[hostStart] != '#';
}

// ---- Opener ----

std::mutex gOpenerMutex;
ProcessUtils::Opener gOpener;

bool DefaultOpener(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  int err = 0;
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  pid_t pid = -1;
  // What is opened for the person at the screen runs as that person: root working for another user
  // never starts a browser or an application with its own rights, and root working for a user it
  // cannot name starts none.
  if (kivo::platform::RootForAnUnknownUser()) return false;
  if (auto user = kivo::platform::ConsoleUserServedByRoot()) {
    bool identityFailed = false;
    pid = SpawnAs(argv[0], args, IdentityOf(*user), err, identityFailed);
  } else {
    pid = SpawnPlain(argv[0], args, true, err);
  }
  if (pid == -1) return false;
  ReapInBackground(pid);
  return true;
}

bool RunOpener(const std::vector<std::string>& argv) {
  ProcessUtils::Opener opener;
  {
    std::lock_guard<std::mutex> lock(gOpenerMutex);
    opener = gOpener;
  }
  return opener ? opener(argv) : DefaultOpener(argv);
}

// ---- Detached programs ----

// A session bus for a program started with this process's environment: its address is given, or
// the session folder holds the bus's socket.
bool CallersSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return false;
  struct stat st{};
  return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A program of RunDetachedInTurn that may run: its checked file and its argument vector.
struct CheckedProgram {
  kivo::platform::TrustedFile file;
  ArgVector argv;
};

// In the detached grandchild: starts `launch` and waits for it up to `limit`; whether it ended with
// exit status 0 in time (else it is ended). Only async-signal-safe calls.
bool RanWell(const kivo::platform::ProgramLaunch& launch, std::chrono::milliseconds limit) {
  int err = 0;
  const pid_t call = kivo::platform::StartProgram(launch, err);
  int status = 1;
  return call > 0 && kivo::platform::WaitForProgram(call, limit, status) && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace

bool ProcessUtils::RunDetachedInTurn(const std::vector<DetachedProgram>& programs, std::chrono::milliseconds limit) {
  // Everything the children use is made before fork: they call async-signal-safe functions only.
  // Root working for a user it cannot name starts none of them.
  if (kivo::platform::RootForAnUnknownUser()) return false;
  const auto user = kivo::platform::ConsoleUserServedByRoot();
  std::optional<UserStart> start;
  if (user) start.emplace(IdentityOf(*user), true);
  const bool sessionBus = start ? start->start.sessionBus : CallersSessionBus();
  std::vector<CheckedProgram> checked;
  checked.reserve(programs.size());
  for (const DetachedProgram& program : programs) {
    if (program.argv.empty() || (program.needsSessionBus && !sessionBus)) continue;
    kivo::platform::TrustedFile file = kivo::platform::OpenTrustedFile(program.argv[0]);
    if (!file.ok()) {
      LogMessage(nullptr, kComponent, kivo::LOG_WARN, "The program %s is not run: %s", program.argv[0].c_str(),
                 file.reason().c_str());
      continue;
    }
    checked.push_back(CheckedProgram{std::move(file), ArgVector(program.argv[0], {program.argv.begin() + 1, program.argv.end()})});
  }
  if (checked.empty()) return false;
  // Each program runs from its checked file, its standard streams on /dev/null; for root working
  // for another user, as that user (UserStart::launch).
  std::vector<kivo::platform::ProgramLaunch> launches;
  launches.reserve(checked.size());
  for (const CheckedProgram& program : checked) {
    kivo::platform::ProgramLaunch launch;
    if (start) {
      launch = start->launch(program.argv.pointers.data());
    } else {
      launch.argv = program.argv.pointers.data();
      launch.envp = environ;
      for (int& stream : launch.streams) stream = kivo::platform::ProgramLaunch::kNullStream;
    }
    launch.programFd = program.file.fd();
    launches.push_back(std::move(launch));
  }

  pid_t child;
  {
    KeepOwnUser ownIds;  // the children start from this process's ids, never a borrowed one
    child = fork();
  }
  if (child < 0) return false;
  if (child == 0) {
    // A session of its own, without this process's controlling terminal, for the grandchild and
    // the programs it starts (one started as another user leads a session of its own besides),
    // entered before the grandchild is made: once this child has ended, which is waited for below,
    // nothing of the call is left in this process's session or process group, where the end of
    // the session (its terminal hung up) or an interrupt typed at the terminal would end it. The
    // grandchild leads no session, so no terminal it opens can become its controlling terminal.
    if (::setsid() < 0) _exit(127);
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      for (size_t i = 0; i + 1 < launches.size(); ++i) {
        if (RanWell(launches[i], limit)) _exit(0);
      }
      int err = 0;
      _exit(kivo::platform::StartProgram(launches.back(), err) > 0 ? 0 : 127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ProcessUtils::LaunchProcess(const std::string& path, const std::vector<std::string>& args,
                                 unsigned long& error, bool wait, unsigned long& exitStatus,
                                 bool bringToFront, int& /*reserved*/, void* logger,
                                 bool* endedBySignal, ProcessWatch* watch) {
  return LaunchInternal(path, args, error, wait, exitStatus, bringToFront, logger, nullptr, endedBySignal, watch);
}

bool ProcessUtils::LaunchTrustedProcess(const std::string& path, const std::vector<std::string>& args,
                                        unsigned long& error, bool wait, unsigned long& exitStatus,
                                        void* logger, const kivo::platform::TrustOptions& trust,
                                        bool* endedBySignal, ProcessWatch* watch, StartedProcess* started) {
  if (endedBySignal != nullptr) *endedBySignal = false;
  struct stat st {};
  if (path.empty()) {
    LogMessage(logger, kComponent, kivo::LOG_ERROR, "Inside LaunchProcess. Empty process path");
    error = ProcessUtils::kLaunchEmptyPath;
    return false;
  }
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing there: reported as LaunchProcess reports it, and nothing starts (a program put at the
    // path since this look would be one nobody checked).
    LogMessage(logger, kComponent, kivo::LOG_ERROR, "Inside LaunchProcess. Process does not exists at: %s",
               path.c_str());
    error = ProcessUtils::kLaunchNoSuchPath;
    return false;
  }
  const kivo::platform::TrustedFile program = kivo::platform::OpenTrustedFile(path, trust);
  if (!program.ok()) {
    LogMessage(logger, kComponent, kivo::LOG_ERROR, "Inside LaunchProcess. The program is refused: %s",
               program.reason().c_str());
    error = ProcessUtils::kLaunchUntrusted;
    return false;
  }
  // A script run from its descriptor would be told its own name is "/dev/fd/N", so a script that
  // finds its files beside itself (a launcher and its payload) would find nothing. Where nobody but
  // this process's own user or root may change the script or any folder above it (the test above,
  // with no further owner), the path names exactly the bytes checked: the script runs by that path.
  if (!trust.alsoOwner && IsScript(program.fd())) {
    return LaunchInternal(program.path(), args, error, wait, exitStatus, false, logger, nullptr, endedBySignal,
                          watch, -1, started);
  }
  return LaunchInternal(path, args, error, wait, exitStatus, false, logger, nullptr, endedBySignal, watch,
                        program.fd(), started);
}

bool ProcessUtils::LaunchProcessDeElevated(const std::string& path,
                                           const std::vector<std::string>& args,
                                           unsigned long& error, bool wait,
                                           unsigned long& exitStatus, bool bringToFront,
                                           void* logger, bool* endedBySignal, ProcessWatch* watch) {
  LogMessage(logger, kComponent, kivo::LOG_INFO, "Launching process in de elevated mode %s",
             path.c_str());
  auto user = kivo::platform::GetConsoleUser();
  if (!user || user->name.empty()) return false;

  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  const bool alreadyThatUser = getresuid(&ru, &eu, &su) == 0 && getresgid(&rg, &eg, &sg) == 0 &&
                               ru == user->uid && eu == user->uid && su == user->uid &&
                               rg == user->gid && eg == user->gid && sg == user->gid;
  bool launched;
  if (alreadyThatUser) {
    launched = LaunchInternal(path, args, error, wait, exitStatus, bringToFront, logger, nullptr, endedBySignal,
                              watch);
  } else {
    const Identity identity = IdentityOf(*user);
    launched = LaunchInternal(path, args, error, wait, exitStatus, bringToFront, logger, &identity, endedBySignal,
                              watch);
  }
  if (!launched) {
    LogMessage(logger, kComponent, kivo::LOG_ERROR, "Launching the Process failed.");
    return false;
  }
  return true;
}

bool getProcessNameFromPID(int pid, std::string& path) {
  path.clear();
  if (pid <= 0) return false;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      path.assign(buf.data(), static_cast<size_t>(n));
      return true;
    }
    if (buf.size() >= 65536) return false;
    buf.resize(buf.size() * 2);
  }
}

int ProcessUtils::KillAllProcessInstancesEx(const std::string& name, std::string& failedName,
                                            const std::string& pathPrefix, bool byPathOnly,
                                            unsigned int*& userFilter) {
  if (byPathOnly && pathPrefix.empty()) return 0;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return -1;
  std::vector<int> pids;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  closedir(dir);
  if (pids.empty()) return -1;

  int chosen = 0;
  bool anyFailed = false;
  for (int pid : pids) {
    std::string path;
    if (!getProcessNameFromPID(pid, path)) continue;
    std::string fileName = path;
    FileUtils::GetFileNameFromPath(path, fileName);
    if (!byPathOnly && fileName != name) continue;
    bool pick;
    if (userFilter != nullptr) {
      auto euid = EffectiveUid(pid);
      pick = euid && *euid == *userFilter;
    } else {
      pick = pathPrefix.empty() || path.compare(0, pathPrefix.size(), pathPrefix) == 0;
    }
    if (!pick) continue;
    ++chosen;
    if (kill(pid, SIGKILL) != 0) {
      anyFailed = true;
      failedName = fileName;
    }
  }
  return anyFailed ? -1 : chosen;
}

int ProcessUtils::KillAllProcessInstances(const std::string& name, const std::string& pathPrefix,
                                          bool byPathOnly, unsigned int*& userFilter,
                                          void* /*logger*/) {
  std::string failedName;
  return KillAllProcessInstancesEx(name, failedName, pathPrefix, byPathOnly, userFilter);
}

bool ProcessUtils::LaunchAppViaOpen(const std::string& application,
                                    const std::vector<std::string>& args, void* logger) {
  LogMessage(logger, kComponent, kivo::LOG_DEBUG, "Launching App using command -  /usr/bin/open ");
  std::vector<std::string> shown{"-a", application};
  for (const std::string& arg : MaskedArguments(args)) shown.push_back(arg);
  for (const std::string& arg : shown) {
    LogMessage(logger, kComponent, kivo::LOG_DEBUG, " %s", arg.c_str());
  }

  std::string app;
  if (application.find('/') == std::string::npos) {
    const bool hasSuffix =
        application.size() > 4 && application.compare(application.size() - 4, 4, ".app") == 0;
    app = kivo::platform::MapSystemPath("/Applications/" + application + (hasSuffix ? "" : ".app"));
  } else {
    app = application[0] == '/' ? kivo::platform::MapSystemPath(application) : application;
  }
  while (app.size() > 1 && app.back() == '/') app.pop_back();
  struct stat st{};
  std::string executable = app;
  if (stat(app.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string bundleName = app;
    FileUtils::GetFileNameFromPath(app, bundleName);
    if (bundleName.size() > 4 && bundleName.compare(bundleName.size() - 4, 4, ".app") == 0) {
      bundleName.resize(bundleName.size() - 4);
    }
    executable = app + "/Contents/MacOS/" + bundleName;
  }
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOpener(argv);
  return true;
}

bool ProcessUtils::OpenURL(const std::string& url, bool addTrackingParams) {
  if (url.empty()) return false;
  std::string target = url;
  if (addTrackingParams) {
    target = URLUtils::addQueryParamsToUrl(target, {{"mv", "product"}, {"mv2", "znbc"}});
  }
  if (!IsWebAddress(target)) {
    LogMessage(nullptr, kComponent, kivo::LOG_WARN,
               "Inside OpenURL. Only http and https addresses are opened.");
    return false;
  }
  RunOpener({kUrlOpenerProgram, target});
  return true;
}

bool ProcessUtils::isCurrentProcess64bit() { return true; }

void ProcessUtils::SetWindowSearchTimeForTesting(std::chrono::milliseconds limit) {
  gWindowSearchMilliseconds.store(limit.count() > 0 ? limit.count() : kWindowSearchMilliseconds);
}

bool ProcessUtils::IsCallersSessionOrCredential(std::string_view name) {
  return kivo::platform::IsCallersSessionOrCredential(name);
}

std::vector<std::string> ProcessUtils::EnvironmentForAnotherUser(uid_t uid) {
  return kivo::platform::EnvironmentForAnotherUser(uid);
}

void ProcessUtils::SetWindowToolForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(gWindowToolMutex);
  gWindowTool = path.empty() ? kWindowTool : path;
}

void ProcessUtils::SetOpener(Opener opener) {
  std::lock_guard<std::mutex> lock(gOpenerMutex);
  gOpener = std::move(opener);
}

}  // namespace KivoUtils
