/*
 * Holds a principal, an identifier and two GUID strings in one process-wide object that lives in
 * memory only. Setters and getters take the same mutex, and getters return copies, so a caller's
 * string is unaffected by later writes. That mutex is not recursive, so a method holding it must
 * not call another one that locks it.
 */
#include "signin/foundation/storage/InMemoryStorage.h"

#include "signin/foundation/logging/VekLog.h"

namespace zubro::vek::internal {
namespace {
std::mutex& CreationLock() {
  // Allocated once and not deleted, so the mutex stays usable by code that runs during process
  // exit.
  static auto* lock = new std::mutex;
  return *lock;
}
}  // namespace

InMemoryStorage* InMemoryStorage::GetInstance() {
  std::lock_guard<std::mutex> guard(CreationLock());
  static InMemoryStorage* instance = new InMemoryStorage;
  return instance;
}

// Clears all four strings under one lock, so no reader sees a half-reset store.
bool InMemoryStorage::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  principal_.clear();
  identifier_.clear();
  cachedGuid_.clear();
  userGuid_.clear();
  return true;
}

void InMemoryStorage::SetPrincipal(const std::string& principal) {
  // The record is written before the store's mutex is taken: the two locks are never held together.
  VekLog(kLogDebug, kLogTag, "", "%s: invoked", "SetPrincipal");
  std::lock_guard<std::mutex> guard(lock_);
  principal_ = principal;
}

std::string InMemoryStorage::GetPrincipal() {
  std::lock_guard<std::mutex> guard(lock_);
  return principal_;
}

// Narrower than Reset: the principal and the identifier go, while cachedGuid_ and userGuid_
// survive.
void InMemoryStorage::Flush() {
  VekLog(kLogDebug, kLogTag, "", "%s: invoked", "Flush");
  std::lock_guard<std::mutex> guard(lock_);
  principal_.clear();
  identifier_.clear();
}

void InMemoryStorage::SetIdentifierForTyxInteraction(const std::string& identifier) {
  std::lock_guard<std::mutex> guard(lock_);
  identifier_ = identifier;
}

std::string InMemoryStorage::GetIdentifierForTyxInteraction() {
  std::lock_guard<std::mutex> guard(lock_);
  return identifier_;
}

void InMemoryStorage::SetCachedGuid(const std::string& guid) {
  std::lock_guard<std::mutex> guard(lock_);
  cachedGuid_ = guid;
}

std::string InMemoryStorage::GetCachedGuid() {
  std::lock_guard<std::mutex> guard(lock_);
  return cachedGuid_;
}

void InMemoryStorage::SetUserGuid(const std::string& guid) {
  std::lock_guard<std::mutex> guard(lock_);
  userGuid_ = guid;
}

std::string InMemoryStorage::GetUserGuid() {
  std::lock_guard<std::mutex> guard(lock_);
  return userGuid_;
}

int InMemoryStorage::GetOverrideStatusForLocalSignout() {
  // Store mutex before log mutex, as everywhere.
  std::lock_guard<std::mutex> guard(lock_);
  VekLog(kLogInfo, kLogTag, "", "%s: local sign-out reports status %d", "GetOverrideStatusForLocalSignout",
         kLocalSignoutStatus);
  // The result is a constant and does not depend on any stored string.
  return kLocalSignoutStatus;
}

}  // namespace zubro::vek::internal
