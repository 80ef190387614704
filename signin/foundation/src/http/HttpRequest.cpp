/*
 * Sends HTTP requests with retries and lets another thread cancel them at shutdown. The connector
 * functions build a request; SendHttpRequestSync puts it on a process-wide in-flight list, repeats
 * the transfer after timeouts and network failures, then takes it off again. CancelAllRequests
 * sets a flag, wakes senders waiting between attempts and cancels the listed requests. The flag is
 * never cleared, so later sends return kHttpCancelled without a transfer.
 */
#include "signin/foundation/http/HttpRequest.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "signin/foundation/http/HttpRequestMac.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/TextUtils.h"

namespace zubro::vek::internal {

namespace {

// Process-wide HTTP state; allocated once and never destroyed, so that requests still running while
// the process exits find it intact.
struct HttpState {
  std::mutex listLock;
  // Not owned: a sender adds itself and erases itself before returning, both under listLock.
  std::vector<HttpRequest*> inFlight;
  std::mutex shutdownLock;
  std::condition_variable shutdownWake;
  std::atomic<bool> shutdownRequested{false};
  std::atomic<int64_t> secondMs{1000};
  std::atomic<void (*)()> beforeRegister{nullptr};
};
// Initialization of a function-local static is thread-safe, so concurrent first callers get the
// same object.
HttpState& State() {
  static HttpState* state = new HttpState;
  return *state;
}

void LogCancelledByShutdown(const std::string& tag) {
  VekLog(kLogInfo, tag.c_str(), "", "%s: Request started after shutdown requested, CANCELLED", "SendHttpRequestSync");
}

}  // namespace

namespace http {
void SetBeforeRegisterHookForTesting(void (*hook)()) { State().beforeRegister.store(hook); }
}  // namespace http

std::chrono::milliseconds HttpClock::SecondLength() { return std::chrono::milliseconds(State().secondMs.load()); }

// A zero or negative length restores the normal 1000 ms, so the stored value is always positive.
void HttpClock::SetSecondLength(std::chrono::milliseconds length) {
  State().secondMs.store(length.count() > 0 ? length.count() : 1000);
}

const char* HttpMethodName(int32_t method) {
  switch (method) {
    case kHttpPost:
      return "POST";
    case kHttpGet:
      return "GET";
    case kHttpPut:
      return "PUT";
    case kHttpDelete:
      return "DELETE";
    default:
      return "UNKNOWN";
  }
}

// An empty user name gives 1 and keeps the earlier credentials; an empty password is accepted.
int HttpRequest::SetProxyCredentials(const std::string& userName, const std::string& password) {
  if (userName.empty()) return 1;
  requestData.proxyUserName = userName;
  requestData.proxyPassword = password;
  return 0;
}

// Blocks the caller through all attempts and the waits between them. maximumRetries counts repeats
// after the first attempt: 2 allows three transfers, 0 just one. When cancelled before the first
// attempt, the response stays untouched.
HttpRequestStatus HttpRequest::SendHttpRequestSync(HttpRestResponseData& response, const int32_t& timeoutSeconds,
                                                   uint32_t maximumRetries) {
  HttpState& state = State();
  if (state.shutdownRequested.load()) {
    LogCancelledByShutdown(tag);
    return kHttpCancelled;
  }
  // Called with no lock held, so the hook may itself call CancelAllRequests, which takes both
  // locks.
  if (void (*hook)() = state.beforeRegister.load()) hook();
  bool shutDown = false;
  {
    // A shutdown that came after the check above may have cancelled and emptied the list already:
    // asked again under the list's lock, the flag is either seen here or this request is in the
    // list that the shutdown cancels.
    std::lock_guard<std::mutex> guard(state.listLock);
    shutDown = state.shutdownRequested.load();
    if (!shutDown) state.inFlight.push_back(this);
  }
  if (shutDown) {
    LogCancelledByShutdown(tag);
    return kHttpCancelled;
  }
  // The timeout arrives by reference but is read once here, so a later change by the caller does
  // not affect the retries.
  requestData.timeoutSeconds = timeoutSeconds;
  HttpRequestStatus last = kHttpOtherFailure;
  // Wider than maximumRetries, so the count can pass even the largest limit and end the loop.
  uint64_t retries = 0;
  int64_t backoff = 1;
  for (;;) {
    VekLog(kLogInfo, tag.c_str(), "", "%s: Request about to start", "SendHttpRequestSync");
    last = SendHttpRequestSyncInternal();
    // Copied after every attempt, failed ones included, so the caller ends up with the data of the
    // last one.
    const HttpRestResponseData& latest = requestData.response;
    response.httpCode = latest.httpCode;
    response.status = latest.status;
    response.headers = latest.headers;
    response.body = latest.body;
    response.bodyCopy = latest.bodyCopy;
    if (last != kHttpTimeout && last != kHttpNetworkFailure) break;
    ++retries;
    if (retries > maximumRetries) break;
    VekLog(kLogInfo, tag.c_str(), "", "%s: retry count: %lu", "SendHttpRequestSync",
           static_cast<unsigned long>(retries));
    // Doubled before the wait, so successive waits are 2, 4 and then 5 clock seconds, as 8 is
    // capped.
    backoff *= 2;
    const auto wait = HttpClock::Seconds(std::min<int64_t>(backoff, 5));
    bool stop = false;
    {
      std::unique_lock<std::mutex> lock(state.shutdownLock);
      const auto deadline = std::chrono::steady_clock::now() + wait;
      // The predicate is tested before sleeping and after each wake-up, so an earlier shutdown is
      // noticed at once and a spurious wake-up does not shorten the wait. True means shutdown,
      // false that the deadline passed.
      stop = state.shutdownWake.wait_until(lock, deadline, [&] { return state.shutdownRequested.load(); });
    }
    // The status of the last attempt is returned here, a timeout or network failure, not
    // kHttpCancelled.
    if (stop) break;
  }
  {
    // Taking the lock also waits for a cancellation that is still walking the list, so this
    // pointer is no longer used there once the send returns. If the list was already cleared, the
    // erase does nothing.
    std::lock_guard<std::mutex> guard(state.listLock);
    state.inFlight.erase(std::remove(state.inFlight.begin(), state.inFlight.end(), this), state.inFlight.end());
  }
  VekLog(kLogInfo, tag.c_str(), "", "%s: Request complete", "SendHttpRequestSync");
  return last;
}

void HttpRequest::CancelAllRequests() {
  VekLog(kLogInfo, kLogTag, "", "%s Invoked", "CancelAllRequests");
  HttpState& state = State();
  {
    // Although the flag is atomic, it is set under the lock: otherwise it could change between a
    // sender's test and its sleep, and the notification would be missed until the deadline.
    std::lock_guard<std::mutex> guard(state.shutdownLock);
    state.shutdownRequested.store(true);
  }
  state.shutdownWake.notify_all();
  // Must come after the flag is set: a sender that registers once the list has been emptied then
  // sees the flag and gives up.
  CancelAllInFlightRequets();
}

// Cancel runs with listLock held, so it must not take that lock itself. Called alone, this leaves
// the shutdown flag as it is, and new requests can still start.
void HttpRequest::CancelAllInFlightRequets() {
  HttpState& state = State();
  std::lock_guard<std::mutex> guard(state.listLock);
  if (state.inFlight.empty()) return;
  VekLog(kLogInfo, kLogTag, "", "%s: In-flight requests %d", "CancelAllInFlightRequets",
         static_cast<int>(state.inFlight.size()));
  for (HttpRequest* request : state.inFlight) {
    if (request != nullptr) request->Cancel();
  }
  state.inFlight.clear();
}

namespace {

// An empty URL gives null, which the connectors pass on, so their callers must test the pointer.
std::unique_ptr<HttpRequest> MakeRequest(int32_t method, const char* tag, const std::string& url,
                                         const HttpPairs& headers, const HttpPairs& queryParams,
                                         const std::string& body) {
  if (url.empty()) return nullptr;
  auto request = std::make_unique<HttpRequestMac>();
  request->tag = tag;
  request->requestData.method = method;
  request->requestData.url = url;
  request->requestData.headers = headers;
  request->requestData.queryParams = queryParams;
  request->requestData.body = body;
  return request;
}

}  // namespace

std::unique_ptr<HttpRequest> HttpRestConnectorForPost(const std::string& url, const HttpPairs& headers,
                                                      const HttpPairs& queryParams, const std::string& body) {
  return MakeRequest(kHttpPost, "HttpRestConnectorForPost", url, headers, queryParams, body);
}

std::unique_ptr<HttpRequest> HttpRestConnectorForGet(const std::string& url, const HttpPairs& headers,
                                                     const HttpPairs& queryParams, const std::string& body,
                                                     bool copyBodyToText) {
  auto request = MakeRequest(kHttpGet, "HttpRestConnectorForGet", url, headers, queryParams, body);
  if (request) request->requestData.copyBodyToText = copyBodyToText;
  return request;
}

std::unique_ptr<HttpRequest> HttpRestConnectorForDelete(const std::string& url, const HttpPairs& headers,
                                                        const HttpPairs& queryParams) {
  return MakeRequest(kHttpDelete, "HttpRestConnectorForDelete", url, headers, queryParams, "");
}

// 408 becomes kHttpTimeout and 410, 411, 413, 414 and 417 become kHttpNetworkFailure, the two
// statuses after which SendHttpRequestSync tries again. Unlisted codes, 200 and 302 alike, give
// kHttpSuccess.
HttpRequestStatus MapHttpCodeToStatus(int16_t httpCode) {
  switch (httpCode) {
    case 400: case 402: case 403: case 405: case 406: case 409: case 412: case 415: case 416:
      return kHttpClientError;
    case 401:
      return kHttpCredentialsRefused;
    case 404:
      return kHttpNotFound;
    case 407:
      return kHttpProxyFailure;
    case 408:
      return kHttpTimeout;
    case 410: case 411: case 413: case 414: case 417:
      return kHttpNetworkFailure;
    case 429:
      return kHttpTooManyRequests;
    case 500: case 501: case 502: case 503: case 504: case 505:
      return kHttpServerError;
    default:
      return kHttpSuccess;
  }
}

// Names are compared exactly, including case, and the first match wins; when none matches, the
// value is left unchanged.
bool FindHeaderValue(const HttpPairs& headers, const std::string& name, std::string& value) {
  for (const auto& pair : headers) {
    if (pair.first == name) {
      value = pair.second;
      return true;
    }
  }
  return false;
}

// Same lookup, with the value passed through FromUtf8; true says that the header was found, not
// that the conversion succeeded.
bool FindHeaderValueUtf8(const HttpPairs& headers, const std::string& name, std::string& value) {
  for (const auto& pair : headers) {
    if (pair.first == name) {
      TextUtils::FromUtf8(pair.second, value);
      return true;
    }
  }
  return false;
}

}  // namespace zubro::vek::internal
