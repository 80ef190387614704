// The identity-service connector: the six form-encoded requests, the token flows over the caches and
// the two browser URLs.
#include "signin/services/TyxConnector.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cctype>
#include <climits>
#include <map>
#include <sstream>

#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/foundation/storage/StorageManager.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"
#include "platform/DeploymentConfig.h"

namespace zubro::vek::internal {

namespace {

const char* kTag = TyxConnector::kLogTag;

std::string Encoded(const std::string& value) {
  std::string out;
  QueryStringUtils::UrlEncodeString(value, out);
  return out;
}

// One form or query text: name=value pairs joined by "&"; every value is form-encoded, so that a
// "&" or "=" inside a token or code cannot add or change a field.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Only values are encoded, so names have to be plain literals that need no encoding. An empty
  // value still produces "name=", which is why callers leave out optional fields themselves. The
  // pairs keep the order given.
  std::string body;
  for (const auto& [name, value] : pairs) {
    if (!body.empty()) body += "&";
    body += name + "=" + Encoded(value);
  }
  return body;
}

bool ParseJson(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The reader reports ordinary syntax errors by returning false but throws on some input, such as
  // nesting beyond its depth limit. Both end as false, so callers have one failure to handle.
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception&) {
    return false;
  }
}

// A profile body names its user: a JSON object with a non-empty "userId" string. Anything else (a
// captive portal's page, an empty object, an array) is no profile.
bool IsProfileBody(const std::string& text) {
  Json::Value root;
  // The isObject test must come before the member access, because jsoncpp throws when an array or
  // a plain value is indexed by name, and nothing here catches that.
  return ParseJson(text, root) && root.isObject() && root["userId"].isString() && !root["userId"].asString().empty();
}

// Never returns an empty text: a missing application configuration or an empty locale both give
// "en_US".
std::string Locale() {
  VekAppRuntimeConfig* app = VekLibFactory::GetInstance()->GetAppRuntimeConfig();
  if (app != nullptr && !app->locale.empty()) return app->locale;
  return "en_US";
}

std::string UserAgent() {
  VekRuntimeConfig* config = VekLibFactory::GetInstance()->GetRuntimeConfig();
  return config == nullptr ? std::string() : config->GetUserAgent();
}

// Tells the token flows which statuses come with an answer worth parsing: success, a refusal, a
// named service error or a rate limit. With 41 (throttled), 42 or a network code such as 7 they
// return at once and leave the caller's response as it was.
bool InErrorRange(TyxConnectorStatus s) { return s == 0 || s == 3 || (s >= 19 && s <= 40); }

// What one request asks of the common sequence.
struct Exchange {
  const char* operation;
  std::string path;
  std::string body;
  HttpPairs headers;
  // Handed to the transport as its retry count. The refresh-token grant, the device grant and the
  // profile request set 2; the others keep 0.
  uint32_t retries = 0;
  HttpRestResponseData response;
  HttpRequestStatus transport = kHttpOtherFailure;
  // Separates "no request could be created" from "the request was sent and failed". Callers test
  // it first, since the response and transport fields mean nothing while it is false.
  bool built = false;
};

// Returns nothing; the outcome is left in the exchange. When no request object is available, built
// stays false and the callers turn that into status 5.
void Send(Exchange& exchange, const std::string& host) {
  std::unique_ptr<HttpRequest> request =
      HttpRestConnectorForPost(host + exchange.path, exchange.headers, {}, exchange.body);
  if (!request) {
    VekLog(kLogFatal, kTag, "", "HttpRequest instance not found in %s", exchange.operation);
    return;
  }
  exchange.built = true;
  std::unique_ptr<StorageManager> storage = VekLibFactory::GetInstance()->CreateStorageManager(1);
  std::string user, password;
  // Credentials are added only if the lookup returns 0. Otherwise the request is still sent, and a
  // refusal by the proxy is reported like any other transport result.
  if (storage && storage->GetProxyCredentials(user, password) == 0) request->SetProxyCredentials(user, password);
  request->GetRequestData().maxResponseBytes = kMaxServiceAnswerBytes;  // a small answer
  const int32_t timeout = 60;
  exchange.transport = request->SendHttpRequestSync(exchange.response, timeout, exchange.retries);
}

}  // namespace

TyxConnector::TyxConnector(std::unique_ptr<TyxConnectorConfig> config)
    : IdentityMgtSystemConnector(std::move(config)) {
  // Keeps config_ non-null for the life of the object, which the methods below rely on when they
  // dereference it unchecked. The grants and RevokeDeviceToken return 1 when the client id in it
  // is empty.
  if (!config_) config_ = std::make_unique<TyxConnectorConfig>();
}

// ---- Answer helpers ----

