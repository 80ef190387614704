// The file target's write path: one line per call, formatted, redacted and appended under the
// cross-process write lock.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kivo/BinaryLock.h"
#include "kivo/LogFileUtils.h"
#include "kivo/LogTarget.h"
#include "platform/LogRedaction.h"

namespace kivo {
namespace {

const char kTokenMessage[] = "Found access/device token. Log skipped.";
const char kLockWarning[] =
    "The log's write lock could not be taken (held too long); lines are written "
    "without it.";
const char kSharedLockWarning[] =
    "The log's shared write lock could not be taken (a set at its key that is not to be trusted or not to "
    "be had); only this process's writers take turns at the file.";
const char kMask[] = "****";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

void Replace(std::string& text, std::string& lower, size_t start, size_t end) {
  text.replace(start, end - start, kMask);
  lower.replace(start, end - start, kMask);
}

// End of the closing tag "</tag>" (blanks allowed before '>') found at or after `from`; its start in
// `closeStart`. npos when there is none.
size_t FindClosing(const std::string& lower, const std::string& tag, size_t from, size_t& closeStart) {
  const std::string prefix = "</" + tag;
  for (size_t at = lower.find(prefix, from); at != std::string::npos; at = lower.find(prefix, at + 1)) {
    size_t i = at + prefix.size();
    while (i < lower.size() && IsBlank(lower[i])) ++i;
    if (i < lower.size() && lower[i] == '>') {
      closeStart = at;
      return i + 1;
    }
  }
  return std::string::npos;
}

// Masks the text of every element named `tag`, with or without attributes in its opening tag. An
// element whose closing tag is missing (for example cut off by the message limit) is masked to the
// end of the message.
void MaskElements(std::string& text, std::string& lower, const std::string& tag) {
  const std::string opening = "<" + tag;
  size_t pos = 0;
  while ((pos = lower.find(opening, pos)) != std::string::npos) {
    size_t after = pos + opening.size();
    if (after >= lower.size()) return;
    size_t contentStart;
    if (lower[after] == '>') {
      contentStart = after + 1;
    } else if (IsBlank(lower[after])) {
      size_t end = lower.find('>', after);
      if (end == std::string::npos) return;
      if (lower[end - 1] == '/') {  // <tag attr="..."/>: no text
        pos = end + 1;
        continue;
      }
      contentStart = end + 1;
    } else {
      pos = after;  // another element whose name starts with the tag ("<username" for "user")
      continue;
    }
    size_t closeStart = lower.size();
    size_t closeEnd = FindClosing(lower, tag, contentStart, closeStart);
    if (closeEnd == std::string::npos) closeStart = lower.size();
    if (closeStart == contentStart) {  // empty element stays empty
      pos = contentStart;
      continue;
    }
    Replace(text, lower, contentStart, closeStart);
    pos = contentStart + sizeof(kMask) - 1;
  }
}

// As MaskElements, for elements written as escaped text inside another element's value
// ("&lt;tag&gt;secret&lt;/tag&gt;"), as an XML document carried in a message field is.
void MaskEscapedElements(std::string& text, std::string& lower, const std::string& tag) {
  static const std::string kLt = "&lt;";
  static const std::string kGt = "&gt;";
  const std::string opening = kLt + tag;
  const std::string closing = kLt + "/" + tag;
  size_t pos = 0;
  while ((pos = lower.find(opening, pos)) != std::string::npos) {
    const size_t after = pos + opening.size();
    size_t contentStart;
    if (lower.compare(after, kGt.size(), kGt) == 0) {
      contentStart = after + kGt.size();
    } else if (after < lower.size() && IsBlank(lower[after])) {
      const size_t end = lower.find(kGt, after);
      if (end == std::string::npos) return;
      if (lower[end - 1] == '/') {
        pos = end + kGt.size();
        continue;
      }
      contentStart = end + kGt.size();
    } else {
      pos = after;
      continue;
    }
    size_t closeStart = lower.size();
    for (size_t at = lower.find(closing, contentStart); at != std::string::npos; at = lower.find(closing, at + 1)) {
      size_t i = at + closing.size();
      while (i < lower.size() && IsBlank(lower[i])) ++i;
      if (lower.compare(i, kGt.size(), kGt) == 0) {
        closeStart = at;
        break;
      }
    }
    if (closeStart == contentStart) {
      pos = contentStart;
      continue;
    }
    Replace(text, lower, contentStart, closeStart);
    pos = contentStart + sizeof(kMask) - 1;
  }
}

// Masks the value of every option "--<tag>=value": up to the next blank, or, when the value starts
// with a quote, up to the matching quote.
void MaskOptions(std::string& text, std::string& lower, const std::string& tag) {
  const std::string option = "--" + tag + "=";
  size_t pos = 0;
  while ((pos = lower.find(option, pos)) != std::string::npos) {
    size_t start = pos + option.size();
    size_t end = start;
    if (start < lower.size() && (lower[start] == '"' || lower[start] == '\'')) {
      const char quote = lower[start++];
      end = lower.find(quote, start);
      if (end == std::string::npos) end = lower.size();
    } else {
      while (end < lower.size() && !IsBlank(lower[end])) ++end;
    }
    if (end > start) Replace(text, lower, start, end);
    pos = start;
  }
}

// "%x %X" of the C locale (MM/DD/YY HH:MM:SS) for one second, cached per thread: most lines of a
// thread fall into the same second as its previous line.
const char* CachedSecondText(time_t seconds) {
  thread_local time_t cachedSeconds = -1;
  thread_local char cachedText[64];
  if (seconds != cachedSeconds) {
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr) {
      snprintf(cachedText, sizeof cachedText, "00/00/00 00:00:00");
    } else {
      snprintf(cachedText, sizeof cachedText, "%02d/%02d/%02d %02d:%02d:%02d", local.tm_mon + 1,
               local.tm_mday, local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    }
    cachedSeconds = seconds;
  }
  return cachedText;
}

}  // namespace

LogTargetDefault::LogTargetDefault(const char* identifier) {
  setIdentifier(identifier);
  initializeXMLTagNameList();
  initializeHeader();
}

void LogTargetDefault::initializeXMLTagNameList() {
  maskedTags_ = {"proxyusername",  "proxy-user",    "proxyuser", "user",     "username",
                 "proxy-password", "proxypassword", "password",  "proxypass", "userauthenticationtoken"};
}

bool LogTargetDefault::writeLog(int32_t level, const char* sessionId, const char* domain,
                                const char* subDomain, const char* component, const char* extra1,
                                const char* extra2, const char* format, va_list* args,
                                int64_t timestampMs, bool lock) {
  if (level < level_) return true;

  // The message and the line are made before the hold, so threads format in parallel.
  char buffer[kMessageBufferSize];
  const char* message = format ? format : "";
  if (args != nullptr && format != nullptr) {
    buffer[0] = '\0';
    if (getLogMessage(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
    message = buffer;
  }
  struct {
    std::string text;
    int64_t seconds = 0;
  } pending;
  pending.text.reserve(200 + std::strlen(message));
  formatLineText(timestampMs, level, sessionId, domain, subDomain, component, extra1, extra2, message,
                 pending.text, pending.seconds);

  if (!lock) {
    // Inside a hold that the caller has (the header block): write at once.
    if (headerPending_) logHeader(LOG_INFO, sessionId, domain, subDomain, component, nullptr, false);
    WriteStream(pending.text);
    lastLineTime_ = std::max(lastLineTime_, pending.seconds);
    return true;
  }

  // The threads of this process take turns under writeMutex_; the cross-process lock is taken by
  // the first of them and handed on inside the process while more lines are waiting, for at most
  // kMaxLinesPerHold lines, so other processes get their turn.
  localWaiters_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock<WriteMutex> writeLock(writeMutex_);
  localWaiters_.fetch_sub(1, std::memory_order_relaxed);
  // A target that was never registered has no file to write.
  if (lock_ == nullptr) return true;
  if (!holdsLock_ && takeWriteLock()) {
    holdsLock_ = true;
    linesInHold_ = 0;
  }
  if (holdsLock_) {
    // The check looks at the time of the line written before this one. The rollover (copy and
    // truncation) is made only under the lock, never while another process may be writing.
    if (lastLineTime_ - lastRolloverCheck_ >= kRolloverIntervalSeconds) {
      if (SegmentLogFile()) lastRolloverCheck_ = lastLineTime_;
    }
  }
  if (!lockWarningWritten_ && (!holdsLock_ || lock_->processOnly())) {
    // Without the lock the line is still written: it reaches the file in one append. With the lock of
    // this process only in place of the shared one, other processes are not held off. Said once.
    lockWarningWritten_ = true;
    std::string warning;
    int64_t seconds = 0;
    formatLineText(0, LOG_WARN, sessionId, domain, subDomain, component, extra1, extra2,
                   holdsLock_ ? kSharedLockWarning : kLockWarning, warning, seconds);
    WriteStream(warning);
  }
  if (headerPending_) logHeader(LOG_INFO, sessionId, domain, subDomain, component, nullptr, false);
  WriteStream(pending.text);
  lastLineTime_ = std::max(lastLineTime_, pending.seconds);
  if (holdsLock_ &&
      (++linesInHold_ >= kMaxLinesPerHold || localWaiters_.load(std::memory_order_relaxed) == 0)) {
    lock_->release();
    holdsLock_ = false;
  }
  return true;
}

bool LogTargetDefault::takeWriteLock() {
  if (lock_ == nullptr) return false;
  const BinaryLock::WaitResult result = lock_->waitFor(lockUnavailable_ ? 0 : BinaryLock::waitLimitMs());
  if (result == BinaryLock::WaitResult::Held) return true;
  lockUnavailable_ = true;
  return false;
}

void LogTargetDefault::getTimeStr(int64_t timestampMs, char (&buffer)[256]) {
  int64_t seconds = 0;
  timeText(timestampMs, buffer, seconds);
}

void LogTargetDefault::timeText(int64_t timestampMs, char (&buffer)[256], int64_t& seconds) {
  struct timeval tv {};
  if (timestampMs == 0) {
    getCurrentTime(tv);
  } else {
    tv.tv_sec = static_cast<time_t>(timestampMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timestampMs % 1000) * 1000);
  }
  seconds = static_cast<int64_t>(tv.tv_sec);
  snprintf(buffer, sizeof buffer, "%s:%.3d", CachedSecondText(tv.tv_sec), static_cast<int>(tv.tv_usec / 1000));
}

void LogTargetDefault::formatLog(int64_t timestampMs, int32_t level, const char* sessionId,
                                 const char* domain, const char* subDomain, const char* component,
                                 const char* extra1, const char* extra2, const char* message,
                                 std::string& out) {
  int64_t seconds = 0;
  formatLineText(timestampMs, level, sessionId, domain, subDomain, component, extra1, extra2, message, out,
                 seconds);
}

void LogTargetDefault::formatLineText(int64_t timestampMs, int32_t level, const char* sessionId,
                                      const char* domain, const char* subDomain, const char* component,
                                      const char* extra1, const char* extra2, const char* message,
                                      std::string& out, int64_t& seconds) const {
  char time[256];
  timeText(timestampMs, time, seconds);

  // Credentials in addresses, queries, forms and headers are masked first (a token under a secret
  // name keeps its line), then a bare token skips the line, then secret elements and options go.
  const std::string masked = platform::RedactSecrets(message == nullptr ? "" : message);
  std::string redacted;
  const char* text = masked.c_str();
  const char* token = std::strstr(text, "eyJ");
  if (token != nullptr && std::strstr(token, ".eyJ") != nullptr) {
    text = kTokenMessage;
    level = LOG_WARN;
  } else if (masked.find('<') != std::string::npos || masked.find("--") != std::string::npos) {
    hideDataOfXMLTag(masked, redacted);
    text = redacted.c_str();
  }

  const std::string& s = separator_;
  out += time;
  out += s;
  out += '[';
  out += getLogLevelString(level);
  out += ']';
  out += s;
  for (const char* field : {sessionId, domain, subDomain, component, extra1, extra2}) {
    if (field) out += field;
    out += s;
  }
  out += getCurrentThreadID();
  out += s;
  char euid[16];
  snprintf(euid, sizeof euid, "%u", static_cast<unsigned>(geteuid()));
  out += euid;
  out += s;
  // The message stays on its record's line: a line break or another control character in it (text
  // from a server, a page or a file name) is written as an escape, or what follows it could read as a
  // record of its own, or hide one on a terminal.
  out += kivo::platform::EscapeControlCharacters(text, false);
}

std::string LogTargetDefault::getCurrentThreadID() {
  thread_local int32_t tid = static_cast<int32_t>(syscall(SYS_gettid));
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%d", tid);
  return buffer;
}

const char* LogTargetDefault::getLogLevelString(int32_t level) { return LogLevelName(level); }

void LogTargetDefault::hideDataOfXMLTag(const std::string& message, std::string& out) const {
  out = message;
  std::string lower = message;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');  // ASCII letters only
  }
  for (const std::string& tag : maskedTags_) MaskElements(out, lower, tag);
  for (const std::string& tag : maskedTags_) MaskEscapedElements(out, lower, tag);
  for (const std::string& tag : maskedTags_) MaskOptions(out, lower, tag);
}

bool LogTargetDefault::WriteStream(const std::string& text) {
  return stream_.writeLine(text.data(), text.size());
}

}  // namespace kivo

namespace kivo {

// Adaptive: a waiter spins briefly before it sleeps, since a turn lasts one write.
LogTargetDefault::WriteMutex::WriteMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}
LogTargetDefault::WriteMutex::~WriteMutex() { pthread_mutex_destroy(&mutex_); }
void LogTargetDefault::WriteMutex::lock() { pthread_mutex_lock(&mutex_); }
void LogTargetDefault::WriteMutex::unlock() { pthread_mutex_unlock(&mutex_); }

}  // namespace kivo
