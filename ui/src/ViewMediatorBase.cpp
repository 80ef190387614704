// ViewMediatorBase: messages to the gateway, the temporary resources folder, the icons folders and
// the mode-specific resource preparation. The bundle's resources, the resource path map and the
// shared folder's rights are in ViewMediatorResources.cpp.
#include "ui/ViewMediatorBase.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/UnzipHandler.h"
#include "ResourceFiles.h"
#include "ViewMediatorLog.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/MessageGateway.h"

using KivoUtils::FileUtils;
using ui_internal::HasNoLinkBelow;
using ui_internal::HasOnlyOwnFoldersBelow;
using ui_internal::IsBelow;
using ui_internal::IsPlainName;
using ui_internal::IsRealFolder;
using ui_internal::IsSafeRelativePath;
using ui_internal::Join;
using ui_internal::MakeOwnFoldersBelow;

namespace {

constexpr const char* kComponent = "ViewMediatorBase";
constexpr const char* kCopyFailed = "Failed to copy %s to %s";
constexpr const char* kNoAppDirectory = "Failed to get current application directory path.";
constexpr const char* kNoSharedFolder = "Failed to get shared file path.";
constexpr const char* kNotOwnFolder = "%s may have been changed by another user; not used";

// Icon size names of the metadata's icon maps, in order.
const char* const kIconSizes[] = {"Size20x19", "Size32x32", "Size44x42", "Size64x64", "Size88x84", "Size176x168"};

std::mutex gTempMutex;
std::string gTempPath;  // the run's temporary resources folder once made

bool SharedFolder(std::string& folder) {
  folder.clear();
  return FileUtils::GetDirectoryPath(25, folder) && !folder.empty();
}

// A path below the shared folder may be read or written only when no link lies on its way there
// and every folder on it, the shared folder included, is this process's user's or root's and open
// to nobody else for writing: the shared folder lies in a folder every user may write to, so another
// user may have made it (or a level below) first, and could swap what lies in it between a check
// and a use. Other paths (the temporary folder, the application folder) are the run's own.
bool SafeToUse(const std::string& path) {
  if (path.empty()) return false;
  std::string shared;
  if (!SharedFolder(shared) || !IsBelow(shared, path)) return true;
  if (HasOnlyOwnFoldersBelow(shared, path)) return true;
  UILog(kivo::LOG_WARN, kComponent, kNotOwnFolder, path.c_str());
  return false;
}

// Creates a missing folder below the shared folder level by level, each level checked as SafeToUse
// checks it before anything is made in it; elsewhere as any folder.
bool MakeFolder(const std::string& folder) {
  std::string shared;
  if (!SharedFolder(shared) || !IsBelow(shared, folder)) return FileUtils::CreateDirectoryAtPathEx(folder);
  std::string above = shared;
  if (!FileUtils::GetParentDirectory(above) || !FileUtils::CreateDirectoryAtPathEx(above)) return false;
  if (MakeOwnFoldersBelow(shared, folder)) return true;
  UILog(kivo::LOG_WARN, kComponent, kNotOwnFolder, folder.c_str());
  return false;
}

// The folder that will hold `destination` is made first when the copy lands below the shared
// folder, so that no level of it is made by the copy after the checks.
bool ReadyDestination(const std::string& destination) {
  std::string shared;
  if (!SharedFolder(shared) || !IsBelow(shared, destination) || destination == shared) {
    return SafeToUse(destination);
  }
  std::string parent = destination;
  return FileUtils::GetParentDirectory(parent) && MakeFolder(parent) && SafeToUse(destination);
}

bool FileExists(const std::string& path) {
  bool isFolder = false;
  return FileUtils::PathExists(path, isFolder) && !isFolder;
}

// Copies one file (overwrite as asked); the caller logs.
bool CopyFile(const std::string& source, const std::string& destination, bool overwrite) {
  if (!SafeToUse(source) || !ReadyDestination(destination)) return false;
  return FileUtils::CopyFileFromSourceToDestination(source, destination, overwrite);
}

// Copies the contents of one folder into another (created when missing), logging a failure.
bool CopyFolderLogged(const std::string& source, const std::string& destination) {
  const bool ok = !source.empty() && !destination.empty() && SafeToUse(source) && ReadyDestination(destination) &&
                  FileUtils::utilCopySrcFolderToDstFolder(source, destination);
  if (!ok) UILog(kivo::LOG_INFO, kComponent, kCopyFailed, source.c_str(), destination.c_str());
  return ok;
}

// Creates a folder when missing; below the shared folder only where no link leads elsewhere.
bool EnsureFolder(const std::string& folder) {
  if (folder.empty() || !SafeToUse(folder)) return false;
  bool isFolder = false;
  if (FileUtils::PathExists(folder, isFolder) && isFolder) return true;
  return MakeFolder(folder);
}

// Nothing at all at the path, not even a link.
bool Missing(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string IconOf(const std::map<std::string, std::string>& icons, const char* size) {
  const auto it = icons.find(size);
  return it == icons.end() ? std::string() : it->second;
}

}  // namespace

ViewMediatorBase::ViewMediatorBase(MessageGateway* gateway, ConfigXml* config, int32_t mode,
                                   AnalyticsManager* analytics, ESDMetaData* metaData)
    : gateway(gateway),
      config(config),
      metaData(metaData),
      mode(mode),
      analytics(analytics),
      isHighDpi(FWBSUtilsMac::getScreenScaleFactor() > 1.0f) {}

// ---- Messages ----

// Replaces the text from `from` up to the first byte of `stops` (or the end) with "****".
static size_t MaskFrom(std::string& text, size_t from, const char* stops) {
  size_t end = text.find_first_of(stops, from);
  if (end == std::string::npos) end = text.size();
  if (end == from) return from;
  text.replace(from, end - from, "****");
  return from + 4;
}
// ---- Masking ----

std::string ViewMediatorBase::MaskSecrets(const std::string& input) {
  std::string text = input;
  // <name>value</name>
  for (const char* name : {"password", "proxyPassword", "deviceToken", "code"}) {
    const std::string open = std::string("<") + name + ">";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
      at = MaskFrom(text, at + open.size(), "<");
    }
    // "name":"value" (JSON, spaces allowed after the colon)
    const std::string member = std::string("\"") + name + "\"";
    for (size_t at = text.find(member); at != std::string::npos; at = text.find(member, at + 1)) {
      size_t p = at + member.size();
      while (p < text.size() && (text[p] == ' ' || text[p] == ':')) ++p;
      if (p >= text.size() || text[p] != '"') continue;
      size_t end = p + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end, text.size());
      if (end > p + 1) text.replace(p + 1, end - p - 1, "****");
    }
  }
  // name=value in addresses, up to '&', '#', a quote, a blank or '<'.
  for (const char* name : {"device_token=", "code=", "access_token=", "state="}) {
    const std::string key = name;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      at = MaskFrom(text, at + key.size(), "&#\"' <");
    }
  }
  return text;
}

