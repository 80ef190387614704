// Binding to the installed-product query library.
#include "workflow/FWPIMInterfaceHelper.h"

#include <mutex>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/FWBSUtilsMac.h"

using KivoUtils::FileUtils;
using KivoUtils::XMLParser1;

namespace {

constexpr const char* kComponent = "FWPIMInterfaceHelper";
constexpr const char* kLibraryName = "FWPIM.dylib";
constexpr const char* kBoxFolder = "FWBox";
constexpr FileUtils::PathType kDesktopCommonKind = 35;

// The cast trusts the caller's Fn: the compiler cannot compare it with the library's real
// function, so the two must be kept in step by hand. The looked-up pointer is not tested here,
// which is why it is compared with null before a call.
template <typename Fn>
Fn Resolve(KivoUtils::NativeLibrary& library, const char* name) {
  return reinterpret_cast<Fn>(library.getMethodHandle(name));
}

}  // namespace

// Concurrent first callers all wait for one construction and get the same object. The folder
// counts only in the call that constructs it: after getInstance("/a"), getInstance("/b") still
// returns the helper built for "/a". The object is never deleted.
FWPIMInterfaceHelper* FWPIMInterfaceHelper::getInstance(const std::string& libraryFolder) {
  static std::once_flag once;
  static FWPIMInterfaceHelper* instance = nullptr;
  std::call_once(once, [&] { instance = new FWPIMInterfaceHelper(libraryFolder); });
  return instance;
}

// A failed search or load is not reported to the caller: the object exists, but library_ stays
// unloaded and status queries return false. Because getInstance constructs once, the load is not
// tried again later in the process.
FWPIMInterfaceHelper::FWPIMInterfaceHelper(const std::string& libraryFolder) {
  std::string folder = libraryFolder;
  if (folder.empty()) {
    // Where the installer's bundle really lies: a temporary copy of it (a relaunch from /tmp, the
    // helper tool's private copy) looks beside the original, never beside the copy.
    std::string bundle;
    if (FWBSUtilsMac::getSelfAppPath(bundle) && !bundle.empty()) {
      // The path is taken up two levels before the box folder is appended, so the folder searched
      // depends on how deep the path from getSelfAppPath lies.
      FileUtils::GetParentDirectory(bundle);
      FileUtils::GetParentDirectory(bundle);
      folder = bundle;
      FileUtils::AppendPath(folder, kBoxFolder);
    }
  }
  std::string candidate = folder;
  // The order of the tests matters: existence is checked only once the file name has been
  // appended. A folder given by the caller is a preference, not a limit, since a missing library
  // there also leads to the common folder.
  if (candidate.empty() || !FileUtils::AppendPath(candidate, kLibraryName) ||
      !FileUtils::PathExists(candidate)) {
    candidate.clear();
    std::string common;
    // The candidate is set only when all three steps succeed. Otherwise it stays empty, and the
    // test below stops before a half-built path reaches the loader.
    if (FileUtils::GetDirectoryPath(kDesktopCommonKind, common) &&
        FileUtils::AppendPath(common, kBoxFolder) && FileUtils::AppendPath(common, kLibraryName)) {
      candidate = common;
    }
  }
  // Loaded only when no one but root (or this process's own user) can have placed or changed it.
  if (candidate.empty() || !FileUtils::PathExists(candidate) ||
      !library_.loadLibraryWithPath(candidate)) {
    return;
  }
  // Symbols can be looked up only after the load has succeeded. Those kept as GenericFn carry no
  // real signature and must be cast to the right one before they are called.
  fwpimCreateSession_ = Resolve<GenericFn>(library_, "fwpimCreateSession");
  fwpimTerminateSession_ = Resolve<GenericFn>(library_, "fwpimTerminateSession");
  fwpimSetLogger_ = Resolve<GenericFn>(library_, "fwpimSetLogger");
  fwpimSetLoggerFnPtr_ = Resolve<GenericFn>(library_, "fwpimSetLoggerFnPtr");
  fwpimGetProductInstallStatus_ =
      Resolve<GetProductInstallStatusFn>(library_, "fwpimGetProductInstallStatus");
  fwpimLaunchProduct_ = Resolve<GenericFn>(library_, "fwpimLaunchProduct");
  fwpimGetProductInstalledVersions_ = Resolve<GenericFn>(library_, "fwpimGetProductInstalledVersions");
  fwpimGetProductReferenceInfo_ = Resolve<GenericFn>(library_, "fwpimGetProductReferenceInfo");
  fwpimAreUpdatesEnabled_ = Resolve<GenericFn>(library_, "fwpimAreUpdatesEnabled");
  fwpimGetProductInstallDirIsMoved_ = Resolve<GenericFn>(library_, "fwpimGetProductInstallDirIsMoved");
  fwpimGetInstalledProductsList_ = Resolve<GenericFn>(library_, "fwpimGetInstalledProductsList");
}

