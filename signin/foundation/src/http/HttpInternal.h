#pragma once
// Internals of the library's HTTP layer, shared with its tests.
#include <string>

namespace zubro::vek::internal::http {

// 36 characters of the 62-character alphabet shuffled with a Mersenne Twister seeded from
// /dev/urandom: the identifier used when no UUID can be had.
std::string ShuffledAlphabetId();

// The proxy settings standing in for the system's: http_proxy, https_proxy (else HTTPS_PROXY),
// no_proxy (else NO_PROXY).
struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
};
ProxySettings ReadProxySettings();
// Whether `host` is exempt from the proxy by a no_proxy list ("*", host names matching exactly or
// as a domain suffix, addresses exactly).
bool HostBypassesProxy(const std::string& host, const std::string& noProxy);

// The URL as it may be logged: scheme, host, port and path; user information, parameter values and
// the fragment masked (kivo::platform::UrlForLog).
std::string UrlForLog(const std::string& url);

// The request status of a transfer that ended with a libcurl error: `proxyInUse` when the request
// went through a proxy, `connectCode` the proxy's answer to CONNECT (0 when none).
int MapTransferError(int curlCode, bool proxyInUse, long connectCode);

// Tests: called by every send after its shutdown check and before it joins the list of requests in
// flight (null: nothing is called).
void SetBeforeRegisterHookForTesting(void (*hook)());

}  // namespace zubro::vek::internal::http
