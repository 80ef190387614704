#include "signin/foundation/http/HttpRequestMac.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "http/HttpInternal.h"
#include "platform/CurlSockets.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/TextUtils.h"

namespace zubro::vek::internal {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex& CALock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
struct CAChoice {
  bool chosen = false;
  std::string file;
};
CAChoice& CA() {
  static CAChoice* choice = new CAChoice;
  return *choice;
}

// One process-wide share of TLS sessions and name lookups: a new connection may resume an earlier
// TLS session (as the platform's own session cache does), while connections themselves are never
// reused.
struct Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};
Share* GlobalShare() {
  static Share* share = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* s = new Share;
    s->handle = curl_share_init();
    if (s->handle != nullptr) {
      curl_share_setopt(s->handle, CURLSHOPT_LOCKFUNC,
                        +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                          static_cast<Share*>(user)->locks[data].lock();
                        });
      curl_share_setopt(s->handle, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->locks[data].unlock();
      });
      curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s);
      curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    return s;
  }();
  return share;
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A header that can go on the wire: a token name and a value without line breaks or zero bytes.
bool IsSendableHeader(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); })) return false;
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && TextUtils::EqualsIgnoreCase(text.substr(0, n), prefix);
}

std::string Trim(const std::string& text) {
  size_t from = 0, to = text.size();
  while (from < to && (text[from] == ' ' || text[from] == '\t')) ++from;
  while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t' || text[to - 1] == '\r' || text[to - 1] == '\n'))
    --to;
  return text.substr(from, to - from);
}

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// The scheme, host and port (the scheme's default when none is given) of an address, in lower case;
// empty when the address does not parse.
std::string OriginOf(const char* url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return {};
  bool ok = curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK;
  std::string origin;
  const auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    ok = ok && curl_url_get(parsed, which, &text, flags) == CURLUE_OK && text != nullptr;
    if (ok) origin += std::string(text) + "|";
    curl_free(text);
  };
  part(CURLUPART_SCHEME, 0);
  part(CURLUPART_HOST, 0);
  part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(parsed);
  if (!ok) return {};
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

// Before each request of a redirect chain: libcurl re-sends the body and the custom headers (tokens,
// session and client ids) to every server of the chain, so a redirect is followed only on the
// scheme, host and port of the request's own URL; another is refused before anything is sent there.
struct RedirectGuard {
  CURL* easy = nullptr;
  std::string origin;  // of the request's own URL
  bool refused = false;

  static int OnPrereq(void* user, char*, char*, int, int) {
    auto* self = static_cast<RedirectGuard*>(user);
    char* current = nullptr;
    if (!self->origin.empty() && curl_easy_getinfo(self->easy, CURLINFO_EFFECTIVE_URL, &current) == CURLE_OK &&
        current != nullptr && OriginOf(current) == self->origin)
      return CURL_PREREQFUNC_OK;
    self->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
};

}  // namespace

// Collects one attempt's response: the head of the final response, its body, and the moments data
// moved (for the idle time-out). Runs on the attempt's thread, inside the transfer.
class HttpRequestDelegate {
 public:
  HttpRequestDelegate(HttpRestResponseData& record, const std::atomic<bool>& cancelled, size_t limit)
      : record_(record), cancelled_(cancelled), limit_(limit) {
    record_.status = kHttpSuccess;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HttpRequestDelegate*>(user);
    const size_t n = size * count;
    self->lastActivity = Clock::now();
    std::string line(data, n);
    if (line.compare(0, 5, "HTTP/") == 0) {
      // A new response head (after an interim answer or a redirect). A proxy's answer to the tunnel
      // request never comes here: it is not the server's answer.
      self->pending_.clear();
      self->pendingComplete_ = false;
      self->pendingCode_ = 0;
      const size_t space = line.find(' ');
      if (space != std::string::npos) self->pendingCode_ = std::atoi(line.c_str() + space + 1);
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      self->pendingComplete_ = true;
      return n;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      self->pending_.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    return n;
  }

  static size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HttpRequestDelegate*>(user);
    const size_t n = size * count;
    self->lastActivity = Clock::now();
    self->DeliverHead();
    if (self->body_.size() + n > self->limit_) {
      self->tooLarge_ = true;
      return 0;  // ends the transfer
    }
    self->body_.append(data, n);
    VekLog(kLogInfo, HttpRequestMac::kDelegateLogTag, "", "URLSessionDataTask didReceiveData %lu bytes",
           static_cast<unsigned long>(n));
    return n;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* self = static_cast<HttpRequestDelegate*>(user);
    if (downloaded != self->downloaded_ || uploaded != self->uploaded_) {
      self->downloaded_ = downloaded;
      self->uploaded_ = uploaded;
      self->lastActivity = Clock::now();
    }
    return self->cancelled_.load() || self->idleExpired ? 1 : 0;
  }