// Gives DriverInfo with two children: ProductInfo holds the code, version and platform, and
// RequestInfo holds the options. If any of these required nodes cannot be built, the result is an
// empty string, not a partial document.
std::string FWPIMInterfaceHelper::buildStatusRequest(const std::string& sapCode,
                                                     const std::string& codexVersion,
                                                     const std::string& platform,
                                                     const std::string& installLanguage,
                                                     int32_t scope) {
  // Built node by node: the values are escaped as text and never become markup.
  XMLParser1 xml;
  XMLParser1::ZBNode root = nullptr;
  XMLParser1::ZBNode product = nullptr;
  XMLParser1::ZBNode request = nullptr;
  if (!xml.initWithXMLString("<DriverInfo/>") || !xml.getRootNode(root) ||
      !xml.addChildToNode("ProductInfo", "", root, product) ||
      !xml.addChildToNode("SAPCode", sapCode, product) ||
      !xml.addChildToNode("CodexVersion", codexVersion, product) ||
      !xml.addChildToNode("Platform", platform, product) ||
      !xml.addChildToNode("RequestInfo", "", root, request)) {
    return std::string();
  }
  if (!installLanguage.empty()) xml.addChildToNode("InstallLanguage", installLanguage, request);
  // Scope 0 adds CheckInSameUserContext, scope 1 adds AllUsers, and another value, such as 2, adds
  // neither. The results of these optional additions are ignored, so a failure drops one element
  // and keeps the request.
  if (scope == 0) {
    xml.addChildToNode("CheckInSameUserContext", "true", request);
  } else if (scope == 1) {
    xml.addChildToNode("AllUsers", "true", request);
  }
  std::string text;
  xml.getXMLString(text);
  return text;
}

bool FWPIMInterfaceHelper::getProductInstallStatus(const std::string& sapCode,
                                                   const std::string& codexVersion,
                                                   const std::string& platform,
                                                   const std::string& installLanguage,
                                                   const int32_t& scope) {
  // False covers both "not installed" and "could not be asked"; only the log tells them apart.
  if (!library_.isLoaded()) {
    KivoUtils::LogMessage(nullptr, kComponent, kivo::LOG_WARN,
                          "FWPIM DLL is not loaded, something is wrong.");
    return false;
  }
  const std::string request =
      buildStatusRequest(sapCode, codexVersion, platform, installLanguage, scope);
  if (fwpimGetProductInstallStatus_ == nullptr) {
    KivoUtils::LogMessage(nullptr, kComponent, kivo::LOG_WARN,
                          "Could not get handle to FWPIM DLL :: fwpimGetProductInstallStatus()");
    return false;
  }
  int32_t status = 0;
  // The request string must outlive this call because the library receives a pointer into it. The
  // status is meaningful only when the result is 0.
  const int32_t result = fwpimGetProductInstallStatus_(nullptr, request.c_str(), &status);
  if (result != 0) {
    KivoUtils::LogMessage(nullptr, kComponent, kivo::LOG_WARN,
                          "fwpimGetProductInstallStatus() returned error - %d", result);
    return false;
  }
  return status != 0;
}
