#include "download_engine/HttpCommunicator.h"

#include <curl/curl.h>
#include <errno.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "KivoUtils/NativeCriticalSection.h"
#include "RIRLog.h"
#include "download_engine/AnswerProof.h"
#include "download_engine/RIRClock.h"
#include "download_engine/RIRPreference.h"
#include "platform/CurlSockets.h"

namespace {

// ---- Process-wide state: libcurl, the cookie store, the NTLM critical section, the CA setting ----

std::once_flag gCurlOnce;
CURLSH* gShare = nullptr;
std::mutex gShareLocks[CURL_LOCK_DATA_LAST];

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void*) { gShareLocks[data].lock(); }
void ShareUnlock(CURL*, curl_lock_data data, void*) { gShareLocks[data].unlock(); }

void InitCurl() {
  std::call_once(gCurlOnce, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    gShare = curl_share_init();
    curl_share_setopt(gShare, CURLSHOPT_LOCKFUNC, ShareLock);
    curl_share_setopt(gShare, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
    curl_share_setopt(gShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(gShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  });
}

// Serialises NTLM proxy authentication across every communicator of the process; it lives until
// the process exits.
KivoUtils::NativeCriticalSection& NtlmCS() {
  static auto* ntlmCS = new KivoUtils::NativeCriticalSection("DLEHTTPCommunicator::HttpCommunicator::NTLM");
  return *ntlmCS;
}

// Holds the NTLM critical section for a scope when asked to.
class NtlmGuard {
 public:
  explicit NtlmGuard(bool take) : held_(take) {
    if (held_) {
      NtlmCS().enter();
      RIR_TRACE("entered the NTLM critical section");
    }
  }
  ~NtlmGuard() {
    if (held_) {
      RIR_TRACE("leaving the NTLM critical section");
      NtlmCS().leave();
    }
  }
  NtlmGuard(const NtlmGuard&) = delete;
  NtlmGuard& operator=(const NtlmGuard&) = delete;

 private:
  bool held_;
};

std::mutex gCaMutex;
std::string gCaFile;
bool gCaChosen = false;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
  return text.substr(b, e - b);
}

// The first and last byte of a part answer, from "bytes first-last/size" (the size may be "*").
bool ParseContentRange(const std::string& value, uint64_t& first, uint64_t& last) {
  const size_t sp = value.find(' ');
  if (sp == std::string::npos || value.compare(0, sp, "bytes") != 0) return false;
  const char* p = value.c_str() + sp + 1;
  while (*p == ' ') ++p;
  auto number = [](const char*& at, uint64_t& out) {
    if (*at < '0' || *at > '9') return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(at, &end, 10);
    if (errno == ERANGE) return false;
    at = end;
    return true;
  };
  if (!number(p, first) || *p != '-') return false;
  ++p;
  return number(p, last) && *p == '/';
}

bool AcceptableStatus(int32_t status) { return status == 100 || (status >= 200 && status <= 206) || status == 304; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every valid %XX escape.
std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Escapes every byte that is not a legal URL character (unreserved and reserved characters stay).
std::string PercentEncode(const std::string& text) {
  static const char* kLegal = "-._~:/?#[]@!$&'()*+,;=";
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || (c != 0 && std::strchr(kLegal, c) != nullptr)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The scheme, host and port (the scheme's default when none is given) of an address.
bool ParseOrigin(const char* url, std::string& scheme, std::string& host, std::string& port) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  bool ok = curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK;
  const auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
    char* text = nullptr;
    ok = ok && curl_url_get(parsed, which, &text, flags) == CURLUE_OK && text != nullptr;
    if (ok) out = Lower(text);
    curl_free(text);
  };
  part(CURLUPART_SCHEME, 0, scheme);
  part(CURLUPART_HOST, 0, host);
  part(CURLUPART_PORT, CURLU_DEFAULT_PORT, port);
  curl_url_cleanup(parsed);
  return ok;
}

bool SameHostAndPort(const char* a, const char* b) {
  std::string schemeA, hostA, portA, schemeB, hostB, portB;
  return ParseOrigin(a, schemeA, hostA, portA) && ParseOrigin(b, schemeB, hostB, portB) && hostA == hostB &&
         portA == portB;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The open stream: one libcurl transfer driven by this thread through its own multi handle.

struct HttpCommunicator::Stream {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // The multi handle with the connection it keeps; after a finished transfer it goes back to the
  // session for its next request.
  std::shared_ptr<void> connection;
  RIRGlobalSessionsContainer* sessions = nullptr;
  curl_slist* headerList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  bool scheduled = false;

  // The request, kept so that an authentication answer can re-send it.
  std::string url;
  std::string method;
  std::vector<HTTPHeader> requestHeaders;
  // Whether the request carries headers of the caller (which are not sent to another server), and
  // whether a redirect to another server was refused for that.
  bool callerHeaders = false;
  bool redirectRefused = false;
  bool autoRedirect = true;
  bool ranged = false;
  // The request has a connection of its own, which is not kept (useFreshConnections).
  bool fresh = false;
  uint64_t firstByte = 0;
  uint64_t lastByte = 0;
  std::shared_ptr<const ProxyDictionary> proxy;

  // The response being received (the last one of a redirection chain).
  int32_t status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::vector<std::string> proxyChallenges;
  size_t headerBytes = 0;
  bool bodyStarted = false;
  bool rangeMismatch = false;
  // The mismatch is the whole file (200) for a part of it: the server ignored the range.
  bool rangeIgnored = false;
  bool statusRefused = false;
  // What a ranged answer must show to be a part of the file being downloaded (empty, 0: unknown),
  // and whether it came from another version of the file.
  bool checkAnswer = false;
  // A whole-file answer (200) of the file's size is taken for the part too: its body is passed
  // over up to the part's first byte (`skip` bytes are left to pass).
  bool acceptWhole = false;
  bool provenOnly = false;
  // The download's first request: the file's size is not known, and a whole-file answer of any
  // length is the file.
  bool sizeFromAnswer = false;
  // The answer is a whole-file answer taken for the part.
  bool tookWhole = false;
  // The part a 206 names and the file's total size it gives (0: none given), once judged.
  uint64_t partFirst = 0, partLast = 0, partTotal = 0;
  // What the answer proves (AnswerProof), once its first body byte is here.
  AnswerProof::Verdict proof = AnswerProof::kByValidators;
  uint64_t skip = 0;
  // Sees the bytes that pass by before the part (see HttpCommunicator::checkPassedBytes); set when
  // they could not be checked.
  PassedBytesCheck passedCheck;
  bool passedUnreadable = false;
  std::string expectedEtag;
  std::string expectedModified;
  uint64_t expectedTotal = 0;
  bool fileChanged = false;
  // How many body bytes the part answer's own Content-Range names, and how many were taken so far.
  uint64_t partLength = UINT64_MAX;
  uint64_t bodyReceived = 0;

  // Where body bytes go: the caller's buffer, then (only what did not fit) the held-back bytes.
  uint8_t* target = nullptr;
  uint64_t room = 0;
  uint64_t filled = 0;
  std::vector<uint8_t> held;
  size_t heldPos = 0;
  bool paused = false;
  // An early request's answer (sendEarlyRequest): its body waits, paused before its first byte is
  // judged, until a communicator takes it over.
  bool holdBody = false;

  bool done = false;
  CURLcode result = CURLE_OK;

  ~Stream() {
    // A transfer that ended well leaves its connection in the multi handle's cache; any other is
    // closed when its handle is removed.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
    if (connection && sessions && done && result == CURLE_OK && !fresh)
      sessions->keepIdleConnection(std::move(connection));
  }

  bool heldEmpty() const { return heldPos >= held.size(); }

  // A request for the whole file takes only a 200 (or 203) answer as the file; 204, 205 and 206
  // are answers that are not the file (a range mismatch). Any other success status (201, or a 202
  // that only says the request was queued) and a 304 (the whole file is never asked for
  // conditionally) are refused as statuses.
  bool wholeFileStatusRefused() const {
    return !ranged && method == "GET" && (status == 201 || status == 202 || status == 304);
  }

  void drainHeld() {
    while (!heldEmpty() && filled < room) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(room - filled, held.size() - heldPos));
      std::memcpy(target + filled, held.data() + heldPos, n);
      filled += n;
      heldPos += n;
    }
    if (heldEmpty()) {
      held.clear();
      heldPos = 0;
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Stream*>(user);
    const size_t n = size * count;
    s->headerBytes += n;
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirection, a 1xx or a proxy's CONNECT answer).
      s->headers.clear();
      s->proxyChallenges.clear();
      s->headerBytes = n;
      s->status = 0;
      const size_t sp = line.find(' ');
      if (sp != std::string::npos) s->status = std::atoi(line.c_str() + sp + 1);
      return n;
    }
    if (s->headerBytes > kMaxResponseHeaderBytes) return 0;  // an endless header block
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return n;
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string value = Trim(line.substr(colon + 1));
    if (name == "proxy-authenticate") s->proxyChallenges.push_back(value);
    s->headers[name] = value;
    return n;
  }

  // Checks, at the first body byte, that the answer is the part that was asked for, of the file
  // that is being downloaded. What its validators prove is AnswerProof's to say.
  bool bodyIsWanted() {
    if (bodyStarted) return !rangeMismatch && !statusRefused && !fileChanged && !passedUnreadable;
    bodyStarted = true;
    if (!AcceptableStatus(status) || wholeFileStatusRefused()) {
      statusRefused = true;  // an error page is not file data
      return false;
    }
    if (!ranged) {
      // A request without a range wants the whole file: a part of it, or an answer that says it
      // has no content, is not the file.
      if (status == 206 || status == 204 || status == 205) rangeMismatch = true;
      return !rangeMismatch;
    }
    if (!checkAnswer) return true;
    const AnswerProof::Version file{expectedEtag, expectedModified, expectedTotal};
    if (status == 206) {
      // "bytes first-last/size": the part must begin where it was asked to and end no later, in a
      // file of the size the download began with. A part that does not say which it is cannot be
      // placed in the file.
      auto it = headers.find("content-range");
      uint64_t first = 0, last = 0, total = 0;
      if (it == headers.end() || !ParseContentRange(it->second, first, last)) {
        rangeMismatch = true;
      } else {
        const std::string& v = it->second;
        if (first != firstByte || last < first || last > lastByte) rangeMismatch = true;
        // A part that ends before the asked range is taken as far as it goes, and its body may not
        // go further: a Content-Length of another length is not this part.
        partLength = last - first + 1;
        auto length = headers.find("content-length");
        if (length != headers.end() && std::strtoull(length->second.c_str(), nullptr, 10) != partLength)
          rangeMismatch = true;
        const size_t slash = v.find('/');
        if (slash != std::string::npos && v.compare(slash + 1, 1, "*") != 0)
          total = std::strtoull(v.c_str() + slash + 1, nullptr, 10);
        partFirst = first;
        partLast = last;
        partTotal = total;
      }
      proof = AnswerProof::judge(file, status, headers, total, false);
      if (proof == AnswerProof::kOtherVersion) {
        fileChanged = true;
        return false;
      }
    } else if (status == 200) {
      // A whole-file answer is the asked part only when the part is the whole file, or when the
      // request takes one (a stream to the end of the file, from a server that no longer honours
      // ranges). Otherwise its body is not used, not even from the part's start on: a server sends
      // everything before the part first (half the file, on average), where asking again costs one
      // request. Its length alone never says the file changed: a proxy's or a portal's short page
      // is a 200 too; only its validators tell another version.
      auto it = headers.find("content-length");
      const uint64_t length = it == headers.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
      const bool wholeFile =
          it != headers.end() && (expectedTotal > 0 ? length == expectedTotal : sizeFromAnswer && length > 0);
      const bool thePart = firstByte == 0 && it != headers.end() && length == lastByte - firstByte + 1;
      proof = AnswerProof::judge(file, status, headers, 0, wholeFile || thePart);
      if (proof == AnswerProof::kOtherVersion) {
        fileChanged = true;
        return false;
      }
      if (acceptWhole && wholeFile && (!provenOnly || proof == AnswerProof::kByValidators)) {
        skip = firstByte;
        tookWhole = true;
      } else if (!thePart) {
        rangeMismatch = true;
        rangeIgnored = true;
      }
    } else {
      // Any other success status (201 to 205, 304) is not the part, whatever its body holds; only
      // its validators may tell another version.
      if (AnswerProof::judge(file, status, headers, 0, false) == AnswerProof::kOtherVersion) {
        fileChanged = true;
        return false;
      }
      rangeMismatch = true;
    }
    return !rangeMismatch;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Stream*>(user);
    const size_t n = size * count;
    if (s->holdBody) {
      // An early request answered with the whole file: closed before more of it comes.
      if (s->status == 200) return 0;
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // the same bytes come again once the answer is taken over
    }
    if (!s->bodyIsWanted()) return 0;  // ends the transfer
    if (!s->heldEmpty()) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // the same bytes come again after the pause
    }
    // The bytes of a whole-file answer before the part asked for pass by, shown to the check first:
    // an answer whose bytes differ from those on disk is another version of the file.
    const size_t passed = static_cast<size_t>(std::min<uint64_t>(n, s->skip));
    if (passed > 0 && s->passedCheck) {
      switch (s->passedCheck(s->firstByte - s->skip, reinterpret_cast<const uint8_t*>(data), passed)) {
        case PassedBytes::kSame:
          break;
        case PassedBytes::kDifferent:
          s->fileChanged = true;
          return 0;
        case PassedBytes::kUnreadable:
          s->passedUnreadable = true;
          return 0;
      }
    }
    s->skip -= passed;
    const char* body = data + passed;
    const size_t length = n - passed;
    // Counted once they are taken: a body longer than the part it names is not that part, and no
    // byte of the piece that goes past it is file data.
    s->bodyReceived += length;
    if (s->bodyReceived > s->partLength) {
      s->rangeMismatch = true;
      return 0;
    }
    const size_t fits = static_cast<size_t>(std::min<uint64_t>(length, s->room - s->filled));
    if (fits > 0) std::memcpy(s->target + s->filled, body, fits);
    s->filled += fits;
    if (fits < length) {
      if (length - fits > static_cast<size_t>(kReceiveBufferSize)) return 0;
      s->held.assign(body + fits, body + length);
      s->heldPos = 0;
    }
    return n;
  }

  // Before each request of a redirect chain: libcurl sends the custom headers to every server of
  // the chain, so a request with headers of the caller follows a redirect only on the same host and
  // port; another is refused before anything is sent there.
  static int OnPrereq(void* user, char*, char*, int, int) {
    auto* s = static_cast<Stream*>(user);
    char* current = nullptr;
    if (curl_easy_getinfo(s->easy, CURLINFO_EFFECTIVE_URL, &current) == CURLE_OK && current != nullptr &&
        SameHostAndPort(s->url.c_str(), current))
      return CURL_PREREQFUNC_OK;
    RIR_INFO("A redirect to another server is not followed: the request carries custom headers");
    s->redirectRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }

  // An answer that ended without a body byte is checked as its first byte would have been: an
  // empty answer is no more the part asked for than a full one. It fails as a refused body does.
  void judgeEndedWithoutBody() {
    if (result == CURLE_OK && !bodyStarted && status != 0 && method == "GET" && !bodyIsWanted() && !statusRefused)
      result = CURLE_WRITE_ERROR;
  }

  // Runs the transfer; reports completion.
  void perform() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
        // An early request's answer is checked when it is taken over.
        if (!holdBody) judgeEndedWithoutBody();
        // Fails as a redirect to a refused protocol does.
        if (redirectRefused) result = CURLE_UNSUPPORTED_PROTOCOL;
      }
    }
  }
};

