// The base profile's environment values and its two web sign-in requests, against the loopback
// services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo/LogLevel.h"
#include "platform/DeploymentConfig.h"
#include "platform/LogRedaction.h"
#include "signin_integration/BaseUserProfile.h"
#include "support/LogCapture.h"
#include "support/ProfileTestSupport.h"

namespace {

using profiletest::SignInServices;
using profiletest::SinkLines;

// Drives the base profile through a subclass that adds no behaviour, so the values and log lines
// checked here come from BaseUserProfile itself. The two BaseUserProfileInit tests need no server:
// one loads deployment values and reads the fields that init fills from them, the other calls the
// static URL helper. The WebSignInRequests tests put the profile in STAGE, let it call a loopback
// service, and compare three things: the outputs, the request the service recorded and the
// captured log. Failures are produced by posting canned answers to the service before the call.
constexpr const char* kScope =
    "openid,ZubroID,nimbrel,nimbrel_sdk,read_organizations,sao.nbe_private,additional_info.account_type";

// The base profile alone: the operations its implementations add do nothing.
class PlainProfile : public BaseUserProfile {
 public:
  bool persistDeviceToken() override { return false; }
  std::string getSignInUrl(std::string) override { return {}; }
  bool isUserSignedIn() override { return false; }
  bool initWithDeviceTokenAndGetUserProfile(const std::string&) override { return false; }
  void getProxyCredentials() override {}
};

// The match is exact and case-sensitive: "PROD" and "PRODUCTION" select production, while "Prod"
// differs only in case and gets the stage values. An unknown name or an empty one is no error
// either; it also falls through to stage.
TEST(BaseUserProfileInit, ChoosesProductionOnlyForTheExactProductionNames) {
  SinkLines log;
  // The configuration is shared by the whole process, so it is cleared before the values are set
  // and again at the end; otherwise these hosts would leak into later tests.
  DeploymentConfig::Reset();
  DeploymentConfig::Set(DeploymentConfig::kInstallerIdentityBaseUrlProduction, "https://id.prod.example:8443");
  DeploymentConfig::Set(DeploymentConfig::kInstallerIdentityBaseUrlStage, "https://id.stage.example");
  DeploymentConfig::Set(DeploymentConfig::kInstallerDelegationBaseUrlStage, "https://dg.stage.example");
  // The stage client secret is left unset on purpose: the stage cases then see a configured web
  // secret next to a built-in client secret, which shows that each key falls back on its own.
  DeploymentConfig::Set(DeploymentConfig::kInstallerWebClientSecretStage, "stage-web-secret");
  struct Case {
    const char* environment;
    bool production;
  } cases[] = {{"PROD", true},         {"PRODUCTION", true}, {"Prod", false}, {"prod", false},
               {"Production", false},  {"STAGE", false},     {"QE", false},   {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    // A new profile for each name, so a field that init failed to write cannot pass with the value
    // of the case before.
    PlainProfile profile;
    profile.init(c.environment);
    // The name is kept as it was given, even where the stage values were chosen: "QE" stays "QE"
    // and is not rewritten to "STAGE".
    EXPECT_EQ(profile.environment, c.environment);
    EXPECT_EQ(profile.appId, "FWESD1");
    EXPECT_EQ(profile.appVersion, "5.6.0.788");
    EXPECT_EQ(profile.clientId, "QT_PX_RVN_8_3");
    EXPECT_EQ(profile.webClientId, "QT_PX_RVN_GLO");
    EXPECT_EQ(profile.scope, kScope);
    // The web scope is the desktop list with one more entry in front, so a change to the shared
    // list has to show in both fields.
    EXPECT_EQ(profile.webScope, std::string("allow_ac_dt_exchange,") + kScope);
    if (c.production) {
      EXPECT_EQ(profile.tyxBaseUrl, "https://id.prod.example:8443");
      // The host is derived from the base URL by dropping the scheme. The port stays, so a
      // configured URL ending in ":8443" gives a host that ends in ":8443" too.
      EXPECT_EQ(profile.tyxHost, "id.prod.example:8443");
      // Not set in the test: the built-in values.
      EXPECT_EQ(profile.delegationBaseUrl, "https://darq.zubro.com");
      EXPECT_EQ(profile.clientSecret, "8e1b5d27-c04f-4a69-b3e8-5d1f72a9c0b3");
      EXPECT_EQ(profile.webClientSecret, "k2j-Jd0MhXzJ2oDxQz3IsOrF8iQeFb4To-mf");
    } else {
      EXPECT_EQ(profile.tyxBaseUrl, "https://id.stage.example");
      EXPECT_EQ(profile.tyxHost, "id.stage.example");
      EXPECT_EQ(profile.delegationBaseUrl, "https://dg.stage.example");
      EXPECT_EQ(profile.clientSecret, "2c9d1e85-6b3a-47f0-a1d2-93e8b5c7f604");
      EXPECT_EQ(profile.webClientSecret, "stage-web-secret");
    }
    EXPECT_TRUE(log.has(kivo::LOG_INFO, "BaseUserProfile", std::string("Environment = ") + c.environment));
  }
  DeploymentConfig::Reset();
}

TEST(BaseUserProfileInit, HostOfUrlKeepsThePortAndRefusesOtherShapes) {
  EXPECT_EQ(BaseUserProfile::HostOfUrl("https://127.0.0.1:4431"), "127.0.0.1:4431");
  EXPECT_EQ(BaseUserProfile::HostOfUrl("https://tyx.example/base?x=1"), "tyx.example");
  // With a user part, the text before the "@" could be taken for the host while the connection
  // goes to the one after it, so the whole URL is refused instead of being cut at the "@".
  EXPECT_EQ(BaseUserProfile::HostOfUrl("https://user@evil.example"), "");
  EXPECT_EQ(BaseUserProfile::HostOfUrl("file:///etc/passwd"), "");
  EXPECT_EQ(BaseUserProfile::HostOfUrl("tyx.example"), "");
}

class WebSignInRequests : public ::testing::Test {
 protected:
  // Runs after the members are built, so the services are already up when init reads the stage
  // addresses. The empty proxy pair is set explicitly because PlainProfile's getProxyCredentials
  // supplies none.
  void SetUp() override {
    profile.init("STAGE");
    profile.setProxyCredentials("", "", false);
  }
  // The order of the members matters: the services are built from the sandbox, and destruction
  // runs in reverse, so the profile goes first and the sandbox folder last.
  kivo::test::Sandbox sandbox;
  SignInServices services{sandbox};
  SinkLines log;
  PlainProfile profile;
};

TEST_F(WebSignInRequests, WebSSOUrlsAreAskedWithAPlainGetAndAnEncodedLocale) {
  std::string internalUrl, externalUrl;
  ASSERT_TRUE(profile.getWebSSOUrls("en_US", internalUrl, externalUrl)) << log.all();
  // rfind with position 0 is a starts-with test. The query of the internal address is left open
  // here, while the external address is compared whole.
  EXPECT_EQ(internalUrl.rfind(services->base() + "/tyx/authorize/v1?", 0), 0u) << internalUrl;
  EXPECT_EQ(externalUrl, services->base() + "/signin/external?locale=en_US");
  EXPECT_TRUE(log.has(kivo::LOG_INFO, "BaseUserProfile", "Got webSSO url response successfully"));
  // Both addresses are logged as every address is, without their query values.
  EXPECT_TRUE(log.has(kivo::LOG_INFO, "BaseUserProfile",
                      "internal_url is " + kivo::platform::UrlForLog(internalUrl) + " and external_url is " +
                          services->base() + "/signin/external?locale=***"))
      << log.all();

  // A locale from outside cannot add parameters; the scope list keeps its commas.
  EXPECT_TRUE(profile.getWebSSOUrls("en_US&client_id=other", internalUrl, externalUrl));
  // The service records requests in order of arrival: the first is the plain locale, the second
  // the locale with an extra parameter in it.
  const auto requests = services->requestsFor("/darq/delegation/browser/v1/urls");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // The whole query is compared, so the order of the parameters is fixed as well. The redirect
  // address is percent-encoded, while the commas of the scope stay as they are.
  EXPECT_EQ(requests[0].query, "client_id=QT_PX_RVN_GLO&redirect_uri=https%3A%2F%2Foobe.zubro.com%2F&scope=" +
                                   profile.webScope + "&locale=en_US");
  // The text is taken from "&locale=" to the end, so nothing may follow the locale. The "&"
  // becomes %26 and the "=" becomes %3D, which leaves "en_US&client_id=other" as one value.
  EXPECT_EQ(requests[1].query.substr(requests[1].query.find("&locale=")), "&locale=en_US%26client_id%3Dother");
  // This request carries its client id in the query alone; neither the client header nor an
  // authorization header goes with it.
  for (const char* header : {"X-TYX-ClientId", "Authorization"})
    EXPECT_FALSE(requests[0].hasHeader(header)) << header;
}

// The outputs depend on how far the answer got. Once the body parses as JSON both strings are
// written, a missing member as empty, even though the call returns false. With an error status or
// an unreadable body the caller's strings keep their old values.
TEST_F(WebSignInRequests, WebSSOUrlsFailuresLeaveOrWriteTheOutputsAsTheAnswerAllows) {
  struct Case {
    const char* name;
    const char* rule;  // the scenario's rule for the delegation path
    const char* internalAfter;
    const char* externalAfter;
    const char* errorLine;
  } cases[] = {
      {"external missing", R"({"prefix": "/darq/", "body": "{\"internal_url\": \"https://in.example/\"}"})",
       "https://in.example/", "", "webSSO urls empty"},
      {"internal empty", R"({"prefix": "/darq/", "body": "{\"internal_url\": \"\", \"external_url\": \"https://ex/\"}"})",
       "", "https://ex/", "webSSO urls empty"},
      {"server error", R"({"prefix": "/darq/", "status": 500})", "old-in", "old-out", "Failed to get webSSO urls"},
      {"not JSON", R"({"prefix": "/darq/", "body": "<html>maintenance</html>"})", "old-in", "old-out",
       "Unable to parse webSSO url response"},
      // The reader throws on text nested past its limit; the installer ended in an abort.
      {"nested past the reader's limit", R"({"prefix": "/darq/", "body": "{\"internal_url\": @@}"})", "old-in",
       "old-out", "Unable to parse webSSO url response"},
  };
  // The brackets balance, so the text is well-formed JSON and its depth of 2000 is the sole reason
  // to refuse it. It is built here because it would be unreadable in the table.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rule = c.rule;
    if (const size_t at = rule.find("@@"); at != std::string::npos) rule.replace(at, 2, deep);
    ASSERT_TRUE(services->setScenario(std::string(R"({"rules": [)") + rule + "]}"));
    // The markers are set anew in each case, since an earlier case may have overwritten them;
    // "old-in" afterwards proves that the output was not touched.
    std::string internalUrl = "old-in", externalUrl = "old-out";
    EXPECT_FALSE(profile.getWebSSOUrls("en_US", internalUrl, externalUrl));
    EXPECT_EQ(internalUrl, c.internalAfter);
    EXPECT_EQ(externalUrl, c.externalAfter);
    EXPECT_TRUE(log.has(kivo::LOG_ERROR, "BaseUserProfile", c.errorLine)) << log.all();
  }
  // A locale that is not UTF-8 is not sent at all.
  const size_t before = services->requestsFor("/darq/delegation/browser/v1/urls").size();
  std::string internalUrl, externalUrl;
  // The byte 0xff cannot occur in UTF-8, so the locale is refused while the request is being
  // built.
  EXPECT_FALSE(profile.getWebSSOUrls("en\xff", internalUrl, externalUrl));
  EXPECT_EQ(services->requestsFor("/darq/delegation/browser/v1/urls").size(), before);
}

