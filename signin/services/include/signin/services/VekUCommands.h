#pragma once
// Commands to the library's helper executable: each job is a small XML document handed to the helper
// together with its mode on the command line. The job reaches the helper as an in-memory file that it
// inherits ("--filepath=/dev/fd/N"), so that secrets in it never reach the disk; only where no such
// file can be made is it written, 0600, into a private 0700 folder and removed after the answer.
#include <memory>
#include <mutex>
#include <string>

namespace zubro::vek::internal {

struct VekUJobData {
  std::string mode, proxyUserName, proxyPassword, userGuid, deviceToken, deviceId, userProfile, resourceName,
      key, data;
  ~VekUJobData();
};

// One written job: the path the helper is given and what keeps it alive until the helper has it.
class VekUJobFile {
 public:
  VekUJobFile() = default;
  ~VekUJobFile();
  VekUJobFile(const VekUJobFile&) = delete;
  VekUJobFile& operator=(const VekUJobFile&) = delete;

  const std::string& Path() const { return path_; }
  bool Empty() const { return path_.empty(); }
  int Descriptor() const { return fd_; }
  // Removes a fallback file and its folder now.
  void Remove();
  // Hands the fallback file's removal to whoever calls the result later (empty when nothing to do).
  std::string ReleaseFolder();

 private:
  friend class VekUCommands;
  std::string path_;
  int fd_ = -1;           // the in-memory file (close-on-exec; passed to the helper under this number)
  std::string folder_;    // the private folder of a fallback file
};

class VekUCommands {
 public:
  static constexpr const char* kLogTag = "VekUCommands";
  // The most the helper may write to standard output or standard error for one job.
  static constexpr size_t kMaxHelperAnswer = 64 * 1024;

  static VekUCommands* GetInstance(const std::string& callerName);
  static int ReleaseInstance();

  int Signout(const std::string& userGuid);
  int SetProxyCredentials(const std::string& userName, const std::string& password);
  int UpdateIdentity(const std::string& deviceToken, const std::string& deviceId, std::string& accessToken);
  int VekUGetItemFromStorage(const std::string& resourceName, const std::string& key, std::string& data);
  int VekUSaveToStorage(const std::string& resourceName, const std::string& key, const std::string& data);
  int VekUDeleteItemFromStorage(const std::string& resourceName, const std::string& key);

  // The job document as printed (no declaration, four-space indentation); empty for an unknown mode.
  static std::string BuildJobXml(const VekUJobData& job);
  // Writes the job; an empty file on failure.
  std::unique_ptr<VekUJobFile> CreateXMLForModeAndData(const VekUJobData& job);
  std::unique_ptr<VekUJobFile> WriteXMLDataToFile(const std::string& text);
  std::string FetchVekUPath();
  int LaunchVekU(const std::string& modeArgument, VekUJobFile* job, int& status, std::string& text, bool capture,
                 bool passFilePath);

  const std::string& GetCallerName() const { return callerName_; }

  // For tests: write jobs as files in the private folder even where in-memory files work.
  static void ForceFileJobsForTesting(bool force);

 private:
  explicit VekUCommands(const std::string& callerName) : callerName_(callerName) {}
  int StorageJob(const char* logName, VekUJobData& job, const char* argument, std::string* data);

  std::string callerName_;
  std::mutex pathMutex_;
  std::string helperPath_;
};

// Local sign-out: drops the stored principal and the cached tokens, removes the OS user GUID item
// and flushes the in-memory sign-in state.
bool HandleTokenInvalidation();

}  // namespace zubro::vek::internal
