/*
 * Fills the client settings for the chosen environment and sends two requests with them: one asks
 * the delegation service for the web sign-on URLs, the other exchanges an authorization code for a
 * device token. init has to run first, since both requests read the base URLs, client IDs, scopes
 * and secrets it sets. Proxy credentials are kept as members and handed to the connector of each
 * request. Answers are converted to UTF-8 for parsing, and the members read from them go back to
 * the native encoding. A token obtained stays in deviceToken, where persistDeviceToken of the
 * concrete profile finds it.
 */
#include "signin_integration/BaseUserProfile.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>

#include "KivoUtils/HTTPConnector.h"
#include "KivoUtils/StringUtils.h"
#include "ProfileLog.h"
#include "kivo/LogLevel.h"
#include "platform/DeploymentConfig.h"
#include "platform/JsonText.h"
#include "platform/LogRedaction.h"

using KivoUtils::HTTPConnector;
using KivoUtils::HTTPRequest;
using KivoUtils::StringUtils;
using signin_integration_detail::ProfileLog;

namespace {

constexpr const char* kComponent = "BaseUserProfile";
constexpr const char* kWebSSOUrlsPath = "/darq/delegation/browser/v1/urls";
constexpr const char* kTokenPath = "/tyx/token/v1";

// Parses UTF-8 JSON text with comments allowed; false on a parse error.
bool ParseJson(const std::string& utf8, Json::Value& value) { return kivo::platform::ParseJsonText(utf8, value); }

// The text of a string member in the native encoding; empty when the member is missing, the value
// is not an object or the member is not a string.
std::string MemberText(const Json::Value& value, const char* name) {
  // The type is checked before the lookup because JsonCpp's const operator[] does not accept an
  // array or a number; an answer such as [1] gives an empty text here instead of an assertion or
  // exception.
  if (!value.isObject()) return {};
  const Json::Value& member = value[name];
  if (!member.isString()) return {};
  return StringUtils::UTF8ToNative(member.asString());
}

}  // namespace

BaseUserProfile::~BaseUserProfile() = default;

// Returned without URL encoding; getWebSSOUrls encodes its own copy before putting it into a
// query.
std::string BaseUserProfile::RedirectUri() { return DeploymentConfig::Get(DeploymentConfig::kInstallerInterceptUrl); }

// Only '/', '?' or '#' ends the authority, so a port stays in the result. For an https URL the
// separator is found at index 5 and start is 5 + 3 = 8. An empty result means no usable host: no
// separator, an '@' in the authority, or another scheme. The comparison is case-sensitive, so
// HTTPS in capitals is rejected too.
std::string BaseUserProfile::HostOfUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const std::string name = url.substr(0, scheme);
  if (name != "https" && name != "http") return {};
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // User information never belongs to a host.
  if (authority.find('@') != std::string::npos) return {};
  return authority;
}

// Encodes in place, so callers that still need the plain value pass a copy of the member.
bool BaseUserProfile::EncodeValue(std::string& text) { return StringUtils::GetURLEncodedString(text); }

// Each setting is assigned outright, so a later call for another environment replaces the earlier
// settings completely.
void BaseUserProfile::init(const std::string& environmentText) {
  appId = "FWESD1";
  appVersion = StringUtils::UTF8ToNative(std::string("5.6.0.788"));
  clientId = "QT_PX_RVN_8_3";
  environment = environmentText;
  webClientId = "QT_PX_RVN_GLO";
  scope = "openid,ZubroID,nimbrel,nimbrel_sdk,read_organizations,sao.nbe_private,additional_info.account_type";
  // Built from scope, which therefore has to be assigned first.
  webScope = "allow_ac_dt_exchange," + scope;
  ProfileLog(kivo::LOG_INFO, kComponent, "Environment = %s", environmentText.c_str());

  using Config = DeploymentConfig;
  // An exact, case-sensitive match: any other text, "prod" or an empty one included, selects the
  // stage settings.
  const bool production = environmentText == "PROD" || environmentText == "PRODUCTION";
  tyxBaseUrl = Config::Get(production ? Config::kInstallerIdentityBaseUrlProduction : Config::kInstallerIdentityBaseUrlStage);
  delegationBaseUrl =
      Config::Get(production ? Config::kInstallerDelegationBaseUrlProduction : Config::kInstallerDelegationBaseUrlStage);
  clientSecret = Config::Get(production ? Config::kInstallerClientSecretProduction : Config::kInstallerClientSecretStage);
  webClientSecret =
      Config::Get(production ? Config::kInstallerWebClientSecretProduction : Config::kInstallerWebClientSecretStage);
  // The identity service's URLs of TyxUserProfile are "https://" + this host.
  tyxHost = HostOfUrl(tyxBaseUrl);
}

