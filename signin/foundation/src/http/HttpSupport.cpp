#include <curl/curl.h>

#include <cstdlib>

#include "http/HttpInternal.h"
#include "signin/foundation/logging/LogRedaction.h"
#include "signin/foundation/http/HttpRequest.h"
#include "signin/foundation/platform/TextUtils.h"

namespace zubro::vek::internal::http {

namespace {

std::string EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

ProxySettings ReadProxySettings() {
  ProxySettings settings;
  // Only the lower-case http_proxy: the upper-case form can be set from a request header in some
  // hosting set-ups.
  settings.httpProxy = EnvValue("http_proxy");
  settings.httpsProxy = EnvValue("https_proxy");
  if (settings.httpsProxy.empty()) settings.httpsProxy = EnvValue("HTTPS_PROXY");
  settings.noProxy = EnvValue("no_proxy");
  if (settings.noProxy.empty()) settings.noProxy = EnvValue("NO_PROXY");
  return settings;
}

bool HostBypassesProxy(const std::string& hostIn, const std::string& noProxy) {
  std::string host = Lower(hostIn);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (std::string entry : TextUtils::Split(noProxy, ",")) {
    entry = Lower(entry);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.erase(0, 1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.pop_back();
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry.front() == '.') entry.erase(0, 1);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string UrlForLog(const std::string& url) { return kivo::platform::UrlForLog(url); }

int MapTransferError(int curlCode, bool proxyInUse, long connectCode) {
  if (connectCode >= 300) return kHttpProxyFailure;  // the proxy refused the tunnel (407 among them)
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK:
      return kHttpSuccess;
    case CURLE_ABORTED_BY_CALLBACK:
      return kHttpCancelled;
    case CURLE_OPERATION_TIMEDOUT:
      return kHttpTimeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return kHttpProxyFailure;
    case CURLE_COULDNT_CONNECT:
      // Through a proxy, the only connection made is the one to the proxy.
      return proxyInUse ? kHttpProxyFailure : kHttpNetworkFailure;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      // Not reachable, lost connection, unsupported URL (a redirect to http among them).
      return kHttpNetworkFailure;
    default:
      // Certificate and TLS failures, malformed answers, a body over the limit, lack of memory.
      return kHttpOtherFailure;
  }
}

}  // namespace zubro::vek::internal::http
