// The install-location chooser: the system's folder panel, the rules for an install folder, the
// warning alert for an unsuitable one and the folder the page is told about.
#include <json/value.h>

#include "ErrorAlertTables.h"
#include "ViewMediatorLog.h"
#include "platform/DisplayWindows.h"
#include "platform/FileSystemProbe.h"
#include "platform/FolderPanel.h"
#include "platform/Profile.h"
#include "platform/Settings.h"
#include "platform/StandardFolders.h"
#include "ui/ViewMediatorUI.h"

namespace {
constexpr const char* kComponent = "ViewMediatorUI";

bool GetVolumeMountPoint(kivo::platform::FileSystemProbe& probe, const std::string& path, std::string& mountPoint) {
  if (path.empty() || path[0] != '/') return false;
  return probe.mountPoint(path, &mountPoint);
}

// The rules for an install folder, in order; the first failing one decides the error number.
bool IsInstallableFile(kivo::platform::FileSystemProbe& probe, const std::string& path, std::string& errorNumber) {
  auto refuse = [&](const char* number) {
    errorNumber = number;
    return false;
  };
  if (path.empty()) return refuse("7");
  if (!probe.isDirectory(path)) return refuse("7");
  if (probe.isPackage(path)) return refuse("7");
  std::string type;
  if (probe.fileSystemType(path, &type) && kivo::platform::IsNetworkFileSystemType(type)) return refuse("4");
  bool removable = false, writable = false, unmountable = false;
  const bool kindKnown = probe.volumeKind(path, &removable, &writable, &unmountable);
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

}  // namespace

void ViewMediatorUI::browseForFolder(std::string& path, std::string& errorNumber) {
  errorNumber = "0";
  kivo::platform::FolderPanel& panel = folderPanel != nullptr ? *folderPanel : kivo::platform::SystemFolderPanel();
  kivo::platform::FileSystemProbe& probe =
      fileSystemProbe != nullptr ? *fileSystemProbe : kivo::platform::SystemFileSystemProbe();
  const std::string title = getLocalizedString("Select");
  const std::string start =
      probe.isDirectory(path) ? path : kivo::platform::UnderSystemRoot("/Applications");
  // The panel is a dialog of the installer's window: the browser's window that the user asked from.
  const kivo::platform::DisplayWindow parent = kivo::platform::ApplicationWindowOf(browserPid());
  std::string chosen;
  switch (panel.chooseFolder(start, title, parent, &chosen)) {
    case kivo::platform::FolderChoice::Chosen:
      break;
    case kivo::platform::FolderChoice::Cancelled:
      return;  // the folder stays
    case kivo::platform::FolderChoice::Refused:
      // The folder stays, and the user is told that what they chose was not taken.
      errorNumber = kivo::ui::kPanelAnswerRefused;
      UILog(kivo::LOG_WARN, kComponent, "The folder panel's answer names no folder; the install folder stays.");
      return;
  }
  std::string number = "0";
  if (!IsInstallableFile(probe, chosen, number)) {
    errorNumber = number;
    UILog(kivo::LOG_DEBUG, kComponent, "The chosen install folder is not suitable (%s).", number.c_str());
    return;
  }
  path = chosen;
}

void ViewMediatorUI::showInstallLocationWarning(const std::string& errorNumber, bool& invalid) {
  const char* key = kivo::ui::InstallLocationWarningKey(errorNumber);
  invalid = key != nullptr;
  if (invalid) showWarningAlert(kivo::ui::kInstallLocationWarningTitle, key);
}

void ViewMediatorUI::showWarningAlert(const std::string& errorTitle, const std::string& errorType) {
  Json::Value o(Json::objectValue);
  o["errorTitle"] = errorTitle;
  o["errorType"] = errorType;
  sendJsonToView("showWarningAlert", o);
}

void ViewMediatorUI::handleLoadFileBrowser(const std::string& defaultPath) {
  std::string path = defaultPath;
  std::string errorNumber;
  browseForFolder(path, errorNumber);
  bool invalid = false;
  showInstallLocationWarning(errorNumber, invalid);
  Json::Value o(Json::objectValue);
  o["selectedPath"] = path;
  sendJsonToView("pathSelectedInFileBrowser", o);
}

void ViewMediatorUI::handleLocationChange(const std::string& installLocation) {
  std::string path = installLocation;
  std::string errorNumber;
  browseForFolder(path, errorNumber);
  bool invalid = false;
  showInstallLocationWarning(errorNumber, invalid);
  if (invalid) return;
  viewPathErrorState.installLocation = path;
  showPathErrorAlertFromState(viewPathErrorState, 1);
}