TyxConnectorStatus TyxConnector::MapTyxErrorToStatus(const std::string& error) {
  // Error names from the service mapped to connector statuses. Most results lie between 19 and 39,
  // inside InErrorRange, so the token flows go on to parse the body. "access_denied" gives 3, the
  // same value the refresh-token grant uses for a refused refresh token.
  static const std::map<std::string, TyxConnectorStatus> kTable = {
      {"invalid_credentials", 39}, {"login_deny", 39}, {"invalid_client", 19}, {"invalid_scope", 23},
      {"unauthorized_client", 21}, {"unsupported_grant_type", 24}, {"invalid_grant", 20}, {"access_denied", 3},
      {"access_denied_non_t1", 37}, {"access_denied_t1", 38}, {"unsupported_response_type", 22},
      {"ride_ZubroID_acct_password_update", 34}, {"ride_ZubroID_acct_dob_age", 36},
      {"ride_ZubroID_subs_no_sub", 33}, {"ride_ZubroID_acct_migrate", 35}, {"ride_ZubroID_subs_actreq", 32},
      {"ride_ZubroID_acct_actreq", 30}, {"ride_ZubroID_acct_disabled", 31}, {"ride_ZubroID_acct_evs", 29},
      {"ride_ZubroID_acct_terms", 28}, {"bad_request", 26}, {"invalid_request", 25}};
  auto it = kTable.find(error);
  // An unknown name, and also the empty text of a body without an "error" member, counts as 39,
  // the same as "invalid_credentials".
  return it == kTable.end() ? 39 : it->second;
}

// Returns an empty text for everything that is not a JSON object with an "error" member, so
// callers can pass in any body, including an HTML page.
std::string TyxConnector::GetErrorFromResponseBody(const std::string& body) {
  if (body.empty()) return "";
  Json::Value root;
  if (!ParseJson(body, root)) return "";
  try {
    if (!root.isObject() || !root.isMember("error")) return "";
    // asString throws when the member is an object or an array; the handler below turns that into
    // an empty text.
    return root["error"].asString();
  } catch (const Json::Exception&) {
    return "";
  }
}

// Turns the header into a small JSON object that callers return in place of the service's body.
// Leading blanks are skipped and digits are read up to the first other character: " 120 s" yields
// an object whose "Retry-After" is the number 120.
bool TyxConnector::ExtractRetryAfterValueFromTyxResponseHeader(const HttpPairs& headers, std::string& out) {
  std::string value;
  if (!FindHeaderValue(headers, "Retry-After", value) && !FindHeaderValue(headers, "retry-after", value)) {
    return false;
  }
  size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  size_t j = i;
  while (j < value.size() && std::isdigit(static_cast<unsigned char>(value[j]))) ++j;
  // No digit at the start, as in the date form of the header, means no usable value. The function
  // returns false with out untouched, and the callers then set an empty text.
  if (j == i) return false;
  uint64_t seconds = 0;
  try {
    seconds = std::stoull(value.substr(i, j - i));
  } catch (const std::exception&) {
    seconds = UINT64_MAX;  // too long for 64 bits: clamped
  }
  Json::Value root(Json::objectValue);
  root["Retry-After"] = Json::UInt64(seconds);
  Json::StreamWriterBuilder builder;
  // This object holds no token and no "error" member, so a token flow that parses it later finds
  // nothing to cache.
  out = Json::writeString(builder, root);
  VekLog(kLogError, kTag, "", "%s : Got http error 429/503 with Retry-After %s",
         "ExtractRetryAfterValueFromTyxResponseHeader", out.c_str());
  return true;
}

// Tries the name as given, then all in lower case, then all in upper case: "X-DEBUG-ID" is looked
// up again as "x-debug-id". A missing header and an empty one both give an empty text.
std::string TyxConnector::GetResponseHeaderValue(const HttpPairs& headers, const std::string& name) {
  std::string value;
  if (FindHeaderValue(headers, name, value)) return value;
  std::string lower = name, upper = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (FindHeaderValue(headers, lower, value)) return value;
  if (FindHeaderValue(headers, upper, value)) return value;
  return "";
}

// Translates transport values into connector statuses, two different numberings: transport 9
// becomes 11, transport 8 becomes 9. Success is not in the table and would come out as 42, so
// callers must deal with 0 before they call this.
TyxConnectorStatus TyxConnector::MapTransportStatus(HttpRequestStatus s) {
  switch (s) {
    case 1: return 1;
    case 2: return 6;
    case 3:
    case 4: return 7;
    case 5: return 5;
    case 6: return 8;
    case 7: return 4;
    case 8: return 9;
    case 9: return 11;
    case 14: return 40;
    default: return 42;
  }
}

