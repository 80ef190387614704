#pragma once
// AssetBase: one asset of a package manifest, as the workflow states use it: where its bits and its
// validation data are, its size, where it was downloaded and where it goes, and its actions.
// AssetFactory turns an asset element of a manifest into an asset.
#include <cstdint>
#include <string>

namespace zubro::PackageDownloadManager {

class AssetBase {
 public:
  // executeActions results.
  enum ActionsResult : int32_t { kActionsDone = 0, kActionWorking = 1, kActionFailed = 2 };

  virtual int32_t getSequenceNumber() = 0;
  virtual std::string getAssetPath() = 0;
  virtual std::string getValidationDataPath() = 0;
  virtual bool initialize(const std::string& assetXML) = 0;
  virtual std::string getAssetLocalPath() = 0;
  virtual void setAssetRequiredPaths(const std::string& localPath, const std::string& operationLocation) = 0;
  virtual ~AssetBase() = default;
  // Runs the actions from where the last call stopped; reports the type and exit code of the last
  // action run.
  virtual int32_t executeActions(int32_t& actionType, int64_t& exitCode) = 0;
  virtual int64_t getAssetSize() = 0;
};

class AssetFactory {
 public:
  virtual ~AssetFactory() = default;
  // A new asset for the asset element, owned by the caller, or null when the element is rejected.
  virtual AssetBase* create(const std::string& assetXML, const std::string& cdnPath);
};

}  // namespace zubro::PackageDownloadManager
