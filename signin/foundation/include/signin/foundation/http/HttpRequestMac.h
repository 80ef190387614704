#pragma once
// The library's HTTP transport over libcurl: one attempt per call, each with an easy handle of its
// own (no connection reuse, no cache), HTTP/1.1, TLS 1.2 or later always verified, redirects followed
// to https only, proxies from http_proxy/https_proxy/no_proxy answered with the request's stored
// proxy credentials. Time-outs: T (timeoutSeconds) without data, 2T for the whole exchange.
#include <mutex>
#include <string>

#include "signin/foundation/http/HttpRequest.h"

namespace zubro::vek::internal {

class HttpRequestMac : public HttpRequest {
 public:
  static constexpr const char* kLogTag = "HTTPRequestMac";
  static constexpr const char* kDelegateLogTag = "HttpRequestDelegate";
  // Upper limit of a response body held in memory; a longer one ends the attempt with 16.
  static constexpr size_t kMaxResponseBodyBytes = size_t{256} << 20;

  HttpRequestMac() = default;
  ~HttpRequestMac() override = default;

  HttpRequestStatus SendHttpRequestSyncInternal() override;
  void Cancel() override;

  // A file of certificate authorities trusted in place of the system's bundle: the file set here,
  // else the one named by KIVO_CA_FILE (read once). Empty: the system's bundle.
  static void SetTrustedCAFile(const std::string& path);
  static std::string GetTrustedCAFile();

 private:
  std::mutex sessionMutex;
  void* runningSession = nullptr;  // the transfer of the attempt in progress; null when idle
};

}  // namespace zubro::vek::internal