  // The head of the final response, handed over once: code, headers in the server's order and
  // spelling, and a new body buffer.
  void DeliverHead() {
    if (delivered_ || !pendingComplete_ || pendingCode_ < 200) return;
    delivered_ = true;
    record_.httpCode = static_cast<int16_t>(pendingCode_);
    record_.headers = pending_;
    bodyMade_ = true;
    VekLog(kLogError, HttpRequestMac::kDelegateLogTag, "", "Received Response with status %ld",
           static_cast<long>(pendingCode_));
    if (pendingCode_ == 401) {
      for (const auto& header : pending_) {
        if (TextUtils::EqualsIgnoreCase(header.first, "WWW-Authenticate") && StartsWithNoCase(header.second, "Basic")) {
          // Handled by default, without credentials: the 401 answer itself is the outcome.
          VekLog(kLogError, HttpRequestMac::kDelegateLogTag, "", "Got didReceiveChallenge %s", "HTTPBasic");
          record_.httpCode = 401;
          break;
        }
      }
    }
  }

  // The end of the transfer: `code` is libcurl's result.
  void Complete(CURLcode code, bool proxyInUse, long connectCode, const char* description) {
    const bool followedRedirect = pendingCode_ >= 300 && pendingCode_ < 400 && code != CURLE_OK;
    if (!followedRedirect) DeliverHead();
    // A proxy that refused the tunnel: its code is the answer's code (there is no server answer).
    if (!delivered_ && connectCode >= 300) record_.httpCode = static_cast<int16_t>(connectCode);
    if (code != CURLE_OK) {
      VekLog(kLogError, HttpRequestMac::kDelegateLogTag, "", "URL Session became didCompleteWithError : %s",
             description);
      if (code == CURLE_ABORTED_BY_CALLBACK) {
        record_.status = idleExpired ? kHttpTimeout : kHttpCancelled;
      } else {
        record_.status = http::MapTransferError(code, proxyInUse, connectCode);
      }
    } else {
      VekLog(kLogDebug, HttpRequestMac::kDelegateLogTag, "", "URLSessionDataTask completionHandler called");
    }
    if (tooLarge_) {
      // An answer past its limit is refused whole: nothing of it is handed on.
      VekLog(kLogError, HttpRequestMac::kDelegateLogTag, "", "Response body is larger than %lu bytes",
             static_cast<unsigned long>(limit_));
      record_.status = kHttpOtherFailure;
      body_.clear();
    } else if (bodyMade_ && !body_.empty()) {
      record_.body = std::move(body_);
    } else {
      VekLog(kLogError, HttpRequestMac::kDelegateLogTag, "", "Got empty response");
    }
  }

  Clock::time_point lastActivity = Clock::now();
  bool idleExpired = false;

 private:
  HttpRestResponseData& record_;
  const std::atomic<bool>& cancelled_;
  HttpPairs pending_;
  bool pendingComplete_ = false;
  long pendingCode_ = 0;
  bool delivered_ = false;
  bool bodyMade_ = false;
  size_t limit_;  // the largest body kept
  bool tooLarge_ = false;
  std::string body_;
  curl_off_t downloaded_ = 0, uploaded_ = 0;
};

void HttpRequestMac::SetTrustedCAFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(CALock());
  CA().file = path;
  CA().chosen = true;
}

std::string HttpRequestMac::GetTrustedCAFile() {
  std::lock_guard<std::mutex> guard(CALock());
  if (!CA().chosen) {
    const char* fromEnvironment = std::getenv("KIVO_CA_FILE");
    CA().file = fromEnvironment ? fromEnvironment : "";
    CA().chosen = true;
  }
  return CA().file;
}

