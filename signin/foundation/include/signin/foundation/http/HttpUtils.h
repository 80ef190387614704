#pragma once
// Identifiers and fixed headers of the library's requests, and the reading of the redirect that ends a
// browser sign-in.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zubro::vek::internal {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kAuthorizationHeader = "Authorization";
constexpr const char* kContentTypeHeader = "Content-Type";
constexpr const char* kAcceptHeader = "Accept";
constexpr const char* kRequestIdHeader = "X-Request-Id";
constexpr const char* kClientKeyHeader = "X-Api-Key";
constexpr const char* kSessionIdHeader = "X-Session-Id";
constexpr const char* kUserTokenHeader = "x-user-token";
constexpr const char* kClientVersionHeader = "X-Client-Version";
constexpr const char* kContentLengthHeader = "Content-Length";
constexpr const char* kUserAgentHeader = "User-Agent";
constexpr const char* kRetryAfterHeader = "Retry-After";
constexpr const char* kDefaultContentType = "application/json";
constexpr const char* kDefaultAcceptType = "application/json";
constexpr const char* kCertificateContentType = "application/x-x509-ca-cert";

class HttpUtils {
 public:
  // A lower-case UUID, or 36 characters of the shuffled 62-character alphabet when none can be had.
  static void GenerateRandomId(std::string& out);
  // "Req-Id-" + a random identifier.
  static void GenerateRequestId(std::string& out);
  // Appends "X-Api-Key", "X-Request-Id", "Content-Type", "Accept", "X-Session-Id" and "User-Agent"
  // (empty content type and accept: "application/json"). While the library is not configured there
  // is no User-Agent text and that header is left out.
  static void AddCommonHeaders(HttpHeaderList& headers, const std::string& clientId, const std::string& contentType,
                               const std::string& accept);
  // Appends "Authorization" (the map's non-empty "Authorization", else "Bearer " + token), then the
  // map's pairs, or the common headers when the map is empty.
  static void AddAuthorizationHeaders(HttpHeaderList& headers, const std::string& token, const std::string& clientId,
                                      const std::unordered_map<std::string, std::string>& extraHeaders);
  static void AddHeader(const std::string& name, const std::string& value, HttpHeaderList& headers);
  // The value of a query parameter as written (not decoded), or "". The name matches only at the
  // start of a parameter; the query ends at "#".
  static std::string GetQueryParameterValue(const std::string& url, const std::string& name);
  // 0 with the device token stored; 1 to 6 for the OAuth errors "access_denied", "invalid_request",
  // "invalid_client", "unauthorized_client", "unsupported_grant_type", "invalid_scope"; 7 otherwise.
  static int ParseAuthorizationResponse(const std::string& redirectUrl, std::string& deviceToken);
};

}  // namespace zubro::vek::internal
