#pragma once
// Uploads the sign-in library's rolled-over log files to the maker's log-collection service and
// deletes what the service took. A "RecurringLogPosting" thread reads the upload settings once from
// the log-control file and runs an upload pass on two schedules: the large threshold 5 s after its
// start (300 s when uploadOnSessionStart is false) and then every 30 minutes, the small threshold
// every uploadInterval. Times are read and waited on the controller clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "signin/controller/ControllerClock.h"
#include "signin/foundation/http/HttpRequest.h"

namespace zubro::vek {

// What the uploader needs of the controller.
struct LogUploadServices {
  // True once the controller is shutting down (state 3): no pass starts, a running pass ends.
  std::function<bool()> shuttingDown;
  // {status, token}: the library's cached access token (TyxCachedAccessToken); status 0 = found.
  std::function<std::pair<uint32_t, std::string>()> cachedAccessToken;
  // {status, token}: a fresh access token (TyxAccessToken with force, no throttling, then
  // ParseAccessToken of its answer); status 0 with a non-empty token = found.
  std::function<std::pair<uint32_t, std::string>()> fetchAccessToken;
  // Sends one file's content; the answer's HTTP code (65535 when none came). Empty: UploadLogFile.
  std::function<uint16_t(const std::string& body, const std::string& token)> upload;
  // Optional: told the threshold of every scheduled pass as it begins (tests follow the schedule).
  std::function<void(uint64_t thresholdKb)> onPass;
};

class VekLogUploader {
 public:
  static constexpr uint64_t kLargestFileKb = 20000;
  static constexpr uint64_t kKeptFiles = 50;
  static constexpr std::chrono::milliseconds kSizeCheckPeriod{1800000};
  static constexpr std::chrono::seconds kFirstSizeCheck{5};
  static constexpr std::chrono::seconds kFirstSizeCheckLater{300};
  static constexpr uint16_t kNoAnswer = 0xFFFF;

  VekLogUploader(LogUploadServices services, std::shared_ptr<ControllerClock> clock = ControllerClock::Steady());
  // Shuts the thread down.
  ~VekLogUploader();
  VekLogUploader(const VekLogUploader&) = delete;
  VekLogUploader& operator=(const VekLogUploader&) = delete;

  // Starts the "RecurringLogPosting" thread (once).
  void Start();
  // Waits for a running pass, wakes the thread and waits for it to end. The controller calls it
  // after entering state 3; the uploader's own stop flag ends the thread as well.
  void Shutdown();

  // The thread body.
  void RecurringLogPosting();
  // One pass: uploads the collected files when their total reaches `thresholdKb`; deletes files
  // over `largestFileKb`, accepted or refused with 413, and the oldest beyond `keep` waiting files.
  // False only when shutdown came during the pass.
  bool PostLogFile(uint64_t thresholdKb, uint64_t largestFileKb, uint64_t keep);

  // The rolled-over log files of both log folders, sorted oldest first.
  static void CollectLogFiles(std::vector<std::string>& files);
  static void AddMatchingLogFiles(const std::string& folder, const std::string& first, const std::string& second,
                                  std::vector<std::string>& files);
  // Orders by the text from the first blank on (plain order when either has no blank).
  static bool CompareLogFileNames(const std::string& a, const std::string& b);

  uint64_t GetUploadInterval() const { return uploadInterval_.load(); }
  uint64_t GetMinFileUploadSize() const { return minFileUploadSize_.load(); }
  uint64_t GetMaxFileUploadSize() const { return maxFileUploadSize_.load(); }
  bool GetUploadOnSessionStart() const { return uploadOnSessionStart_.load(); }

 private:
  bool ShuttingDown() const;
  void ReadSettings();

  LogUploadServices services_;
  std::shared_ptr<ControllerClock> clock_;
  std::mutex logPostingMutex_;
  std::condition_variable logPostingCondition_;
  ControllerClock::TimePoint nextSizeCheck_{};
  ControllerClock::TimePoint nextIntervalUpload_{};
  std::chrono::milliseconds sizeCheckPeriod_{kSizeCheckPeriod};
  std::atomic<uint64_t> uploadInterval_{86400000};
  std::atomic<uint64_t> minFileUploadSize_{500};
  std::atomic<uint64_t> maxFileUploadSize_{1000};
  std::atomic<bool> uploadOnSessionStart_{true};
  std::atomic<bool> stopping_{false};
  std::mutex startMutex_;
  std::future<void> thread_;
};

}  // namespace zubro::vek

namespace zubro::vek::internal {

// One upload request to the log-collection service of the configured environment: POST of the body
// with "Content-Type: text/plain; charset=utf-8", the client id as "X-Api-Key" and the bearer
// token; 60 s, no retry; proxy credentials from the item store. 16 when no request could be built.
HttpRequestStatus UploadLogFile(const std::string& body, const std::string& token, HttpRestResponseData& response);

}  // namespace zubro::vek::internal
