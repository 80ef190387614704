// The helper's desktop-manager binding: loading the installer library "ZubroPIM.dylib", the install
// from the bundle, the latest install, the progress callback and the uninstall.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "platform/TrustedFile.h"
#include "platform/XmlText.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"
#include "workflow/WorkFlowHelper.h"

using KivoUtils::FileUtils;
using KivoUtils::StringUtils;

namespace {

constexpr const char* kComponent = "WorkFlowHelper";
constexpr FileUtils::PathType kDesktopCommonKind = 35;
constexpr FileUtils::PathType kTemporaryKind = 18;  // "/tmp"
constexpr FileUtils::PathType kApplicationManagerKind = 29;
constexpr const char* kPimName = "ZubroPIM.dylib";

// The format string is part of __VA_ARGS__, so a call with a format and no values still expands to
// valid code.
#define ZNB_LOG(level, ...) gLogSinkFnPtr(level, gLogSubDomain, kComponent, "", "", __VA_ARGS__)

// Takes the folder by value: AppendPath changes this copy and the caller's string stays as it was.
// Nested calls build a path from the inside out.
std::string Join(std::string folder, const std::string& name) {
  FileUtils::AppendPath(folder, name);
  return folder;
}

std::string Platform() {
  std::string platform;
  FWBSUtils::getPlatform(platform);
  return platform;
}

// stat follows links, so a link to a folder counts as a folder; a missing path or a failing stat
// gives false.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies a regular file (never through a link) to a new file in a folder only this process's user
// can change. False when the source is not a regular file or any step fails.
// Copies what the open regular file `in` holds into the new file `target` (made exclusively, 0700).
bool CopyOpenFile(int in, const std::string& target) {
  struct stat st {};
  // fstat asks about the open descriptor and not a path, so the type tested is that of the file
  // read below. Folders, pipes and a negative descriptor are turned down before the target is
  // made.
  if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // O_EXCL makes this fail when the name is already taken, so an existing file is neither
  // overwritten nor, since the return comes before the unlink below, deleted.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) return false;
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    // A short write counts as a failure just like a read error: each block must go out whole in
    // one call.
    if (n < 0 || ::write(out, buffer, static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  // close can report a write error that came late, so its result counts too. After a failure the
  // partial target is removed, and a file left at that name is a complete copy.
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(target.c_str());
  return ok;
}

bool CopyRegularFile(const std::string& source, const std::string& target) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; CopyOpenFile then refuses
  // it as not regular. O_NOFOLLOW concerns the last part of the path, while links among the parent
  // folders are still followed.
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  const bool ok = CopyOpenFile(in, target);
  ::close(in);
  return ok;
}

// Reads one child of messageData, so "IsQRMRequired" asks for "/messageData/IsQRMRequired". A
// failed query gives an empty string, which matches neither "true" nor "false" in the callers'
// tests.
std::string Value(KivoUtils::XMLParser1& parser, const char* key) {
  std::string value;
  if (!parser.stringValueForXQuery(std::string("/messageData/") + key, value)) value.clear();
  return value;
}

}  // namespace

// Makes a folder named by a new GUID under the parent and returns its path, or an empty string on
// failure. mkdir fails on a name that exists, so a folder made by someone else is not taken over.
// The caller has to hand the result to removePrivateFolder in the end.
std::string WorkFlowHelper::createPrivateFolder(const std::string& parent) {
  std::string guid;
  StringUtils::GUIDString(guid);
  const std::string folder = Join(parent, guid);
  if (::mkdir(folder.c_str(), 0700) != 0) return "";
  struct stat st {};
  // lstat does not follow a link, so the entry itself must be a folder owned by the effective user
  // with no group or other rights: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and is refused.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return "";
  }
  return folder;
}

// Deletes depth first, because rmdir takes only empty folders. Thanks to lstat a link is unlinked
// itself and its target is left alone. An empty or missing path does nothing, so callers can pass
// on the empty result of a failed createPrivateFolder.
void WorkFlowHelper::removePrivateFolder(const std::string& folder) {
  struct stat st {};
  if (folder.empty() || ::lstat(folder.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Without this test the recursion would enter the folder itself again and climb into its
        // parent.
        if (name != "." && name != "..") removePrivateFolder(folder + "/" + name);
      }
      ::closedir(dir);
    }
    ::rmdir(folder.c_str());
  } else {
    ::unlink(folder.c_str());
  }
}

