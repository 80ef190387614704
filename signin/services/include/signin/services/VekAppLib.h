#pragma once
// The sign-in library's public entry object: its configured flag, the configuration step that starts a
// library session, the application's run-time settings and the re-initialisation of the library.
#include <atomic>
#include <system_error>

#include "signin/services/APIStatusResult.h"

namespace zubro::vek {

class VekAppLib {
 public:
  static constexpr const char* kName = "VekAppLib";

  // The current object, created unconfigured on first use.
  static VekAppLib* GetInstance();
  // Replaces the current object by a fresh unconfigured one and shuts the library down; true when a
  // library context existed.
  static bool ReInit();

  // Starts a library session: session log header, environment choice, runtime configuration. A
  // second call answers 3 ("Already Configured") with run mode 0 and changes nothing.
  APIStatusResult<internal::SetConfigResultInternal> SetConfig(const VekAppLibConfig& config);
  // Always 0; may come before or after SetConfig, the last call wins.
  std::error_code SetAppRuntimeConfig(const VekAppRuntimeConfig& config);
  // The session header line, written to the library log named after the application.
  void InitializeSessionLogs(const std::string& appId, const std::string& appVersion);
  bool IsConfigured() const { return configured_.load(); }

 private:
  VekAppLib() = default;
  const char* name_ = kName;
  std::atomic<bool> configured_{false};
};

}  // namespace zubro::vek
