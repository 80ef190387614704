#pragma once
// Log control: the level of the library log and the log-upload settings, kept per application in
// "VekClient_<application id>.veklogcontrolconfig" in the library log folder.
#include <json/value.h>

#include <cstdint>
#include <string>

namespace zubro::vek::internal {

class LogControl {
 public:
  static constexpr const char* kRecordName = "LogControl";

  // Fills the record from a parsed object; raises the JSON library's exception when a key holds a
  // value of the wrong kind (fields read before it keep their new values).
  void FromJson(const Json::Value& value);
  Json::Value ToJson() const;

  int GetLevel() const { return level_; }
  const std::string& GetLevelText() const { return levelText_; }
  uint64_t GetMinFileUploadSize() const { return minFileUploadSize_; }
  uint64_t GetMaxFileUploadSize() const { return maxFileUploadSize_; }
  uint64_t GetUploadInterval() const { return uploadInterval_; }
  bool GetUploadOnSessionStart() const { return uploadOnSessionStart_; }
  bool GetUploadOnError() const { return uploadOnError_; }

  void SetLevelText(const std::string& text);
  void SetUploadInterval(uint64_t value) { uploadInterval_ = value; }

 private:
  int level_ = 30;
  std::string levelText_ = "INFO";
  uint64_t minFileUploadSize_ = 500;
  uint64_t maxFileUploadSize_ = 1000;
  uint64_t uploadInterval_ = 86400000;
  bool uploadOnSessionStart_ = true;
  bool uploadOnError_ = true;
};

// Level of a level name (case-insensitive), or -1 when the text names no level.
int LogLevelFromText(const std::string& text);
// Path of the log-control file of an application id; false without a library log folder.
bool LogControlFilePath(const std::string& applicationId, std::string& path);
// Reads a log-control file (to its end or a first 0xFF byte); true when it parsed and FromJson
// completed. A file that is missing, unparsable or of the wrong kinds leaves the defaults.
bool ReadLogControlFile(const std::string& path, LogControl& record);
// Writes the record for the application id; false when it could not be written.
bool SaveLogControl(const std::string& applicationId, const LogControl& record);

}  // namespace zubro::vek::internal
