#pragma once
// TyxUserProfile: the user profile over the identity service's run-time client library
// (TyxLib.dylib) and direct identity-service requests. The library is loaded for each operation
// from the maker's shared component folders, only when the file and its folders pass the checks
// every run-time suite library passes (a regular file that only root or this user may change, in
// folders no other user may change), and unloaded when the operation ends.
#include <atomic>
#include <chrono>
#include <string>

#include "KivoUtils/NativeLibrary.h"
#include "signin_integration/BaseUserProfile.h"

class TyxUserProfile;

// The library's callback: (error, data text, the owner given when the reference was created).
using TyxLibCallback = void (*)(int error, const char* data, void* owner);

// One library operation: the loaded library, its resolved exports and one library reference.
// Closed (reference released, library unloaded) by its destructor.
struct TyxLibSession {
  using CreateRefFn = void* (*)(void* owner, const char* xmlParams);
  using RegisterClientFn = int (*)(void* reference, const char* clientId, int flags);
  using ReleaseRefFn = int (*)(void** reference);
  using SetProxyFn = int (*)(void* reference, const char* user, const char* password, int flags);
  using FetchDefaultUserFn = int (*)(void* reference, const char* clientId, char** userXml);
  using FetchWithCallbackFn = int (*)(void* reference, const char* xmlArgs, TyxLibCallback callback);
  using GetDeviceIdFn = int (*)(void* reference, const char** deviceId);
  using ReleaseDataFn = int (*)(void* reference, int kind, char** data);

  TyxLibSession(TyxUserProfile* owner, const std::string& proxyUser, const std::string& proxyPassword);
  ~TyxLibSession();
  TyxLibSession(const TyxLibSession&) = delete;
  TyxLibSession& operator=(const TyxLibSession&) = delete;

  KivoUtils::NativeLibrary library;
  std::string proxyUser;
  std::string proxyPassword;
  CreateRefFn Tyx_createRefExWithXMLParams = nullptr;
  RegisterClientFn Tyx_registerClientToGroup = nullptr;
  ReleaseRefFn Tyx_releaseRef = nullptr;
  SetProxyFn Tyx_setProxyCredentialsInTyxLibSession = nullptr;
  TyxUserProfile* owner;
  void* reference = nullptr;
  FetchDefaultUserFn Tyx_fetchDefaultUserInfoForClientId = nullptr;
  FetchWithCallbackFn Tyx_fetchAccessToken2 = nullptr;
  GetDeviceIdFn Tyx_getDeviceID = nullptr;
  FetchWithCallbackFn Tyx_fetchIDPResponseForKey = nullptr;
  ReleaseDataFn Tyx_releaseData = nullptr;
};

class TyxUserProfile : public BaseUserProfile {
 public:
  static constexpr const char* kLibraryName = "TyxLib.dylib";
  // The library's folder under the shared desktop-common folder (kind 35), and the fallback under
  // the application manager's folder (kind 29).
  static constexpr const char* kPrimaryFolder = "TyxClient";
  static constexpr const char* kFallbackFolder = "P7/x64";
  // How often the library's callback is looked for, and how long at most.
  static constexpr std::chrono::milliseconds kCallbackPollInterval{100};
  static constexpr std::chrono::milliseconds kCallbackWaitLimit{60000};

  // Initialised for production.
  TyxUserProfile();
  ~TyxUserProfile() override;

  bool persistDeviceToken() override;
  std::string getSignInUrl(std::string locale) override;
  bool isUserSignedIn() override;
  bool initWithDeviceTokenAndGetUserProfile(const std::string& deviceToken) override;
  void getProxyCredentials() override {}

  // The library's callback; `owner` is the profile.
  static void tyxLibCallback(int error, const char* data, void* owner);
  // Loads the library and opens a reference registered for the client id.
  bool openTyxLibSessionWithXMLParams(TyxLibSession& session, const std::string& forClientId);
  static void closeTyxLibSession(TyxLibSession& session);
  // Fills userProfileJson, userId, email and accessToken from a token answer.
  void parseTokenResponse(const std::string& text);

  // The upper bound of the callback wait (tests shorten it).
  void setCallbackWaitLimit(std::chrono::milliseconds limit) { callbackWaitLimit_ = limit; }
  // Where the machine name comes from (tests replace it): 0 and the name, or an error.
  using MachineNameSource = int (*)(std::string& name);
  void setMachineNameSource(MachineNameSource source) { machineNameSource_ = source; }

  std::atomic<int> callbackDone{0};
  int callbackError = 0;
  std::string callbackData;

 private:
  // Waits for tyxLibCallback; false when it did not come within the limit.
  bool waitForCallback();
  bool findLibrary(std::string& path);

  std::chrono::milliseconds callbackWaitLimit_ = kCallbackWaitLimit;
  MachineNameSource machineNameSource_;
};
