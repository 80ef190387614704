#pragma once
// The engine's flat interface: the library reference, the download handle and the four functions
// that create and close them. Every handle operation forwards to its FileDownloadManager.
#include <memory>

#include "download_engine/FileDownloadManager.h"
#include "download_engine/RIRTypes.h"

class RIRFileDownloadHandle {
 public:
  RIRFileDownloadHandle();
  ~RIRFileDownloadHandle();
  RIRFileDownloadHandle(const RIRFileDownloadHandle&) = delete;
  RIRFileDownloadHandle& operator=(const RIRFileDownloadHandle&) = delete;

  rir_status initFileDownloader(const RIRInputStruct& input);
  rir_status startDownload();
  rir_status pauseDownload();
  rir_status resumeDownload();
  rir_status closeDownloader();
  rir_status setPreference(const RIRPrefStruct& preference);
  rir_status getFileSize(uint64_t& size, bool& rangesSupported);
  rir_status registerIntercept(IRirIntercept::InterceptType type, IRirIntercept* intercept);
  rir_status getLastError(ErrorStruct& error);

  FileDownloadManager* manager() { return manager_; }

 private:
  FileDownloadManager* manager_ = nullptr;
};

// Opens the engine log and creates the reference; 30 when it exists already.
rir_status createRIRLibRef(RIRLibraryStruct*& reference);
// -3 without a reference; 30 when the handle exists; -1 when it cannot be allocated.
rir_status createFileDownloader(RIRLibraryStruct*& reference, RIRFileDownloadHandle*& handle);
// Closes the download, deletes the handle and clears it; -3 for a null handle.
rir_status closeFileDownloader(RIRFileDownloadHandle*& handle);
// Closes the engine log (also for a null reference), deletes the reference; -3 for null.
rir_status closeRIRLibRef(RIRLibraryStruct*& reference);
