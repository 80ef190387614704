#include "analytics/AnalyticsFrameworkUtils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/OSUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/RetryPause.h"
#include "KivoUtils/StringUtils.h"
#include "platform/ConsoleUser.h"
#include "platform/UserFolders.h"

namespace KivoUtils::AnalyticsUtils {

std::string GetSourcePlatform() {
  OSUtils::OSArchitecture architecture = OSUtils::OS_ARCHITECTURE_X86_64;
  OSUtils::GetCurrentOSArchitecture(architecture);
  if (architecture == 1) return "Mac-x86:64";
  if (architecture == 2) return ProcessUtils::isCurrentProcess64bit() ? "Mac-ARM-x86:64" : "NA";
  return "NA";
}

}  // namespace KivoUtils::AnalyticsUtils

namespace AnalyticsFramework {

namespace {

constexpr const char* kDefaultWorkflowId = "{WDEFAULT-D7CA-4F31-B4C0-15DB86C98250}";
constexpr size_t kWorkflowIdCharacters = 38;

std::atomic<int32_t> gRequestTimeout{30};
std::atomic<PauseFunction> gPause{nullptr};

// Byte offsets of the characters of a UTF-8 text (without NUL); false when it is not valid UTF-8.
bool Utf8Boundaries(const std::string& text, std::vector<size_t>& starts) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = bytes[i];
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || c == 0 || (length == 2 && c < 0xC2) || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    starts.push_back(i);
    i += length;
  }
  return true;
}

// The folder's id file read without following a link: a regular file of at most the limit.
bool ReadIdFile(int folder, const char* name, std::string& content) {
  const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) <= kMaxWorkflowIdFileBytes;
  std::string bytes;
  if (ok) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) { ok = false; break; }
      if (n == 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
      if (bytes.size() > kMaxWorkflowIdFileBytes) { ok = false; break; }
    }
  }
  ::close(fd);
  if (ok) content = std::move(bytes);
  return ok;
}

enum class IdWrite { Written, AlreadyThere, Failed };

// Writes the id file through a new file beside it, flushed first (owned by the console user when
// written by root). A missing file is created only if no other writer made one meanwhile: the new
// file is linked to the name, which fails when the name exists. An unusable file is replaced: the
// new file is renamed over the name (a link at the name is replaced, never followed).
IdWrite WriteIdFile(int folder, const char* name, const std::string& content, bool replace) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::string guid;
    KivoUtils::StringUtils::GUIDString(guid);
    temporary = std::string(".") + name + "." + guid;
    fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return IdWrite::Failed;
  }
  if (fd < 0) return IdWrite::Failed;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (ok && ::geteuid() == 0) {
    if (auto user = kivo::platform::GetConsoleUser(); user && user->uid != 0)
      ok = ::fchown(fd, user->uid, user->gid) == 0;
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  IdWrite result = ok ? IdWrite::Written : IdWrite::Failed;
  if (ok && replace) {
    if (::renameat(folder, temporary.c_str(), folder, name) != 0) result = IdWrite::Failed;
  } else if (ok) {
    if (::linkat(folder, temporary.c_str(), folder, name, 0) != 0)
      result = errno == EEXIST ? IdWrite::AlreadyThere : IdWrite::Failed;
  }
  if (!ok || !replace || result != IdWrite::Written) ::unlinkat(folder, temporary.c_str(), 0);
  return result;
}

const char* IdFileName(KivoUtils::AnalyticsUtils::WorkflowIdType type) {
  return type == 0 ? "temp_dez_wid" : type == 1 ? "temp_ins_dez_wid" : nullptr;
}