namespace {

// The reports after an answer: a network event for codes other than 200 and 204, and the log line
// (which never carries the client secret or a token).
void Report(const TyxConnectorConfig& config, const char* operation, int kind, TyxConnectorStatus result,
            const Exchange& exchange) {
  const std::string debugId = TyxConnector::GetResponseHeaderValue(exchange.response.headers, "X-DEBUG-ID");
  const int code = exchange.response.httpCode;
  if (code != 200 && code != 204) {
    // The event carries the status translated by ToVekStatusCode, next to the raw HTTP code and
    // transport value. FetchProfile therefore reports its failure before it swaps in a cached
    // profile.
    SendNetworkIngestEvent(kind, config.clientId, config.scope,
                           static_cast<int>(zubro::vek::VekCommonLib::ToVekStatusCode(result)), code,
                           exchange.transport, exchange.path, debugId);
  }
  const std::string agent = UserAgent();
  // The level follows the transport, not the HTTP code: an answer with an unexpected code over a
  // good transport is still logged as information.
  if (exchange.transport == 0) {
    VekLog(kLogInfo, kTag, "",
           "%s -> %s : clientId: %s | ScopeId: %s | UserAgent: %s | HttpRequestStatus: %d | HttpResponseCode: %d | "
           "X-Debug-Id: %s",
           operation, "LogHttpResponse", config.clientId.c_str(), config.scope.c_str(), agent.c_str(),
           exchange.transport, code, debugId.c_str());
  } else {
    // Only the "error" member of the body reaches the log, not the body itself, which could hold
    // tokens.
    const std::string error = TyxConnector::GetErrorFromResponseBody(exchange.response.body);
    VekLog(kLogError, kTag, "",
           "%s -> %s : ERROR - clientId: %s | Scope: %s | UserAgent: %s | HttpRequestStatus: %d | "
           "HttpResponseCode: %d | X-Debug-Id: %s | HttpResponseError: %s",
           operation, "LogHttpResponse", config.clientId.c_str(), config.scope.c_str(), agent.c_str(),
           exchange.transport, code, debugId.c_str(), error.c_str());
  }
}

// Shared by the three token grants. The profile, revocation and continue-token requests build
// their own lists because their headers differ.
HttpPairs GrantHeaders(const std::string& clientId) {
  return {{"Content-Type", "application/x-www-form-urlencoded"},
          {"X-Tyx-ClientId", clientId},
          {"Connection", "close"},
          {"User-Agent", UserAgent()}};
}

// The evaluation shared by the device grant, the authorization-code grant and the continue token.
TyxConnectorStatus EvaluateGrant(const Exchange& e, std::string& output) {
  // With a good transport the status is 0 whatever the code, but output is written only for 200. A
  // caller that needs a token must therefore look into the output and not rely on the status
  // alone.
  const HttpRequestStatus s = e.transport;
  const int c = e.response.httpCode;
  if (s == 0) {
    if (c == 200) output = e.response.body;
    return 0;
  }
  const std::string error = TyxConnector::GetErrorFromResponseBody(e.response.body);
  if (s == 12 && c == 400) {
    // The error body is passed on whole, because the token flows still read the "error" and "jump"
    // members from it.
    output = e.response.body;
    VekLog(kLogError, kTag, "", "%s : Got http error 400 with Error response %s", e.operation, error.c_str());
    return TyxConnector::MapTyxErrorToStatus(error);
  }
  // Both rate-limit forms end as 40, with the waiting time as JSON in output, or an empty text
  // when the header has no number.
  if ((s == 14 && c == 429) || (s == 15 && c == 503)) {
    if (!TyxConnector::ExtractRetryAfterValueFromTyxResponseHeader(e.response.headers, output)) output = "";
    return 40;
  }
  VekLog(kLogError, kTag, "", "%s : Http error %d occurred with Error response %s", e.operation, c, error.c_str());
  // Transport values without an entry of their own end as 42, for example transport 12 with a code
  // other than 400. The output keeps its earlier content here.
  return s >= 1 && s <= 14 ? TyxConnector::MapTransportStatus(s) : 42;
}

}  // namespace

// ---- The six requests ----

TyxConnectorStatus TyxConnector::FetchAccessTokenFromRefreshTokenInternal(const std::string& refreshToken,
                                                                          std::string& response) {
  const TyxConnectorConfig& cfg = *config_;
  // An incomplete configuration is refused before the throttle check, so such a call cannot affect
  // the throttling of later requests.
  if (cfg.clientId.empty() || cfg.clientSecret.empty() || cfg.scope.empty()) return 1;
  // The key is built from every credential and setting that shapes the request, so a call with
  // another token or scope is throttled separately. A throttled call returns 41 with an empty
  // response and sends nothing.
  if (ThrottleRequest(throttlingEnabled_,
                      MakeThrottleKey({refreshToken, cfg.clientId, cfg.clientSecret, cfg.scope}),
                      kThrottleAccessToken) == 41) {
    response = "";
    return 41;
  }
  Exchange e;
  e.operation = "FetchAccessTokenFromRefreshTokenInternal";
  e.path = VekLibFactory::GetInstance()->CreateEndpointConfig()->GetTyxTokenPath();
  std::vector<std::pair<std::string, std::string>> pairs = {{"grant_type", "refresh_token"},
                                                            {"refresh_token", refreshToken},
                                                            {"client_id", cfg.clientId},
                                                            {"client_secret", cfg.clientSecret},
                                                            {"scope", cfg.scope}};
  const std::string locale = Locale();
  if (!locale.empty()) pairs.emplace_back("locale", locale);
  e.body = FormBody(pairs);
  e.headers = GrantHeaders(cfg.clientId);
  e.retries = 2;
  Send(e, cfg.host);
  if (!e.built) return 5;
  TyxConnectorStatus result;
  const HttpRequestStatus s = e.transport;
  const int c = e.response.httpCode;
  if (s == 0) {
    if (c == 200) response = e.response.body;
    result = 0;
  } else if (s == 12 && c == 400) {
    response = e.response.body;
    // Unlike the other grants, the error name is not looked up here. Any 400 becomes 3, the signal
    // on which the token flows give up this refresh token and turn to the device token or the
    // authorization code.
    result = 3;
  } else if (s == 14 || (s == 15 && c == 503)) {
    result = 40;
    // Transport 14 counts as a rate limit with any code, but the waiting time is read only for 429
    // or 503; otherwise response is left alone.
    if (c == 429 || c == 503) {
      if (!ExtractRetryAfterValueFromTyxResponseHeader(e.response.headers, response)) response = "";
    }
  } else {
    result = MapTransportStatus(s);
  }
  Report(cfg, e.operation, 8, result, e);
  return result;
}

