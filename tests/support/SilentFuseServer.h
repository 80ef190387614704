#pragma once
// A filesystem that this test process serves (FUSE), as a user's own server would, which answers
// nothing but the kernel's first request (INIT): whatever asks it anything else (a name looked up,
// an attribute, an open, a read) waits until the server stops, and the server says what it was
// asked. It speaks the kernel's protocol on /dev/fuse itself (no FUSE library) and is mounted with
// mount(2), which needs root and /dev/fuse; mount it in a mount namespace of the test's own, so that
// nobody else meets it.
//
// stop() ends it: the connection is aborted, so that every request still waiting fails at once, and
// the mount is detached. A test thus never waits for ever on a fault it checks.
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

class SilentFuseServer {
 public:
  SilentFuseServer() = default;
  ~SilentFuseServer() { stop(); }
  SilentFuseServer(const SilentFuseServer&) = delete;
  SilentFuseServer& operator=(const SilentFuseServer&) = delete;

  // Mounts the filesystem (type "fuse.kivotest", readable by every user, as a user's server mounted
  // with allow_other) on the existing folder `folder`, or, with `overAFile`, on the existing regular
  // file of that name (its root then a file, as a user's server can mount one over a file of its
  // own). False when this machine cannot.
  bool mount(const std::string& folder, bool overAFile = false) {
    device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return false;
    const std::string options = "fd=" + std::to_string(device_) + ",rootmode=" + (overAFile ? "100644" : "40755") +
                                ",user_id=0,group_id=0,allow_other";
    if (::mount("kivo-test", folder.c_str(), "fuse.kivotest", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return false;
    }
    folder_ = folder;
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  // The opcodes (FUSE_LOOKUP, FUSE_GETATTR, ...) of the requests asked after INIT, in their order.
  std::vector<uint32_t> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

  // Waits until a request after INIT arrives or finished() is called, up to `limit` (a bound that a
  // test never meets unless it fails). True when something was asked.
  template <typename Duration>
  bool waitUntilAskedOrFinished(Duration limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !asked_.empty() || finished_; });
    return !asked_.empty();
  }
  // What the test waits for has happened: waitUntilAskedOrFinished returns.
  void finished() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  // Ends the server: every request still waiting fails, and the mount is detached.
  void stop() {
    if (thread_.joinable()) {
      const char byte = 0;
      ssize_t ignored = ::write(wake_[1], &byte, 1);
      (void)ignored;
      thread_.join();
    }
    if (device_ >= 0) ::close(device_);  // the last descriptor of the connection: it is aborted
    device_ = -1;
    if (!folder_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
    folder_.clear();
    for (int& end : wake_) {
      if (end >= 0) ::close(end);
      end = -1;
    }
  }

 private:
  void serve() {
    std::vector<char> buffer(1 << 20);
    while (true) {
      pollfd waits[2] = {{device_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) continue;
      if (waits[1].revents != 0) return;
      const ssize_t n = ::read(device_, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
      const auto* in = reinterpret_cast<const fuse_in_header*>(buffer.data());
      if (in->opcode != FUSE_INIT) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          asked_.push_back(in->opcode);
        }
        changed_.notify_all();
        continue;  // never answered
      }
      const auto* init = reinterpret_cast<const fuse_init_in*>(buffer.data() + sizeof(fuse_in_header));
      struct {
        fuse_out_header header;
        fuse_init_out init;
      } out{};
      out.header.len = sizeof out;
      out.header.unique = in->unique;
      out.init.major = FUSE_KERNEL_VERSION;
      out.init.minor = init->minor < FUSE_KERNEL_MINOR_VERSION ? init->minor : FUSE_KERNEL_MINOR_VERSION;
      out.init.max_readahead = init->max_readahead;
      out.init.max_write = 4096;
      if (::write(device_, &out, sizeof out) != static_cast<ssize_t>(sizeof out)) return;
    }
  }

  int device_ = -1;
  int wake_[2] = {-1, -1};
  std::string folder_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint32_t> asked_;
  bool finished_ = false;
};

}  // namespace kivo::test
