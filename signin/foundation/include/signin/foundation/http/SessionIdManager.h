#pragma once
// The library's session identifier: a random identifier, ".", then milliseconds since the epoch; one
// per library life, until Reset.
#include <string>

namespace zubro::vek::internal {

class SessionIdManager {
 public:
  // The stored identifier, created on first use.
  static const std::string& GetInstance();
  static std::string GetSessionId(const std::string& instance);
  static bool Reset();
};

// A random identifier (HttpUtils::GenerateRandomId).
void GenerateRandomId(std::string& out);

}  // namespace zubro::vek::internal
