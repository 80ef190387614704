#pragma once
// The library's HTTP vocabulary: the request and response records, the request with its synchronous
// send (bounded retries with back-off), the process-wide list of requests in flight and the shutdown
// that cancels them for good.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zubro::vek::internal {

// 0 success; 3 network failure; 5 not buildable; 6 time-out; 7 cancelled; 8 proxy failure;
// 9 credentials refused; 12 client error; 13 not found; 14 too many requests; 15 server error;
// 16 other failure.
using HttpRequestStatus = int32_t;

constexpr HttpRequestStatus kHttpSuccess = 0;
constexpr HttpRequestStatus kHttpNetworkFailure = 3;
constexpr HttpRequestStatus kHttpNotBuildable = 5;
constexpr HttpRequestStatus kHttpTimeout = 6;
constexpr HttpRequestStatus kHttpCancelled = 7;
constexpr HttpRequestStatus kHttpProxyFailure = 8;
constexpr HttpRequestStatus kHttpCredentialsRefused = 9;
constexpr HttpRequestStatus kHttpClientError = 12;
constexpr HttpRequestStatus kHttpNotFound = 13;
constexpr HttpRequestStatus kHttpTooManyRequests = 14;
constexpr HttpRequestStatus kHttpServerError = 15;
constexpr HttpRequestStatus kHttpOtherFailure = 16;

using HttpPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRestResponseData {
  HttpRequestStatus status = kHttpOtherFailure;
  int16_t httpCode = -1;
  HttpPairs headers;
  std::string body;
  std::string bodyCopy;
};

enum HttpMethod : int32_t { kHttpPost = 0, kHttpGet = 1, kHttpPut = 2, kHttpDelete = 3, kHttpNoMethod = 255 };

// "POST", "GET", "PUT", "DELETE", else "UNKNOWN".
const char* HttpMethodName(int32_t method);

struct HttpRestRequestData {
  int32_t method = kHttpNoMethod;
  std::string url;  // without query string
  HttpPairs headers;
  std::string body;
  HttpPairs queryParams;
  int32_t timeoutSeconds = 60;
  std::function<void(const HttpRestResponseData&)> callback;  // never filled or called by the library
  HttpRestResponseData response;                              // the outcome of the last attempt
  bool copyBodyToText = false;
  std::string proxyUserName;
  std::string proxyPassword;
  // The largest response body this request keeps (0: the transport's general limit). The services'
  // answers (identity, profile, analytics) are small and name kMaxServiceAnswerBytes.
  size_t maxResponseBytes = 0;
};

// Limit of a service's answer: tokens, profiles, workflows and acknowledgements hold a few kilobytes.
inline constexpr size_t kMaxServiceAnswerBytes = size_t{1} << 20;  // 1 MiB

class HttpRequest {
 public:
  static constexpr const char* kLogTag = "HttpRequest";

  HttpRequest() = default;
  virtual ~HttpRequest() = default;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // One attempt of the transfer; fills requestData.response.
  virtual HttpRequestStatus SendHttpRequestSyncInternal() = 0;
  // Stops a running transfer and marks the request cancelled for good.
  virtual void Cancel() = 0;

  // Empty user name: 1, nothing stored. Otherwise both are stored (they answer a proxy's demand for
  // credentials) and 0 is returned.
  int SetProxyCredentials(const std::string& userName, const std::string& password);

  // Sends with up to `maximumRetries` further attempts after a time-out (6) or network failure (3),
  // waiting 2, 4, 5, 5, ... seconds between them. After CancelAllRequests: 7 at once, `response`
  // untouched. Otherwise `response` holds the last attempt's record.
  HttpRequestStatus SendHttpRequestSync(HttpRestResponseData& response, const int32_t& timeoutSeconds,
                                        uint32_t maximumRetries);

  // Shuts down all HTTP of the process for good: every later send returns 7, back-off waits end,
  // transfers in flight are cancelled.
  static void CancelAllRequests();
  static void CancelAllInFlightRequets();

  const std::string& GetTag() const { return tag; }
  HttpRestRequestData& GetRequestData() { return requestData; }
  bool IsCancelled() const { return cancelled.load(); }

  std::string tag = kLogTag;
  HttpRestRequestData requestData;

 protected:
  std::atomic<bool> cancelled{false};
};

std::unique_ptr<HttpRequest> HttpRestConnectorForPost(const std::string& url, const HttpPairs& headers,
                                                      const HttpPairs& queryParams, const std::string& body);
std::unique_ptr<HttpRequest> HttpRestConnectorForGet(const std::string& url, const HttpPairs& headers,
                                                     const HttpPairs& queryParams, const std::string& body,
                                                     bool copyBodyToText);
std::unique_ptr<HttpRequest> HttpRestConnectorForDelete(const std::string& url, const HttpPairs& headers,
                                                        const HttpPairs& queryParams);

HttpRequestStatus MapHttpCodeToStatus(int16_t httpCode);

// The value of the first pair whose name equals `name` exactly (case-sensitive); `value` is left
// alone when there is none.
bool FindHeaderValue(const HttpPairs& headers, const std::string& name, std::string& value);
bool FindHeaderValueUtf8(const HttpPairs& headers, const std::string& name, std::string& value);

// The length of the "second" of HTTP time-outs and back-off waits: one real second, shortened by
// tests (and by the command-line tool's tests) so that nothing waits for real seconds.
class HttpClock {
 public:
  static std::chrono::milliseconds SecondLength();
  static void SetSecondLength(std::chrono::milliseconds length);  // <= 0: back to one second
  static std::chrono::milliseconds Seconds(int64_t count) { return SecondLength() * count; }
};

}  // namespace zubro::vek::internal
