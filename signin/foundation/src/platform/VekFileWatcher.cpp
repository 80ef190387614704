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
#include <string>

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

// Events of the watched file's folder, and of the folder nearest above it while it is missing. In
// the folder, finished changes only, one per change: a file written and closed, renamed into place,
// removed or renamed away (a creation and each write of a change would report it several times, the
// first ones with what was not written yet); and the folder's own move.
constexpr uint32_t kFolderEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kAncestorEvents = IN_CREATE | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR;

// The watch on the file's folder. When the folder goes away (removed or moved aside) it is watched
// again once it is back: meanwhile the nearest existing folder above it is watched for what appears
// in it.
class FolderWatch {
 public:
  FolderWatch(int fd, std::string folder) : fd_(fd), folder_(std::move(folder)) {}

  bool WatchesFolder(int wd) const { return wd >= 0 && wd == folderWatch_; }
  bool WatchesAncestor(int wd) const { return wd >= 0 && wd == ancestorWatch_; }
  bool Armed() const { return folderWatch_ >= 0; }

  // The folder itself; false when it cannot be watched (the watch then never starts).
  bool Start() {
    folderWatch_ = ::inotify_add_watch(fd_, folder_.c_str(), kFolderEvents);
    return folderWatch_ >= 0;
  }

  // What an event of the folder's watch means for the watch: the folder went away or moved.
  void FolderEvent(uint32_t mask) {
    if (mask & IN_IGNORED) {
      folderWatch_ = -1;  // the kernel dropped it
    } else if (mask & IN_MOVE_SELF) {
      Drop(folderWatch_);  // it would follow the folder to its new place
    }
  }
  void AncestorEvent(uint32_t mask) {
    if (mask & IN_IGNORED) {
      ancestorWatch_ = -1;
    } else if (mask & IN_MOVE_SELF) {
      Drop(ancestorWatch_);
    }
  }

  // Watches the folder again, or, while it is missing, the nearest folder above it. False when
  // neither is possible for another reason than a missing folder, or when the folders keep
  // changing for longer than kLookLimit looks.
  bool Rearm() {
    // The folder is looked for again after each new watch above it: only a watch that was already
    // in place before the last look at the folder is sure to see it appear (a parent replaced
    // meanwhile, with the folder already in it, would otherwise never be watched).
    for (int look = 0; look < kLookLimit; ++look) {
      const int wd = ::inotify_add_watch(fd_, folder_.c_str(), kFolderEvents);
      if (wd >= 0) {
        folderWatch_ = wd;
        Drop(ancestorWatch_);
        return true;
      }
      if (errno != ENOENT && errno != ENOTDIR) return false;
      std::string above = folder_;
      int ancestor = -1;
      while (ancestor < 0) {
        const std::string below = above;
        FileSystemUtils::RemoveLastPathComponent(above);
        if (above.empty() || above == below) return false;
        ancestor = ::inotify_add_watch(fd_, above.c_str(), kAncestorEvents);
        if (ancestor < 0 && errno != ENOENT && errno != ENOTDIR) return false;
      }
      if (ancestor == ancestorWatch_) return true;  // the same folder, watched since before the look
      Drop(ancestorWatch_);
      ancestorWatch_ = ancestor;
    }
    return false;
  }

 private:
  static constexpr int kLookLimit = 64;

  void Drop(int& wd) {
    if (wd >= 0) ::inotify_rm_watch(fd_, wd);  // its IN_IGNORED then names a watch no longer used
    wd = -1;
  }

  int fd_;
  std::string folder_;
  int folderWatch_ = -1;
  int ancestorWatch_ = -1;
};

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
  FolderWatch watch(inotifyFd, folder);
  if (inotifyFd < 0 || stopFd < 0 || !watch.Start()) {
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
    bool lost = false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (watch.WatchesFolder(event->wd)) {
        if (event->len > 0 && std::strcmp(event->name, name.c_str()) == 0) NotifyCallback(0);
        watch.FolderEvent(event->mask);
        lost = lost || !watch.Armed();
      } else if (watch.WatchesAncestor(event->wd)) {
        watch.AncestorEvent(event->mask);
        lost = true;  // something appeared above the missing folder, or that folder went too
      }
    }
    if (!lost || watch.Armed()) continue;
    if (!watch.Rearm()) {
      NotifyCallback(1);  // the folder can no longer be watched: no change would be reported
      break;
    }
    // The folder came back, perhaps with the file already written in it: its content counts as a
    // change. Later changes reach the watch, which began before this look.
    struct stat st {};
    if (watch.Armed() && ::lstat(path_.c_str(), &st) == 0) NotifyCallback(0);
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
