// Helpers of the HTTP client: proxy environment, transfer-error mapping, GUIDs and gzip.
#include <curl/curl.h>
#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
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

std::string NewGUIDString() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

bool GunzipString(const std::string& in, std::string& out) {
  out.clear();
  if (in.empty()) return true;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
  // The gzip trailer tells the unpacked size (modulo 2^32): a first guess for the buffer, bounded by
  // a plausible ratio so that a forged trailer costs nothing.
  size_t guess = in.size();
  if (in.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
    const size_t isize = static_cast<size_t>(t[0]) | static_cast<size_t>(t[1]) << 8 |
                         static_cast<size_t>(t[2]) << 16 | static_cast<size_t>(t[3]) << 24;
    if (isize > guess && isize / 64 <= in.size()) guess = isize;
  }
  std::string buf(guess, '\0');
  size_t produced = 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  do {
    if (produced == buf.size()) buf.resize(buf.size() + std::max<size_t>(buf.size(), 4096));
    size_t room = std::min<size_t>(buf.size() - produced, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(buf.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_SYNC_FLUSH);
    produced += room - zs.avail_out;
  } while (rc == Z_OK);
  if (inflateEnd(&zs) != Z_OK) return false;
  buf.resize(produced);
  out = std::move(buf);
  return true;
}

}  // namespace KivoUtils::http
