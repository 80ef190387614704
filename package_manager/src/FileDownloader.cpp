#include "package_manager/FileDownloader.h"

#include "KivoUtils/NativeCriticalSection.h"
#include "KivoUtils/ValidatorBase.h"
#include "package_manager/FileExtractManager.h"

namespace zubro::PackageDownloadManager {
namespace {

// The engine library reference that every downloader of the process shares, and its count.
struct EngineLibrary {
  KivoUtils::NativeCriticalSection lock{FileDownloader::kLibraryLockName};
  RIRLibraryStruct* reference = nullptr;
  int32_t count = 0;
};

EngineLibrary& Library() {
  static EngineLibrary library;
  return library;
}

// Run at start-up, so that the lock exists before any thread can race to make it.
[[maybe_unused]] const bool kLibraryMade = (Library(), true);

constexpr IRirIntercept::InterceptType kRegisteredIntercepts[] = {
    IRirIntercept::INTERCEPT_PROGRESS, IRirIntercept::INTERCEPT_VALIDATE_SEGMENT,
    IRirIntercept::INTERCEPT_SEGMENT_WRITTEN, IRirIntercept::INTERCEPT_ERROR};

constexpr int32_t kBadCallbackData = -7;
constexpr int32_t kInvalidSegment = -5;
constexpr int32_t kEngineComplete = 5;

}  // namespace

FileDownloader::FileDownloader() {
  // A fresh engine input record keeps a state file for resumption and lets the engine adapt its
  // thread count.
  input_.adaptiveThreadControl = true;
  input_.resumeEnabled = true;
}

FileDownloader::~FileDownloader() {
  closeDownloader();
  EngineLibrary& library = Library();
  KivoUtils::AutoAcquireCriticalSection guard(library.lock);
  if (holdsReference_) {
    holdsReference_ = false;
    if (--library.count == 0) DownloadEngine::current().closeRIRLibRef(library.reference);
  }
}

int32_t FileDownloader::libraryReferenceCount() {
  EngineLibrary& library = Library();
  KivoUtils::AutoAcquireCriticalSection guard(library.lock);
  return library.count;
}

bool FileDownloader::initialize(const std::string& url, const std::string& folder, const std::string& fileName,
                                const std::string& sizeRequestURL) {
  input_.serverfullpath = url;
  input_.serverfullpathForHeadCall = sizeRequestURL;
  input_.targetFolder = folder;
  input_.targetFileName = fileName;
  EngineLibrary& library = Library();
  KivoUtils::AutoAcquireCriticalSection guard(library.lock);
  if (library.reference == nullptr) {
    const rir_status status = DownloadEngine::current().createRIRLibRef(library.reference);
    if (status != RIR_SUCCESS && status != RIR_ALREADY_DONE) return false;
  }
  if (!holdsReference_) {
    ++library.count;
    holdsReference_ = true;
  }
  return true;
}

void FileDownloader::setDownloadPreferences(const RIRPrefStruct& preferences) { preferences_ = preferences; }

void FileDownloader::setProxyCredentials(const std::string& user, const std::string& password) {
  preferences_.proxyUserName = user;
  preferences_.proxyPassword = password;
  if (download_ != nullptr) download_->setPreference(preferences_);
}

KivoUtils::ValidatorBase* FileDownloader::setValidator(KivoUtils::ValidatorBase* validator) {
  KivoUtils::ValidatorBase* previous = validator_.load();
  if (validator == previous) return nullptr;
  validator_.store(validator);
  if (validator != nullptr) preferences_.segmentSize = validator->getSegmentSize();
  return previous;
}

void FileDownloader::recordError(int32_t type, int64_t extendedCode, bool resumable) {
  errorType_.store(type);
  extendedErrorCode_.store(extendedCode);
  errorResumable_.store(resumable);
}

bool FileDownloader::fetchErrorState(rir_status status) {
  if (status == RIR_SUCCESS) return true;
  if (download_ == nullptr) {
    // No engine download whose last error could be read: the failed call's status stands for it.
    recordError(status, 0, false);
    return false;
  }
  ErrorStruct error;
  download_->getLastError(error);
  recordError(error.errorType, static_cast<int64_t>(error.extendedErrorCode), error.isResumable);
  return false;
}

bool FileDownloader::performPreDownloadSteps() {
  DownloadEngine& engine = DownloadEngine::current();
  if (state_.load() == kNoDownload) {
    RIRLibraryStruct* reference = nullptr;
    {
      EngineLibrary& library = Library();
      KivoUtils::AutoAcquireCriticalSection guard(library.lock);
      reference = library.reference;
    }
    EngineDownload* made = nullptr;
    const rir_status status = engine.createFileDownloader(reference, made);
    if (status != RIR_SUCCESS || made == nullptr) {
      // A create that failed left no engine download: record a fatal error of its own.
      recordError(status == RIR_SUCCESS ? RIR_FAILURE : status, 0, false);
      return false;
    }
    {
      std::lock_guard<std::mutex> guard(engineMutex_);
      download_ = made;
    }
    downloadedBytes_.store(0);
    state_.store(kCreated);
  }
  if (state_.load() == kCreated) {
    input_.preferences = preferences_;
    for (IRirIntercept::InterceptType type : kRegisteredIntercepts) download_->registerIntercept(type, this);
    if (!fetchErrorState(download_->initFileDownloader(input_))) return false;
    state_.store(kInitialised);
  }
  if (state_.load() == kInitialised) {
    if (!preferences_.singleStream) {
      uint64_t size = 0;
      bool ranges = false;
      // A stop asked before this point (even before the engine download was made or initialised)
      // is seen here; one asked later ends the request itself.
      if (requestsStopped_.load()) return false;
      const rir_status status = download_->getFileSize(size, ranges);
      if (status != RIR_SUCCESS && requestsStopped_.load()) return false;
      if (!fetchErrorState(status)) return false;
      totalSize_.store(size);
    }
    state_.store(kReadyToStart);
  }
  initialised_ = true;
  return true;
}

bool FileDownloader::start() {
  if (!initialised_ || download_ == nullptr) return false;
  const rir_status status = download_->startDownload();
  if (status != RIR_SUCCESS) return fetchErrorState(status);
  // The engine may already have reported the end or an error from its own threads.
  int32_t expected = kReadyToStart;
  state_.compare_exchange_strong(expected, kDownloading);
  return true;
}

bool FileDownloader::pause() {
  if (!initialised_ || download_ == nullptr) return false;
  const rir_status status = download_->pauseDownload();
  if (status != RIR_SUCCESS) return fetchErrorState(status);
  int32_t expected = kDownloading;
  state_.compare_exchange_strong(expected, kPaused);
  return true;
}

bool FileDownloader::resume() {
  if (!initialised_ || download_ == nullptr) return false;
  const int32_t before = state_.load();
  const rir_status status = download_->resumeDownload();
  if (status != RIR_SUCCESS) {
    fetchErrorState(status);
    state_.store(errorResumable_.load() ? kResumableError : kFatalError);
    return false;
  }
  int32_t expected = before;
  state_.compare_exchange_strong(expected, kDownloading);
  return true;
}

bool FileDownloader::closeDownloader() {
  if (!initialised_ && state_.load() == kNoDownload && download_ == nullptr) return false;
  {
    std::lock_guard<std::mutex> guard(engineMutex_);
    if (download_ != nullptr) {
      download_->closeDownloader();
      DownloadEngine::current().closeFileDownloader(download_);
      download_ = nullptr;
    }
  }
  initialised_ = false;
  state_.store(kNoDownload);
  totalSize_.store(0);
  return true;
}

void FileDownloader::stopRequests() {
  std::lock_guard<std::mutex> guard(engineMutex_);
  requestsStopped_.store(true);
  // The engine's close, from another thread, ends the request that the stepping thread waits on.
  if (download_ != nullptr) download_->closeDownloader();
}

float FileDownloader::getProgressPercentage() const {
  const uint64_t total = totalSize_.load();
  if (!initialised_ || total == 0) return 0.0f;
  const float percent = static_cast<float>(downloadedBytes_.load()) * 100.0f / static_cast<float>(total);
  return percent > 100.0f ? 100.0f : percent;
}

int32_t FileDownloader::execute(InterceptType type, const void* data, unsigned int size) {
  if (data == nullptr || size == 0) return kBadCallbackData;
  switch (type) {
    case INTERCEPT_VALIDATE_SEGMENT: {
      if (size < sizeof(RIRSegmentRecord)) return kBadCallbackData;
      const auto* segment = static_cast<const RIRSegmentRecord*>(data);
      KivoUtils::ValidatorBase* validator = validator_.load();
      if (validator == nullptr) return 0;
      if (segment->buffer == nullptr || segment->size > UINT32_MAX || segment->index > UINT32_MAX)
        return kInvalidSegment;
      return validator->isSegmentValid(segment->buffer, static_cast<uint32_t>(segment->size),
                                       static_cast<uint32_t>(segment->index))
                 ? 0
                 : kInvalidSegment;
    }
    case INTERCEPT_SEGMENT_WRITTEN: {
      if (size < sizeof(RIRSegmentRecord)) return kBadCallbackData;
      if (extractor_ != nullptr)
        extractor_->addSegmentInfo(static_cast<int64_t>(static_cast<const RIRSegmentRecord*>(data)->index));
      return 0;
    }
    case INTERCEPT_ERROR: {
      if (size < sizeof(ErrorStruct)) return kBadCallbackData;
      const auto* error = static_cast<const ErrorStruct*>(data);
      recordError(error->errorType, static_cast<int64_t>(error->extendedErrorCode), error->isResumable);
      // Only a download the engine paused goes on where it stopped. One it stopped (its segment
      // checks gave up, say) answers a resume with success without running again, so it counts as
      // fatal here, whose resume starts the file afresh; the error's own resumable flag is kept.
      const bool paused = error->isResumable && error->action == ERROR_ACTION_PAUSE;
      state_.store(paused ? kResumableError : kFatalError, std::memory_order_release);
      return 0;
    }
    case INTERCEPT_PROGRESS: {
      if (size < sizeof(RIRProgressRecord)) return kBadCallbackData;
      const auto* progress = static_cast<const RIRProgressRecord*>(data);
      downloadedBytes_.store(progress->bytesWritten);
      if (progress->state == kEngineComplete) state_.store(kComplete, std::memory_order_release);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace zubro::PackageDownloadManager
