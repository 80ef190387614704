/*
 * Runs one HTTP request at a time through libcurl's multi interface and hands the body out in
 * reads of the caller's size. headRequest and openGet put together the URL and headers,
 * sendRequest sets up a Stream and installs it as stream_, and pump drives that stream until there
 * is data, an end or a cancel. Status, headers and the last error are copied under stateMutex_, so
 * they outlive the stream. A download needs init first, and the expected file and the answer
 * checks must be set before the request, because sendRequest copies them into the stream. While
 * reading_ is set, cancelCurrentDownload waits before it takes the stream away.
 */
#include "download_engine/HttpCommunicator.h"

#include <curl/curl.h>
#include <errno.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "CurlProcess.h"
#include "HttpText.h"
#include "HttpTransfer.h"
#include "RIRLog.h"
#include "download_engine/AnswerProof.h"
#include "download_engine/RIRClock.h"
#include "download_engine/RIRPreference.h"
#include "platform/CurlSockets.h"

using http_text::AcceptableStatus;
using http_text::Lower;
using http_text::ParseOrigin;
using http_text::PercentDecode;
using http_text::PercentEncode;

// lock_ has an explicit init that the destructor pairs with deleteLock. curl_process::Init runs
// here so that it precedes every handle this object creates.
HttpCommunicator::HttpCommunicator(RIRGlobalSessionsContainer* sessions, RIRPreference* preference)
    : sessions_(sessions), preference_(preference) {
  lock_.init();
  curl_process::Init();
}

// Also frees a stream that cancelCurrentDownload had to leave behind because a reader was still
// using it.
HttpCommunicator::~HttpCommunicator() {
  closeStream();
  lock_.deleteLock();
}

// The path is kept by curl_process, not by this object. sendRequest reads it for each request, so
// a change reaches later requests and not one that is already open.
void HttpCommunicator::setCertificateAuthorityFile(const std::string& path) {
  curl_process::SetCertificateAuthorityFile(path);
}

std::string HttpCommunicator::certificateAuthorityFile() { return curl_process::CertificateAuthorityFile(); }

// A call while already initialised returns true and ignores its arguments: the earlier sessions
// and preference stay. After cancelCurrentDownload, which clears initialised_, a call takes the
// new ones and lowers the cancel flag, so the object can be used again.
bool HttpCommunicator::init(RIRGlobalSessionsContainer* sessions, RIRPreference* preference) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (initialised_) return true;
  }
  // closeStream locks stateMutex_ itself and the mutex is not recursive, hence the lock is dropped
  // before this call and taken again after it.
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

// An empty host or path falls back on the one in the preference. The port is written only when it
// is not the scheme's default: with isSecure set, 443 adds nothing and 8443 adds ":8443", while
// 443 without isSecure is written out. A null preference gives an empty string, which
// parseHeadersAndSaveCookies rejects.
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
  // Decoding first keeps an escape that is already there from being encoded twice, such as %20
  // turning into %2520.
  if (!preference_->urlAlreadyEncoded) url = PercentEncode(PercentDecode(url));
  return url;
}

std::string HttpCommunicator::getUrl() const { return getUrlNativeString("", "", true); }

// A missing preference or list becomes an empty vector, so callers can loop over the result
// without a check.
std::vector<HTTPHeader> HttpCommunicator::customHeaders() const {
  if (preference_ == nullptr) return {};
  const auto* list = preference_->getCustomHTTPHeaders();
  return list ? *list : std::vector<HTTPHeader>();
}

// The stream is moved out under the lock but destroyed after the lock is released, since `old` is
// declared outside the block; tearing down a transfer does not hold up threads that want
// stateMutex_. With downloadInitialised_ cleared, the next openGet sends a new request.
void HttpCommunicator::closeStream() {
  std::unique_ptr<Stream> old;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    old = std::move(stream_);
    downloadInitialised_ = false;
  }
}