void ViewMediatorBase::sendMessageToGateway(int32_t target, const std::string& name, const std::string& data) {
  UILog(kivo::LOG_DEBUG, kComponent, "Send message to message gateway. Message: '%s' MessageData: '%s'",
        name.c_str(), MaskSecrets(data).c_str());
  if (gateway != nullptr) gateway->postMessage(target, name, data);
}

void ViewMediatorBase::sendKeyValue(int32_t target, const std::string& name, const std::string& key,
                                    const std::string& value) {
  std::string data;
  FWBSUtils::createMessageData(data, key, value);
  sendMessageToGateway(target, name, data);
}

// ---- Folders ----

std::string ViewMediatorBase::getTempResourcesPath() {
  std::lock_guard<std::mutex> lock(gTempMutex);
  if (gTempPath.empty()) {
    std::string folder;
    std::string guid;
    KivoUtils::StringUtils::GUIDString(guid);
    if (!FileUtils::GetDirectoryPath(18, folder)) folder = "/tmp";
    folder = Join(folder, guid);
    // Exclusively and private: the page and its resources are read from here.
    if (guid.empty() || !ui_internal::MakePrivateFolder(folder)) {
      UILog(kivo::LOG_WARN, kComponent, "Failed to create resources directory in temp.");
      throw std::runtime_error("Failed to create resources directory in temp.");
    }
    gTempPath = folder;
  }
  return gTempPath;
}

