#pragma once
// kivo::Logger: the object that code holds and calls to write log lines. Every line goes through the
// process-wide registry (kivo::LoggingCore) to the targets registered under the logger's identifier.
//
// One logger may be shared by several threads (the installer's logger serves the log sink, analytics
// and the utility library at once). Its texts that can change (session id, sub-domain, component) are
// guarded by the logger's own lock: a setter changes them under it, and every line takes one copy of
// them under it, so a line never reads a text while another thread replaces it.
#include <cstdarg>
#include <mutex>
#include <string>

#include "kivo/LogLevel.h"

namespace kivo {

class LoggingCore;

// Interface without state; loggers are passed around as this or as untyped pointers.
class AbstractLogger {
 public:
  virtual ~AbstractLogger() = default;
};

class Logger : public AbstractLogger {
 public:
  // Any text may be null; null texts stay empty.
  Logger(const char* identifier, const char* sessionId, const char* domain, const char* subDomain,
         const char* component);
  explicit Logger(const char* identifier);

  bool setSessionId(const char* sessionId);
  bool setSubDomain(const char* subDomain);
  bool setComponent(const char* component);

  // Fixed at construction.
  const std::string& identifier() const { return identifier_; }
  const std::string& domain() const { return domain_; }
  // Copies taken under the lock.
  std::string sessionId() const;
  std::string subDomain() const;
  std::string component() const;

  virtual void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void warn(const char* errorId, const char* format, ...) __attribute__((format(printf, 3, 4)));
  virtual void error(const char* errorId, const char* format, ...) __attribute__((format(printf, 3, 4)));
  virtual void fatal(const char* errorId, const char* format, ...) __attribute__((format(printf, 3, 4)));
  virtual void log(int32_t level, const char* extra1, const char* extra2, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // Every operation above ends here.
  virtual void logit(int32_t level, const char* extra1, const char* extra2, const char* format,
                     va_list args);
  // setSubDomain, setComponent and logit as one step: both texts are set under the lock (a null text
  // leaves its field as it is) and this line is written with them. A line that another thread writes
  // meanwhile carries both texts from before this step or both from after it, never one of each.
  virtual void logitWithContext(int32_t level, const char* subDomain, const char* component,
                                const char* extra1, const char* extra2, const char* format, va_list args);
  virtual void logTrace(const char* component, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  virtual void logDebug(const char* component, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  virtual void logInfo(const char* component, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  virtual void logWarn(const char* component, const char* errorId, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  virtual void logError(const char* component, const char* errorId, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  virtual void logFatal(const char* component, const char* errorId, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

 private:
  void _sendToRegisteredTarget(int32_t level, const char* extra1, const char* extra2,
                               const char* component, const char* format, va_list args);

  LoggingCore* core_ = nullptr;
  std::string domain_;
  std::string identifier_;
  mutable std::mutex mutex_;  // guards the three texts below
  std::string sessionId_;
  std::string subDomain_;
  std::string component_;
};

}  // namespace kivo
