// HTTPConnector on libcurl.
//
// One sendHTTPRequest runs one or more attempts on one kept transfer handle (the "request message"):
// the first without credentials; after a 407 the proxy credentials are applied to the handle and the
// attempt repeats (at most three attempts in all, see sendHTTPRequest). Each attempt runs a multi
// handle on the calling thread, bounded by the request's time-out; CancelRequest wakes it up.
#include "KivoUtils/HTTPConnector.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "KivoUtils/LogEntry.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/URLUtils.h"
#include "StringUtilsGzip.h"
#include "http/HTTPInternal.h"
#include "platform/CurlSockets.h"
#include "platform/LogRedaction.h"

namespace KivoUtils {
namespace {

constexpr const char* kClass = "HTTPConnector";

// Stream states (numbered as the platform's read-stream states) that end an attempt's wait.
constexpr int kStreamOpen = 2;
constexpr int kStreamAtEnd = 5;
constexpr int kStreamError = 7;
constexpr int kStreamOther = 0;

// The most a Content-Length header makes the connector reserve ahead for a body.
constexpr unsigned long long kMaxBodyReserve = 64ull << 20;

std::atomic<unsigned long long> gMaxBodyBytes{KivoUtils::HTTPConnector::kMaxResponseBodyBytes};

// Response header fields are read into buffers of this size (name and value each, with the NUL).
constexpr size_t kHeaderFieldBufferSize = 2048;

void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualsNoCase(const std::string& a, const char* b) { return StringUtils::ToLower(a) == StringUtils::ToLower(b); }

// Header fields whose values carry credentials or session state: never written to a log.
bool IsSecretHeader(const std::string& name) {
  const std::string n = StringUtils::ToLower(name);
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "set-cookie" ||
         n == "x-api-key";
}

// RFC 9110 token characters (method and header names).
bool IsToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

bool HasLineBreak(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos;
}

// Statuses that fail the request with their own code (407 among them).
bool IsErrorStatus(long status) { return status >= 400 && status <= 599; }

bool IsAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---- Process-wide settings ----

std::mutex gCAMutex;
bool gCARead = false;
std::string gCAFile;

// ---- Cancellation: one slot per waiting attempt, found by its cancel-port GUID ----

struct CancelSlot {
  std::atomic<bool> cancelled{false};
  CURLM* multi = nullptr;
};

std::mutex gCancelMutex;
std::map<std::string, CancelSlot*>& CancelRegistry() {
  static std::map<std::string, CancelSlot*> registry;
  return registry;
}

class CancelRegistration {
 public:
  CancelRegistration(const std::string& guid, CancelSlot* slot) : guid_(guid) {
    std::lock_guard<std::mutex> lock(gCancelMutex);
    CancelRegistry()[guid_] = slot;
  }
  ~CancelRegistration() {
    std::lock_guard<std::mutex> lock(gCancelMutex);
    CancelRegistry().erase(guid_);
  }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

 private:
  std::string guid_;
};

// ---- The kept state of one sendHTTPRequest (request message and last response) ----

struct HeaderField {
  std::string name;
  std::string value;
};

struct ResponseBlock {
  long status = 0;
  bool seen = false;  // a status line arrived
  std::vector<HeaderField> fields;
  std::string body;
};

struct Exchange {
  CURL* easy = nullptr;
  ResponseBlock response;      // the last complete response's header (kept for the challenge), no body
  bool haveResponse = false;
  ~Exchange() {
    if (easy) curl_easy_cleanup(easy);
  }
};

// Per-attempt collection of what the transfer delivers.
struct Collector {
  ResponseBlock current;
  unsigned long long limit = 0;  // the largest body kept
  bool tooLarge = false;  // the body passed the limit: the transfer was stopped
};

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a proxy's tunnel answer, an interim 1xx or an authentication round):
    // only the last one counts.
    c->current = ResponseBlock{};
    c->current.seen = true;
    size_t sp = line.find(' ');
    if (sp != std::string::npos) c->current.status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
    return n;
  }
  if (line.empty()) return n;
  size_t colon = line.find(':');
  if (colon == std::string::npos) return n;
  HeaderField f;
  f.name = line.substr(0, colon);
  size_t v = colon + 1;
  while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
  f.value = line.substr(v);
  while (!f.value.empty() && (f.value.back() == ' ' || f.value.back() == '\t')) f.value.pop_back();
  if (EqualsNoCase(f.name, "Content-Length")) {
    // Room for the announced body at once (a hint only, bounded).
    const unsigned long long announced = std::strtoull(f.value.c_str(), nullptr, 10);
    try {
      c->current.body.reserve(static_cast<size_t>(std::min<unsigned long long>(announced, kMaxBodyReserve)));
    } catch (const std::exception&) {
    }
  }
  c->current.fields.push_back(std::move(f));
  return n;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  const size_t n = size * count;
  if (c->current.body.size() + n > c->limit) {
    c->tooLarge = true;
    return 0;  // ends the transfer
  }
  c->current.body.append(data, n);
  return n;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* n = curl_slist_append(list, line.c_str());
    if (!n) return false;
    list = n;
    return true;
  }
};