// The profile's lines pass the sign-in log redaction: a token that an answer carries stays out.
TEST_F(WebSignInRequests, TokensInLoggedAnswersNeverReachTheLog) {
  ASSERT_TRUE(services->setScenario(
      R"({"rules": [{"prefix": "/darq/", "body": "{\"internal_url\": \"https://in.example/?device_token=dt-kskt-1&x=1\", )"
      R"(\"external_url\": \"https://ex.example/?code=ac-kskt-2\"}"}]})"));
  std::string internalUrl, externalUrl;
  ASSERT_TRUE(profile.getWebSSOUrls("en_US", internalUrl, externalUrl)) << log.all();
  EXPECT_EQ(internalUrl, "https://in.example/?device_token=dt-kskt-1&x=1");  // the caller gets it whole
  // Values are masked whatever the parameter is called: the harmless "x=1" is logged as "x=***"
  // just like the device token, so a new parameter needs no entry in a list of secret names.
  EXPECT_TRUE(log.has(kivo::LOG_INFO, "BaseUserProfile",
                      "internal_url is https://in.example/?device_token=***&x=*** and external_url is "
                      "https://ex.example/?code=***"))
      << log.all();
  for (const char* secret : {"dt-kskt-1", "ac-kskt-2"}) EXPECT_EQ(log.all().find(secret), std::string::npos) << secret;
}

