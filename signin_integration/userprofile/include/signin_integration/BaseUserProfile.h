#pragma once
// BaseUserProfile: the signed-in user as the installer knows it, and the installer's own web sign-in
// requests (the delegation service's browser sign-in URLs, the exchange of an authorisation code
// for a device token). The two implementations sign the user in through the sign-in controller
// (the Vek profile) or through the identity service's run-time library (TyxUserProfile);
// UserProfileWrapper owns both and selects one.
//
// Addresses and client secrets come from the deployment configuration (DeploymentConfig), never
// from this code. Values from outside (the page's code, the locale, device ids, tokens, secrets)
// are percent-encoded before they enter a URL or a form; the constant scope lists keep their commas.
#include <string>

class BaseUserProfile {
 public:
  // Time-outs of the two requests, in seconds.
  static constexpr int kWebSSOUrlsTimeoutSeconds = 60;
  static constexpr int kDeviceTokenTimeoutSeconds = 20;

  BaseUserProfile() = default;
  virtual ~BaseUserProfile();
  BaseUserProfile(const BaseUserProfile&) = delete;
  BaseUserProfile& operator=(const BaseUserProfile&) = delete;

  // Clients, scopes and service addresses for the environment ("PROD" or "PRODUCTION": production,
  // any other text: stage). May run again; every run overwrites them.
  virtual void init(const std::string& environment);
  // Keeps the proxy pair that every request of the profile offers; `persist` is not used here.
  virtual void setProxyCredentials(const std::string& user, const std::string& password, bool persist);
  // The two URLs of a browser sign-in from the delegation service. Both outputs are written when
  // the answer parses (even when one URL is missing); true only when both are non-empty.
  virtual bool getWebSSOUrls(const std::string& locale, std::string& internalUrl, std::string& externalUrl);
  // Exchanges an authorisation code for a device token (deviceToken); false, deviceToken
  // unchanged, on failure.
  virtual bool getDeviceTokenFromAuthCode(const std::string& authorizationCode);
  virtual bool persistDeviceToken() = 0;
  virtual std::string getSignInUrl(std::string locale) = 0;
  virtual bool isUserSignedIn() = 0;
  virtual bool initWithDeviceTokenAndGetUserProfile(const std::string& deviceToken) = 0;
  virtual void getProxyCredentials() = 0;

  // The redirect URI of the installer's web sign-in (an https URL ending in "/").
  static std::string RedirectUri();
  // The authority ("host" or "host:port") of an http(s) base URL; empty when it has none.
  static std::string HostOfUrl(const std::string& url);
  // Percent-encodes a value from outside for a URL or a form; false (and `text` unchanged) when it
  // cannot be encoded (not UTF-8). Nothing may then be sent.
  static bool EncodeValue(std::string& text);

  // Members, in this order.
  std::string tyxHost;            // identity-service host of TyxUserProfile's URLs (the Vek profile: sign-in page URL)
  std::string tyxBaseUrl;         // identity-service base URL of the environment
  std::string delegationBaseUrl;  // web sign-in delegation service base URL of the environment
  std::string clientId;
  std::string clientSecret;
  std::string scope;
  std::string webClientId;
  std::string webScope;
  std::string webClientSecret;
  std::string userId;  // empty when nobody is signed in
  std::string authId;
  std::string deviceId;
  std::string tyxDeviceId;
  std::string deviceName;
  std::string deviceToken;
  std::string userProfileJson;
  std::string proxyUser;
  std::string proxyPassword;
  std::string appId;
  std::string appVersion;
  std::string environment;
  std::string email;
  std::string accessToken;
  std::string countryCode;
  std::string accountType;
  std::string serviceCode;
  std::string serviceLevel;
  std::string serviceStatus;
};