TyxConnectorStatus TyxConnector::FetchAccessTokenFromDeviceTokenInternal(const std::string& deviceToken,
                                                                         const std::string& deviceId,
                                                                         std::string& response) {
  const TyxConnectorConfig& cfg = *config_;
  if (cfg.clientId.empty() || cfg.clientSecret.empty() || cfg.scope.empty()) return 1;
  // The device id is not part of the key: calls with the same device token and configuration share
  // one throttle entry even if their ids differ.
  if (ThrottleRequest(throttlingEnabled_, MakeThrottleKey({deviceToken, cfg.clientId, cfg.clientSecret, cfg.scope}),
                      kThrottleAccessToken) == 41) {
    response = "";
    return 41;
  }
  // The grant cannot be made without a device id. Status 5 lies outside InErrorRange, so the
  // calling flow returns it without touching its own response.
  if (deviceId.empty()) {
    VekLog(kLogError, kTag, "", "Device ID not found in %s", "FetchAccessTokenFromDeviceTokenInternal");
    return 5;
  }
  Exchange e;
  e.operation = "FetchAccessTokenFromDeviceTokenInternal";
  e.path = VekLibFactory::GetInstance()->CreateEndpointConfig()->GetTyxTokenPath();
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"grant_type", "device"},        {"device_id", deviceId},         {"device_token", deviceToken},
      {"client_id", cfg.clientId},     {"client_secret", cfg.clientSecret}, {"scope", cfg.scope}};
  const std::string locale = Locale();
  if (!locale.empty()) pairs.emplace_back("locale", locale);
  e.body = FormBody(pairs);
  e.headers = GrantHeaders(cfg.clientId);
  e.retries = 2;
  Send(e, cfg.host);
  if (!e.built) return 5;
  // Here a 400 is mapped by its error name, so "invalid_grant" gives 20, whereas the refresh-token
  // grant would give 3.
  const TyxConnectorStatus result = EvaluateGrant(e, response);
  Report(cfg, e.operation, 8, result, e);
  return result;
}

TyxConnectorStatus TyxConnector::FetchAccessTokenForAuthCodeInternal(const std::string& authCode,
                                                                     std::string& response) {
  const TyxConnectorConfig& cfg = *config_;
  if (cfg.clientId.empty() || cfg.clientSecret.empty() || cfg.scope.empty()) return 1;
  Exchange e;
  e.operation = "FetchAccessTokenForAuthCodeInternal";
  e.path = VekLibFactory::GetInstance()->CreateEndpointConfig()->GetTyxTokenPath();
  // An OAuth authorization code can be used once, and this request matches that: retries stays 0,
  // so the transport is not asked to repeat it, and there is no locale field or throttle check.
  e.body = FormBody({{"grant_type", "authorization_code"},
                     {"code", authCode},
                     {"client_id", cfg.clientId},
                     {"client_secret", cfg.clientSecret},
                     {"scope", cfg.scope}});
  e.headers = GrantHeaders(cfg.clientId);
  Send(e, cfg.host);
  if (!e.built) return 5;
  const TyxConnectorStatus result = EvaluateGrant(e, response);
  Report(cfg, e.operation, 8, result, e);
  return result;
}

