#pragma once
// The download engine as the package manager reaches it: the four flat functions and the operations
// of one engine download. The process uses the real engine; tests put a scripted engine in its place
// (while no FileDownloader exists).
#include <cstdint>

#include "download_engine/RIRTypes.h"

namespace zubro::PackageDownloadManager {

// One engine download (an RIRFileDownloadHandle of the real engine).
class EngineDownload {
 public:
  virtual ~EngineDownload() = default;
  virtual rir_status registerIntercept(IRirIntercept::InterceptType type, IRirIntercept* intercept) = 0;
  virtual rir_status initFileDownloader(const RIRInputStruct& input) = 0;
  virtual rir_status getFileSize(uint64_t& size, bool& rangesSupported) = 0;
  virtual rir_status startDownload() = 0;
  virtual rir_status pauseDownload() = 0;
  virtual rir_status resumeDownload() = 0;
  virtual rir_status closeDownloader() = 0;
  virtual rir_status getLastError(ErrorStruct& error) = 0;
  virtual rir_status setPreference(const RIRPrefStruct& preference) = 0;
};

// The engine's flat functions, with the same results.
class DownloadEngine {
 public:
  virtual ~DownloadEngine() = default;
  virtual rir_status createRIRLibRef(RIRLibraryStruct*& reference) = 0;
  virtual rir_status createFileDownloader(RIRLibraryStruct*& reference, EngineDownload*& download) = 0;
  virtual rir_status closeFileDownloader(EngineDownload*& download) = 0;
  virtual rir_status closeRIRLibRef(RIRLibraryStruct*& reference) = 0;

  // The engine in use: the real one unless a test set another.
  static DownloadEngine& current();
  // Null goes back to the real engine. Not owned; set it only while no FileDownloader exists.
  static void setForTesting(DownloadEngine* engine);
};

}  // namespace zubro::PackageDownloadManager