// The cancel flag is tested and reading_ is set under one lock. So either the reader sees the
// cancel and does not start, or cancelCurrentDownload sees the reader and waits for it. Each true
// result must be matched by one endRead.
bool HttpCommunicator::beginRead() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (isDownloadCancelled_) return false;
  reading_ = true;
  return true;
}

// Notifies after the mutex is released, so that a waiting cancelCurrentDownload can take it as
// soon as it wakes.
void HttpCommunicator::endRead() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    reading_ = false;
  }
  readingDone_.notify_all();
}

// Two things stop a request: a stop of the whole sessions container, or a cancel of this object.
// It locks stateMutex_, so it must not be called with that mutex held.
bool HttpCommunicator::cancelled() const {
  if (sessions_ != nullptr && sessions_->requestsStopped()) return true;
  std::lock_guard<std::mutex> lock(stateMutex_);
  return isDownloadCancelled_;
}

// Prepares the transfer and adds it to a multi handle; bytes move only once the stream is driven.
// On failure it sets currentError_ and leaves the former stream_ in place. The byte numbers given
// here tell the stream how to judge the answer, while the Range header itself comes from openGet.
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
    // Names are compared without regard to case. A single match sets callerHeaders, which decides
    // further down whether the pre-request callback is installed.
    for (const auto& h : stream->requestHeaders)
      stream->callerHeaders |= strcasecmp(h.headerName().c_str(), extra.headerName().c_str()) == 0;
  }
  stream->scheduled = schedule;
  stream->ranged = ranged;
  stream->fresh = ranged && freshConnections_;
  stream->firstByte = firstByte;
  stream->lastByte = lastByte;
  // From here on the stream works with its own copies of the checks. Changing the communicator's
  // settings does not touch an open stream, which is why takeOpenAnswer and takeRefusedWholeFile
  // copy them again.
  stream->checkAnswer = checkRangeAnswers_;
  stream->acceptWhole = ranged && acceptWholeFile_;
  stream->provenOnly = wholeFileProvenOnly_;
  stream->keepRefused = ranged && keepRefusedWhole_;
  // Set for initFirstRequest only. Such a request takes a whole-file answer whatever
  // acceptWholeFile_ says.
  stream->sizeFromAnswer = ranged && firstRequest_;
  if (stream->sizeFromAnswer) stream->acceptWhole = true;
  if (stream->acceptWhole) stream->passedCheck = passedCheck_;
  stream->expectedEtag = expectedEtag_;
  stream->expectedModified = expectedLastModified_;
  stream->expectedTotal = expectedTotal_;

  CURL* easy = curl_easy_init();
  // Before the server has shown that it honours ranges, a part's request to a near server goes on a
  // new connection with small segments too: refused with the whole file, it costs what that
  // connection has on its way, not what a used connection's windows hold. To a far server a kept
  // connection saves two waits for an answer.
  const bool newForAPart = ranged && limitNewConnections_ && !(sessions_ && sessions_->farLink());
  std::shared_ptr<void> connection = sessions_ && !stream->fresh && !earlyRequest_ && !newForAPart
                                         ? sessions_->takeIdleConnection()
                                         : nullptr;
  // Reached when a new connection is wanted or when no idle one could be had.
  if (!connection) {
    if (CURLM* fresh = curl_multi_init()) {
      // Each multi handle keeps at most one connection, so passing the handle on passes on its
      // open connection too. The shared pointer's deleter runs curl_multi_cleanup when the last
      // owner lets go.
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
    // The first option keeps libcurl from picking a used connection, the second closes this one
    // after the transfer, so a fresh request neither takes nor leaves a connection.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    kivo::platform::LimitSegmentsToEthernet(easy);
  } else if (earlyRequest_ || (ranged && limitNewConnections_)) {
    kivo::platform::LimitSegmentsToEthernet(easy, &stream->limitedSocket);
  }

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // An HTTP/1.1 connection carries one transfer at a time, which fits the limit of one connection
  // for each multi handle.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Without this libcurl may use signals for its timeouts, which does not go well with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A request that starts on https is redirected to https only.
  std::string scheme, host, port;
  const bool startsSecure = ParseOrigin(url.c_str(), scheme, host, port) && scheme == "https";
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, startsSecure ? "https" : "http,https");
  // libcurl keeps this address, as it keeps the stream pointers given to the callbacks below. The
  // Stream lives on the heap, so moving its unique_ptr between owners leaves the addresses valid.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, stream->errorBuffer);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // a gzip body is decoded by the session
  if (method == "HEAD") {
    // With NOBODY libcurl knows that no body follows the headers. Naming HEAD through
    // CUSTOMREQUEST would leave it waiting for one. Only HEAD gets a limit on its total time here;
    // a GET may run as long as its body needs.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, kHeadTimeoutSeconds);
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Cookies: the process cookie store, sent with and updated by every request.
  curl_easy_setopt(easy, CURLOPT_SHARE, curl_process::Share());
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");

  // A custom "User-Agent" header replaces the client name: one request carries one User-Agent.
  bool customUserAgent = false;
  for (const auto& h : stream->requestHeaders)
    customUserAgent |= strcasecmp(h.headerName().c_str(), "User-Agent") == 0;
  if (!customUserAgent) {
    const std::string userAgent = "User-Agent: " + (preference_ ? preference_->clientName : std::string());
    // curl_slist_append copies the string, so the local may go. The list itself must last as long
    // as the transfer and therefore hangs on the stream.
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
  // The same flag picks the scheme in getUrlNativeString, so the proxy chosen fits the URLs built
  // there.
  const bool secure = preference_ && preference_->isSecure != 0;
  const std::string proxy = stream->proxy ? stream->proxy->proxyFor(secure) : std::string();
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (stream->proxy && !stream->proxy->noProxy.empty())
    curl_easy_setopt(easy, CURLOPT_NOPROXY, stream->proxy->noProxy.c_str());
  if (!proxy.empty()) RIR_TRACE("using the proxy %s", RIRPreference::urlForLog(proxy).c_str());
  // The mask holds the authentication methods libcurl may use with the proxy; with a mask of zero
  // no proxy credentials are set.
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
      // libcurl calls this once a connection is ready and before the request goes out on it, again
      // for each redirect, and the callback can stop the request. It is needed only when headers
      // of the caller could travel along to another server.
      curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Stream::OnPrereq);
      curl_easy_setopt(easy, CURLOPT_PREREQDATA, stream.get());
    }
  }

  // TLS: the certificate chain and the host name are always verified; TLS 1.2 or later.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // TLS to an https proxy has options of its own and would not follow those set for the server.
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const std::string ca = certificateAuthorityFile();
  // With no file set, libcurl stays with its default certificate store.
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
  // The swap comes after the last step that can fail. The former stream is destroyed on return,
  // when stateMutex_ is free again.
  std::unique_ptr<Stream> old;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    old = std::move(stream_);
    stream_ = std::move(stream);
    // What the former answer proved must not count for this one; downloadRemainingData sets the
    // proof again once a body has started.
    answerProof_ = AnswerProof::kByValidators;
  }
  return true;
}