TyxConnectorStatus TyxConnector::FetchProfile(const std::string& accessToken, std::string& profileJson,
                                              bool forceRefresh) {
  std::string cached;
  uint64_t cachedExpiry = 0;
  // The entry is looked up even for a forced refresh and is kept when it has expired, because it
  // serves as the fallback at the end if the request fails.
  const bool found = GetTyxProfileFromMap(accessToken, cached, cachedExpiry);
  // The comparison is strict: an entry that expires at 1000 is no longer served at 1000.
  if (found && !forceRefresh && TyxClock::NowMs() < cachedExpiry) {
    profileJson = cached;
    return 0;
  }
  // A throttled call returns here, before the fallback below, so the caller gets 41 and an empty
  // profile even when a cached one was found.
  if (ThrottleRequest(throttlingEnabled_, MakeThrottleKey({accessToken}), kThrottleProfile) == 41) {
    profileJson = "";
    return 41;
  }
  Exchange e;
  e.operation = "FetchProfile";
  e.path = VekLibFactory::GetInstance()->CreateEndpointConfig()->GetTyxProfilePath();
  e.body = FormBody({{"bearer_token", accessToken}});
  e.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", UserAgent()}};
  e.retries = 2;
  Send(e, config_->host);
  TyxConnectorStatus result = 0;
  // Marks an answer that must stand as it is, even if it is an error, so that no cached profile
  // replaces it. It differs from usable, which marks a body that may be stored.
  bool fresh = false;
  bool usable = false;
  if (!e.built) {
    result = 5;
  } else {
    const HttpRequestStatus s = e.transport;
    const int c = e.response.httpCode;
    if (s == 0 && c == 200 && IsProfileBody(e.response.body)) {
      profileJson = e.response.body;
      fresh = usable = true;
    } else if (s == 0) {
      // The transport passes codes it does not know (a redirect without a target, 422, 511, 599) and
      // 200 without a profile body as success, but none of them brings a profile: the request failed,
      // as with a server error, and a cached profile is served in its place.
      const std::string error = GetErrorFromResponseBody(e.response.body);
      VekLog(kLogError, kTag, "", "%s : Http error %d occurred with Error response %s", "FetchProfile", c,
             error.c_str());
      result = 42;
      profileJson = "";
    } else if (c == 400) {
      profileJson = e.response.body;
      const std::string error = GetErrorFromResponseBody(e.response.body);
      VekLog(kLogError, kTag, "", "%s : Got http error 400 with Error response %s", "FetchProfile", error.c_str());
      // The service has judged the request itself, so its error is returned together with the body
      // instead of being hidden behind a cached profile.
      result = MapTyxErrorToStatus(error);
      fresh = true;
    } else if ((s == 14 && c == 429) || (s == 15 && c == 503)) {
      result = 40;
      if (!ExtractRetryAfterValueFromTyxResponseHeader(e.response.headers, profileJson)) profileJson = "";
      // A rate limit has to reach the caller with its waiting time; serving the cached profile
      // would hide it.
      fresh = true;
    } else {
      const std::string error = GetErrorFromResponseBody(e.response.body);
      VekLog(kLogError, kTag, "", "%s : Http error %d occurred with Error response %s", "FetchProfile", c,
             error.c_str());
      result = s >= 1 && s <= 14 ? MapTransportStatus(s) : 42;
      profileJson = "";
      // Status 11 means that the credentials were refused. The stored profile is dropped so that
      // later calls with this token cannot get it, and fresh stops the copy already read from
      // being returned now.
      if (result == 11) {
        RemoveTyxProfileFromMap(accessToken);
        fresh = true;
      }
    }
    // Must come before the fallback, which resets result to 0; the report would otherwise show a
    // success.
    Report(*config_, e.operation, 9, result, e);
  }
  // Only a usable answer is cached: a non-200 body or one without a profile would be served as the
  // profile later.
  if (result == 0 && usable) {
    AddTyxProfileToMap(accessToken, e.response.body, GetProfileExpiryTime(e.response.headers));
  }
  // Reached with a cached entry after a failure that says nothing about the token, such as a
  // network error or a request that could not be created. Example: status 42 with an expired entry
  // returns that entry with status 0.
  if (!fresh && found) {
    profileJson = cached;
    VekLog(kLogError, kTag, "", "%s : Got error, using cache entry", "FetchProfile");
    result = 0;
  }
  return result;
}

TyxConnectorStatus TyxConnector::RevokeDeviceToken(const std::string& deviceToken) {
  const TyxConnectorConfig& cfg = *config_;
  // Only the client id is needed; neither the secret nor the scope is part of this request.
  if (cfg.clientId.empty()) return 1;
  Exchange e;
  e.operation = "RevokeDeviceToken";
  e.path = VekLibFactory::GetInstance()->CreateEndpointConfig()->GetTyxInvalidateTokenPath();
  e.body = FormBody(
      {{"token_type", "device_token"}, {"token", deviceToken}, {"client_id", cfg.clientId}, {"cascading", "all"}});
  e.headers = {{"X-Tyx-ClientId", cfg.clientId},
               {"Content-Type", "application/x-www-form-urlencoded"},
               {"User-Agent", UserAgent()}};
  Send(e, cfg.host);
  if (!e.built) return 5;
  TyxConnectorStatus result;
  // A good transport is not enough here: the code is examined too, and only 200 counts as revoked.
  // A 204 would give 42.
  if (e.transport == 0) {
    const int c = e.response.httpCode;
    if (c == 200) {
      result = 0;
    } else if (c == 407) {
      VekLog(kLogError, kTag, "", "%s : Got http error 407", "RevokeDeviceToken");
      result = 9;
    } else if (c == 401) {
      VekLog(kLogError, kTag, "", "%s : Got http error 401", "RevokeDeviceToken");
      result = 11;
    } else {
      VekLog(kLogError, kTag, "", "Http error occurred in %s", "RevokeDeviceToken");
      result = 42;
    }
    Report(cfg, e.operation, 11, result, e);
  } else {
    const HttpRequestStatus s = e.transport;
    // Transport values 1 to 9 and 14 have their own status; 10 to 13 and 15 would give 42.
    result = (s >= 1 && s <= 9) || s == 14 ? MapTransportStatus(s) : 42;
    VekLog(kLogError, kTag, "", "Http error occurred in %s", "RevokeDeviceToken");
  }
  // Done only after a confirmed revocation, so a failed attempt leaves the cached tokens in use.
  // It empties the caches completely, not just the entries of this device token.
  if (result == 0) ClearCaches();
  return result;
}