// The persist flag is ignored here: the credentials live only in these members.
void BaseUserProfile::setProxyCredentials(const std::string& user, const std::string& password, bool) {
  ProfileLog(kivo::LOG_DEBUG, kComponent, "Setting Proxy in Base User Profile");
  proxyUser = user;
  proxyPassword = password;
}

// The output texts stay untouched when encoding, sending or parsing fails. Once the answer is
// parsed both are overwritten, so a false result can still leave one of them filled and the other
// empty.
bool BaseUserProfile::getWebSSOUrls(const std::string& locale, std::string& internalUrl, std::string& externalUrl) {
  std::string redirect = RedirectUri();
  std::string encodedLocale = locale;
  if (!EncodeValue(redirect) || !EncodeValue(encodedLocale)) {
    ProfileLog(kivo::LOG_ERROR, kComponent, "Failed to get webSSO urls");
    return false;
  }
  HTTPRequest request;
  request.url = delegationBaseUrl;
  // Only the redirect address and the locale are encoded; the client ID and scope are the fixed
  // texts from init and go in as they are.
  request.path = std::string(kWebSSOUrlsPath) + "?client_id=" + webClientId + "&redirect_uri=" + redirect +
                 "&scope=" + webScope + "&locale=" + encodedLocale;
  request.method = "GET";
  request.timeout = kWebSSOUrlsTimeoutSeconds;
  request.maxResponseBytes = KivoUtils::kMaxSmallAnswerBytes;  // a small answer
  std::string body;
  int result;
  {
    HTTPConnector connector;
    connector.setLogger(nullptr);
    connector.setProxyCredentials(proxyUser, proxyPassword);
    result = connector.sendHTTPRequest(request, nullptr, body);
  }
  if (result != 0) {
    ProfileLog(kivo::LOG_ERROR, kComponent, "Failed to get webSSO urls");
    return false;
  }
  ProfileLog(kivo::LOG_INFO, kComponent, "Got webSSO url response successfully");
  Json::Value answer;
  if (!ParseJson(StringUtils::NativeToUTF8(body), answer)) {
    ProfileLog(kivo::LOG_ERROR, kComponent, "Unable to parse webSSO url response");
    return false;
  }
  internalUrl = MemberText(answer, "internal_url");
  externalUrl = MemberText(answer, "external_url");
  ProfileLog(kivo::LOG_INFO, kComponent, "internal_url is %s and external_url is %s",
             kivo::platform::UrlForLog(internalUrl).c_str(), kivo::platform::UrlForLog(externalUrl).c_str());
  if (!internalUrl.empty() && !externalUrl.empty()) return true;
  ProfileLog(kivo::LOG_ERROR, kComponent, "webSSO urls empty");
  return false;
}

// Needs tyxDeviceId and the web client's settings in place. On success only deviceToken changes;
// the caller persists it in a separate step, as signInWithAuthCode of the wrapper does.
bool BaseUserProfile::getDeviceTokenFromAuthCode(const std::string& authorizationCode) {
  std::string code = authorizationCode;
  std::string device = tyxDeviceId;
  std::string secret = webClientSecret;
  // The copies are encoded because the body is form data, where a '&' or '+' inside a value would
  // otherwise be read as syntax.
  if (!EncodeValue(code) || !EncodeValue(device) || !EncodeValue(secret)) {
    ProfileLog(kivo::LOG_ERROR, kComponent, "Failed to get device token from authentication code with error code %d", 4);
    return false;
  }
  HTTPRequest request;
  request.url = tyxBaseUrl;
  request.path = kTokenPath;
  request.method = "POST";
  request.timeout = kDeviceTokenTimeoutSeconds;
  request.maxResponseBytes = KivoUtils::kMaxSmallAnswerBytes;  // a small answer
  request.headers["X-TYX-ClientId"] = webClientId;
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  request.body = "grant_type=bearer_authorization_code_device&device_id=" + device + "&code=" + code +
                 "&client_id=" + webClientId + "&client_secret=" + secret;
  std::string body;
  int result;
  {
    HTTPConnector connector;
    connector.setProxyCredentials(proxyUser, proxyPassword);
    result = connector.sendHTTPRequest(request, nullptr, body);
  }
  if (result != 0) {
    ProfileLog(kivo::LOG_ERROR, kComponent, "Failed to get device token from authentication code with error code %d",
               result);
    return false;
  }
  ProfileLog(kivo::LOG_DEBUG, kComponent, "Got device token response successfully");
  Json::Value answer;
  if (!ParseJson(StringUtils::NativeToUTF8(body), answer)) {
    ProfileLog(kivo::LOG_ERROR, kComponent, "Failed to parse response to get device token");
    return false;
  }
  // An answer without a device token signs nobody in: the token held so far is kept.
  const std::string token = MemberText(answer, "device_token");
  if (token.empty()) {
    ProfileLog(kivo::LOG_ERROR, kComponent, "No device token in the response to get device token");
    return false;
  }
  deviceToken = token;
  return true;
}
