/*
 * Saves, reads and removes proxy credentials, an OS user GUID, a user profile and profile info
 * through a data storage object created for each operation. The constructor settles the
 * environment number, which selects the service names for the profile entries. Proxy credentials
 * also have an in-memory copy that is consulted before storage. Results are status codes, with
 * kStorageNoStorage when no storage object could be created.
 */
#include "signin/foundation/storage/StorageManager.h"

#include <memory>
#include <mutex>

#include "signin/foundation/LibraryServices.h"
#include "signin/foundation/logging/VekLog.h"

namespace zubro::vek::internal {
namespace {

// One pair serves every StorageManager in the process, and its lock must be held while user or
// password is touched.
struct ProxyPair {
  std::mutex lock;
  std::string user, password;
};
ProxyPair& Proxy() {
  static auto* pair = new ProxyPair;
  return *pair;
}

void Wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

void LogStatus(const char* operation, int status) {
  VekLog(kLogDebug, StorageManager::kLogTag, "", "%s: status %d", operation, status);
}

}  // namespace

StorageManager::StorageManager(bool vdi) : vdi_(vdi) {
  int environment = 5;
  // The configured value wins, then discovery, then 5. The second assignment of 5 discards
  // anything a failed call may have left in the variable.
  if (!library::GetConfiguredEnvironment(environment) && !library::DiscoverEnvironment(environment)) environment = 5;
  environment_ = environment;
}

std::string StorageManager::PrincipalServiceName(int environment) {
  // The two name functions split differently: here everything except 5 maps to the stage service,
  // while for profile info only 2 does. Environment 3 therefore pairs kPrincipalStageService with
  // kProfileInfoService.
  return environment == 5 ? kPrincipalService : kPrincipalStageService;
}

std::string StorageManager::ProfileInfoServiceName(int environment) {
  return environment == 2 ? kProfileInfoStageService : kProfileInfoService;
}

// An empty user is a request to delete, and the password is then ignored. Memory is updated first
// and stays updated even if storage later fails.
int StorageManager::SaveProxyCredentials(const std::string& user, const std::string& password, bool persist) {
  ProxyPair& pair = Proxy();
  std::lock_guard<std::mutex> guard(pair.lock);
  if (!user.empty()) {
    pair.user = user;
    pair.password = password;
  } else {
    Wipe(pair.user);
    Wipe(pair.password);
  }
  // Without persist the stored copy is left alone, so after an in-memory delete
  // GetProxyCredentials can load the old values from storage again.
  if (!persist) return kStorageSuccess;
  auto storage = CreateDataStorage(vdi_, {});
  if (!storage) return kStorageNoStorage;
  int status;
  if (!user.empty()) {
    status = storage->SaveToUserStorage(kProxyUserService, kProxyUserAccount, user, nullptr, {});
    // The password is written only after the user was saved; if this second write fails, the new
    // user name remains in storage.
    if (status == kStorageSuccess) {
      status = storage->SaveToUserStorage(kProxyPasswordService, kProxyPasswordAccount, password, nullptr, {});
    }
  } else {
    status = storage->DeleteFromUserStorage(kProxyUserService, kProxyUserAccount, true);
    if (status == kStorageSuccess) status = storage->DeleteFromUserStorage(kProxyPasswordService, kProxyPasswordAccount, true);
  }
  return status;
}

int StorageManager::GetProxyCredentials(std::string& user, std::string& password) {
  ProxyPair& pair = Proxy();
  std::lock_guard<std::mutex> guard(pair.lock);
  // An empty user marks the memory copy as absent; the password alone is not checked.
  if (!pair.user.empty()) {
    user = pair.user;
    password = pair.password;
    return kStorageSuccess;
  }
  auto storage = CreateDataStorage(vdi_, {});
  if (!storage) return kStorageNoStorage;
  int status = storage->GetFromUserStorage(kProxyUserService, kProxyUserAccount, user, nullptr, {});
  if (status != kStorageSuccess) return status;
  status = storage->GetFromUserStorage(kProxyPasswordService, kProxyPasswordAccount, password, nullptr, {});
  if (status != kStorageSuccess) return status;
  // Memory is filled only once both reads have succeeded, so a user name is not cached without its
  // password. On a failed password read, the caller's user has already been passed to storage for
  // filling.
  pair.user = user;
  pair.password = password;
  return kStorageSuccess;
}

// Only the memory copy is emptied; stored credentials remain and the next read can bring them
// back.
bool StorageManager::ClearProxyCredentials() {
  ProxyPair& pair = Proxy();
  std::lock_guard<std::mutex> guard(pair.lock);
  Wipe(pair.user);
  Wipe(pair.password);
  return true;
}

int StorageManager::SaveOSUserGuid(const std::string& guid, StorageContext context) {
  int status = kStorageInvalidParameter;
  // An empty GUID is rejected before any storage object is created, and that outcome is logged
  // too.
  if (!guid.empty()) {
    auto storage = CreateDataStorage(vdi_, context);
    status = storage ? storage->SaveToUserStorage(kOSUserGuidService, kOSUserGuidAccount, guid, nullptr, context)
                     : kStorageNoStorage;
  }
  LogStatus("SaveOSUserGuid", status);
  return status;
}

int StorageManager::RemoveOSUserGuid() {
  auto storage = CreateDataStorage(vdi_, {});
  const int status = storage ? storage->DeleteFromUserStorage(kOSUserGuidService, kOSUserGuidAccount, true)
                             : kStorageNoStorage;
  LogStatus("RemoveOSUserGuid", status);
  return status;
}

int StorageManager::SaveUserProfile(const std::string& principal, StorageContext context) {
  int status = kStorageInvalidParameter;
  if (!principal.empty()) {
    auto storage = CreateDataStorage(vdi_, context);
    const std::string service = PrincipalServiceName(environment_);
    if (!storage) {
      status = kStorageNoStorage;
    } else if (library::IsVDI()) {
      status = storage->SaveToVDIStorage(service, kPrincipalAccount, principal, nullptr, context);
    } else {
      status = storage->SaveToUserStorage(service, kPrincipalAccount, principal, nullptr, context);
    }
  }
  LogStatus("SaveUserProfile", status);
  return status;
}

int StorageManager::GetUserProfile(std::string& principal, StorageContext context) {
  auto storage = CreateDataStorage(vdi_, context);
  const std::string service = PrincipalServiceName(environment_);
  int status;
  if (!storage) {
    status = kStorageNoStorage;
  } else if (library::IsVDI()) {
    status = storage->GetFromVDIStorage(service, kPrincipalAccount, principal, nullptr, context);
  } else {
    status = storage->GetFromUserStorage(service, kPrincipalAccount, principal, nullptr, context);
  }
  LogStatus("GetUserProfile", status);
  return status;
}

// The flag goes unchanged to the delete call, whereas the other removals here pass true.
int StorageManager::RemoveUserProfile(bool flag) {
  auto storage = CreateDataStorage(vdi_, {});
  const std::string service = PrincipalServiceName(environment_);
  int status;
  if (!storage) {
    status = kStorageNoStorage;
  } else if (library::IsVDI()) {
    status = storage->DeleteFromVDIStorage(service, kPrincipalAccount, flag);
  } else {
    status = storage->DeleteFromUserStorage(service, kPrincipalAccount, flag);
  }
  LogStatus("RemoveUserProfile", status);
  return status;
}

// Profile info uses user storage even under VDI, and empty data is passed on rather than rejected.
int StorageManager::SaveUserProfileInfo(const std::string& data) {
  auto storage = CreateDataStorage(vdi_, {});
  if (!storage) return kStorageNoStorage;
  return storage->SaveToUserStorage(ProfileInfoServiceName(environment_), kProfileInfoAccount, data, nullptr, {});
}

int StorageManager::GetUserProfileInfo(std::string& data) {
  auto storage = CreateDataStorage(vdi_, {});
  if (!storage) return kStorageNoStorage;
  std::string scratch;
  const int status =
      storage->GetFromUserStorage(ProfileInfoServiceName(environment_), kProfileInfoAccount, scratch, nullptr, {});
  // Assigned on failure as well, so the caller's earlier content does not survive a failed read.
  data = scratch;
  return status;
}

int StorageManager::RemoveUserProfileInfo() {
  auto storage = CreateDataStorage(vdi_, {});
  if (!storage) return kStorageNoStorage;
  return storage->DeleteFromUserStorage(ProfileInfoServiceName(environment_), kProfileInfoAccount, true);
}

}  // namespace zubro::vek::internal
