/*
 * Puts two sign-in back ends behind one object and lets the workflow reach it through a factory.
 * init() points selectedProfile at either the Tyx or the Vek profile, and the other calls forward
 * to that choice. Before init() there is no choice, so they answer false or "" or do nothing. The
 * second half adapts the wrapper to the interface the workflow uses, reading user fields straight
 * from the selected profile.
 */
#include "signin_integration/UserProfileWrapper.h"

#include "ProfileLog.h"
#include "kivo/LogLevel.h"
#include "signin_integration/UserProfileSeam.h"
#include "signin_integration/VekUserProfile.h"

using signin_integration_detail::ProfileLog;

namespace {

// The slot is a function-local static, so it is ready on first use whatever the order in which
// other static objects are built.
std::atomic<VekUserProfileFactory>& VekFactorySlot() {
  static std::atomic<VekUserProfileFactory> slot{nullptr};
  return slot;
}

// A factory that is unset or returns null falls back to VekUserProfile, so init() can dereference
// vekProfile without a check.
std::unique_ptr<BaseUserProfile> MakeVekProfile() {
  if (VekUserProfileFactory factory = VekFactorySlot().load()) {
    if (auto profile = factory()) return profile;
  }
  return std::make_unique<VekUserProfile>();
}

}  // namespace

// Returns the previous factory so that a caller can put it back. The slot is read when a wrapper
// is constructed; existing wrappers keep their profile.
VekUserProfileFactory SetVekUserProfileFactory(VekUserProfileFactory factory) {
  return VekFactorySlot().exchange(factory);
}

UserProfileWrapper::UserProfileWrapper() : vekProfile(MakeVekProfile()) {}

void UserProfileWrapper::init(const int& signInWorkflowType, const std::string& environment) {
  useTyxWorkflow = signInWorkflowType;
  // Zero selects Vek and other values select Tyx: 0 gives vekProfile, 1 and 2 both give
  // tyxProfile. The pointer only borrows, as both profiles belong to this wrapper.
  if (useTyxWorkflow != 0) {
    selectedProfile = &tyxProfile;
    ProfileLog(kivo::LOG_INFO, "UserProfileWrapper", "Tyx Workflow is enabled");
  } else {
    selectedProfile = vekProfile.get();
    ProfileLog(kivo::LOG_INFO, "UserProfileWrapper", "Vek Workflow is enabled");
  }
  selectedProfile->init(environment);
}

bool UserProfileWrapper::persistDeviceToken() {
  return selectedProfile != nullptr && selectedProfile->persistDeviceToken();
}

std::string UserProfileWrapper::getSignInUrl(const std::string& locale) {
  return selectedProfile != nullptr ? selectedProfile->getSignInUrl(locale) : std::string();
}

bool UserProfileWrapper::isUserSignedIn() { return selectedProfile != nullptr && selectedProfile->isUserSignedIn(); }

void UserProfileWrapper::setProxyCredentials(const std::string& user, const std::string& password, bool persist) {
  if (selectedProfile != nullptr) selectedProfile->setProxyCredentials(user, password, persist);
}

bool UserProfileWrapper::initWithDeviceTokenAndGetUserProfile(const std::string& deviceToken) {
  return selectedProfile != nullptr && selectedProfile->initWithDeviceTokenAndGetUserProfile(deviceToken);
}

bool UserProfileWrapper::signInWithAuthCode(const std::string& authorizationCode) {
  // The code has to be exchanged first, because persisting works on the device token that the
  // exchange obtains. If either step fails, the result is false.
  if (selectedProfile == nullptr || !selectedProfile->getDeviceTokenFromAuthCode(authorizationCode)) return false;
  return selectedProfile->persistDeviceToken();
}

void UserProfileWrapper::getProxyCredentials(std::string& user, std::string& password) {
  if (selectedProfile == nullptr) return;
  // This call returns nothing and leaves its answer in the profile's own fields, which are then
  // copied out. With no profile selected, the caller's strings stay as they were.
  selectedProfile->getProxyCredentials();
  user = selectedProfile->proxyUser;
  password = selectedProfile->proxyPassword;
}

bool UserProfileWrapper::getWebSSOUrls(const std::string& locale, std::string& internalUrl, std::string& externalUrl) {
  return selectedProfile != nullptr && selectedProfile->getWebSSOUrls(locale, internalUrl, externalUrl);
}

// ---- The workflow's seam ----

namespace {

// The workflow's view of the wrapper.
class SeamUserProfile : public IUserProfileWrapper {
 public:
  void init(const int* signInWorkflowType, const std::string& environment) override {
    // A null type counts as 0 and so selects the Vek workflow.
    const int type = signInWorkflowType != nullptr ? *signInWorkflowType : 0;
    wrapper_.init(type, environment);
  }
  bool isUserSignedIn() override { return wrapper_.isUserSignedIn(); }
  std::string getSignInUrl(const std::string& locale) override { return wrapper_.getSignInUrl(locale); }
  bool getWebSSOUrls(const std::string& locale, std::string& internalUrl, std::string& externalUrl) override {
    return wrapper_.getWebSSOUrls(locale, internalUrl, externalUrl);
  }
  bool signInWithAuthCode(const std::string& code) override { return wrapper_.signInWithAuthCode(code); }
  bool initWithDeviceTokenAndGetUserProfile(const std::string& token) override {
    return wrapper_.initWithDeviceTokenAndGetUserProfile(token);
  }
  // The interface has no result here, so the wrapper's success flag is dropped.
  void persistDeviceToken() override { wrapper_.persistDeviceToken(); }
  void setProxyCredentials(const std::string& user, const std::string& password, bool persist) override {
    wrapper_.setProxyCredentials(user, password, persist);
  }
  void getProxyCredentials(std::string& user, std::string& password) override {
    wrapper_.getProxyCredentials(user, password);
  }
  std::string getUserGUID() override { return field(&BaseUserProfile::userId); }
  std::string getAuthId() override { return field(&BaseUserProfile::authId); }
  std::string getEmailAddress() override { return field(&BaseUserProfile::email); }
  std::string getAccessToken() override { return field(&BaseUserProfile::accessToken); }
  UserProfileFields getSelectedUserProfile() override {
    const BaseUserProfile* p = wrapper_.selected();
    if (p == nullptr) return {};
    // Values are matched by position, so this order must follow UserProfileFields; two swapped
    // strings would still compile.
    return {p->userId,       p->deviceId,    p->countryCode, p->accountType, p->serviceCode,
            p->serviceLevel, p->serviceStatus, p->clientId,  p->accessToken};
  }

 private:
  // Takes a pointer to member so that the single-field getters share one null check; before init()
  // they give "".
  std::string field(std::string BaseUserProfile::*member) const {
    const BaseUserProfile* p = wrapper_.selected();
    return p != nullptr ? p->*member : std::string();
  }
  UserProfileWrapper wrapper_;
};

std::unique_ptr<IUserProfileWrapper> CreateSeamUserProfile() { return std::make_unique<SeamUserProfile>(); }

}  // namespace

void InstallUserProfileWrapper() { SetUserProfileWrapperFactory(&CreateSeamUserProfile); }
