#pragma once
// FileDownloader: a package workflow's client of the download engine. One per workflow, reused for
// the manifest, the validation data and the asset, one file at a time; stepped once per tick by the
// download states. It receives the engine's callbacks on the engine's threads: segment validation,
// segment written, error and progress.
//
// All downloaders of the process share one engine library reference, counted under the lock named
// "VEZWorkflowManager::FileDownloader::zezLibRef"; a downloader holds at most one count.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "download_engine/RIRTypes.h"
#include "package_manager/DownloadEngine.h"

namespace KivoUtils {
class ValidatorBase;
}

namespace zubro::PackageDownloadManager {

class FileExtractManager;

class FileDownloader : public IRirIntercept {
 public:
  // Client states.
  enum State : int32_t {
    kNoDownload = 0,
    kCreated = 1,
    kInitialised = 2,
    kReadyToStart = 3,
    kDownloading = 4,
    kPaused = 5,
    kResumableError = 7,  // the engine paused the download after a resumable error
    kFatalError = 8,      // the engine stopped the download: a resume starts the file afresh
    kComplete = 9,
  };
  static constexpr const char* kLibraryLockName = "VEZWorkflowManager::FileDownloader::zezLibRef";

  FileDownloader();
  ~FileDownloader() override;
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // Stores the texts of the next file; takes this downloader's reference on the engine library.
  // False only when the library reference cannot be created.
  bool initialize(const std::string& url, const std::string& folder, const std::string& fileName,
                  const std::string& sizeRequestURL);
  void setDownloadPreferences(const RIRPrefStruct& preferences);
  void setProxyCredentials(const std::string& user, const std::string& password);
  // The previous validator when it changed, else null. Not owned.
  KivoUtils::ValidatorBase* setValidator(KivoUtils::ValidatorBase* validator);
  void setTotalSize(uint64_t size) { totalSize_.store(size); }
  void setExtractor(FileExtractManager* extractor) { extractor_ = extractor; }

  bool performPreDownloadSteps();
  bool start();
  bool pause();
  bool resume();
  // False when there was nothing to close.
  bool closeDownloader();
  // From another thread, ahead of a close that waits for the thread stepping the download: the
  // engine download's requests end now (a request for the size that a server never answers takes
  // minutes), and nothing more is asked of the engine until allowRequests(). What ends so is no
  // error of the download.
  void stopRequests();
  void allowRequests() { requestsStopped_.store(false); }
  bool requestsStopped() const { return requestsStopped_.load(); }

  int32_t getCurrentState() const { return state_.load(std::memory_order_acquire); }
  bool isDownloaderInitialized() const { return initialised_; }
  int32_t getErrorType() const { return errorType_.load(); }
  int64_t getExtendedErrorCode() const { return extendedErrorCode_.load(); }
  bool isErrorResumable() const { return errorResumable_.load(); }
  float getProgressPercentage() const;
  uint64_t getTotalSize() const { return totalSize_.load(); }
  uint64_t getDownloadedBytes() const { return downloadedBytes_.load(); }
  const std::string& getURL() const { return input_.serverfullpath; }
  const RIRPrefStruct& getPreferences() const { return preferences_; }

  // Reads the engine's last error into the error fields when `status` is not 0; true for 0.
  bool fetchErrorState(rir_status status);

  // Engine callbacks (engine threads).
  int32_t execute(InterceptType type, const void* data, unsigned int size) override;

  // The process-wide reference count on the engine library (for tests).
  static int32_t libraryReferenceCount();

 private:
  void recordError(int32_t type, int64_t extendedCode, bool resumable);

  // Guards the engine download's making and closing, which stopRequests() may meet from another thread.
  std::mutex engineMutex_;
  EngineDownload* download_ = nullptr;
  std::atomic<bool> requestsStopped_{false};
  RIRInputStruct input_;
  std::atomic<uint64_t> totalSize_{0};
  std::atomic<uint64_t> downloadedBytes_{0};
  bool initialised_ = false;
  std::atomic<int32_t> state_{kNoDownload};
  RIRPrefStruct preferences_;
  std::atomic<KivoUtils::ValidatorBase*> validator_{nullptr};
  FileExtractManager* extractor_ = nullptr;
  std::atomic<int32_t> errorType_{0};
  std::atomic<int64_t> extendedErrorCode_{0};
  std::atomic<bool> errorResumable_{true};
  bool holdsReference_ = false;
};

}  // namespace zubro::PackageDownloadManager