// The console user's id folder, opened level by level from the home folder without following a
// link (the levels that are missing are made for that user); -1 when that fails. Its path names
// the folder only: the folder is never opened by it, so a link planted anywhere below the home
// folder never leads a root installer into another folder.
int OpenIdFolder(std::string* path) {
  std::string home, folder;
  if (!KivoUtils::FileUtils::GetDirectoryPath(9, home) || home.empty() || home[0] != '/') return -1;
  if (!KivoUtils::FileUtils::GetDirectoryPath(27, folder) || folder.empty()) return -1;
  const int fd = kivo::platform::OpenUserFolderPath(home, folder, 0755);
  if (fd >= 0 && path != nullptr) *path = folder;
  return fd;
}

// Ids of the types whose file cannot be used in this process: kept in memory for the run.
std::string InMemoryId(KivoUtils::AnalyticsUtils::WorkflowIdType type, const std::string& fresh) {
  static std::mutex lock;
  static std::map<KivoUtils::AnalyticsUtils::WorkflowIdType, std::string> ids;
  std::lock_guard<std::mutex> guard(lock);
  return ids.emplace(type, fresh).first->second;
}

}  // namespace

std::string formatTimeStr(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  if (millis < 0) {
    millis += 1000;
    seconds -= std::chrono::seconds(1);
  }
  const time_t t = static_cast<time_t>(seconds.count());
  struct tm local {};
  ::localtime_r(&t, &local);
  char text[64];
  const long offset = local.tm_gmtoff;
  const long absolute = offset < 0 ? -offset : offset;
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis),
                offset < 0 ? '-' : '+', absolute / 3600, (absolute % 3600) / 60);
  return text;
}

void getCurrentTimeStr(std::string& out) { out = formatTimeStr(std::chrono::system_clock::now()); }

bool getGUIDString(std::string& out) {
  std::string guid;
  const bool made = KivoUtils::StringUtils::GUIDString(guid);
  out = KivoUtils::StringUtils::ToLower(guid);
  return made;
}

bool copyStr(char* destination, int size, const char* source) {
  if (destination == nullptr || source == nullptr) return false;
  if (size <= 0) return false;
  const size_t limit = static_cast<size_t>(size) - 1;
  const size_t length = ::strnlen(source, limit);
  std::memcpy(destination, source, length);
  destination[length] = '\0';
  return source[0] != '\0';
}

std::string getWorkflowIDfilePath(KivoUtils::AnalyticsUtils::WorkflowIdType type) {
  std::string framework;
  const int folder = OpenIdFolder(&framework);
  if (folder < 0) return {};
  ::close(folder);
  if (const char* name = IdFileName(type)) return framework + "/" + name;
  return framework;
}

namespace {

// The file whose lock stands for the id folder's: a regular file in the folder, opened through the
// folder without following a link, that only the folder's owner can open (mode 0600; made by root
// for the user, it is given to the folder's owner). The folder itself is not locked: any account
// that can walk into it could open it and hold its lock. -1 when the file is not such a file.
constexpr const char* kIdLockFileName = "dez_wid.lock";

int OpenIdLockFile(int folder) {
  struct stat owner {};
  if (::fstat(folder, &owner) != 0) return -1;
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  bool created = true;
  int fd = ::openat(folder, kIdLockFileName, kFlags | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::openat(folder, kIdLockFileName, kFlags);
  }
  if (fd < 0) return -1;
  bool ok = true;
  if (created && ::geteuid() == 0 && owner.st_uid != 0) ok = ::fchown(fd, owner.st_uid, owner.st_gid) == 0;
  struct stat st {};
  ok = ok && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner.st_uid &&
       (st.st_mode & 077) == 0 && st.st_nlink == 1;
  if (!ok) {
    if (created) ::unlinkat(folder, kIdLockFileName, 0);  // not left for later runs to refuse
    ::close(fd);
    return -1;
  }
  return fd;
}

// The exclusive lock of the id folder, taken on its lock file; held until the returned descriptor is
// closed, -1 when it was not had. Another process holds it only for a read and a write of the id
// file: a bounded number of short pauses, then -1 with `timedOut` set.
int LockIdFolder(int folder, bool& timedOut) {
  constexpr int kAttempts = 200;
  constexpr auto kPause = std::chrono::milliseconds(10);
  timedOut = false;
  const int lock = OpenIdLockFile(folder);
  if (lock < 0) return -1;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(lock);
      return -1;
    }
    std::this_thread::sleep_for(kPause);
  }
  timedOut = true;
  ::close(lock);
  return -1;
}

