#pragma once
// The keychain services that secure storage relies on: generic-password items of a domain's default
// keychain (0 the user's, 1 the machine's), addressed by service and account, with a modification
// time, unlocking and locking, and the access-object steps given to new items.
//
// Statuses are the platform's signed 32-bit codes: 0 success, -25300 item not found, -25299 duplicate
// item, -25293 access denied or an item that cannot be read, -61 no write permission, -34 out of
// memory, -25312 a full disk, -36 any other input/output failure.
//
// The process-wide implementation is the encrypted file store (FileKeychain.h); tests install a
// scripted fake with SetKeychainServicesForTesting.
#include <cstdint>
#include <string>
#include <vector>

namespace zubro::vek::internal {

constexpr int32_t kKeychainSuccess = 0;
constexpr int32_t kKeychainItemNotFound = -25300;
constexpr int32_t kKeychainDuplicateItem = -25299;
constexpr int32_t kKeychainAuthFailed = -25293;
constexpr int32_t kKeychainWritePermission = -61;
constexpr int32_t kKeychainNoMemory = -34;
constexpr int32_t kKeychainDiskFull = -25312;
constexpr int32_t kKeychainIoError = -36;

// One item found in a domain: what identifies it for a later modify, delete or date read.
struct KeychainItemRef {
  int domain = 0;
  std::string service;
  std::string account;
};

class KeychainServices {
 public:
  virtual ~KeychainServices() = default;

  // The default keychain of the domain: 0 when it can be used (its folders exist, or were made,
  // with the right owner, mode and type).
  virtual int32_t CopyDomainDefault(int domain) = 0;
  // Makes the domain's key available (creating the store on first use); Lock forgets it.
  virtual int32_t Unlock(int domain) = 0;
  virtual int32_t Lock(int domain) = 0;

  virtual int32_t FindGenericPassword(int domain, const std::string& service, const std::string& account,
                                      std::string& data, KeychainItemRef* item) = 0;
  // -25299 when an item of that service and account exists (also when another process created it
  // first).
  virtual int32_t CreateGenericPassword(int domain, const std::string& service, const std::string& account,
                                        const std::string& data) = 0;
  // Rewrites the item's service, account and data; -25299 when the new service and account name
  // another existing item, -25300 when the item is gone.
  virtual int32_t ModifyGenericPassword(const KeychainItemRef& item, const std::string& service,
                                        const std::string& account, const std::string& data) = 0;
  virtual int32_t DeleteItem(const KeychainItemRef& item) = 0;
  // The item's modification time as 14 digits and a zone letter ("20260101120000Z").
  virtual int32_t CopyModificationDate(const KeychainItemRef& item, std::string& date) = 0;
  // Every generic-password item of the user's search list.
  virtual int32_t ListGenericPasswords(std::vector<KeychainItemRef>& items) = 0;

  // Access objects and their entries. The file store has no per-application access lists: these
  // steps succeed (one entry), so that callers keep their sequence.
  virtual int32_t CreateAccess(const std::string& description) = 0;
  virtual int32_t CopyItemAccess(const KeychainItemRef& item) = 0;
  virtual int32_t CopyAccessEntries(int& count) = 0;
  virtual int32_t CopyEntryContents(int index) = 0;
  virtual int32_t SetEntryContents(int index, int promptSelector) = 0;
};

// The process-wide keychain services (the encrypted file store unless a test installed another).
KeychainServices& GetKeychainServices();
// For tests: use these services until called again with null. Not owned.
void SetKeychainServicesForTesting(KeychainServices* services);

}  // namespace zubro::vek::internal
