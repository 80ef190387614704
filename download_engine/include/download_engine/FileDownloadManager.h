#pragma once
// FileDownloadManager: runs one file download behind a RIRFileDownloadHandle. This build carries
// the handle's set-up, preferences, callbacks, size query and error record; the segmented download
// itself (session, jobs, manager thread) is not part of it yet, so startDownload answers
// RIR_FAILURE with the error -10 "The download engine cannot download files in this build yet."
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/RIRErrorHandler.h"
#include "download_engine/RIRGlobalSessionsContainer.h"
#include "download_engine/RIRPreference.h"
#include "download_engine/RIRTypes.h"

enum DownloadState : int32_t {
  DOWNLOAD_STATE_PAUSING = 0,
  DOWNLOAD_STATE_PAUSED = 1,
  DOWNLOAD_STATE_STOPPING = 2,
  DOWNLOAD_STATE_IDLE = 3,
  DOWNLOAD_STATE_DOWNLOADING = 4,
  DOWNLOAD_STATE_COMPLETE = 5,
  DOWNLOAD_STATE_FINISHING_FAILED = 6,
  DOWNLOAD_STATE_FAILED = 7,
};

class FileDownloadManager {
 public:
  // Size queries made before the size query gives up, and the time it may take.
  static constexpr int kMaxSizeQueryTries = 5;
  static constexpr uint64_t kMaxSizeQuerySeconds = 120;

  FileDownloadManager();
  ~FileDownloadManager();
  FileDownloadManager(const FileDownloadManager&) = delete;
  FileDownloadManager& operator=(const FileDownloadManager&) = delete;

  rir_status initFileDownloader(const RIRInputStruct& input);
  rir_status startDownload();
  rir_status pauseDownload();
  rir_status resumeDownload();
  rir_status closeDownloader();
  rir_status setPreference(const RIRPrefStruct& preference);
  rir_status getFileSize(uint64_t& size, bool& rangesSupported);
  rir_status registerIntercept(IRirIntercept::InterceptType type, IRirIntercept* intercept);
  rir_status getLastError(ErrorStruct& error);

  int32_t getState() const;
  const RIRPreference& getRIRPreference() const { return preference_; }

 private:
  bool retrieveRemoteFileSize();
  int32_t callIntercepts(IRirIntercept::InterceptType type, const void* data, unsigned int size);
  void setZEZErrorState(int32_t type, const std::string& message, uint64_t code, bool resumable);

  mutable std::mutex lock_;
  bool initialised_ = false;
  int32_t state_ = DOWNLOAD_STATE_IDLE;

  RIRPreference preference_;
  RIRGlobalSessionsContainer sessions_;
  RIRErrorHandler errorHandler_;
  mutable std::mutex errorLock_;
  ErrorStruct lastError_;

  std::recursive_mutex callbackLock_;
  std::map<int32_t, std::vector<IRirIntercept*>> intercepts_;

  bool sizeFetched_ = false;
  uint64_t remoteFileSize_ = 0;
  std::map<std::string, std::string> responseHeaders_;
};
