#pragma once
// The sign-in library's keychain items: proxy credentials (also kept in memory for the whole
// process), the OS user GUID, the user principal and the user profile information.
#include <string>

#include "signin/foundation/storage/DataStorage.h"

namespace zubro::vek::internal {

class StorageManager {
 public:
  static constexpr const char* kLogTag = "StorageManager";
  static constexpr const char* kProxyUserService = "Zubro Proxy Username";
  static constexpr const char* kProxyUserAccount = "Username";
  static constexpr const char* kProxyPasswordService = "Zubro Proxy Password";
  static constexpr const char* kProxyPasswordAccount = "Password";
  static constexpr const char* kOSUserGuidService = "Zubro User OS Info";
  static constexpr const char* kOSUserGuidAccount = "User OS Info";
  static constexpr const char* kPrincipalService = "Zubro User Info";
  static constexpr const char* kPrincipalStageService = "Zubro User Info (STG)";
  static constexpr const char* kPrincipalAccount = "User DT";
  static constexpr const char* kProfileInfoService = "Zubro Profile Info";
  static constexpr const char* kProfileInfoStageService = "Zubro Profile Info (STG)";
  static constexpr const char* kProfileInfoAccount = "User Profile";

  // Chooses the environment: the runtime configuration's, else the discovered one, else 5.
  explicit StorageManager(bool vdi);

  int GetEnvironment() const { return environment_; }
  // Service names of the environment-dependent items.
  static std::string PrincipalServiceName(int environment);
  static std::string ProfileInfoServiceName(int environment);

  // The process-wide proxy pair, under the proxy mutex (held across the keychain calls).
  int SaveProxyCredentials(const std::string& user, const std::string& password, bool persist);
  int GetProxyCredentials(std::string& user, std::string& password);
  static bool ClearProxyCredentials();

  int SaveOSUserGuid(const std::string& guid, StorageContext context);
  int RemoveOSUserGuid();
  int SaveUserProfile(const std::string& principal, StorageContext context);
  int GetUserProfile(std::string& principal, StorageContext context);
  int RemoveUserProfile(bool flag);
  int SaveUserProfileInfo(const std::string& data);
  int GetUserProfileInfo(std::string& data);
  int RemoveUserProfileInfo();

 private:
  bool vdi_;
  int environment_ = 5;
};

}  // namespace zubro::vek::internal