std::string WorkFlowHelper::temporaryFolder() const {
  if (!temporaryFolderSetting.empty()) return temporaryFolderSetting;
  std::string folder;
  FileUtils::GetDirectoryPath(kTemporaryKind, folder);
  return folder;
}

// Gives a bare address that the callers cast to the entry point's type and test for null. It must
// not be used after unloadPim.
void* WorkFlowHelper::pimFunction(const char* name) { return pimLibrary.getMethodHandle(name); }

// Can be called with nothing loaded: an empty pimCopyFolder makes the removal do nothing, and
// clearing it below does the same for a second call.
void WorkFlowHelper::unloadPim() {
  if (pimLibrary.isLoaded()) pimLibrary.unloadLibrary();
  // The library may read its own file while it is loaded; once unloaded, its copy goes.
  removePrivateFolder(pimCopyFolder);
  pimCopyFolder.clear();
}

// Replaces the loaded library and takes over copyFolder: a failed load removes it at once, a good
// one keeps it in pimCopyFolder until unloadPim. The old library goes first, so after a throw none
// is loaded.
void WorkFlowHelper::loadPimFrom(const std::string& path, const std::string& copyFolder) {
  unloadPim();
  if (!pimLibrary.loadLibraryWithPath(path)) {
    removePrivateFolder(copyFolder);
    ZNB_LOG(kivo::LOG_ERROR, "Failed while loading PIM at path: %s", path.c_str());
    throw FWBSException("", 1);
  }
  pimCopyFolder = copyFolder;
}

namespace {
// A private copy of a library (see loadZubroPIMLibrary), removed with its folder when the object
// goes unless the folder was handed on (take).
class PrivateCopy {
 public:
  // A failure is not thrown: path_ stays empty, and a folder that was already made is still
  // removed by the destructor.
  PrivateCopy(const std::string& temporary, const std::string& source) {
    folder_ = WorkFlowHelper::createPrivateFolder(temporary);
    if (folder_.empty()) return;
    const std::string copy = Join(folder_, kPimName);
    if (CopyRegularFile(source, copy)) path_ = copy;
  }
  ~PrivateCopy() { WorkFlowHelper::removePrivateFolder(folder_); }
  // Two objects with the same folder_ would both delete it, so copying is ruled out.
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  const std::string& path() const { return path_; }
  // The folder, which the caller now removes.
  std::string take() {
    std::string folder;
    // The swap leaves folder_ empty, which turns the destructor's removal into a no-op.
    folder.swap(folder_);
    return folder;
  }

 private:
  std::string folder_, path_;
};
}  // namespace

// Tries the path from getZubroPIMLibraryPath first, then resources/<platform> under the configured
// source path. A failed signature check at the first place throws 72 and ends the search; the
// second place is tried when the first file is absent or when it passed the check but did not
// load.
void WorkFlowHelper::loadZubroPIMLibrary() {
  const std::string temporary = temporaryFolder();
  // The library is checked and loaded from a private copy, so that the bytes checked are the bytes
  // loaded even where the bundle's folder can be changed by others.
  std::string path;
  if (FWBSUtils::getZubroPIMLibraryPath(path) && !path.empty() && FileUtils::PathExists(path)) {
    PrivateCopy copy(temporary, path);
    if (!FWBSUtils::isSignedByZubro(copy.path())) {
      ZNB_LOG(kivo::LOG_ERROR, "Sign-check failed for PIM at path: %s", path.c_str());
      throw FWBSException("", 72);
    }
    // The old library is unloaded only once the new copy has passed its check, so the throw above
    // leaves it loaded.
    unloadPim();
    if (pimLibrary.loadLibraryWithPath(copy.path())) {
      // From here unloadPim removes the folder. Without take() the copy would be deleted at the
      // end of this block while the library is in use; after a failed load that deletion is what
      // is wanted.
      pimCopyFolder = copy.take();
      ZNB_LOG(kivo::LOG_INFO, "Loaded PIM successfully from path: %s", path.c_str());
      return;
    }
  }
  const std::string source = settings != nullptr ? settings->getProperty(ConfigXml::kEsdSourcePath) : "";
  const std::string fallback = Join(Join(Join(source, "resources"), Platform()), kPimName);
  const bool present = !source.empty() && FileUtils::PathExists(fallback);
  // With no fallback file the source is empty and its open fails. The test of `present` below then
  // throws before the signature check is asked, so a missing file reports 72, the same code as a
  // failed check.
  PrivateCopy copy(temporary, present ? fallback : "");
  if (!present || !FWBSUtils::isSignedByZubro(copy.path())) {
    ZNB_LOG(kivo::LOG_ERROR, "Sign-check failed for PIM at path: %s", fallback.c_str());
    throw FWBSException("", 72);
  }
  unloadPim();
  if (!pimLibrary.loadLibraryWithPath(copy.path())) {
    ZNB_LOG(kivo::LOG_ERROR, "Failed while loading PIM at path: %s", fallback.c_str());
    throw FWBSException("", 1);
  }
  pimCopyFolder = copy.take();
  ZNB_LOG(kivo::LOG_INFO, "Loaded PIM successfully from path: %s", fallback.c_str());
}

