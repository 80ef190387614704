#pragma once
// A scripted package download behind package_manager/AssetDownloadSeam.h: while an instance is
// installed, every handle the workflow creates plays the same script. Each getCurrentProgress
// returns the next scripted snapshot (the last one repeats), each getCurrentError the error that
// belongs to that snapshot. Calls are recorded as lines ("create", "initialize <url>", "start",
// "resume", "close", "destroy", "preference").
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "package_manager/AssetDownloadSeam.h"

namespace wftest {

class ScriptedAssetDownload {
 public:
  struct Step {
    zubro::PackageDownloadManager::VEZProgressStruct progress;
    zubro::PackageDownloadManager::VEZErrorStruct error;
  };

  ScriptedAssetDownload();
  ~ScriptedAssetDownload();
  ScriptedAssetDownload(const ScriptedAssetDownload&) = delete;
  ScriptedAssetDownload& operator=(const ScriptedAssetDownload&) = delete;

  // A running snapshot with the percentage, or a final one (complete, or an error).
  static Step Running(int32_t percent);
  static Step Complete();
  static Step Failed(int32_t errorType, bool resumable, int32_t state);

  // Scripted answers.
  bool createFails = false;
  int32_t initializeResult = 0;
  int32_t startResult = 0;
  int32_t resumeResult = 0;
  int32_t closeResult = 0;
  std::vector<Step> steps;
  // Called by every startWorkflow with the last input (a test places the downloaded files there).
  std::function<void(const zubro::PackageDownloadManager::VEZAssetInfo&)> onStart;

  std::vector<std::string> calls() const;
  // Handles created and not destroyed.
  int liveHandles() const;
  // The input of the last initialize.
  zubro::PackageDownloadManager::VEZAssetInfo lastAsset() const;
  // The preferences of each initialize and setDownloadPreference, in order, as
  // "singleStream=1 useGreyspurDownload=1 urlAlreadyEncoded=1 proxy=USER:PASSWORD", followed by
  // " filesToConsoleUser=1" when that is set.
  std::vector<std::string> preferences() const;

 private:
  friend struct ScriptedAssetDownloadAccess;
  void record(const std::string& line);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> preferences_;
  size_t next_ = 0;
  int live_ = 0;
  zubro::PackageDownloadManager::VEZAssetInfo lastAsset_;
  const zubro::PackageDownloadManager::AssetDownloadFunctions* previous_;
};

}  // namespace wftest
