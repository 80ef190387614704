// Proxy authentication of HttpCommunicator: a 407 answer's challenge is answered by sending the
// request again with the proxy credentials of the preferences, at most kMaxAuthResends times; NTLM
// exchanges are serialised across the process.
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

using http_text::Lower;

// True for a 407, with the scheme to answer it by, or an empty scheme when none of the challenges
// is supported. While no status has come, proxyAuthenticating_ stays as it was; any other status
// clears it.
bool HttpCommunicator::isAuthorizationFailure(std::string& scheme) {
  Stream* s = stream_.get();
  if (s == nullptr || s->status == 0) return false;
  if (s->status != 407) {
    proxyAuthenticating_ = false;
    return false;
  }
  proxyAuthenticating_ = true;
  scheme.clear();
  // The strongest scheme wins in whatever order the proxy lists them: NTLM ends the search, Digest
  // replaces Basic, and Basic is taken only while nothing else is. A challenge without parameters
  // has no space, and substr then takes it whole.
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

  // Everything the new request needs is copied first, since closeStream ends the stream that old
  // points to.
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
    setCurrentError(ERROR_HTTP_AUTH_FAILED, 407,
                    "The type of authentication to be applied to a request is not supported.");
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
  // The new stream has to write into the caller's buffer like the old one. Without a body wanted,
  // the room of 0 sends what arrives to the held bytes instead.
  stream_->target = readBody ? target : nullptr;
  stream_->room = readBody ? room : 0;
  authResent_ = true;
  ++authResends_;
  return AUTH_RESENT;
}

// True lets the caller go on to the status check, even with a 407 left; false means the exchange
// or the transfer failed.
bool HttpCommunicator::checkAuthFailAndRetry(bool readBody) {
  std::string scheme;
  if (!isAuthorizationFailure(scheme)) return true;
  // The scheme is read before the loop because the guard has to span every round of the exchange;
  // it is released on each way out.
  curl_process::NtlmGuard ntlm(scheme == "NTLM");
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
    // Tested after a resend, so a challenge is answered at least once per call. A 407 still left
    // becomes ERROR_HTTP_PROXY_AUTH.
    if (authResends_ >= kMaxAuthResends) break;  // the status check sees what is left
    std::string again;
    // This call also clears proxyAuthenticating_ once the proxy has let the request through.
    if (!isAuthorizationFailure(again)) break;
  }
  return true;
}
