#pragma once
// KivoUtils::FileUtils: static helpers for folders, paths and file contents.
#include <cstdint>
#include <string>

#if __has_include("KivoUtils/StringUtils.h")
#include "KivoUtils/StringUtils.h"
#define KIVO_FILEUTILS_HAS_PACKAGE_VERSION 1
#endif

namespace KivoUtils {

class FileUtils {
 public:
  // Folder kinds of GetDirectoryPath. The numbers are the interface: callers pass numbers.
  // Valid kinds: 0, 2, 3, 9, 10, 11, 13, 14, 16 to 45. Invalid: 1, 4 to 8, 12, 15, above 45.
  using PathType = int32_t;

  // ---- Folder kinds ----
  // Maps a folder kind to an absolute folder path. On failure `path` is left as passed. Logs nothing.
  static bool GetDirectoryPath(PathType kind, std::string& path, void* logger = nullptr);

  // ---- File paths and contents ----

  // ---- Directories, copies and guarded deletion ----

  // ---- Disk images and bundle versions ----
  // Disk images are attached and detached by the disk-image tool (kivo/DiskImageTool.h); mount
  // points are real paths ("/Volumes/..." lies under the system root).

  // Attaches the image read-only at the mount point; when that fails, finds where the image is
  // already attached. True when a mounted path was found; mountedHere tells whether this call
  // attached it. `unused` is not read.
  static bool MountDmgAtPath(const std::string& dmgPath, const std::string& mountPoint,
                             std::string& mountedPath, bool unused, bool& mountedHere,
                             void* logger = nullptr);
  // Detaches the image attached at the mount path.
  static bool UnmountDmgAtPath(const std::string& mountPath, void* logger = nullptr);
  // The image attached at a mount point or device entry.
  static bool GetDmgPathFromMountPath(const std::string& mountPathOrDevice, std::string& dmgPath);
  // The location a translocated application was moved from. This platform does not translocate
  // applications: always false, and callers use the path they have.
  static bool GetMountPathForTranslocatedApp(const std::string& path, std::string& originalPath);
  // The image, and the volume, from which the running installer was started.
  static bool GetSelfDmgPath(const std::string& sourceFolder, std::string& dmgPath,
                             std::string& volumePath);
  // The image's XML property list, found through its 512-byte trailer.
  static bool GetEmbeddedDataFromDMG(const std::string& dmgPath, std::string& data);
#ifdef KIVO_FILEUTILS_HAS_PACKAGE_VERSION
  // "CFBundleVersion" of a library's "__info_plist" section (Mach-O, or ELF for the stand-ins).
  static bool GetDynamicLibraryVersion(const std::string& libraryPath,
                                       StringUtils::PackageVersion& version,
                                       void* logger = nullptr);
  static bool GetUniversalDynamicLibraryVersion(const std::string& libraryPath,
                                                StringUtils::PackageVersion& version,
                                                void* logger = nullptr);
#endif
  // "CFBundleShortVersionString" of the bundle's Contents/Info.plist.
  static bool getApplicationVersion(std::string bundlePath, std::string& version);
};

// Scoped switch of the effective user id to the console user's (see FileUtils.cpp).
class SwitchToLoginUser {
 public:
  SwitchToLoginUser();
  ~SwitchToLoginUser();
  SwitchToLoginUser(const SwitchToLoginUser&) = delete;
  SwitchToLoginUser& operator=(const SwitchToLoginUser&) = delete;
  // False when the switch was needed and failed: the caller must not act as the console user.
  bool ok() const { return ok_; }

 private:
  int32_t savedEuid_ = -1;
  bool ok_ = true;
};

}  // namespace KivoUtils
