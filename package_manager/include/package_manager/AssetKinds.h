#pragma once
// The asset kinds of a package manifest: a binary asset (never extracted), a ZIP asset (unzipped into
// the operation location) and a disk-image asset (mounted, and its content copied to the operation
// location, which it replaces).
#include <cstdint>
#include <string>

#include "package_manager/AssetBase.h"

namespace KivoUtils {
class UnzipHandler;
}

namespace zubro::PackageDownloadManager {

class BinaryAsset : public AssetBase {
 public:
  BinaryAsset() : AssetBase(kAssetTypeBinary) {}
  ~BinaryAsset() override = default;
};

class CompressedAssetBase : public AssetBase {
 public:
  // extract results: 0 done, 1 still working, 2 failed, 3 failed because the volume is full.
  static constexpr int32_t kExtractDiskFull = 3;
  virtual int32_t extract() = 0;
  // After an extract that gave kExtractDiskFull: how many bytes more free space it needed, when
  // known (0 otherwise).
  uint64_t bytesShort() const { return bytesShort_; }

 protected:
  explicit CompressedAssetBase(AssetType type) : AssetBase(type) {}
  uint64_t bytesShort_ = 0;
};

class ZIPAsset : public CompressedAssetBase {
 public:
  static constexpr int32_t kUnzipAttempts = 3;

  ZIPAsset() : CompressedAssetBase(kAssetTypeZIP) {}
  ~ZIPAsset() override = default;
  // Unzips the downloaded file into the operation location (through its descriptor when the
  // client handed it open): 0, or 2 after three failed attempts (kExtractDiskFull when the last one
  // stopped at a full volume).
  int32_t extract() override;
  // What its entries declare, each file its size in whole blocks of the operation location's volume
  // and each folder the entries make there one block (0 when it has no action to unpack it). False
  // when the archive's directory or an entry's name cannot be used, or the volume cannot be asked.
  bool getExtractionRoom(uint64_t& room) override;
  // Leaves the name unchanged and returns false.
  virtual bool getNextAvailableFolderName(std::string& name);
  // Up to `attempts` unzips of the whole archive, one right after the other; true at the first
  // success.
  static bool unZipWithRetry(KivoUtils::UnzipHandler& handler, const std::string& zipPath,
                             const std::string& destination, int32_t attempts);
};

class DMGAsset : public CompressedAssetBase {
 public:
  DMGAsset() : CompressedAssetBase(kAssetTypeDMG) {}
  // Detaches the image when this asset attached it.
  ~DMGAsset() override;
  // Attaches the image at a new private folder "/tmp/<GUID>" and replaces the operation location
  // with a copy of the image's root folder: 0, or 2 when the image cannot be attached there or the
  // copy fails, or when the client handed the operation location open (the copy replaces it by its
  // path). The image stays attached until the asset is destroyed.
  int32_t extract() override;
  // Not known before the image is attached: false when it has an action to copy it.
  bool getExtractionRoom(uint64_t& room) override;
  bool isMounted() const { return mounted_; }
  const std::string& getMountPath() const { return mountPath_; }

 private:
  bool mounted_ = false;
  bool mountFlag_ = true;  // whether this asset attached the image (not found attached elsewhere)
  std::string mountPath_;
  std::string mountPoint_;
};

// Replaces `destination` with a copy of the folder `source` (links copied as links). With
// `keepExisting` an existing destination folder makes it fail instead. Up to four attempts, 100 ms
// apart.
bool UtilCopySourceFolderToDestinationFolder(const std::string& source, const std::string& destination,
                                             bool keepExisting);

}  // namespace zubro::PackageDownloadManager