// ---------------------------------------------------------------------------------------------

HttpCommunicator::HttpCommunicator(RIRGlobalSessionsContainer* sessions, RIRPreference* preference)
    : sessions_(sessions), preference_(preference) {
  lock_.init();
  InitCurl();
}

HttpCommunicator::~HttpCommunicator() {
  closeStream();
  lock_.deleteLock();
}

void HttpCommunicator::setCertificateAuthorityFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(gCaMutex);
  gCaFile = path;
  gCaChosen = true;
}

std::string HttpCommunicator::certificateAuthorityFile() {
  std::lock_guard<std::mutex> lock(gCaMutex);
  if (!gCaChosen) {
    // Unless a file was set, KIVO_CA_FILE names it (read once), as for the installer's HTTP client.
    const char* fromEnvironment = std::getenv("KIVO_CA_FILE");
    gCaFile = fromEnvironment ? fromEnvironment : "";
    gCaChosen = true;
  }
  return gCaFile;
}

bool HttpCommunicator::init(RIRGlobalSessionsContainer* sessions, RIRPreference* preference) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (initialised_) return true;
  }
  closeStream();
  std::lock_guard<std::mutex> lock(stateMutex_);
  sessions_ = sessions;
  preference_ = preference;
  initialised_ = true;
  downloadInitialised_ = false;
  isDownloadCancelled_ = false;
  reading_ = false;
  return true;
}

