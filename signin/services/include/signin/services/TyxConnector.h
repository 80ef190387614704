/*
 * Declares the way from a stored device token to an access token and a user profile. Three caches
 * are chained by their keys: configuration and device token lead to a refresh token, the refresh
 * token to an access token with its expiry and response, and the access token to a profile.
 * Callers hold the abstract connector, and TyxConnector implements it. Operations return a status
 * and hand their data out through reference parameters, so the status has to be read first. Each
 * connector owns its configuration and throttle switch, while the caches lie outside it.
 */
#pragma once
// The identity-service connector: token grants, profile, continue token, revocation and the two
// browser URLs; the process-wide token and profile caches and the request throttle behind it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "signin/foundation/http/HttpRequest.h"

namespace Json {
// A forward declaration is enough because the JSON value is only taken by reference here; code
// that builds one must include the JSON header itself.
class Value;
}

namespace zubro::vek::internal {

// Result of every connector operation (0 success, 1 invalid parameter, 3 access denied, 4 cancelled,
// 5 internal, 6 invalid URL, 7 network, 8 time-out, 9 proxy, 11 unauthorised, 12 unparsable,
// 18 jump handling, 19..39 service errors, 40 retry later, 41 throttled, 42 other failure).
using TyxConnectorStatus = int32_t;

// The clocks of the connector: wall-clock milliseconds since the epoch (caches) and monotonic
// nanoseconds (throttle windows). Tests set them; negative means the real clock.
class TyxClock {
 public:
  // The two clocks are set separately, so a test that moves this one to expire a cache entry
  // leaves the throttle windows where they were.
  static uint64_t NowMs();
  static int64_t MonotonicNs();
  // Signed, unlike the value NowMs returns, so that a negative argument can stand for the real
  // clock; 0 is a valid set time, the epoch itself.
  static void SetNowMs(int64_t ms);
  static void SetMonotonicNs(int64_t ns);
  static void Reset();
};

struct TyxConnectorConfig {
  std::string clientId;
  std::string clientSecret;  // only ever sent in request bodies
  std::string scope;
  std::string host;
};

// One record serves good and failed answers alike, with error and jump beside the tokens. Apart
// from expiresIn, which starts at 0, the fields start as empty strings.
struct TyxTokenResponse {
  std::string accessToken, refreshToken, error, jump;
  int64_t expiresIn = 0;
  std::string redirectUri, userId, authId, firstName, lastName, email, countryCode, displayName, accountType;
};

// ---- Caches ----
std::string MakeRefreshTokenKey(const TyxConnectorConfig& config, const std::string& deviceToken);
void AddRefreshTokenToMap(const TyxConnectorConfig& config, const std::string& deviceToken,
                          const std::string& refreshToken);
// Returns nothing, so a miss can show only in refreshToken; pass an empty string, or an old value
// may be taken for a hit.
void GetRefreshTokenFromMap(const TyxConnectorConfig& config, const std::string& deviceToken,
                            std::string& refreshToken);
// Read the refresh token before removing it here: it is the key of the access token entry, which
// cannot be looked up for removal without it.
void RemoveRefreshTokenFromMap(const TyxConnectorConfig& config, const std::string& deviceToken);
void ClearRefreshTokenMap();
void AddAccessTokenToMap(const std::string& refreshToken, const std::string& accessToken, uint64_t expiryTime,
                         const std::string& response);
// Hands the expiry out with the token, so the caller can compare it with TyxClock::NowMs, in the
// milliseconds the caches use.
void GetAccessTokenFromMap(const std::string& refreshToken, std::string& accessToken, uint64_t& expiryTime,
                           std::string& response);
void RemoveAccessTokenFromMap(const std::string& refreshToken);
void ClearAccessTokenMap();
void AddTyxProfileToMap(const std::string& accessToken, const std::string& profile, uint64_t expiryTime);
// Unlike the two token lookups, this one reports through its return value, so an empty profile can
// be told from a miss.
bool GetTyxProfileFromMap(const std::string& accessToken, std::string& profile, uint64_t& expiryTime);
void RemoveTyxProfileFromMap(const std::string& accessToken);
void ClearTyxProfileMap();
// The result has the type of the expiryTime that AddTyxProfileToMap stores, so a profile's life in
// the cache can follow from the answer that brought it.
uint64_t GetProfileExpiryTime(const HttpPairs& responseHeaders);

// ---- Throttling ----
enum ThrottleRequestType : int32_t { kThrottleProfile = 0, kThrottleAccessToken = 1, kThrottleContinueToken = 2 };

// By default 10 requests are the threshold for a 30 second window, with a block of 10 seconds. The
// throttle clock counts nanoseconds, and 30 seconds are 30,000,000,000 of them, more than an
// int32_t holds, so widen a duration to 64 bits before multiplying.
struct ThrottlingConfig {
  int32_t windowDuration = 30;  // seconds
  int32_t blockDuration = 10;   // seconds
  int32_t thresholdCount = 10;  // requests per window
};

// One shared instance, as the constructor is private. The nine members of the JSON settings are
// three values for each of the three request types.
class TyxThrottlingConfig {
 public:
  static constexpr const char* kLogTag = "TyxThrottlingConfig";
  static TyxThrottlingConfig* GetInstance();
  // Replaces the three typed settings from the nine members; a member that is not a 32-bit integer
  // (or a negative duration) puts all three back to the defaults.
  void DeserialiseAndReset(const Json::Value& settings);
  void ResetToDefaults();
  // Returns a copy, so a caller keeps consistent numbers even if the settings are replaced while
  // it works. The type is a plain integer, so values outside ThrottleRequestType can arrive here.
  ThrottlingConfig GetThrottlingConfigForType(int32_t type);

