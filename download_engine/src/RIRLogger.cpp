#include "download_engine/RIRLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>

#include "KivoUtils/FileUtils.h"
#include "RIRLog.h"
#include "download_engine/RIRFileUtil.h"
#include "platform/ConsoleUser.h"

#include "kivo/LogTarget.h"
#include "kivo/LoggingCore.h"

namespace {

// Folder kind of the console user's ~/Library/Logs.
constexpr KivoUtils::FileUtils::PathType kUserLogsFolderKind = 41;

std::recursive_mutex& Mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

kivo::Logger* gLogger = nullptr;
kivo::LogTargetDefault* gTarget = nullptr;
bool gInitialised = false;
// Set while the log is being opened: lines logged by the opening steps themselves are dropped.
thread_local bool tOpening = false;

std::string UserLogsFolder() {
  std::string folder;
  if (KivoUtils::FileUtils::GetDirectoryPath(kUserLogsFolderKind, folder)) return folder;
  std::string home;
  rirUtilities::utilGetUserFolderPath(home);
  return home + "/Library/Logs";
}

// Gives a folder of the log path to the console user, private to that user. Links are not followed.
void OwnFolder(const std::string& path, const kivo::platform::ConsoleUser& user) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (::fchown(fd, user.uid, user.gid) != 0) {
    // Not permitted unless we run as root; the folder then stays ours.
  }
  ::fchmod(fd, 0700);
  ::close(fd);
}

}  // namespace

std::string rirLogger::logFolderPath() {
  return UserLogsFolder() + "/Nimbrel/ZNB" + "/" + "ZubroDownload";
}

std::string rirLogger::logFilePath() { return logFolderPath() + "/" + kLogFileName; }

void rirLogger::initLogger() {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  if (gInitialised || tOpening) return;
  tOpening = true;
  gLogger = new kivo::Logger(kLoggerName);
  gTarget = new kivo::LogTargetDefault(kLoggerName);
  const std::string logs = UserLogsFolder();
  const std::string folder = logFolderPath();
  int error = 0;
  rirUtilities::createDirectory(folder, error);
  if (auto user = kivo::platform::GetConsoleUser()) {
    OwnFolder(logs + "/Nimbrel", *user);
    OwnFolder(logs + "/Nimbrel/ZNB", *user);
    OwnFolder(folder, *user);
  }
  gTarget->setLogFile(kLogFileName, folder.c_str());
  gTarget->setLogLevel(kivo::LOG_INFO);
  kivo::LoggingCore::getInstance()->registerTarget(gTarget);
  gInitialised = true;
  tOpening = false;
}

kivo::Logger* rirLogger::getCurrentLogger() {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  if (gLogger == nullptr || !gInitialised) initLogger();
  return gLogger;
}

void rirLogger::closeLogger() {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  if (!gInitialised) return;
  kivo::LoggingCore::getInstance()->unregisterTarget(gTarget);
  delete gTarget;
  gTarget = nullptr;
  delete gLogger;
  gLogger = nullptr;
  gInitialised = false;
}

bool rirLogger::isInitialised() {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  return gInitialised;
}

void rirLog(int level, const char* format, ...) {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  if (tOpening) return;
  kivo::Logger* logger = rirLogger::getCurrentLogger();
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  logger->logit(level, "", "", format, args);
  va_end(args);
}
