// Helpers of the HTTP client: proxy environment and transfer-error mapping.
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "http/HTTPInternal.h"

namespace KivoUtils::http {
namespace {

std::mutex gProxyMutex;
std::optional<ProxyEnvironment> gProxyOverride;

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Certificate verification results of the TLS library (X509_V_ERR_*).
constexpr long kVerifyUnableToGetIssuerCert = 2;
constexpr long kVerifyCertHasExpired = 10;
constexpr long kVerifyDepthZeroSelfSigned = 18;
constexpr long kVerifySelfSignedInChain = 19;
constexpr long kVerifyUnableToGetIssuerLocally = 20;
constexpr long kVerifyUnableToVerifyLeafSignature = 21;

}  // namespace

ProxyEnvironment GetProxyEnvironment() {
  {
    std::lock_guard<std::mutex> lock(gProxyMutex);
    if (gProxyOverride) return *gProxyOverride;
  }
  ProxyEnvironment env;
  // Only the lower-case http_proxy: an upper-case HTTP_PROXY can come from a request header in
  // some hosting set-ups, so the transfer library ignores it as well.
  env.httpProxy = EnvValue("http_proxy");
  env.httpsProxy = EnvValue("https_proxy");
  if (env.httpsProxy.empty()) env.httpsProxy = EnvValue("HTTPS_PROXY");
  env.noProxy = EnvValue("no_proxy");
  if (env.noProxy.empty()) env.noProxy = EnvValue("NO_PROXY");
  return env;
}

void SetProxyEnvironmentOverride(const std::optional<ProxyEnvironment>& env) {
  std::lock_guard<std::mutex> lock(gProxyMutex);
  gProxyOverride = env;
}

TransferError MapTransferError(int curlCode, long sslVerifyResult) {
  TransferError e;
  e.code = curlCode;
  // A hand-shake that failed on the peer's certificate counts as a certificate failure.
  if (curlCode == CURLE_SSL_CONNECT_ERROR && sslVerifyResult != 0) curlCode = CURLE_PEER_FAILED_VERIFICATION;
  switch (curlCode) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      e.domain = kDomainPOSIX;
      e.result = 65;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      e.domain = kDomainNetDB;
      e.result = 66;
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS:
      e.domain = kDomainHTTP;
      e.result = 68;
      break;
    case CURLE_PROXY:
      e.domain = kDomainSystemConfiguration;
      e.result = 69;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      e.domain = kDomainSSL;
      e.code = sslVerifyResult;
      switch (sslVerifyResult) {
        case kVerifyDepthZeroSelfSigned:
        case kVerifySelfSignedInChain:
          e.result = 97;  // the chain ends in a root that is not trusted
          break;
        case kVerifyUnableToGetIssuerCert:
        case kVerifyUnableToGetIssuerLocally:
        case kVerifyUnableToVerifyLeafSignature:
          e.result = 98;  // no root certificate for the chain
          break;
        case kVerifyCertHasExpired:
          e.result = 99;
          break;
        default:
          e.result = 70;  // host name mismatch and every other certificate failure
          break;
      }
      break;
    default:
      e.domain = kDomainOther;
      e.result = 70;
      break;
  }
  return e;
}

}  // namespace KivoUtils::http
