#pragma once
// Results of the library's operations: a status and a shared payload, and the payload records.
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

}  // namespace internal

// The application's run-time settings.
struct VekAppRuntimeConfig {
  VekAppRuntimeConfig(std::string locale_, std::string appName, std::string appVersion)
      : locale(std::move(locale_)), appNameForLocale(std::move(appName)), appVersionForLocale(std::move(appVersion)) {}
  std::string locale;
  std::string appNameForLocale;
  std::string appVersionForLocale;
};

}  // namespace zubro::vek
