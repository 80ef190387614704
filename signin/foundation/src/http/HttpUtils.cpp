/*
 * Builds the ids and header lists that requests carry, and reads the outcome of an authorization
 * from its redirect URL. A request id wraps a random id, and each call that adds the common
 * headers makes a new one. The header methods only append to the caller's list and never look for
 * a name already there, so order matters: HttpRequestMac keeps the later of two fields with the
 * same name.
 */
#include "signin/foundation/http/HttpUtils.h"

#include <algorithm>
#include <fstream>
#include <random>

#include "http/HttpInternal.h"
#include "signin/foundation/LibraryServices.h"
#include "signin/foundation/http/SessionIdManager.h"
#include "signin/foundation/platform/OSUtils.h"

namespace zubro::vek::internal {

namespace http {

// Shuffles 62 distinct characters and keeps the first 36, so no character occurs twice in an id.
std::string ShuffledAlphabetId() {
  std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  uint32_t seed = 0;
  std::ifstream random("/dev/urandom", std::ios::binary);
  random.read(reinterpret_cast<char*>(&seed), sizeof seed);
  std::mt19937 engine(seed);
  std::shuffle(alphabet.begin(), alphabet.end(), engine);
  return alphabet.substr(0, 36);
}

}  // namespace http

void HttpUtils::GenerateRandomId(std::string& out) {
  // The fallback runs when the UUID call reports failure and also when it reports success but
  // leaves the text empty.
  if (OSUtils::GenerateUuid(out) == 0 && !out.empty()) return;
  out = http::ShuffledAlphabetId();
}

void HttpUtils::GenerateRequestId(std::string& out) {
  std::string id;
  GenerateRandomId(id);
  out = "Req-Id-" + id;
}

void HttpUtils::AddCommonHeaders(HttpHeaderList& headers, const std::string& clientId, const std::string& contentType,
                                 const std::string& accept) {
  std::string requestId;
  GenerateRequestId(requestId);
  headers.emplace_back(kClientKeyHeader, clientId);
  headers.emplace_back(kRequestIdHeader, requestId);
  headers.emplace_back(kContentTypeHeader, contentType.empty() ? kDefaultContentType : contentType);
  headers.emplace_back(kAcceptHeader, accept.empty() ? kDefaultAcceptType : accept);
  headers.emplace_back(kSessionIdHeader, SessionIdManager::GetSessionId(SessionIdManager::GetInstance()));
  std::string userAgent;
  if (library::GetUserAgent(userAgent)) headers.emplace_back(kUserAgentHeader, userAgent);
}

void HttpUtils::AddAuthorizationHeaders(HttpHeaderList& headers, const std::string& token,
                                        const std::string& clientId,
                                        const std::unordered_map<std::string, std::string>& extraHeaders) {
  const auto given = extraHeaders.find(kAuthorizationHeader);
  const std::string value =
      given != extraHeaders.end() && !given->second.empty() ? given->second : "Bearer " + token;
  headers.emplace_back(kAuthorizationHeader, value);
  // Extra headers replace the common set entirely: with even one entry, no request id, session id
  // or default content type is added here, and clientId goes unused.
  if (!extraHeaders.empty()) {
    for (const auto& pair : extraHeaders) headers.emplace_back(pair.first, pair.second);
  } else {
    AddCommonHeaders(headers, clientId, "", "");
  }
}

void HttpUtils::AddHeader(const std::string& name, const std::string& value, HttpHeaderList& headers) {
  headers.emplace_back(name, value);
}

std::string HttpUtils::GetQueryParameterValue(const std::string& url, const std::string& name) {
  const size_t question = url.find('?');
  if (question == std::string::npos) return "";
  const size_t hash = url.find('#', question + 1);
  const std::string query =
      url.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
  const std::string key = name + "=";
  // Only at the start of a parameter: "xdevice_token=" does not hold "device_token=".
  for (size_t at = 0; at <= query.size(); ++at) {
    // For "error" in "a=1&error=x", position 0 fails, the search stops at the "&" at 3, and the
    // loop's increment tries 4, where the key matches; the value starts at 10.
    if (query.compare(at, key.size(), key) == 0) {
      const size_t from = at + key.size();
      const size_t amp = query.find('&', from);
      // The value is returned as it stands in the URL, without percent-decoding. An empty value
      // and an absent parameter both give "".
      return query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
    }
    at = query.find('&', at);
    if (at == std::string::npos) break;
  }
  return "";
}

// A non-empty token wins over any error and gives 0; otherwise deviceToken is left untouched.
int HttpUtils::ParseAuthorizationResponse(const std::string& redirectUrl, std::string& deviceToken) {
  const std::string token = GetQueryParameterValue(redirectUrl, "device_token");
  if (!token.empty()) {
    deviceToken = token;
    return 0;
  }
  static const char* const kErrors[] = {"access_denied",       "invalid_request",        "invalid_client",
                                        "unauthorized_client", "unsupported_grant_type", "invalid_scope"};
  const std::string error = GetQueryParameterValue(redirectUrl, "error");
  for (int i = 0; i < 6; ++i) {
    // The result is the position in kErrors plus one, so "invalid_client" gives 3. Reordering the
    // list changes the codes, and a longer list needs a new loop bound and a new value for the
    // final 7, which covers unknown or absent errors.
    if (error == kErrors[i]) return i + 1;
  }
  return 7;
}

}  // namespace zubro::vek::internal
