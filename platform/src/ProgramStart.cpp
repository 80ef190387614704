#include "platform/ProgramStart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace kivo::platform {

int CloseOnExecFrom(int first) {
  if (first < 0) first = 0;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  // A kernel without that call: each descriptor up to the limit of open files, one by one.
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  const rlim_t last = limit.rlim_cur == RLIM_INFINITY ? 1048576 : limit.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) != 0)
      return errno;
  }
  return 0;
}

void CloseFromExcept(int first, std::initializer_list<int> keep) {
  if (first < 0) first = 0;
  struct rlimit limit {};
  const long last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(limit.rlim_cur)
                        : 1048576L;
  long from = first;
  for (;;) {
    // The lowest kept descriptor at or above `from`.
    long next = -1;
    for (int fd : keep) {
      if (fd >= from && (next < 0 || fd < next)) next = fd;
    }
    const long to = next < 0 ? -1 : next - 1;  // -1: up to the end
    if (to < 0 || to >= from) {
      const unsigned upper = to < 0 ? ~0U : static_cast<unsigned>(to);
      if (::syscall(SYS_close_range, static_cast<unsigned>(from), upper, 0) != 0) {
        // A kernel without that call: one by one.
        for (long fd = from; fd <= (to < 0 ? last - 1 : to); ++fd) ::close(static_cast<int>(fd));
      }
    }
    if (next < 0) return;
    from = next + 1;
  }
}

int ExecDescriptor(int fd, char* const argv[], char* const envp[]) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return errno;
  // Close-on-exec: an executable file needs the descriptor no longer once the kernel has it.
  if ((flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return errno;
  ::syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH);
  if (errno != ENOENT) return errno;
  // ENOENT for a file that is there: a script, whose interpreter is given "/dev/fd/N", which a
  // descriptor closed at exec would no longer be. It keeps the descriptor.
  if (::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return errno;
  ::syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH);
  return errno;
}

namespace {

// In a child: moves a descriptor numbered below `floor` to `floor` or above (close-on-exec). 0, or
// the errno of the move.
int MoveUpTo(int& fd, int floor) {
  if (fd < 0 || fd >= floor) return 0;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
  if (moved < 0) return errno;
  fd = moved;
  return 0;
}

// The most descriptors a program gets at fixed numbers: the child keeps them in an array of its own,
// as it allocates nothing.
constexpr size_t kMaxPlacedDescriptors = 16;

}  // namespace

int AboveStandardStreams(int& fd) { return MoveUpTo(fd, STDERR_FILENO + 1); }

int BecomeAccount(const ProgramAccount& account) {
  if (::syscall(SYS_setgroups, account.groups.size(), account.groups.data()) != 0) return errno;
  if (::syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0) return errno;
  if (::syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0) return errno;
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return errno;
  if (ruid != account.uid || euid != account.uid || suid != account.uid || rgid != account.gid ||
      egid != account.gid || sgid != account.gid)
    return EPERM;
  const int groups = ::getgroups(0, nullptr);
  if (groups < 0) return errno;
  if (static_cast<size_t>(groups) != account.groups.size()) return EPERM;
  // Root cannot come back.
  if (account.uid != 0 && ::syscall(SYS_setresuid, -1, 0, -1) == 0) return EPERM;
  return 0;
}

