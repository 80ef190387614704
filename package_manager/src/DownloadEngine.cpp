/*
 * Puts the download engine's C-style functions and handles behind two interfaces, so that callers
 * can run against a substitute. Callers fetch the engine through DownloadEngine::current, take a
 * library reference, create downloads with it, and close each download through the engine that
 * made it. The real engine keeps no state of its own; the only shared state is the pointer to a
 * substitute.
 */
#include "package_manager/DownloadEngine.h"

#include <atomic>
#include <new>

#include "download_engine/RIRFileDownloadHandle.h"

namespace zubro::PackageDownloadManager {
namespace {

class RealEngineDownload : public EngineDownload {
 public:
  // Set right after construction by createFileDownloader; every method uses it without a null
  // check.
  RIRFileDownloadHandle* handle = nullptr;

  rir_status registerIntercept(IRirIntercept::InterceptType type, IRirIntercept* intercept) override {
    return handle->registerIntercept(type, intercept);
  }
  rir_status initFileDownloader(const RIRInputStruct& input) override { return handle->initFileDownloader(input); }
  rir_status getFileSize(uint64_t& size, bool& rangesSupported) override {
    return handle->getFileSize(size, rangesSupported);
  }
  rir_status startDownload() override { return handle->startDownload(); }
  rir_status pauseDownload() override { return handle->pauseDownload(); }
  rir_status resumeDownload() override { return handle->resumeDownload(); }
  rir_status closeDownloader() override { return handle->closeDownloader(); }
  rir_status getLastError(ErrorStruct& error) override { return handle->getLastError(error); }
  rir_status setPreference(const RIRPrefStruct& preference) override { return handle->setPreference(preference); }
};

class RealEngine : public DownloadEngine {
 public:
  rir_status createRIRLibRef(RIRLibraryStruct*& reference) override { return ::createRIRLibRef(reference); }
  rir_status createFileDownloader(RIRLibraryStruct*& reference, EngineDownload*& download) override {
    // A pointer already in use is refused, since overwriting it would lose the download it refers
    // to.
    if (download != nullptr) return RIR_ALREADY_DONE;
    RIRFileDownloadHandle* handle = nullptr;
    const rir_status status = ::createFileDownloader(reference, handle);
    if (status != RIR_SUCCESS) return status;
    auto* wrapper = new (std::nothrow) RealEngineDownload();
    // Without a wrapper nobody could reach the engine's handle any more, so it is closed before
    // the failure is reported.
    if (wrapper == nullptr) {
      ::closeFileDownloader(handle);
      return RIR_FAILURE;
    }
    wrapper->handle = handle;
    download = wrapper;
    return RIR_SUCCESS;
  }
  rir_status closeFileDownloader(EngineDownload*& download) override {
    if (download == nullptr) return RIR_INVALID_PARAM;
    // The cast is unchecked: only a download made by this class may be passed in.
    auto* wrapper = static_cast<RealEngineDownload*>(download);
    const rir_status status = ::closeFileDownloader(wrapper->handle);
    // The wrapper goes and the caller's pointer is cleared even when the engine's close reports an
    // error, so a close cannot be tried again.
    delete wrapper;
    download = nullptr;
    return status;
  }
  rir_status closeRIRLibRef(RIRLibraryStruct*& reference) override { return ::closeRIRLibRef(reference); }
};

RealEngine gRealEngine;
std::atomic<DownloadEngine*> gEngine{nullptr};

}  // namespace

DownloadEngine& DownloadEngine::current() {
  // Loaded once, so the null test and the use see the same pointer even if another thread changes
  // it in between.
  DownloadEngine* engine = gEngine.load();
  return engine ? *engine : gRealEngine;
}

// Null brings the real engine back. The pointer is not owned, so the substitute must outlive its
// use.
void DownloadEngine::setForTesting(DownloadEngine* engine) { gEngine.store(engine); }

}  // namespace zubro::PackageDownloadManager
