#pragma once
// AssetGlobalData: the shared data of one package workflow: the client's input, the working paths,
// the progress and error records, the package's asset and its validator.
//
// The progress and error records are written by the manager thread and copied by clients at any
// time; both go through a small lock of their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/RIRTypes.h"
#include "package_manager/AssetBase.h"
#include "package_manager/VEZRecords.h"
#include "KivoUtils/ValidatorFactory.h"

namespace zubro::PackageDownloadManager {

class AssetGlobalData {
 public:
  // Where a type-0 workflow makes its working folders (under "/tmp").
  static constexpr int32_t kTemporaryFolderKind = 18;
  // Workflow types.
  static constexpr int32_t kTypeManifestURL = 0;
  static constexpr int32_t kTypeSingleFile = 1;
  static constexpr int32_t kTypeManifestText = 2;
  static constexpr int32_t kTypeManifestTextOverlapped = 3;

  AssetGlobalData();
  // Removes the working folder made for a type-0 run (without following links), then the asset and
  // the validator.
  ~AssetGlobalData();
  AssetGlobalData(const AssetGlobalData&) = delete;
  AssetGlobalData& operator=(const AssetGlobalData&) = delete;

  // 0, or -10 when the input is rejected (the data then stays uninitialised).
  int32_t initialize(const VEZInputStruct& input);
  static bool validateAssetInfo(const VEZAssetInfo& info);
  bool IsDataInitialized() const { return initialised; }

  // Sets the paths of a start. False when a folder could not be made; nothing is half set up then.
  // A type-0 run makes its private working folder at its first start and keeps it for later starts.
  bool setMetaDataForTheWorkflow();

  void updateProgressForState(int32_t state, int32_t percent, bool complete);
  void updateExtractionProgress(uint64_t bytes);
  void setTotalSize(uint64_t size);
  // The room of the progress record: known from now on.
  void setRoom(uint64_t extractionRoom, uint64_t downloadRoom);
  void setVEZState(int32_t state);
  void setError(const VEZErrorStruct& error);
  void clearError();
  VEZProgressStruct copyProgress() const;
  VEZErrorStruct copyError() const;
  // Calls the client's intercept with a copy of the record.
  void callIntercept(VEZInterceptType type);

  // The name of the file an asset's URL gives: the text after the last "/" of its path, or the
  // whole path when there is none, percent-decoded; never the query, the fragment or the segment's
  // parameters. False with an empty name when that gives no usable name (empty, "." or "..", or
  // holding "/" or a control character once decoded).
  static bool getFileNameFromURL(const std::string& url, std::string& name);
  // True without a check when the input asks for none; else the file's code signature must be the
  // maker's.
  bool validateAssetSignature(bool);

  // Test seams: the factory of the manifest's assets (not owned; null: the built-in one) and the
  // source of working-folder names.
  void setAssetFactory(AssetFactory* factory) { assetFactoryOverride_ = factory; }
  AssetFactory& assetFactory() { return assetFactoryOverride_ ? *assetFactoryOverride_ : assetFactory_; }
  void setGUIDSource(std::function<bool(std::string&)> source) { guidSource_ = std::move(source); }
  const std::vector<std::string>& workingFoldersMade() const { return workingFoldersMade_; }

  int32_t accumulatedPercentage = 0;
  bool initialised = false;
  bool roomAsked = false;  // the room of the asset and its downloads was worked out (or could not be)
  int64_t extendedErrorCode = 0;
  VEZAssetInfo assetInfo;
  RIRPrefStruct preferences;
  std::string baseURL;
  std::string workingFolder;
  std::string manifestURL;
  std::string manifestVersion;
  std::string manifestFilePath;
  std::string manifestXML;
  std::string validationDataURL;
  std::string validationFilePath;
  std::string assetURL;
  std::string headCallURL;
  std::string assetFileName;
  std::string assetLocalPath;
  KivoUtils::ValidatorFactory validatorFactory;
  KivoUtils::ValidatorBase* validator = nullptr;  // owned
  AssetBase* asset = nullptr;                     // owned

 private:
  bool makeWorkingFolder();
  // True, with workingFolder set to it, when the folder is a folder of this process's user (made
  // afresh, private, when nothing is there).
  bool ownPrivateFolder(const std::string& folder);

  mutable std::mutex recordMutex_;
  VEZProgressStruct progress_;
  VEZErrorStruct error_;
  AssetFactory assetFactory_;
  AssetFactory* assetFactoryOverride_ = nullptr;
  std::function<bool(std::string&)> guidSource_;
  std::vector<std::string> workingFoldersMade_;
};

}  // namespace zubro::PackageDownloadManager
