#pragma once
// FWBSUtilsMac: where the installer lies, the package description embedded in its disk image,
// user alerts that also work without a window, free space and the screen scale.
// Log component "FWBSUtilsMac".
#include <cstdint>
#include <string>

class FWBSUtilsMac {
 public:
  // The installer location (folder kind 19), or where a translocated installer really lies.
  static bool getSelfAppPath(std::string& path);
  // The folder that holds the installer bundle.
  static bool getCurrentAppDirectory(std::string& folder);
  // The package description that an administrator embedded in the disk image holding the
  // installer: the Base64 text under "<key>PackageData</key>" of the image's property list,
  // decoded. False when the installer is not on a disk image or the image has none.
  static bool getEmbeddedPackageData(const std::string& installerLocation, std::string& packageData);
  // Silent: the message and a line feed on standard output. Otherwise a modal alert headed "Error".
  static void showErrorAlert(bool silent, const std::string& message);
  // Free bytes for unprivileged users on the file system of `path`; false (and `freeBytes` as it
  // was) when the file system cannot be queried.
  static bool hasFreeSpace(const std::string& path, uint64_t requiredBytes, uint64_t& freeBytes);
  // Deletes the folder that holds the running bundle when the bundle is a temporary copy of the
  // installer: exactly "/tmp/<GUID>/<bundle name>", the GUID folder a real folder of this user with
  // no access for others. True when it was deleted.
  static bool deleteOwnTempCopy();
  // 1.0 on a standard screen, 2.0 on a double-density one.
  static float getScreenScaleFactor();
};