std::string HttpCommunicator::getUrlNativeString(const std::string& host, const std::string& path,
                                                 bool withPort) const {
  if (preference_ == nullptr) return {};
  const bool secure = preference_->isSecure != 0;
  std::string url = secure ? "https://" : "http://";
  url += host.empty() ? preference_->serverName : host;
  if (withPort && !((preference_->port == 80 && !secure) || (preference_->port == 443 && secure)))
    url += ":" + std::to_string(preference_->port);
  url += "/";
  url += path.empty() ? preference_->serverRelativePath : path;
  if (!preference_->urlAlreadyEncoded) url = PercentEncode(PercentDecode(url));
  return url;
}

std::string HttpCommunicator::getUrl() const { return getUrlNativeString("", "", true); }

std::vector<HTTPHeader> HttpCommunicator::customHeaders() const {
  if (preference_ == nullptr) return {};
  const auto* list = preference_->getCustomHTTPHeaders();
  return list ? *list : std::vector<HTTPHeader>();
}

void HttpCommunicator::closeStream() {
  std::unique_ptr<Stream> old;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    old = std::move(stream_);
    downloadInitialised_ = false;
  }
}

bool HttpCommunicator::beginRead() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (isDownloadCancelled_) return false;
  reading_ = true;
  return true;
}

void HttpCommunicator::endRead() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    reading_ = false;
  }
  readingDone_.notify_all();
}

bool HttpCommunicator::cancelled() const {
  if (sessions_ != nullptr && sessions_->requestsStopped()) return true;
  std::lock_guard<std::mutex> lock(stateMutex_);
  return isDownloadCancelled_;
}

bool HttpCommunicator::sendRequest(const std::string& url, const std::string& method, bool /*sendCookies*/,
                                   bool autoRedirect, const std::vector<HTTPHeader>* headers, bool schedule,
                                   bool ranged, uint64_t firstByte, uint64_t lastByte) {
  auto stream = std::make_unique<Stream>();
  stream->url = url;
  stream->method = method;
  stream->autoRedirect = autoRedirect;
  if (headers) stream->requestHeaders = *headers;
  // The caller's headers, but for a User-Agent, which replaces the one sent to every server anyway.
  for (const auto& extra : customHeaders()) {
    if (strcasecmp(extra.headerName().c_str(), "User-Agent") == 0) continue;
    for (const auto& h : stream->requestHeaders)
      stream->callerHeaders |= strcasecmp(h.headerName().c_str(), extra.headerName().c_str()) == 0;
  }
  stream->scheduled = schedule;
  stream->ranged = ranged;
  stream->fresh = ranged && freshConnections_;
  stream->firstByte = firstByte;
  stream->lastByte = lastByte;
  stream->checkAnswer = checkRangeAnswers_;
  stream->acceptWhole = ranged && acceptWholeFile_;
  stream->provenOnly = wholeFileProvenOnly_;
  stream->sizeFromAnswer = ranged && firstRequest_;
  if (stream->sizeFromAnswer) stream->acceptWhole = true;
  if (stream->acceptWhole) stream->passedCheck = passedCheck_;
  stream->expectedEtag = expectedEtag_;
  stream->expectedModified = expectedLastModified_;
  stream->expectedTotal = expectedTotal_;

  CURL* easy = curl_easy_init();
  std::shared_ptr<void> connection =
      sessions_ && !stream->fresh && !earlyRequest_ ? sessions_->takeIdleConnection() : nullptr;
  if (!connection) {
    if (CURLM* fresh = curl_multi_init()) {
      curl_multi_setopt(fresh, CURLMOPT_MAXCONNECTS, 1L);
      connection = std::shared_ptr<void>(fresh, [](void* m) { curl_multi_cleanup(static_cast<CURLM*>(m)); });
    }
  }
  CURLM* multi = static_cast<CURLM*>(connection.get());
  stream->easy = easy;
  stream->multi = multi;
  stream->connection = std::move(connection);
  stream->sessions = sessions_;
  if (easy == nullptr || multi == nullptr) {
    setCurrentError(ERROR_HTTP_GENERIC, CURLE_OUT_OF_MEMORY, "Out of memory");
    return false;
  }
  kivo::platform::OpenSocketsCloseOnExec(easy);
  if (stream->fresh) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    kivo::platform::LimitSegmentsToEthernet(easy);
  } else if (earlyRequest_) {
    kivo::platform::LimitSegmentsToEthernet(easy);
  }

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A request that starts on https is redirected to https only.
  std::string scheme, host, port;
  const bool startsSecure = ParseOrigin(url.c_str(), scheme, host, port) && scheme == "https";
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, startsSecure ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, stream->errorBuffer);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // a gzip body is decoded by the session
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, kHeadTimeoutSeconds);
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Cookies: the process cookie store, sent with and updated by every request.
  curl_easy_setopt(easy, CURLOPT_SHARE, gShare);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");

  // A custom "User-Agent" header replaces the client name: one request carries one User-Agent.
  bool customUserAgent = false;
  for (const auto& h : stream->requestHeaders)
    customUserAgent |= strcasecmp(h.headerName().c_str(), "User-Agent") == 0;
  if (!customUserAgent) {
    const std::string userAgent = "User-Agent: " + (preference_ ? preference_->clientName : std::string());
    stream->headerList = curl_slist_append(stream->headerList, userAgent.c_str());
  }
  for (const auto& h : stream->requestHeaders) {
    // "Name;" sends a field with an empty value.
    const std::string field =
        h.headerValue().empty() ? h.headerName() + ";" : h.headerName() + ": " + h.headerValue();
    stream->headerList = curl_slist_append(stream->headerList, field.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, stream->headerList);

  // The system proxy settings; "" is a direct connection.
  if (sessions_ != nullptr) {
    if (auto manager = sessions_->getProxyManager()) stream->proxy = manager->currentProxyDict();
  }
  const bool secure = preference_ && preference_->isSecure != 0;
  const std::string proxy = stream->proxy ? stream->proxy->proxyFor(secure) : std::string();
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (stream->proxy && !stream->proxy->noProxy.empty())
    curl_easy_setopt(easy, CURLOPT_NOPROXY, stream->proxy->noProxy.c_str());
  if (!proxy.empty()) RIR_TRACE("using the proxy %s", RIRPreference::urlForLog(proxy).c_str());
  if (proxyAuthMask_ != 0) {
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, proxyAuthMask_);
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxyAuthUser_.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxyAuthPassword_.c_str());
  }

  if (autoRedirect) {
    if (curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) != CURLE_OK)
      RIR_INFO("Unable to set autoredirect. May not be able to get cookies properly if there is a server redirect.");
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    if (stream->callerHeaders) {
      curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Stream::OnPrereq);
      curl_easy_setopt(easy, CURLOPT_PREREQDATA, stream.get());
    }
  }

  // TLS: the certificate chain and the host name are always verified; TLS 1.2 or later.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const std::string ca = certificateAuthorityFile();
  if (!ca.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, ca.c_str());
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Stream::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, stream.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Stream::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, stream.get());

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    setCurrentError(ERROR_HTTP_GENERIC, CURLE_FAILED_INIT, "The request could not be started.");
    return false;
  }
  std::unique_ptr<Stream> old;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    old = std::move(stream_);
    stream_ = std::move(stream);
    answerProof_ = AnswerProof::kByValidators;
  }
  return true;
}