namespace {

// What a child reports of a start that failed: the errno of the step, and whether that step was
// becoming the program's account.
struct LaunchFailure {
  int error = 0;
  bool account = false;
};

// In a child: the program's session or process group, account, streams, descriptors, working
// folder and signals, then the program. Only async-signal-safe calls. Returns only when the program
// could not run: what failed.
LaunchFailure RunLaunch(const ProgramLaunch& launch, pid_t starter, int& reportFd) {
  const bool asAccount = launch.account != nullptr;
  if (asAccount) {
    // A session of its own, which also makes it the leader of a process group of its own: it has no
    // controlling terminal, and the starter's terminal, held by the starter's session, cannot
    // become its own.
    if (::setsid() < 0) return {errno};
    // The starter's working folder may lie below a folder the account may not enter: from there
    // the account could still reach what lies below.
    if (::chdir("/") != 0) return {errno};
    if (const int error = BecomeAccount(*launch.account); error != 0) return {error, true};
  } else if (launch.ownProcessGroup && ::setpgid(0, 0) != 0) {
    return {errno};
  }
  // Set after the change of ids, which clears it; a starter that ended before is asked no more.
  if (launch.endsWithStarter) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return {errno};
    if (::getppid() != starter) return {ESRCH};
  }
  // Every descriptor the child works with goes above the numbers the program gets, so that placing
  // one never closes another.
  if (launch.placed.size() > kMaxPlacedDescriptors) return {EMFILE};
  int floor = STDERR_FILENO + 1;
  for (const ProgramLaunch::Placed& p : launch.placed) {
    if (p.at <= STDERR_FILENO || p.fd < 0) return {EBADF};
    if (p.at >= floor) floor = p.at + 1;
  }
  int program = launch.programFd;
  int error = MoveUpTo(reportFd, floor);
  if (error == 0) error = MoveUpTo(program, floor);
  int sources[3] = {launch.streams[0], launch.streams[1], launch.streams[2]};
  for (int& fd : sources) {
    if (error == 0) error = MoveUpTo(fd, floor);
  }
  int placedFrom[kMaxPlacedDescriptors];
  for (size_t i = 0; i < launch.placed.size(); ++i) {
    placedFrom[i] = launch.placed[i].fd;
    if (error == 0) error = MoveUpTo(placedFrom[i], floor);
  }
  int null = -1;
  for (int& fd : sources) {
    if (error != 0 || fd != ProgramLaunch::kNullStream) continue;
    if (null < 0) {
      null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      error = null < 0 ? errno : MoveUpTo(null, floor);
    }
    fd = null;
  }
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO && error == 0; ++stream) {
    if (sources[stream] >= 0 && ::dup2(sources[stream], stream) < 0) error = errno;
  }
  if (error == 0) error = CloseOnExecFrom(STDERR_FILENO + 1);
  // Placed after that: a descriptor made by dup2 stays open at exec.
  for (size_t i = 0; i < launch.placed.size() && error == 0; ++i) {
    if (::dup2(placedFrom[i], launch.placed[i].at) < 0) error = errno;
  }
  for (int fd : launch.handOn) {
    const int flags = error == 0 ? ::fcntl(fd, F_GETFD) : 0;
    if (error == 0 && (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0)) error = errno;
  }
  // Entered with the account's own rights: where it may not enter the folder, it stays in "/".
  if (error == 0 && !launch.folder.empty() && ::chdir(launch.folder.c_str()) != 0 && !asAccount) error = errno;
  if (error != 0) return {error};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  if (asAccount) {
    // An exec keeps what is ignored: the program gets the default action for each.
    for (int number = 1; number < NSIG; ++number) {
      struct sigaction current {};
      if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        ::sigaction(number, &dfl, nullptr);
    }
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  if (program >= 0) return {ExecDescriptor(program, launch.argv, launch.envp)};
  ::execve(launch.path, launch.argv, launch.envp);
  return {errno};
}

}  // namespace

pid_t StartProgram(const ProgramLaunch& launch, int& error, bool* accountFailed) {
  error = 0;
  if (accountFailed != nullptr) *accountFailed = false;
  const pid_t starter = ::getpid();
  const auto child = [&launch, starter](int& reportFd) { return RunLaunch(launch, starter, reportFd); };
  LaunchFailure failure;
  bool childFailed = false;
  const pid_t pid = ForkReportingFailure(child, failure, childFailed, error);
  if (childFailed) {
    error = failure.error != 0 ? failure.error : ENOEXEC;
    if (accountFailed != nullptr) *accountFailed = failure.account;
  }
  return pid;
}

bool WaitForProgram(pid_t pid, std::chrono::milliseconds bound, int& status) {
  status = 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const auto left = [&deadline] {
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return rest.count() > 0 ? static_cast<int>(std::min<long long>(rest.count(), 1000)) : 0;
  };
  // Its end makes its process descriptor readable (close-on-exec, as every pidfd is); a kernel
  // without one has it looked at every few milliseconds.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) {
      ended = true;
      break;
    }
    if (reaped < 0 && errno != EINTR) {
      // Not a child of ours (any longer): nothing to wait for, and nothing to end.
      if (process >= 0) ::close(process);
      return false;
    }
    const int wait = left();
    if (wait == 0) break;
    if (process >= 0) {
      struct pollfd ready {process, POLLIN, 0};
      (void)::poll(&ready, 1, wait);
    } else {
      const struct timespec step {0, std::min(wait, 10) * 1000000L};
      ::nanosleep(&step, nullptr);
    }
  }
  if (process >= 0) ::close(process);
  if (ended) return true;
  if (::kill(pid, SIGKILL) == 0) {
    // A killed process ends at once.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return false;
}

void NameProcessAfterExecutable() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  std::string name(path, static_cast<size_t>(n));
  // A file removed while it runs (a temporary copy that is gone) is shown with this mark.
  constexpr const char* kDeleted = " (deleted)";
  if (name.size() > std::strlen(kDeleted) && name.ends_with(kDeleted)) name.resize(name.size() - std::strlen(kDeleted));
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty()) return;
  // The kernel keeps the first 15 bytes.
  ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

}  // namespace kivo::platform