TyxConnectorStatus TyxConnector::FetchContinueToken(const std::string& bearerToken, const std::string& targetClientId,
                                                    const std::string& targetScope,
                                                    const std::string& targetRedirectUri,
                                                    const std::string& targetResponseType, std::string& response) {
  // The key covers the bearer token and all target fields, so requests for different targets do
  // not hold each other back. A throttled call leaves response as it was.
  if (ThrottleRequest(throttlingEnabled_,
                      MakeThrottleKey({bearerToken, targetClientId, targetRedirectUri, targetScope, targetResponseType}),
                      kThrottleContinueToken) == 41) {
    return 41;
  }
  Exchange e;
  e.operation = "FetchContinueToken";
  e.path = VekLibFactory::GetInstance()->CreateEndpointConfig()->GetTyxJumpTokenPath();
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"bearer_token", bearerToken}, {"target_client_id", targetClientId}, {"client_id", config_->clientId}};
  // Empty optional targets are left out, since FormBody would otherwise send them as fields with
  // an empty value.
  if (!targetRedirectUri.empty()) pairs.emplace_back("target_redirect_uri", targetRedirectUri);
  if (!targetScope.empty()) pairs.emplace_back("target_scope", targetScope);
  if (!targetResponseType.empty()) pairs.emplace_back("target_response_type", targetResponseType);
  const std::string locale = Locale();
  if (!locale.empty()) pairs.emplace_back("locale", locale);
  e.body = FormBody(pairs);
  // The header names the target client, while the client_id field in the body names the configured
  // one. GrantHeaders would add "Connection: close" as well, so it is not used here.
  e.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
               {"X-Tyx-ClientId", targetClientId},
               {"User-Agent", UserAgent()}};
  Send(e, config_->host);
  if (!e.built) return 5;
  const TyxConnectorStatus result = EvaluateGrant(e, response);
  Report(*config_, e.operation, 10, result, e);
  return result;
}

// ---- Token flows ----

TyxConnectorStatus TyxConnector::FetchAccessTokenFromDeviceToken(const std::string& deviceToken,
                                                                 const std::string& deviceId, std::string& response,
                                                                 bool forceRefresh) {
  std::string refreshToken;
  // The caches form a chain: configuration and device token lead to a refresh token, which in turn
  // is the key of the access token. Without the first link no cached access token can be found.
  GetRefreshTokenFromMap(*config_, deviceToken, refreshToken);
  std::string scratch;
  TyxConnectorStatus grantStatus = 0;
  if (!refreshToken.empty()) {
    if (!forceRefresh) {
      std::string cachedAccessToken;
      // A hit returns the stored service answer as a whole. Its "expires_in" is the value at the
      // time of the grant, not the time that is left.
      const TyxConnectorStatus cachedStatus = FetchCachedAccessToken(deviceToken, cachedAccessToken, scratch);
      VekLog(kLogInfo, kTag, "", "%s : FetchCachedAccessToken returned : %d", "FetchAccessTokenFromDeviceToken",
             cachedStatus);
      if (cachedStatus == 0) {
        response = scratch;
        return 0;
      }
    }
    // The old access token goes before the refresh is tried, so a forced refresh that fails does
    // not leave it behind for the next call.
    RemoveAccessTokenFromMap(refreshToken);
    scratch.clear();  // a stale cached answer must not be stored again with a new expiry
    grantStatus = FetchAccessTokenFromRefreshTokenInternal(refreshToken, scratch);
  }
  VekLog(kLogInfo, kTag, "", "%s : FetchAccessTokenFromRefreshTokenInternal returned : %d",
         "FetchAccessTokenFromDeviceToken", grantStatus);
  // The device token is used when no refresh token is known or when the service refused it with 3.
  // Other failures, such as network status 7, skip this block, so the refresh token stays cached
  // for a later attempt.
  if (grantStatus == 3 || refreshToken.empty()) {
    RemoveRefreshTokenFromMap(*config_, deviceToken);
    if (deviceToken.empty()) return 1;
    scratch.clear();
    grantStatus = FetchAccessTokenFromDeviceTokenInternal(deviceToken, deviceId, scratch);
  }
  if (!InErrorRange(grantStatus)) return grantStatus;
  response = scratch;
  TyxTokenResponse record;
  // The result may be ignored: if parsing fails, the record stays empty, every condition below is
  // false and nothing is stored.
  ParseTyxFetchAccessTokenResponse(response, record);
  if (!record.refreshToken.empty()) {
    // Stored before the access token, which is filed under this new refresh token; a later lookup
    // has to find the new one to reach it.
    AddRefreshTokenToMap(*config_, deviceToken, record.refreshToken);
    if (record.error.empty() && record.expiresIn != 0 && !record.accessToken.empty()) {
      AddAccessTokenToMap(record.refreshToken, record.accessToken,
                          TyxClock::NowMs() + static_cast<uint64_t>(record.expiresIn), response);
    }
  }
  // An error with a "jump" address is one the user can resolve in a browser. Status 18 tells
  // FetchAccessTokenWithWorkflow and FetchAccessTokenResponse to build the workflow for it.
  if (!record.error.empty() && !record.jump.empty()) return 18;
  if (grantStatus == 3) return MapTyxErrorToStatus(record.error);
  return grantStatus;
}

TyxConnectorStatus TyxConnector::FetchCachedAccessToken(const std::string& deviceToken, std::string& accessToken,
                                                        std::string& response) {
  std::string refreshToken;
  GetRefreshTokenFromMap(*config_, deviceToken, refreshToken);
  if (refreshToken.empty()) return 42;
  std::string scratch;
  uint64_t expiry = 0;
  // The lookup fills response directly, before the expiry is tested, so response may hold an old
  // answer when this method returns 42. Callers that reuse the string have to clear it first.
  GetAccessTokenFromMap(refreshToken, scratch, expiry, response);
  if (!scratch.empty() && TyxClock::NowMs() < expiry) {
    accessToken = scratch;
    return 0;
  }
  // Reached for a missing entry as well as an expired one; either way the next call starts without
  // an entry for this refresh token.
  RemoveAccessTokenFromMap(refreshToken);
  return 42;
}

