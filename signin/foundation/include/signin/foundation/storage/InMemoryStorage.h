#pragma once
// The process-wide record of the current sign-in: the principal, the identifier used with it, and
// the user GUIDs. Nothing of it is persisted.
#include <mutex>
#include <string>

namespace zubro::vek::internal {

class InMemoryStorage {
 public:
  static constexpr const char* kLogTag = "InMemoryStorage";
  static constexpr int kLocalSignoutStatus = 404;

  static InMemoryStorage* GetInstance();

  // Empties all four texts (library shutdown).
  bool Reset();
  void SetPrincipal(const std::string& principal);
  std::string GetPrincipal();
  // Empties the principal and the identifier; the GUIDs stay.
  void Flush();
  void SetIdentifierForTyxInteraction(const std::string& identifier);
  std::string GetIdentifierForTyxInteraction();
  void SetCachedGuid(const std::string& guid);
  std::string GetCachedGuid();
  void SetUserGuid(const std::string& guid);
  std::string GetUserGuid();
  int GetOverrideStatusForLocalSignout();

 private:
  InMemoryStorage() = default;

  std::mutex lock_;
  std::string principal_, identifier_, cachedGuid_, userGuid_;
};

}  // namespace zubro::vek::internal