 private:
  TyxThrottlingConfig();
  void ResetLocked();
  // Not recursive: a method that holds it must not call another one that locks it, or the thread
  // blocks on itself.
  std::mutex mutex_;
  // The pointed-to settings are const, so a change means pointing to a new object and never
  // editing one in place; several types can share the default object.
  std::shared_ptr<const ThrottlingConfig> defaultConfig_, profileConfig_, accessTokenConfig_, continueTokenConfig_;
};

// "|" + each value + "|", hashed and written in decimal.
std::string MakeThrottleKey(std::initializer_list<std::string> values);
bool IsRequestAllowed(const std::string& key, int32_t type);
// Takes the switch as an argument because it belongs to a single connector, which this free
// function cannot see. Status 41 is the throttled answer.
TyxConnectorStatus ThrottleRequest(bool throttlingEnabled, const std::string& key, int32_t type);
// Throttle states outlive any one connector, so tests that count requests need to clear them
// between cases.
void ClearThrottledRequestStates();

// ---- Connector ----
class IdentityMgtSystemConnector {
 public:
  // Takes ownership of the configuration. It must not be null, since GetConfig of TyxConnector
  // dereferences it unchecked.
  explicit IdentityMgtSystemConnector(std::unique_ptr<TyxConnectorConfig> config) : config_(std::move(config)) {}
  // Virtual because owners such as NUWorkflowMgrImpl delete the connector through a pointer to
  // this base class.
  virtual ~IdentityMgtSystemConnector() = default;

  virtual TyxConnectorStatus FetchAccessTokenFromDeviceToken(const std::string& deviceToken,
                                                             const std::string& deviceId, std::string& response,
                                                             bool forceRefresh) = 0;
  virtual TyxConnectorStatus CreateJumpUrlWorkflow(const std::string& jumpUrl, const std::string& redirectUri,
                                                   std::string& workflowJson) = 0;
  virtual TyxConnectorStatus FetchCachedAccessToken(const std::string& deviceToken, std::string& accessToken) = 0;
  // Also hands out the stored response, which carries more than the token. A derived class that
  // declares just one of the two overloads hides the other from calls made through its own type.
  virtual TyxConnectorStatus FetchCachedAccessToken(const std::string& deviceToken, std::string& accessToken,
                                                    std::string& response) = 0;
  // The refresh token passed in and the one handed out are separate strings. Since access tokens
  // are cached by refresh token, an entry stored under the old one is not found under the new one.
  virtual TyxConnectorStatus FetchAccessTokenForAuthCode(const std::string& authCode, const std::string& refreshToken,
                                                         std::string& response, std::string& newRefreshToken,
                                                         int64_t& expiresIn) = 0;
  virtual TyxConnectorStatus FetchAccessTokenWithWorkflow(const std::string& deviceToken, const std::string& deviceId,
                                                          std::string& accessToken, std::string& workflowJson) = 0;
  virtual TyxConnectorStatus FetchAccessTokenResponse(const std::string& deviceToken, const std::string& deviceId,
                                                      TyxTokenResponse& response, std::string& workflowJson) = 0;
  // Profiles are cached by access token, so a renewed access token starts without a cached profile
  // even for the same user.
  virtual TyxConnectorStatus FetchProfile(const std::string& accessToken, std::string& profileJson,
                                          bool forceRefresh) = 0;
  virtual TyxConnectorStatus RevokeDeviceToken(const std::string& deviceToken) = 0;
  // Other connectors in the process use the same caches, so they too must fetch again afterwards.
  virtual void ClearCaches() = 0;
  // The target values describe the client that the continue token is meant for; the calling
  // client's own values are in config_.
  virtual TyxConnectorStatus FetchContinueToken(const std::string& bearerToken, const std::string& targetClientId,
                                                const std::string& targetScope, const std::string& targetRedirectUri,
                                                const std::string& targetResponseType, std::string& response) = 0;
  // Takes JSON text and not an HTTP answer, so it can also read a response that came from the
  // cache. Status 12 stands for text that cannot be parsed.
  virtual TyxConnectorStatus ParseTyxFetchAccessTokenResponse(const std::string& json, TyxTokenResponse& record) = 0;
  virtual TyxConnectorStatus ParseTyxFetchContinueTokenResponse(const std::string& json, std::string& jumpUrl) = 0;
  // The reference points into the connector and is valid only as long as the connector lives.
  virtual const TyxConnectorConfig& GetConfig() const = 0;
  virtual std::string GetDeviceAuthorizeUrl(const std::string& deviceId) = 0;
  virtual std::string GetLogoutUrl() = 0;
  virtual void SetThrottlingEnabled(bool enabled) = 0;

