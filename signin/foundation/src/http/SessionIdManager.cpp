/*
 * Keeps one session id for the process: GetInstance makes it on first use and returns the shared
 * string itself, while GetSessionId copies such a string under the same lock that Reset needs to
 * empty it.
 */
#include "signin/foundation/http/SessionIdManager.h"

#include <mutex>

#include "signin/foundation/http/HttpUtils.h"
#include "signin/foundation/platform/SecureClock.h"

namespace zubro::vek::internal {

namespace {

std::mutex& SessionLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::string& Session() {
  static std::string* session = new std::string;
  return *session;
}

}  // namespace

void GenerateRandomId(std::string& out) { HttpUtils::GenerateRandomId(out); }

const std::string& SessionIdManager::GetInstance() {
  std::lock_guard<std::mutex> guard(SessionLock());
  std::string& session = Session();
  if (session.empty()) {
    std::string id;
    GenerateRandomId(id);
    session = id + "." + std::to_string(SecureClock::GetCurrentTimestamp(0));
  }
  return session;
}

std::string SessionIdManager::GetSessionId(const std::string& instance) {
  std::lock_guard<std::mutex> guard(SessionLock());
  return instance;
}

bool SessionIdManager::Reset() {
  std::lock_guard<std::mutex> guard(SessionLock());
  // The shared string stays in place, so a reference from GetInstance reads empty until the next
  // GetInstance call fills it.
  Session().clear();
  return true;
}

}  // namespace zubro::vek::internal