// The id of a usable file: its first characters, as many as an id has.
bool UsableId(int folder, const char* name, std::string& id, bool& missing) {
  std::string content;
  std::vector<size_t> starts;
  errno = 0;
  if (!ReadIdFile(folder, name, content)) {
    missing = errno == ENOENT;
    return false;
  }
  missing = false;
  if (!Utf8Boundaries(content, starts) || starts.size() < kWorkflowIdCharacters) return false;
  id = content.substr(0, starts.size() > kWorkflowIdCharacters ? starts[kWorkflowIdCharacters] : content.size());
  return true;
}

}  // namespace

std::string fetchWorkflowID(KivoUtils::AnalyticsUtils::WorkflowIdType type) {
  // Both senders ask at once on a run's first events: one of them makes the id, the other reads it.
  static std::mutex serial;
  // Set once the lock was not had in time: the run then keeps ids of its own without waiting again.
  static bool lockTimedOut = false;
  std::lock_guard<std::mutex> guard(serial);
  const char* name = IdFileName(type);
  int folder = name != nullptr && !lockTimedOut ? OpenIdFolder(nullptr) : -1;
  // Other installers decide about the same file: each reads, decides and writes it holding the
  // folder's lock, so that an unusable file is replaced once and every process then reads that id.
  // A lock not had (in time, or for want of a usable lock file) leaves the file alone: the run keeps an id of
  // its own, as when the file cannot be written.
  int lock = -1;
  if (folder >= 0) {
    bool timedOut = false;
    lock = LockIdFolder(folder, timedOut);
    lockTimedOut = timedOut;
    if (lock < 0) {
      ::close(folder);
      folder = -1;
    }
  }
  std::string id;
  bool missing = false;
  if (folder < 0 || !UsableId(folder, name, id, missing)) {
    std::string guid;
    if (KivoUtils::StringUtils::GUIDString(guid) && !guid.empty()) {
      id = "{" + guid + "}";
    } else {
      id = kDefaultWorkflowId;
    }
    // A missing file is created unless another process made one first, whose id is then used. When
    // the file cannot be written (or there is no folder), the run keeps one id of its own, so that its
    // events still share one.
    IdWrite written = IdWrite::Failed;
    if (folder >= 0) {
      written = WriteIdFile(folder, name, id, !missing);
      if (written == IdWrite::AlreadyThere) {
        std::string theirs;
        if (UsableId(folder, name, theirs, missing)) {
          id = theirs;
        } else {
          written = WriteIdFile(folder, name, id, true);
        }
      }
    }
    if (written == IdWrite::Failed && name != nullptr) id = InMemoryId(type, id);
  }
  if (folder >= 0) ::close(folder);
  if (lock >= 0) ::close(lock);  // releases the lock
  return id;
}

std::string withoutFirstAndLastCharacter(const std::string& text) {
  std::vector<size_t> starts;
  if (!Utf8Boundaries(text, starts)) return text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
  if (starts.size() < 2) return {};
  return text.substr(starts[1], starts.back() - starts[1]);
}

int32_t requestTimeoutSeconds() { return gRequestTimeout.load(); }
void setRequestTimeoutSeconds(int32_t seconds) { gRequestTimeout.store(seconds > 0 ? seconds : 30); }
void setPauseFunction(PauseFunction pause) { gPause.store(pause); }
void pauseBeforeRetry() {
  if (PauseFunction pause = gPause.load()) {
    pause(std::chrono::milliseconds(1000));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(KivoUtils::RetryPauseMilliseconds(1000)));
  }
}

}  // namespace AnalyticsFramework