bool HttpCommunicator::pump(bool untilData) {
  Stream* s = stream_.get();
  if (s == nullptr) return true;
  for (int slice = 0; !untilData || slice < kReadSlices; ++slice) {
    if (cancelled()) return false;
    if (s->paused && s->heldEmpty()) {
      s->paused = false;
      curl_easy_pause(s->easy, CURLPAUSE_CONT);  // may hand over the bytes it kept at once
    }
    s->perform();
    if (untilData && s->filled > 0) {
      // Take what is already here, without waiting.
      while (!s->done && s->filled < s->room && s->heldEmpty() && !s->paused) {
        const uint64_t before = s->filled;
        s->perform();
        if (s->filled == before) break;
      }
      return true;
    }
    if (s->done) return true;
    curl_multi_poll(s->multi, nullptr, 0, readSliceMs_, nullptr);
  }
  return true;
}

bool HttpCommunicator::finishTransferErrors() {
  Stream* s = stream_.get();
  if (s == nullptr || !s->done || s->result == CURLE_OK) return true;
  long connectCode = 0;
  curl_easy_getinfo(s->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode == 407) {
    s->status = 407;  // the proxy refused the tunnel: answered like any other challenge
    return true;
  }
  if (s->statusRefused) return true;  // the status check records it
  if (s->passedUnreadable) {
    RIR_ERROR("The bytes on disk that the answer to the byte range %llu-%llu passes could not be read back",
              static_cast<unsigned long long>(s->firstByte), static_cast<unsigned long long>(s->lastByte));
    setCurrentError(ERROR_FILE_SYSTEM, kRIRCodeFileFailure, "The partial file could not be read back.");
    return false;
  }
  if (s->fileChanged) {
    // Fatal: nothing of another version may be mixed into the file.
    RIR_ERROR("The answer to the byte range %llu-%llu comes from another version of the file", 
              static_cast<unsigned long long>(s->firstByte), static_cast<unsigned long long>(s->lastByte));
    fileChanged_ = true;
    setCurrentError(ERROR_HTTP_GENERIC, static_cast<uint64_t>(s->status), "The file has changed on the server.");
    return false;
  }
  if (s->rangeMismatch && s->rangeIgnored) {
    // A server may answer a range with the whole file whenever it likes: the part is asked for
    // again, and the connection, which worked, is not counted as failing.
    RIR_INFO("The server answered the byte range %llu-%llu with the whole file (status %d); asking for it again",
             static_cast<unsigned long long>(s->firstByte), static_cast<unsigned long long>(s->lastByte), s->status);
    setCurrentError(ERROR_HTTP_RANGE_NOT_HONOURED, static_cast<uint64_t>(s->status),
                    "The server did not answer with the requested byte range.");
    return false;
  }
  if (s->rangeMismatch) {
    // Costs only this request: retried like a dropped connection; the body is never used.
    if (s->ranged)
      RIR_ERROR("The server answered the byte range %llu-%llu with status %d and another part of the file",
                static_cast<unsigned long long>(s->firstByte), static_cast<unsigned long long>(s->lastByte), s->status);
    else
      RIR_ERROR("The server answered a request for the whole file with status %d", s->status);
    setCurrentError(ERROR_HTTP_CONNECTION_ERR, static_cast<uint64_t>(s->status),
                    "The server did not answer with the requested byte range.");
    return false;
  }
  long osErrno = 0;
  curl_easy_getinfo(s->easy, CURLINFO_OS_ERRNO, &osErrno);
  RIR_TRACE("transfer failed: %s", s->errorBuffer[0] ? s->errorBuffer : curl_easy_strerror(s->result));
  handleTransportError(static_cast<int>(s->result), static_cast<int>(osErrno));
  return false;
}

bool HttpCommunicator::headRequest(const std::string& url, bool& authOk) {
  authOk = false;
  if (!beginRead()) return false;
  struct ReadGuard {
    HttpCommunicator* self;
    ~ReadGuard() { self->endRead(); }
  } guard{this};
  closeStream();
  const auto headers = customHeaders();
  if (!sendRequest(url, "HEAD", true, true, &headers, false)) return false;
  if (!pump(false)) return false;
  if (!finishTransferErrors()) return false;
  authOk = checkAuthFailAndRetry(false);
  return true;
}

bool HttpCommunicator::getRemoteFileSize(uint64_t& size) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!initialised_ || preference_ == nullptr) {
      currentError_ = InternalErrorPacket{};
      currentError_.type = ERROR_STREAM_STATE;
      return false;
    }
  }
  std::string url = getUrl();
  if (!preference_->headCallRelativePath.empty()) {
    url = getUrlNativeString("", preference_->headCallRelativePath, true);
    RIR_TRACE("setting head call url as %s", RIRPreference::urlForLog(url).c_str());
  }
  bool authOk = false;
  if (!headRequest(url, authOk)) return false;
  if (!parseHeadersAndSaveCookies(getUrl())) return false;
  std::string length;
  getResponseHeader("Content-Length", length);
  uint64_t value = 0;
  size = rirUtilities::getInt64FromString(length.c_str(), static_cast<uint32_t>(length.size()), value) ? value : 0;
  return true;
}

