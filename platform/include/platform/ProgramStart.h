#pragma once
// The last steps of starting a program, in the child between fork and exec, and the first step of a
// program that was started from a descriptor.
//
// A started program gets only what it is handed on purpose: its standard streams and the descriptors
// its starter names. Every descriptor of the installer is opened close-on-exec, but a library may
// still open one without (libcurl's own socket pair, for one), and one opened by another thread
// between its open and the flag being set would slip through: the child marks every descriptor
// above those it hands on as closed at exec.
//
// A program that root runs is run from the descriptor of the checked file (TrustedFile.h), never
// from its path again. Run as "/proc/self/fd/N", the process would be named "N" in process lists
// and lock messages; run with execveat the kernel names it after the file (on kernels that do not,
// the installer names itself: NameProcessAfterExecutable).
//
// The functions marked "in a child" make only async-signal-safe calls, as a child forked from a
// process with other threads must.

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

namespace kivo::platform {

// In a child: every descriptor numbered `first` or above is closed at exec. 0, or the errno of the
// step that failed.
int CloseOnExecFrom(int first);

// In a child that goes on without exec (a process that waits for a program it starts): closes every
// descriptor numbered `first` or above but those in `keep`, so that it holds nothing of the process
// it was forked from.
void CloseFromExcept(int first, std::initializer_list<int> keep);

// In a child: runs the program open at `fd` with `argv` and `envp`. The process is named after the
// file. An executable file runs without the descriptor; a script, whose interpreter reads it
// through "/dev/fd/N", keeps that one descriptor open. Returns only when the program could not
// run: the errno.
int ExecDescriptor(int fd, char* const argv[], char* const envp[]);

// In a child: moves a descriptor numbered as a standard stream above them (close-on-exec), so that
// placing the streams leaves it open. 0, or the errno of the move.
int AboveStandardStreams(int& fd);

// Forks a child that runs `child(reportFd)`: it executes its program, or returns what failed (a
// `Failure`), which reaches this process through a close-on-exec pipe (`reportFd` is its writing
// end; the child may move it and give back the new number). Returns the child's pid once it runs
// its program; else -1, with `err` the errno of a pipe or fork that failed, or with `childFailed`
// and the child's `failure` (the child is then waited for).
template <typename Failure, typename Child>
pid_t ForkReportingFailure(Child&& child, Failure& failure, bool& childFailed, int& err) {
  childFailed = false;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    err = errno;
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == -1) {
    err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(report[0]);
    const Failure failed = child(report[1]);
    ssize_t ignored = ::write(report[1], &failed, sizeof failed);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n == -1 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    childFailed = true;
    return -1;
  }
  return pid;
}

// An account a program runs as: its user and group ids and its supplementary groups.
struct ProgramAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// In a child: becomes the account for good: supplementary groups, then real, effective and saved
// group ids, then user ids, each result checked, and a way back to root refused. The calls are made
// directly, for the calling thread alone (the forked child has no other). 0, or the errno of the
// step that failed (EPERM for ids that did not take).
int BecomeAccount(const ProgramAccount& account);

// A program to start, from the checked descriptor of its file (TrustedFile.h) or else from its
// path, and what it gets.
struct ProgramLaunch {
  int programFd = -1;             // the file that runs (ExecDescriptor)
  const char* path = nullptr;     // without `programFd`: the file that runs, by its path (execve)
  char* const* argv = nullptr;    // its arguments, argv[0] its name; built before the start
  char* const* envp = nullptr;    // its environment
  // Its standard input, output and error: a descriptor of this process's, kNullStream, or -1 for this
  // process's own.
  static constexpr int kNullStream = -2;  // /dev/null
  int streams[3] = {-1, -1, -1};
  std::vector<int> handOn;        // further descriptors it keeps, under their numbers (above 2)
  // Further descriptors it gets at fixed numbers (above 2, none of them a number in `handOn`): this
  // process's `fd` is the program's `at`.
  struct Placed {
    int fd;
    int at;
  };
  std::vector<Placed> placed;
  // Its working folder; empty: this process's. A program started as another account leaves this
  // process's working folder first and enters `folder` as that account: where none is named, or
  // the account may not enter it, it starts in "/".
  std::string folder;
  // The account it runs as (only a root process can change it); null: this process's. A program
  // started as another account keeps nothing of its starter's surroundings: it leads a session
  // (and a process group) of its own without a controlling terminal, through which it could push
  // input into the starter's shell, and it gets the default action for every signal this process
  // ignores.
  const ProgramAccount* account = nullptr;
  bool ownProcessGroup = false;   // it leads a process group of its own, which can be ended at once
  // It is killed (SIGKILL) when the thread that started it ends, this process's end included; one
  // whose starter ended before it could ask for that does not run (ESRCH).
  bool endsWithStarter = false;
};

// Starts the program in a child process (fork, then exec), as every program of the installer is
// started: it gets its standard streams and the descriptors named in `handOn` and `placed`, and
// nothing else of this process's (CloseOnExecFrom), default handling for SIGPIPE and an empty signal
// mask. Returns its pid once it runs; else -1 with `error` the errno of the step that failed (a child
// that could not run its program is waited for) and, when given, `accountFailed` telling whether that
// step was becoming `account` (BecomeAccount).
pid_t StartProgram(const ProgramLaunch& launch, int& error, bool* accountFailed = nullptr);

// Waits up to `bound` for the started program `pid` to end; `status` is its wait status. One that has
// not ended by then is killed (SIGKILL) and reaped: false, as for a wait that failed.
bool WaitForProgram(pid_t pid, std::chrono::milliseconds bound, int& status);

// Names the calling process after the file name of its executable (the name process lists and
// /proc/<pid>/comm show), whatever path or descriptor it was started through. Called first thing in
// main, before any thread starts: threads take the name of the thread that starts them.
void NameProcessAfterExecutable();

}  // namespace kivo::platform
