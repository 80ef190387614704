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

#include <sys/types.h>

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

// A program to start from the checked descriptor of its file (TrustedFile.h), and what it gets.
struct ProgramLaunch {
  int programFd = -1;             // the file that runs (ExecDescriptor)
  char* const* argv = nullptr;    // its arguments, argv[0] its name; built before the start
  char* const* envp = nullptr;    // its environment
  // Its standard input, output and error: a descriptor of this process's, kNullStream, or -1 for this
  // process's own.
  static constexpr int kNullStream = -2;  // /dev/null
  int streams[3] = {-1, -1, -1};
  std::vector<int> handOn;        // further descriptors it keeps, under their numbers (above 2)
  std::string folder;             // its working folder; empty: this process's
};

// Starts the program in a child process (fork, then exec), as every program of the installer is
// started: it gets its standard streams and the descriptors named in `handOn`, and nothing else of
// this process's (CloseOnExecFrom), default handling for SIGPIPE and an empty signal mask. Returns
// its pid once it runs; else -1 with `error` the errno of the step that failed (a child that could not
// run its program is waited for).
pid_t StartProgram(const ProgramLaunch& launch, int& error);

// Names the calling process after the file name of its executable (the name process lists and
// /proc/<pid>/comm show), whatever path or descriptor it was started through. Called first thing in
// main, before any thread starts: threads take the name of the thread that starts them.
void NameProcessAfterExecutable();

}  // namespace kivo::platform