bool HttpCommunicator::createAndSendRequest(const std::string& path, const std::string& /*method*/,
                                            const std::string& /*body*/, bool /*unused*/) {
  bool authOk = false;
  const std::string url = getUrlNativeString("", path, true);
  if (!headRequest(url, authOk) || !authOk) return false;
  parseHeadersAndSaveCookies(url);
  std::lock_guard<std::mutex> lock(stateMutex_);
  return !responseHeaders_.empty() || statusCode_ != 0;
}

bool HttpCommunicator::getResponseHeader(const std::string& name, std::string& value) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  auto it = responseHeaders_.find(Lower(name));
  value = it == responseHeaders_.end() ? std::string() : it->second;
  return true;
}

int32_t HttpCommunicator::getResponseStatusCode() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return statusCode_;
}

bool HttpCommunicator::openGet(bool ranged, uint64_t firstByte, uint64_t lastByte) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!initialised_) {
      currentError_ = InternalErrorPacket{};
      currentError_.type = ERROR_STREAM_STATE;
      return false;
    }
    if (downloadInitialised_) return true;
  }
  std::vector<HTTPHeader> headers;
  if (ranged) {
    headers.emplace_back("Range", "bytes=" + std::to_string(firstByte) + "-" + std::to_string(lastByte));
    // The part is wanted only from the version of the file the download began with; a server that
    // has another one answers with the whole new file, which is then refused.
    {
      if (AnswerProof::isStrongTag(expectedEtag_))
        headers.emplace_back("If-Range", expectedEtag_);
      else if (!expectedLastModified_.empty())
        headers.emplace_back("If-Range", expectedLastModified_);
    }
  }
  for (const auto& h : customHeaders()) headers.push_back(h);
  closeStream();
  if (!sendRequest(getUrl(), "GET", true, true, &headers, true, ranged, firstByte, lastByte)) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!stream_) return false;
  downloadInitialised_ = true;
  authResends_ = 0;
  return true;
}

bool HttpCommunicator::initHttpDownload(uint64_t firstByte, uint64_t lastByte) {
  return openGet(true, firstByte, lastByte);
}

bool HttpCommunicator::initIndefiniteHttpDownload() {
  const bool ok = openGet(false, 0, 0);
  RIR_TRACE("initIndefiniteHttpDownload: the stream is %s", ok ? "open" : "not open");
  return ok;
}

bool HttpCommunicator::initFirstRequest(uint64_t lastByte) {
  firstRequest_ = true;
  const bool ok = openGet(true, 0, lastByte);
  firstRequest_ = false;
  return ok;
}

bool HttpCommunicator::sendEarlyRequest(uint64_t firstByte, uint64_t lastByte) {
  earlyRequest_ = true;
  const bool sent = openGet(true, firstByte, lastByte);
  earlyRequest_ = false;
  if (!sent) return false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!stream_) return false;
    stream_->holdBody = true;
  }
  advanceEarlyRequest();
  return true;
}

void HttpCommunicator::advanceEarlyRequest() {
  Stream* s = stream_.get();
  if (s != nullptr && s->holdBody && !s->done) s->perform();
}

bool HttpCommunicator::earlyRequestEnded() const {
  const Stream* s = stream_.get();
  return s == nullptr || s->done;
}

int32_t HttpCommunicator::waitForAnswerHeaders(uint64_t milliseconds) {
  if (!beginRead()) return 0;
  struct ReadGuard {
    HttpCommunicator* self;
    ~ReadGuard() { self->endRead(); }
  } guard{this};
  Stream* s = stream_.get();
  if (s == nullptr) return 0;
  // No room: the first body bytes are held back, and the transfer pauses after them.
  s->target = nullptr;
  s->room = 0;
  s->filled = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    s->perform();
    if (s->done || s->bodyStarted) break;
    if (cancelled()) {
      setCurrentError(http_timeout_error, CURLE_OPERATION_TIMEDOUT, "No answer to the request.");
      return 0;
    }
    // Not here yet: the request stays open, and nothing of its answer has been taken.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return kAnswerNotYet;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    curl_multi_poll(s->multi, nullptr, 0, static_cast<int>(std::min<int64_t>(left + 1, readSliceMs_)), nullptr);
  }
  if (s->status == 0 || (s->done && s->result != CURLE_OK && !s->bodyStarted)) {
    finishTransferErrors();
    return 0;
  }
  // An answer refused at its first byte (not the part asked for, nor the whole file) tells nothing;
  // an error status is the current error.
  if (s->bodyStarted && !s->bodyIsWanted()) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      statusCode_ = s->status;
    }
    checkForHttpResponseErrors(s->status, s->wholeFileStatusRefused());
    return 0;
  }
  parseHeadersAndSaveCookies(getUrl());
  return s->status;
}

bool HttpCommunicator::answeredPart(uint64_t& first, uint64_t& last, uint64_t& total) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!stream_ || !stream_->bodyStarted || stream_->status != 206 || stream_->rangeMismatch) return false;
  first = stream_->partFirst;
  last = stream_->partLast;
  total = stream_->partTotal;
  return true;
}

void HttpCommunicator::takeOpenAnswer(HttpCommunicator& from) {
  std::unique_ptr<Stream> stream;
  std::map<std::string, std::string> headers;
  int32_t status = 0;
  {
    std::lock_guard<std::mutex> lock(from.stateMutex_);
    stream = std::move(from.stream_);
    from.downloadInitialised_ = false;
    headers = from.responseHeaders_;
    status = from.statusCode_;
  }
  closeStream();
  std::lock_guard<std::mutex> lock(stateMutex_);
  stream_ = std::move(stream);
  downloadInitialised_ = stream_ != nullptr;
  responseHeaders_ = std::move(headers);
  statusCode_ = status;
  answerProof_ = stream_ ? stream_->proof : AnswerProof::kByValidators;
  authResends_ = 0;
  if (stream_ && !stream_->bodyStarted) {
    // Sent before the file was known: its answer is judged at its first body byte as an answer to
    // this communicator's own request would be, against the file as the download knows it now.
    stream_->holdBody = false;
    stream_->checkAnswer = checkRangeAnswers_;
    stream_->acceptWhole = acceptWholeFile_;
    stream_->provenOnly = wholeFileProvenOnly_;
    stream_->sizeFromAnswer = false;
    stream_->passedCheck = stream_->acceptWhole ? passedCheck_ : PassedBytesCheck();
    stream_->expectedEtag = expectedEtag_;
    stream_->expectedModified = expectedLastModified_;
    stream_->expectedTotal = expectedTotal_;
    if (stream_->done) stream_->judgeEndedWithoutBody();
  }
}