HttpRequestStatus HttpRequestMac::SendHttpRequestSyncInternal() {
  HttpRestResponseData record;
  const int64_t T = std::max<int32_t>(requestData.timeoutSeconds, 0);

  std::string url = requestData.url;
  std::string query;
  if (!TextUtils::BuildQueryString(&requestData.queryParams, query)) {
    VekLog(kLogError, tag.c_str(), "", "Exception thrown in %s", "SendHttpRequestSyncInternal");
    query.clear();
  }
  if (!query.empty()) url += "?" + query;
  VekLog(kLogInfo, kLogTag, "", "%s: Calling endpoint %s", "SendHttpRequestSyncInternal",
         http::UrlForLog(url).c_str());

  // The URL: it must parse; its scheme decides the proxy.
  std::string scheme, host;
  {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return kHttpNotBuildable;
    bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* part = nullptr;
    if (ok && curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      scheme = part;
      curl_free(part);
    }
    part = nullptr;
    if (ok && curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
      curl_free(part);
    }
    curl_url_cleanup(parsed);
    if (!ok) return kHttpNotBuildable;
  }

  // The body: up to its first zero byte, and it must be UTF-8.
  const std::string body = requestData.body.substr(0, requestData.body.find('\0'));
  if (!TextUtils::IsValidUtf8(body)) return kHttpNotBuildable;

  // The header fields in list order; the computed "Content-Length" is appended, and a later field of
  // the same name replaces an earlier one (names compare without case, as HTTP's do).
  HttpPairs fields;
  HttpPairs given = requestData.headers;
  given.emplace_back("Content-Length", std::to_string(body.size()));
  for (const auto& pair : given) {
    if (!TextUtils::IsValidUtf8(pair.first) || !TextUtils::IsValidUtf8(pair.second)) continue;
    if (!IsSendableHeader(pair.first, pair.second)) continue;
    auto same = std::find_if(fields.begin(), fields.end(),
                             [&](const auto& f) { return TextUtils::EqualsIgnoreCase(f.first, pair.first); });
    if (same != fields.end()) {
      *same = pair;
    } else {
      fields.push_back(pair);
    }
  }
  // "Content-Length" goes on the wire from libcurl, with the same value: it also drops the field
  // where a redirect turns the request into a GET without body.
  CurlList list;
  bool expectGiven = false, contentTypeGiven = false;
  for (const auto& f : fields) {
    if (TextUtils::EqualsIgnoreCase(f.first, "Content-Length")) continue;
    expectGiven = expectGiven || TextUtils::EqualsIgnoreCase(f.first, "Expect");
    contentTypeGiven = contentTypeGiven || TextUtils::EqualsIgnoreCase(f.first, "Content-Type");
    if (!list.Append(f.second.empty() ? f.first + ";" : f.first + ": " + f.second)) return kHttpNotBuildable;
  }
  if (!expectGiven && !list.Append("Expect:")) return kHttpNotBuildable;
  // Without a body of its own, a request other than POST gets no form content type from libcurl.
  if (!contentTypeGiven && body.empty() && requestData.method != kHttpPost && !list.Append("Content-Type:"))
    return kHttpNotBuildable;

  // The proxy of the URL's scheme, unless no_proxy exempts the host.
  const http::ProxySettings proxies = http::ReadProxySettings();
  std::string proxy = scheme == "https" ? proxies.httpsProxy : scheme == "http" ? proxies.httpProxy : "";
  if (!proxy.empty() && http::HostBypassesProxy(host, proxies.noProxy)) proxy.clear();
  const bool proxyInUse = !proxy.empty();

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(nullptr, &curl_easy_cleanup);
  Share* share = GlobalShare();
  easy.reset(curl_easy_init());
  if (!easy) return kHttpNotBuildable;
  CURL* e = easy.get();
  kivo::platform::OpenSocketsCloseOnExec(e);
  const size_t limit = requestData.maxResponseBytes != 0 && requestData.maxResponseBytes < kMaxResponseBodyBytes
                           ? requestData.maxResponseBytes
                           : kMaxResponseBodyBytes;
  HttpRequestDelegate delegate(record, cancelled, limit);
  char errorText[CURL_ERROR_SIZE] = {0};
  const std::string caFile = GetTrustedCAFile();
  const long idleMs = static_cast<long>(HttpClock::Seconds(T).count());
  const long wholeMs = static_cast<long>(HttpClock::Seconds(2 * T).count());
  const char* method = HttpMethodName(requestData.method);

  bool setOk = true;
  const auto set = [&](CURLcode rc) { setOk = setOk && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L));
  RedirectGuard redirects{e, OriginOf(url.c_str())};
  set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &RedirectGuard::OnPrereq));
  set(curl_easy_setopt(e, CURLOPT_PREREQDATA, &redirects));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  if (!caFile.empty()) {
    set(curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, caFile.c_str()));
  }
  set(curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str()));
  if (proxyInUse && !requestData.proxyUserName.empty()) {
    set(curl_easy_setopt(e, CURLOPT_PROXYAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM));
    set(curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, requestData.proxyUserName.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, requestData.proxyPassword.c_str()));
  }
  if (share->handle != nullptr) set(curl_easy_setopt(e, CURLOPT_SHARE, share->handle));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(idleMs, 1L)));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(wholeMs, 1L)));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.list));
  // The proxy's answer to a tunnel request is not the server's: a tunnel that opened and then failed
  // (no TLS, a cut connection) must never look like a server that answered 200.
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpRequestDelegate::OnHeader));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &delegate));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpRequestDelegate::OnData));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &delegate));
  set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpRequestDelegate::OnProgress));
  set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &delegate));
  set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText));
  // Every request carries its body, empty or not, so that its length is always sent.
  set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
  set(curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str()));
  if (requestData.method != kHttpPost) set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method));
  if (!setOk) return kHttpNotBuildable;

  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi) return kHttpNotBuildable;
  {
    std::lock_guard<std::mutex> guard(sessionMutex);
    if (cancelled.load()) return kHttpCancelled;
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return kHttpNotBuildable;
    runningSession = multi.get();
  }

  // The wait: until the transfer ends, T passes without data, or 2T + 1 in all.
  const Clock::time_point giveUp = Clock::now() + HttpClock::Seconds(2 * T + 1);
  const auto idle = HttpClock::Seconds(T);
  bool done = false, gaveUp = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        done = true;
        result = message->data.result;
      }
    }
    if (done) break;
    const Clock::time_point now = Clock::now();
    if (cancelled.load()) {
      done = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (now - delegate.lastActivity > idle) {
      delegate.idleExpired = true;
      done = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      std::snprintf(errorText, sizeof errorText, "no data for %lld seconds", static_cast<long long>(T));
      break;
    }
    if (now >= giveUp) {
      gaveUp = true;
      break;
    }
    const auto remaining = std::min<Clock::duration>(
        {giveUp - now, idle - (now - delegate.lastActivity), std::chrono::milliseconds(100)});
    const int waitMs = static_cast<int>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count() + 1));
    curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr);
  }
  {
    std::lock_guard<std::mutex> guard(sessionMutex);
    runningSession = nullptr;
  }
  long connectCode = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  curl_multi_remove_handle(multi.get(), e);

  if (gaveUp) {
    // Nothing completed in 2T + 1: a time-out, never a success.
    delegate.idleExpired = true;
    std::snprintf(errorText, sizeof errorText, "no answer within %lld seconds", static_cast<long long>(2 * T + 1));
    result = CURLE_ABORTED_BY_CALLBACK;
  }
  if (done && redirects.refused) {
    // Fails as a redirect to a refused protocol does.
    std::snprintf(errorText, sizeof errorText, "a redirect to another server is not followed");
    result = CURLE_UNSUPPORTED_PROTOCOL;
  }
  if (done || gaveUp) {
    const char* description = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    delegate.Complete(result, proxyInUse, connectCode, description);
  }

  if (record.status == kHttpSuccess) record.status = MapHttpCodeToStatus(record.httpCode);
  if (requestData.copyBodyToText) record.bodyCopy = record.body;
  HttpRestResponseData& target = requestData.response;
  target.httpCode = record.httpCode;
  target.status = record.status;
  target.headers = record.headers;
  target.body = record.body;
  target.bodyCopy = record.bodyCopy;
  return record.status;
}

void HttpRequestMac::Cancel() {
  VekLog(kLogInfo, kLogTag, "", "%s: invoked", "Cancel");
  std::lock_guard<std::mutex> guard(sessionMutex);
  cancelled.store(true);
  if (runningSession != nullptr) curl_multi_wakeup(static_cast<CURLM*>(runningSession));
}

}  // namespace zubro::vek::internal
