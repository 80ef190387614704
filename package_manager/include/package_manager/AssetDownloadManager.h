#pragma once
// AssetDownloadManager: the engine behind one AssetDownloadHandle. It owns the workflow's shared
// data, the state sequences, the manager thread that runs one state per tick under the workflow
// lock, the engine client and the extractor, and serves the client's operations.
#include <atomic>
#include <cstdint>
#include <memory>

#include "KivoUtils/EventUtils.h"
#include "KivoUtils/NativeCriticalSection.h"
#include "KivoUtils/NativeThread.h"
#include "package_manager/AssetGlobalData.h"
#include "package_manager/FileDownloader.h"
#include "package_manager/FileExtractManager.h"
#include "package_manager/WorkflowStates.h"

namespace zubro::PackageDownloadManager {

class AssetDownloadManager {
 public:
  enum VEZClientAction : int32_t { kActionPause = 0, kActionResume = 1, kActionCancel = 2 };
  // Operation results.
  static constexpr int32_t kOK = 0;
  static constexpr int32_t kFailure = -1;
  static constexpr int32_t kWrongState = 30;
  static constexpr int32_t kNotInitialised = -40;
  static constexpr int32_t kInputRejected = -10;
  // Time between two states of the manager thread.
  static constexpr int32_t kTickMilliseconds = 100;

  AssetDownloadManager();
  // Closes the workflow, waits for the manager thread and releases the engine download.
  ~AssetDownloadManager();
  AssetDownloadManager(const AssetDownloadManager&) = delete;
  AssetDownloadManager& operator=(const AssetDownloadManager&) = delete;

  int32_t initialize(const VEZInputStruct& input);
  int32_t startWorkflow();
  int32_t closeWorkflow();
  int32_t resumeWorkflow();
  int32_t setDownloadPreference(const RIRPrefStruct& preference);
  int32_t getCurrentProgress(VEZProgressStruct& progress) const;
  int32_t getCurrentError(VEZErrorStruct& error) const;

  // Used by the states.
  AssetGlobalData& getAssetGlobalData() { return data_; }
  StateExecutor& getStateExecutor() { return executor_; }
  FileDownloader& getFileDownloader() { return downloader_; }
  FileExtractManager& getFileExtractManager() { return *extractor_; }
  void handleDownloadError();
  void setVEZInErrorState(VEZErrorStruct error, bool withExtendedCode);
  void doCompleteWorkForWorkflow() {}
  int32_t getState() const { return state_.load(); }

  // Tests shorten the tick.
  static void setTickMillisecondsForTesting(int32_t milliseconds);
  // Manager threads of the process that are running (for tests).
  static int32_t runningManagerThreads();

 private:
  static void ManagerThreadProc(void* self);
  void runManagerThread(uint64_t generation);
  void setState(int32_t state);
  void handleClientAction(VEZClientAction action);
  int32_t closeLocked();
  void joinManagerThread();

  AssetGlobalData data_;
  VEZWorkflowGenerator generator_;
  KivoUtils::NativeThread thread_;
  bool threadStarted_ = false;
  StateExecutor executor_;
  FileDownloader downloader_;
  std::unique_ptr<FileExtractManager> extractor_;
  std::atomic<int32_t> state_{IDLE};
  KivoUtils::NativeCriticalSection lock_;
  // A start makes a new generation; a manager thread of an older one ends at its next tick.
  std::atomic<uint64_t> generation_{0};
  KivoUtils::Kivo_Event_t wake_ = nullptr;
};

}  // namespace zubro::PackageDownloadManager
