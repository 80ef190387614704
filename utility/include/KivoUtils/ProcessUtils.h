#pragma once
// KivoUtils::ProcessUtils: starting, finding and ending processes, and opening applications and web
// addresses. Programs are always started from an argument vector, never through a shell.
#include <chrono>
#include <cstdint>
#include <functional>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AccountStart.h"
#include "platform/TrustedFile.h"

namespace KivoUtils {

// Lets another thread act on a program that LaunchProcess or LaunchProcessDeElevated waits for (the
// launch with `wait` and this watch). One watch serves one launch at a time; the program is
// addressed through a process descriptor, never by its number, so a signal never reaches another
// process that took the number over.
class ProcessWatch {
 public:
  ProcessWatch();
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Sends `signal` to the program: at once while the launch waits for it, else as soon as the
  // launch has started it. A later request replaces an earlier one not yet sent.
  void requestSignal(int signal);
  // Ends the wait at once and for good: the launch returns as for a program that ended with exit
  // status 0 and leaves the program running (its end is collected in the background). A launch
  // that starts after this does not wait either.
  void release();
  bool isReleased() const;

  struct State;

 private:
  friend struct ProcessWatchAccess;
  std::unique_ptr<State> state_;
};

// A started program that the launch does not wait for: its process id and a process descriptor
// (pidfd; readable once the program has ended), which the receiver closes. -1 when none could be had.
struct StartedProcess {
  pid_t pid = -1;
  int processFd = -1;
};

class ProcessUtils {
 public:
  // Error codes written by LaunchProcess when it returns false.
  enum LaunchError : unsigned long {
    kLaunchEmptyPath = 1,    // the path is empty
    kLaunchNoSuchPath = 2,   // nothing exists at the path
    kLaunchNoTask = 3,       // the platform returned no process
    kLaunchStartFailed = 4,  // starting the process failed (for a de-elevated start: also dropping
                             // to the console user failed, and nothing was started)
    kLaunchWaitFailed = 5,   // waiting for the process or reading its exit status failed
    kLaunchUntrusted = 6,    // LaunchTrustedProcess: the program is not a trusted file
  };

  // Starts the executable at `path` with `args` (not including the program name), inheriting the
  // caller's user, environment and standard streams. With `wait` the call blocks until the process
  // ends and `exitStatus` receives its exit code, or 128 + the signal's number when a signal ended
  // it (`endedBySignal`, when given, tells the two apart); without, `exitStatus` is 0. `error` is
  // written only on failure. `reserved` is not read. With `watch`, another thread may signal the
  // program or end the wait (ProcessWatch).
  // With `bringToFront` and a display (DISPLAY set), the call first looks for a visible window of
  // the new process (its _NET_WM_PID) for up to kWindowSearchMilliseconds and has the window
  // manager activate it (_NET_ACTIVE_WINDOW, through /usr/bin/xdotool); without a display nothing
  // can be raised and "Bring to front failed" is logged. The outcome does not change the result.
  // The window tool works on the display of the person at the screen: a process of root's working
  // for another user (the console user) runs it as that user, as LaunchProcessDeElevated does, and
  // one working for a user it cannot name (platform::RootForAnUnknownUser) runs it not at all.
  static bool LaunchProcess(const std::string& path, const std::vector<std::string>& args,
                            unsigned long& error, bool wait, unsigned long& exitStatus,
                            bool bringToFront, int& reserved, void* logger = nullptr,
                            bool* endedBySignal = nullptr, ProcessWatch* watch = nullptr);

  // As LaunchProcess (without bringing to front), for a program that gets this process's rights: it
  // starts only when it is a trusted file (platform/TrustedFile.h; `trust` may name the console user
  // as a further trusted owner), and what starts is the descriptor that was checked.
  // kLaunchUntrusted when it is refused.
  // Without `wait`, `started` (when given) receives the started program (StartedProcess).
  static bool LaunchTrustedProcess(const std::string& path, const std::vector<std::string>& args,
                                   unsigned long& error, bool wait, unsigned long& exitStatus,
                                   void* logger = nullptr, const kivo::platform::TrustOptions& trust = {},
                                   bool* endedBySignal = nullptr, ProcessWatch* watch = nullptr,
                                   StartedProcess* started = nullptr);

  // As LaunchProcess, but the child runs as the console user: its real, effective and saved user and
  // group ids and its supplementary groups are those of the console user before the program starts.
  // When that is a change of user, the program also keeps nothing of the caller's but its
  // environment: it runs in a session of its own without a controlling terminal, its standard
  // streams are /dev/null, and no other descriptor of the caller's stays open in it. It starts in
  // the user's home folder from the passwd database (in "/" when the user may not enter it), with
  // the default action for every signal the caller ignores, and with the caller's environment but
  // for HOME, USER, LOGNAME and SHELL, which are the user's own from the passwd database, and the
  // variables of the caller's own session and credentials (IsCallersSessionOrCredential) and proxy
  // settings whose address carries credentials ("http://name:password@host"), which are left out.
  // From root, only what EnvironmentForAnotherUser passes on is the caller's.
  // With `bringToFront`, the window tool runs as the console user in the same way, its standard
  // output being the pipe this process reads. A relative `path` is taken from the caller's working
  // folder.
  // False without starting anything (and `error` untouched) when there is no console user; false
  // with kLaunchStartFailed when the switch fails.
  // Whether an environment variable (by its name) belongs to the caller's own session or carries the
  // caller's credentials: kivo::platform::IsCallersSessionOrCredential (platform/AccountStart.h).
  static bool IsCallersSessionOrCredential(std::string_view name);

