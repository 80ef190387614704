/*
 * Turns printf-style calls into calls of LoggingCore::log, adding the texts the logger holds. The
 * level methods and log pass through logit, while logTrace to logFatal pass through
 * _sendToRegisteredTarget with a component the caller names. The session id, subdomain and
 * component can change at run time and are guarded by mutex_; identifier_ and domain_ are read
 * without it. For the length of one line, logitWithContext publishes that line's texts in a
 * thread-local pointer, which logit and the getters look at before they read the fields.
 */
#include "kivo/Logger.h"

#include "kivo/LoggingCore.h"

namespace kivo {
namespace {
const char* OrEmpty(const char* text) { return text ? text : ""; }

// The texts of the line logitWithContext is writing on this thread: logit, and the getters that a
// logger of its own (one that overrides logit) reads, take them from here for that line, so the line
// carries the texts it was asked with whatever another thread sets meanwhile.
struct LineTexts {
  // Only compared with the asking logger, never followed.
  const Logger* logger;
  std::string sessionId, subDomain, component;
};
// Points into the stack frame of a running logitWithContext, and is null while this thread runs
// none.
thread_local const LineTexts* tLine = nullptr;

// Only the innermost line counts. If a target logs through logger B while A writes its line, B
// gets null here and reads its own fields.
const LineTexts* LineOf(const Logger* logger) { return tLine != nullptr && tLine->logger == logger ? tLine : nullptr; }
}  // namespace

// A null text leaves its field an empty string, since building a std::string from null is
// undefined.
Logger::Logger(const char* identifier, const char* sessionId, const char* domain, const char* subDomain,
               const char* component)
    : core_(LoggingCore::getInstance()) {
  if (identifier) identifier_ = identifier;
  if (sessionId) sessionId_ = sessionId;
  if (domain) domain_ = domain;
  if (subDomain) subDomain_ = subDomain;
  if (component) component_ = component;
}

Logger::Logger(const char* identifier) : Logger(identifier, nullptr, nullptr, nullptr, nullptr) {}

// Null is refused and the old id stays; an empty string is accepted and clears it. A line this
// thread is already writing through logitWithContext keeps its earlier text.
bool Logger::setSessionId(const char* sessionId) {
  if (sessionId == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  sessionId_ = sessionId;
  return true;
}

bool Logger::setSubDomain(const char* subDomain) {
  if (subDomain == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  subDomain_ = subDomain;
  return true;
}

bool Logger::setComponent(const char* component) {
  if (component == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  component_ = component;
  return true;
}

// Returns a copy, because another thread may replace the field once the lock is gone. The line's
// texts need no lock: the pointer to them is visible to this thread alone.
std::string Logger::sessionId() const {
  if (const LineTexts* line = LineOf(this)) return line->sessionId;
  std::lock_guard<std::mutex> lock(mutex_);
  return sessionId_;
}

std::string Logger::subDomain() const {
  if (const LineTexts* line = LineOf(this)) return line->subDomain;
  std::lock_guard<std::mutex> lock(mutex_);
  return subDomain_;
}

std::string Logger::component() const {
  if (const LineTexts* line = LineOf(this)) return line->component;
  std::lock_guard<std::mutex> lock(mutex_);
  return component_;
}

// A macro, because va_start must run in the variadic function itself and needs its last named
// parameter, format. The return leaves the calling method before va_start, so no va_end is owed.
#define KIVO_FORWARD(level, extra1, extra2)  \
  do {                                       \
    if (format == nullptr) return;           \
    va_list args;                            \
    va_start(args, format);                  \
    logit(level, extra1, extra2, format, args); \
    va_end(args);                            \
  } while (0)

void Logger::trace(const char* format, ...) { KIVO_FORWARD(LOG_TRACE, "", ""); }
void Logger::debug(const char* format, ...) { KIVO_FORWARD(LOG_DEBUG, "", ""); }
void Logger::info(const char* format, ...) { KIVO_FORWARD(LOG_INFO, "", ""); }
// The error id travels as extra1. A null id is logged as an empty text here, whereas logWarn,
// logError and logFatal drop the line.
void Logger::warn(const char* errorId, const char* format, ...) { KIVO_FORWARD(LOG_WARN, OrEmpty(errorId), ""); }
void Logger::error(const char* errorId, const char* format, ...) { KIVO_FORWARD(LOG_ERROR, OrEmpty(errorId), ""); }
void Logger::fatal(const char* errorId, const char* format, ...) { KIVO_FORWARD(LOG_FATAL, OrEmpty(errorId), ""); }
void Logger::log(int32_t level, const char* extra1, const char* extra2, const char* format, ...) {
  KIVO_FORWARD(level, OrEmpty(extra1), OrEmpty(extra2));
}

#undef KIVO_FORWARD

// The texts are copied under the lock and the line is written after it is released: the targets
// format and write in parallel, and a target that logs in turn cannot deadlock on this logger.
void Logger::logit(int32_t level, const char* extra1, const char* extra2, const char* format, va_list args) {
  if (format == nullptr || core_ == nullptr) return;
  std::string sessionId, subDomain, component;
  // Inside logitWithContext the line's own copy is used, so a setter called since then on any
  // thread does not change this line.
  if (const LineTexts* line = LineOf(this)) {
    sessionId = line->sessionId;
    subDomain = line->subDomain;
    component = line->component;
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionId = sessionId_;
    subDomain = subDomain_;
    component = component_;
  }
  // The c_str pointers stay valid for the whole call because the strings are locals, or members
  // that the setters do not touch.
  core_->log(identifier_.c_str(), level, sessionId.c_str(), domain_.c_str(), subDomain.c_str(),
             component.c_str(), OrEmpty(extra1), OrEmpty(extra2), format, args, 0);
}

// The subdomain and component given here stay set on the logger after the line; null keeps the
// current one. With component "a" set, a call with subdomain "net" and a null component writes
// "net" and "a", and later lines carry "net" too.
void Logger::logitWithContext(int32_t level, const char* subDomain, const char* component, const char* extra1,
                              const char* extra2, const char* format, va_list args) {
  LineTexts line{this, {}, {}, {}};
  {
    // Update and copy share one lock, so no other thread's setter can slip in between and change
    // what this line carries.
    std::lock_guard<std::mutex> lock(mutex_);
    if (subDomain != nullptr) subDomain_ = subDomain;
    if (component != nullptr) component_ = component;
    line.sessionId = sessionId_;
    line.subDomain = subDomain_;
    line.component = component_;
  }
  // Written through logit, which a logger of its own may override, with this line's texts.
  const LineTexts* outer = tLine;
  tLine = &line;
  logit(level, extra1, extra2, format, args);
  // Put back rather than cleared: a target may call logitWithContext while an outer line is still
  // being written, and that line must find its texts again. The pointer must also not outlive the
  // local it points to.
  tLine = outer;
}

// Uses the caller's component for this line only and leaves component_ alone. It reads the stored
// fields even inside logitWithContext. The component is handed on as it is; the methods below turn
// null away first.
void Logger::_sendToRegisteredTarget(int32_t level, const char* extra1, const char* extra2,
                                     const char* component, const char* format, va_list args) {
  if (core_ == nullptr) return;
  std::string sessionId, subDomain;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionId = sessionId_;
    subDomain = subDomain_;
  }
  core_->log(identifier_.c_str(), level, sessionId.c_str(), domain_.c_str(), subDomain.c_str(), component,
             OrEmpty(extra1), OrEmpty(extra2), format, args, 0);
}

#define KIVO_FORWARD_COMPONENT(level, errorId)                           \
  do {                                                                   \
    if (component == nullptr || format == nullptr) return;               \
    va_list args;                                                        \
    va_start(args, format);                                              \
    _sendToRegisteredTarget(level, errorId, "", component, format, args); \
    va_end(args);                                                        \
  } while (0)

void Logger::logTrace(const char* component, const char* format, ...) { KIVO_FORWARD_COMPONENT(LOG_TRACE, ""); }
void Logger::logDebug(const char* component, const char* format, ...) { KIVO_FORWARD_COMPONENT(LOG_DEBUG, ""); }
void Logger::logInfo(const char* component, const char* format, ...) { KIVO_FORWARD_COMPONENT(LOG_INFO, ""); }

// The id is tested before the macro, which tests only the component and the format.
void Logger::logWarn(const char* component, const char* errorId, const char* format, ...) {
  if (errorId == nullptr) return;
  KIVO_FORWARD_COMPONENT(LOG_WARN, errorId);
}
void Logger::logError(const char* component, const char* errorId, const char* format, ...) {
  if (errorId == nullptr) return;
  KIVO_FORWARD_COMPONENT(LOG_ERROR, errorId);
}
void Logger::logFatal(const char* component, const char* errorId, const char* format, ...) {
  if (errorId == nullptr) return;
  KIVO_FORWARD_COMPONENT(LOG_FATAL, errorId);
}

#undef KIVO_FORWARD_COMPONENT

}  // namespace kivo