// Runs the install from the bundle with mode 1. The library must be loaded before, as the start
// functions are looked up in it; the one that takes data XML is preferred to the plain one. A
// result other than 0 is thrown as the exception's code, so the closing 100 is sent only after
// success.
void WorkFlowHelper::InstallThreadProc(const std::string& commandData) {
  ZubroPIMRequest request{};
  request.mode = 1;
  request.callback = &WorkFlowHelper::pimProgressCallbackProc;
  int64_t value = 0;
  int32_t rc = 1;
  auto withData = reinterpret_cast<ZubroPIMStartWithDataFn>(pimFunction("pim_startWorkflowWithData"));
  auto plain = reinterpret_cast<ZubroPIMStartFn>(pimFunction("pim_startWorkflow"));
  if (withData != nullptr) {
    KivoUtils::XMLParser1 parser;
    std::string qrmRequired;
    // Data that does not parse is no error here, unlike in installLatestZnb: qrmRequired stays
    // empty, which is not "false", and skipZAV is left out.
    if (parser.initWithXMLString(commandData)) qrmRequired = Value(parser, "IsQRMRequired");
    const std::string source = settings != nullptr ? settings->getProperty(ConfigXml::kEsdSourcePath) : "";
    std::string packages = Join(Join(source, "common"), Platform());
    // The packages come from common/<platform> under the configured source when that folder
    // exists, otherwise from the same subfolder beside the current app.
    if (source.empty() || !IsFolder(packages)) {
      std::string folder;
      if (!FWBSUtilsMac::getCurrentAppDirectory(folder) || folder.empty()) {
        ZNB_LOG(kivo::LOG_ERROR, "Failed to get current app directory path");
        throw FWBSException("", 1);
      }
      packages = Join(Join(folder, "common"), Platform());
    }
    ZNB_LOG(kivo::LOG_INFO, "Path to QRM/NBD packages: %s", packages.c_str());
    std::string dataXml = "<data>";
    if (qrmRequired == "false") dataXml += "<properties><property>skipZAV</property></properties>";
    // The path is escaped because a folder name such as "R&D" would make the XML malformed.
    dataXml += "<sourcePath>" + kivo::platform::XmlEscaped(packages) + "</sourcePath></data>";
    ZNB_LOG(kivo::LOG_INFO, "Inside InstallThreadProc. Passing dataXML to PIM: %s", dataXml.c_str());
    rc = withData(&request, dataXml.c_str(), &value);
  } else if (plain != nullptr) {
    rc = plain(&request, &value);
  } else {
    throw FWBSException("The desktop manager's installer has no start function.", 1);
  }
  if (rc != 0) throw FWBSException("", rc);
  sendZnbProgress(100);
}

