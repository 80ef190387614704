#pragma once
// Internals of HTTPConnector shared with its tests: the proxy environment and the transfer-error
// mapping.
#include <cstdint>
#include <optional>
#include <string>

namespace KivoUtils::http {

// The proxy settings that stand in for the machine's proxy configuration.
struct ProxyEnvironment {
  std::string httpProxy;   // http_proxy
  std::string httpsProxy;  // https_proxy, else HTTPS_PROXY
  std::string noProxy;     // no_proxy, else NO_PROXY
};

// The proxy environment: the override when one is set, else the process environment.
ProxyEnvironment GetProxyEnvironment();
// Replaces the process environment for the connector (tests); nullopt goes back to the environment.
void SetProxyEnvironmentOverride(const std::optional<ProxyEnvironment>& env);

// Kinds of transport failure, in the numbering of the platform's stream-error domains.
enum StreamErrorDomain : int32_t {
  kDomainNone = 0,
  kDomainPOSIX = 1,
  kDomainHTTP = 4,
  kDomainNetServices = 10,
  kDomainNetDB = 12,
  kDomainSystemConfiguration = 17,
  kDomainSSL = 3,
  kDomainOther = 99,
};

struct TransferError {
  int32_t domain = kDomainNone;
  int64_t code = 0;  // the transfer library's error code, or the certificate check's result
  int result = 0;    // the connector's result code (65 to 70, 97 to 99)
};

// Maps a failed transfer (libcurl error code and, for certificate failures, the TLS library's
// verification result) to the connector's stream error.
TransferError MapTransferError(int curlCode, long sslVerifyResult);

}  // namespace KivoUtils::http