// The header fields of one message, in the order set; setting a name again replaces its value.
using HeaderList = std::vector<HeaderField>;

std::string HeadersForLog(const std::map<std::string, std::string>& headers, bool omitSecrets) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (IsSecretHeader(name)) {
      if (omitSecrets) continue;
      out += name + " : ********\n";
      continue;
    }
    // A redirect's target is an address like the request's own.
    const bool address = EqualsNoCase(name, "Location") || EqualsNoCase(name, "Content-Location");
    out += name + " : " + (address ? kivo::platform::UrlForLog(value) : value) + "\n";
  }
  return out;
}

std::string FullAddress(const HTTPRequest& r) {
  std::string a = r.url;
  if (r.port != 0) a += ":" + std::to_string(r.port);
  a += r.path;
  return a;
}

// The address as the log shows it: scheme, host, port and path; the values of its query and its
// fragment masked (a signed or authorised address carries its credentials there). The request
// itself keeps them.
std::string AddressForLog(const HTTPRequest& r) { return kivo::platform::UrlForLog(FullAddress(r)); }

// Host and port of a proxy setting ("http://user:secret@host:3128" gives host and 3128); the
// user part never reaches the log.
bool ProxyHostPort(const std::string& proxy, std::string& host, long& port) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, proxy.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    char* h = nullptr;
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
      host = h;
      ok = true;
      if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) port = std::strtol(p, nullptr, 10);
    }
    curl_free(h);
    curl_free(p);
  }
  curl_url_cleanup(u);
  return ok;
}

std::string SchemeOf(const std::string& address) {
  size_t p = address.find("://");
  return p == std::string::npos ? std::string() : StringUtils::ToLower(address.substr(0, p));
}

// Authentication schemes offered by a challenge list, strongest first, limited to those available.
long ChooseAuthScheme(const std::vector<std::string>& challenges) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  bool basic = false, digest = false, ntlm = false;
  for (const auto& c : challenges) {
    std::string scheme = StringUtils::ToLower(c.substr(0, c.find(' ')));
    if (scheme == "basic") basic = true;
    else if (scheme == "digest") digest = true;
    else if (scheme == "ntlm" && info && (info->features & CURL_VERSION_NTLM)) ntlm = true;
  }
  if (ntlm) return CURLAUTH_NTLM;
  if (digest) return CURLAUTH_DIGEST;
  if (basic) return CURLAUTH_BASIC;
  return CURLAUTH_NONE;
}

}  // namespace

struct HTTPConnectorAccess {
  static int Attempt(HTTPConnector& self, const HTTPRequest& request, Exchange& ex,
                     std::map<std::string, std::string>& headers, std::string& body);
  static bool ApplyAuthenticationCredentials(HTTPConnector& self, Exchange& ex, bool proxy,
                                             const std::string& user, const std::string& password);
  static void NewGUID(HTTPConnector& self) {
    std::lock_guard<std::mutex> lock(self.guidMutex_);
    StringUtils::GUIDString(self.cancelPortGUID_);
  }
};

// Sets one header field on the message: nothing when the name or the value is empty; a name set
// before (any letter case) gets the new value. False when the field cannot travel as given (a line
// break would start another header line).
bool addHTTPHeader(HeaderList& message, const std::string& name, const std::string& value) {
  if (name.empty() || value.empty()) return true;
  if (!IsToken(name) || HasLineBreak(value)) return false;
  for (auto& f : message) {
    if (EqualsNoCase(f.name, name.c_str())) {
      f.name = name;
      f.value = value;
      return true;
    }
  }
  message.push_back({name, value});
  return true;
}

