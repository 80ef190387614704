#include "package_manager/AssetDownloadManager.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "KivoUtils/ErrorUtils.h"
#include "kivo/LogLevel.h"
#include "package_manager/LoggerBridge.h"

namespace zubro::PackageDownloadManager {
namespace {

std::atomic<int32_t> gTickMilliseconds{AssetDownloadManager::kTickMilliseconds};
std::atomic<int32_t> gRunningManagerThreads{0};

struct RunningThread {
  RunningThread() { ++gRunningManagerThreads; }
  ~RunningThread() { --gRunningManagerThreads; }
};

// The manager thread's argument: the manager and the generation it was started for.
struct ThreadStart {
  AssetDownloadManager* manager;
  uint64_t generation;
};

bool Stopped(int32_t state) { return (state & (FAILED | IDLE | COMPLETE)) != 0; }

// Package error type of an engine error type.
int32_t PackageErrorType(int32_t engineType) {
  switch (engineType) {
    case -100: case -90: case -80: case -70:
      return VEZ_ENGINE_ERROR_GROUP_190;
    case -60: case -50: case -45: case -30: case -20: case -15: case -10: case -8: case -4:
      return engineType;
    default:
      return VEZ_ENGINE_ERROR_OTHER;
  }
}

}  // namespace

void AssetDownloadManager::setTickMillisecondsForTesting(int32_t milliseconds) {
  gTickMilliseconds.store(milliseconds > 0 ? milliseconds : kTickMilliseconds);
}

int32_t AssetDownloadManager::runningManagerThreads() { return gRunningManagerThreads.load(); }

AssetDownloadManager::AssetDownloadManager()
    : executor_(&generator_), extractor_(std::make_unique<FileExtractManager>(this)) {
  downloader_.setExtractor(extractor_.get());
  wake_ = KivoUtils::EventUtils::CreateEvnt();
}

AssetDownloadManager::~AssetDownloadManager() {
  closeWorkflow();
  if (extractor_) extractor_->closeExtractor();
  {
    KivoUtils::AutoAcquireCriticalSection guard(lock_);
    ++generation_;
  }
  joinManagerThread();
  // The engine download goes before the extractor that its callbacks reach.
  downloader_.closeDownloader();
  downloader_.setExtractor(nullptr);
  downloader_.setValidator(nullptr);
  extractor_.reset();
  KivoUtils::EventUtils::DestroyEvent(wake_);
}

void AssetDownloadManager::joinManagerThread() {
  if (!threadStarted_) return;
  KivoUtils::EventUtils::SetEvnt(wake_);
  int error = 0;
  thread_.waitForFinish(&error, false);
  threadStarted_ = false;
  // A signal the ended thread did not take must not cut the next thread's first wait short.
  KivoUtils::EventUtils::ResetEvnt(wake_);
}

void AssetDownloadManager::setState(int32_t state) {
  state_.store(state);
  data_.setVEZState(state);
}

int32_t AssetDownloadManager::initialize(const VEZInputStruct& input) {
  KivoUtils::AutoAcquireCriticalSection guard(lock_);
  return data_.initialize(input);
}

int32_t AssetDownloadManager::startWorkflow() {
  uint64_t generation = 0;
  int32_t previous = 0;
  {
    KivoUtils::AutoAcquireCriticalSection guard(lock_);
    if (!data_.IsDataInitialized()) return kNotInitialised;
    previous = state_.load();
    if (previous != FAILED && previous != IDLE && previous != COMPLETE) {
      LoggerBridge::GetInstance().log(kivo::LOG_ERROR, "VEZ is either running already or closed");
      return kWrongState;
    }
    if (!generator_.generateWorkflow(this)) {
      LoggerBridge::GetInstance().log(kivo::LOG_ERROR, "Failed to generate workflow");
      return kFailure;
    }
    // Nothing starts when the folders of the run cannot be set up.
    if (!data_.setMetaDataForTheWorkflow()) {
      LoggerBridge::GetInstance().log(kivo::LOG_ERROR, "Failed to set up the folders of the workflow");
      return kFailure;
    }
    // A download stopped by a fatal error would fail again at once: the state that failed starts
    // it afresh, as a resume does.
    if (previous == FAILED && downloader_.getCurrentState() == FileDownloader::kFatalError) {
      downloader_.closeDownloader();
      extractor_->closeExtractor();
    }
    // Running from here on: a second start now finds state 16, and a manager thread of an earlier
    // start that has not ended yet ends at its next tick.
    generation = ++generation_;
    setState(RUNNING);
  }
  // That earlier thread has nothing left to do but end; join it without the lock it may wait for.
  joinManagerThread();
  KivoUtils::AutoAcquireCriticalSection guard(lock_);
  if (generation != generation_.load()) return kOK;  // closed and started again meanwhile
  auto* start = new ThreadStart{this, generation};
  pthread_t handle{};
  if (!thread_.createNativeThread(&AssetDownloadManager::ManagerThreadProc, start, &handle)) {
    LoggerBridge::GetInstance().log(kivo::LOG_ERROR, "Failed to run the thread for the workflow");
    delete start;
    ++generation_;
    if (state_.load() == RUNNING) setState(previous);
    return kFailure;
  }
  threadStarted_ = true;
  return kOK;
}

void AssetDownloadManager::ManagerThreadProc(void* argument) {
  ThreadStart start = *static_cast<ThreadStart*>(argument);
  delete static_cast<ThreadStart*>(argument);
  start.manager->runManagerThread(start.generation);
}

void AssetDownloadManager::runManagerThread(uint64_t generation) {
  RunningThread running;
  VEZWorkflowManager workflowManager;
  for (;;) {
    // The wait ends early only when the manager is closing or restarting this thread.
    if (KivoUtils::EventUtils::WaitforEvent(wake_, gTickMilliseconds.load()) == KivoUtils::kEventError)
      std::this_thread::sleep_for(std::chrono::milliseconds(gTickMilliseconds.load()));
    KivoUtils::AutoAcquireCriticalSection guard(lock_);
    if (generation != generation_.load()) return;
    const int32_t state = state_.load();
    if (Stopped(state)) return;
    if (state == PAUSED_BY_ERROR) continue;
    if (executor_.execute(&workflowManager, this) == StateExecutor::kEndOfSequence) {
      int32_t done = COMPLETE;
      if (data_.assetInfo.workflowType == AssetGlobalData::kTypeManifestTextOverlapped)
        // Only an extraction that ran to its end counts as done.
        done = extractor_->getStatus() == FileExtractManager::kDone ? COMPLETE_EXTRACTED : COMPLETE_EXTRACTION_FAILED;
      setState(done);
      return;
    }
  }
}

int32_t AssetDownloadManager::closeWorkflow() {
  // A download state runs under the lock and may be waiting on a request for the file's size that
  // the server never answers (minutes): the downloader's requests end before the lock is waited for.
  const bool stopped = !Stopped(state_.load());
  if (stopped) downloader_.stopRequests();
  KivoUtils::AutoAcquireCriticalSection guard(lock_);
  const int32_t result = closeLocked();
  if (stopped) {
    // The engine download was closed under the downloader: a workflow that ended meanwhile, or a
    // state that is no download, starts its next download afresh.
    downloader_.closeDownloader();
    downloader_.allowRequests();
  }
  return result;
}

int32_t AssetDownloadManager::closeLocked() {
  if (!data_.IsDataInitialized()) return kNotInitialised;
  const int32_t state = state_.load();
  if (state == COMPLETE || state == IDLE || state == FAILED) return kOK;
  handleClientAction(kActionCancel);
  setState(IDLE);
  return kOK;
}

int32_t AssetDownloadManager::resumeWorkflow() {
  KivoUtils::AutoAcquireCriticalSection guard(lock_);
  if (!data_.IsDataInitialized()) return kNotInitialised;
  if (state_.load() != PAUSED_BY_ERROR) return kFailure;
  handleClientAction(kActionResume);
  data_.clearError();
  setState(RUNNING);
  return kOK;
}

int32_t AssetDownloadManager::setDownloadPreference(const RIRPrefStruct& preference) {
  KivoUtils::AutoAcquireCriticalSection guard(lock_);
  data_.preferences = preference;
  return kOK;
}

int32_t AssetDownloadManager::getCurrentProgress(VEZProgressStruct& progress) const {
  progress = data_.copyProgress();
  return kOK;
}

int32_t AssetDownloadManager::getCurrentError(VEZErrorStruct& error) const {
  error = data_.copyError();
  return kOK;
}

void AssetDownloadManager::handleClientAction(VEZClientAction action) {
  int32_t current = 0;
  if (executor_.getCurrentState(current) != 0) return;
  if (current != kStatePackageManifestDownload && current != kStateAssetValidationDownload &&
      current != kStateAssetBitsDownload)
    return;
  switch (action) {
    case kActionPause:
      if (downloader_.getCurrentState() == FileDownloader::kDownloading) downloader_.pause();
      break;
    case kActionResume: {
      data_.preferences.singleStream = current == kStateAssetValidationDownload;
      downloader_.setProxyCredentials(data_.preferences.proxyUserName, data_.preferences.proxyPassword);
      const int32_t state = downloader_.getCurrentState();
      if (state == FileDownloader::kPaused || state == FileDownloader::kResumableError) {
        downloader_.resume();
      } else if (state == FileDownloader::kFatalError) {
        downloader_.closeDownloader();
        extractor_->closeExtractor();
      }
      break;
    }
    case kActionCancel:
      downloader_.closeDownloader();
      extractor_->closeExtractor();
      break;
  }
}

void AssetDownloadManager::handleDownloadError() {
  const int32_t engineType = downloader_.getErrorType();
  VEZErrorStruct error(PackageErrorType(engineType), downloader_.isErrorResumable(), "");
  KivoUtils::ErrorUtils::AddComponentError("G", engineType, error.errorString);
  data_.extendedErrorCode = downloader_.getExtendedErrorCode();
  error.errorURL = downloader_.getURL();
  setVEZInErrorState(error, true);
}

void AssetDownloadManager::setVEZInErrorState(VEZErrorStruct error, bool withExtendedCode) {
  if (withExtendedCode)
    KivoUtils::ErrorUtils::AddComponentError("PS", static_cast<int32_t>(data_.extendedErrorCode), error.errorString);
  KivoUtils::ErrorUtils::AddComponentError("P", error.errorType, error.errorString);
  // The error is in place before a polling client can see the state that announces it.
  data_.setError(error);
  setState(error.isResumable ? PAUSED_BY_ERROR : FAILED);
  data_.callIntercept(VEZ_INTERCEPT_ERROR);
}

}  // namespace zubro::PackageDownloadManager