int HttpCommunicator::downloadRemainingData(uint8_t* buffer, uint64_t& bytesRead, bool /*unused*/,
                                            uint64_t bufferSize) {
  bytesRead = 0;
  transferBrokeOff_ = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (isDownloadCancelled_ || !stream_) return kReadError;
    if (!initialised_) {
      currentError_ = InternalErrorPacket{};
      currentError_.type = ERROR_STREAM_STATE;
      return kReadNotInitialised;
    }
    reading_ = true;
  }
  struct ReadGuard {
    HttpCommunicator* self;
    ~ReadGuard() { self->endRead(); }
  } guard{this};

  Stream* s = stream_.get();
  s->target = buffer;
  s->room = buffer ? bufferSize : 0;
  s->filled = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(minimumReadMs_);
  s->drainHeld();
  if (s->filled == 0 && !s->done) {
    if (!pump(true)) return kReadError;  // cancelled
  }
  // A paced read keeps receiving until its time is up.
  while (minimumReadMs_ > 0 && s->filled > 0 && !s->done && s->filled < s->room && s->heldEmpty() && !s->paused) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (cancelled()) return kReadError;
    curl_multi_poll(s->multi, nullptr, 0, static_cast<int>(left.count()), nullptr);
    s->perform();
  }
  if (cancelled() || !stream_) return kReadError;
  {
    // What the answer proves stays known once its body has ended and the stream is closed.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (s->bodyStarted) answerProof_ = s->proof;
  }
  // The buffer is full with the last bytes of the body: let the transfer see its end, so that its
  // connection stays open for the next request.
  if (!s->done && s->room > 0 && s->filled == s->room && s->heldEmpty() && !s->paused) s->perform();

  // A transfer that broke off (a dropped connection, a body cut short) leaves what arrived before
  // as good as any other bytes of the part: they are handed out with the error. Bytes of an answer
  // that is refused (not the part, another version, an error status) never are.
  const bool bodyOfThePart =
      !s->statusRefused && !s->fileChanged && !s->rangeMismatch && !s->redirectRefused && !s->passedUnreadable;
  if (!finishTransferErrors()) {
    transferBrokeOff_ = bodyOfThePart;
    if (bodyOfThePart) bytesRead = s->filled;
    closeStream();
    return kReadError;
  }
  // A response is here: answer a proxy challenge, then check the status.
  if (s->status != 0 && (s->filled > 0 || s->done || s->statusRefused)) {
    if (!checkAuthFailAndRetry(true)) {
      closeStream();
      return kReadError;
    }
    s = stream_.get();
    if (s == nullptr) return kReadError;
    if (!parseHeadersAndSaveCookies(getUrl())) {
      closeStream();
      return kReadError;
    }
  }
  bytesRead = s->filled;
  if (s->done && s->heldEmpty()) {
    curl_off_t pre = 0, start = 0, total = 0;
    if (curl_easy_getinfo(s->easy, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK &&
        curl_easy_getinfo(s->easy, CURLINFO_STARTTRANSFER_TIME_T, &start) == CURLE_OK &&
        curl_easy_getinfo(s->easy, CURLINFO_TOTAL_TIME_T, &total) == CURLE_OK && start >= pre && total >= start) {
      timed_ = true;
      waitMicros_ = static_cast<uint64_t>(start - pre);
      bodyMicros_ = static_cast<uint64_t>(total - start);
      bodyBytes_ = s->bodyReceived;
    }
    closeStream();
    return kReadComplete;
  }
  return HTTP_MORE_DATA_AVAILABLE;
}

bool HttpCommunicator::takeAnswerTiming(uint64_t& waitMicros, uint64_t& bodyMicros, uint64_t& bodyBytes) {
  if (!timed_) return false;
  timed_ = false;
  waitMicros = waitMicros_;
  bodyMicros = bodyMicros_;
  bodyBytes = bodyBytes_;
  return true;
}

bool HttpCommunicator::answerWait(uint64_t& waitMicros) const {
  const Stream* s = stream_.get();
  if (s == nullptr || s->easy == nullptr) return false;
  curl_off_t pre = 0, start = 0;
  if (curl_easy_getinfo(s->easy, CURLINFO_PRETRANSFER_TIME_T, &pre) != CURLE_OK ||
      curl_easy_getinfo(s->easy, CURLINFO_STARTTRANSFER_TIME_T, &start) != CURLE_OK || start <= 0 || start < pre)
    return false;
  waitMicros = static_cast<uint64_t>(start - pre);
  return true;
}

int HttpCommunicator::downloadRemainingDataWithSize(uint8_t* buffer, uint64_t& bytesRead, bool unused,
                                                    uint64_t bufferSize, uint64_t /*chunkSize*/) {
  return downloadRemainingData(buffer, bytesRead, unused, bufferSize);
}

bool HttpCommunicator::isAuthorizationFailure(std::string& scheme) {
  Stream* s = stream_.get();
  if (s == nullptr || s->status == 0) return false;
  if (s->status != 407) {
    proxyAuthenticating_ = false;
    return false;
  }
  proxyAuthenticating_ = true;
  scheme.clear();
  for (const auto& challenge : s->proxyChallenges) {
    const std::string name = Lower(challenge.substr(0, challenge.find(' ')));
    if (name == "ntlm") {
      scheme = "NTLM";
      break;
    }
    if (name == "digest") scheme = "Digest";
    if (name == "basic" && scheme.empty()) scheme = "Basic";
  }
  return true;
}

HttpCommunicator::AUTHFAIL HttpCommunicator::checkForAuthFailAndResendRequest(bool readBody) {
  std::string scheme;
  if (!isAuthorizationFailure(scheme)) return AUTH_NOT_ASKED;

  Stream* old = stream_.get();
  const std::string url = old->url;
  const std::string method = old->method;
  const std::vector<HTTPHeader> headers = old->requestHeaders;
  const bool redirect = old->autoRedirect, scheduled = old->scheduled, ranged = old->ranged;
  const uint64_t first = old->firstByte, last = old->lastByte;
  uint8_t* target = old->target;
  const uint64_t room = old->room;
  const bool hadChallenge = !old->proxyChallenges.empty();
  closeStream();

  if (!hadChallenge) {
    setCurrentError(ERROR_HTTP_GENERIC, 407, "The proxy asked for authentication without a challenge.");
    return AUTH_FAILED;
  }
  if (scheme.empty()) {
    setCurrentError(ERROR_HTTP_AUTH_FAILED, 407, "The type of authentication to be applied to a request is not supported.");
    return AUTH_FAILED;
  }
  if (preference_->isSecure && preference_->greyspurDownloadEnabled()) {
    RIR_INFO("Switching GreyspurDownload to Off as we are downloading over HTTPS and proxy is available");
    preference_->switchOffGreyspurDownload();
  }
  std::string user = preference_->proxyUserName;
  std::string domain;
  if (size_t bs = user.find('\\'); bs != std::string::npos) {
    domain = user.substr(0, bs);
    user = user.substr(bs + 1);
  }
  if (scheme == "NTLM") {
    proxyAuthMask_ = CURLAUTH_NTLM;
    proxyAuthUser_ = domain.empty() ? user : domain + "\\" + user;  // the account domain goes with NTLM
  } else {
    proxyAuthMask_ = scheme == "Digest" ? CURLAUTH_DIGEST : CURLAUTH_BASIC;
    proxyAuthUser_ = user;
  }
  proxyAuthPassword_ = preference_->proxyPassword;
  RIR_TRACE("answering a %s proxy challenge (user %s an account domain)", scheme.c_str(),
            domain.empty() ? "without" : "with");

  if (!sendRequest(url, method, true, redirect, &headers, scheduled, ranged, first, last)) return AUTH_FAILED;
  stream_->target = readBody ? target : nullptr;
  stream_->room = readBody ? room : 0;
  authResent_ = true;
  ++authResends_;
  return AUTH_RESENT;
}