void ViewMediatorBase::deleteTempResources() {
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(gTempMutex);
    folder.swap(gTempPath);
  }
  if (folder.empty()) return;
  if (!FileUtils::DeleteDirectoryAtPath(folder, true, false, nullptr, false, true)) {
    UILog(kivo::LOG_ERROR, kComponent, "Failed to delete resources directory in temp.");
  }
}

std::string ViewMediatorBase::iconsRoot() {
  std::string shared;
  if (!SharedFolder(shared)) {
    UILog(kivo::LOG_WARN, kComponent, kNoSharedFolder);
    return std::string();
  }
  return Join(Join(shared, "Installer"), "Icons");
}

std::string ViewMediatorBase::getIconsFolderPath(const std::string& version, bool withPlatform) {
  const std::string root = iconsRoot();
  if (root.empty() || metaData == nullptr || metaData->currentProduct == nullptr) return std::string();
  const ESDProductInfo& product = *metaData->currentProduct;
  std::string name = product.sapCode + "_" + version;
  if (withPlatform) name += "_" + product.platform;
  // The names come from the command line or the product files, and the folder may be deleted: it
  // must be one folder of the icons root, never a path elsewhere.
  if (!IsPlainName(name)) {
    UILog(kivo::LOG_WARN, kComponent, "Product identity does not name an icons folder.");
    return std::string();
  }
  return Join(root, name);
}

// ---- Copies ----

bool ViewMediatorBase::copyResourceFile(const std::string& sourceFolder, const std::string& destinationFolder,
                                        const std::string& sourceName, const std::string& destinationName) {
  const std::string source = Join(sourceFolder, sourceName);
  const std::string destination = Join(destinationFolder, destinationName);
  if (!source.empty() && !destination.empty() && CopyFile(source, destination, true)) {
    UILog(kivo::LOG_TRACE, kComponent, "Copied %s to %s", source.c_str(), destination.c_str());
    return true;
  }
  UILog(kivo::LOG_INFO, kComponent, kCopyFailed, source.c_str(), destination.c_str());
  return false;
}

void ViewMediatorBase::copyCarousel(const std::string& sourceFolder) {
  const std::string target = Join(getTempResourcesPath(), "carousel");
  EnsureFolder(target);
  const std::string index = Join(sourceFolder, "index.html");
  if (index.empty() || !SafeToUse(index) || !FileExists(index)) {
    UILog(kivo::LOG_INFO, kComponent, "Carousel path %s doesn't exist", sourceFolder.c_str());
    return;
  }
  if (!CopyFolderLogged(sourceFolder, target)) return;
  // The page is served from the run's own folder only: the map names the copy.
  resourcePathMap["carouselHtml"] = Join(target, "index.html");
}

// ---- Preparation per mode ----

void ViewMediatorBase::prepareResources() {
  if (mode == 6) return;  // a package download shows no product
  const std::string baseVersion =
      metaData != nullptr && metaData->currentProduct != nullptr ? metaData->currentProduct->baseVersion : "";
  const std::string iconsFolder = getIconsFolderPath(baseVersion, false);
  const std::string temp = getTempResourcesPath();
  switch (mode) {
    case 0:
      prepareProductResources(iconsFolder, temp);
      break;
    case 1:
    case 2:
      prepareUninstallOrUpdateResources(iconsFolder, temp);
      break;
    case 4:
      prepareSuiteResources();
      break;
    case 5:
      prepareDesktopManagerResources(iconsFolder, temp);
      break;
    default:
      break;
  }
}

