// ViewMediatorBase: messages to the gateway, the temporary resources folder, the icons folders and
// the mode-specific resource preparation. The bundle's resources, the resource path map and the
// shared folder's rights are in ViewMediatorResources.cpp.
#include "ui/ViewMediatorBase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/UnzipHandler.h"
#include "PageFolders.h"
#include "ResourceFiles.h"
#include "ViewMediatorLog.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/FWUtils.h"
#include "bootstrap/MessageGateway.h"
#include "bootstrap/VerificationKey.h"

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
constexpr const char* kNotSigned = "%s is not a file the maker signed; left out";
// The folder of the temporary resources folder where the bundle's files are checked before use.
constexpr const char* kStagingFolder = "staged";
// Folder levels of a carousel that are checked; a carousel nested deeper is left out.
constexpr int kMaxCarouselDepth = 16;
constexpr const char* kNotOwnFolder = "%s may have been changed by another user; not used";

// Icon size names of the metadata's icon maps, in order.
const char* const kIconSizes[] = {"Size20x19", "Size32x32", "Size44x42", "Size64x64", "Size88x84", "Size176x168"};

std::mutex gTempMutex;
std::string gTempPath;  // the run's temporary resources folder once made
int gTempMarker = -1;   // the lock on its marker (PageFolders.h), held while the folder is there

bool SharedFolder(std::string& folder) {
  folder.clear();
  return FileUtils::GetDirectoryPath(25, folder) && !folder.empty();
}

// A path below the shared folder may be read or written only when no link lies on its way there
// and every folder on it, the shared folder included, is this process's user's or root's and open
// to nobody else for writing: the shared folder lies in a folder every user may write to, so another
// user may have made it (or a level below) first, and could swap what lies in it between a check
// and a use. A file there must be this process's user's or root's as well: its owner could rewrite
// it at any time. Other paths (the temporary folder, the application folder) are the run's own.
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