bool HttpCommunicator::checkAuthFailAndRetry(bool readBody) {
  std::string scheme;
  if (!isAuthorizationFailure(scheme)) return true;
  NtlmGuard ntlm(scheme == "NTLM");
  for (;;) {
    const AUTHFAIL result = checkForAuthFailAndResendRequest(readBody);
    if (result == AUTH_NOT_ASKED) break;
    if (result != AUTH_RESENT) {
      RIR_TRACE("proxy authentication failed (%d)", static_cast<int>(result));
      return false;
    }
    if (!stream_) return false;
    if (!pump(readBody)) return false;
    if (!finishTransferErrors()) return false;
    if (authResends_ >= kMaxAuthResends) break;  // the status check sees what is left
    std::string again;
    if (!isAuthorizationFailure(again)) break;
  }
  return true;
}

bool HttpCommunicator::parseHeadersAndSaveCookies(const std::string& url) {
  if (url.empty()) {
    RIR_ERROR("parseHeadersAndSaveCookies : url is null!");
    return false;
  }
  Stream* s = stream_.get();
  if (s == nullptr) {
    RIR_ERROR("parseHeadersAndSaveCookies : no valid stream available");
    return false;
  }
  if (s->status == 0) {
    if (s->done && s->result != CURLE_OK) {
      long osErrno = 0;
      curl_easy_getinfo(s->easy, CURLINFO_OS_ERRNO, &osErrno);
      handleTransportError(static_cast<int>(s->result), static_cast<int>(osErrno));
    } else {
      RIR_ERROR("parseHeadersAndSaveCookies : No headers found!");
    }
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    responseHeaders_ = s->headers;
    statusCode_ = s->status;
  }
  // Cookies of the answer are already in the process cookie store.
  return !checkForHttpResponseErrors(s->status, s->wholeFileStatusRefused());
}

bool HttpCommunicator::checkForHttpResponseErrors(int32_t status, bool refused) {
  if (!refused && AcceptableStatus(status)) return false;
  const bool noRetry = preference_ && preference_->effectiveNoRetryOnSpecificHttpErrors;
  const bool singleStream = preference_ && preference_->isSingleStreamFileDownload;
  int32_t type = ERROR_HTTP_GENERIC;
  switch (status) {
    case 401:
      type = ERROR_HTTP_AUTH_FAILED;
      break;
    case 404:
      type = ERROR_HTTP_NOT_FOUND;
      break;
    case 407:
      type = ERROR_HTTP_PROXY_AUTH;
      break;
    case 408:
      type = noRetry ? ERROR_HTTP_GENERIC : singleStream ? http_backoff_error : http_timeout_error;
      break;
    case 429:
      type = singleStream && !noRetry ? http_backoff_error : ERROR_HTTP_GENERIC;
      break;
    case 503:
    case 504:
      type = noRetry ? ERROR_HTTP_GENERIC : singleStream ? http_backoff_error : ERROR_HTTP_INTERMITTENT;
      break;
    default:
      RIR_INFO("Http error has occured - %d", status);
      break;
  }
  setCurrentError(type, static_cast<uint64_t>(status), "");
  if (type != http_backoff_error) {
    // The wait the server asks for before the next request, for a download in segments to honour
    // before it asks for the part again (DownloadJob).
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = responseHeaders_.find("retry-after");
    // Delay-seconds only: a date, or anything else, asks for no wait of its own.
    uint64_t value = 0;
    if (it != responseHeaders_.end() && !it->second.empty() &&
        rirUtilities::getInt64FromString(it->second.c_str(), static_cast<uint32_t>(it->second.size()), value))
      currentError_.retryAfterSeconds = value;
  }
  RIR_INFO("The error has come and the http error code is - %d", status);
  return true;
}

void HttpCommunicator::handleTransportError(int curlCode, int osErrno) {
  switch (curlCode) {
    case CURLE_OPERATION_TIMEDOUT:
      setCurrentError(http_timeout_error, 60, strerror(ETIMEDOUT));
      return;
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ECONNREFUSED || osErrno == ENETRESET || osErrno == ECONNRESET) {
        setCurrentError(ERROR_HTTP_CONNECTION_ERR, static_cast<uint64_t>(osErrno), strerror(osErrno));
      } else if (osErrno == ETIMEDOUT) {
        setCurrentError(http_timeout_error, 60, strerror(ETIMEDOUT));
      } else {
        setCurrentError(ERROR_HTTP_SERVER_UNREACHABLE, static_cast<uint64_t>(osErrno),
                        osErrno ? strerror(osErrno) : "Could not connect to the server.");
      }
      return;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      setCurrentError(ERROR_HTTP_SERVER_UNREACHABLE, static_cast<uint64_t>(curlCode), "Network unavailable.");
      return;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      setCurrentError(ERROR_HTTP_CONNECTION_ERR, static_cast<uint64_t>(curlCode), "Connection Dropped");
      RIRClock::current().sleepMilliseconds(700);
      return;
    case CURLE_TOO_MANY_REDIRECTS:
      setCurrentError(ERROR_HTTP_REDIRECT_LOOP, static_cast<uint64_t>(curlCode), "A loop was detected during redirection.");
      return;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      setCurrentError(ERROR_HTTP_PARSE, static_cast<uint64_t>(curlCode), "Could not parse the request/response.");
      return;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      setCurrentError(ERROR_HTTP_NOT_FOUND, static_cast<uint64_t>(curlCode), "Could not retreive url for request/response.");
      return;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
      setCurrentError(ERROR_HTTP_AUTH_FAILED, static_cast<uint64_t>(curlCode),
                      "The type of authentication to be applied to a request is not supported.");
      return;
    case CURLE_SSL_CONNECT_ERROR:
      // A handshake cut by the peer (a server going away) is a dropped connection, not a TLS fault:
      // it is retried and then paused with the download kept, never treated as fatal.
      if (osErrno == ECONNRESET || osErrno == EPIPE || osErrno == ECONNABORTED) {
        setCurrentError(ERROR_HTTP_CONNECTION_ERR, static_cast<uint64_t>(curlCode), "Connection Dropped");
        return;
      }
      [[fallthrough]];
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      RIR_ERROR("SSL error domain: %d", curlCode);
      setCurrentError(ERROR_HTTP_GENERIC, static_cast<uint64_t>(curlCode),
                      curl_easy_strerror(static_cast<CURLcode>(curlCode)));
      return;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_WRITE_ERROR:
    case CURLE_FAILED_INIT:
      RIR_ERROR("custom error domain: %d", curlCode);
      setCurrentError(ERROR_HTTP_GENERIC, static_cast<uint64_t>(curlCode),
                      curl_easy_strerror(static_cast<CURLcode>(curlCode)));
      return;
    default:
      setCurrentError(ERROR_HTTP_OTHER, static_cast<uint64_t>(curlCode), "An unknown error has occured.");
      return;
  }
}

