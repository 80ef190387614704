#pragma once
// A sandbox home for the sign-in library: the library context starts afresh, the log folder lies in
// the sandbox, and the context is dropped again at the end.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "signin/foundation/platform/OSUtils.h"
#include "signin/services/VekLibFactory.h"
#include "support/Sandbox.h"

namespace kivo::test {

class SigninSandbox : public Sandbox {
 public:
  SigninSandbox() { zubro::vek::internal::VekLibFactory::Shutdown(); }
  ~SigninSandbox() { zubro::vek::internal::VekLibFactory::Shutdown(); }

  std::string logFolder() const { return home() + "/Library/Logs/Vek"; }
  std::string defaultLog() const { return logFolder() + "/VekClient_default.log"; }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(Read(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
};

}  // namespace kivo::test