// Runs the install with mode 0, the application XML and the proxy details. Of the three start
// functions the one that can carry the most options is taken first.
void WorkFlowHelper::installLatestZnb(const std::string& commandData) {
  ZNB_LOG(kivo::LOG_INFO, "Installing latest ZNB/Quim");
  KivoUtils::XMLParser1 parser;
  if (!parser.initWithXMLString(commandData)) throw FWBSException("The command data is not XML.", 1);
  const std::string user = Value(parser, "ProxyUserName");
  const std::string password = Value(parser, "ProxyPassword");
  std::string nonNB = Value(parser, "IsNonNBProduct");
  const std::string qrmRequired = Value(parser, "IsQRMRequired");
  // IsNBDRequired wins over IsNonNBProduct: when both are "true", nonNB becomes "false" and
  // skipQuim is not passed on.
  if (Value(parser, "IsNBDRequired") == "true") {
    ZNB_LOG(kivo::LOG_INFO, "Since NBD is required with the Non-NB Product, we are not passing the SkipQuim flag.");
    nonNB = "false";
  }
  ZubroPIMRequest request{};
  request.mode = 0;
  request.callback = &WorkFlowHelper::pimProgressCallbackProc;
  // The request holds bare pointers into these strings, so they must stay alive and unchanged
  // until the start function has returned.
  request.applicationXml = znbApplication.applicationXml.c_str();
  request.proxyUserName = user.c_str();
  request.proxyPassword = password.c_str();
  int64_t value = 0;
  int32_t rc = 1;
  auto withData = reinterpret_cast<ZubroPIMStartWithDataFn>(pimFunction("pim_startWorkflowWithData"));
  auto withFlags = reinterpret_cast<ZubroPIMStartWithFlagsFn>(pimFunction("pim_startWorkflowWithPropertyFlags"));
  auto plain = reinterpret_cast<ZubroPIMStartFn>(pimFunction("pim_startWorkflow"));
  if (withData != nullptr) {
    std::string dataXml = "<data><properties>";
    if (nonNB == "true") dataXml += "<property>skipQuim</property>";
    if (qrmRequired == "false") dataXml += "<property>skipZAV</property>";
    dataXml += "</properties></data>";
    rc = withData(&request, dataXml.c_str(), &value);
  } else if (withFlags != nullptr) {
    // This form carries just the skipQuim flag, so qrmRequired has no effect here; the plain form
    // below takes neither option.
    rc = withFlags(&request, nonNB == "true" ? "skipQuim" : "", &value);
  } else if (plain != nullptr) {
    rc = plain(&request, &value);
  } else {
    throw FWBSException("The desktop manager's installer has no start function.", 1);
  }
  // Here 6 is accepted as well as 0, and both lead to the closing 100; InstallThreadProc accepts 0
  // alone.
  if (rc != 0 && rc != 6) throw FWBSException("", rc);
  sendZnbProgress(100);
}

// Does not touch lastZnbProgress, so the closing 100 goes out even if the callback has already
// reported 100.
void WorkFlowHelper::sendZnbProgress(double progress) {
  std::string message;
  FWBSUtils::createProgressMessageData(message, "", static_cast<float>(progress));
  postMessage(MessageGateway::kTargetPeer, "znbInstallProgress", message);
}

// The library calls this as a plain function, so the helper is found through callbackTarget(),
// which may give null. The answer is -1 without data, 4 after an error and 0 otherwise; without a
// helper the same values are returned and nothing is sent.
int32_t WorkFlowHelper::pimProgressCallbackProc(ZubroPIMCallbackData* data) {
  if (data == nullptr) return -1;
  WorkFlowHelper* helper = callbackTarget();
  if (data->errorCode != 0) {
    if (helper != nullptr) helper->answerError("znbInstallError", data->errorCode);
    return 4;
  }
  if (helper != nullptr) helper->onPimCallback(*data);
  return 0;
}

void WorkFlowHelper::onPimCallback(const ZubroPIMCallbackData& data) {
  const float progress = data.progress;
  // NaN would fail both range tests below and reach the cast to int32, which is undefined for it;
  // infinities are dropped here as well.
  if (!std::isfinite(progress)) return;
  // Truncated toward zero; values beyond the int32 range are held at its ends.
  const double whole = std::trunc(static_cast<double>(progress));
  const int32_t w = whole >= 2147483647.0 ? INT32_MAX : whole <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(whole);
  // Sends only when the whole number rises. With 41 stored, 41.9 is dropped, 42.3 stores 42 and is
  // sent as 42.3, and a later 40 is dropped.
  if (lastZnbProgress.load() < w) {
    lastZnbProgress.store(w);
    sendZnbProgress(progress);
  }
}