// The default header fields, then the request's own in map order.
bool addHTTPHeaders(HeaderList& message, const HTTPRequest& request) {
  const auto& h = request.headers;
  bool ok = true;
  if (!h.count("User-Agent")) ok &= addHTTPHeader(message, "User-Agent", "Nimbrel");
  if (!h.count("Content-Type")) ok &= addHTTPHeader(message, "Content-Type", "text/xml; charset=utf-8");
  if (!h.count("Connection")) ok &= addHTTPHeader(message, "Connection", "close");
  if (request.compression && !h.count("Accept-Encoding"))
    ok &= addHTTPHeader(message, "Accept-Encoding", "compress, gzip");
  for (const auto& [name, value] : h) ok &= addHTTPHeader(message, name, value);
  return ok;
}

HTTPConnector::HTTPConnector() { EnsureCurlInitialised(); }
HTTPConnector::~HTTPConnector() = default;

void HTTPConnector::setLogger(void* logger) { logger_ = logger; }

bool HTTPConnector::setProxyCredentials(const std::string& userName, const std::string& password) {
  if (userName.empty()) {
    LogMessage(logger_, kClass, kivo::LOG_TRACE,
               "Empty userName while setting proxy credentials for HTTP request");
    return false;
  }
  proxyUserName_ = userName;
  proxyPassword_ = password;
  return true;
}

long HTTPConnector::getHTTPResponseCode() const { return lastHTTPStatus_; }

std::string HTTPConnector::getCancelPortGUID() const {
  std::lock_guard<std::mutex> lock(guidMutex_);
  return cancelPortGUID_;
}

bool HTTPConnector::CancelRequest(const std::string& cancelPortGUID) {
  std::lock_guard<std::mutex> lock(gCancelMutex);
  auto it = CancelRegistry().find("Cancel Port" + cancelPortGUID);
  if (it == CancelRegistry().end()) return false;
  it->second->cancelled = true;
  curl_multi_wakeup(it->second->multi);
  return true;
}

std::string HTTPConnector::AddQueryParamsToUrl(
    const std::string& url, const std::multimap<std::string, std::string>& params) {
  return URLUtils::addQueryParamsToUrl(url, params);
}

void HTTPConnector::SetMaxResponseBodyBytes(unsigned long long bytes) {
  gMaxBodyBytes.store(bytes == 0 ? kMaxResponseBodyBytes : bytes);
}

void HTTPConnector::SetTrustedCAFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(gCAMutex);
  gCAFile = path;
  gCARead = true;
}

std::string HTTPConnector::GetTrustedCAFile() {
  std::lock_guard<std::mutex> lock(gCAMutex);
  if (!gCARead) {
    const char* v = std::getenv("KIVO_CA_FILE");
    gCAFile = v ? v : "";
    gCARead = true;
  }
  return gCAFile;
}

void HTTPConnector::logRequest(const HTTPRequest& request) {
  const std::string address = AddressForLog(request);
  const std::string headers = HeadersForLog(request.headers, /*omitSecrets=*/true);
  LogMessage(logger_, kClass, kivo::LOG_INFO,
             "Sending HTTP request message: Method: %s || URL: %s || Timeout: %d || Compression: %s "
             "|| Request headers: %s",
             request.method.c_str(), address.c_str(), request.timeout,
             request.compression ? "true" : "false", headers.c_str());
}

void HTTPConnector::logResponse(const HTTPRequest& request,
                                const std::map<std::string, std::string>& responseHeaders) {
  const std::string address = AddressForLog(request);
  const std::string headers = HeadersForLog(responseHeaders, /*omitSecrets=*/false);
  LogMessage(logger_, kClass, kivo::LOG_INFO,
             "Received HTTP response:\nURL = %s\nResponse code = %d\nResponse headers:\n%s",
             address.c_str(), static_cast<int>(lastHTTPStatus_), headers.c_str());
}

