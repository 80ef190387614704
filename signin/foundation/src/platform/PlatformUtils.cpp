/*
 * Wraps C library and POSIX calls for environment variables, the time of day, a time stamp for
 * file names, and the first line of a file in a temporary folder. The folder is process-wide state
 * behind one mutex: SetTmpFolderForTesting replaces it, and ReadTmpFileFirstLine copies it under
 * the lock, then does its file work unlocked.
 */
#include "signin/foundation/platform/PlatformUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace zubro::vek::internal {

namespace {

// Allocated once and never freed, so the lock stays usable while static objects are destroyed at
// exit.
std::mutex& TmpLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::string& TmpFolder() {
  static std::string* folder = new std::string;
  return *folder;
}

}  // namespace

void PlatformUtils::SetTmpFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> guard(TmpLock());
  TmpFolder() = folder;
}

bool PlatformUtils::GetEnvironmentVariable(const std::string& name, std::string& out) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return false;
  out = value;
  return true;
}

bool PlatformUtils::ReadTmpFileFirstLine(const std::string& name, std::string& out) {
  std::string folder;
  {
    std::lock_guard<std::mutex> guard(TmpLock());
    folder = TmpFolder().empty() ? "/tmp/" : TmpFolder() + "/";
  }
  const int fd = ::open((folder + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // Checked on the open descriptor, so the answer holds for the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
    ::close(fd);
    return false;
  }
  std::string line;
  char buffer[512];
  bool done = false;
  while (!done) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        done = true;
        break;
      }
      line.push_back(buffer[i]);
    }
    if (line.size() > 4096) break;  // a first line is a short word
  }
  ::close(fd);
  out = line;
  return true;
}

int PlatformUtils::GetTimeOfDay(timeval& out) { return ::gettimeofday(&out, nullptr); }

bool PlatformUtils::GetTimestampForFileName(std::string& out) {
  timeval now {};
  ::gettimeofday(&now, nullptr);
  struct tm local {};
  const time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
  char full[96];
  // Microseconds are cut to milliseconds and padded to three digits: 45678 gives 045.
  std::snprintf(full, sizeof full, "%s-%.3d", stamp, static_cast<int>(now.tv_usec / 1000));
  out = full;
  return true;
}

}  // namespace zubro::vek::internal
