#pragma once
// The sign-in library's secure store: items addressed by a resource name (the keychain service) and
// a key (the account), each holding one text, with an optional list of attributes kept in a
// companion item. Requests go to the keychain of the user's or the machine's domain, or, while the
// routing marker file exists, to the library's helper executable.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "signin/foundation/platform/KeychainServices.h"

namespace zubro::vek::internal {

// Result of every storage operation.
enum SecureStorageStatus : int {
  kStorageSuccess = 0,
  kStorageOther = 1,
  kStorageDataConversion = 2,
  kStorageDataRetrieval = 3,
  kStorageNoStorage = 4,
  kStorageInvalidParameter = 5,
  kStorageInsufficientMemory = 6,
  kStorageInsufficientStorage = 7,
  kStorageNotFound = 8,
  kStorageAccessDenied = 9,
};

enum StorageDomain : int { kStorageDomainUser = 0, kStorageDomainDevice = 1 };

using StorageAttributeList = std::vector<std::pair<std::string, std::string>>;

// Passed through by every caller as zeroes; no operation reads it.
struct StorageContext {
  int value = 0;
  void* pointer = nullptr;
};

class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  virtual int SaveToUserStorage(const std::string& resourceName, const std::string& key, const std::string& data,
                                const StorageAttributeList* attributes, StorageContext context) = 0;
  virtual int GetFromUserStorage(const std::string& resourceName, const std::string& key, std::string& data,
                                 StorageAttributeList* attributes, StorageContext context) = 0;
  virtual int DeleteFromUserStorage(const std::string& resourceName, const std::string& key, bool flag) = 0;
  virtual int SaveToDeviceStorage(const std::string& resourceName, const std::string& key, const std::string& data,
                                  const StorageAttributeList* attributes, StorageContext context) = 0;
  virtual int GetFromDeviceStorage(const std::string& resourceName, const std::string& key, std::string& data,
                                   StorageAttributeList* attributes, StorageContext context) = 0;
  virtual int DeleteFromDeviceStorage(const std::string& resourceName, const std::string& key, bool flag) = 0;
};

class DataStorageDataValidator {
 public:
  static constexpr size_t kMaxAttributes = 64;
  static constexpr size_t kMaxAttributeSize = 256;
  static constexpr size_t kMaxResourceNameSize = 255;
  static constexpr size_t kMaxKeySize = 513;

  static bool ValidateAttributes(const StorageAttributeList* attributes);
  static bool ValidateDataResourceName(const std::string& resourceName);
  static bool ValidateDataKey(const std::string& key);
  static bool ValidateKeychainData(const std::string& data);
};

class DataStorage : public SecureStorage {
 public:
  static constexpr const char* kLogTag = "DataStorage";
  static constexpr const char* kTimeAttribute = "ZubroTime";
  static constexpr const char* kAccessDescription = "Quorrel Information";
  // A denied read that took less than this is retried once after unlocking the keychain.
  static constexpr std::chrono::nanoseconds kUnlockRetryWindow{499999999};

  DataStorage(int value, StorageContext context);

  int SaveToUserStorage(const std::string& resourceName, const std::string& key, const std::string& data,
                        const StorageAttributeList* attributes, StorageContext context) override;
  int GetFromUserStorage(const std::string& resourceName, const std::string& key, std::string& data,
                         StorageAttributeList* attributes, StorageContext context) override;
  int DeleteFromUserStorage(const std::string& resourceName, const std::string& key, bool flag) override;
  int SaveToDeviceStorage(const std::string& resourceName, const std::string& key, const std::string& data,
                          const StorageAttributeList* attributes, StorageContext context) override;
  int GetFromDeviceStorage(const std::string& resourceName, const std::string& key, std::string& data,
                           StorageAttributeList* attributes, StorageContext context) override;
  int DeleteFromDeviceStorage(const std::string& resourceName, const std::string& key, bool flag) override;

  int SaveToVDIStorage(const std::string& resourceName, const std::string& key, const std::string& data,
                       const StorageAttributeList* attributes, StorageContext context);
  int GetFromVDIStorage(const std::string& resourceName, const std::string& key, std::string& data,
                        StorageAttributeList* attributes, StorageContext context);
  int DeleteFromVDIStorage(const std::string& resourceName, const std::string& key, bool flag);
  int SaveToAppStorage(const std::string& resourceName, const std::string& key, const std::string& data,
                       const StorageAttributeList* attributes, StorageContext context);
  int GetFromAppStorage(const std::string& resourceName, const std::string& key, std::string& data,
                        StorageAttributeList* attributes, StorageContext context);
  int DeleteFromAppStorage(const std::string& resourceName, const std::string& key, bool flag);

  // Deletes the key's item of every service that contains the pattern (every service when empty);
  // 4 when nothing matched, else the status of the last delete.
  int DeleteMatchingFromUserStorage(const std::string& pattern, const std::string& key);

  // Validated operations with an explicit domain.
  int SaveToStorage(int domain, const std::string& resourceName, const std::string& key, const std::string& data,
                    const StorageAttributeList* attributes);
  int GetItemFromStorage(int domain, const std::string& resourceName, const std::string& key, std::string& data,
                         StorageAttributeList* attributes, KeychainItemRef* item);
  int DeleteItemFromStorage(int domain, const std::string& resourceName, const std::string& key, bool flag);

  int ReadItemModificationTime(const KeychainItemRef* item, StorageAttributeList* attributes);
  static int MapOSErrorToSecureStorageError(int32_t status);

  // For tests: the monotonic clock that times a denied read (null: the steady clock).
  static void SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock);

 private:
  using Save = int (DataStorage::*)(int, const std::string&, const std::string&, const std::string&,
                                    const StorageAttributeList*);
  int RoutedSave(const char* operation, int domain, const std::string& resourceName, const std::string& key,
                 const std::string& data, const StorageAttributeList* attributes);
  int RoutedGet(const char* operation, int domain, const std::string& resourceName, const std::string& key,
                std::string& data, StorageAttributeList* attributes);
  int RoutedDelete(const char* operation, int domain, const std::string& resourceName, const std::string& key,
                   bool flag);

  int GetKeychainHandle(int domain);
  int GetItemFromStorageImpl(int domain, const std::string& resourceName, const std::string& key,
                             std::string& data, KeychainItemRef* item);
  int SaveToStorageImpl(int domain, const std::string& resourceName, const std::string& key,
                        const std::string& data, bool retry);
  int DeleteItemFromStorageImpl(int domain, const std::string& resourceName, const std::string& key);
  bool TryUnlockAgain(int domain);
  int CreateAccess();
  int PopulateACLForAccess();
  int PopulateACLForKeychainItem(const KeychainItemRef& item);

  int value_;
  StorageContext context_;
  std::atomic<bool> unlockRetried_{false};
};

// A new DataStorage (null only when it cannot be made).
std::unique_ptr<DataStorage> CreateDataStorage(int value, StorageContext context);

}  // namespace zubro::vek::internal