// Loads the library that the installed desktop manager brought along, from "Core" in its common
// folder, through a private copy. Each refusal throws 1 before loadPimFrom is reached, so a
// library loaded earlier stays in place.
void WorkFlowHelper::loadInstalledPimForUninstall() {
  std::string installed;
  FileUtils::GetDirectoryPath(kDesktopCommonKind, installed);
  installed = Join(Join(installed, "Core"), kPimName);
  if (installed.empty() || !FileUtils::PathExists(installed)) {
    ZNB_LOG(kivo::LOG_ERROR, "Could not find Zubro PIM DLL from path %s", installed.c_str());
    throw FWBSException("", 1);
  }
  // The copy is made from the very file that was checked.
  const kivo::platform::TrustedFile library = kivo::platform::OpenTrustedFile(installed);
  if (!library.ok()) {
    ZNB_LOG(kivo::LOG_ERROR, "The library at '%s' is refused: %s.", installed.c_str(), library.reason().c_str());
    throw FWBSException("", 1);
  }
  const std::string folder = createPrivateFolder(temporaryFolder());
  const std::string copy = folder.empty() ? "" : Join(folder, kPimName);
  // `copy` is empty when no folder could be made, and removePrivateFolder ignores that. After a
  // good copy loadPimFrom takes the folder over.
  if (copy.empty() || !CopyOpenFile(library.fd(), copy)) {
    removePrivateFolder(folder);
    ZNB_LOG(kivo::LOG_ERROR, "Failed while loading PIM at path: %s", copy.c_str());
    throw FWBSException("", 1);
  }
  loadPimFrom(copy, folder);
}

void WorkFlowHelper::endZnbProcesses() {
  for (FileUtils::PathType kind : {kDesktopCommonKind, kApplicationManagerKind}) {
    std::string folder;
    // An empty folder would turn into the prefix "/" below, which begins every absolute path.
    // Skipping it still gives the other kind its turn.
    if (!FileUtils::GetDirectoryPath(kind, folder) || folder.empty()) continue;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Below the folder only: a bare prefix would also match a sibling such as "<folder>2".
    unsigned int* noUser = nullptr;
    KivoUtils::ProcessUtils::KillAllProcessInstances("", folder + "/", true, noUser);
  }
}

// Needs a loaded library. Both functions are looked up before either runs, so a library that lacks
// one of them throws with nothing removed.
void WorkFlowHelper::uninstallZnbWithCleanerTools() {
  ZNB_LOG(kivo::LOG_INFO, "Starting ZNB uninstall");
  auto first = reinterpret_cast<ZubroPIMCleanerFn>(pimFunction("pim_uninstallZDCUsingZDCCleanerTool"));
  auto second = reinterpret_cast<ZubroPIMCleanerFn>(pimFunction("pim_uninstallQRMUsingQRMCleanerTool"));
  if (first == nullptr || second == nullptr) {
    ZNB_LOG(kivo::LOG_ERROR, "Error in finding uninstall functions in pim library");
    throw FWBSException("", 1);
  }
  int32_t out = 0;
  uint32_t rc = first(&out);
  // A result of 2 or more is logged and does not stop the method, so the second tool runs whatever
  // the first one returned.
  if (rc >= 2) ZNB_LOG(kivo::LOG_WARN, "ZDC cleaner tool returned %u", rc);
  ZNB_LOG(kivo::LOG_INFO, "Completed ZDC folder uninstall");
  out = 0;
  rc = second(&out);
  if (rc >= 2) ZNB_LOG(kivo::LOG_WARN, "QRM cleaner tool returned %u", rc);
  ZNB_LOG(kivo::LOG_INFO, "Completed QRM folder uninstall");
  ZNB_LOG(kivo::LOG_INFO, "Completed ZNB uninstall");
}

// Matches exact values, not ranges: -8 gives 212, while -9 is not listed and falls to 201. 0 stays
// 0.
int32_t WorkFlowHelper::errorCodeForVEZError(int32_t type) {
  switch (type) {
    case 0: return 0;
    case -230: return 46;
    case -220: return 203;
    case -190: return 204;
    case -60: return 205;
    case -50: return 206;
    case -45: return 207;
    case -30: return 208;
    case -20: return 209;
    case -15: return 210;
    case -10: return 211;
    case -8: return 212;
    case -4: return 213;
    case -3: return 214;
    default: return 201;
  }
}
