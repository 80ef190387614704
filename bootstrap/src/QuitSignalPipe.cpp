#include "bootstrap/QuitSignalPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace kivo {
namespace {

// The signals that end a run its own way: the terminal's interrupt, a termination request, and the
// hang-up of a closed terminal or a dropped session.
constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kQuitSignalCount = sizeof kQuitSignals / sizeof kQuitSignals[0];

// The write end of the open pipe (-1 when none is open), and the handlers it replaced (taken[i]:
// whether signal i was taken over at all).
std::atomic<int> gSignalWriteFd{-1};
struct sigaction gOld[kQuitSignalCount] {};
bool gTaken[kQuitSignalCount] = {};

// The first signal that came while no pipe was open (holdSignals); 0 when none is held.
std::atomic<int> gHeldSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only use a lock-free atomic");

void OnHeldSignal(int signal) {
  int none = 0;
  gHeldSignal.compare_exchange_strong(none, signal);
}

void OnQuitSignal(int signal) {
  const int saved = errno;
  const int fd = gSignalWriteFd.load();
  const char byte = static_cast<char>(signal);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignalPipe::~QuitSignalPipe() {
  stop();
  close();
}

bool QuitSignalPipe::open() {
  if (fds_[0] >= 0) return true;
  stopped_ = false;
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;
    return false;
  }
  gSignalWriteFd = fds_[1];
  struct sigaction action {};
  action.sa_handler = &OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kQuitSignalCount; ++i) {
    // A signal the caller left ignored (a background job's interrupt, nohup's hang-up) stays ignored.
    struct sigaction current {};
    gTaken[i] = ::sigaction(kQuitSignals[i], nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
                ::sigaction(kQuitSignals[i], &action, &gOld[i]) == 0;
  }
  handlersInstalled_ = true;
  // A signal held while no pipe was open is the reader's first; one that comes from now on finds
  // this pipe's handler.
  const int held = gHeldSignal.exchange(0);
  if (held != 0) {
    const char byte = static_cast<char>(held);
    (void)!::write(fds_[1], &byte, 1);
  }
  return true;
}

bool QuitSignalPipe::takeSignals(int timeoutMs, const std::function<void(int)>& onSignal) const {
  if (fds_[0] < 0) return false;
  struct pollfd pfd {fds_[0], POLLIN, 0};
  const int rc = ::poll(&pfd, 1, timeoutMs);
  if (rc < 0) return errno == EINTR;
  if (rc == 0) return true;
  char bytes[16];
  const ssize_t n = ::read(fds_[0], bytes, sizeof bytes);
  for (ssize_t i = 0; i < n; ++i) {
    if (bytes[i] == 0) return false;
    onSignal(bytes[i]);
  }
  // The zero byte finds no room in a pipe that a flood of signals filled; the flag tells the reader
  // to end all the same, once it has taken what was waiting.
  return !stopped_.load();
}

void QuitSignalPipe::stop() {
  if (!handlersInstalled_) return;
  handlersInstalled_ = false;
  for (size_t i = 0; i < kQuitSignalCount; ++i) {
    if (gTaken[i]) ::sigaction(kQuitSignals[i], &gOld[i], nullptr);
    gTaken[i] = false;
  }
  gSignalWriteFd = -1;
  stopped_ = true;
  const char end = 0;
  while (::write(fds_[1], &end, 1) < 0 && errno == EINTR) {
  }
}

void QuitSignalPipe::close() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void QuitSignalPipe::holdSignals() {
  struct sigaction action {};
  action.sa_handler = &OnHeldSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kQuitSignals) {
    // A signal the caller left ignored (a background job's interrupt, nohup's hang-up) stays ignored.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      ::sigaction(signal, &action, nullptr);
    }
  }
}

int QuitSignalPipe::heldSignal() { return gHeldSignal.load(); }

QuitSignalThread::QuitSignalThread(std::function<void(int)> onSignal) {
  if (!signals_.open()) return;
  thread_ = std::thread([this, onSignal = std::move(onSignal)] {
    while (signals_.takeSignals(-1, onSignal)) {
    }
  });
}

QuitSignalThread::~QuitSignalThread() {
  signals_.stop();
  if (thread_.joinable()) thread_.join();
  signals_.close();
}

}  // namespace kivo
