#include "signin/foundation/platform/VekFileWatcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "signin/foundation/platform/FileSystemUtils.h"

namespace zubro::vek::internal {

namespace {

// The watched file's content, read without following a link, without waiting on a FIFO or device,
// and only up to kReadLimit bytes (a longer file hands its first kReadLimit bytes).
bool ReadWatchedFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  char buffer[VekFileWatcher::kReadLimit];
  size_t have = 0;
  while (have < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.assign(buffer, have);
  return true;
}

}  // namespace

VekFileWatcher::VekFileWatcher(const std::string& path, ContentCallback contentCallback)
    : path_(path), contentCallback_(std::move(contentCallback)) {}

VekFileWatcher::~VekFileWatcher() { StopWatching(); }

bool VekFileWatcher::IsRunning() {
  std::lock_guard<std::mutex> guard(mutex_);
  return running_;
}

void VekFileWatcher::NotifyCallback(int status) {
  if (deliverContent_ && contentCallback_) {
    if (status != 0) {
      contentCallback_(status, std::string());
      return;
    }
    std::string content;
    if (ReadWatchedFile(path_, content)) {
      contentCallback_(0, content);
    } else {
      contentCallback_(2, std::string());
    }
  } else if (statusCallback_) {
    statusCallback_(status);
  }
}

void VekFileWatcher::StartWatching() {
  std::string folder = path_;
  FileSystemUtils::RemoveLastPathComponent(folder);
  if (folder.empty()) folder.assign(1, '.');
  const std::string name = FileSystemUtils::LastPathComponent(path_);

  const int inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Events of finished changes only, one per change: a file written and closed, renamed into place,
  // removed or renamed away. (A creation and each write of a change would report it several times,
  // the first ones with what was not written yet.)
  const int watch = inotifyFd >= 0 ? ::inotify_add_watch(inotifyFd, folder.c_str(),
                                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE |
                                                             IN_MOVED_FROM | IN_ONLYDIR)
                                   : -1;
  if (inotifyFd < 0 || stopFd < 0 || watch < 0) {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
    NotifyCallback(1);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopRequested_) {  // stopped before the loop began: never start watching
      ::close(inotifyFd);
      ::close(stopFd);
      return;
    }
    running_ = true;
    stopFd_ = stopFd;
  }
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len > 0 && std::strcmp(event->name, name.c_str()) == 0) NotifyCallback(0);
      if (event->mask & IN_IGNORED) break;  // the folder went away
    }
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    running_ = false;
    stopFd_ = -1;
  }
  ::close(inotifyFd);
  ::close(stopFd);
}

void VekFileWatcher::StopWatching() {
  std::lock_guard<std::mutex> guard(mutex_);
  stopRequested_ = true;
  if (!running_ || stopFd_ < 0) return;
  const uint64_t one = 1;
  if (::write(stopFd_, &one, sizeof one) < 0) {
    // The descriptor is ours and open while running; a failed wake-up is a broken process.
    std::abort();
  }
}

}  // namespace zubro::vek::internal
