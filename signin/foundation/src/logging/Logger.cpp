#include "signin/foundation/logging/Logger.h"
#include "signin/foundation/logging/LogRedaction.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/ConsoleUser.h"
#include "signin/foundation/LibraryServices.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/platform/PlatformUtils.h"

namespace zubro::vek::internal {

namespace {

constexpr const char* kDefaultLogName = "VekClient_default.log";

const char* OrEmpty(const char* text) { return text ? text : ""; }

int64_t NowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

std::atomic<int> gLogLockWaitMs{LogTargetDefault::kLockWaitMs};

// Takes the log's lock: a kernel lock (flock) on the log file itself, which every process that
// writes or rotates the same log takes. Waits at most `waitMs`; false when another process held it
// that long (or the file cannot be locked).
bool LockLogFile(int fd, int operation, int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---- Library log lock and helper ----

std::mutex& VekLogMutex() {
  static std::mutex* lock = new std::mutex;  // lives to the very end of the process
  return *lock;
}

bool VekLog(int level, const char* component, const char* errorId, const char* format, ...) {
  std::lock_guard<std::mutex> guard(VekLogMutex());
  Logger* logger = library::GetLogger(component ? component : "", "", "");
  if (logger == nullptr) return false;
  va_list arguments;
  va_start(arguments, format);
  const bool written = logger->write(level, errorId, "", format, arguments);
  va_end(arguments);
  return written;
}

// ---- LoggingCore ----

std::shared_ptr<LoggingCore> LoggingCore::getInstance() {
  static std::shared_ptr<LoggingCore> instance = std::make_shared<LoggingCore>();
  return instance;
}

LoggingCore::~LoggingCore() {
  library::EnterShutdownState();
  unregisterAllTargets();
}

bool LoggingCore::registerTarget(LogTargetBase* target) {
  if (target == nullptr || !target->onRegisterTarget()) return false;
  auto it = targets_.find(target->getIdentifier());
  if (it == targets_.end()) {
    target->addReference();
    targets_[target->getIdentifier()].push_back(target);
    return true;
  }
  if (std::find(it->second.begin(), it->second.end(), target) != it->second.end()) return true;
  target->addReference();
  it->second.push_back(target);
  return true;
}

bool LoggingCore::unregisterTarget(LogTargetBase* target) {
  if (target == nullptr) return false;
  auto it = targets_.find(target->getIdentifier());
  if (it == targets_.end()) return true;
  auto pos = std::find(it->second.begin(), it->second.end(), target);
  if (pos == it->second.end()) return false;
  target->releaseReference();
  bool result = true;
  if (target->getReferenceCount() == 0) result = target->onUnregisterTarget();
  it->second.erase(pos);
  delete target;
  return result;
}

void LoggingCore::unregisterAllTargets() {
  for (auto& [identifier, list] : targets_) {
    const std::list<LogTargetBase*> copy = list;
    for (LogTargetBase* target : copy) unregisterTarget(target);
  }
}

bool LoggingCore::log(const char* identifier, int level, const char* sessionId, const char* domain,
                      const char* subDomain, const char* component, const char* errorId, const char* extra,
                      const char* format, va_list arguments) {
  if (identifier == nullptr) return false;
  auto it = targets_.find(identifier);
  if (it == targets_.end() || it->second.empty()) return false;
  bool taken = true;
  for (LogTargetBase* target : it->second) {
    va_list copy;
    va_copy(copy, arguments);
    if (!target->writeLog(level, sessionId, domain, subDomain, component, errorId, extra, format, &copy)) {
      taken = false;
    }
    va_end(copy);
  }
  return taken;
}

void LoggingCore::logHeader(const char* identifier, const char* sessionId, const char* codecId,
                            const char* deviceId, const char* osUserId, const char* fourth) {
  if (identifier == nullptr) return;
  auto it = targets_.find(identifier);
  if (it == targets_.end()) return;
  for (LogTargetBase* target : it->second) target->logHeader(sessionId, codecId, deviceId, osUserId, fourth);
}

// ---- Logger ----

Logger::Logger(const char* identifier) : core_(LoggingCore::getInstance()) {
  if (identifier) identifier_ = identifier;
}

Logger::~Logger() {
  if (core_) core_->unregisterAllTargets();
}

#define KIVO_LOGGER_FORWARD(level, errorId, extra)         \
  do {                                                     \
    if (format == nullptr) return;                         \
    va_list arguments;                                     \
    va_start(arguments, format);                           \
    logit(level, errorId, extra, format, arguments);       \
    va_end(arguments);                                     \
  } while (0)

void Logger::trace(const char* format, ...) { KIVO_LOGGER_FORWARD(kLogTrace, "", ""); }
void Logger::debug(const char* format, ...) { KIVO_LOGGER_FORWARD(kLogDebug, "", ""); }
void Logger::info(const char* format, ...) { KIVO_LOGGER_FORWARD(kLogInfo, "", ""); }
void Logger::warn(const char* errorId, const char* format, ...) { KIVO_LOGGER_FORWARD(kLogWarn, errorId, ""); }
void Logger::error(const char* errorId, const char* format, ...) { KIVO_LOGGER_FORWARD(kLogError, errorId, ""); }
void Logger::fatal(const char* errorId, const char* format, ...) { KIVO_LOGGER_FORWARD(kLogFatal, errorId, ""); }
void Logger::log(int level, const char* errorId, const char* extra, const char* format, ...) {
  KIVO_LOGGER_FORWARD(level, errorId, extra);
}
#undef KIVO_LOGGER_FORWARD

void Logger::logHeader(const char* codecId, const char* deviceId, const char* osUserId, const char* fourth) {
  core_->logHeader(identifier_.c_str(), sessionId_.c_str(), OrEmpty(codecId), OrEmpty(deviceId),
                   OrEmpty(osUserId), OrEmpty(fourth));
}

void Logger::logit(int level, const char* errorId, const char* extra, const char* format, va_list arguments) {
  write(level, errorId, extra, format, arguments);
}

bool Logger::write(int level, const char* errorId, const char* extra, const char* format, va_list arguments) {
  if (format == nullptr) return false;
  return core_->log(identifier_.c_str(), level, sessionId_.c_str(), domain_.c_str(), subDomain_.c_str(),
                    component_.c_str(), OrEmpty(errorId), OrEmpty(extra), format, arguments);
}

bool Logger::setSessionId(const char* value) {
  if (value == nullptr) return false;
  sessionId_ = value;
  return true;
}
bool Logger::setDomain(const char* value) {
  if (value == nullptr) return false;
  domain_ = value;
  return true;
}
bool Logger::setSubDomain(const char* value) {
  if (value == nullptr) return false;
  subDomain_ = value;
  return true;
}
bool Logger::setComponent(const char* value) {
  if (value == nullptr) return false;
  component_ = value;
  return true;
}

// ---- LogTargetBase ----

LogTargetBase::LogTargetBase() = default;

LogTargetBase::~LogTargetBase() { setFolder(-1); }

void LogTargetBase::closeStream() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LogTargetBase::setFolder(int fd) {
  if (folderFd_ >= 0) ::close(folderFd_);
  folderFd_ = fd;
}

bool LogTargetBase::setIdentifier(const char* identifier) {
  if (identifier == nullptr) return false;
  identifier_ = identifier;
  return true;
}

void LogTargetBase::addReference() {
  std::lock_guard<std::mutex> guard(countLock_);
  ++referenceCount_;
}
void LogTargetBase::releaseReference() {
  std::lock_guard<std::mutex> guard(countLock_);
  --referenceCount_;
}
int LogTargetBase::getReferenceCount() {
  std::lock_guard<std::mutex> guard(countLock_);
  return referenceCount_;
}

bool LogTargetBase::setLogFile(const char* fileName, const char* folderPath) {
  const std::string name = fileName && *fileName ? fileName : fileName_;
  if (!FileSystemUtils::IsFileNameOnly(name)) {
    opened_ = false;
    return false;
  }
  std::string folder;
  int folderFd = -1;
  if (folderPath && *folderPath) {
    folder = folderPath;
    folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else if (OSUtils::OpenLogFolder(folder, folderFd) != 0 && folderFd < 0) {
    folder.clear();
  }
  std::string path = folder;
  if (folderFd < 0 || !FileSystemUtils::AppendPathComponent(path, name)) {
    if (folderFd >= 0) ::close(folderFd);
    opened_ = false;
    return false;
  }
  closeStream();
  setFolder(folderFd);
  logPath_ = path;
  fileName_ = FileSystemUtils::LastPathComponent(path);
  if (registered_) {
    opened_ = SetStreamHandle(fd_);
  } else {
    int temporary = -1;
    opened_ = SetStreamHandle(temporary);
    if (temporary >= 0) ::close(temporary);
  }
  return opened_;
}

// ---- LogTargetDefault ----

LogTargetDefault::LogTargetDefault(const char* identifier) {
  setLogLevel(30, "");
  setIdentifier(identifier);
}

LogTargetDefault::~LogTargetDefault() { closeStream(); }

bool LogTargetDefault::SetStreamHandle(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (folderFd_ < 0) return false;
  // In the log folder, never through a link, only a regular file of this user (for root: of root or
  // the console user, to whom it gives the logs it creates); readable by its owner only. Not waiting
  // on a FIFO planted there.
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  bool created = true;
  int opened = ::openat(folderFd_, fileName_.c_str(), flags | O_CREAT | O_EXCL, 0600);
  if (opened < 0 && errno == EEXIST) {
    created = false;
    opened = ::openat(folderFd_, fileName_.c_str(), flags);
  }
  if (opened < 0) return false;
  if (!FileSystemUtils::IsOwnRegularFile(opened) || ::fcntl(opened, F_SETFL, O_APPEND) != 0) {
    ::close(opened);
    return false;
  }
  if (created) {
    if (::fchmod(opened, 0600) != 0) {
      std::fprintf(stderr, "\n Error Set File permissions. errno = %s", std::strerror(errno));
    }
    // A log that root creates in the user's folder belongs to the user.
    if (::geteuid() == 0) {
      if (auto user = kivo::platform::GetConsoleUser(); user && user->uid != 0) {
        if (::fchown(opened, user->uid, user->gid) != 0) {
          std::fprintf(stderr, "\n Error Set File owner. errno = %s", std::strerror(errno));
        }
      }
    }
  }
  fd = opened;
  return true;
}

bool LogTargetDefault::useDefaultLogFolder() {
  std::string folder;
  int folderFd = -1;
  if (OSUtils::OpenLogFolder(folder, folderFd) != 0 && folderFd < 0) return false;
  if (!FileSystemUtils::AppendPathComponent(folder, fileName_)) {
    ::close(folderFd);
    return false;
  }
  setFolder(folderFd);
  logPath_ = folder;
  return true;
}

bool LogTargetDefault::onRegisterTarget() {
  if (!opened_) return false;
  if (logPath_.empty() && !useDefaultLogFolder()) return false;
  if (!SetStreamHandle(fd_)) return false;
  lastRotationTime_ = lastRecordTime_ = NowSeconds();
  {
    std::lock_guard<std::mutex> guard(writeLock_);
    rotateLogFile();
  }
  registered_ = true;
  return true;
}

bool LogTargetDefault::onUnregisterTarget() {
  closeStream();
  registered_ = false;
  return true;
}

std::string LogTargetDefault::MakeRotatedLogFileName(const std::string& logPath) {
  std::string base = logPath;
  FileSystemUtils::RemoveExtension(base);
  std::string stamp;
  PlatformUtils::GetTimestampForFileName(stamp);
  const size_t dot = logPath.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : logPath.substr(dot + 1);
  return base + " " + stamp + "." + extension;
}

bool LogTargetDefault::rotateLogFile() {
  if (folderFd_ < 0) return false;
  struct stat st {};
  if (::fstatat(folderFd_, fileName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  if (fileName_.find(kDefaultLogName) != std::string::npos) return false;
  closeStream();
  // Copied and emptied only while it is a regular file of the expected owner, and only under the log's
  // exclusive lock: other processes of the app that write to the same log append under its shared
  // lock, so each of their lines is in the copy or stays in the log. When the lock cannot be had in
  // time the log is not rotated this time (it goes on growing; no line is lost).
  const int fd = ::openat(folderFd_, fileName_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    if (FileSystemUtils::IsOwnRegularFile(fd) && LockLogFile(fd, LOCK_EX, gLogLockWaitMs.load())) {
      const std::string rotated = MakeRotatedLogFileName(fileName_);
      struct stat now {}, existing {};
      // Another process may have rotated it just before (emptied it, or made a copy of this very
      // millisecond, which is never written over).
      if (::fstat(fd, &now) == 0 && now.st_size > 0 &&
          ::fstatat(folderFd_, rotated.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        // Like the log itself, its rotated copy that root makes in the user's folder belongs to the user.
        if (FileSystemUtils::CopyFileAt(folderFd_, fileName_, rotated, true)) {
          if (::ftruncate(fd, 0) != 0) {
            std::fprintf(stderr, "\n Error Truncate log. errno = %s", std::strerror(errno));
          }
        } else {
          ::unlinkat(folderFd_, rotated.c_str(), 0);  // a partial copy is no copy
        }
      }
      ::flock(fd, LOCK_UN);
    }
    ::close(fd);
  }
  return SetStreamHandle(fd_);
}

void LogTargetDefault::SetLockWaitForTesting(int milliseconds) {
  gLogLockWaitMs.store(milliseconds > 0 ? milliseconds : kLockWaitMs);
}

namespace {

// A record stays on its line: a line break in one of its fields (text from a server, say) is written
// as "\n" or "\r", and another control character as "\xHH", or what follows could read as a record
// of its own, or hide the record's start on a terminal. In a value a quote is written as "\"" and a
// backslash as "\\", or the text could end a quoted value and add pairs of its own; in a value that
// is not quoted a blank or a tab is written as "\xHH" as well, since it would end the value.
enum class Value { Quoted, Bare };
std::string OnOneLine(const std::string& text, Value value) {
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += c;
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F || (value == Value::Bare && (byte == ' ' || byte == '\t'))) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string LogTargetDefault::Redact(const std::string& message) {
  // Secret values are masked first; a record that still holds a token or a password is skipped.
  std::string result = RedactLogText(message);
  const size_t first = result.find("eyJ");
  if (first != std::string::npos && result.find(".eyJ", first) != std::string::npos) {
    result = "Found access/device token. Log skipped.";
  }
  if (result.find("password=") != std::string::npos) result = "Log skipped.";
  return result;
}

std::string LogTargetDefault::timestamp() {
  timeval now {};
  ::gettimeofday(&now, nullptr);
  lastRecordTime_ = now.tv_sec;
  // The date, time and zone change once a second: format them once per second.
  if (now.tv_sec != stampSecond_) {
    struct tm local {};
    const time_t seconds = now.tv_sec;
    ::localtime_r(&seconds, &local);
    char date[64], zone[16];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    stampDate_ = date;
    stampZone_ = zone;
    stampSecond_ = now.tv_sec;
  }
  char millis[8];
  std::snprintf(millis, sizeof millis, ":%03d", static_cast<int>(now.tv_usec / 1000));
  return stampDate_ + millis + stampZone_;
}

void LogTargetDefault::rotateIfDue() {
  if (lastRecordTime_ - lastRotationTime_ >= rotationPeriod_ && rotateLogFile()) {
    lastRotationTime_ = lastRecordTime_;
  }
}

bool LogTargetDefault::writeLine(const std::string& line) {
  if (fd_ < 0) return false;
  // Appended under the log's shared lock, never between another process's copy and emptying of the
  // log. Without the lock (held too long elsewhere) the line is written all the same; until the lock
  // is had again, later lines do not wait for it.
  const bool locked = LockLogFile(fd_, LOCK_SH, lockUnavailable_ ? 0 : gLogLockWaitMs.load());
  lockUnavailable_ = !locked;
  const bool written = WriteAll(fd_, line.data(), line.size());
  if (locked) ::flock(fd_, LOCK_UN);
  return written;
}

bool LogTargetDefault::writeLog(int level, const char* sessionId, const char*, const char* subDomain,
                                const char* component, const char* errorId, const char*, const char* format,
                                va_list* arguments) {
  if (level < getLogLevel()) return true;
  std::lock_guard<std::mutex> guard(writeLock_);
  rotateIfDue();
  std::string message;
  if (arguments != nullptr) {
    char buffer[kMessageBufferSize];
    const int n = std::vsnprintf(buffer, kMessageBufferSize - 1, OrEmpty(format), *arguments);
    if (n > 0) message.assign(buffer, std::min<size_t>(static_cast<size_t>(n), kMessageBufferSize - 2));
  } else {
    message = OrEmpty(format);
  }
  std::string line;
  line.reserve(message.size() + 160);
  line += "SessionID=";
  line += OrEmpty(sessionId);
  line += separator_ + "Timestamp=" + timestamp();
  line += separator_ + "ThreadID=" + std::to_string(static_cast<uint64_t>(::gettid()));
  // The component is the caller's text (a tool passes what it is given): it stays on the line too.
  std::string source = OrEmpty(subDomain);
  if (component && *component) {
    source += "_";
    source += component;
  }
  line += separator_ + "Component=" + OnOneLine(source, Value::Bare);
  // The error id can be a server's own error text: it is masked and kept on the line as the message is.
  if (errorId && *errorId) line += separator_ + "ErrorID=" + OnOneLine(Redact(errorId), Value::Bare);
  const std::string redacted = OnOneLine(Redact(message), Value::Quoted);
  if (!redacted.empty()) line += separator_ + "Description=\"" + redacted + "\"";
  line += "\n";
  return writeLine(line);
}

bool LogTargetDefault::logHeader(const char* sessionId, const char* codecId, const char* deviceId,
                                 const char* osUserId, const char* fourth) {
  std::lock_guard<std::mutex> guard(writeLock_);
  rotateIfDue();
  std::string line;
  if (sessionId && *sessionId) line += std::string("SessionID=") + sessionId + separator_;
  line += "Timestamp=" + timestamp();
  line += separator_ + "ThreadID=" + std::to_string(static_cast<uint64_t>(::gettid()));
  line += separator_ + "CodecID=" + OrEmpty(codecId);
  line += separator_ + "DeviceID=" + OrEmpty(deviceId);
  line += separator_ + "OSUserID=" + OrEmpty(osUserId);
  if (fourth && *fourth) line += separator_ + "ClientTag=" + fourth;
  line += "\n";
  writeLine(line);
  return true;
}

}  // namespace zubro::vek::internal
