/*
 * Opens the engine log on first use and writes the lines of rirLog to it. The logger and its
 * target are made together, and the target is registered with the logging core; closeLogger takes
 * both down, and the next logged line opens them again. One mutex guards this shared state. It is
 * recursive because rirLog, getCurrentLogger and initLogger call each other while holding it.
 */
#include "download_engine/RIRLogger.h"

#include <cstdarg>
#include <mutex>

#include "KivoUtils/FileUtils.h"
#include "RIRLog.h"
#include "download_engine/RIRFileUtil.h"

#include "kivo/LogTarget.h"
#include "kivo/LoggingCore.h"

namespace {

// Folder kind of the console user's ~/Library/Logs.
constexpr KivoUtils::FileUtils::PathType kUserLogsFolderKind = 41;

// A function-local static is built on first use, so logging works even from the static
// initialisers of other files.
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

}  // namespace

std::string rirLogger::logFolderPath() {
  return UserLogsFolder() + "/Nimbrel/ZNB" + "/" + "ZubroDownload";
}

std::string rirLogger::logFilePath() { return logFolderPath() + "/" + kLogFileName; }

void rirLogger::initLogger() {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  // tOpening stops a nested call on this thread from opening the log a second time halfway
  // through.
  if (gInitialised || tOpening) return;
  tOpening = true;
  gLogger = new kivo::Logger(kLoggerName);
  gTarget = new kivo::LogTargetDefault(kLoggerName);
  const std::string folder = logFolderPath();
  // The console user's folders, private to that user, also when an elevated process makes them.
  KivoUtils::FileUtils::CreateUserDirectoryAtPath(folder, 0700);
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
  // The target leaves the logging core before it is deleted, or the core would be left with a
  // dangling pointer.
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
  // Held until the line is written, so closeLogger on another thread cannot delete the logger in
  // the middle of logit.
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  if (tOpening) return;
  kivo::Logger* logger = rirLogger::getCurrentLogger();
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  logger->logit(level, "", "", format, args);
  va_end(args);
}
