#pragma once
// The sign-in library's logger: one line of key=value pairs per record in the library log folder,
// numeric levels, redaction of tokens and passwords, copy-and-truncate rotation.
//
//   SessionID=<id> Timestamp=2020-11-05T14:03:07:123+0100 ThreadID=<tid> Component=vek-lib_<Class>
//   [ ErrorID=<id>][ Description="<message>"]
//
// Callers never build these objects: the library context creates, registers and hands them out.
#include <cstdarg>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zubro::vek::internal {

class AbstractLogger {
 public:
  virtual ~AbstractLogger() = default;
  virtual void trace(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void debug(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void info(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void warn(const char* errorId, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  virtual void error(const char* errorId, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  virtual void fatal(const char* errorId, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  virtual void log(int level, const char* errorId, const char* extra, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;
  virtual void logHeader(const char* codecId, const char* deviceId, const char* osUserId,
                         const char* fourth) = 0;
  virtual void logit(int level, const char* errorId, const char* extra, const char* format,
                     va_list arguments) = 0;
};

class LogTargetBase;

// Dispatches records from an identifier to the targets registered under it; owns the targets.
class LoggingCore {
 public:
  static std::shared_ptr<LoggingCore> getInstance();
  ~LoggingCore();

  bool registerTarget(LogTargetBase* target);
  bool unregisterTarget(LogTargetBase* target);
  void unregisterAllTargets();
  // Whether a target is registered under the identifier and every one of them took the record: wrote
  // it, or left it out for its level.
  bool log(const char* identifier, int level, const char* sessionId, const char* domain,
           const char* subDomain, const char* component, const char* errorId, const char* extra,
           const char* format, va_list arguments);
  void logHeader(const char* identifier, const char* sessionId, const char* codecId, const char* deviceId,
                 const char* osUserId, const char* fourth);

 private:
  std::map<std::string, std::list<LogTargetBase*>> targets_;
};

class Logger : public AbstractLogger {
 public:
  explicit Logger(const char* identifier);
  ~Logger() override;

  void trace(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void warn(const char* errorId, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void error(const char* errorId, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void fatal(const char* errorId, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void log(int level, const char* errorId, const char* extra, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  void logHeader(const char* codecId, const char* deviceId, const char* osUserId, const char* fourth) override;
  void logit(int level, const char* errorId, const char* extra, const char* format,
             va_list arguments) override;
  // As logit, telling whether the record was taken (see LoggingCore::log).
  bool write(int level, const char* errorId, const char* extra, const char* format, va_list arguments);

  bool setSessionId(const char* value);
  bool setDomain(const char* value);
  bool setSubDomain(const char* value);
  bool setComponent(const char* value);

 private:
  std::shared_ptr<LoggingCore> core_;
  std::string sessionId_;
  std::string domain_;
  std::string subDomain_;
  std::string component_;
  std::string identifier_;
};

class LogTargetBase {
 public:
  static constexpr int kMessageBufferSize = 4096;  // at most 4094 characters of a message survive

  LogTargetBase();
  virtual bool SetStreamHandle(int& fd) = 0;
  virtual ~LogTargetBase();
  virtual bool onRegisterTarget() = 0;
  virtual bool onUnregisterTarget() = 0;
  virtual bool logHeader(const char* sessionId, const char* codecId, const char* deviceId,
                         const char* osUserId, const char* fourth) = 0;
  virtual bool writeLog(int level, const char* sessionId, const char* domain, const char* subDomain,
                        const char* component, const char* errorId, const char* extra, const char* format,
                        va_list* arguments) = 0;

  bool setLogFile(const char* fileName, const char* folderPath);
  // Level from the log-control file of the application, else from the marker files.
  void setLogLevel(int defaultLevel, const std::string& applicationName);
  bool setIdentifier(const char* identifier);
  const std::string& getIdentifier() const { return identifier_; }
  int getLogLevel() const { return level_; }
  int64_t getRotationPeriod() const { return rotationPeriod_; }
  const std::string& getLogPath() const { return logPath_; }
  const std::string& getFileName() const { return fileName_; }
  bool isOpened() const { return opened_; }
  void addReference();
  void releaseReference();
  int getReferenceCount();

 protected:
  void closeStream();
  // Keeps `fd` as the log folder's descriptor (closing the one before).
  void setFolder(int fd);
  std::string identifier_;
  std::string separator_ = " ";
  std::string fileName_ = "VekClientDefault.log";
  std::string logPath_;
  int level_ = 30;
  int64_t rotationPeriod_ = 1800;
  int fd_ = -1;
  // The log folder, open since the log file was set: the log, its rotated copies and every change
  // to them are opened relative to it, never by the path again.
  int folderFd_ = -1;
  bool opened_ = true;
  bool registered_ = false;
  int referenceCount_ = 0;
  std::mutex countLock_;
};

class LogTargetDefault : public LogTargetBase {
 public:
  explicit LogTargetDefault(const char* identifier);
  ~LogTargetDefault() override;

  bool SetStreamHandle(int& fd) override;
  bool onRegisterTarget() override;
  bool onUnregisterTarget() override;
  bool logHeader(const char* sessionId, const char* codecId, const char* deviceId, const char* osUserId,
                 const char* fourth) override;
  bool writeLog(int level, const char* sessionId, const char* domain, const char* subDomain,
                const char* component, const char* errorId, const char* extra, const char* format,
                va_list* arguments) override;

  // Copies a non-empty log aside (a time-stamped name) and empties it; never the default log. Other
  // processes of the app may write to the same log: the copy and the emptying are made under the log
  // file's exclusive lock (flock), each line is appended under its shared lock.
  bool rotateLogFile();
  // How long a rotation or a line waits for the log's lock that another process holds.
  static constexpr int kLockWaitMs = 2000;
  static void SetLockWaitForTesting(int milliseconds);
  static std::string MakeRotatedLogFileName(const std::string& logPath);
  // Redaction of a message: tokens, then passwords.
  static std::string Redact(const std::string& message);

 private:
  bool useDefaultLogFolder();
  std::string timestamp();
  void rotateIfDue();
  bool writeLine(const std::string& line);

  int64_t lastRotationTime_ = 0;
  int64_t lastRecordTime_ = 0;
  int64_t stampSecond_ = -1;
  std::string stampDate_, stampZone_;
  bool lockUnavailable_ = false;  // the last line was written without the log's lock
  std::mutex writeLock_;
};

}  // namespace zubro::vek::internal
