#pragma once
// The User-Agent of catalogue and features requests: "Nimbrel/5.6.0.788/Mac-<major>.<minor>" with
// the running OS version, as the installer presents itself to the services.
#include <string>

namespace zubro::Nimbrel {

class HTTPUserAgent {
 public:
  static constexpr const char* kInstallerVersion = "5.6.0.788";
  static std::string getHTTPUserAgentForREZ();
};

}  // namespace zubro::Nimbrel
