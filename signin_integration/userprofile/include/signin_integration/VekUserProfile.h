#pragma once
// VekUserProfile: the user profile over the sign-in controller. It reaches the controller only
// through the process-wide adapter VekWrapper: it starts a controller request, waits (bounded) on
// the adapter's event for the callback, and reads what the callback left in the adapter's result
// texts. The sign-in page runs elsewhere; this profile supplies its URL, has the controller
// authorise the device token that comes back, and reads the user's fields from the access-token
// answer.
#include <chrono>
#include <string>

#include "signin_integration/BaseUserProfile.h"

class VekUserProfile : public BaseUserProfile {
 public:
  // The bounds of the three waits on the controller.
  struct WaitLimits {
    std::chrono::milliseconds signInWorkflow{60000};
    std::chrono::milliseconds profileAfterAuthorization{30000};
    std::chrono::milliseconds accessToken{20000};
  };

  VekUserProfile() = default;
  ~VekUserProfile() override;

  void init(const std::string& environment) override;
  void setProxyCredentials(const std::string& user, const std::string& password, bool persist) override;
  // Authorises deviceToken with the controller when there is one; true unless that failed.
  bool persistDeviceToken() override;
  std::string getSignInUrl(std::string locale) override;
  bool isUserSignedIn() override;
  // False for an empty token; otherwise true when the controller authorised it.
  bool initWithDeviceTokenAndGetUserProfile(const std::string& deviceToken) override;
  void getProxyCredentials() override;

  // Fills the user's fields from a user profile (token answer) JSON text.
  void parseUserProfile(const std::string& text);

  // Tests shorten the waits.
  void setWaitLimits(const WaitLimits& limits) { waits_ = limits; }

 private:
  void setControllerProxyCredentials(bool persist);
  // True when the controller accepted the authorisation.
  bool authDeviceTokenAndGetUserProfile();
  void fetchPersonGuid();
  void fetchUserProfile();
  void fetchDeviceId();
  void fetchTyxDeviceId();
  void fetchProxyCredentials();
  static void checkVekStatus(const char* operation, const std::error_code& status);

  WaitLimits waits_;
};
