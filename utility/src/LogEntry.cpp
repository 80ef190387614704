/*
 * Gives log levels their names and sends printf-style messages to one destination. A logger passed
 * with the call comes first, then the registered log function, then the registered logger object;
 * with none of them the message is dropped. SetLogger has to run before messages can reach the two
 * registered destinations.
 */
#include "KivoUtils/LogEntry.h"

#include <cstdio>
#include <string>

#include "kivo/Logger.h"

namespace kivo {

const char* LogLevelName(int32_t level) {
  switch (level) {
    case LOG_TRACE: return "TRACE";
    case LOG_DEBUG: return "DEBUG";
    case LOG_INFO: return "INFO";
    case LOG_WARN: return "WARN";
    case LOG_ERROR: return "ERROR";
    case LOG_FATAL: return "FATAL";
    case LOG_NONE: return "NONE";
    // Any unlisted value gets a name too, so the result is never null.
    default: return "ALL";
  }
}

}  // namespace kivo

namespace KivoUtils {
namespace {
// Set once at start, before other threads run, and only read afterwards.
LogMessageFn gLogMessageFn = nullptr;
kivo::Logger* gLogger = nullptr;
}  // namespace

bool SetLogger(void* logFunction, void* loggerObject) {
  // The cast is unchecked: the pointer must really be a function of type LogMessageFn. Null
  // unregisters it.
  gLogMessageFn = reinterpret_cast<LogMessageFn>(logFunction);
  gLogger = static_cast<kivo::Logger*>(loggerObject);
  return true;
}

void LogMessageV(void* logger, const char* className, int32_t level, const char* format,
                 va_list args) {
  if (format == nullptr) return;
  const char* component = className ? className : "";
  if (logger != nullptr) {
    static_cast<kivo::Logger*>(logger)->logit(level, "", component, format, args);
    return;
  }
  if (gLogMessageFn != nullptr) {
    // The log function is variadic; hand it the already formatted message.
    va_list copy;
    // vsnprintf uses up the list it is given, and a long message needs a second pass over args.
    va_copy(copy, args);
    char stackBuf[1024];
    int n = vsnprintf(stackBuf, sizeof stackBuf, format, copy);
    va_end(copy);
    if (n < 0) return;
    // n does not count the terminator: 1023 characters still fit, 1024 take the heap path.
    if (static_cast<size_t>(n) < sizeof stackBuf) {
      // Passing the text through "%s" keeps percent signs in it from being read as format
      // directives.
      gLogMessageFn(level, "KivoUtils", component, "", "", "%s", stackBuf);
    } else {
      std::string text(static_cast<size_t>(n) + 1, '\0');
      va_copy(copy, args);
      vsnprintf(text.data(), text.size(), format, copy);
      va_end(copy);
      text.resize(static_cast<size_t>(n));
      gLogMessageFn(level, "KivoUtils", component, "", "", "%s", text.c_str());
    }
    return;
  }
  if (gLogger != nullptr) {
    gLogger->logit(level, "", component, format, args);
  }
}

void LogMessage(void* logger, const char* className, int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessageV(logger, className, level, format, args);
  va_end(args);
}

}  // namespace KivoUtils
