#pragma once
// A fresh sign-in library context whose log file lies in a throw-away home folder, so that a test can
// read what the controller's helpers wrote.
#include <fstream>
#include <sstream>
#include <string>

#include "platform/DeploymentConfig.h"
#include "signin/foundation/platform/PlatformUtils.h"
#include "signin/services/VekAppLib.h"
#include "support/Sandbox.h"

namespace kivo::test {

class LibraryLogSandbox {
 public:
  LibraryLogSandbox() {
    zubro::vek::internal::PlatformUtils::SetTmpFolderForTesting(sandbox_.base());
    DeploymentConfig::Reset();
    zubro::vek::VekAppLib::ReInit();
  }
  ~LibraryLogSandbox() {
    zubro::vek::VekAppLib::ReInit();
    zubro::vek::internal::PlatformUtils::SetTmpFolderForTesting("");
    DeploymentConfig::Reset();
  }
  LibraryLogSandbox(const LibraryLogSandbox&) = delete;
  LibraryLogSandbox& operator=(const LibraryLogSandbox&) = delete;

  // Everything the library logger wrote so far.
  std::string Log() const {
    std::ifstream in(sandbox_.home() + "/Library/Logs/Vek/VekClient_default.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  Sandbox sandbox_;
};

}  // namespace kivo::test
