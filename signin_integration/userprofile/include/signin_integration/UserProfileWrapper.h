#pragma once
// UserProfileWrapper: the installer's one handle on sign-in. It owns the identity-library profile
// (TyxUserProfile) and the sign-in controller's profile (the Vek profile), selects one at init and
// forwards every call to it.
//
// The Vek profile is VekUserProfile, or what the factory installed with SetVekUserProfileFactory
// makes (tests).
#include <atomic>
#include <memory>
#include <string>

#include "signin_integration/BaseUserProfile.h"
#include "signin_integration/TyxUserProfile.h"

using VekUserProfileFactory = std::unique_ptr<BaseUserProfile> (*)();
// Installs the factory of the Vek profile (null: VekUserProfile); returns the one it replaces.
// Wrappers built afterwards use it.
VekUserProfileFactory SetVekUserProfileFactory(VekUserProfileFactory factory);

class UserProfileWrapper {
 public:
  UserProfileWrapper();
  ~UserProfileWrapper() = default;
  UserProfileWrapper(const UserProfileWrapper&) = delete;
  UserProfileWrapper& operator=(const UserProfileWrapper&) = delete;

  // Selects the Tyx profile when signInWorkflowType is not 0, else the Vek profile, and initialises
  // the selected one for the environment.
  void init(const int& signInWorkflowType, const std::string& environment);
  // The forwarding operations. Before init they answer false, empty texts or nothing.
  bool persistDeviceToken();
  std::string getSignInUrl(const std::string& locale);
  bool isUserSignedIn();
  void setProxyCredentials(const std::string& user, const std::string& password, bool persist);
  bool initWithDeviceTokenAndGetUserProfile(const std::string& deviceToken);
  // The code exchanged for a device token, then persisted (whose result is not looked at).
  bool signInWithAuthCode(const std::string& authorizationCode);
  void getProxyCredentials(std::string& user, std::string& password);
  bool getWebSSOUrls(const std::string& locale, std::string& internalUrl, std::string& externalUrl);

  // The selected profile; null before init.
  BaseUserProfile* selected() const { return selectedProfile; }
  TyxUserProfile& tyx() { return tyxProfile; }
  BaseUserProfile& vek() { return *vekProfile; }

 private:
  // Destroyed in reverse order: the Vek profile (and with it the sign-in controller) first.
  TyxUserProfile tyxProfile;
  std::unique_ptr<BaseUserProfile> vekProfile;
  BaseUserProfile* selectedProfile = nullptr;
  int useTyxWorkflow = 0;
};

// Makes the workflow's user-profile seam (CreateUserProfileWrapper) hand out UserProfileWrapper.
void InstallUserProfileWrapper();
