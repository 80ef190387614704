// How HttpCommunicator turns what went wrong into its current error: a transfer that failed (a
// refused answer, a transport failure), an HTTP status, a wait a server asked for.
#include "download_engine/HttpCommunicator.h"

#include <curl/curl.h>
#include <errno.h>

#include <cstring>
#include <string>

#include "CurlProcess.h"
#include "HttpText.h"
#include "HttpTransfer.h"
#include "RIRLog.h"
#include "download_engine/RIRClock.h"
#include "download_engine/RIRPreference.h"

// Returns true when no error is recorded here: no stream, a transfer still running or ended well,
// or a failure left to the proxy or status checks. False means currentError_ has been set. The
// flags of the stream come before the curl result because a refused body ends as
// CURLE_WRITE_ERROR, which handleTransportError would report as a plain generic error.
bool HttpCommunicator::finishTransferErrors() {
  Stream* s = stream_.get();
  if (s == nullptr || !s->done || s->result == CURLE_OK) return true;
  long connectCode = 0;
  curl_easy_getinfo(s->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode == 407) {
    s->status = 407;  // the proxy refused the tunnel: answered like any other challenge
    return true;
  }
  // A refused error page also ends in a curl failure, so going on would hide its status: a 404 has
  // to become ERROR_HTTP_NOT_FOUND, not a write error.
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
    // Kept apart from the error packet, which the next setCurrentError replaces as a whole.
    fileChanged_ = true;
    setCurrentError(ERROR_HTTP_GENERIC, static_cast<uint64_t>(s->status), "The file has changed on the server.");
    return false;
  }
  // Has to come before the plain rangeMismatch test: an ignored range sets both flags, and the
  // later branch would report it as a connection error.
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
  // The socket's errno tells apart causes that share one curl code: a refused from a timed-out
  // connect, a cut handshake from a TLS fault.
  long osErrno = 0;
  curl_easy_getinfo(s->easy, CURLINFO_OS_ERRNO, &osErrno);
  RIR_TRACE("transfer failed: %s", s->errorBuffer[0] ? s->errorBuffer : curl_easy_strerror(s->result));
  handleTransportError(static_cast<int>(s->result), static_cast<int>(osErrno));
  return false;
}

// True means an error was recorded, the opposite sense of finishTransferErrors. With refused set,
// even an acceptable status such as 200 is an error, of type ERROR_HTTP_GENERIC. Without
// preferences both options count as off.
bool HttpCommunicator::checkForHttpResponseErrors(int32_t status, bool refused) {
  if (!refused && http_text::AcceptableStatus(status)) return false;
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
    // The no-retry option wins over the stream kind. Without it, a single stream backs off as the
    // server asks, while a download in segments gets a type of its own: a timeout for 408, an
    // intermittent error for 503 and 504.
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
  // Must run before the block below: it takes stateMutex_ itself, which is not recursive, and it
  // resets the packet, so a retryAfterSeconds written earlier would be lost.
  setCurrentError(type, static_cast<uint64_t>(status), "");
  // For a back-off error setCurrentError has already read the header and applied the maximum. Here
  // no maximum applies: a 429 for a segment with "Retry-After: 120" stays ERROR_HTTP_GENERIC and
  // carries 120 seconds.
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

// Maps a curl result to an error type, and records exactly one error on every path. osErrno
// matters only for a failed connect and a failed TLS handshake; the other cases go by the curl
// code alone.
void HttpCommunicator::handleTransportError(int curlCode, int osErrno) {
  switch (curlCode) {
    case CURLE_OPERATION_TIMEDOUT:
      setCurrentError(http_timeout_error, 60, strerror(ETIMEDOUT));
      return;
    // A refusal or reset shows that something answered, so it counts as a connection error. A
    // timeout is reported just like CURLE_OPERATION_TIMEDOUT, and the rest as an unreachable
    // server.
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ECONNREFUSED || osErrno == ENETRESET || osErrno == ECONNRESET) {
        setCurrentError(ERROR_HTTP_CONNECTION_ERR, static_cast<uint64_t>(osErrno), strerror(osErrno));
      } else if (osErrno == ETIMEDOUT) {
        setCurrentError(http_timeout_error, 60, strerror(ETIMEDOUT));
      } else {
        // An osErrno of 0 means no socket error is known, and strerror would then describe a
        // success, hence the fixed text.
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
      // Blocks the calling thread for 700 ms, which spaces out the retries of a dropped
      // connection. The error is already recorded and stateMutex_ released, so other threads can
      // read it meanwhile.
      RIRClock::current().sleepMilliseconds(700);
      return;
    case CURLE_TOO_MANY_REDIRECTS:
      setCurrentError(ERROR_HTTP_REDIRECT_LOOP, static_cast<uint64_t>(curlCode),
                      "A loop was detected during redirection.");
      return;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      setCurrentError(ERROR_HTTP_PARSE, static_cast<uint64_t>(curlCode), "Could not parse the request/response.");
      return;
    // A redirect refused because the request carries custom headers also ends here: perform()
    // gives it CURLE_UNSUPPORTED_PROTOCOL.
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      setCurrentError(ERROR_HTTP_NOT_FOUND, static_cast<uint64_t>(curlCode),
                      "Could not retreive url for request/response.");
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
      // With any other errno, 0 included, the failed handshake is a TLS fault like those below.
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
    // A write error that gets this far was not explained by a flag of the stream: for example a
    // header block over its limit, or a piece with more left over than the receive buffer's size.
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

// Replaces the whole packet, so no wait or message of an earlier error survives. The caller must
// not hold stateMutex_, which is locked here.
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
      // The maximum itself is still allowed: with 60, a wait of 60 stays a back-off and 61 becomes
      // ERROR_HTTP_GENERIC.
      const uint64_t maximum = preference_ ? preference_->effectiveMaxRetryAfterSeconds : 60;
      if (value > maximum) {
        RIR_INFO(
            "Value in Retry-After Header (%lu) is greater than the Maximum Retryable value (%llu). Treating it as a "
            "Fatal error.",
            value, static_cast<unsigned long long>(maximum));
        // Only the stored type changes; retryAfterSeconds keeps the value that was too large, and
        // the caller's own type variable still says back-off.
        currentError_.type = ERROR_HTTP_GENERIC;
      }
    }
  }
}
