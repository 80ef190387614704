// ViewMediatorBase: the bundle's resources in the temporary folder, the page's resource path map,
// and the rights of the shared folder that holds the icons folders.
#include <string>

#include "KivoUtils/FileUtils.h"
#include "ResourceFiles.h"
#include "ui/ViewMediatorBase.h"

using KivoUtils::FileUtils;
using ui_internal::Join;

namespace {

struct ResourceEntry {
  const char* key;
  const char* subfolder;
  const char* standard;
  const char* high;  // on a screen with a scale factor above 1
};

// The page's resources, in the order they are entered.
constexpr ResourceEntry kResources[] = {
    {"mainhtml", "", "main.html", "main.html"},
    {"contenthtml", "", "content.html", "content.html"},
    {"dropdownsvg", "images", "dropdown.svg", "dropdown.svg"},
    {"folderopen", "images", "folder-open.svg", "folder-open.svg"},
    {"zubrologo", "images", "zubrologo.svg", "zubrologo.svg"},
    {"alert", "images", "alert.svg", "alert.svg"},
    {"appIcon", "images", "appIcon.png", "appIcon2x.png"},
    {"productIcon", "images", "productIcon.png", "productIcon2x.png"},
    {"nbIcon", "images", "nbIcon.png", "nbIcon2x.png"},
    {"cancelButton", "images", "cancelButton.png", "cancelButton2x.png"},
    {"errorIcon", "images", "errorIcon.png", "errorIcon2x.png"},
    {"checkEmpty", "images", "checkEmpty.png", "checkEmpty2x.png"},
    {"checkFull", "images", "checkFull.png", "checkFull2x.png"},
    {"dropdown", "images", "dropdown.png", "dropdown2x.png"},
    {"spinner", "images", "spinner.gif", "spinner2x.gif"},
    {"transparent", "images", "transparent.gif", "transparent.gif"},
};

}  // namespace

void ViewMediatorBase::loadResources() {
  copyBundleResources();
  buildResourcePathMap();
  prepareResources();
}

void ViewMediatorBase::copyBundleResources() {
  const std::string temp = getTempResourcesPath();
  std::string bundle;
  if (FileUtils::GetDirectoryPath(19, bundle) && !bundle.empty()) {
    // A missing page shows up later as the page's load error.
    (void)FileUtils::utilCopySrcFolderToDstFolder(Join(Join(bundle, "Contents"), "Resources"), temp);
  }
  if (mode != 5) return;
  const std::string preserve = Join(temp, "preserve");
  const std::string images = Join(temp, "images");
  (void)FileUtils::CreateDirectoryAtPathEx(preserve);
  for (const char* name : {"appIcon.png", "appIcon2x.png"}) {
    (void)FileUtils::CopyFileFromSourceToDestination(Join(images, name), Join(preserve, name), false);
  }
}

void ViewMediatorBase::addResourcePath(const std::string& fileName, const std::string& subfolder,
                                       const std::string& key) {
  std::string path = getTempResourcesPath();
  if (!subfolder.empty()) path = Join(path, subfolder);
  resourcePathMap[key] = Join(path, fileName);
}

void ViewMediatorBase::buildResourcePathMap() {
  for (const ResourceEntry& entry : kResources) {
    addResourcePath(isHighDpi ? entry.high : entry.standard, entry.subfolder, entry.key);
  }
}

bool ViewMediatorBase::setSharedFolderPermissions() {
  std::string shared;
  if (!FileUtils::GetDirectoryPath(25, shared) || shared.empty()) return false;
  // Readable by every user, writable only by whoever made each item: the icons folders hold the
  // product configuration that uninstall and update read back, and the carousel the page shows.
  // The walk goes through descriptors from the shared folder down, never again through its path,
  // and leaves alone whatever another user owns there.
  return ui_internal::SetTreeRightsBelow(shared, "Installer");
}