void ViewMediatorBase::prepareProductResources(const std::string& iconsFolder, const std::string& temp) {
  std::string appFolder;
  if (!FWBSUtilsMac::getCurrentAppDirectory(appFolder) || appFolder.empty()) {
    UILog(kivo::LOG_WARN, kComponent, kNoAppDirectory);
    return;
  }
  const std::string resources = Join(appFolder, "resources");
  const std::string srcImages = Join(Join(resources, "content"), "images");
  const std::string srcCarousel = Join(resources, "carousel");
  const std::string tempImages = Join(temp, "images");
  copyResourceFile(srcImages, iconsFolder, "appIcon.png", "appIcon.png");
  copyResourceFile(srcImages, iconsFolder, "appIcon2x.png", "appIcon2x.png");
  copyResourceFile(srcImages, tempImages, "appIcon.png", "productIcon.png");
  copyResourceFile(srcImages, tempImages, "appIcon2x.png", "productIcon2x.png");
  copyResourceFile(srcImages, tempImages, "appIcon.png", "appIcon.png");
  copyResourceFile(srcImages, tempImages, "appIcon2x.png", "appIcon2x.png");

  // The product's UI configuration, read back by a later uninstall or update. It is copied without
  // overwriting: the one an earlier install of this base version left is kept, which is no failure.
  std::string config = Join(resources, "config.xml");
  FWBSUtils::findBundleFile(config);
  const std::string iconsConfig = Join(iconsFolder, "config.xml");
  struct stat kept {};
  if (!iconsConfig.empty() && SafeToUse(iconsConfig) && ::lstat(iconsConfig.c_str(), &kept) == 0 &&
      S_ISREG(kept.st_mode)) {
    UILog(kivo::LOG_TRACE, kComponent, "Kept %s", iconsConfig.c_str());
  } else if (iconsConfig.empty() || !CopyFile(config, iconsConfig, false)) {
    UILog(kivo::LOG_INFO, kComponent, kCopyFailed, config.c_str(), iconsConfig.c_str());
  }

  copyCarousel(srcCarousel);
  const std::string iconsCarousel = Join(iconsFolder, "carousel");
  if (!EnsureFolder(iconsCarousel)) {
    UILog(kivo::LOG_INFO, kComponent, kCopyFailed, srcCarousel.c_str(), iconsCarousel.c_str());
  } else {
    CopyFolderLogged(srcCarousel, iconsCarousel);
  }
}

void ViewMediatorBase::migrateOldIconsFolder(const std::string& iconsFolder) {
  const ESDProductInfo& product = *metaData->currentProduct;
  const std::string candidates[] = {
      getIconsFolderPath(product.baseVersion, true),
      getIconsFolderPath(product.codexVersion, false),
      getIconsFolderPath(product.codexVersion, true),
  };
  for (const std::string& old : candidates) {
    if (old.empty() || old == iconsFolder || !SafeToUse(old) || !IsRealFolder(old)) continue;
    // Deleted only once everything is in the new place: a failed copy loses nothing.
    if (CopyFolderLogged(old, iconsFolder) &&
        !FileUtils::DeleteDirectoryAtPath(old, true, false, nullptr, false, true)) {
      UILog(kivo::LOG_WARN, kComponent, "Failed to delete Shared Resources Directory.");
    }
    return;
  }
}

void ViewMediatorBase::prepareUninstallOrUpdateResources(const std::string& iconsFolder, const std::string& temp) {
  const std::string baseVersion = metaData != nullptr && metaData->currentProduct != nullptr
                                      ? metaData->currentProduct->baseVersion
                                      : std::string();
  UILog(kivo::LOG_INFO, kComponent, "Base Version %s", baseVersion.c_str());
  if (!iconsFolder.empty() && SafeToUse(iconsFolder) && Missing(iconsFolder)) migrateOldIconsFolder(iconsFolder);
  const std::string tempImages = Join(temp, "images");
  copyResourceFile(iconsFolder, tempImages, "appIcon.png", "appIcon.png");
  if (!copyResourceFile(iconsFolder, tempImages, "appIcon2x.png", "appIcon2x.png")) {
    copyResourceFile(iconsFolder, tempImages, "appIcon.png", "appIcon2x.png");
  }
  copyCarousel(Join(iconsFolder, "carousel"));
}