// Nothing at all at the path, not even a link.
bool Missing(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The names in a folder but "." and "..", sorted; false when it cannot be read.
bool FolderNames(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

// The folder that will hold `destination` is made first when the copy lands below the shared
// folder, so that no level of it is made by the copy after the checks. With `replaced`, a file that
// is there is removed before the copy, never written to or read: whoever owns it, only the folders
// on its way count.
bool ReadyDestination(const std::string& destination, bool replaced = false) {
  std::string shared;
  if (!SharedFolder(shared) || !IsBelow(shared, destination) || destination == shared) {
    return SafeToUse(destination);
  }
  std::string parent = destination;
  if (!FileUtils::GetParentDirectory(parent) || !MakeFolder(parent)) return false;
  struct stat st {};
  const bool fileReplaced = replaced && ::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return SafeToUse(fileReplaced ? parent : destination);
}

bool FileExists(const std::string& path) {
  bool isFolder = false;
  return FileUtils::PathExists(path, isFolder) && !isFolder;
}

// The copies below are this process's, whoever owns the source (the bundle may be the console
// user's): what a privileged run stages and places in the shared folder must not stay open to
// changes by the source's owner.

// Copies one file (overwrite as asked); the caller logs.
bool CopyFile(const std::string& source, const std::string& destination, bool overwrite) {
  if (!SafeToUse(source) || !ReadyDestination(destination, overwrite)) return false;
  return FileUtils::CopyFileFromSourceToDestination(source, destination, overwrite,
                                                    FileUtils::CopyOwner::kProcess);
}

// Before a copy merges into `folder` below the shared folder (one SafeToUse takes): every folder in
// it, at any level, that SafeToUse refuses (another user's, or one others may write) is removed with
// all it holds, links never followed, so that the copy makes one of this process's own in its place
// instead of putting its files where someone else can change them (an earlier run may have left
// such a folder). Only folders that pass are gone into. False when one cannot be removed or the tree
// is nested deeper than the carousel's limit.
bool ReplaceForeignFolders(const std::string& folder, int depth = 0) {
  std::vector<std::string> names;
  if (depth > kMaxCarouselDepth || !FolderNames(folder, names)) return false;
  for (const std::string& name : names) {
    const std::string path = Join(folder, name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) continue;
    if (SafeToUse(path)) {
      if (!ReplaceForeignFolders(path, depth + 1)) return false;
    } else if (FileUtils::DeleteDirectoryAtPath(path, true, false, nullptr, false, true)) {
      UILog(kivo::LOG_INFO, kComponent, "Removed %s to put this run's own files in its place", path.c_str());
    } else {
      UILog(kivo::LOG_WARN, kComponent, "Failed to delete %s", path.c_str());
      return false;
    }
  }
  return true;
}

// Copies the contents of one folder into another (created when missing), logging a failure. Below
// the shared folder, nothing is merged into a folder that is not this process's own.
bool CopyFolderLogged(const std::string& source, const std::string& destination) {
  std::string shared;
  const auto ready = [&] {
    if (!ReadyDestination(destination)) return false;
    const bool merged = SharedFolder(shared) && IsBelow(shared, destination) && !Missing(destination);
    return !merged || ReplaceForeignFolders(destination);
  };
  const bool ok = !source.empty() && !destination.empty() && SafeToUse(source) && ready() &&
                  FileUtils::utilCopySrcFolderToDstFolder(source, destination, FileUtils::CopyOwner::kProcess);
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

std::string IconOf(const std::map<std::string, std::string>& icons, const char* size) {
  const auto it = icons.find(size);
  return it == icons.end() ? std::string() : it->second;
}

// A regular file itself at the path, not a link to one.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the file at `path`, a regular file itself and not a link, verifies against the content
// signature of its entry with the key of the installer's signed member files.
bool VerifiesWithMemberKey(const std::string& path, const KivoUtils::SignedMember& member) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::string keyText;
  FW::getMetadataPublicKey(keyText);
  KivoUtils::CryptUtils::OCEKey key;
  makeVerificationKey(key, keyText, false);
  const bool verified = KivoUtils::MemberContent::Verify(fd, member, key) == 0;
  clearVerificationKey(key);
  ::close(fd);
  return verified;
}

// Whether `accept` takes every item below root/relative ("" for root itself) that is not a folder:
// it gets the item's path below root and whether it is a regular file. A folder is gone into only
// when `enter` (when given) takes its path below root. Links are not followed.
bool EveryFileAccepted(const std::string& root, const std::string& relative, int depth,
                       const std::function<bool(const std::string&, bool)>& accept,
                       const std::function<bool(const std::string&)>& enter = nullptr) {
  if (depth > kMaxCarouselDepth) return accept(relative, false);
  std::vector<std::string> names;
  if (!FolderNames(relative.empty() ? root : Join(root, relative), names)) return false;
  for (const std::string& name : names) {
    const std::string item = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    if (lstat(Join(root, item).c_str(), &st) != 0) return false;
    const bool ok = S_ISDIR(st.st_mode)
                        ? (!enter || enter(item)) && EveryFileAccepted(root, item, depth + 1, accept, enter)
                        : accept(item, S_ISREG(st.st_mode));
    if (!ok) return false;
  }
  return true;
}

// Whether `folder` and every folder below it pass SafeToUse, and every other item below it is a
// regular file that SafeToUse takes: a folder below the shared folder is read as a whole only when
// nobody else could have changed any of its files, nor can change them before the copy that reads
// them again (an empty folder that someone else may write to could be filled in between). A tree
// nested deeper than the carousel's limit fails.
bool EveryFileSafeToUse(const std::string& folder) {
  const auto safe = [&](const std::string& relative) {
    return SafeToUse(relative.empty() ? folder : Join(folder, relative));
  };
  const auto file = [&](const std::string& relative, bool regular) { return regular && safe(relative); };
  return safe("") && EveryFileAccepted(folder, "", 0, file, safe);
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
        name.c_str(), MessageDataForLog(data).c_str());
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
    std::string temporary;
    std::string guid;
    KivoUtils::StringUtils::GUIDString(guid);
    if (!FileUtils::GetDirectoryPath(18, temporary)) temporary = "/tmp";
    // The page folders that killed runs left behind go first.
    if (const size_t removed = ui_internal::RemoveEndedPageFolders(temporary); removed > 0) {
      UILog(kivo::LOG_INFO, kComponent, "Removed %zu page folders of runs that have ended.", removed);
    }
    const std::string folder = Join(temporary, guid);
    // Exclusively and private: the page and its resources are read from here.
    if (guid.empty() || !ui_internal::MakePrivateFolder(folder)) {
      UILog(kivo::LOG_WARN, kComponent, "Failed to create resources directory in temp.");
      throw std::runtime_error("Failed to create resources directory in temp.");
    }
    // Marked as this run's, so that a later run removes it should this one be killed.
    gTempMarker = ui_internal::MarkPageFolder(folder);
    if (gTempMarker < 0) UILog(kivo::LOG_WARN, kComponent, "The resources directory in temp could not be marked.");
    gTempPath = folder;
  }
  return gTempPath;
}

