#pragma once
// IUserProfileWrapper: the signed-in user as the workflow and analytics use it (the user profile
// wrapper of the sign-in integration, which holds the identity-service profile, the sign-in-library
// profile and the selected one). The workflow creates one through the process-wide factory and
// keeps it for its whole life.
//
// The sign-in integration installs its factory at start-up; tests install scripted profiles. While
// no factory is installed, CreateUserProfileWrapper gives a profile that is not signed in and
// refuses every sign-in.
#include <atomic>
#include <memory>
#include <string>

// The fields of the selected sign-in profile that analytics reports (empty texts while the
// profile has not filled them).
struct UserProfileFields {
  std::string userId;         // the identity profile's "userId"
  std::string deviceId;
  std::string countryCode;    // "countryCode"
  std::string accountType;    // "account_type"
  std::string serviceCode;    // "serviceAccounts": "serviceCode"
  std::string serviceLevel;   // "serviceAccounts": "serviceLevel"
  std::string serviceStatus;  // "serviceAccounts": "serviceStatus"
  std::string clientId;       // the installer's identity-service client id, set at initialisation
  std::string accessToken;    // "access_token"
};

class IUserProfileWrapper {
 public:
  virtual ~IUserProfileWrapper() = default;

  // Selects the identity-service profile when *signInWorkflowType is not 0 (else the sign-in-library
  // profile) and initialises it for the environment.
  virtual void init(const int* signInWorkflowType, const std::string& environment) = 0;
  virtual bool isUserSignedIn() = 0;
  // The sign-in page's URL; empty on failure.
  virtual std::string getSignInUrl(const std::string& locale) = 0;
  // The two URLs of the sign-in in the system browser.
  virtual bool getWebSSOUrls(const std::string& locale, std::string& internalUrl, std::string& externalUrl) = 0;
  // Exchanges the code for a device token and, only when that succeeds, persists it.
  virtual bool signInWithAuthCode(const std::string& authorizationCode) = 0;
  virtual bool initWithDeviceTokenAndGetUserProfile(const std::string& deviceToken) = 0;
  // Persists the sign-in for the installed products.
  virtual void persistDeviceToken() = 0;
  virtual void setProxyCredentials(const std::string& user, const std::string& password, bool persist) = 0;
  virtual void getProxyCredentials(std::string& user, std::string& password) = 0;

  // The selected profile's texts.
  virtual std::string getUserGUID() = 0;
  virtual std::string getAuthId() = 0;
  virtual std::string getEmailAddress() = 0;
  virtual std::string getAccessToken() = 0;
  // A copy of the selected profile's fields as analytics reads them (all empty by default).
  virtual UserProfileFields getSelectedUserProfile() { return {}; }
};

// The profile of a run without the sign-in integration: nobody is signed in, nothing is stored.
class NotSignedInUserProfile : public IUserProfileWrapper {
 public:
  void init(const int*, const std::string&) override {}
  bool isUserSignedIn() override { return false; }
  std::string getSignInUrl(const std::string&) override { return {}; }
  bool getWebSSOUrls(const std::string&, std::string&, std::string&) override { return false; }
  bool signInWithAuthCode(const std::string&) override { return false; }
  bool initWithDeviceTokenAndGetUserProfile(const std::string&) override { return false; }
  void persistDeviceToken() override {}
  void setProxyCredentials(const std::string&, const std::string&, bool) override {}
  void getProxyCredentials(std::string& user, std::string& password) override {
    user.clear();
    password.clear();
  }
  std::string getUserGUID() override { return {}; }
  std::string getAuthId() override { return {}; }
  std::string getEmailAddress() override { return {}; }
  std::string getAccessToken() override { return {}; }
};

using UserProfileWrapperFactory = std::unique_ptr<IUserProfileWrapper> (*)();

namespace profile_seam_detail {
inline std::atomic<UserProfileWrapperFactory>& Slot() {
  static std::atomic<UserProfileWrapperFactory> slot{nullptr};
  return slot;
}
}  // namespace profile_seam_detail

// Installs `factory` (null: back to the not-signed-in profile); returns the one it replaces.
inline UserProfileWrapperFactory SetUserProfileWrapperFactory(UserProfileWrapperFactory factory) {
  return profile_seam_detail::Slot().exchange(factory);
}

// A new profile wrapper from the installed factory; never null.
inline std::unique_ptr<IUserProfileWrapper> CreateUserProfileWrapper() {
  if (UserProfileWrapperFactory factory = profile_seam_detail::Slot().load()) {
    if (auto profile = factory()) return profile;
  }
  return std::make_unique<NotSignedInUserProfile>();
}