// Returns false only for a cancel. True can mean data, the end of the transfer, a refused answer
// that is kept, no stream, or no data in time, so the caller has to look at the stream. With
// untilData false there is no limit on slices and the loop runs until the transfer is done.
bool HttpCommunicator::pump(bool untilData) {
  Stream* s = stream_.get();
  if (s == nullptr) return true;
  for (int slice = 0; !untilData || slice < kReadSlices; ++slice) {
    if (cancelled()) return false;
    // A refused whole-file answer that is kept stays paused until another request takes it.
    if (s->paused && s->heldEmpty() && !s->refusedKept) {
      // Cleared before the call, because the body callback may run inside curl_easy_pause and
      // pause the transfer again; clearing it afterwards would wipe out that new pause.
      s->paused = false;
      curl_easy_pause(s->easy, CURLPAUSE_CONT);  // may hand over the bytes it kept at once
    }
    s->perform();
    if (s->refusedKept) return true;
    if (untilData && s->filled > 0) {
      // Take what is already here, without waiting.
      while (!s->done && s->filled < s->room && s->heldEmpty() && !s->paused) {
        // Goes on as long as a step brings bytes. The first step that adds none ends it, so the
        // buffer gets fuller without the read having to wait.
        const uint64_t before = s->filled;
        s->perform();
        if (s->filled == before) break;
      }
      return true;
    }
    if (s->done) return true;
    // Sleeps until the socket has something, the slice is over, or cancelCurrentDownload wakes the
    // handle; then the cancel flag is looked at again.
    curl_multi_poll(s->multi, nullptr, 0, readSliceMs_, nullptr);
  }
  // Reached only with untilData, after kReadSlices slices without a byte. The transfer is still
  // open and a later call can carry on with it.
  return true;
}