void ViewMediatorBase::prepareSuiteResources() {
  const std::string temp = getTempResourcesPath();
  const std::string suite88 = metaData != nullptr ? IconOf(metaData->icons, "Size88x84") : std::string();
  const std::string suite176 = metaData != nullptr ? IconOf(metaData->icons, "Size176x168") : std::string();
  std::string appFolder;
  if (!FWBSUtilsMac::getCurrentAppDirectory(appFolder) || appFolder.empty()) {
    UILog(kivo::LOG_WARN, kComponent, kNoAppDirectory);
    return;
  }
  copyCarousel(Join(Join(appFolder, "resources"), "carousel"));

  // Icon paths come from the suite file: relative paths inside the application folder only.
  auto copyRelative = [&](const std::string& relative, const std::string& destination) {
    const std::string source = IsSafeRelativePath(relative) ? Join(appFolder, relative) : std::string();
    const bool inside = !source.empty() && HasNoLinkBelow(appFolder, source);
    if (inside && !destination.empty() && CopyFile(source, destination, true)) {
      UILog(kivo::LOG_TRACE, kComponent, "Copied %s to %s", source.c_str(), destination.c_str());
      return;
    }
    UILog(kivo::LOG_INFO, kComponent, kCopyFailed, source.empty() ? relative.c_str() : source.c_str(),
          destination.c_str());
  };
  const std::string tempImages = Join(temp, "images");
  copyRelative(suite88, Join(tempImages, "appIcon.png"));
  copyRelative(suite176, Join(tempImages, "appIcon2x.png"));

  const std::string root = iconsRoot();
  if (root.empty()) return;
  if (!FWBSUtilsMac::getCurrentAppDirectory(appFolder) || appFolder.empty()) {
    UILog(kivo::LOG_WARN, kComponent, kNoAppDirectory);
    return;
  }
  if (metaData == nullptr) return;
  for (ESDProductInfo* product : metaData->products) {
    if (product == nullptr) continue;
    const std::string name = product->sapCode + "_" + product->codexVersion + "_" + product->platform;
    if (!IsPlainName(name)) {
      UILog(kivo::LOG_WARN, kComponent, "Product identity does not name an icons folder.");
      continue;
    }
    const std::string productIcons = Join(root, name);
    for (const char* size : kIconSizes) {
      const std::string relative = IconOf(product->icons, size);
      const std::string inTemp = IsSafeRelativePath(relative) ? Join(temp, relative) : std::string();
      copyRelative(relative, inTemp);
      if (std::string(size) == "Size88x84") copyRelative(relative, Join(productIcons, "appIcon.png"));
      if (std::string(size) == "Size176x168") copyRelative(relative, Join(productIcons, "appIcon2x.png"));
    }
  }
}

void ViewMediatorBase::prepareDesktopManagerResources(const std::string& iconsFolder, const std::string& temp) {
  const std::string carouselZip = Join(temp, "carousel.zip");
  const std::string carousel = Join(temp, "carousel");
  if (FileExists(carouselZip)) {
    KivoUtils::UnzipHandler unzip;
    if (!unzip.unzip(carouselZip.c_str(), carousel.c_str(), false, KivoUtils::UnzipHandler::kEntryMode)) {
      UILog(kivo::LOG_INFO, kComponent, "Failed to extract %s", carouselZip.c_str());
    }
  }
  const std::string preserve = Join(temp, "preserve");
  const std::string index = Join(carousel, "index.html");
  if (FileExists(index)) resourcePathMap["carouselHtml"] = index;

  std::string config = Join(temp, "Config.xml");
  FWBSUtils::findBundleFile(config);
  const std::string preserved = Join(preserve, "Config.xml");
  if (!CopyFile(config, preserved, false)) {
    UILog(kivo::LOG_INFO, kComponent, kCopyFailed, config.c_str(), preserved.c_str());
  }
  const std::string iconsCarousel = Join(iconsFolder, "carousel");
  if (!EnsureFolder(iconsCarousel)) {
    UILog(kivo::LOG_INFO, kComponent, kCopyFailed, carousel.c_str(), iconsCarousel.c_str());
  }
  CopyFolderLogged(carousel, Join(preserve, "carousel"));
  CopyFolderLogged(preserve, iconsFolder);
}

// ---- After an uninstallation ----

void ViewMediatorBase::deleteSharedResources() {
  if (mode != 1 || metaData == nullptr || metaData->currentProduct == nullptr) return;
  const ESDProductInfo& product = *metaData->currentProduct;
  const std::string candidates[] = {
      getIconsFolderPath(product.baseVersion, false),
      getIconsFolderPath(product.baseVersion, true),
      getIconsFolderPath(product.codexVersion, true),
  };
  for (const std::string& folder : candidates) {
    if (folder.empty() || !SafeToUse(folder)) continue;
    if (Missing(folder)) continue;
    if (!FileUtils::DeleteDirectoryAtPath(folder, true, false, nullptr, false, true)) {
      UILog(kivo::LOG_WARN, kComponent, "Failed to delete Shared Resources Directory.");
    }
    return;
  }
}