TEST_F(WebSignInRequests, CodeExchangeSendsEncodedValuesAndKeepsSecretsOutOfTheLogs) {
  // Sent unencoded, the code would bring a second grant_type and the form would be refused.
  const std::string code = "ac-1&grant_type=refresh_token";
  // The value holds a space and a slash to show the form encoding: "device 1/2" has to arrive as
  // "device%201%2F2", with %20 and not a plus sign.
  profile.tyxDeviceId = "device 1/2";
  ASSERT_TRUE(profile.getDeviceTokenFromAuthCode(code)) << log.all();
  const std::string token = profile.deviceToken;
  // "eyJ" is how base64 text begins when it encodes JSON starting with a brace and a quote, so
  // this checks that a JSON web token was stored and not some other part of the answer.
  ASSERT_EQ(token.find("eyJ"), 0u) << token;
  EXPECT_TRUE(log.has(kivo::LOG_DEBUG, "BaseUserProfile", "Got device token response successfully"));

  const auto posts = services->requestsFor("/tyx/token/v1");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].header("X-TYX-ClientId"), "QT_PX_RVN_GLO");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The recorded body has the code and the secret masked, so their encoding cannot be read here;
  // the single accepted request is what proves it. Device id and client id are shown in full.
  EXPECT_EQ(posts[0].body,
            "grant_type=bearer_authorization_code_device&device_id=device%201%2F2&code=****"
            "&client_id=QT_PX_RVN_GLO&client_secret=****");

  for (const std::string& secret : {code, token, std::string(SignInServices::kWebClientSecret)}) {
    EXPECT_EQ(log.all().find(secret), std::string::npos) << secret;
    EXPECT_EQ(kivo::test::ReadAll(services->logPath()).find(secret), std::string::npos) << secret;
  }
}