// The return value says that the exchange ended without a transfer error or a cancel; authOk
// carries the result of the authentication check separately. An open download stream is closed
// first, so a download has to be opened again afterwards.
bool HttpCommunicator::headRequest(const std::string& url, bool& authOk) {
  authOk = false;
  if (!beginRead()) return false;
  // Ends the read on every way out. A return that skipped endRead would leave
  // cancelCurrentDownload waiting for its full limit.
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

// True with a size of 0 means that the answer had no usable Content-Length, so 0 must not be read
// as proof of an empty file. The request goes to headCallRelativePath if one is set, otherwise to
// the download's own URL.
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
  // The URL is only tested for being empty; the headers stored are those of the HEAD just
  // answered, whichever path it used.
  if (!parseHeadersAndSaveCookies(getUrl())) return false;
  std::string length;
  getResponseHeader("Content-Length", length);
  uint64_t value = 0;
  size = rirUtilities::getInt64FromString(length.c_str(), static_cast<uint32_t>(length.size()), value) ? value : 0;
  return true;
}

// Sends a HEAD whatever method and body are passed. The verdict of parseHeadersAndSaveCookies is
// not used, so the result tells that an answer was stored, and its status is to be read with
// getResponseStatusCode.
bool HttpCommunicator::createAndSendRequest(const std::string& path, const std::string& /*method*/,
                                            const std::string& /*body*/, bool /*unused*/) {
  bool authOk = false;
  const std::string url = getUrlNativeString("", path, true);
  if (!headRequest(url, authOk) || !authOk) return false;
  parseHeadersAndSaveCookies(url);
  std::lock_guard<std::mutex> lock(stateMutex_);
  return !responseHeaders_.empty() || statusCode_ != 0;
}

// Returns true for a missing field as well, with an empty value, so a caller cannot tell an absent
// field from an empty one.
bool HttpCommunicator::getResponseHeader(const std::string& name, std::string& value) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  auto it = responseHeaders_.find(Lower(name));
  value = it == responseHeaders_.end() ? std::string() : it->second;
  return true;
}

// Gives the status stored when an answer was last taken over, which stays readable after the
// stream is closed.
int32_t HttpCommunicator::getResponseStatusCode() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return statusCode_;
}

// If a download is already open this returns true without comparing ranges. The open one has to
// end or be closed before another range can be asked for.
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
    // Both ends are inclusive: firstByte 0 and lastByte 499 ask for 500 bytes.
    headers.emplace_back("Range", "bytes=" + std::to_string(firstByte) + "-" + std::to_string(lastByte));
    // The part is wanted only from the version of the file the download began with; a server that
    // has another one answers with the whole new file, which is then refused.
    {
      // If-Range needs a strong validator, so an ETag that is not strong is passed over for the
      // modification date. With neither, the header is left out.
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
  // The count of authentication resends starts over with each request opened here.
  authResends_ = 0;
  return true;
}