int HTTPConnector::sendHTTPRequest(const HTTPRequest& request,
                                   std::map<std::string, std::string>* responseHeaders,
                                   std::string& responseBody) {
  if (request.url.empty() || request.method.empty()) {
    LogMessage(logger_, kClass, kivo::LOG_ERROR, "Invalid arguments to SendHTTPRequest");
    return 4;
  }
  std::map<std::string, std::string> localHeaders;
  std::map<std::string, std::string>& headers = responseHeaders ? *responseHeaders : localHeaders;

  logRequest(request);
  responseTooLarge_ = false;
  Exchange ex;
  HTTPConnectorAccess::NewGUID(*this);
  int result = HTTPConnectorAccess::Attempt(*this, request, ex, headers, responseBody);

  // Applies credentials for the last challenge and runs the next attempt; false (result 5) when
  // they cannot be applied.
  const auto attemptWithCredentials = [&](bool proxy, const std::string& user, const std::string& password) {
    if (!HTTPConnectorAccess::ApplyAuthenticationCredentials(*this, ex, proxy, user, password)) {
      result = 5;
      return false;
    }
    HTTPConnectorAccess::NewGUID(*this);
    result = HTTPConnectorAccess::Attempt(*this, request, ex, headers, responseBody);
    return true;
  };

  // Proxy passes: at most two after the first attempt, so at most three attempts in all.
  for (int pass = 1; result == 190; ++pass) {
    responseBody.clear();
    headers.clear();
    if (!attemptWithCredentials(/*proxy=*/true, proxyUserName_, proxyPassword_)) break;
    if (result == 401) {
      responseBody.clear();
      if (!attemptWithCredentials(/*proxy=*/false, serverUserName_, serverPassword_)) break;
      if (pass == 1) break;
      continue;
    }
    if (result == 190) {
      if (pass >= 2 || proxyUserName_.empty()) {
        result = 191;
        break;
      }
      continue;
    }
    break;
  }

  logResponse(request, headers);
  return result;
}

