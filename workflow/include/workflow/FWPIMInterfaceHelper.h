#pragma once
// FWPIMInterfaceHelper: the process-wide binding to the installed-product query library
// "FWPIM.dylib". The library is found and loaded once, its eleven functions resolved, and one query
// is offered: whether a product is installed. Every failure answers "not installed" after a log
// line (component "FWPIMInterfaceHelper"); nothing is thrown. The library is never unloaded.
#include <cstdint>
#include <string>

#include "KivoUtils/NativeLibrary.h"

class FWPIMInterfaceHelper {
 public:
  // (session, request XML, status out) -> 0 on success; status non-zero when installed.
  using GetProductInstallStatusFn = int32_t (*)(void*, const char*, int32_t*);
  using GenericFn = void (*)();

  // The process's instance, made on the first call with that call's folder (race-free); later
  // calls ignore their argument. An empty folder looks beside the installer's bundle.
  static FWPIMInterfaceHelper* getInstance(const std::string& libraryFolder);

  // A binding of its own to the library in the folder (empty: two levels above the installer's
  // bundle + "FWBox", else "FWBox" in the shared desktop component folder). Used by getInstance.
  explicit FWPIMInterfaceHelper(const std::string& libraryFolder);
  FWPIMInterfaceHelper(const FWPIMInterfaceHelper&) = delete;
  FWPIMInterfaceHelper& operator=(const FWPIMInterfaceHelper&) = delete;

  // Scope 0 the same user context, 1 all users, anything else no scope element.
  bool getProductInstallStatus(const std::string& sapCode, const std::string& codexVersion,
                               const std::string& platform, const std::string& installLanguage,
                               const int32_t& scope);

  // The status request document: DriverInfo with ProductInfo and RequestInfo.
  static std::string buildStatusRequest(const std::string& sapCode, const std::string& codexVersion,
                                        const std::string& platform,
                                        const std::string& installLanguage, int32_t scope);

  bool isLoaded() const { return library_.isLoaded(); }

 private:
  KivoUtils::NativeLibrary library_;
  GenericFn fwpimCreateSession_ = nullptr;
  GenericFn fwpimTerminateSession_ = nullptr;
  GenericFn fwpimSetLogger_ = nullptr;
  GenericFn fwpimSetLoggerFnPtr_ = nullptr;
  GetProductInstallStatusFn fwpimGetProductInstallStatus_ = nullptr;
  GenericFn fwpimLaunchProduct_ = nullptr;
  GenericFn fwpimGetProductInstalledVersions_ = nullptr;
  GenericFn fwpimGetProductReferenceInfo_ = nullptr;
  GenericFn fwpimAreUpdatesEnabled_ = nullptr;
  GenericFn fwpimGetProductInstallDirIsMoved_ = nullptr;
  GenericFn fwpimGetInstalledProductsList_ = nullptr;
};