void ViewMediatorBase::deleteTempResources() {
  std::string folder;
  int marker = -1;
  {
    std::lock_guard<std::mutex> lock(gTempMutex);
    folder.swap(gTempPath);
    std::swap(marker, gTempMarker);
  }
  if (!folder.empty() && !FileUtils::DeleteDirectoryAtPath(folder, true, false, nullptr, false, true)) {
    UILog(kivo::LOG_ERROR, kComponent, "Failed to delete resources directory in temp.");
  }
  // Released once the folder is gone: what could not be removed, a later run removes.
  if (marker >= 0) ::close(marker);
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

// ---- The bundle's signed files ----

bool ViewMediatorBase::signatureOf(const std::string& path, KivoUtils::SignedMember& signature) const {
  const auto it = signedFiles.find(path);
  if (it == signedFiles.end()) return false;
  signature = it->second;
  return true;
}

std::string ViewMediatorBase::takeSignedFile(const std::string& appFolder, const std::string& source) {
  if (appFolder.empty() || source.size() <= appFolder.size() || !IsBelow(appFolder, source) || !FileExists(source)) {
    return std::string();
  }
  KivoUtils::SignedMember signature;
  if (!signatureOf(source, signature)) {
    UILog(kivo::LOG_INFO, kComponent, kNotSigned, source.c_str());
    return std::string();
  }
  // The bundle's folder may belong to whoever started the run, who could change a file after a
  // check: the copy in the run's own folder is what is checked and used.
  const std::string staged = Join(Join(getTempResourcesPath(), kStagingFolder), source.substr(appFolder.size()));
  if (staged.empty() || !CopyFile(source, staged, true)) return std::string();
  if (!IsRegularFile(staged) || !VerifiesWithMemberKey(staged, signature)) {
    FileUtils::DeleteFileAtPath(staged);
    UILog(kivo::LOG_INFO, kComponent, kNotSigned, source.c_str());
    return std::string();
  }
  return staged;
}

bool ViewMediatorBase::carouselCopySigned(const std::string& sourceFolder, const std::string& copy) {
  return EveryFileAccepted(copy, "", 0, [&](const std::string& relative, bool regular) {
    const std::string source = Join(sourceFolder, relative);
    KivoUtils::SignedMember signature;
    if (regular && signatureOf(source, signature) && VerifiesWithMemberKey(Join(copy, relative), signature)) {
      return true;
    }
    UILog(kivo::LOG_INFO, kComponent, "Carousel file %s is not a file the maker signed; the carousel is left out",
          source.c_str());
    return false;
  });
}

bool ViewMediatorBase::copyCarousel(const std::string& sourceFolder) {
  const std::string target = Join(getTempResourcesPath(), "carousel");
  EnsureFolder(target);
  const std::string index = Join(sourceFolder, "index.html");
  if (index.empty() || !SafeToUse(index) || !FileExists(index)) {
    UILog(kivo::LOG_INFO, kComponent, "Carousel path %s doesn't exist", sourceFolder.c_str());
    return false;
  }
  // An update or uninstall shows the carousel an installation left in the icons folder only when
  // nobody else could have changed any of its files (an installation checks the maker's signatures
  // in its copy below).
  if (mode != 0 && mode != 4 && !EveryFileSafeToUse(sourceFolder)) {
    UILog(kivo::LOG_INFO, kComponent, "Carousel %s holds an item that is not a file of this user or root; left out",
          sourceFolder.c_str());
    return false;
  }
  const bool copied = CopyFolderLogged(sourceFolder, target);
  // An installation shows and keeps only the carousel its maker signed, checked in the run's own
  // copy, which nobody else can change; any other file in it leaves the whole carousel out.
  if ((mode == 0 || mode == 4) && (!copied || !carouselCopySigned(sourceFolder, target))) {
    if (!FileUtils::DeleteDirectoryAtPath(target, true, false, nullptr, false, true)) {
      UILog(kivo::LOG_WARN, kComponent, "Failed to delete %s", target.c_str());
    }
    EnsureFolder(target);
    return false;
  }
  if (!copied) return false;
  // The page is served from the run's own folder only: the map names the copy.
  resourcePathMap["carouselHtml"] = Join(target, "index.html");
  return true;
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
  // The checked copies of the bundle's files have been placed where they are used.
  const std::string staging = Join(temp, kStagingFolder);
  if ((mode == 0 || mode == 4) && !Missing(staging) &&
      !FileUtils::DeleteDirectoryAtPath(staging, true, false, nullptr, false, true)) {
    UILog(kivo::LOG_WARN, kComponent, "Failed to delete %s", staging.c_str());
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
  // Every file comes from the checked copy of the bundle's file; a failed copy is logged as the
  // bundle's file not copied.
  auto place = [](const std::string& checked, const std::string& source, const std::string& destination) {
    if (!checked.empty() && !destination.empty() && CopyFile(checked, destination, true)) {
      UILog(kivo::LOG_TRACE, kComponent, "Copied %s to %s", source.c_str(), destination.c_str());
      return;
    }
    UILog(kivo::LOG_INFO, kComponent, kCopyFailed, source.c_str(), destination.c_str());
  };
  const std::string icon = Join(srcImages, "appIcon.png");
  const std::string icon2x = Join(srcImages, "appIcon2x.png");
  const std::string checkedIcon = takeSignedFile(appFolder, icon);
  const std::string checkedIcon2x = takeSignedFile(appFolder, icon2x);
  place(checkedIcon, icon, Join(iconsFolder, "appIcon.png"));
  place(checkedIcon2x, icon2x, Join(iconsFolder, "appIcon2x.png"));
  place(checkedIcon, icon, Join(tempImages, "productIcon.png"));
  place(checkedIcon2x, icon2x, Join(tempImages, "productIcon2x.png"));
  place(checkedIcon, icon, Join(tempImages, "appIcon.png"));
  place(checkedIcon2x, icon2x, Join(tempImages, "appIcon2x.png"));

  // The product's UI configuration, read back by a later uninstall or update. It is copied without
  // overwriting: the one an earlier install of this base version left is kept, which is no failure.
  std::string config = Join(resources, "config.xml");
  FWBSUtils::findBundleFile(config);
  const std::string iconsConfig = Join(iconsFolder, "config.xml");
  struct stat kept {};
  if (!iconsConfig.empty() && SafeToUse(iconsConfig) && ::lstat(iconsConfig.c_str(), &kept) == 0 &&
      S_ISREG(kept.st_mode)) {
    UILog(kivo::LOG_TRACE, kComponent, "Kept %s", iconsConfig.c_str());
  } else {
    const std::string checkedConfig = iconsConfig.empty() ? std::string() : takeSignedFile(appFolder, config);
    if (checkedConfig.empty() || !CopyFile(checkedConfig, iconsConfig, false)) {
      UILog(kivo::LOG_INFO, kComponent, kCopyFailed, config.c_str(), iconsConfig.c_str());
    }
  }

  // The carousel in the icons folder is the checked copy this run shows.
  const bool carousel = copyCarousel(srcCarousel);
  const std::string iconsCarousel = Join(iconsFolder, "carousel");
  if (!EnsureFolder(iconsCarousel)) {
    UILog(kivo::LOG_INFO, kComponent, kCopyFailed, srcCarousel.c_str(), iconsCarousel.c_str());
  } else if (carousel) {
    CopyFolderLogged(Join(temp, "carousel"), iconsCarousel);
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
    // The copy becomes this process's: a file someone else owns there is not taken over.
    if (!EveryFileSafeToUse(old)) {
      UILog(kivo::LOG_WARN, kComponent, kNotOwnFolder, old.c_str());
      return;
    }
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

  // Icon paths come from the suite file: relative paths inside the application folder only. Each is
  // used from the checked copy of the bundle's file.
  auto copyRelative = [&](const std::string& relative, const std::string& destination) {
    const std::string source = IsSafeRelativePath(relative) ? Join(appFolder, relative) : std::string();
    const bool inside = !source.empty() && HasNoLinkBelow(appFolder, source);
    const std::string checked = inside && !destination.empty() ? takeSignedFile(appFolder, source) : std::string();
    if (!checked.empty() && CopyFile(checked, destination, true)) {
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
