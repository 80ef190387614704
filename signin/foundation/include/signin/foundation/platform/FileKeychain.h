#pragma once
// The keychain on this platform: an encrypted file store.
//
// Layout of a domain (the user domain below the console user's home folder, the device domain below
// the system root):
//   Library/Keychains/VekItems/        0700, owned by the console user (device domain: the process)
//     store                            0600, "KIVOKC-STORE 1", the store id and the key provider
//     .lock                            0600, flock: shared for reads, exclusive for changes
//     <sha256(domain, service, account)>.item   0600, one per item
//   Library/Keychains/VekKey/key       0700 folder, 0600 file of 32 bytes (key-file provider only)
//
// Item file: the magic "KIVOKC\x01\n", a random 12-byte nonce, then AES-256-GCM (16-byte tag) of the
// fields service, account, "note", data, creation time and modification time (each a 32-bit
// big-endian length and its bytes; times as 14 digits and "Z"). The magic, the domain and the file
// name are the associated data, so a file moved to another name or domain does not open.
//
// The key is made when the store is created: kept in the Secret Service (libsecret) when a session
// bus is reachable and the process does not run as root for another user, else in the key file. The
// provider is recorded in "store"; a missing or altered key or record never recreates the store over
// existing items: such a store reports -25293 (access denied) until someone repairs it.
//
// Writes go to a temporary file (O_EXCL|O_NOFOLLOW, 0600) that is flushed and renamed into place
// (RENAME_NOREPLACE for a create), followed by a flush of the folder, so a crash leaves the previous
// item whole. Setting KIVO_KEYCHAIN_KEY_STORE=file forces the key file for new stores.
#include <functional>
#include <memory>
#include <string>

#include "signin/foundation/platform/KeychainServices.h"

namespace zubro::vek::internal {

class FileKeychain : public KeychainServices {
 public:
  static constexpr const char* kItemsFolder = "Library/Keychains/VekItems";
  static constexpr const char* kKeyFolder = "Library/Keychains/VekKey";
  static constexpr const char* kProviderKeyFile = "key-file";
  static constexpr const char* kProviderSecretService = "secret-service";
  // Upper bound of an item file that is read (data lengths are 32-bit; real items are small).
  static constexpr size_t kMaxItemFileSize = 16u * 1024 * 1024;
  // How long a call waits while another process holds the items' lock before it gives up with
  // -36 (I/O error): a process of the user that holds it for good does not stall every caller.
  static constexpr int kLockWaitMs = 10000;

  FileKeychain();
  ~FileKeychain() override;

  int32_t CopyDomainDefault(int domain) override;
  int32_t Unlock(int domain) override;
  int32_t Lock(int domain) override;
  int32_t FindGenericPassword(int domain, const std::string& service, const std::string& account,
                              std::string& data, KeychainItemRef* item) override;
  int32_t CreateGenericPassword(int domain, const std::string& service, const std::string& account,
                                const std::string& data) override;
  int32_t ModifyGenericPassword(const KeychainItemRef& item, const std::string& service,
                                const std::string& account, const std::string& data) override;
  int32_t DeleteItem(const KeychainItemRef& item) override;
  int32_t CopyModificationDate(const KeychainItemRef& item, std::string& date) override;
  int32_t ListGenericPasswords(std::vector<KeychainItemRef>& items) override;
  int32_t CreateAccess(const std::string&) override { return 0; }
  int32_t CopyItemAccess(const KeychainItemRef&) override { return 0; }
  int32_t CopyAccessEntries(int& count) override {
    count = 1;
    return 0;
  }
  int32_t CopyEntryContents(int) override { return 0; }
  int32_t SetEntryContents(int, int) override { return 0; }

  // The folder that holds a domain's items, and the file name of an item.
  static std::string ItemsFolderPath(int domain);
  static std::string ItemFileName(int domain, const std::string& service, const std::string& account);
  // The provider recorded for the domain's store ("" when there is none yet).
  std::string ProviderOf(int domain);

  // For tests: called after a new item file was written and flushed, before it is renamed into
  // place (a test may end the process there).
  static void SetBeforeRenameHookForTesting(std::function<void()> hook);
  // For tests: the wait for the items' lock in milliseconds (kLockWaitMs when not set).
  static void SetLockWaitForTesting(int milliseconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zubro::vek::internal
