#pragma once
// A starter that holds a controlling terminal, as root's shell in a terminal window does, for the
// tests of what a program started for another user keeps of its starter's session: a program in
// that session could open the terminal ("/dev/tty") and push input into the starter's shell.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

namespace kivo::test {

// What a run in a session with a terminal ended with: the session's id (the child's pid, -1 when
// none could be made) and the child's exit code (body's result), or one of the codes below.
struct TerminalSessionRun {
  pid_t session = -1;
  int code = -1;
  static constexpr int kNoTerminal = 90;   // the pseudo-terminal could not be made the session's
  static constexpr int kNotEnded = 91;     // the child was still running after the bound (ended)
  static constexpr int kNoExit = 92;       // the child did not exit by itself
};

// Runs `body` in a child process that leads a session of its own whose controlling terminal is a
// new pseudo-terminal (the terminal side of it opened without O_NOCTTY); body's result is the
// child's exit code. Waits up to `bound` for the child, which is then killed. Anything the test
// checks afterwards is written by body (or by what it starts) to a file.
inline TerminalSessionRun InSessionWithTerminal(const std::function<int()>& body,
                                                std::chrono::seconds bound = std::chrono::seconds(120)) {
  TerminalSessionRun run;
  const pid_t child = ::fork();
  if (child < 0) return run;
  if (child == 0) {
    if (::setsid() < 0) ::_exit(TerminalSessionRun::kNoTerminal);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(TerminalSessionRun::kNoTerminal);
    const char* name = ::ptsname(master);
    // The first terminal a session leader opens without O_NOCTTY becomes its controlling terminal.
    const int terminal = name == nullptr ? -1 : ::open(name, O_RDWR | O_CLOEXEC);
    const int check = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || check < 0) ::_exit(TerminalSessionRun::kNoTerminal);
    ::close(check);
    ::_exit(body());
  }
  run.session = child;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) {
      run.code = TerminalSessionRun::kNoExit;
      return run;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      run.code = TerminalSessionRun::kNotEnded;
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : TerminalSessionRun::kNoExit;
  return run;
}

}  // namespace kivo::test
