#pragma once
// The user principal store: the device token and the identifier used with it, kept in the keychain
// item "Zubro User Info" (account "User DT") as a small JSON record, and the user's profile
// information kept encrypted with that identifier.
#include <cstdint>
#include <memory>
#include <string>

namespace Json {
class Value;
}

namespace zubro::vek::internal {

class StorageManager;

class PrincipalEntity {
 public:
  PrincipalEntity(std::string id, uint64_t creationTimestamp, uint64_t modificationTimestamp)
      : id_(std::move(id)), creationTimestamp_(creationTimestamp), modificationTimestamp_(modificationTimestamp) {}
  virtual ~PrincipalEntity() = default;
  const std::string& GetId() const { return id_; }
  uint64_t GetCreationTimestamp() const { return creationTimestamp_; }
  uint64_t GetModificationTimestamp() const { return modificationTimestamp_; }

 private:
  std::string id_;
  uint64_t creationTimestamp_, modificationTimestamp_;
};

class UserPrincipalEntity : public PrincipalEntity {
 public:
  UserPrincipalEntity(std::string id, uint64_t creation, uint64_t modification, std::string userId,
                      std::string storedIdentifier, std::string deviceToken)
      : PrincipalEntity(std::move(id), creation, modification),
        userId_(std::move(userId)),
        storedIdentifier_(std::move(storedIdentifier)),
        deviceToken_(std::move(deviceToken)) {}
  const std::string& GetUserId() const { return userId_; }
  const std::string& GetStoredIdentifier() const { return storedIdentifier_; }
  const std::string& GetIdentifierForTyxInteraction() const { return identifier_; }
  void SetIdentifierForTyxInteraction(const std::string& identifier) { identifier_ = identifier; }
  const std::string& GetDeviceToken() const { return deviceToken_; }

 private:
  std::string userId_, storedIdentifier_, identifier_, deviceToken_;
};

// The keychain form of the principal.
class UserPrincipalStoredEntity {
 public:
  static constexpr const char* kLogTag = "UserPrincipalStoredEntity";
  std::string creatorId;
  uint64_t creationTimestamp = 0;
  uint64_t modificationTimestamp = 0;
  std::string deviceToken;
  std::string storedIdentifier;

  // The JSON text (empty when it cannot be written).
  std::string Serialize() const;
  // Reads the members of a parsed JSON object (throws what the JSON library throws).
  void Deserialize(const Json::Value& value);
};

class DeviceTokenParser {
 public:
  static constexpr const char* kLogTag = "DeviceTokenParser";
  // A token of three dot-separated parts whose second is a Base64 JSON object.
  static bool ParseDeviceToken(const std::string& token, std::string& deviceId, std::string& userId,
                               std::string& id, std::string& clientId);
};

// Results of the principal DAO: read 0, 2 storage error, 3 unparsable, 4 bad device token,
// 5 incomplete, 8 access denied, 9 not found; save and delete 0, 1 failure, 7 access denied.
class UserPrincipalDao {
 public:
  static constexpr const char* kLogTag = "UserPrincipalDao";
  UserPrincipalDao();
  ~UserPrincipalDao();
  std::unique_ptr<UserPrincipalEntity> GetUserPrincipal(int& result);
  int SaveUserPrincipal(const std::string& creatorId, const std::string& deviceToken,
                        const std::string& storedIdentifier);
  int DeleteUserPrincipal();

 private:
  std::unique_ptr<StorageManager> storage_;
};

class UserProfileDao {
 public:
  static constexpr const char* kLogTag = "UserProfileDao";
  UserProfileDao();
  ~UserProfileDao();
  int SaveUserProfileInfo(const std::string& text);
  int GetUserProfileInfo(std::string& text);
  int RemoveUserProfileInfo();

 private:
  std::unique_ptr<StorageManager> storage_;
};

// Statuses of the principal operations: 0 success, 1 save/delete failed, 2 read failed, 3 stored
// principal unusable, 4 access denied on read, 5 access denied on save/delete, 6 no principal.
// Profile-information operations: 0 or 12.
class IUserPrincipalMgr {
 public:
  virtual std::unique_ptr<UserPrincipalEntity> GetUserPrincipal(int& status) = 0;
  virtual int SaveUserPrincipal(const std::string& deviceToken, const std::string& identifier) = 0;
  virtual int SaveUserPrincipalAndProfile(const std::string& deviceToken, const std::string& profileInfo,
                                          const std::string& identifier) = 0;
  virtual int SaveUserProfileInfo(const std::string& profileInfo, const std::string& key) = 0;
  virtual int GetUserProfileInfo(std::string& profileInfo) = 0;
  virtual int RemoveUserProfileInfo() = 0;
  virtual int DeleteUserPrincipal() = 0;
  virtual ~IUserPrincipalMgr() = default;
  virtual UserPrincipalDao* GetUserPrincipalDao() = 0;
};

class UserPrincipalManager : public IUserPrincipalMgr {
 public:
  static constexpr const char* kLogTag = "UserPrincipalManager";
  static constexpr const char* kCreatorId = "VEK_CREATOR_ID";
  UserPrincipalManager();

  std::unique_ptr<UserPrincipalEntity> GetUserPrincipal(int& status) override;
  int SaveUserPrincipal(const std::string& deviceToken, const std::string& identifier) override;
  int SaveUserPrincipalAndProfile(const std::string& deviceToken, const std::string& profileInfo,
                                  const std::string& identifier) override;
  int SaveUserProfileInfo(const std::string& profileInfo, const std::string& key) override;
  int GetUserProfileInfo(std::string& profileInfo) override;
  int RemoveUserProfileInfo() override;
  int DeleteUserPrincipal() override;
  UserPrincipalDao* GetUserPrincipalDao() override { return principalDao_.get(); }

  // DAO result -> manager status.
  static int MapDaoResult(int result);

 private:
  std::string creatorId_ = kCreatorId;
  std::unique_ptr<UserPrincipalDao> principalDao_;
  std::unique_ptr<UserProfileDao> profileDao_;
};

}  // namespace zubro::vek::internal
