#pragma once
// AssetBase: one asset of a package manifest, read from its asset element:
//
//   <asset><asset_type>BINARY|ZIP|DMG</asset_type>
//     <validation_data_rel_url>..</validation_data_rel_url> or <validation_urls><type2>..</type2>
//       <type1>..</type1></validation_urls> or <validation_data>..</validation_data>
//     <asset_rel_path>..</asset_rel_path> or <asset_path>..</asset_path>
//     <sequence_no>1</sequence_no><asset_size>1234</asset_size>
//     <actions><action>..</action>...</actions></asset>
//
// It knows where its bits and its validation data are, its size, where it was downloaded and where
// it goes, and runs its actions in ascending order of their sequence numbers (compared unsigned, so
// -1 runs last). AssetFactory turns an asset element into an asset of the named kind.
#include <cstdint>
#include <map>
#include <string>

#include "package_manager/ActionBase.h"

namespace zubro::PackageDownloadManager {

enum AssetType : int32_t {
  kAssetTypeUnknown = 0,
  kAssetTypeBinary = 2,
  kAssetTypeDMG = 3,
  kAssetTypeZIP = 4,
};

class AssetBase {
 public:
  // executeActions results.
  enum ActionsResult : int32_t { kActionsDone = 0, kActionWorking = 1, kActionFailed = 2 };

  virtual int32_t getSequenceNumber() { return sequenceNumber_; }
  virtual std::string getAssetPath() { return assetPath_; }
  virtual std::string getValidationDataPath() { return validationDataPath_; }
  // Reads the element; false when it is rejected.
  virtual bool initialize(const std::string& assetXML);
  virtual std::string getAssetLocalPath() { return assetLocalPath_; }
  virtual void setAssetRequiredPaths(const std::string& localPath, const std::string& operationLocation);
  // Destroys the actions.
  virtual ~AssetBase();
  // Runs the actions from where the last call stopped; reports the type and exit code of the last
  // action run.
  virtual int32_t executeActions(int32_t& actionType, int64_t& exitCode);
  virtual int64_t getAssetSize() { return assetSize_; }
  // Once the asset is downloaded: the room its actions will write in the operation location,
  // counted in whole blocks of that folder's volume. 0 for an asset they do not unpack (this one);
  // false when it cannot be told.
  virtual bool getExtractionRoom(uint64_t& room);

  void setCdnPath(const std::string& cdnPath) { cdnPath_ = cdnPath; }
  void clearActionData();
  AssetType getAssetType() const { return assetType_; }
  const std::string& getOperationLocation() const { return operationLocation_; }
  // The operation location already open (not owned; -1: reached by its path).
  void setOperationFolder(int folder) { operationFolder_ = folder; }
  size_t getActionCount() const { return actions_.size(); }

  // An absolute asset address moved to "https": on the plain content-delivery host to the secure
  // host, on the staging host to the same host (the hosts are deployment settings). Any other
  // address, and one already using "https", is returned unchanged.
  static std::string RewriteAssetHost(const std::string& url);

  AssetBase(const AssetBase&) = delete;
  AssetBase& operator=(const AssetBase&) = delete;

 protected:
  explicit AssetBase(AssetType type = kAssetTypeUnknown) : assetType_(type) {}

  using ActionMap = std::map<uint32_t, ActionBase*>;

  int32_t sequenceNumber_ = 0;
  ActionMap actions_;
  ActionMap::iterator cursor_;
  bool cursorValid_ = false;
  AssetType assetType_;
  std::string cdnPath_;
  std::string assetPath_;
  std::string validationDataPath_;
  int64_t assetSize_ = 0;
  ActionFactory actionFactory_;
  std::string assetLocalPath_;
  std::string operationLocation_;
  int operationFolder_ = -1;
};

class AssetFactory {
 public:
  virtual ~AssetFactory() = default;
  // A new asset for the asset element, owned by the caller, or null when the element is rejected.
  virtual AssetBase* create(const std::string& assetXML, const std::string& cdnPath);
};

}  // namespace zubro::PackageDownloadManager
