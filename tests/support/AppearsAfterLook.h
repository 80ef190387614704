#pragma once
// A program that appears at a path just after a look at it (lstat, or an open as a path in a folder:
// openat with O_PATH) found nothing there, as a file another user puts there between a look and what
// follows it would, every time and without a race. The test program's own lstat and openat stand in
// for the C library's: include this header in one source file of a test program only. One path is
// armed at a time, for one look; every other look is the C library's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace kivo::test {

class AppearsAfterLook {
 public:
  // After the next look at `path` that finds nothing, the file `content` (mode `mode`) is made there.
  AppearsAfterLook(const std::string& path, const std::string& content, mode_t mode) {
    std::lock_guard<std::mutex> lock(Mutex());
    Armed() = Plan{path, content, mode, false};
    Active().store(true);
  }
  ~AppearsAfterLook() {
    std::lock_guard<std::mutex> lock(Mutex());
    Active().store(false);
  }
  AppearsAfterLook(const AppearsAfterLook&) = delete;
  AppearsAfterLook& operator=(const AppearsAfterLook&) = delete;

  // Whether the file was made (a look at the path found nothing).
  bool appeared() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Armed().made;
  }

  // Whether a path is armed: the stand-ins do nothing more when none is.
  static bool IsArmed() { return Active().load(); }

  // Called by the stand-in lstat after each look that found nothing.
  static void FoundNothing(const char* path) {
    if (!Active().load() || path == nullptr) return;
    std::lock_guard<std::mutex> lock(Mutex());
    Plan& plan = Armed();
    if (!Active().load() || plan.made || plan.path != path) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, plan.mode);
    if (fd < 0) return;
    bool written = ::write(fd, plan.content.data(), plan.content.size()) ==
                   static_cast<ssize_t>(plan.content.size());
    written = ::fchmod(fd, plan.mode) == 0 && written;
    written = ::close(fd) == 0 && written;
    plan.made = written;
    Active().store(false);  // once
  }

 private:
  struct Plan {
    std::string path, content;
    mode_t mode = 0;
    bool made = false;
  };
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static Plan& Armed() {
    static Plan plan;
    return plan;
  }
  static std::atomic<bool>& Active() {
    static std::atomic<bool> active{false};
    return active;
  }
};

}  // namespace kivo::test

extern "C" int lstat(const char* __restrict path, struct stat* __restrict st) noexcept {
  using Real = int (*)(const char*, struct stat*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "lstat"));
  const int rc = real(path, st);
  if (rc != 0) {
    const int saved = errno;
    kivo::test::AppearsAfterLook::FoundNothing(path);
    errno = saved;
  }
  return rc;
}

// An open as a path (O_PATH) of the name `name` in the folder open at `folder` that finds nothing is
// a look at that folder's path joined with the name.
extern "C" int openat(int folder, const char* name, int flags, ...) {
  int mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, int);
    va_end(args);
  }
  using Real = int (*)(int, const char*, int, ...);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "openat"));
  const int fd = real(folder, name, flags, mode);
  if (fd < 0 && (flags & O_PATH) != 0 && kivo::test::AppearsAfterLook::IsArmed()) {
    const int saved = errno;
    std::string path = name;
    if (path.empty() || path.front() != '/') {
      const std::string link = folder == AT_FDCWD ? "/proc/self/cwd" : "/proc/self/fd/" + std::to_string(folder);
      char at[PATH_MAX];
      const ssize_t n = ::readlink(link.c_str(), at, sizeof at);
      path = n > 0 && static_cast<size_t>(n) < sizeof at ? std::string(at, static_cast<size_t>(n)) + "/" + path : "";
    }
    if (!path.empty()) kivo::test::AppearsAfterLook::FoundNothing(path.c_str());
    errno = saved;
  }
  return fd;
}