TyxConnectorStatus TyxConnector::FetchCachedAccessToken(const std::string& deviceToken, std::string& accessToken) {
  std::string discarded;
  return FetchCachedAccessToken(deviceToken, accessToken, discarded);
}

TyxConnectorStatus TyxConnector::FetchAccessTokenForAuthCode(const std::string& authCode,
                                                             const std::string& refreshToken, std::string& response,
                                                             std::string& newRefreshToken, int64_t& expiresIn) {
  TyxConnectorStatus status = 0;
  std::string scratch;
  if (!refreshToken.empty()) {
    std::string cachedAccessToken;
    uint64_t expiry = 0;
    // Here the caller supplies the refresh token, so the refresh-token map used by the device flow
    // takes no part.
    GetAccessTokenFromMap(refreshToken, cachedAccessToken, expiry, scratch);
    // For the moment this is the stored point in time; once the answer has been parsed it is
    // replaced by the "expires_in" of that answer.
    expiresIn = static_cast<int64_t>(expiry);
    // expiry starts at 0, so a lookup that finds nothing and leaves it alone looks like an expired
    // entry and leads to the refresh grant.
    if (expiry < TyxClock::NowMs()) {
      RemoveAccessTokenFromMap(refreshToken);
      scratch.clear();
      status = FetchAccessTokenFromRefreshTokenInternal(refreshToken, scratch);
    }
  }
  // The authorization code is the second choice, used only when there is no refresh token or it
  // was refused with 3. After a network failure the code is not spent.
  if (status == 3 || refreshToken.empty()) {
    if (authCode.empty()) return 1;
    scratch.clear();
    status = FetchAccessTokenForAuthCodeInternal(authCode, scratch);
  }
  if (!InErrorRange(status)) return status;
  response = scratch;
  TyxTokenResponse record;
  ParseTyxFetchAccessTokenResponse(response, record);
  // Overwritten only when the answer brings a refresh token, so the caller's value survives an
  // answer without one.
  if (!record.refreshToken.empty()) newRefreshToken = record.refreshToken;
  expiresIn = record.expiresIn;
  if (!record.refreshToken.empty() && expiresIn != 0 && record.error.empty() && !record.accessToken.empty()) {
    AddAccessTokenToMap(record.refreshToken, record.accessToken,
                        TyxClock::NowMs() + static_cast<uint64_t>(expiresIn), response);
  }
  if (!record.error.empty() && !record.jump.empty()) return 18;
  return status;
}

TyxConnectorStatus TyxConnector::FetchAccessTokenWithWorkflow(const std::string& deviceToken,
                                                              const std::string& deviceId, std::string& accessToken,
                                                              std::string& workflowJson) {
  TyxTokenResponse record;
  std::string scratch;
  // The forced refresh bypasses the cached access token, but a cached refresh token is still tried
  // before the device token.
  const TyxConnectorStatus status = FetchAccessTokenFromDeviceToken(deviceToken, deviceId, scratch, true);
  // Only these two statuses are followed by parsing. Status 18 counts as well, because the answer
  // then carries the address the workflow needs.
  if (status == 0 || status == 18) {
    if (ParseTyxFetchAccessTokenResponse(scratch, record) == 0) accessToken = record.accessToken;
    if (status == 18) {
      workflowJson.clear();
      // The returned status can be ignored: status 18 is given only when "jump" is not empty, the
      // one condition this helper checks.
      CreateJumpUrlWorkflow(record.jump, record.redirectUri, workflowJson);
    }
  }
  return status;
}

TyxConnectorStatus TyxConnector::FetchAccessTokenResponse(const std::string& deviceToken, const std::string& deviceId,
                                                          TyxTokenResponse& response, std::string& workflowJson) {
  TyxTokenResponse record;
  std::string scratch;
  // Takes the same path as FetchAccessTokenWithWorkflow but hands out the whole parsed record. The
  // caller's record is left untouched if parsing fails.
  const TyxConnectorStatus status = FetchAccessTokenFromDeviceToken(deviceToken, deviceId, scratch, true);
  if (status == 0 || status == 18) {
    if (ParseTyxFetchAccessTokenResponse(scratch, record) == 0) response = record;
    if (status == 18) {
      workflowJson.clear();
      CreateJumpUrlWorkflow(record.jump, record.redirectUri, workflowJson);
    }
  }
  return status;
}

TyxConnectorStatus TyxConnector::CreateJumpUrlWorkflow(const std::string& jumpUrl, const std::string& redirectUri,
                                                       std::string& workflowJson) {
  // A workflow without an entry address could not be opened, so workflowJson stays as it was.
  if (jumpUrl.empty()) return 6;
  // Built as a JSON document, so that quotes or braces in either URL stay inside their values.
  Json::Value size(Json::objectValue);
  // One size object serves as initial, minimum and maximum dimensions, which fixes the window at
  // 800 by 600.
  size["height"] = 600;
  size["width"] = 800;
  Json::Value root(Json::objectValue);
  root["chainedWorkflow"] = false;
  root["entryUrl"] = jumpUrl;
  root["id"] = "jump_url_handling_required";
  root["initialContent"] = "Loading...";
  root["initialDimensions"] = size;
  root["instanceId"] = "c41ae83e-fb49-4159-8d3d-55ee830e4319";
  // The browser step needs an address at which to stop. Without one from the service, the
  // configured redirect origin takes its place.
  root["interceptUrl"] =
      redirectUri.empty() ? DeploymentConfig::Get(DeploymentConfig::kVekRedirectOrigin) : redirectUri;
  root["maxDimensions"] = size;
  root["minDimensions"] = size;
  root["retryOnAbort"] = false;
  root["type"] = "EMBEDDED_BROWSER_WORKFLOW";
  root["version"] = "1";
  Json::StreamWriterBuilder builder;
  workflowJson = Json::writeString(builder, root);
  return 0;
}

