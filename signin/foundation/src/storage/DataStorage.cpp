/*
 * Saves, reads and deletes secrets in the keychain under a resource name and a key. The public
 * methods fix a domain and call a Routed method, which hands the work to VekU or runs it here:
 * parameters are validated, the Impl methods do the steps, and KeychainServices makes the system
 * calls. Attributes are kept in a second item under the companion key, which is written after the
 * main item and deleted with it. System status codes become storage results through
 * MapOSErrorToSecureStorageError. A read that is denied quickly may lock and unlock the keychain
 * once and then try again.
 */
#include "signin/foundation/storage/DataStorage.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "signin/foundation/LibraryServices.h"
#include "signin/foundation/VekConstants.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/FileLocations.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/platform/TextUtils.h"

namespace zubro::vek::internal {
namespace {

constexpr const char* kTag = DataStorage::kLogTag;
constexpr const char* kValidatorTag = "DataStorageDataValidator";
constexpr int kPromptSelector = 0x40;

// The lock and the clock it guards are never freed, so both stay usable during static destruction.
std::mutex& ClockLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::function<std::chrono::steady_clock::time_point()>& TestClock() {
  static auto* clock = new std::function<std::chrono::steady_clock::time_point()>;
  return *clock;
}
std::chrono::steady_clock::time_point Now() {
  std::function<std::chrono::steady_clock::time_point()> clock;
  {
    // The clock is copied under the lock and called after its release, so a test clock may itself
    // call SetClockForTesting without a deadlock.
    std::lock_guard<std::mutex> guard(ClockLock());
    clock = TestClock();
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

std::string Text(int32_t status) { return std::to_string(status); }

// The attributes of an item are stored under this longer key, so a key can pass the size check
// while its companion key fails it.
std::string CompanionKey(const std::string& key) { return key + kAttributesSuffix; }

}  // namespace

// ---- Validation ----

bool DataStorageDataValidator::ValidateAttributes(const StorageAttributeList* attributes) {
  // Null means that the caller gave no attributes, which is valid.
  if (attributes == nullptr) return true;
  // The limits are inclusive: exactly kMaxAttributes entries, and names or values of exactly
  // kMaxAttributeSize bytes, still pass.
  if (attributes->size() > kMaxAttributes) {
    VekLog(kLogError, kValidatorTag, "", "%s failed: attributes count limit exceeded.", "ValidateAttributes");
    return false;
  }
  for (const auto& [name, value] : *attributes) {
    if (name.size() > kMaxAttributeSize || value.size() > kMaxAttributeSize) {
      VekLog(kLogError, kValidatorTag, "", "%s failed: attributes size limit exceeded.", "ValidateAttributes");
      return false;
    }
  }
  return true;
}

bool DataStorageDataValidator::ValidateDataResourceName(const std::string& resourceName) {
  if (resourceName.empty() || resourceName.size() > kMaxResourceNameSize) {
    VekLog(kLogError, kValidatorTag, "", "%s failed: resource name size not valid.", "ValidateDataResourceName");
    return false;
  }
  return true;
}

bool DataStorageDataValidator::ValidateDataKey(const std::string& key) {
  if (key.empty() || key.size() > kMaxKeySize) {
    VekLog(kLogError, kValidatorTag, "", "%s failed: key size not valid.", "ValidateDataKey");
    return false;
  }
  return true;
}

bool DataStorageDataValidator::ValidateKeychainData(const std::string& data) {
  // Only emptiness is refused; no upper size is checked here.
  if (data.empty()) {
    VekLog(kLogError, kValidatorTag, "", "%s failed: keychain data size not valid.", "ValidateKeychainDataLength");
    return false;
  }
  return true;
}

// ---- Public operations and routing ----

DataStorage::DataStorage(int value, StorageContext context) : value_(value), context_(context) {}

std::unique_ptr<DataStorage> CreateDataStorage(int value, StorageContext context) {
  // The non-throwing new gives a null pointer when memory runs out, so callers must test the
  // result.
  return std::unique_ptr<DataStorage>(new (std::nothrow) DataStorage(value, context));
}

void DataStorage::SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard<std::mutex> guard(ClockLock());
  TestClock() = std::move(clock);
}

// Chooses the backend for each call. On the VekU path neither the domain nor the attributes are
// passed on, and the validation in SaveToStorage is not run.
int DataStorage::RoutedSave(const char* operation, int domain, const std::string& resourceName,
                            const std::string& key, const std::string& data, const StorageAttributeList* attributes) {
  if (!FileLocations::IsKeychainRoutedToVekU()) return SaveToStorage(domain, resourceName, key, data, attributes);
  VekLog(kLogInfo, kTag, "", "%s: Routed to VekU", operation);
  return library::VekUSaveToStorage(resourceName, key, data);
}

// On the VekU path the attributes list is left as the caller passed it, because only the data is
// fetched.
int DataStorage::RoutedGet(const char* operation, int domain, const std::string& resourceName,
                           const std::string& key, std::string& data, StorageAttributeList* attributes) {
  if (!FileLocations::IsKeychainRoutedToVekU()) {
    return GetItemFromStorage(domain, resourceName, key, data, attributes, nullptr);
  }
  VekLog(kLogInfo, kTag, "", "%s: Routed to VekU", operation);
  return library::VekUGetItemFromStorage(resourceName, key, data);
}

int DataStorage::RoutedDelete(const char* operation, int domain, const std::string& resourceName,
                              const std::string& key, bool flag) {
  if (!FileLocations::IsKeychainRoutedToVekU()) return DeleteItemFromStorage(domain, resourceName, key, flag);
  VekLog(kLogInfo, kTag, "", "%s: Routed to VekU", operation);
  return library::VekUDeleteItemFromStorage(resourceName, key);
}

int DataStorage::SaveToUserStorage(const std::string& r, const std::string& k, const std::string& d,
                                   const StorageAttributeList* a, StorageContext) {
  return RoutedSave("SaveToUserStorage", kStorageDomainUser, r, k, d, a);
}
int DataStorage::GetFromUserStorage(const std::string& r, const std::string& k, std::string& d,
                                    StorageAttributeList* a, StorageContext) {
  return RoutedGet("GetFromUserStorage", kStorageDomainUser, r, k, d, a);
}
int DataStorage::DeleteFromUserStorage(const std::string& r, const std::string& k, bool f) {
  return RoutedDelete("DeleteFromUserStorage", kStorageDomainUser, r, k, f);
}
int DataStorage::SaveToDeviceStorage(const std::string& r, const std::string& k, const std::string& d,
                                     const StorageAttributeList* a, StorageContext) {
  return RoutedSave("SaveToDeviceStorage", kStorageDomainDevice, r, k, d, a);
}
int DataStorage::GetFromDeviceStorage(const std::string& r, const std::string& k, std::string& d,
                                      StorageAttributeList* a, StorageContext) {
  return RoutedGet("GetFromDeviceStorage", kStorageDomainDevice, r, k, d, a);
}
int DataStorage::DeleteFromDeviceStorage(const std::string& r, const std::string& k, bool f) {
  return RoutedDelete("DeleteFromDeviceStorage", kStorageDomainDevice, r, k, f);
}
// The VDI and app variants use the user domain, as SaveToUserStorage does. The same resource name
// and key therefore reach the same keychain item through all three families; only the logged
// operation name differs.
int DataStorage::SaveToVDIStorage(const std::string& r, const std::string& k, const std::string& d,
                                  const StorageAttributeList* a, StorageContext) {
  return RoutedSave("SaveToVDIStorage", kStorageDomainUser, r, k, d, a);
}
int DataStorage::GetFromVDIStorage(const std::string& r, const std::string& k, std::string& d,
                                   StorageAttributeList* a, StorageContext) {
  return RoutedGet("GetFromVDIStorage", kStorageDomainUser, r, k, d, a);
}
int DataStorage::DeleteFromVDIStorage(const std::string& r, const std::string& k, bool f) {
  return RoutedDelete("DeleteFromVDIStorage", kStorageDomainUser, r, k, f);
}
int DataStorage::SaveToAppStorage(const std::string& r, const std::string& k, const std::string& d,
                                  const StorageAttributeList* a, StorageContext) {
  return RoutedSave("SaveToAppStorage", kStorageDomainUser, r, k, d, a);
}
int DataStorage::GetFromAppStorage(const std::string& r, const std::string& k, std::string& d,
                                   StorageAttributeList* a, StorageContext) {
  return RoutedGet("GetFromAppStorage", kStorageDomainUser, r, k, d, a);
}
int DataStorage::DeleteFromAppStorage(const std::string& r, const std::string& k, bool f) {
  return RoutedDelete("DeleteFromAppStorage", kStorageDomainUser, r, k, f);
}

// ---- Validated operations ----

int DataStorage::SaveToStorage(int domain, const std::string& resourceName, const std::string& key,
                               const std::string& data, const StorageAttributeList* attributes) {
  // All parameters are checked before the first write, so a rejected call leaves the keychain
  // untouched.
  if (!DataStorageDataValidator::ValidateDataKey(key) || !DataStorageDataValidator::ValidateDataResourceName(resourceName) ||
      !DataStorageDataValidator::ValidateAttributes(attributes) || !DataStorageDataValidator::ValidateKeychainData(data)) {
    VekLog(kLogError, kTag, "", "%s: Invalid Storage Param", "SaveToStorage");
    return kStorageInvalidParameter;
  }
  const int status = SaveToStorageImpl(domain, resourceName, key, data, false);
  // Null attributes end the save here. An empty list goes on and writes a companion item with
  // empty data, which SaveToStorageImpl accepts although this method refuses empty data for the
  // main item.
  if (status != kStorageSuccess || attributes == nullptr) return status;
  const std::string companion = CompanionKey(key);
  int companionStatus;
  // A key of exactly kMaxKeySize bytes passes the first check but fails here once the suffix is
  // added. The main item is already written by then, so this path also goes through the removal
  // below.
  if (DataStorageDataValidator::ValidateDataKey(companion)) {
    std::string serialised;
    TextUtils::BuildQueryString(attributes, serialised);
    companionStatus = SaveToStorageImpl(domain, resourceName, companion, serialised, false);
    if (companionStatus == kStorageSuccess) return kStorageSuccess;
  } else {
    VekLog(kLogError, kTag, "", "%s: Invalid Storage Data", "SaveToStorage");
    companionStatus = kStorageInvalidParameter;
  }
  // Never leave the item without the attributes it was saved with.
  DeleteItemFromStorage(domain, resourceName, key, true);
  // The result of the removal is not looked at; the caller gets the reason why the attributes
  // could not be saved.
  return companionStatus;
}

// Also serves as the lookup step of SaveToStorageImpl and DeleteItemFromStorageImpl. They pass
// null attributes, which skips the companion item, and ask for the item reference instead.
int DataStorage::GetItemFromStorage(int domain, const std::string& resourceName, const std::string& key,
                                    std::string& data, StorageAttributeList* attributes, KeychainItemRef* item) {
  if (!DataStorageDataValidator::ValidateDataResourceName(resourceName) || !DataStorageDataValidator::ValidateDataKey(key)) {
    VekLog(kLogError, kTag, "", "%s: Error invalid storage parameter", "GetItemFromStorage");
    return kStorageInvalidParameter;
  }
  KeychainItemRef found;
  const int status = GetItemFromStorageImpl(domain, resourceName, key, data, &found);
  if (status == kStorageSuccess && attributes != nullptr) {
    std::string serialised;
    KeychainItemRef companionItem;
    // A missing or unreadable companion is not an error: the data is still returned, only without
    // stored attributes.
    if (GetItemFromStorageImpl(domain, resourceName, CompanionKey(key), serialised, &companionItem) ==
        kStorageSuccess) {
      TextUtils::ParseQueryString(serialised, attributes);
    }
    // Adds the modification time after the stored attributes, even when there was no companion
    // item. A failure here does not change the result of the read.
    ReadItemModificationTime(&found, attributes);
  }
  // The caller's reference is written only on success, so it is not changed by a failed lookup.
  if (status == kStorageSuccess && item != nullptr) *item = found;
  return status;
}

// The last parameter is unnamed and has no effect on the deletion.
int DataStorage::DeleteItemFromStorage(int domain, const std::string& resourceName, const std::string& key, bool) {
  if (!DataStorageDataValidator::ValidateDataResourceName(resourceName) || !DataStorageDataValidator::ValidateDataKey(key)) {
    VekLog(kLogError, kTag, "", "%s: Invalid Storage Param", "DeleteItemFromStorage");
    return kStorageInvalidParameter;
  }
  const int status = DeleteItemFromStorageImpl(domain, resourceName, key);
  // A main item that is not found does not stop the work: a companion left behind without it is
  // still removed. Other errors return at once and leave the companion in place.
  if (status != kStorageSuccess && status != kStorageNotFound) return status;
  // The outcome is ignored, since many items have no companion, and a companion key over the size
  // limit is simply refused by the lookup inside. The caller gets the status of the main item.
  DeleteItemFromStorageImpl(domain, resourceName, CompanionKey(key));
  return status;
}

// ---- Keychain layer ----

int DataStorage::GetKeychainHandle(int domain) {
  KeychainServices& keychain = GetKeychainServices();
  const int32_t status = keychain.CopyDomainDefault(domain == 0 ? 0 : 1);
  if (status != 0) {
    library::SendStorageErrorIngestEvent(5, Text(status));
    VekLog(kLogError, kTag, "", "%s Error: Failed in SecKeychainCopyDomainDefault with return val: %d",
           "GetKeychainHandle", status);
    // Each failure to open is reported as access denied. GetItemFromStorageImpl returns this
    // result directly, so it does not start the unlock retry.
    return kStorageAccessDenied;
  }
  keychain.Unlock(domain == 0 ? 0 : 1);  // the result of this unlock is not looked at
  return kStorageSuccess;
}

// Reads one item without validating its parameters. On success data and the optional reference are
// filled; on a quick denial the keychain is unlocked again and the read repeated once.
int DataStorage::GetItemFromStorageImpl(int domain, const std::string& resourceName, const std::string& key,
                                        std::string& data, KeychainItemRef* item) {
  const int handle = GetKeychainHandle(domain);
  if (handle != kStorageSuccess) return handle;
  KeychainServices& keychain = GetKeychainServices();
  std::string found;
  KeychainItemRef ref;
  // The times are taken just around the find call, so elapsed covers the lookup alone and not the
  // opening or unlocking before it.
  const auto before = Now();
  int32_t status;
  try {
    status = keychain.FindGenericPassword(domain == 0 ? 0 : 1, resourceName, key, found, &ref);
  } catch (const std::bad_alloc&) {
    // Running out of memory is turned into a status code, so it is reported and mapped like an
    // error from the keychain itself.
    status = kKeychainNoMemory;
  }
  const auto after = Now();
  if (status != 0) library::SendStorageItemIngestEvent(key, 2, Text(status));
  if (status == 0) {
    if (item != nullptr) *item = ref;
    int result = kStorageSuccess;
    // An item with empty data is a success that leaves the caller's data string as it was.
    if (!found.empty()) {
      try {
        data.assign(found);
      } catch (const std::bad_alloc&) {
        VekLog(kLogError, kTag, "", "%s: Exception thrown becuase of insufficient memory", "GetItemFromStorageImpl");
        result = kStorageInsufficientMemory;
      }
      // Overwrites the local copy of the secret before its memory is released, also when the
      // assignment above failed.
      std::fill(found.begin(), found.end(), '\0');
    }
    return result;
  }
  const int mapped = MapOSErrorToSecureStorageError(status);
  // Only a denial can be retried, and only while the retry has not been used. This check also ends
  // the recursion below, because the flag is set before the method calls itself.
  if (mapped != kStorageAccessDenied || unlockRetried_.load()) return mapped;
  const auto elapsed = after - before;
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A slow denial is returned as it is and does not use up the retry. An elapsed time of exactly
  // kUnlockRetryWindow still counts as quick.
  if (elapsed > kUnlockRetryWindow) {
    VekLog(kLogError, kTag, "", "%s: Keychain access denied after %lld ms, not unlocking again",
           "GetItemFromStorageImpl", ms);
    return kStorageAccessDenied;
  }
  // The exchange lets one caller through when several threads are denied at the same moment; the
  // others return the denial. No method here clears the flag again, even if the unlock fails.
  if (unlockRetried_.exchange(true)) return kStorageAccessDenied;
  VekLog(kLogError, kTag, "", "%s: Keychain access denied after %lld ms, trying keychain unlock again",
         "GetItemFromStorageImpl", ms);
  if (!TryUnlockAgain(domain)) return kStorageAccessDenied;
  return GetItemFromStorageImpl(domain, resourceName, key, data, item);
}

// Locks the keychain and unlocks it again, so that the unlock does not start from the state in
// which the read was denied.
bool DataStorage::TryUnlockAgain(int domain) {
  VekLog(kLogInfo, kTag, "", "%s Trying to unlock the keychain again", "TryUnlockAgain");
  KeychainServices& keychain = GetKeychainServices();
  const int d = domain == 0 ? 0 : 1;
  const int32_t open = keychain.CopyDomainDefault(d);
  if (open != 0) {
    VekLog(kLogError, kTag, "", "%s Unable to get keychain handle, got error %d", "TryUnlockAgain", open);
    return false;
  }
  // The lock result is only logged; whether the unlock succeeds decides the outcome.
  const int32_t locked = keychain.Lock(d);
  VekLog(kLogInfo, kTag, "", "%s Got keychain lock status as %d", "TryUnlockAgain", locked);
  const int32_t unlocked = keychain.Unlock(d);
  if (unlocked != 0) {
    library::SendStorageErrorIngestEvent(6, Text(unlocked));
    VekLog(kLogError, kTag, "", "%s Keychain unlock failed with status %d", "TryUnlockAgain", unlocked);
    return false;
  }
  VekLog(kLogInfo, kTag, "", "%s Got keychain unlock status as %d", "TryUnlockAgain", unlocked);
  return true;
}

// Updates the item when the lookup finds it and creates it otherwise. The retry argument is true
// only on the second pass after a duplicate error, and it keeps delete-and-write from repeating.
int DataStorage::SaveToStorageImpl(int domain, const std::string& resourceName, const std::string& key,
                                   const std::string& data, bool retry) {
  if (key.empty() || resourceName.empty()) {
    VekLog(kLogError, kTag, "", "%s: Error invalid storage parameter", "SaveToStorageImpl");
    return kStorageInvalidParameter;
  }
  KeychainServices& keychain = GetKeychainServices();
  const int d = domain == 0 ? 0 : 1;
  std::string scratch;
  KeychainItemRef item;
  // Each failed lookup leads to the create path, not just a missing item; if the keychain is
  // really out of reach, the steps there report it.
  const int lookup = GetItemFromStorage(domain, resourceName, key, scratch, nullptr, &item);
  // The lookup also returns the old secret, which is not needed here and is overwritten at once.
  std::fill(scratch.begin(), scratch.end(), '\0');
  if (lookup == kStorageSuccess) {
    const int32_t status = keychain.ModifyGenericPassword(item, resourceName, key, data);
    if (status != 0) library::SendStorageItemIngestEvent(key, 3, Text(status));
    if (status == 0) {
      // The new data is already in the keychain when this step runs, so an error from it does not
      // mean that the old value was kept.
      const int acl = PopulateACLForKeychainItem(item);
      if (acl == 0) {
        VekLog(kLogInfo, kTag, "", "%s: New note created", "SaveToStorageImpl");
        return kStorageSuccess;
      }
      VekLog(kLogError, kTag, "", "%s Error: Failed in populating ACL for storage item with return val: %d",
             "SaveToStorageImpl", acl);
      VekLog(kLogError, kTag, "", "%s Error: Failed in writing to storage with return val: %d", "SaveToStorageImpl", acl);
      return acl;
    }
    if (status == kKeychainDuplicateItem && retry) {
      VekLog(kLogError, kTag, "", "%s Got error %d again, returning error.", "SaveToStorageImpl", status);
      const int mapped = MapOSErrorToSecureStorageError(status);
      VekLog(kLogError, kTag, "", "%s Error: Failed in writing to storage with return val: %d", "SaveToStorageImpl",
             status);
      return mapped;
    }
    if (status == kKeychainDuplicateItem) {
      VekLog(kLogError, kTag, "", "%s Got error %d, trying delete and write.", "SaveToStorageImpl", status);
      // Removes just this item and not its companion, then writes again. The second pass normally
      // finds nothing and creates the item; if it meets the duplicate error once more, it returns
      // the mapped error above.
      if (DeleteItemFromStorageImpl(domain, resourceName, key) == kStorageSuccess) {
        return SaveToStorageImpl(domain, resourceName, key, data, true);
      }
      VekLog(kLogError, kTag, "", "%s Failed to delete data to try delete and write.", "SaveToStorageImpl");
      const int mapped = MapOSErrorToSecureStorageError(status);
      VekLog(kLogError, kTag, "", "%s Error: Failed in writing to storage with return val: %d", "SaveToStorageImpl",
             status);
      return mapped;
    }
    const int mapped = MapOSErrorToSecureStorageError(status);
    VekLog(kLogError, kTag, "", "%s Error: Failed in writing to storage with return val: %d", "SaveToStorageImpl",
           status);
    return mapped;
  }
  // Prepared before the create call, so that a failure here returns with no new item in the
  // keychain.
  const int access = CreateAccess();
  if (access != 0) {
    VekLog(kLogError, kTag, "", "%s Error: Failed in populating ACL for storage item with return val: %d",
           "SaveToStorageImpl", access);
    VekLog(kLogError, kTag, "", "%s Error: Failed in writing to storage with return val: %d", "SaveToStorageImpl",
           access);
    return access;
  }
  // Opens and unlocks the domain once more, since the lookup above may have ended before or during
  // that step.
  const int handle = GetKeychainHandle(domain);
  if (handle != kStorageSuccess) {
    VekLog(kLogError, kTag, "", "%s Error: Failed to Get Keychain handle with return val: %d", "SaveToStorageImpl",
           handle);
    VekLog(kLogError, kTag, "", "%s Error: Failed in writing to storage with return val: %d", "SaveToStorageImpl",
           handle);
    return handle;
  }
  int32_t status;
  try {
    status = keychain.CreateGenericPassword(d, resourceName, key, data);
  } catch (const std::bad_alloc&) {
    status = kKeychainNoMemory;
  }
  if (status != 0) library::SendStorageItemIngestEvent(key, 1, Text(status));
  if (status == 0) {
    VekLog(kLogInfo, kTag, "", "%s: New note created", "SaveToStorageImpl");
    return kStorageSuccess;
  }
  const int mapped = MapOSErrorToSecureStorageError(status);
  VekLog(kLogError, kTag, "", "%s Error: Failed in writing to storage with return val: %d", "SaveToStorageImpl",
         status);
  return mapped;
}

// Deleting needs an item reference, so the item is looked up first. A missing item comes back as
// kStorageNotFound, which DeleteItemFromStorage treats differently from other errors.
int DataStorage::DeleteItemFromStorageImpl(int domain, const std::string& resourceName, const std::string& key) {
  std::string scratch;
  KeychainItemRef item;
  const int lookup = GetItemFromStorage(domain, resourceName, key, scratch, nullptr, &item);
  // The lookup has read the secret as well, so this copy is overwritten before the deletion goes
  // on.
  std::fill(scratch.begin(), scratch.end(), '\0');
  if (lookup != kStorageSuccess) return lookup;
  const int32_t status = GetKeychainServices().DeleteItem(item);
  if (status != 0) {
    library::SendStorageItemIngestEvent(key, 4, Text(status));
    VekLog(kLogError, kTag, "", "%s: Got an error while deleting item from keychain %d", "DeleteItemFromStorageImpl",
           status);
    return MapOSErrorToSecureStorageError(status);
  }
  VekLog(kLogInfo, kTag, "", "%s: Resource successfully deleted", "DeleteItemFromStorageImpl");
  return kStorageSuccess;
}

// Creates the access description for a new item and then adjusts its entries. The result is 0 or
// 1, with 1 for a failure in either step; the system code goes only to the log and the ingest
// event.
int DataStorage::CreateAccess() {
  const int32_t status = GetKeychainServices().CreateAccess(kAccessDescription);
  if (status != 0) {
    library::SendStorageErrorIngestEvent(1, Text(status));
    VekLog(kLogError, kTag, "", "%s Error: Failed in SecAccessCreate with return val: %d", "CreateAccess", status);
    return 1;
  }
  return PopulateACLForAccess() == 0 ? 0 : 1;
}

// Takes no access object as an argument. Both callers run it directly after they create or copy
// one through the same KeychainServices, and that order must be kept.
int DataStorage::PopulateACLForAccess() {
  KeychainServices& keychain = GetKeychainServices();
  int count = 0;
  const int32_t listed = keychain.CopyAccessEntries(count);
  if (listed != 0) {
    library::SendKeychainIngestEvent(5, Text(listed), 64);
    VekLog(kLogError, kTag, "", "%s Error %d : Failed in SecAccessCopyMatchingACLList", "PopulateACLForAccess", listed);
    return 1;
  }
  int result = 0;
  for (int i = 0; i < count; ++i) {
    const int32_t read = keychain.CopyEntryContents(i);
    if (read != 0) {
      library::SendKeychainIngestEvent(2, Text(read), 62);
      VekLog(kLogError, kTag, "", "%s Error: %d Failed in SecACLCopyContents", "PopulateACLForAccess", read);
      // A failing entry is remembered but does not stop the loop, so the remaining entries are
      // still set. With three entries of which the second fails, the first and third are changed
      // and the result is 1.
      result = 1;
      continue;
    }
    const int32_t written = keychain.SetEntryContents(i, kPromptSelector);
    if (written != 0) {
      library::SendKeychainIngestEvent(3, Text(written), 63);
      VekLog(kLogError, kTag, "", "%s Error: %d Failed in SecACLSetContents", "PopulateACLForAccess", written);
      result = 1;
    }
  }
  return result;
}

// Used when an existing item is modified: its current access is fetched and gets the same entry
// settings as the access of a new item.
int DataStorage::PopulateACLForKeychainItem(const KeychainItemRef& item) {
  const int32_t status = GetKeychainServices().CopyItemAccess(item);
  if (status != 0) {
    library::SendKeychainIngestEvent(5, Text(status), 66);
    VekLog(kLogError, kTag, "", "%s Error: Failed in SecKeychainItemCopyAccess with return val: %d",
           "PopulateACLForKeychainItem", status);
    return 1;
  }
  return PopulateACLForAccess();
}

// Appends the modification time to the list as decimal milliseconds since the epoch. The list is
// unchanged on each error path, because the entry is added last.
int DataStorage::ReadItemModificationTime(const KeychainItemRef* item, StorageAttributeList* attributes) {
  if (item == nullptr || attributes == nullptr) return kStorageInvalidParameter;
  std::string date;
  const int32_t status = GetKeychainServices().CopyModificationDate(*item, date);
  if (status != 0) {
    library::SendKeychainIngestEvent(5, Text(status), 65);
    return MapOSErrorToSecureStorageError(status);
  }
  if (date.empty()) {
    VekLog(kLogError, kTag, "", "SecKeychainItemCopyAttributesAndData successful but without date");
    return kStorageNoStorage;
  }
  // The first 14 characters must be digits before the parser is called. The length test also
  // guards the loop: a date of 10 characters makes digits false, so no index past the end is read.
  bool digits = date.size() >= 14;
  for (size_t i = 0; digits && i < 14; ++i) digits = date[i] >= '0' && date[i] <= '9';
  std::chrono::system_clock::time_point when;
  if (!digits || OSUtils::ParseKeychainDate(date, when) != 0) {
    VekLog(kLogError, kTag, "", "SecKeychainItemCopyAttributesAndData unable to covert %s to system time.",
           date.c_str());
    return kStorageNoStorage;
  }
  const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  // Whole milliseconds remain after the division: 1500999 microseconds give "1500".
  attributes->emplace_back(kTimeAttribute, std::to_string(micros / 1000));
  return kStorageSuccess;
}

// Groups system codes into the storage results that callers test. The choice of group matters
// beyond the log text: a code mapped to kStorageAccessDenied can start the unlock retry in
// GetItemFromStorageImpl, and one mapped to kStorageNotFound lets DeleteItemFromStorage go on to
// the companion.
int DataStorage::MapOSErrorToSecureStorageError(int32_t status) {
  const char* kName = "MapOSErrorToSecureStorageError";
  switch (status) {
    case 0: return kStorageSuccess;
    // Returned without a log line, because a missing item is an ordinary answer: each first save
    // looks the item up before creating it. The two other not-found codes below are logged.
    case -25300: return kStorageNotFound;
    case -50: case -909: case -67767: case -67766: case -67765: case -67764:
      VekLog(kLogError, kTag, "", "%s: Error invalid parameter in data storage, error returned : %d", kName, status);
      return kStorageInvalidParameter;
    case -34: case -108: case -25311: case -67596: case -67597: case -67672: case -67735:
      VekLog(kLogError, kTag, "", "%s: Error insufficient memory in data storage, error returned : %d", kName, status);
      return kStorageInsufficientMemory;
    case -61: case -128: case -25292: case -25293: case -25309: case -25320: case -67726:
      VekLog(kLogError, kTag, "", "%s: Error access denied in data storage, error returned : %d", kName, status);
      return kStorageAccessDenied;
    case -67594:
      VekLog(kLogError, kTag, "", "%s: Error data conversion in data storage, error returned : %d", kName, status);
      return kStorageDataConversion;
    case -25316: case -25317:
      VekLog(kLogError, kTag, "", "%s: Error data retrieval in data storage, error returned : %d", kName, status);
      return kStorageDataRetrieval;
    case -25301: case -25302: case -25312:
      VekLog(kLogError, kTag, "", "%s: Error insufficient storage in data storage, error returned : %d", kName, status);
      return kStorageInsufficientStorage;
    case -25303: case -25306:
      VekLog(kLogError, kTag, "", "%s: Error data not found in data storage, error returned : %d", kName, status);
      return kStorageNotFound;
    // Unlisted codes, positive ones included, become kStorageOther, so no raw system code leaves
    // this method.
    default:
      VekLog(kLogError, kTag, "", "%s: Error occurred in data storage, error returned : %d", kName, status);
      return kStorageOther;
  }
}

// Deletes the given key under each service name that contains the pattern; an empty pattern
// matches each non-empty service name. A failed deletion does not stop the loop, and the result is
// the status of the last matching item. If the listing fails or nothing matches, it is
// kStorageNoStorage.
int DataStorage::DeleteMatchingFromUserStorage(const std::string& pattern, const std::string& key) {
  std::vector<KeychainItemRef> items;
  // The whole list is collected before the first deletion, so removing items does not disturb the
  // loop.
  if (GetKeychainServices().ListGenericPasswords(items) != 0) return kStorageNoStorage;
  int status = kStorageNoStorage;
  for (const auto& item : items) {
    if (item.service.empty()) continue;
    if (pattern.empty() || item.service.find(pattern) != std::string::npos) {
      // Goes through the public method, so the routing, validation and companion removal apply to
      // each item. Several items with the same service name lead to repeated calls, and the later
      // ones may find nothing left to delete.
      status = DeleteFromUserStorage(item.service, key, true);
    }
  }
  return status;
}

}  // namespace zubro::vek::internal
