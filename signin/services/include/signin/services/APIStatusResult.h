#pragma once
// Results of the library's operations: a status and a shared payload, and the payload records.
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace zubro::vek {

template <typename T>
struct APIStatusResult {
  std::error_code status;
  std::shared_ptr<T> result;
};

class VekProfile {
 public:
  VekProfile() = default;
  explicit VekProfile(std::string userProfile) : userProfile_(std::move(userProfile)) {}
  const std::string& GetUserProfile() const { return userProfile_; }
  void SetUserProfile(const std::string& text) { userProfile_ = text; }
  // Operating mode of the profile: 1 named user, 5 named-user education lab.
  int GetOperatingMode() const { return operatingMode_; }
  void SetOperatingMode(int mode) { operatingMode_ = mode; }

 private:
  std::string userProfile_;
  int operatingMode_ = 1;
};

class GetVekProfileResult {
 public:
  GetVekProfileResult(std::string workflow, VekProfile profile, std::error_code profileStatus)
      : workflow_(std::move(workflow)), profile_(std::move(profile)), profileStatus_(profileStatus) {}
  explicit GetVekProfileResult(std::error_code profileStatus) : profileStatus_(profileStatus) {}
  const std::string& GetWorkflow() const { return workflow_; }
  const VekProfile& GetProfile() const { return profile_; }
  std::error_code GetProfileStatus() const { return profileStatus_; }

 private:
  std::string workflow_;
  VekProfile profile_;
  std::error_code profileStatus_;
};

namespace internal {

class GetVekProfileResultInternal {
 public:
  GetVekProfileResultInternal(int responseType, std::shared_ptr<GetVekProfileResult> profileResult)
      : responseType_(responseType), profileResult_(std::move(profileResult)) {}
  const int& GetResponseType() const { return responseType_; }
  std::shared_ptr<GetVekProfileResult> GetProfileResult() const { return profileResult_; }

 private:
  int responseType_;
  std::shared_ptr<GetVekProfileResult> profileResult_;
};

// Answer of SetConfig: 1 (the named-user run mode) once a configuration was accepted, 0 before.
struct SetConfigResultInternal {
  explicit SetConfigResultInternal(int32_t mode) : runMode(mode) {}
  int32_t runMode;
};

}  // namespace internal

struct GetProxyCredentialsApiResult {
  GetProxyCredentialsApiResult(std::string user, std::string password)
      : proxyUserName(std::move(user)), proxyPassword(std::move(password)) {}
  std::string proxyUserName;
  std::string proxyPassword;  // never logged
};

// The identity service's token answer as JSON text; with 317 its error answer carrying the jump URL,
// with 324 the answer asking to try later.
struct GetTyxAccessTokenApiResult {
  GetTyxAccessTokenApiResult(std::string response, std::string info)
      : accessTokenResponse(std::move(response)), additionalInfo(std::move(info)) {}
  std::string accessTokenResponse;
  std::string additionalInfo;
};

struct GetTyxContinueTokenApiResult {
  GetTyxContinueTokenApiResult(std::string response, std::string info)
      : continueTokenResponse(std::move(response)), additionalInfo(std::move(info)) {}
  std::string continueTokenResponse;
  std::string additionalInfo;
};

struct GetPrincipalApiResult {
  GetPrincipalApiResult() = default;
  GetPrincipalApiResult(std::string identifier, std::string token, std::string user, std::string info)
      : identifierForTyxInteraction(std::move(identifier)), deviceToken(std::move(token)), userId(std::move(user)),
        additionalInfo(std::move(info)) {}
  std::string identifierForTyxInteraction;
  std::string deviceToken;
  std::string userId;
  std::string additionalInfo;
};

struct ProcessAuthResultApiResult {
  explicit ProcessAuthResultApiResult(std::string result) : authResult(std::move(result)) {}
  std::string authResult;
};

// The configuration of the library and of the sign-in controller, built by the application.
struct VekAppLibConfig {
  std::string appId;
  std::string appVersion;
  std::string appExtraText;
  std::string clientId;
  std::string clientSecret;  // never logged
  std::string scope;
  int environment = 5;  // 1 development, 2 stage, 5 production, 6 discover on the machine
  int appMode = 0;      // 1: the controller skips its cached-profile fetch at construction
  int runMode = 0;      // 1: the controller re-initialises the library before SetConfig
};

// The application's run-time settings.
struct VekAppRuntimeConfig {
  VekAppRuntimeConfig(std::string locale_, std::string appName, std::string appVersion)
      : locale(std::move(locale_)), appNameForLocale(std::move(appName)), appVersionForLocale(std::move(appVersion)) {}
  std::string locale;
  std::string appNameForLocale;
  std::string appVersionForLocale;
};

}  // namespace zubro::vek