  // The search path of a program that root starts as another user, in place of root's own.
  static constexpr const char* kAnotherUsersPath = kivo::platform::kAnotherUsersPath;
  // What root passes on of its environment to a program it starts as another user (`uid`):
  // kivo::platform::EnvironmentForAnotherUser (platform/AccountStart.h).
  static std::vector<std::string> EnvironmentForAnotherUser(uid_t uid);

  static bool LaunchProcessDeElevated(const std::string& path, const std::vector<std::string>& args,
                                      unsigned long& error, bool wait, unsigned long& exitStatus,
                                      bool bringToFront, void* logger = nullptr,
                                      bool* endedBySignal = nullptr, ProcessWatch* watch = nullptr);

  // Ends (SIGKILL) every process whose executable's file name equals `name` (unless `byPathOnly`) and
  // that is chosen by `userFilter` (effective user id equal to *userFilter) or, without a filter, by
  // `pathPrefix` (empty, or a byte prefix of the executable's path). Returns the number of processes
  // chosen, or -1 when the process list cannot be read or any kill failed (`failedName` then holds
  // the file name of a process that could not be ended). `byPathOnly` with an empty prefix: 0.
  static int KillAllProcessInstancesEx(const std::string& name, std::string& failedName,
                                       const std::string& pathPrefix, bool byPathOnly,
                                       unsigned int*& userFilter);
  static int KillAllProcessInstances(const std::string& name, const std::string& pathPrefix,
                                     bool byPathOnly, unsigned int*& userFilter,
                                     void* logger = nullptr);

  // Starts an application (a path, or a name looked up as "<name>.app" in the Applications folder; a
  // bundle folder runs its Contents/MacOS executable) with `args`, through the opener. Not waited for.
  // Always true.
  static bool LaunchAppViaOpen(const std::string& application, const std::vector<std::string>& args,
                               void* logger = nullptr);

  // Opens an http or https address with the desktop's opener (xdg-open), optionally adding the query
  // parameters mv=product and mv2=znbc. False for an empty address and for any other scheme.
  static bool OpenURL(const std::string& url, bool addTrackingParams);

  // One program of RunDetachedInTurn: its argument vector (the program's absolute path first) and
  // whether it talks to the session bus.
  struct DetachedProgram {
    std::vector<std::string> argv;
    bool needsSessionBus = false;
  };
  // Runs `programs` in turn, detached from this process and never waited for: started by a
  // grandchild in a session of its own (without a controlling terminal), which it is in before this
  // call returns (the end of this process's session or a signal to its process group reaches none
  // of them), each with its standard streams on /dev/null, holding no other descriptor of this
  // process's, without a shell. A program runs only when it is a trusted file
  // (platform/TrustedFile.h; what runs is the descriptor that was checked), and one that needs the
  // session bus only when there is one; the next program runs only when the one before did not run,
  // or did not end with exit status 0 within `limit` (it is then ended). When this process runs as
  // root for another user, the programs run as that user, as LaunchProcessDeElevated starts a
  // program (each in a session of its own), with that user's own session folder and bus
  // (/run/user/<uid>) when the user has them; else as this process, with its environment. Root
  // working for a user it cannot name (platform::RootForAnUnknownUser) runs none. False when none of
  // the programs may run or nothing could be started.
  static bool RunDetachedInTurn(const std::vector<DetachedProgram>& programs, std::chrono::milliseconds limit);

  static bool isCurrentProcess64bit();

  // How long bring to front looks for the started program's window.
  static constexpr int64_t kWindowSearchMilliseconds = 5000;
  // Tests shorten the search; 0 restores the default.
  static void SetWindowSearchTimeForTesting(std::chrono::milliseconds limit);
  // Tests name the program that stands in for the window tool; an empty path restores
  // /usr/bin/xdotool.
  static void SetWindowToolForTesting(const std::string& path);

  // The program runner used by LaunchAppViaOpen and OpenURL: starts argv[0] with the whole vector as
  // its arguments, without waiting, and returns whether it started. Replaceable (tests record what
  // would be opened); an empty function restores the default, which runs the program without a shell
  // and with its standard output discarded, as the console user when root works for another user, and
  // not at all when root works for a user it cannot name (platform::RootForAnUnknownUser).
  using Opener = std::function<bool(const std::vector<std::string>& argv)>;
  static void SetOpener(Opener opener);
};

// The executable path of a running process (/proc/<pid>/exe). False, with `path` empty, when the
// process does not exist or may not be examined.
bool getProcessNameFromPID(int pid, std::string& path);

}  // namespace KivoUtils