 protected:
  std::unique_ptr<TyxConnectorConfig> config_;
};

class TyxConnector : public IdentityMgtSystemConnector {
 public:
  static constexpr const char* kLogTag = "TyxConnector";
  explicit TyxConnector(std::unique_ptr<TyxConnectorConfig> config);

  TyxConnectorStatus FetchAccessTokenFromDeviceToken(const std::string& deviceToken, const std::string& deviceId,
                                                     std::string& response, bool forceRefresh) override;
  TyxConnectorStatus CreateJumpUrlWorkflow(const std::string& jumpUrl, const std::string& redirectUri,
                                           std::string& workflowJson) override;
  TyxConnectorStatus FetchCachedAccessToken(const std::string& deviceToken, std::string& accessToken) override;
  TyxConnectorStatus FetchCachedAccessToken(const std::string& deviceToken, std::string& accessToken,
                                            std::string& response) override;
  TyxConnectorStatus FetchAccessTokenForAuthCode(const std::string& authCode, const std::string& refreshToken,
                                                 std::string& response, std::string& newRefreshToken,
                                                 int64_t& expiresIn) override;
  TyxConnectorStatus FetchAccessTokenWithWorkflow(const std::string& deviceToken, const std::string& deviceId,
                                                  std::string& accessToken, std::string& workflowJson) override;
  TyxConnectorStatus FetchAccessTokenResponse(const std::string& deviceToken, const std::string& deviceId,
                                              TyxTokenResponse& response, std::string& workflowJson) override;
  TyxConnectorStatus FetchProfile(const std::string& accessToken, std::string& profileJson, bool forceRefresh) override;
  TyxConnectorStatus RevokeDeviceToken(const std::string& deviceToken) override;
  void ClearCaches() override;
  TyxConnectorStatus FetchContinueToken(const std::string& bearerToken, const std::string& targetClientId,
                                        const std::string& targetScope, const std::string& targetRedirectUri,
                                        const std::string& targetResponseType, std::string& response) override;
  TyxConnectorStatus ParseTyxFetchAccessTokenResponse(const std::string& json, TyxTokenResponse& record) override;
  TyxConnectorStatus ParseTyxFetchContinueTokenResponse(const std::string& json, std::string& jumpUrl) override;
  const TyxConnectorConfig& GetConfig() const override { return *config_; }
  std::string GetDeviceAuthorizeUrl(const std::string& deviceId) override;
  std::string GetLogoutUrl() override;
  // Throttling is off until this is called. The flag is a plain bool, so set it before other
  // threads use the connector.
  void SetThrottlingEnabled(bool enabled) override { throttlingEnabled_ = enabled; }

  // The three grants (used by the token flows above).
  TyxConnectorStatus FetchAccessTokenFromRefreshTokenInternal(const std::string& refreshToken, std::string& response);
  // Has no forceRefresh, unlike FetchAccessTokenFromDeviceToken: whether a cached token will do
  // has to be settled before this grant is called.
  TyxConnectorStatus FetchAccessTokenFromDeviceTokenInternal(const std::string& deviceToken,
                                                             const std::string& deviceId, std::string& response);
  TyxConnectorStatus FetchAccessTokenForAuthCodeInternal(const std::string& authCode, std::string& response);

  // Works on the error text alone, such as GetErrorFromResponseBody returns, and being static
  // needs no connector.
  static TyxConnectorStatus MapTyxErrorToStatus(const std::string& error);
  static std::string GetErrorFromResponseBody(const std::string& body);
  // The value stays text because HTTP allows both a number of seconds, such as 7, and a date in
  // this header; the return value tells whether there was one.
  static bool ExtractRetryAfterValueFromTyxResponseHeader(const HttpPairs& headers, std::string& out);
  // HTTP header names do not depend on case, so "retry-after" and "Retry-After" name the same
  // header.
  static std::string GetResponseHeaderValue(const HttpPairs& headers, const std::string& name);
  // The base mapping of a transport status.
  static TyxConnectorStatus MapTransportStatus(HttpRequestStatus status);

 private:
  bool throttlingEnabled_ = false;
};

// The library's usage event for a failed identity exchange (VekIngestEvent.h).
void SendNetworkIngestEvent(int subcategory, const std::string& clientId, const std::string& scope, int errorCode,
                            int httpStatus, int osErrorCode, const std::string& apiName,
                            const std::string& contextGuid);

}  // namespace zubro::vek::internal
