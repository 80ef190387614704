/*
 * Gives clients a handle that owns one download manager and passes calls to it, plus free
 * functions that create and close the library reference and the handles. The order is library
 * reference, handle, close handle, close library reference. The create functions expect a null
 * pointer and fill it; the close functions set it back to null, so a second close is reported as
 * an invalid parameter.
 */
#include "download_engine/RIRFileDownloadHandle.h"

#include <new>

#include "RIRLog.h"
#include "download_engine/RIRLogger.h"

RIRFileDownloadHandle::RIRFileDownloadHandle() : manager_(new FileDownloadManager()) {}

RIRFileDownloadHandle::~RIRFileDownloadHandle() { delete manager_; }

rir_status RIRFileDownloadHandle::initFileDownloader(const RIRInputStruct& input) {
  return manager_->initFileDownloader(input);
}
rir_status RIRFileDownloadHandle::startDownload() { return manager_->startDownload(); }
rir_status RIRFileDownloadHandle::pauseDownload() { return manager_->pauseDownload(); }
rir_status RIRFileDownloadHandle::resumeDownload() { return manager_->resumeDownload(); }
rir_status RIRFileDownloadHandle::closeDownloader() { return manager_->closeDownloader(); }
rir_status RIRFileDownloadHandle::setPreference(const RIRPrefStruct& preference) {
  return manager_->setPreference(preference);
}
rir_status RIRFileDownloadHandle::getFileSize(uint64_t& size, bool& rangesSupported) {
  return manager_->getFileSize(size, rangesSupported);
}
rir_status RIRFileDownloadHandle::registerIntercept(IRirIntercept::InterceptType type, IRirIntercept* intercept) {
  return manager_->registerIntercept(type, intercept);
}
rir_status RIRFileDownloadHandle::getLastError(ErrorStruct& error) { return manager_->getLastError(error); }

rir_status createRIRLibRef(RIRLibraryStruct*& reference) {
  // The logger is started before the check, so a repeated call that returns RIR_ALREADY_DONE runs
  // this too.
  rirLogger::initLogger();
  RIR_INFO("*******************start of Download****************");
  RIR_INFO("ZEZ Version is %s", kRIREngineVersion);
  if (reference != nullptr) {
    RIR_TRACE("lib ref already initialized");
    return RIR_ALREADY_DONE;
  }
  reference = new (std::nothrow) RIRLibraryStruct();
  return reference ? RIR_SUCCESS : RIR_FAILURE;
}

rir_status createFileDownloader(RIRLibraryStruct*& reference, RIRFileDownloadHandle*& handle) {
  // The reference only shows that the library was opened; the handle keeps no link to it.
  if (reference == nullptr) {
    RIR_WARN("createFileDownloader: invalid param");
    return RIR_INVALID_PARAM;
  }
  if (handle != nullptr) return RIR_ALREADY_DONE;
  handle = new (std::nothrow) RIRFileDownloadHandle();
  if (handle == nullptr) {
    RIR_WARN("failed to create file downloader");
    return RIR_FAILURE;
  }
  return RIR_SUCCESS;
}

rir_status closeFileDownloader(RIRFileDownloadHandle*& handle) {
  if (handle == nullptr) {
    RIR_WARN("closeFileDownloader: invalid param");
    return RIR_INVALID_PARAM;
  }
  // The result is taken before the delete, and the handle goes away even when closing reports a
  // failure.
  const rir_status result = handle->closeDownloader();
  delete handle;
  handle = nullptr;
  return result;
}

rir_status closeRIRLibRef(RIRLibraryStruct*& reference) {
  RIR_INFO("*******************End****************\n\n");
  // The logger is closed even for a null reference.
  rirLogger::closeLogger();
  if (reference == nullptr) return RIR_INVALID_PARAM;
  delete reference;
  reference = nullptr;
  return RIR_SUCCESS;
}