bool HttpCommunicator::initHttpDownload(uint64_t firstByte, uint64_t lastByte) {
  return openGet(true, firstByte, lastByte);
}

// Sends no Range header, so the zeros passed on name no part of the file.
bool HttpCommunicator::initIndefiniteHttpDownload() {
  const bool ok = openGet(false, 0, 0);
  RIR_TRACE("initIndefiniteHttpDownload: the stream is %s", ok ? "open" : "not open");
  return ok;
}

// The flag is up only while sendRequest copies it into the stream. Left set, it would make later
// range requests accept a whole file too.
bool HttpCommunicator::initFirstRequest(uint64_t lastByte) {
  firstRequest_ = true;
  const bool ok = openGet(true, 0, lastByte);
  firstRequest_ = false;
  return ok;
}

// Starts a request on a new connection and returns without waiting for the answer. The body is
// held until another communicator takes the stream with takeOpenAnswer.
bool HttpCommunicator::sendEarlyRequest(uint64_t firstByte, uint64_t lastByte) {
  earlyRequest_ = true;
  const bool sent = openGet(true, firstByte, lastByte);
  earlyRequest_ = false;
  if (!sent) return false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!stream_) return false;
    // Must be set before the first step below, or body bytes could be handled before the hold is
    // in force.
    stream_->holdBody = true;
  }
  advanceEarlyRequest();
  return true;
}

// Nothing else moves an early request along, so the owner has to call this repeatedly until the
// stream is taken or has ended. It does nothing for a stream that is not held.
void HttpCommunicator::advanceEarlyRequest() {
  Stream* s = stream_.get();
  if (s != nullptr && s->holdBody && !s->done) s->perform();
}

// No stream counts as ended, so a loop that waits on this stops after a close as well.
bool HttpCommunicator::earlyRequestEnded() const {
  const Stream* s = stream_.get();
  return s == nullptr || s->done;
}

// Returns the status, 0 if there is no usable answer, or kAnswerNotYet when the time is up. In
// that last case the request stays open and the call can be repeated. Body bytes that came along
// are held for the next downloadRemainingData.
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
    // Waits for the first body byte and not just the headers, since the answer is judged at that
    // byte; `done` covers an answer without a body.
    if (s->done || s->bodyStarted) break;
    if (cancelled()) {
      setCurrentError(http_timeout_error, CURLE_OPERATION_TIMEDOUT, "No answer to the request.");
      return 0;
    }
    // Not here yet: the request stays open, and nothing of its answer has been taken.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return kAnswerNotYet;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The time left is cut to whole milliseconds, so 0.6 ms would become 0 and the loop would
    // spin; adding one prevents that. The slice length caps the wait so that a cancel is noticed.
    curl_multi_poll(s->multi, nullptr, 0, static_cast<int>(std::min<int64_t>(left + 1, readSliceMs_)), nullptr);
  }
  if (s->status == 0 || (s->done && s->result != CURLE_OK && !s->bodyStarted)) {
    finishTransferErrors();
    return 0;
  }
  // An answer refused at its first byte (not the part asked for, nor the whole file) tells nothing;
  // an error status is the current error, with the wait its Retry-After asks for (delay-seconds;
  // its other header fields are not taken for the communicator's).
  if (s->bodyStarted && !s->bodyIsWanted()) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      statusCode_ = s->status;
    }
    checkForHttpResponseErrors(s->status, s->wholeFileStatusRefused());
    // Only a value of one to nine digits is taken: "120" gives 120 seconds, while the date form is
    // ignored. The length limit keeps the number below one billion. A wait that the error already
    // carries is not replaced.
    auto it = s->headers.find("retry-after");
    if (it != s->headers.end() && !it->second.empty() && it->second.size() <= 9 &&
        it->second.find_first_not_of("0123456789") == std::string::npos) {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (currentError_.retryAfterSeconds == 0) currentError_.retryAfterSeconds = std::strtoull(it->second.c_str(), nullptr, 10);
    }
    return 0;
  }
  parseHeadersAndSaveCookies(getUrl());
  return s->status;
}

