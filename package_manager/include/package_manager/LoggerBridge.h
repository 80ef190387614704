#pragma once
// LoggerBridge: the package download manager's one way to a log. A line goes to the logger object
// when one is set, else to the process's log function of the utility library (which the installer
// points at its own log), with the component "PackageDownloadManager".
#include <atomic>
#include <cstdint>
#include <string>

namespace kivo {
class Logger;
}

namespace zubro::PackageDownloadManager {

class LoggerBridge {
 public:
  static LoggerBridge& GetInstance();
  kivo::Logger* getLoggerPtr() const { return logger_.load(); }
  // The logger object lines go to from now on (not owned; null: the process's log function).
  void setLoggerPtr(kivo::Logger* logger) { logger_.store(logger); }
  const std::string& getName() const { return name_; }

  // Writes one line at `level` (the log levels of kivo/LogLevel.h).
  void log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  LoggerBridge() = default;
  std::atomic<kivo::Logger*> logger_{nullptr};
  const std::string name_ = "PackageDownloadManager";
};

}  // namespace zubro::PackageDownloadManager
