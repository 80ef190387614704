#include "download_engine/FileDownloadManager.h"

#include "RIRLog.h"
#include "download_engine/HttpCommunicator.h"
#include "download_engine/RIRClock.h"

FileDownloadManager::FileDownloadManager() = default;

FileDownloadManager::~FileDownloadManager() { closeDownloader(); }

int32_t FileDownloadManager::getState() const {
  std::lock_guard<std::mutex> lock(lock_);
  return state_;
}

void FileDownloadManager::setZEZErrorState(int32_t type, const std::string& message, uint64_t code, bool resumable) {
  std::lock_guard<std::mutex> lock(errorLock_);
  lastError_.errorType = type;
  lastError_.message = message;
  lastError_.extendedErrorCode = code;
  lastError_.isResumable = resumable;
}

rir_status FileDownloadManager::initFileDownloader(const RIRInputStruct& input) {
  std::lock_guard<std::mutex> lock(lock_);
  if (state_ != DOWNLOAD_STATE_IDLE || initialised_) {
    RIR_TRACE("FileDownloadManager::init : already initialized");
    return RIR_ALREADY_DONE;
  }
  if (!preference_.init(input)) {
    setZEZErrorState(RIR_ERROR_INVALID_INPUT, "Input parameter structure contains invalid values as preference", 0,
                     true);
    RIR_WARN("failed to init the pref of ZEZ");
    return RIR_FAILURE;
  }
  ErrorStruct error;
  if (!sessions_.init(&preference_, error)) {
    std::lock_guard<std::mutex> errorGuard(errorLock_);
    lastError_ = error;
    RIR_WARN("failed to init the http session");
    return RIR_FAILURE;
  }
  initialised_ = true;
  state_ = DOWNLOAD_STATE_IDLE;
  RIR_INFO("The file to be downloaded is %s", RIRPreference::urlForLog(input.serverfullpath).c_str());
  RIR_INFO("Going to download the file at %s/%s", input.targetFolder.c_str(), input.targetFileName.c_str());
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::startDownload() {
  std::lock_guard<std::mutex> lock(lock_);
  RIR_TRACE("Starting download.");
  if (!initialised_) {
    setZEZErrorState(RIR_ERROR_INVALID_INPUT, "download yet not initialized", 0, true);
    return RIR_NOT_INITIALIZED;
  }
  if (state_ != DOWNLOAD_STATE_IDLE && state_ != DOWNLOAD_STATE_COMPLETE) {
    setZEZErrorState(RIR_ERROR_INVALID_INPUT,
                     "download is in running state. Should be paused before any preference can be set", 0, true);
    return RIR_ALREADY_DONE;
  }
  setZEZErrorState(RIR_ERROR_INVALID_INPUT, "The download engine cannot download files in this build yet.", 0, true);
  RIR_ERROR("failed to init the global file data for downloading");
  return RIR_FAILURE;
}

rir_status FileDownloadManager::pauseDownload() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!initialised_) return RIR_NOT_INITIALIZED;
  if (state_ != DOWNLOAD_STATE_DOWNLOADING) {
    RIR_TRACE("RIR is not running. so, cannot pause it now");
    return RIR_NOT_DOWNLOADING;
  }
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::resumeDownload() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!initialised_) return RIR_NOT_INITIALIZED;
  sessions_.openHTTPConnection();
  if (state_ != DOWNLOAD_STATE_PAUSING && state_ != DOWNLOAD_STATE_PAUSED) {
    RIR_TRACE("rir is not paused. So, no need to resume");
    return RIR_SUCCESS;
  }
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::closeDownloader() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!initialised_) return RIR_SUCCESS;
  sessions_.close();
  state_ = DOWNLOAD_STATE_IDLE;
  initialised_ = false;
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::setPreference(const RIRPrefStruct& preference) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!initialised_) {
    setZEZErrorState(RIR_ERROR_INVALID_INPUT, "download yet not initialized", 0, true);
    return RIR_NOT_INITIALIZED;
  }
  if (state_ == DOWNLOAD_STATE_DOWNLOADING) {
    setZEZErrorState(RIR_ERROR_INVALID_INPUT,
                     "download is in running state. Should be paused before any preference can be set", 0, true);
    return RIR_DOWNLOAD_RUNNING;
  }
  preference_.setPreference(preference);
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::getFileSize(uint64_t& size, bool& rangesSupported) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!initialised_) return RIR_NOT_INITIALIZED;
  if (!retrieveRemoteFileSize()) return RIR_JOB_FAILURE;
  size = remoteFileSize_;
  rangesSupported = !preference_.isSingleStreamFileDownload;
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::registerIntercept(IRirIntercept::InterceptType type, IRirIntercept* intercept) {
  if (intercept == nullptr) {
    setZEZErrorState(RIR_ERROR_INVALID_INPUT, "target object is null", 0, true);
    RIR_WARN("DownloadGlobalData::addRIRIntercept : invalid param. intercept is null");
    return RIR_SUCCESS;
  }
  std::lock_guard<std::recursive_mutex> lock(callbackLock_);
  intercepts_[type].push_back(intercept);
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::getLastError(ErrorStruct& error) {
  std::lock_guard<std::mutex> lock(errorLock_);
  error = lastError_;
  return RIR_SUCCESS;
}

int32_t FileDownloadManager::callIntercepts(IRirIntercept::InterceptType type, const void* data, unsigned int size) {
  std::lock_guard<std::recursive_mutex> lock(callbackLock_);
  int32_t result = 0;
  auto it = intercepts_.find(type);
  if (it == intercepts_.end()) return result;
  for (IRirIntercept* intercept : it->second) {
    result = intercept->execute(type, data, size);
    if (result == RIR_INTERCEPT_STOP) break;
  }
  return result;
}

bool FileDownloadManager::retrieveRemoteFileSize() {
  if (sizeFetched_) return true;
  RIRClock& clock = RIRClock::current();
  RIRErrorHandler localHandler;
  HttpCommunicator communicator(&sessions_, &preference_);
  if (!communicator.init(&sessions_, &preference_)) {
    localHandler.processErrorPacket(communicator.getCurrentError());
    std::lock_guard<std::mutex> lock(errorLock_);
    localHandler.getLastErrorPacket(lastError_);
    RIR_ERROR("failed to init the http downloader to get file Size");
    return false;
  }
  const uint64_t start = clock.nowSeconds();
  for (int tries = 1;; ++tries) {
    if (communicator.getRemoteFileSize(remoteFileSize_)) {
      std::string etag;
      communicator.getResponseHeader("ETag", etag);
      if (etag.empty()) {
        RIR_TRACE("failed to retrieve the ETAG header from the head request");
        errorHandler_.processErrorPacket(communicator.getCurrentError());
        std::lock_guard<std::mutex> lock(errorLock_);
        errorHandler_.getLastErrorPacket(lastError_);
      }
      responseHeaders_["ETag"] = etag;
      const std::string text = "The value of ETAG for the file is " + etag;
      callIntercepts(IRirIntercept::INTERCEPT_ETAG, text.data(), static_cast<unsigned int>(text.size()));
      sizeFetched_ = true;
      if (remoteFileSize_ == 0) {
        RIR_TRACE("Zero file size obtained from server. Changing to single stream");
        preference_.isSingleStreamFileDownload = true;
      } else {
        preference_.isSingleStreamFileDownload = !communicator.checkByteRangeAcceptanceByServer(remoteFileSize_, false);
        RIR_TRACE("Inside retrieveRemoteFileSize. checkByteRangeAcceptanceByServer is completed . Setting isSingleStreamFileDownload preference to %d",
                  preference_.isSingleStreamFileDownload ? 1 : 0);
      }
      return true;
    }
    const InternalErrorPacket error = communicator.getCurrentError();
    ErrorStruct localError;
    const ErrorAction action = localHandler.processErrorPacket(error);
    localHandler.getLastErrorPacket(localError);
    if (action != ERROR_ACTION_RETRY) {
      std::lock_guard<std::mutex> lock(errorLock_);
      lastError_ = localError;
      break;
    }
    RIR_INFO("some intermittent error while fetching remote file size. Retrying now. Error code is %llu and error type is %d",
             static_cast<unsigned long long>(error.code), error.type);
    clock.sleepMilliseconds(100);
    const uint64_t elapsed = clock.nowSeconds() - start;
    if (tries >= kMaxSizeQueryTries || elapsed > kMaxSizeQuerySeconds) {
      localError.action = ERROR_ACTION_PAUSE;
      {
        std::lock_guard<std::mutex> lock(errorLock_);
        lastError_ = localError;
      }
      RIR_INFO("Retry Count: %d reached for retriving file size and total time taken in seconds is %llu", tries,
               static_cast<unsigned long long>(elapsed));
      break;
    }
  }
  RIR_TRACE("failed to retrieve the server file Size");
  errorHandler_.processErrorPacket(communicator.getCurrentError());
  std::lock_guard<std::mutex> lock(errorLock_);
  errorHandler_.getLastErrorPacket(lastError_);
  return false;
}
