/*
 * Puts a folder through a fixed chain of probe questions and stops at the first answer that rules
 * it out. The cheap existence and bundle checks come first, since the later questions about the
 * volume presuppose a real folder. A refusal sets the number and the result together through one
 * lambda.
 */
#include "InstallLocation.h"

#include "platform/FileSystemProbe.h"
#include "platform/Profile.h"
#include "platform/StandardFolders.h"

namespace kivo::ui {
namespace {

bool GetVolumeMountPoint(kivo::platform::FileSystemProbe& probe, const std::string& path, std::string& mountPoint) {
  if (path.empty() || path[0] != '/') return false;
  return probe.mountPoint(path, &mountPoint);
}

}  // namespace

bool IsInstallableLocation(kivo::platform::FileSystemProbe& probe, const std::string& path, std::string& errorNumber) {
  // On success errorNumber keeps whatever it held before, so callers go by the return value.
  if (path.empty()) return true;
  auto refuse = [&](const char* number) {
    errorNumber = number;
    return false;
  };
  if (!probe.isDirectory(path)) return refuse("7");
  if (probe.isPackage(path)) return refuse("7");
  std::string type;
  // A type the probe cannot read refuses nothing here; the checks below still decide.
  if (probe.fileSystemType(path, &type) && kivo::platform::IsNetworkFileSystemType(type)) return refuse("4");
  bool removable = false, writable = false, unmountable = false;
  const bool kindKnown = probe.volumeKind(path, &removable, &writable, &unmountable);
  // A volume of unknown kind is treated like an unfit one: only the home folder exempts it.
  if (!(kindKnown && !removable && writable && !unmountable)) {
    const std::string home = kivo::platform::CurrentHomeFolder();
    if (home.empty() || path.compare(0, home.size(), home) != 0) return refuse("3");
  }
  bool immutable = false;
  if (!probe.isImmutable(path, &immutable)) return refuse("7");
  if (immutable) return refuse("6");
  bool readOnly = false;
  if (!probe.isReadOnlyVolume(path, &readOnly)) return refuse("7");
  if (readOnly) return refuse("6");
  bool caseSensitive = false;
  if (!probe.isCaseSensitive(path, &caseSensitive)) return refuse("7");
  if (caseSensitive && kivo::platform::GetPlatformProfile().requireCaseInsensitive) return refuse("5");
  std::string mountPoint;
  if (GetVolumeMountPoint(probe, path, mountPoint) && mountPoint == path) return refuse("1");
  return true;
}

}  // namespace kivo::ui