namespace {

// A member as text; a member of another kind makes the whole parse fail.
std::string Text(const Json::Value& root, const char* name, const std::string& fallback = "") {
  // Indexing a const value does not insert anything: a missing member reads as null and gives the
  // fallback, as does an explicit null. An empty string is a value of its own and is returned as
  // it is.
  const Json::Value& v = root[name];
  if (v.isNull()) return fallback;
  // Throws the jsoncpp exception type so that the handlers of the parse methods catch it together
  // with the library's own errors. An "access_token" of 5 therefore rejects the whole answer.
  if (!v.isString()) throw Json::LogicError(std::string("member is not a text: ") + name);
  return v.asString();
}

}  // namespace

TyxConnectorStatus TyxConnector::ParseTyxFetchAccessTokenResponse(const std::string& json, TyxTokenResponse& record) {
  if (json.empty()) return 1;
  Json::Value root;
  // Everything is collected here first and copied out at the end, so a bad member found late, such
  // as a numeric "displayName", cannot leave the caller with a half-filled record.
  TyxTokenResponse parsed;
  try {
    // The text is checked to be an object before any member is read; the exception leads to the
    // same log line and status 12 as a wrong member.
    if (!ParseJson(json, root) || !root.isObject()) throw Json::LogicError("not an object");
    parsed.accessToken = Text(root, "access_token");
    parsed.refreshToken = Text(root, "refresh_token");
    const Json::Value& expires = root["expires_in"];
    // A missing value counts as 0, which the token flows take as "do not cache the access token".
    // A number written as a string, such as "3600", makes asInt64 throw and the parse fail.
    parsed.expiresIn = expires.isNull() ? 0 : expires.asInt64();
    parsed.jump = Text(root, "jump");
    parsed.error = Text(root, "error");
    parsed.redirectUri = Text(root, "redirect_uri");
    parsed.userId = Text(root, "userId");
    // Falls back to the user id, so userId has to be read on the line before.
    parsed.authId = Text(root, "authId", parsed.userId);
    parsed.email = Text(root, "email");
    parsed.lastName = Text(root, "last_name");
    parsed.firstName = Text(root, "first_name");
    parsed.accountType = Text(root, "account_type");
    parsed.countryCode = Text(root, "countryCode");
    parsed.displayName = Text(root, "displayName");
  } catch (const Json::Exception&) {
    VekLog(kLogError, kTag, "", "%s : Parsing Failed", "ParseTyxFetchAccessTokenResponse");
    return 12;
  }
  record = parsed;
  return 0;
}

TyxConnectorStatus TyxConnector::ParseTyxFetchContinueTokenResponse(const std::string& json, std::string& jumpUrl) {
  if (json.empty()) return 1;
  Json::Value root;
  try {
    if (!ParseJson(json, root) || !root.isObject()) throw Json::LogicError("not an object");
    // An answer without "jump" is not an error: jumpUrl becomes empty and the status is 0, so the
    // caller has to test the text.
    jumpUrl = Text(root, "jump");
  } catch (const Json::Exception&) {
    VekLog(kLogError, kTag, "", "%s : Parsing Failed", "ParseTyxFetchContinueTokenResponse");
    return 12;
  }
  return 0;
}

std::string TyxConnector::GetDeviceAuthorizeUrl(const std::string& deviceId) {
  // The "?" is added here, so the configured path must not bring a query of its own. In OpenID
  // Connect, prompt "none" asks the server to answer without showing a sign-in page.
  return config_->host + VekLibFactory::GetInstance()->CreateEndpointConfig()->GetTyxAuthorizePath() + "?" +
         FormBody({{"client_id", config_->clientId},
                   {"response_type", "device"},
                   {"device_id", deviceId},
                   {"prompt", "none"}});
}

std::string TyxConnector::GetLogoutUrl() {
  VekRuntimeConfig* runtime = VekLibFactory::GetInstance()->GetRuntimeConfig();
  // Without a runtime configuration the origin is empty, and the URL then carries redirect_uri
  // with an empty value instead of leaving the field out.
  const std::string origin = runtime == nullptr ? std::string() : runtime->GetRedirectOrigin();
  return config_->host + VekLibFactory::GetInstance()->CreateEndpointConfig()->GetTyxLogoutPath() + "?" +
         FormBody({{"client_id", config_->clientId}, {"redirect_uri", origin}, {"prompt", "none"}});
}

// The three token and profile caches are emptied together because their entries depend on each
// other. The throttle states go too, so that a request made afterwards is not held back by calls
// from before the clearing.
void TyxConnector::ClearCaches() {
  ClearRefreshTokenMap();
  ClearAccessTokenMap();
  ClearTyxProfileMap();
  ClearThrottledRequestStates();
}

}  // namespace zubro::vek::internal
