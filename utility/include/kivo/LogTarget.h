#pragma once
// Log targets: kivo::LogTargetBase (identifier, level, file placement, reference count) and the file
// target kivo::LogTargetDefault (line format, redaction, rollover, pruning, header block).
#include <cstdarg>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kivo/LogLevel.h"

namespace kivo {

class BinaryLock;

// The header block written at the top of a segment after a rollover.
struct stLogHeader {
  std::string firstLine;
  // Printed in ascending key order; every key ends in ": ".
  std::map<std::string, std::string> entries;
  std::string lastLine;
  // True: logHeader merges this record into the target's own header. False: printed once, as is.
  bool merge = false;
};

// The target's file. A descriptor opened for appending: every line reaches the file in one write,
// with nothing buffered in the process, so a line is complete in the file when the call returns and
// writers in other processes always append at the current end.
class LogStream {
 public:
  LogStream() = default;
  ~LogStream() { close(); }
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void adopt(int fd) {
    close();
    fd_ = fd;
  }
  void close();
  // Writes the text and a newline with one system call (an appending write of a regular file is
  // placed whole at the end); false when the write fails.
  bool writeLine(const char* data, size_t size);

 private:
  int fd_ = -1;
};

class LogTargetBase {
 public:
  LogTargetBase();
  virtual bool SetStreamHandle(LogStream& stream) = 0;
  virtual ~LogTargetBase();
  virtual bool onRegisterTarget() = 0;
  virtual bool onUnregisterTarget() = 0;
  // One line. `args` null: `format` is the finished message. Always true.
  virtual bool writeLog(int32_t level, const char* sessionId, const char* domain, const char* subDomain,
                        const char* component, const char* extra1, const char* extra2,
                        const char* format, va_list* args, int64_t timestampMs, bool lock) = 0;
  virtual void logHeader(int32_t level, const char* sessionId, const char* domain,
                         const char* subDomain, const char* component, const stLogHeader* header,
                         bool lock) = 0;

  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

  void setDefaultValues();
  // Sets the level, lowered by marker files in the console user's log folder named after the
  // current file name ("<stem>.trace", "<stem>.debug") or "zav.trace" / "zav.debug".
  void setLogLevel(int32_t level);
  bool setIdentifier(const char* identifier);
  const std::string& getIdentifier() const { return identifier_; }
  int32_t getLogLevel() const { return level_; }

  // Places the file: `folder` (used as given) or the user's log folder + "/Nimbrel/ZNB", joined with
  // `fileName` (a bare name; null or empty keeps the current one). Returns whether the target is
  // enabled afterwards; the file exists from then on.
  bool setLogFile(const char* fileName, const char* folder);
  // File path = the user's log folder + name; false when that folder cannot be found.
  bool SetStreamPath(const char* fileName);

  void incrementRefCount();
  void decrementRefCount();
  int32_t getRefCount() const;

  const std::string& getFileName() const { return fileName_; }
  const std::string& getFilePath() const { return filePath_; }
  bool isEnabled() const { return enabled_; }
  bool isRegistered() const { return registered_; }
  const std::string& getSeparator() const { return separator_; }

 protected:
  std::string identifier_;
  std::string separator_;
  std::string fileName_;
  std::string filePath_;
  int32_t level_ = LOG_INFO;
  LogStream stream_;
  bool enabled_ = true;
  bool registered_ = false;
  int32_t refCount_ = 0;
  mutable std::mutex refMutex_;
};

class LogTargetDefault : public LogTargetBase {
 public:
  explicit LogTargetDefault(const char* identifier);
  ~LogTargetDefault() override;

  bool SetStreamHandle(LogStream& stream) override;
  bool onRegisterTarget() override;
  bool onUnregisterTarget() override;
  bool writeLog(int32_t level, const char* sessionId, const char* domain, const char* subDomain,
                const char* component, const char* extra1, const char* extra2, const char* format,
                va_list* args, int64_t timestampMs, bool lock) override;
  void logHeader(int32_t level, const char* sessionId, const char* domain, const char* subDomain,
                 const char* component, const stLogHeader* header, bool lock) override;
  // Writes the text and a newline in one write.
  virtual bool WriteStream(const std::string& text);

  // Appends the line, without its newline, to `out`. timestampMs 0 means now.
  void formatLog(int64_t timestampMs, int32_t level, const char* sessionId, const char* domain,
                 const char* subDomain, const char* component, const char* extra1, const char* extra2,
                 const char* message, std::string& out);
  // "MM/DD/YY HH:MM:SS:mmm" in local time; timestampMs 0 means now.
  void getTimeStr(int64_t timestampMs, char (&buffer)[256]);
  static std::string getCurrentThreadID();
  static const char* getLogLevelString(int32_t level);
  // The message with the values of secret elements and options replaced by "****".
  void hideDataOfXMLTag(const std::string& message, std::string& out) const;

  // Truncates the live log. False when it cannot be opened safely. The rollover's step after its copy
  // (virtual: a test holds a rollover between the two).
  virtual bool cleanFile();
  // The rollover: when the live log has reached the size threshold of the target's level, copies it
  // to a dated name, truncates it and prunes old copies. Runs with the write lock held.
  bool SegmentLogFile();
  // Deletes rotated copies of this log beyond the n newest dated within the last n days.
  void removeLogFilesExceptLastN(int32_t n);
  void initializeHeader();

  const stLogHeader& header() const { return header_; }
  bool headerPending() const { return headerPending_; }
  const std::vector<std::string>& maskedTags() const { return maskedTags_; }

  static constexpr int kProjectId = 11;
  static constexpr int64_t kRolloverIntervalSeconds = 900;
  static constexpr size_t kMessageBufferSize = 4096;
  static constexpr int64_t kThresholdTrace = 52428800;  // 50 MiB at level 10
  static constexpr int64_t kThresholdDebug = 20971520;  // 20 MiB at level 20
  static constexpr int64_t kThresholdOther = 10485760;  // 10 MiB at any other level

 private:
  friend class LogTargetBase;
  void initializeXMLTagNameList();
  static void timeText(int64_t timestampMs, char (&buffer)[256], int64_t& seconds);
  void formatLineText(int64_t timestampMs, int32_t level, const char* sessionId, const char* domain,
                      const char* subDomain, const char* component, const char* extra1,
                      const char* extra2, const char* message, std::string& out, int64_t& seconds) const;

  // After the file moved while registered: the lock follows the new file.
  void replaceLockForNewPath();
  // Takes the cross-process write lock: waits up to its bound the first time; once the lock could not
  // be had (a holder that did not let go within the bound, or a set that is not to be trusted), only
  // takes it when it is free at once, so a stuck lock costs one wait and no more.
  bool takeWriteLock();

  BinaryLock* lock_ = nullptr;
  stLogHeader header_;
  bool headerPending_ = false;
  int64_t lastRolloverCheck_ = 0;
  int64_t lastLineTime_ = 0;
  std::vector<std::string> maskedTags_;
  // Turns of this process's threads at the file; see writeLog.
  class WriteMutex {
   public:
    WriteMutex();
    ~WriteMutex();
    void lock();
    void unlock();

   private:
    pthread_mutex_t mutex_;
  };
  static constexpr int kMaxLinesPerHold = 64;
  WriteMutex writeMutex_;
  std::atomic<int> localWaiters_{0};
  bool holdsLock_ = false;  // this process holds the cross-process lock (guarded by writeMutex_)
  int linesInHold_ = 0;
  // The lock could not be had since registration; the warning line about it has been written.
  bool lockUnavailable_ = false;
  bool lockWarningWritten_ = false;
};

}  // namespace kivo