// True only for a 206 whose body has started and whose range fits the request. On false the three
// outputs are left as they were.
bool HttpCommunicator::answeredPart(uint64_t& first, uint64_t& last, uint64_t& total) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!stream_ || !stream_->bodyStarted || stream_->status != 206 || stream_->rangeMismatch) return false;
  first = stream_->partFirst;
  last = stream_->partLast;
  total = stream_->partTotal;
  return true;
}

// Moves the open stream here together with the headers and status already read from it; `from` is
// left without a download. The two mutexes are locked one after the other and never together, so
// two communicators taking from each other cannot deadlock.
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
  // A judged stream brings its proof along; without a stream the value goes back to the one a new
  // request starts with.
  answerProof_ = stream_ ? stream_->proof : AnswerProof::kByValidators;
  authResends_ = 0;
  if (stream_ && !stream_->bodyStarted) {
    // Sent before the file was known: its answer is judged at its first body byte as an answer to
    // this communicator's own request would be, against the file as the download knows it now.
    stream_->holdBody = false;
    stream_->checkAnswer = checkRangeAnswers_;
    stream_->acceptWhole = acceptWholeFile_;
    stream_->provenOnly = wholeFileProvenOnly_;
    stream_->keepRefused = keepRefusedWhole_;
    stream_->sizeFromAnswer = false;
    // The check of passed bytes matters only if a whole file may be accepted, so otherwise it is
    // replaced with an empty one.
    stream_->passedCheck = stream_->acceptWhole ? passedCheck_ : PassedBytesCheck();
    stream_->expectedEtag = expectedEtag_;
    stream_->expectedModified = expectedLastModified_;
    stream_->expectedTotal = expectedTotal_;
    // No first body byte will come to set off the judgement, so it has to be made here.
    if (stream_->done) stream_->judgeEndedWithoutBody();
  }
}

bool HttpCommunicator::holdsRefusedWholeFile() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return stream_ && stream_->refusedKept;
}

// Turns a whole-file answer that `from` had to refuse into the answer for this range, which saves
// a second request. With firstByte 600, bytes 0 to 599 are let pass and output begins at 600. If
// `from` holds no such answer, nothing changes on either side.
bool HttpCommunicator::takeRefusedWholeFile(HttpCommunicator& from, uint64_t firstByte, uint64_t lastByte) {
  if (!from.holdsRefusedWholeFile()) return false;
  takeOpenAnswer(from);
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!stream_) return false;
  // Judged again as the answer to this request, with this communicator's checks: the bytes of the
  // file before `firstByte` pass by.
  stream_->judgeAgainFor(firstByte, lastByte);
  stream_->checkAnswer = checkRangeAnswers_;
  stream_->acceptWhole = acceptWholeFile_;
  stream_->provenOnly = wholeFileProvenOnly_;
  // This stream has used its second chance: if it is refused again it is not kept for yet another
  // request.
  stream_->keepRefused = false;
  stream_->sizeFromAnswer = false;
  stream_->passedCheck = stream_->acceptWhole ? passedCheck_ : PassedBytesCheck();
  stream_->expectedEtag = expectedEtag_;
  stream_->expectedModified = expectedLastModified_;
  stream_->expectedTotal = expectedTotal_;
  return true;
}

