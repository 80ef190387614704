#include "package_manager/AssetKinds.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/UnzipHandler.h"
#include "platform/UniqueFd.h"
#include "platform/VolumeRoom.h"

namespace zubro::PackageDownloadManager {
namespace {

constexpr int32_t kTemporaryFolderKind = 18;  // "/tmp"
constexpr int kCopyAttempts = 4;
constexpr auto kCopyPause = std::chrono::milliseconds(100);

// An attached image shows its content read-only (the disk-image tool clears the write bits); its
// copy is the user's to change and remove again, as a copy off a read-only volume is.
void GiveOwnerWriteAccess(const std::string& root) {
  nftw(root.c_str(),
       [](const char* path, const struct stat* st, int type, struct FTW*) {
         if (type == FTW_D || type == FTW_DP || type == FTW_F) ::chmod(path, (st->st_mode & 07777) | S_IWUSR);
         return 0;
       },
       32, FTW_PHYS);
}

}  // namespace

// ---- ZIP ----

bool ZIPAsset::getNextAvailableFolderName(std::string&) { return false; }

bool ZIPAsset::unZipWithRetry(KivoUtils::UnzipHandler& handler, const std::string& zipPath,
                              const std::string& destination, int32_t attempts) {
  for (int32_t i = 0; i < attempts; ++i)
    if (handler.unzip(zipPath.c_str(), destination.c_str(), false, KivoUtils::UnzipHandler::kEntryMode)) return true;
  return false;
}

int32_t ZIPAsset::extract() {
  KivoUtils::UnzipHandler handler(nullptr);
  bytesShort_ = 0;
  if (operationFolder_ >= 0) {
    // The folder the client opened itself: whatever its path names by now is not looked at.
    for (int32_t i = 0; i < kUnzipAttempts; ++i)
      if (handler.unzipAt(assetLocalPath_.c_str(), operationFolder_, operationLocation_.c_str(), false,
                          KivoUtils::UnzipHandler::kEntryMode))
        return 0;
  } else if (unZipWithRetry(handler, assetLocalPath_, operationLocation_, kUnzipAttempts)) {
    return 0;
  }
  if (!handler.stoppedByFullDisk()) return 2;
  bytesShort_ = handler.bytesShort();
  return kExtractDiskFull;
}

bool ZIPAsset::getExtractionRoom(uint64_t& room) {
  room = 0;
  if (actions_.empty()) return true;
  kivo::platform::UniqueFd opened;
  const int folder = operationFolder_ >= 0
                         ? operationFolder_
                         : (opened = kivo::platform::UniqueFd(
                                ::open(operationLocation_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)))
                               .get();
  uint64_t freeBytes = 0, blockSize = 0;
  if (!kivo::platform::SpaceOfVolume(folder, freeBytes, blockSize)) return false;
  KivoUtils::UnzipHandler handler(nullptr);
  if (!handler.openZip(assetLocalPath_.c_str())) return false;
  // Every folder counts once, whether the archive lists it or only the paths of its entries pass it.
  std::set<std::string> folders;
  uint64_t files = 0;
  for (bool entry = handler.gotoFirstFile(); entry; entry = handler.gotoNextFile()) {
    KivoUtils::UZ_FileInfo info{};
    std::string name;
    if (!handler.getFileInfo(info) || !KivoUtils::UnzipHandler::ResolveEntryName(info.name, name)) return false;
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      folders.insert(name.substr(0, slash));
    }
    if (info.folder) {
      if (!name.empty()) folders.insert(name);
    } else {
      files = kivo::platform::AddedRoom(files, kivo::platform::RoomOfFile(info.uncompressedSize, blockSize));
    }
  }
  if (handler.walkFailed()) return false;
  room = files;
  for (size_t i = 0; i < folders.size(); ++i) room = kivo::platform::AddedRoom(room, blockSize);
  return true;
}

// ---- Disk image ----

bool DMGAsset::getExtractionRoom(uint64_t& room) {
  room = 0;
  return actions_.empty();
}

DMGAsset::~DMGAsset() {
  // An image found attached elsewhere belongs to whoever attached it.
  if (mounted_ && mountFlag_) KivoUtils::FileUtils::UnmountDmgAtPath(mountPath_);
}

int32_t DMGAsset::extract() {
  // The copy replaces the operation location by its path, which a folder handed over open must
  // not be reached by.
  if (operationFolder_ >= 0) return 2;
  if (!(mounted_ && mountFlag_)) {
    std::string folder, guid;
    if (!KivoUtils::FileUtils::GetDirectoryPath(kTemporaryFolderKind, folder) ||
        !KivoUtils::StringUtils::GUIDString(guid) || !KivoUtils::FileUtils::AppendPath(folder, guid))
      return 2;
    // The mount point is made here and now, private to this user: anything already at that name
    // (a folder, a file or a link planted there) is refused.
    if (::mkdir(folder.c_str(), 0700) != 0) return 2;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return 2;
    mountPoint_ = folder;
    mountFlag_ = true;
    mountPath_.clear();
    mounted_ = KivoUtils::FileUtils::MountDmgAtPath(assetLocalPath_, mountPoint_, mountPath_, true, mountFlag_);
    if (!mounted_ || !mountFlag_) {
      // Not attached at the new folder (not at all, or found attached elsewhere): there is nothing
      // to copy from it.
      ::rmdir(mountPoint_.c_str());
      return 2;
    }
  }
  return UtilCopySourceFolderToDestinationFolder(mountPath_, operationLocation_, false) ? 0 : 2;
}

bool UtilCopySourceFolderToDestinationFolder(const std::string& source, const std::string& destination,
                                             bool keepExisting) {
  bool isFolder = false;
  if (!KivoUtils::FileUtils::PathExists(source, isFolder) || !isFolder) return false;
  if (destination.empty()) return false;
  for (int attempt = 1; attempt <= kCopyAttempts; ++attempt) {
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (keepExisting) return false;
      GiveOwnerWriteAccess(destination);  // a copy that stopped halfway may hold read-only folders
      KivoUtils::FileUtils::DeleteDirectoryAtPath(destination, true, false, nullptr, true, true);
    }
    if (KivoUtils::FileUtils::CopyFileFromSourceToDestination(source, destination, false)) {
      GiveOwnerWriteAccess(destination);
      return true;
    }
    if (attempt < kCopyAttempts) std::this_thread::sleep_for(kCopyPause);
  }
  return false;
}

}  // namespace zubro::PackageDownloadManager
