#pragma once
// kivo::Logger: the object that code holds and calls to write log lines. Every line goes through the
// process-wide registry (kivo::LoggingCore) to the targets registered under the logger's identifier.
#include <cstdarg>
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

  const std::string& identifier() const { return identifier_; }
  const std::string& sessionId() const { return sessionId_; }
  const std::string& domain() const { return domain_; }
  const std::string& subDomain() const { return subDomain_; }
  const std::string& component() const { return component_; }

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
  std::string sessionId_;
  std::string domain_;
  std::string subDomain_;
  std::string component_;
  std::string identifier_;
};

}  // namespace kivo