int HTTPConnectorAccess::Attempt(HTTPConnector& self, const HTTPRequest& request, Exchange& ex,
                                 std::map<std::string, std::string>& headers, std::string& body) {
  void* logger = self.logger_;
  const std::string address = FullAddress(request);
  LogMessage(logger, kClass, kivo::LOG_DEBUG, "URL: %s", AddressForLog(request).c_str());

  // The proxy settings: logged, then handed to the transfer.
  const http::ProxyEnvironment penv = http::GetProxyEnvironment();
  for (const auto& [setting, kind] : {std::pair{&penv.httpProxy, "http"}, std::pair{&penv.httpsProxy, "https"}}) {
    if (setting->empty()) continue;
    LogMessage(logger, kClass, kivo::LOG_INFO, "Proxy Detected - Direct (%s)", kind);
    std::string host;
    long port = 0;
    if (ProxyHostPort(*setting, host, port) && !host.empty())
      LogMessage(logger, kClass, kivo::LOG_INFO, "Proxy URL: %s:%d", host.c_str(), static_cast<int>(port));
  }
  if (penv.httpProxy.empty() && penv.httpsProxy.empty())
    LogMessage(logger, kClass, kivo::LOG_INFO, "No default proxy present on machine");
  const std::string scheme = SchemeOf(address);
  const std::string proxy = scheme == "https" ? penv.httpsProxy : scheme == "http" ? penv.httpProxy : "";

  // The request message: kept from an earlier attempt, which may carry credentials.
  if (!ex.easy) {
    ex.easy = curl_easy_init();
    if (!ex.easy) return 5;
    kivo::platform::OpenSocketsCloseOnExec(ex.easy);
  }
  if (!IsToken(request.method)) return 5;
  {
    CURLU* u = curl_url();
    bool ok = u && curl_url_set(u, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(u);
    if (!ok || (scheme != "http" && scheme != "https")) return 5;
  }

  HeaderList fields;
  if (!addHTTPHeaders(fields, request)) return 5;
  const bool sendsBody =
      (request.method == "PUT" || request.method == "POST") && !request.body.empty();
  if (sendsBody) {
    char len[32];
    std::snprintf(len, sizeof len, "%5d", static_cast<int>(request.body.size()));
    addHTTPHeader(fields, "Content-Length", len);
  }
  CurlSlist list;
  for (const auto& f : fields)
    if (!list.append(f.name + ": " + f.value)) return 5;
  // Fields the transfer library would add on its own and the message does not have.
  const auto has = [&](const char* n) {
    return std::any_of(fields.begin(), fields.end(), [&](const HeaderField& f) { return EqualsNoCase(f.name, n); });
  };
  if (!has("Accept") && !list.append("Accept:")) return 5;
  if (!has("Expect") && !list.append("Expect:")) return 5;

  CURL* e = ex.easy;
  Collector collector;
  collector.limit = gMaxBodyBytes.load();
  if (request.maxResponseBytes != 0 && request.maxResponseBytes < collector.limit)
    collector.limit = request.maxResponseBytes;
  const std::string caFile = HTTPConnector::GetTrustedCAFile();
  const long timeoutMs = request.timeout > 0 ? static_cast<long>(request.timeout) * 1000L : 1L;
  bool setOk = true;
  const auto set = [&](CURLcode rc) { setOk = setOk && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, address.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
  if (!caFile.empty()) {
    set(curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, caFile.c_str()));
  }
  set(curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str()));
  set(curl_easy_setopt(e, CURLOPT_NOPROXY, penv.noProxy.c_str()));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.list));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderCallback));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &collector));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteCallback));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &collector));
  set(curl_easy_setopt(e, CURLOPT_NOBODY, 0L));
  set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  if (request.method == "HEAD") {
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (request.method == "PUT" || request.method == "POST") {
    // An empty body still tells its length (0), so the server does not wait for one.
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(sendsBody ? request.body.size() : 0)));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, sendsBody ? request.body.data() : ""));
  }
  set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST,
                       request.method == "GET" || request.method == "HEAD" ? nullptr : request.method.c_str()));
  if (!setOk) return 5;

  // The wait: runs the transfer until it ends, the time-out expires or the attempt is cancelled.
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), e) != CURLM_OK) return 5;
  CancelSlot slot;
  slot.multi = multi.get();
  std::string guid = self.getCancelPortGUID();
  bool done = false;
  CURLcode transfer = CURLE_OK;
  {
    CancelRegistration registration("Cancel Port" + guid, &slot);
    while (!slot.cancelled) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          transfer = m->data.result;
        }
      }
      if (done || running == 0) break;
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
  }
  const bool cancelled = slot.cancelled && !done;
  curl_multi_remove_handle(multi.get(), e);

  int state = kStreamOther;
  long connectCode = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (cancelled) state = kStreamOpen;
  else if (!done) state = kStreamOther;
  else if (transfer == CURLE_OK) state = kStreamAtEnd;
  else if (transfer == CURLE_OPERATION_TIMEDOUT) state = kStreamOpen;
  else if (connectCode >= 400 && collector.current.seen) state = kStreamAtEnd;  // the proxy refused the tunnel
  else state = kStreamError;
  LogMessage(logger, kClass, kivo::LOG_DEBUG, "HTTP stream status received: %d.", state);

  int result = 0;
  if (collector.tooLarge) {
    LogMessage(logger, kClass, kivo::LOG_ERROR, "Response message is larger than %llu bytes", collector.limit);
    if (collector.current.seen && IsErrorStatus(collector.current.status)) {
      // An error answer is reported as its status whatever its size; its cut body is not kept.
      collector.current.body.clear();
      state = kStreamAtEnd;
    } else {
      if (collector.current.seen) self.lastHTTPStatus_ = collector.current.status;
      self.responseTooLarge_ = true;
      state = kStreamOther;  // the exchange did not happen as asked
    }
  }
  switch (state) {
    case kStreamOpen:
      result = cancelled ? 5 : 2;
      break;
    case kStreamError: {
      long verify = 0;
      curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
      http::TransferError te = http::MapTransferError(transfer, verify);
      LogMessage(logger, kClass, kivo::LOG_ERROR, "Stream error: %d, %d", te.domain, static_cast<int>(te.code));
      self.streamErrorDomain_ = te.domain;
      self.streamErrorCode_ = te.code;
      self.streamError_ = true;
      result = te.result;
      break;
    }
    case kStreamAtEnd: {
      LogMessage(logger, kClass, kivo::LOG_DEBUG, "Reading HTTP response header...");
      if (!collector.current.seen) {
        LogMessage(logger, kClass, kivo::LOG_ERROR, "Unable to get Response Header properties");
        result = 5;
        break;
      }
      ex.response.status = collector.current.status;
      ex.response.seen = true;
      ex.response.fields = collector.current.fields;
      ex.haveResponse = true;
      const long status = collector.current.status;
      self.lastHTTPStatus_ = status;
      LogMessage(logger, kClass, kivo::LOG_INFO, "HTTP status code received: %d.", static_cast<int>(status));
      if (status == 407) {
        LogMessage(logger, kClass, kivo::LOG_ERROR,
                   "HTTP Request Status code received: 407. The proxy requires authentication.");
        result = 190;
      } else if (IsErrorStatus(status)) {
        LogMessage(logger, kClass, kivo::LOG_ERROR, "received response code %d", static_cast<int>(status));
        result = static_cast<int>(status);
      } else {
        result = 0;
      }
      if (collector.current.fields.empty())
        LogMessage(logger, kClass, kivo::LOG_ERROR, "Response Header count is 0.");
      int index = 0;
      for (const auto& f : collector.current.fields) {
        if (!IsAscii(f.name) || !IsAscii(f.value) || f.name.size() >= kHeaderFieldBufferSize ||
            f.value.size() >= kHeaderFieldBufferSize) {
          LogMessage(logger, kClass, kivo::LOG_WARN,
                     "Unable to get HTTP response header key and value at index %d", index);
        } else {
          headers[f.name] = f.value;
        }
        ++index;
      }
      LogMessage(logger, kClass, kivo::LOG_DEBUG, "Reading HTTP response message...");
      if (collector.current.body.empty()) {
        LogMessage(logger, kClass, kivo::LOG_ERROR, "Response message is empty");
      } else {
        body = std::move(collector.current.body);
      }
      break;
    }
    default:
      // The wait ended in a state that is neither complete, failed nor still running: the
      // exchange did not happen as asked.
      result = 5;
      break;
  }

  // A gzip-encoded body is unpacked whatever the request asked for, within the body limit: an
  // answer that unpacks past it is too large, as the same answer sent unpacked would be.
  for (const auto& [name, value] : headers) {
    if (EqualsNoCase(name, "Content-Encoding") && value.find("gzip") != std::string::npos) {
      const size_t unpackLimit = static_cast<size_t>(
          std::min<unsigned long long>(collector.limit, StringUtils::kMaxGunzipOutputBytes));
      std::string unpacked;
      bool overLimit = false;
      if (GunzipWithLimit(body, unpacked, unpackLimit, &overLimit)) {
        body = std::move(unpacked);
      } else if (overLimit) {
        LogMessage(logger, kClass, kivo::LOG_ERROR, "Response message is larger than %llu bytes once unpacked",
                   static_cast<unsigned long long>(unpackLimit));
        body.clear();
        if (result == 0) {  // an error status stays the result
          self.responseTooLarge_ = true;
          result = 5;
        }
      } else {
        LogMessage(logger, kClass, kivo::LOG_WARN, "Some error occured in unzip");
      }
      break;
    }
  }
  return result;
}

