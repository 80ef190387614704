#pragma once
// SIGINT, SIGTERM and SIGHUP (the terminal's interrupt, a termination request, the hang-up of a
// closed terminal) as bytes on a pipe, for the parts of a run that end it their own way on them (the
// mediators; the process that waits for its relaunched copy): the handlers only write the signal's
// number to the pipe (all a signal handler may safely do), and the owner reads the pipe on a thread
// of its own. One pipe is open in the process at a time.
//
// Before any pipe is open, and again between one pipe's stop and the next open, a process that
// called holdSignals keeps the signals instead of ending where it stands: the handler only stores
// the first signal's number, the start-up asks heldSignal at its steps, and the pipe opened next
// hands the held signal to its reader before any other.
#include <atomic>
#include <functional>
#include <thread>

namespace kivo {

class QuitSignalPipe {
 public:
  QuitSignalPipe() = default;
  // Stops and closes the pipe when still open.
  ~QuitSignalPipe();
  QuitSignalPipe(const QuitSignalPipe&) = delete;
  QuitSignalPipe& operator=(const QuitSignalPipe&) = delete;

  // Opens the pipe (both ends close-on-exec and non-blocking) and installs the handlers, keeping
  // the earlier ones; a signal the process ignores stays ignored. A signal held so far (holdSignals)
  // is the first the reader is handed. False, with nothing installed, when no pipe could be made.
  bool open();
  // For the reader: waits up to `timeoutMs` (-1: without a limit) for the pipe and hands the number
  // of each signal read to `onSignal`, in order. False once stop() has run and what was waiting is
  // read (or the pipe failed): the reader ends then; true otherwise.
  bool takeSignals(int timeoutMs, const std::function<void(int)>& onSignal) const;
  // Puts the earlier handlers back and tells the reader to end: a flag, and a zero byte that wakes it
  // (a full pipe has no room for the byte, but then the reader is woken by what fills it).
  void stop();
  // Closes both ends; the reader must have ended.
  void close();

  // For the life of the process (main calls it first): SIGINT, SIGTERM and SIGHUP that come while no
  // pipe is open are held, not acted on; a signal the process ignores stays ignored.
  static void holdSignals();
  // The signal held and not yet handed to a pipe (the first one, when several came); 0 when none.
  static int heldSignal();

 private:
  int fds_[2] = {-1, -1};
  bool handlersInstalled_ = false;
  std::atomic<bool> stopped_{false};
};

// A quit-signal pipe with its reader: from construction to destruction, each SIGINT, SIGTERM or SIGHUP is
// handed to `onSignal` on a thread of its own (nothing is handed when no pipe could be made).
class QuitSignalThread {
 public:
  explicit QuitSignalThread(std::function<void(int)> onSignal);
  ~QuitSignalThread();
  QuitSignalThread(const QuitSignalThread&) = delete;
  QuitSignalThread& operator=(const QuitSignalThread&) = delete;

 private:
  QuitSignalPipe signals_;
  std::thread thread_;
};

}  // namespace kivo
