/*
 * Stores log settings per application as JSON and works out a log target's level from them.
 * SaveLogControl writes what ToJson returns to the path LogControlFilePath builds; setLogLevel
 * reads the same path through ReadLogControlFile, which fills a record with FromJson. A record
 * that reads well decides the level alone. Without one, marker files in the log folder are looked
 * at instead.
 */
#include "signin/foundation/logging/LogControl.h"

#include <json/reader.h>
#include <json/writer.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "signin/foundation/logging/Logger.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/platform/TextUtils.h"

namespace zubro::vek::internal {

namespace {

// A control file is a small JSON document; what lies beyond this is not read.
constexpr size_t kLogControlFileLimit = 1 << 20;

struct LevelName {
  const char* text;
  int level;
};
// The order in which level texts are compared.
constexpr LevelName kLevels[] = {{"ALL", 0},    {"DEBUG", 20}, {"ERROR", 50}, {"FATAL", 60},
                                 {"INFO", 30},  {"NONE", 70},  {"TRACE", 10}, {"WARN", 40}};

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Gives -1 for unknown or empty text, which cannot be mistaken for a level because the table
// starts at 0.
int LogLevelFromText(const std::string& text) {
  for (const LevelName& name : kLevels) {
    if (TextUtils::EqualsIgnoreCase(text, name.text)) return name.level;
  }
  return -1;
}

void LogControl::SetLevelText(const std::string& text) {
  const int level = LogLevelFromText(text);
  // Number and text must agree, so unknown text sets both to the INFO pair. Accepted text keeps
  // its spelling: "debug" gives 20 and ToJson writes "debug" back.
  level_ = level < 0 ? 30 : level;
  levelText_ = level < 0 ? "INFO" : text;
}

void LogControl::FromJson(const Json::Value& value) {
  // A missing level resets the record to INFO, whereas each other member, when missing, leaves its
  // field as it was.
  SetLevelText(value.isMember("level") ? value["level"].asString() : std::string());
  if (value.isMember("minFileUploadSize")) minFileUploadSize_ = value["minFileUploadSize"].asUInt64();
  if (value.isMember("maxFileUploadSize")) maxFileUploadSize_ = value["maxFileUploadSize"].asUInt64();
  if (value.isMember("uploadInterval")) uploadInterval_ = value["uploadInterval"].asUInt64();
  if (value.isMember("uploadOnSessionStart")) uploadOnSessionStart_ = value["uploadOnSessionStart"].asBool();
  if (value.isMember("uploadOnError")) uploadOnError_ = value["uploadOnError"].asBool();
}

Json::Value LogControl::ToJson() const {
  Json::Value root(Json::objectValue);
  root["level"] = levelText_;
  root["minFileUploadSize"] = Json::UInt64(minFileUploadSize_);
  root["maxFileUploadSize"] = Json::UInt64(maxFileUploadSize_);
  root["uploadInterval"] = Json::UInt64(uploadInterval_);
  root["uploadOnSessionStart"] = uploadOnSessionStart_;
  root["uploadOnError"] = uploadOnError_;
  return root;
}

bool LogControlFilePath(const std::string& applicationId, std::string& path) {
  std::string folder;
  // An error code alone is not a failure: the folder is still used if the call filled one in.
  if (OSUtils::GetLogFolderPath(folder) != 0 && folder.empty()) return false;
  path = folder + "/VekClient_" + applicationId + ".veklogcontrolconfig";
  return true;
}

bool ReadLogControlFile(const std::string& path, LogControl& record) {
  // An elevated run reads this file in the user's log folder: only as a regular file, up to the
  // size limit.
  std::string text;
  if (!FileSystemUtils::ReadUserSettingsFile(path, kLogControlFileLimit, text)) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    // The reader raises on a document nested deeper than its stack limit.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
    // Inside the try because a conversion raises on a type it cannot convert, such as an object
    // for "level"; the file then counts as unreadable.
    record.FromJson(root);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void LogTargetBase::setLogLevel(int defaultLevel, const std::string& applicationName) {
  level_ = defaultLevel;
  std::string folder;
  if (OSUtils::GetLogFolderPath(folder) != 0 && folder.empty()) return;
  if (!applicationName.empty()) {
    std::string path;
    LogControl record;
    if (LogControlFilePath(applicationName, path) && ReadLogControlFile(path, record)) {
      // The division turns milliseconds into the seconds that rotationPeriod_ is counted in, and
      // the minimum means a record can shorten the period but not lengthen it: with 86400 set,
      // 3600000 gives 3600.
      rotationPeriod_ = std::min<int64_t>(rotationPeriod_, static_cast<int64_t>(record.GetUploadInterval() / 1000));
      level_ = record.GetLevel();
      return;
    }
  }
  // Marker files can only lower the level.
  std::string trace = folder + "/" + fileName_;
  std::string debug = trace;
  FileSystemUtils::ReplaceExtension(trace, "trace");
  FileSystemUtils::ReplaceExtension(debug, "debug");
  // The first marker found wins, and this log's own files come before the folder-wide ones: with a
  // default of 30, an own debug file gives 20 even when zav.trace exists.
  if (IsRegularFile(trace)) {
    level_ = std::min(level_, 10);
  } else if (IsRegularFile(debug)) {
    if (defaultLevel > 20) level_ = 20;
  } else if (IsRegularFile(folder + "/zav.trace")) {
    level_ = std::min(level_, 10);
  } else if (IsRegularFile(folder + "/zav.debug") && defaultLevel > 20) {
    level_ = 20;
  }
}

// VekLog takes VekLogMutex, which is not recursive, so the caller must not hold it.
bool SaveLogControl(const std::string& applicationId, const LogControl& record) {
  VekLog(kLogDebug, "SaveLogControl", "", "%s invoked", "SaveLogControl");
  if (applicationId.empty()) return false;
  std::string path;
  if (!LogControlFilePath(applicationId, path)) return false;
  Json::StreamWriterBuilder builder;
  const std::string text = Json::writeString(builder, record.ToJson());
  if (!FileSystemUtils::WriteFile(path, text)) {
    VekLog(kLogError, "SaveLogControl", "", "Failed in writing log control params to file in %s",
           "SaveLogControl");
    return false;
  }
  return true;
}

}  // namespace zubro::vek::internal
