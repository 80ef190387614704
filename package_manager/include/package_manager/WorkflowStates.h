#pragma once
// The state sequences of the package workflow types (VEZWorkflowGenerator), the walk through the
// chosen one (StateExecutor) and the handlers that run one state per call (VEZWorkflowManager).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zubro::PackageDownloadManager {

class AssetDownloadManager;

// States of a package workflow.
enum VEZWorkflowState : int32_t {
  kStatePackageManifestDownload = 0,
  kStateAssetManifestParsing = 1,
  kStateAssetValidationDownload = 2,
  kStateAssetValidationParsing = 3,
  kStateCheckDownloadedAssetBits = 4,
  kStateStartOverlappedExtraction = 5,
  kStateAssetBitsDownload = 6,
  kStateCloseOverlappedExtraction = 7,
  kStateAssetSignatureValidation = 8,
  kStateExecutionOfAsset = 9,
  kStateComplete = 10,
};

class WorkflowGeneratorBase {
 public:
  virtual ~WorkflowGeneratorBase() = default;
  // True when the context is not null.
  virtual bool generateWorkflow(void* context);
  std::vector<int32_t>& getStateMachineForExecution() { return sequence_; }

 protected:
  std::vector<int32_t> sequence_;
};

class VEZWorkflowGenerator : public WorkflowGeneratorBase {
 public:
  VEZWorkflowGenerator();
  // The context is the AssetDownloadManager; its workflow type chooses the sequence (an unknown
  // type: an empty one).
  bool generateWorkflow(void* context) override;

 private:
  std::map<int32_t, std::vector<int32_t>> sequences_;
};

class WorkflowManagerBase {
 public:
  virtual ~WorkflowManagerBase() = default;
  virtual void execute(int32_t state, void* context);
};

class VEZWorkflowManager : public WorkflowManagerBase {
 public:
  void execute(int32_t state, void* context) override;
  int32_t getCurrentState() const { return currentState_; }

 private:
  void handlePackageManifestDownload();
  void handleAssetManifestParsing();
  void handleAssetValidationDownload();
  void handleAssetValidationParsing();
  void handleCheckDownloadedAssetBits();
  void handleStartOverlappedExtraction();
  void handleAssetBitsDownload();
  void handleCloseOverlappedExtraction();
  void handleAssetSignatureValidation();
  void handleExecutionOfAsset();

  // The shared pattern of states 0, 2 and 6.
  void runDownloadState();
  bool prepareDownload();
  // Asset bits only: the engine has found the file's size on the server, and it is not the size of
  // the validation data.
  bool assetSizeDiffersFromValidation();
  bool handleDownloadOfFile();
  // The engine stopped the file at the size limit of the download's preferences: the file is
  // refused as unusable data, as its reader refuses a larger one, and its partial copy goes.
  void refuseOversizedFile();
  void updateVEZProgress(int32_t percent);
  bool parseAssetInfoFromManifest();
  bool parseValidationInfoForAsset();
  void doStateCompleteWork();

  int32_t currentState_ = -1;
  AssetDownloadManager* manager_ = nullptr;
};

class StateExecutor {
 public:
  static constexpr int32_t kEndOfSequence = 1;

  explicit StateExecutor(WorkflowGeneratorBase* generator) : generator_(generator) {}
  // 0 after running the state at the position; 1 at the end of the sequence; 0 for a null manager.
  int32_t execute(WorkflowManagerBase* manager, void* context);
  void moveToNextStateForOutput(int32_t) { ++position_; }
  // 0 with the state at the position; 1 at the end.
  int32_t getCurrentState(int32_t& state) const;
  uint32_t getPosition() const { return position_; }

 private:
  uint32_t position_ = 0;
  WorkflowGeneratorBase* generator_;
};

}  // namespace zubro::PackageDownloadManager
