/*
 * Keeps a signed-in user's principal in device storage as a JSON record, and the user's profile
 * text beside it as an encrypted blob. The DAOs do the raw reads and writes and answer with their
 * own small numbers; the manager above them adds encryption, translates those numbers into its own
 * set and passes sign-ins and sign-outs to the command helper. Keys are chained: the device key
 * encrypts the identifier inside the principal, and that identifier is in turn the key that
 * unlocks the profile. A profile is therefore readable just as long as its principal is, and
 * GetUserProfileInfo deletes one it can no longer open.
 */
#include "signin/services/UserPrincipal.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/platform/SecureClock.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/foundation/storage/DeviceIdentifier.h"
#include "signin/foundation/storage/StorageManager.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekUCommands.h"
#include "platform/JsonText.h"

namespace zubro::vek::internal {

namespace {

// The device key: the device identifier (the VDI one on a virtual desktop); empty when there is none.
std::string DeviceKey() {
  std::string key;
  const int type = VekLibFactory::GetInstance()->IsVDI() ? kDeviceIdentifierVDI : kDeviceIdentifierDevice;
  // A failed lookup clears whatever may have been written to key, so callers see either a complete
  // key or an empty one.
  if (DeviceIdentifierCache::GetInstance()->GetDeviceIdentifier(type, key) != 0) key.clear();
  return key;
}

// Ciphertext can hold zero bytes and bytes that are not valid text, so it is encoded before it
// goes into JSON or profile storage. Passing data() with size() keeps embedded zeros.
std::string Base64(const std::string& bytes) {
  return EncodingUtils().Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
}

bool ParseJson(const std::string& text, Json::Value& root) { return kivo::platform::ParseJsonText(text, root); }

// Overwrites in place and keeps the length: "abc" becomes three zero characters, so empty() is
// still false afterwards.
void Wipe(std::string& text) { std::fill(text.begin(), text.end(), '\0'); }

}  // namespace

// ---- Stored entity ----

std::string UserPrincipalStoredEntity::Serialize() const {
  // Json calls can throw; any exception is logged and turned into an empty string, so nothing
  // escapes to the DAO.
  try {
    Json::Value root(Json::objectValue);
    root["creatorId"] = creatorId;
    root["deviceToken"] = deviceToken;
    // The cast selects the 64-bit unsigned constructor of Json::Value.
    root["creationTimestamp"] = Json::UInt64(creationTimestamp);
    root["modificationTimestamp"] = Json::UInt64(modificationTimestamp);
    root["identifierForTyxInteraction"] = storedIdentifier;
    Json::StreamWriterBuilder writer;
    return Json::writeString(writer, root);
  } catch (...) {
    VekLog(kLogError, kLogTag, "", "Exception thrown in %s", "Serialize");
    return {};
  }
}

// Absent members become an empty string or 0 rather than an error; the DAO's check after loading
// is what rejects them. A member of a type that cannot be converted throws, so the call belongs
// inside a try block, as in GetUserPrincipal. The member names must match those in Serialize, or
// records already stored lose that field.
void UserPrincipalStoredEntity::Deserialize(const Json::Value& value) {
  creatorId = value.get("creatorId", "").asString();
  deviceToken = value.get("deviceToken", "").asString();
  creationTimestamp = value.get("creationTimestamp", Json::UInt64(0)).asUInt64();
  modificationTimestamp = value.get("modificationTimestamp", Json::UInt64(0)).asUInt64();
  storedIdentifier = value.get("identifierForTyxInteraction", "").asString();
}

// ---- Device token ----

bool DeviceTokenParser::ParseDeviceToken(const std::string& token, std::string& deviceId, std::string& userId,
                                         std::string& id, std::string& clientId) {
  // The token has to be three parts joined by dots, and the middle one is the Base64 JSON payload.
  // The separator is written as an escaped dot: "a.b.c" gives 3 parts and goes on, "a.b" gives 2
  // and is refused.
  const std::vector<std::string> parts = TextUtils::Split(token, "\\.");
  if (parts.size() != 3) return false;
  try {
    const std::string payload = EncodingUtils().Base64Decode(parts[1]);
    Json::Value root;
    if (!ParseJson(payload, root)) {
      VekLog(kLogError, kLogTag, "", "Failed in parsing device token in %s", "ParseDeviceTokenInternal");
      return false;
    }
    // The outputs are written only after the payload has parsed, so an earlier failure leaves them
    // as the caller passed them. A missing claim gives an empty string and still counts as
    // success.
    id = root.get("id", "").asString();
    userId = root.get("user_id", "").asString();
    deviceId = root.get("device_id", "").asString();
    clientId = root.get("client_id", "").asString();
    return true;
  } catch (...) {
    VekLog(kLogError, kLogTag, "", "Exception thrown in %s", "ParseDeviceTokenInternal");
    return false;
  }
}

// ---- DAOs ----

UserPrincipalDao::UserPrincipalDao() : storage_(VekLibFactory::GetInstance()->CreateStorageManager(1)) {}
UserPrincipalDao::~UserPrincipalDao() = default;

// Returns an entity only with result 0; each failure returns null and a number for MapDaoResult:
// 8, 9 or 2 from storage, 3 for unreadable JSON, 5 for a record with a required field missing, 4
// for a device token that does not parse. The user id is not stored on its own but taken from the
// token on each read.
std::unique_ptr<UserPrincipalEntity> UserPrincipalDao::GetUserPrincipal(int& result) {
  std::string text;
  const int s = storage_->GetUserProfile(text, StorageContext{});
  if (s != 0) {
    // For example, kStorageNotFound becomes 9 here, 6 in MapDaoResult and 218 in
    // VekCommonLib::PrincipalReadStatus.
    result = s == kStorageAccessDenied ? 8 : s == kStorageNotFound ? 9 : 2;
    VekLog(kLogError, kLogTag, "", "%s failed in GetUserProfile, status: %d", "GetUserPrincipal", s);
    return nullptr;
  }
  UserPrincipalStoredEntity stored;
  try {
    Json::Value root;
    if (!ParseJson(text, root)) {
      // The raw text contains the device token, so it is wiped on each path once parsing is over,
      // here, in the catch block and after success.
      Wipe(text);
      result = 3;
      VekLog(kLogError, kLogTag, "", "%s failed in parsing principal", "GetUserPrincipal");
      return nullptr;
    }
    stored.Deserialize(root);
  } catch (...) {
    Wipe(text);
    result = 3;
    VekLog(kLogError, kLogTag, "", "%s : exception in parsing principal", "GetUserPrincipal");
    return nullptr;
  }
  Wipe(text);
  // storedIdentifier is left out of this check: a record without one still loads, and it is the
  // profile that then cannot be decrypted.
  if (stored.deviceToken.empty() || stored.creationTimestamp == 0 || stored.modificationTimestamp == 0 ||
      stored.creatorId.empty()) {
    result = 5;
    VekLog(kLogError, kLogTag, "", "%s : error invalid stored principal", "GetUserPrincipal");
    return nullptr;
  }
  std::string deviceId, userId, id, clientId;
  // Of the four claims just userId goes into the entity, but a token that fails to parse rejects
  // the whole record.
  if (!DeviceTokenParser::ParseDeviceToken(stored.deviceToken, deviceId, userId, id, clientId)) {
    result = 4;
    VekLog(kLogError, kLogTag, "", "%s failed in parsing device token", "GetUserPrincipal");
    return nullptr;
  }
  result = 0;
  return std::make_unique<UserPrincipalEntity>(stored.creatorId, stored.creationTimestamp,
                                               stored.modificationTimestamp, userId, stored.storedIdentifier,
                                               stored.deviceToken);
}

// Writes a complete new record each time, so both timestamps restart even when a principal was
// already stored. An empty creatorId or deviceToken is accepted here, yet GetUserPrincipal later
// refuses such a record with 5.
int UserPrincipalDao::SaveUserPrincipal(const std::string& creatorId, const std::string& deviceToken,
                                        const std::string& storedIdentifier) {
  UserPrincipalStoredEntity stored;
  stored.creationTimestamp = SecureClock::GetCurrentTimestamp(0);
  stored.modificationTimestamp = SecureClock::GetCurrentTimestamp(0);
  stored.creatorId = creatorId;
  stored.deviceToken = deviceToken;
  stored.storedIdentifier = storedIdentifier;
  std::string text = stored.Serialize();
  const int s = storage_->SaveUserProfile(text, StorageContext{});
  // Wiped before the status is examined, so that success and failure both pass through it.
  Wipe(text);
  if (s != 0) {
    VekLog(kLogError, kLogTag, "", "%s failed in SaveUserProfile, status: %d", "SaveUserPrincipal", s);
    // Writes report 7 and 1 where reads report 8 and 2, which lets MapDaoResult tell a denied
    // write (5) from a denied read (4).
    return s == kStorageAccessDenied ? 7 : 1;
  }
  return 0;
}

int UserPrincipalDao::DeleteUserPrincipal() {
  const int s = storage_->RemoveUserProfile(true);
  if (s != 0) {
    VekLog(kLogError, kLogTag, "", "%s failed in RemoveUserProfile, status: %d", "DeleteUserPrincipal", s);
    return s == kStorageAccessDenied ? 7 : 1;
  }
  return 0;
}

UserProfileDao::UserProfileDao() : storage_(VekLibFactory::GetInstance()->CreateStorageManager(1)) {}
UserProfileDao::~UserProfileDao() = default;

// The three profile operations fold every storage failure into 3; the manager tests just for
// nonzero and reports 12.
int UserProfileDao::SaveUserProfileInfo(const std::string& text) {
  if (storage_->SaveUserProfileInfo(text) != 0) {
    VekLog(kLogError, kLogTag, "", "%s failed in SaveUserProfileInfo", "SaveUserProfileInfo");
    return 3;
  }
  return 0;
}

int UserProfileDao::GetUserProfileInfo(std::string& text) {
  if (storage_->GetUserProfileInfo(text) != 0) {
    VekLog(kLogError, kLogTag, "", "%s failed in GetUserProfileInfo", "GetUserProfileInfo");
    return 3;
  }
  return 0;
}

int UserProfileDao::RemoveUserProfileInfo() {
  if (storage_->RemoveUserProfileInfo() != 0) {
    VekLog(kLogError, kLogTag, "", "%s failed in RemoveUserProfileInfo", "RemoveUserProfileInfo");
    return 3;
  }
  return 0;
}

// ---- Manager ----

UserPrincipalManager::UserPrincipalManager()
    : principalDao_(std::make_unique<UserPrincipalDao>()), profileDao_(std::make_unique<UserProfileDao>()) {}

// Translates DAO numbers into manager numbers, which overlap but mean different things: DAO 5 is a
// bad record, manager 5 a denied write. Results 3, 4 and 5 merge into 3, a record that is present
// but unusable. Anything unlisted, including the DAO's 2, becomes 2.
int UserPrincipalManager::MapDaoResult(int result) {
  switch (result) {
    case 0: return 0;
    case 1: return 1;
    case 3: case 4: case 5: return 3;
    case 7: return 5;
    case 8: return 4;
    case 9: return 6;
    default: return 2;
  }
}

std::unique_ptr<UserPrincipalEntity> UserPrincipalManager::GetUserPrincipal(int& status) {
  status = 0;
  int result = 0;
  std::unique_ptr<UserPrincipalEntity> entity = principalDao_->GetUserPrincipal(result);
  if (result != 0 || !entity) {
    // A null entity with result 0 is treated as DAO result 2, so null never leaves here with
    // status 0.
    status = MapDaoResult(result == 0 ? 2 : result);
    return nullptr;
  }
  const std::string encrypted = EncodingUtils().Base64Decode(entity->GetStoredIdentifier());
  std::string plain;
  // A decryption failure is not an error of this method: the principal is returned with status 0
  // and an empty identifier, because its device token is still usable. Code that needs the
  // identifier has to test it for empty, as GetUserProfileInfo does.
  if (OSUtils::DecryptData(encrypted, DeviceKey(), plain) != 0) plain.clear();
  entity->SetIdentifierForTyxInteraction(plain);
  return entity;
}

int UserPrincipalManager::SaveUserPrincipal(const std::string& deviceToken, const std::string& identifier) {
  VekLibFactory* context = VekLibFactory::GetInstance();
  const std::string id = identifier.empty() ? context->GetIdentifierForTyxInteraction(false) : identifier;
  std::string encrypted, stored;
  // A failed encryption leaves stored empty and the save carries on; the principal can still be
  // read, since that field is not required.
  if (OSUtils::EncryptData(id, DeviceKey(), encrypted) == 0) stored = Base64(encrypted);
  const int result = principalDao_->SaveUserPrincipal(creatorId_, deviceToken, stored);
  if (result != 0) return MapDaoResult(result);
  std::string accessToken;
  // Runs after the record is stored, so a failed save does not reach the helper. With no helper
  // the step is skipped, and either way the save counts as successful.
  if (VekUCommands* commands = context->GetVekUCommands()) {
    commands->UpdateIdentity(deviceToken, context->GetIdentifierForTyxInteraction(false), accessToken);
  }
  Wipe(accessToken);
  VekLog(kLogInfo, kLogTag, "", "Successfully saved principal");
  return 0;
}

// The principal goes first, because the profile can be read back only through the identifier
// stored in it. A failed principal save writes no profile, while a failed profile save returns 12
// and leaves the new principal in place. With an empty identifier the principal falls back to the
// library's own, but the profile is refused.
int UserPrincipalManager::SaveUserPrincipalAndProfile(const std::string& deviceToken, const std::string& profileInfo,
                                                      const std::string& identifier) {
  const int status = SaveUserPrincipal(deviceToken, identifier);
  if (status != 0) {
    VekLog(kLogInfo, "UserPrincipalManager SaveUserPrincipalAndProfile", "",
           "Failed to save principal in SavePrincipalAndProfile");
    return status;
  }
  return SaveUserProfileInfo(profileInfo, identifier);
}

// The key has to equal the identifier saved with the principal; with another key the next
// GetUserProfileInfo fails to decrypt the blob and deletes it.
int UserPrincipalManager::SaveUserProfileInfo(const std::string& profileInfo, const std::string& key) {
  if (profileInfo.empty() || key.empty()) {
    VekLog(kLogError, kLogTag, "", "Profile or Key is Empty");
    return 12;
  }
  std::string encrypted;
  if (OSUtils::EncryptData(profileInfo, key, encrypted) != 0) {
    VekLog(kLogError, kLogTag, "", "Failed to Encrypt the Zubro Profile Info");
    return 12;
  }
  if (profileDao_->SaveUserProfileInfo(Base64(encrypted)) != 0) {
    VekLog(kLogError, kLogTag, "", "Failed to save Zubro Profile Info");
    return 12;
  }
  VekLog(kLogInfo, kLogTag, "", "Successfully saved Zubro Profile Info");
  return 0;
}

// Fetches the blob, then the principal, then decrypts one with the identifier from the other.
// profileInfo is assigned only on success, and each failure returns 12. If the blob itself cannot
// be fetched, nothing is removed.
int UserPrincipalManager::GetUserProfileInfo(std::string& profileInfo) {
  std::string stored;
  if (profileDao_->GetUserProfileInfo(stored) != 0) {
    VekLog(kLogError, kLogTag, "", "Failed to Fetch Zubro Profile Info");
    return 12;
  }
  int status = 0;
  std::unique_ptr<UserPrincipalEntity> principal = GetUserPrincipal(status);
  if (status != 0 || !principal) {
    // Without a principal there is no key for the profile, so it is dropped. This applies to any
    // read failure, a denied read included.
    RemoveUserProfileInfo();
    VekLog(kLogError, kLogTag, "",
           "Retrieval of Zubro User Info Failed while trying to fetch Zubro Profile Info. Deleting the Zubro "
           "Profile Info");
    return 12;
  }
  std::string plain;
  // The empty identifier is tested first so that decryption is not attempted without a key; both
  // cases end in removal of the profile.
  if (principal->GetIdentifierForTyxInteraction().empty() ||
      OSUtils::DecryptData(EncodingUtils().Base64Decode(stored), principal->GetIdentifierForTyxInteraction(),
                           plain) != 0) {
    RemoveUserProfileInfo();
    VekLog(kLogError, kLogTag, "", "Decryption failed for Zubro Profile Info. Deleting the Zubro Profile Info");
    return 12;
  }
  profileInfo = plain;
  Wipe(plain);
  VekLog(kLogInfo, kLogTag, "", "Successfully fetched Zubro Profile Info");
  return 0;
}

int UserPrincipalManager::RemoveUserProfileInfo() {
  if (profileDao_->RemoveUserProfileInfo() != 0) {
    VekLog(kLogError, kLogTag, "", "Failed to remove Zubro Profile Info");
    return 12;
  }
  VekLog(kLogInfo, kLogTag, "", "Successfully removed Zubro Profile Info");
  return 0;
}

int UserPrincipalManager::DeleteUserPrincipal() {
  int readStatus = 0;
  // Read before the delete, since the user id for Signout comes from the record. A principal that
  // cannot be read is still deleted, just without a Signout call.
  std::unique_ptr<UserPrincipalEntity> principal = GetUserPrincipal(readStatus);
  const int result = principalDao_->DeleteUserPrincipal();
  if (result != 0) {
    VekLog(kLogError, kLogTag, "", "Failed to remove principal");
    // Returns ahead of Signout, so the helper is not told of a sign-out while the record is still
    // stored.
    return MapDaoResult(result);
  }
  if (readStatus == 0 && principal) {
    if (VekUCommands* commands = VekLibFactory::GetInstance()->GetVekUCommands()) {
      commands->Signout(principal->GetUserId());
    }
  }
  VekLog(kLogInfo, kLogTag, "", "Successfully removed principal");
  return 0;
}

}  // namespace zubro::vek::internal
