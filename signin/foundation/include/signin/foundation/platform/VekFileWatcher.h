#pragma once
// Watches one file and hands each change, with the file's new content, to a callback. StartWatching
// blocks the calling thread (events of the file's folder, matched by the file's exact name) until
// StopWatching or destruction. A change is reported once, when it is finished: the file written and
// closed, renamed into place, removed or renamed away (the last two read as status 2). A watcher
// told to stop before its loop began never starts watching.
// When the folder goes away (removed, or moved aside) the watch waits for it to come back and then
// watches it again, reporting the file's content if the file came back with it; when the folder can
// no longer be watched at all, status 1 is reported and StartWatching returns.
// The file is read only as a regular file (never through a link, never waiting on a FIFO) and only
// its first kReadLimit bytes.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace zubro::vek::internal {

class VekFileWatcher {
 public:
  // Statuses: 0 the file changed (content attached), 1 the watch failed to start, 2 the file changed
  // but could not be read.
  using StatusCallback = std::function<void(int)>;
  using ContentCallback = std::function<void(int, const std::string&)>;
  static constexpr size_t kReadLimit = 4096;

  VekFileWatcher(const std::string& path, ContentCallback contentCallback);
  ~VekFileWatcher();
  VekFileWatcher(const VekFileWatcher&) = delete;
  VekFileWatcher& operator=(const VekFileWatcher&) = delete;

  void NotifyCallback(int status);
  void StartWatching();
  void StopWatching();
  bool IsRunning();

 private:
  std::string path_;
  StatusCallback statusCallback_;
  ContentCallback contentCallback_;
  bool deliverContent_ = true;
  bool running_ = false;
  bool stopRequested_ = false;
  std::mutex mutex_;
  int stopFd_ = -1;  // the running watch's wake-up descriptor
};

}  // namespace zubro::vek::internal