bool HTTPConnectorAccess::ApplyAuthenticationCredentials(HTTPConnector& self, Exchange& ex, bool proxy,
                                                         const std::string& user,
                                                         const std::string& password) {
  void* logger = self.logger_;
  std::vector<std::string> challenges;
  if (ex.haveResponse) {
    for (const auto& f : ex.response.fields)
      if (EqualsNoCase(f.name, proxy ? "Proxy-Authenticate" : "WWW-Authenticate")) challenges.push_back(f.value);
  }
  if (challenges.empty()) {
    LogMessage(logger, kClass, kivo::LOG_ERROR,
               "Failed to create authentication object from response in applyAuthenticationCredentials");
    return false;
  }
  const long scheme = ChooseAuthScheme(challenges);
  if (scheme == CURLAUTH_NONE) {
    LogMessage(logger, kClass, kivo::LOG_ERROR,
               "Failed to create proxy authentication object. Stream error: %d, %d in "
               "applyAuthenticationCredentials",
               static_cast<int>(http::kDomainHTTP), -1);
    return false;
  }
  // "DOMAIN\name": the account domain travels only with a scheme that uses one.
  std::string name = user;
  size_t bs = user.find('\\');
  if (bs != std::string::npos && scheme != CURLAUTH_NTLM) name = user.substr(bs + 1);

  CURLcode rc;
  if (proxy) {
    rc = curl_easy_setopt(ex.easy, CURLOPT_PROXYAUTH, scheme);
    if (rc == CURLE_OK) rc = curl_easy_setopt(ex.easy, CURLOPT_PROXYUSERNAME, name.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(ex.easy, CURLOPT_PROXYPASSWORD, password.c_str());
  } else {
    rc = curl_easy_setopt(ex.easy, CURLOPT_HTTPAUTH, scheme);
    if (rc == CURLE_OK) rc = curl_easy_setopt(ex.easy, CURLOPT_USERNAME, name.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(ex.easy, CURLOPT_PASSWORD, password.c_str());
  }
  if (rc != CURLE_OK) {
    LogMessage(logger, kClass, kivo::LOG_ERROR,
               "Failed to apply credentials to authenticate. Stream error: %d, %d in "
               "applyAuthenticationCredentials",
               static_cast<int>(http::kDomainOther), static_cast<int>(rc));
    return false;
  }
  return true;
}

}  // namespace KivoUtils
