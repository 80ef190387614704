// The install-location chooser: the system's folder panel, the rules for an install folder, the
// warning alert for an unsuitable one and the folder the page is told about.
#include <json/value.h>

#include "ErrorAlertTables.h"
#include "InstallLocation.h"
#include "ViewMediatorLog.h"
#include "platform/DisplayWindows.h"
#include "platform/FileSystemProbe.h"
#include "platform/FolderPanel.h"
#include "platform/Settings.h"
#include "platform/StandardFolders.h"
#include "ui/ViewMediatorUI.h"

namespace {
constexpr const char* kComponent = "ViewMediatorUI";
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
  // The panel returns a folder; an empty answer is none, refused as "7".
  if (chosen.empty()) number = "7";
  if (chosen.empty() || !kivo::ui::IsInstallableLocation(probe, chosen, number)) {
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
