#pragma once
// LoggerBridge: the package download manager's one way to a logger. Nothing sets one, so the
// component writes no log.
#include <string>

namespace kivo {
class Logger;
}

namespace zubro::PackageDownloadManager {

class LoggerBridge {
 public:
  static LoggerBridge& GetInstance();
  kivo::Logger* getLoggerPtr() const { return logger_; }
  const std::string& getName() const { return name_; }

 private:
  LoggerBridge() = default;
  kivo::Logger* logger_ = nullptr;
  std::string name_ = "PackageDownloadManager";
};

}  // namespace zubro::PackageDownloadManager