// The stored token is replaced only when the answer holds a non-empty one. A refused code, a
// missing member, an empty member and an unreadable body each return false and leave "kept" in
// place; missing and empty share one log line.
TEST_F(WebSignInRequests, CodeExchangeFailuresKeepTheDeviceToken) {
  struct Case {
    const char* name;
    const char* answer;  // the identity group's canned answer; empty: the service's own
    const char* code;
    bool result;
    const char* tokenAfter;
    int level;
    const char* line;
  } cases[] = {
      {"bad code", "", "expired", false, "kept",
       kivo::LOG_ERROR, "Failed to get device token from authentication code with error code 400"},
      {"empty object", R"({"path": "/tyx/token/v1", "body": "{}"})", "ac-2", false, "kept",
       kivo::LOG_ERROR, "No device token in the response to get device token"},
      {"empty device token", R"({"path": "/tyx/token/v1", "body": "{\"device_token\": \"\"}"})", "ac-4", false,
       "kept", kivo::LOG_ERROR, "No device token in the response to get device token"},
      {"not JSON", R"({"path": "/tyx/token/v1", "body": "device_token=abc"})", "ac-3", false, "kept",
       kivo::LOG_ERROR, "Failed to parse response to get device token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Posting the list replaces the canned answers of the case before. For the first case it
    // becomes an empty list, so the service judges the code "expired" itself and answers 400.
    ASSERT_TRUE(services->postControl("/_control/identity", std::string(R"({"answers": [)") + c.answer + "]}"));
    profile.deviceToken = "kept";
    EXPECT_EQ(profile.getDeviceTokenFromAuthCode(c.code), c.result);
    EXPECT_EQ(profile.deviceToken, c.tokenAfter);
    EXPECT_TRUE(log.has(c.level, "BaseUserProfile", c.line)) << log.all();
  }
}

TEST(BaseUserProfileProxy, SetProxyCredentialsKeepsThePair) {
  SinkLines log;
  PlainProfile profile;
  // Nothing is sent here: the setter just stores the pair for later requests, and its debug line
  // names neither value.
  profile.setProxyCredentials("proxy-user", "proxy-pass", true);
  EXPECT_EQ(profile.proxyUser, "proxy-user");
  EXPECT_EQ(profile.proxyPassword, "proxy-pass");
  EXPECT_TRUE(log.has(kivo::LOG_DEBUG, "BaseUserProfile", "Setting Proxy in Base User Profile"));
}

}  // namespace
