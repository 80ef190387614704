#pragma once
// The download engine's own log, "ZIV.log" in the console user's
// ~/Library/Logs/Nimbrel/ZNB/ZubroDownload. A process-wide facade: the logger "ZEZ" is created on
// first use and handed to every engine component.
#include <string>

#include "kivo/Logger.h"

class rirLogger : public kivo::Logger {
 public:
  // Creates the logger and its file target; nothing when already open.
  static void initLogger();
  // The current logger; opens the log first when it is closed.
  static kivo::Logger* getCurrentLogger();
  // Unregisters and deletes the target and the logger; harmless when closed.
  static void closeLogger();
  static bool isInitialised();
  // The log folder and file of the current console user.
  static std::string logFolderPath();
  static std::string logFilePath();

  static constexpr const char* kLoggerName = "ZEZ";
  static constexpr const char* kLogFileName = "ZIV.log";

  ~rirLogger() override { closeLogger(); }

 private:
  rirLogger() : kivo::Logger(kLoggerName) {}
};