// Does one read. HTTP_MORE_DATA_AVAILABLE asks for another call, even if bytesRead is 0;
// kReadComplete may still carry the last bytes. An error can carry bytes too, and then
// transferBrokeOff_ is set to say that they belong to the part.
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
    // Set under the same lock as the checks above, for the reason given at beginRead.
    reading_ = true;
  }
  struct ReadGuard {
    HttpCommunicator* self;
    ~ReadGuard() { self->endRead(); }
  } guard{this};

  Stream* s = stream_.get();
  s->target = buffer;
  // Without a buffer there is no room, so arriving bytes are held and not written.
  s->room = buffer ? bufferSize : 0;
  s->filled = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(minimumReadMs_);
  // Bytes left over from an earlier call come first, to keep the body in order. If there are some,
  // the read does not wait for the network.
  s->drainHeld();
  if (s->filled == 0 && !s->done) {
    if (!pump(true)) return kReadError;  // cancelled
  }
  // A paced read keeps receiving until its time is up.
  while (minimumReadMs_ > 0 && s->filled > 0 && !s->done && s->filled < s->room && s->heldEmpty() && !s->paused) {
    // With minimumReadMs_ at 200 and the first bytes after 50 ms, the read goes on for about
    // another 150 ms, unless the buffer fills or the transfer ends or pauses first.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (cancelled()) return kReadError;
    curl_multi_poll(s->multi, nullptr, 0, static_cast<int>(left.count()), nullptr);
    s->perform();
  }
  if (cancelled() || !stream_) return kReadError;
  if (s->refusedKept) {
    // The whole file for the part: refused, and kept open for a request that takes it.
    RIR_INFO("The server answered the byte range %llu-%llu with the whole file (status %d); the answer is kept for "
             "the rest of the file",
             static_cast<unsigned long long>(s->firstByte), static_cast<unsigned long long>(s->lastByte), s->status);
    setCurrentError(ERROR_HTTP_RANGE_NOT_HONOURED, static_cast<uint64_t>(s->status),
                    "The server did not answer with the requested byte range.");
    return kReadError;
  }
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
    // The authentication check may have put another stream in place or dropped it, so the old
    // pointer must not be used past this point.
    s = stream_.get();
    if (s == nullptr) return kReadError;
    if (!parseHeadersAndSaveCookies(getUrl())) {
      closeStream();
      return kReadError;
    }
  }
  bytesRead = s->filled;
  // A finished transfer can still have held bytes that did not fit in the buffer; the read is
  // complete only when those are handed out as well.
  if (s->done && s->heldEmpty()) {
    // libcurl counts all three times from the start of the transfer. With 80000, 130000 and 530000
    // microseconds the wait is 50000 and the body took 400000. The order is checked because a
    // negative difference would become a huge unsigned number. They are read before closeStream
    // gives up the handle.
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

// Hands out the timing of a completed body once; until another body completes, further calls
// return false and leave the outputs alone.
bool HttpCommunicator::takeAnswerTiming(uint64_t& waitMicros, uint64_t& bodyMicros, uint64_t& bodyBytes) {
  if (!timed_) return false;
  timed_ = false;
  waitMicros = waitMicros_;
  bodyMicros = bodyMicros_;
  bodyBytes = bodyBytes_;
  return true;
}

// Reads the wait from the stream that is still open, before the body has ended. A start time of 0
// means that no byte of the answer has come yet. It takes no lock, so it belongs on the thread
// that does the reading.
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

// Returns false both without an answer and for a status that counts as an error. Headers and
// status are stored before that check, so they can be read after a failure too.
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
      // The system error number is kept in the easy handle, so it has to be fetched while the
      // stream is still open.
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

// Has to come before the request is opened: openGet builds If-Range from these values and
// sendRequest copies them into the stream.
void HttpCommunicator::setExpectedFile(const std::string& etag, const std::string& lastModified, uint64_t totalSize) {
  expectedEtag_ = etag;
  expectedLastModified_ = lastModified;
  expectedTotal_ = totalSize;
}

// Known only while the stream is open; after a close it is false, whereas answerProof keeps its
// value.
bool HttpCommunicator::tookWholeFile() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return stream_ && stream_->tookWhole;
}

