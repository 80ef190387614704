/*
 * Sends printf-style log calls to the kivo::Logger in logger_, or to KivoUtils::LogMessageV when
 * that is null.
 */
#include "package_manager/LoggerBridge.h"

#include <cstdarg>

#include "KivoUtils/LogEntry.h"
#include "kivo/Logger.h"

namespace zubro::PackageDownloadManager {

LoggerBridge& LoggerBridge::GetInstance() {
  static LoggerBridge instance;
  return instance;
}

void LoggerBridge::log(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Loaded once, so the test and the call use the same pointer.
  if (kivo::Logger* logger = logger_.load()) {
    logger->logit(level, "", name_.c_str(), format, args);
  } else {
    KivoUtils::LogMessageV(nullptr, name_.c_str(), level, format, args);
  }
  va_end(args);
}

}  // namespace zubro::PackageDownloadManager