void HttpCommunicator::setCurrentError(int32_t type, uint64_t code, const std::string& message) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  currentError_ = InternalErrorPacket{};
  currentError_.type = type;
  currentError_.code = code;
  currentError_.message = message;
  if (type == http_backoff_error) {
    auto it = responseHeaders_.find("retry-after");
    if (it != responseHeaders_.end() && !it->second.empty()) {
      unsigned long value = 0;
      rirUtilities::getInt32FromString(it->second, value);
      currentError_.retryAfterSeconds = value;
      const uint64_t maximum = preference_ ? preference_->effectiveMaxRetryAfterSeconds : 60;
      if (value > maximum) {
        RIR_INFO("Value in Retry-After Header (%lu) is greater than the Maximum Retryable value (%llu). Treating it as a Fatal error.",
                 value, static_cast<unsigned long long>(maximum));
        currentError_.type = ERROR_HTTP_GENERIC;
      }
    }
  }
}

void HttpCommunicator::setExpectedFile(const std::string& etag, const std::string& lastModified, uint64_t totalSize) {
  expectedEtag_ = etag;
  expectedLastModified_ = lastModified;
  expectedTotal_ = totalSize;
}

bool HttpCommunicator::tookWholeFile() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return stream_ && stream_->tookWhole;
}

AnswerProof::Verdict HttpCommunicator::answerProof() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return answerProof_;
}

void HttpCommunicator::refuseOpenAnswer(const InternalErrorPacket& error, bool changed) {
  closeStream();
  transferBrokeOff_ = false;
  if (changed) fileChanged_ = true;
  std::lock_guard<std::mutex> lock(stateMutex_);
  currentError_ = error;
}

InternalErrorPacket HttpCommunicator::getCurrentError() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return currentError_;
}

bool HttpCommunicator::cancelCurrentDownload() {
  RIRLockGuard guard(lock_);
  std::unique_ptr<Stream> old;
  {
    std::unique_lock<std::mutex> lock(stateMutex_);
    if (isDownloadCancelled_) return true;
    initialised_ = false;
    downloadInitialised_ = false;
    isDownloadCancelled_ = true;
    if (stream_ && stream_->multi) curl_multi_wakeup(stream_->multi);
    for (int step = 0; reading_ && step < 18002; ++step) readingDone_.wait_for(lock, std::chrono::milliseconds(100));
    if (reading_) {
      RIR_ERROR("Someone is waiting on streams and still blocked. Fatal Condition");
      return true;  // the reader still uses the stream; it is released with the communicator
    }
    old = std::move(stream_);
    responseHeaders_.clear();
  }
  return true;
}

std::string HttpCommunicator::getCookies() const {
  if (preference_ == nullptr) return {};
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return {};
  curl_easy_setopt(easy, CURLOPT_SHARE, gShare);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  curl_slist* cookies = nullptr;
  curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies);
  const std::string host = Lower(preference_->serverName);
  std::string path = "/" + preference_->serverRelativePath;
  path = path.substr(0, path.find('?'));
  std::string out;
  for (curl_slist* c = cookies; c != nullptr; c = c->next) {
    // Netscape format: domain, subdomains, path, secure, expiry, name, value.
    std::vector<std::string> f;
    std::string line = c->data;
    size_t pos = 0;
    while (f.size() < 6) {
      size_t tab = line.find('\t', pos);
      if (tab == std::string::npos) break;
      f.push_back(line.substr(pos, tab - pos));
      pos = tab + 1;
    }
    if (f.size() < 6) continue;
    f.push_back(line.substr(pos));
    std::string domain = Lower(f[0]);
    if (domain.rfind("#httponly_", 0) == 0) domain = domain.substr(10);
    if (!domain.empty() && domain[0] == '.') domain = domain.substr(1);
    const bool tail = f[1] == "TRUE";
    const bool hostMatch =
        host == domain || (tail && host.size() > domain.size() &&
                           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                           host[host.size() - domain.size() - 1] == '.');
    if (!hostMatch || path.rfind(f[2], 0) != 0) continue;
    if (f[3] == "TRUE" && !preference_->isSecure) continue;
    out += f[5] + "=" + f[6] + ";";
  }
  curl_slist_free_all(cookies);
  curl_easy_cleanup(easy);
  return out;
}

bool HttpCommunicator::checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead) {
  if (preference_ == nullptr) return false;
  bool haveStream = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    haveStream = stream_ != nullptr;
  }
  if (forceHead || !haveStream) {
    RIR_TRACE("Inside checkByteRangeAcceptanceByServer. Again making HEAD call");
    const std::string& path = preference_->headCallRelativePath.empty() ? preference_->serverRelativePath
                                                                         : preference_->headCallRelativePath;
    if (!createAndSendRequest(path, "HEAD", "", false)) return false;
  }
  std::string acceptRanges;
  getResponseHeader("Accept-Ranges", acceptRanges);
  RIR_TRACE("Header Field for Accept-Ranges is %s But skipping it as it can be wrong if the Firewall/Proxy is there in network",
            acceptRanges.c_str());
  if (fileSize <= 1) {
    RIR_TRACE("Inside checkByteRangeAcceptanceByServer. File size is 1byte. Assuming byte range is supported");
    return true;
  }

  RIRClock& clock = RIRClock::current();
  RIRErrorHandler handler;
  int retryCount = 0;
  // The probe judges the answer by its status and length itself.
  struct NoAnswerChecks {
    bool& flag;
    bool saved;
    ~NoAnswerChecks() { flag = saved; }
  } noChecks{checkRangeAnswers_, checkRangeAnswers_};
  checkRangeAnswers_ = false;
  const uint64_t start = clock.nowSeconds();
  for (;;) {
    uint8_t byte = 0;
    uint64_t got = 0;
    int result = kReadError;
    closeStream();
    if (initHttpDownload(fileSize - 2, fileSize - 1)) {
      const uint64_t readStart = clock.nowSeconds();
      for (;;) {
        result = downloadRemainingData(&byte, got, false, 1);
        if (!(result == HTTP_MORE_DATA_AVAILABLE && got == 0)) break;
        if (clock.nowSeconds() - readStart >= 6) {
          RIR_TRACE("Inside checkByteRangeAcceptanceByServer. Two byte call timed-out. Breaking from the loop.");
          return false;
        }
        clock.sleepMilliseconds(10);
      }
    }
    if (result == HTTP_MORE_DATA_AVAILABLE || result == kReadComplete) {
      std::string length;
      getResponseHeader("Content-Length", length);
      const std::string status = std::to_string(static_cast<unsigned long>(getResponseStatusCode()));
      if (status == "206" && length == "2") return true;
      RIR_TRACE("Status Code: %s and Content-Length: %s does not match the criteria of byte range acceptance by server",
                status.c_str(), length.c_str());
      return false;
    }
    const InternalErrorPacket error = getCurrentError();
    if (handler.processErrorPacket(error) != ERROR_ACTION_RETRY) {
      RIR_TRACE("Unknown error occurred in 2byte call. Breaking from loop");
      return false;
    }
    RIR_TRACE("Byte-Range Call: some intermittent error while fetching remote file size. Retrying now. Error code is %llu and error type is %d",
              static_cast<unsigned long long>(error.code), error.type);
    const uint64_t elapsed = clock.nowSeconds() - start;
    if (retryCount > 3 || elapsed >= 121) {
      RIR_TRACE("Byte-Range Call: Retry Count: %d reached for byte and total time taken in seconds is %llu", retryCount,
                static_cast<unsigned long long>(elapsed));
      return false;
    }
    ++retryCount;
    clock.sleepMilliseconds(100);
  }
}