AnswerProof::Verdict HttpCommunicator::answerProof() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return answerProof_;
}

// Lets the caller reject an answer after looking at it. transferBrokeOff_ is cleared so that bytes
// already handed out do not pass for a usable part. fileChanged_ is only ever raised here, and the
// error is stored after the stream has gone.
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

// Meant to be called while another thread may be reading. lock_ lets one canceller in at a time,
// and those that follow find the flag set and return. Clearing initialised_ allows a later init to
// make the object usable again.
bool HttpCommunicator::cancelCurrentDownload() {
  RIRLockGuard guard(lock_);
  std::unique_ptr<Stream> old;
  {
    std::unique_lock<std::mutex> lock(stateMutex_);
    if (isDownloadCancelled_) return true;
    initialised_ = false;
    downloadInitialised_ = false;
    isDownloadCancelled_ = true;
    // This is the multi call that libcurl allows from another thread during a poll; it ends the
    // reader's wait at once.
    if (stream_ && stream_->multi) curl_multi_wakeup(stream_->multi);
    // wait_for gives up stateMutex_ while it sleeps, so endRead can get in. reading_ is tested at
    // every step, so a stray wakeup costs one step only. The limit is 18002 steps of 100 ms, about
    // 30 minutes.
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

// Builds a string of "name=value;" pairs from the process cookie store, for the server and path in
// the preference. A temporary easy handle attached to the share is enough to read the store; no
// request is sent.
std::string HttpCommunicator::getCookies() const {
  if (preference_ == nullptr) return {};
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return {};
  curl_easy_setopt(easy, CURLOPT_SHARE, curl_process::Share());
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  curl_slist* cookies = nullptr;
  curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies);
  const std::string host = Lower(preference_->serverName);
  std::string path = "/" + preference_->serverRelativePath;
  // Cookie paths do not cover the query, so it is cut off. Without a '?' the whole path stays.
  path = path.substr(0, path.find('?'));
  std::string out;
  for (curl_slist* c = cookies; c != nullptr; c = c->next) {
    // Netscape format: domain, subdomains, path, secure, expiry, name, value.
    std::vector<std::string> f;
    std::string line = c->data;
    size_t pos = 0;
    // Only the first six tabs split the line; the rest is taken as the value, so a tab inside the
    // value survives. Lines with fewer fields are skipped.
    while (f.size() < 6) {
      size_t tab = line.find('\t', pos);
      if (tab == std::string::npos) break;
      f.push_back(line.substr(pos, tab - pos));
      pos = tab + 1;
    }
    if (f.size() < 6) continue;
    f.push_back(line.substr(pos));
    std::string domain = Lower(f[0]);
    // libcurl marks HttpOnly cookies with this prefix of 10 characters, in lower case here because
    // of Lower. Left on, it would keep those cookies from matching the host.
    if (domain.rfind("#httponly_", 0) == 0) domain = domain.substr(10);
    if (!domain.empty() && domain[0] == '.') domain = domain.substr(1);
    const bool tail = f[1] == "TRUE";
    // A cookie open to subdomains also matches a longer host, but only at a dot: the domain
    // "files.test" fits "dl.files.test" and not "myfiles.test".
    const bool hostMatch =
        host == domain || (tail && host.size() > domain.size() &&
                           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                           host[host.size() - domain.size() - 1] == '.');
    if (!hostMatch || path.rfind(f[2], 0) != 0) continue;
    // Cookies marked secure are left out when the server is reached over plain http.
    if (f[3] == "TRUE" && !preference_->isSecure) continue;
    out += f[5] + "=" + f[6] + ";";
  }
  // The list belongs to the caller of curl_easy_getinfo and is not freed with the easy handle.
  curl_slist_free_all(cookies);
  curl_easy_cleanup(easy);
  return out;
}
