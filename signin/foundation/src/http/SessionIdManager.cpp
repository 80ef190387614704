#include "signin/foundation/http/SessionIdManager.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>

#include "signin/foundation/platform/OSUtils.h"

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

void GenerateRandomId(std::string& out) {
  if (OSUtils::GenerateUuid(out) == 0 && !out.empty()) return;
  out.clear();
  std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  uint32_t seed = 0;
  std::ifstream random("/dev/urandom", std::ios::binary);
  random.read(reinterpret_cast<char*>(&seed), sizeof seed);
  std::mt19937 engine(seed);
  std::shuffle(alphabet.begin(), alphabet.end(), engine);
  out = alphabet.substr(0, 36);
}

const std::string& SessionIdManager::GetInstance() {
  std::lock_guard<std::mutex> guard(SessionLock());
  std::string& session = Session();
  if (session.empty()) {
    std::string id;
    GenerateRandomId(id);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    session = id + "." + std::to_string(ms);
  }
  return session;
}

std::string SessionIdManager::GetSessionId(const std::string& instance) {
  std::lock_guard<std::mutex> guard(SessionLock());
  return instance;
}

bool SessionIdManager::Reset() {
  std::lock_guard<std::mutex> guard(SessionLock());
  Session().clear();
  return true;
}

}  // namespace zubro::vek::internal
