#include "package_manager/LoggerBridge.h"

namespace zubro::PackageDownloadManager {

LoggerBridge& LoggerBridge::GetInstance() {
  static LoggerBridge instance;
  return instance;
}

}  // namespace zubro::PackageDownloadManager
