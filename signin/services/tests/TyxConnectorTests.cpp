// The identity connector against the loopback identity service: token flows over the caches, the
// answer tables, Retry-After, the profile cache and its fallback, revocation and the URLs.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "signin/foundation/http/HttpRequest.h"
#include "signin/foundation/http/HttpRequestMac.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/services/TyxConnector.h"
#include "signin/services/VekLibFactory.h"
#include "support/CommandOutput.h"
#include "support/KivoServices.h"
#include "support/Sandbox.h"
#include "support/TokenFixtures.h"

using namespace zubro::vek::internal;
using kivo::test::KivoServices;
using kivo::test::LoggedRequest;

using kivo::test::B64;
using kivo::test::DeviceToken;
using kivo::test::ParseJson;

namespace {

// Runs the connector's public calls against a local HTTPS service and judges them by status
// number, output arguments and the requests that the service logged. SetUp starts the service and
// freezes the wall and monotonic clocks; the tests then queue answers with Answers, call the
// connector and count requests through Token or requestsFor. The token, profile and throttle
// stores belong to the process and not to a connector, so a second connector sees what the first
// one cached and TearDown has to empty them. Time passes for these stores when a test sets
// TyxClock, which makes expiry checks exact to the millisecond.
class TyxConnectorTest : public ::testing::Test {
 protected:
  // The factory is shut down first so that no configuration from an earlier test survives. The
  // service must exist before its CA file can be handed to the HTTP layer, and the CA file must be
  // set before the first request.
  void SetUp() override {
    VekLibFactory::Shutdown();
    services_ = std::make_unique<KivoServices>(sandbox_.base(), sandbox_.root());
    services_->trustInThisProcess();
    HttpRequestMac::SetTrustedCAFile(services_->caFile());  // each test makes its own authority
    // Seconds of the HTTP clock last 50 ms: the 60-second time-out of a request stays 3 s, ample
    // for a loaded machine, while retry waits stay short.
    HttpClock::SetSecondLength(std::chrono::milliseconds(50));
    // The client values match those that Connector passes, but the host does not come from here:
    // Connector sets the local service's address itself.
    VekLibFactory::GetInstance()->SetRuntimeConfig(std::make_unique<VekRuntimeConfig>(
        "KSKT1", "kskt-secret", "openid,profile", "KSKT", "2.0", "", "1.27.0.12", "MAC", "10.15.7", 5));
    // Wall time decides the expiry of tokens and profiles; the monotonic clock, here at 5000 s,
    // drives the throttle windows. Neither moves until a test sets it.
    TyxClock::SetNowMs(1700000000000);
    TyxClock::SetMonotonicNs(5000000000000);
  }
  void TearDown() override {
    // A connector with an empty configuration is enough here, because ClearCaches works on stores
    // shared by the whole process.
    TyxConnector(std::make_unique<TyxConnectorConfig>()).ClearCaches();
    TyxThrottlingConfig::GetInstance()->ResetToDefaults();
    TyxClock::Reset();
    HttpClock::SetSecondLength(std::chrono::milliseconds(0));
    services_.reset();
    VekLibFactory::Shutdown();
  }

  // Builds a new connector for each call, so nothing carries over between two of them except the
  // shared stores. The secret is a parameter because it is part of the client's identity in the
  // refresh-token cache.
  std::unique_ptr<TyxConnector> Connector(const std::string& secret = "kskt-secret") {
    return std::make_unique<TyxConnector>(std::make_unique<TyxConnectorConfig>(
        TyxConnectorConfig{"KSKT1", secret, "openid,profile", services_->base()}));
  }
  // A failed ASSERT in this helper returns from the helper and not from the test, which goes on
  // with the service's former answers. A newly posted answer takes precedence over an earlier one
  // for the same path. Without "times" an answer serves one request; with "times":0 it keeps
  // serving.
  void Answers(const std::string& json) { ASSERT_TRUE(services_->postControl("/_control/identity", json)); }
  // The log grows during the whole test, so callers compare total counts and pick requests by
  // their position.
  std::vector<LoggedRequest> Token() const { return services_->requestsFor("/tyx/token/v1"); }
  // Reads one form field after decoding and returns the first match. The marker text keeps a
  // missing field apart from one that is present but empty.
  static std::string Field(const LoggedRequest& r, const std::string& name) {
    QueryPairs pairs;
    TextUtils::ParseQueryString(r.body, &pairs);
    for (const auto& [n, v] : pairs)
      if (n == name) return v;
    return "<absent>";
  }

  // Declared before services_ because the service is built from its directories; members are
  // destroyed in reverse order, so the directories outlive the service.
  kivo::test::Sandbox sandbox_;
  std::unique_ptr<KivoServices> services_;
};

TEST_F(TyxConnectorTest, DeviceGrantThenCacheThenRefreshGrant) {
  auto c = Connector();
  std::string response;
  ASSERT_EQ(c->FetchAccessTokenFromDeviceToken(DeviceToken("KSKT-u1"), "dev 1&x", response, false), 0);
  const Json::Value first = ParseJson(response);
  EXPECT_EQ(first["userId"].asString(), "KSKT-u1");
  ASSERT_EQ(Token().size(), 1u);
  const LoggedRequest grant = Token()[0];
  // The 17 characters are the length of "grant_type=device", so this also pins grant_type as the
  // first field of the body.
  EXPECT_EQ(grant.body.substr(0, 17), "grant_type=device");
  // Form encoding turns the space into "+" and "&" into "%26". The trailing "&" in the searched
  // text shows that the value ends there and that another field follows.
  EXPECT_NE(grant.body.find("device_id=dev+1%26x&"), std::string::npos) << grant.body;
  EXPECT_NE(grant.body.find("scope=openid%2cprofile&locale=en_US"), std::string::npos) << grant.body;
  EXPECT_EQ(grant.body.find("kskt-secret"), std::string::npos);  // masked in the stand-in's log
  EXPECT_EQ(grant.header("X-Tyx-ClientId"), "KSKT1");
  // Token requests ask for the connection to be closed; the profile request in
  // ProfileCacheFallbackAndRemoval carries no such header.
  EXPECT_EQ(grant.header("Connection"), "close");

  // A second connector finds the token in the cache: no request.
  auto c2 = Connector();
  std::string again, access;
  ASSERT_EQ(c2->FetchAccessTokenFromDeviceToken(DeviceToken("KSKT-u1"), "dev 1&x", again, false), 0);
  EXPECT_EQ(again, response);
  // The lookup goes in two steps: client and device token give the refresh token, and that gives
  // the access token. A missing link in this chain gives 42.
  EXPECT_EQ(c2->FetchCachedAccessToken(DeviceToken("KSKT-u1"), access), 0);
  EXPECT_EQ(access, first["access_token"].asString());
  EXPECT_EQ(Token().size(), 1u);

  // Forced: the refresh-token grant goes first, although the cached token is fresh.
  ASSERT_EQ(c2->FetchAccessTokenFromDeviceToken(DeviceToken("KSKT-u1"), "dev", again, true), 0);
  ASSERT_EQ(Token().size(), 2u);
  EXPECT_EQ(Field(Token()[1], "grant_type"), "refresh_token");
  // A different access token proves that the answer came from the service and not from the cache,
  // which still held a valid one.
  EXPECT_NE(ParseJson(again)["access_token"].asString(), first["access_token"].asString());

  // Expired: at the expiry time the cached token is no longer served.
  TyxClock::SetNowMs(1700000000000 + 86400000);
  // The token was issued at 1700000000000 with a lifetime of 86400000 ms, so it expires at
  // 1700086400000. The clock stands at exactly that value, which already counts as expired.
  EXPECT_EQ(c2->FetchCachedAccessToken(DeviceToken("KSKT-u1"), access), 42);
  // Another secret is another client: its cache is empty.
  EXPECT_EQ(Connector("other")->FetchCachedAccessToken(DeviceToken("KSKT-u1"), access), 42);
}

TEST_F(TyxConnectorTest, StaleAnswerIsNotStoredAgainAndSecretsStayOutOfTheLog) {
  auto c = Connector();
  std::string response, access;
  ASSERT_EQ(c->FetchAccessTokenFromDeviceToken(DeviceToken("KSKT-s"), "dev", response, false), 0);
  // Expired; the refresh grant is answered 204 without a body: nothing usable came back, so the
  // expired answer must not come back to life with a new expiry time.
  TyxClock::SetNowMs(1700000000000 + 86400000 + 1);
  // The refresh token is still cached although the access token has expired, so the unforced call
  // below uses the refresh grant and meets this answer.
  Answers(R"({"answers":[{"path":"/tyx/token/v1","status":204,"body":""}]})");
  std::string second = "unchanged";
  // An empty 204 still counts as success, so the status is 0 and the output is emptied. Callers
  // can't take status 0 as proof that they hold a token.
  EXPECT_EQ(c->FetchAccessTokenFromDeviceToken(DeviceToken("KSKT-s"), "dev", second, false), 0);
  EXPECT_EQ(second, "");
  EXPECT_EQ(c->FetchCachedAccessToken(DeviceToken("KSKT-s"), access), 42);

  // Reads the whole log after the requests are done, from the sandbox's home directory, so no
  // entries of the real user are mixed in.
  const std::string log = [this] {
    std::ifstream in(sandbox_.home() + "/Library/Logs/Vek/VekClient_default.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  // Shows that responses really were logged; without it, the searches for secrets below would also
  // pass on a missing or empty log.
  EXPECT_NE(log.find("LogHttpResponse"), std::string::npos);
  EXPECT_EQ(log.find("kskt-secret"), std::string::npos);
  EXPECT_EQ(log.find(DeviceToken("KSKT-s")), std::string::npos);
  // The closing quote limits the search to the token as the end of a quoted JSON value.
  EXPECT_EQ(log.find(ParseJson(response)["access_token"].asString() + "\""), std::string::npos);
}

TEST_F(TyxConnectorTest, StalledServiceTimesOutAndTheFullRecordComesBack) {
  auto c = Connector();
  // A second lasts 5 ms while the service stalls: the 60-second time-out ends each attempt after
  // 300 ms, long before the stalled answer (1.5 s).
  HttpClock::SetSecondLength(std::chrono::milliseconds(5));
  // The rule covers three requests, so a repeated attempt stalls as well instead of getting a
  // normal answer.
  ASSERT_TRUE(services_->setScenario(R"({"rules":[{"prefix":"/tyx/token/v1","stallMs":1500,"times":3}]})"));
  std::string response = "unchanged";
  // Status 8 reports the time-out, and the output argument keeps its old text, unlike the empty
  // 204 answer, which clears it.
  EXPECT_EQ(c->FetchAccessTokenFromDeviceToken(DeviceToken("KSKT-w"), "dev", response, false), 8);
  EXPECT_EQ(response, "unchanged");
  // Both settings must be undone before the next call: the rule so that the service answers at
  // once, and the second length so that the time-out is back at 60 times 50 ms, which is 3 s.
  ASSERT_TRUE(services_->setScenario(R"({"rules":[]})"));
  HttpClock::SetSecondLength(std::chrono::milliseconds(50));

  TyxTokenResponse record;
  // Filled in beforehand to show that a successful fetch leaves the workflow argument alone; it is
  // written for the jump answer in ErrorAnswersMapToStatuses.
  std::string workflow = "none";
  ASSERT_EQ(c->FetchAccessTokenResponse(DeviceToken("KSKT-w"), "dev", record, workflow), 0);
  EXPECT_EQ(record.userId, "KSKT-w");
  EXPECT_EQ(record.authId, "KSKT-w");
  // The lifetime is in milliseconds: 86400000 ms are 24 hours. It is added to TyxClock's
  // millisecond time without conversion.
  EXPECT_EQ(record.expiresIn, 86400000);
  EXPECT_FALSE(record.accessToken.empty());
  EXPECT_EQ(workflow, "none");
}

TEST_F(TyxConnectorTest, RefusedRefreshFallsBackToTheDeviceGrant) {
  auto c = Connector();
  std::string response;
  ASSERT_EQ(c->FetchAccessTokenFromDeviceToken(DeviceToken("KSKT-u2"), "dev", response, false), 0);
  // This answer serves one request. The refused refresh grant uses it up, so the device grant that
  // follows within the same call gets the service's normal answer.
  Answers(R"({"answers":[{"path":"/tyx/token/v1","status":400,"error":"invalid_grant"}]})");
  ASSERT_EQ(c->FetchAccessTokenFromDeviceToken(DeviceToken("KSKT-u2"), "dev", response, true), 0);
  const auto grants = Token();
  // One device grant from the first call, then the refused refresh grant and the second device
  // grant from the forced call.
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_EQ(Field(grants[1], "grant_type"), "refresh_token");
  EXPECT_EQ(Field(grants[2], "grant_type"), "device");
  // The new refresh token is cached; the refused one is gone.
  std::string access;
  EXPECT_EQ(c->FetchCachedAccessToken(DeviceToken("KSKT-u2"), access), 0);
  EXPECT_EQ(access, ParseJson(response)["access_token"].asString());

  // No device token where the device grant is needed: 1, nothing sent.
  EXPECT_EQ(c->FetchAccessTokenFromDeviceToken("", "dev", response, false), 1);
  // No device id: 5 after the throttle gate, nothing sent.
  EXPECT_EQ(c->FetchAccessTokenFromDeviceToken(DeviceToken("KSKT-u3"), "", response, false), 5);
  // Still three, so both calls with a missing argument returned before any request was sent.
  EXPECT_EQ(Token().size(), 3u);
}

TEST_F(TyxConnectorTest, ErrorAnswersMapToStatuses) {
  // One row gives a service answer and the status expected from three calls that meet it. The
  // three columns differ because each call has its own table: a 503 gives 40 for the device grant
  // and the profile but 42 for revocation, while 429 gives 40 for all three.
  struct Case {
    std::string answer;
    TyxConnectorStatus device, profile, revoke;
    // The value "error" means that the output must be JSON with a non-empty error member; other
    // values are compared literally. "unchanged" is the text put there before the call, so it
    // means that the output was not written.
    std::string output;  // of the device grant
  } cases[] = {
      {R"({"status":400,"error":"ride_ZubroID_acct_terms"})", 28, 28, 42, "error"},
      {R"({"status":400,"error":"invalid_grant"})", 20, 20, 42, "error"},
      {R"({"status":400,"error":"something_new"})", 39, 39, 42, "error"},
      {R"({"status":400,"body":""})", 39, 39, 42, ""},
      {R"({"status":400,"error":"access_denied","jump":"https://127.0.0.1/j","redirect_uri":"https://r"})", 18, 3,
       42, "error"},
      {R"({"status":429,"headers":{"Retry-After":"120"}})", 40, 40, 40, "{\n\t\"Retry-After\" : 120\n}"},
      {R"({"status":503,"headers":{"retry-after":" 7"}})", 40, 40, 42, "{\n\t\"Retry-After\" : 7\n}"},
      {R"({"status":503,"headers":{"Retry-After":"Wed, 21 Oct 2026 07:28:00 GMT"}})", 40, 40, 42, ""},
      {R"({"status":503})", 40, 40, 42, ""},
      {R"({"status":500})", 42, 42, 42, "unchanged"},
      {R"({"status":401})", 11, 11, 11, "unchanged"},
      {R"({"status":407})", 9, 9, 9, "unchanged"},
  };
  for (const Case& k : cases) {
    auto c = Connector();
    // A new connector alone would not be enough, since tokens and profiles left by an earlier row
    // would be found in the shared stores and change the path taken.
    c->ClearCaches();
    // Drops the outer braces so that the members can be joined to path and times. For example
    // {"status":500} becomes "status":500 and ends up in {"path":"/tyx/","times":0,"status":500}.
    // The prefix matches the token, profile and revocation paths alike.
    const std::string a = k.answer.substr(1, k.answer.size() - 2);
    Answers(R"({"answers":[{"path":"/tyx/","times":0,)" + a + "}]}");
    std::string out = "unchanged";
    EXPECT_EQ(c->FetchAccessTokenFromDeviceToken(DeviceToken("KSKT-e"), "dev", out, false), k.device) << k.answer;
    if (k.output == "error") {
      EXPECT_FALSE(ParseJson(out)["error"].asString().empty()) << k.answer;
    } else {
      EXPECT_EQ(out, k.output) << k.answer;
    }
    std::string profile;
    // No profile is cached for this access token, so a failing service can't be hidden by the
    // fallback to a stale profile.
    EXPECT_EQ(c->FetchProfile("at-none", profile, false), k.profile) << k.answer;
    // Status 40 hands the wait time to the caller through the profile argument too. The header
    // name matches in any case and the blank before 7 is skipped; a date, or no header at all,
    // leaves the output empty.
    if (k.profile == 40) {
      EXPECT_EQ(profile, k.output) << k.answer;
    }
    EXPECT_EQ(c->RevokeDeviceToken(DeviceToken("KSKT-e")), k.revoke) << k.answer;
  }
  // The jump answer becomes a workflow.
  Answers(R"({"answers":[{"path":"/tyx/","times":0,"status":400,"error":"access_denied","jump":"https://127.0.0.1/j?a=\"b\"","redirect_uri":""}]})");
  auto c = Connector();
  // The access argument starts with text so that the check at the end can show that it was
  // cleared.
  std::string access = "none", workflow;
  ASSERT_EQ(c->FetchAccessTokenWithWorkflow(DeviceToken("KSKT-j"), "dev", access, workflow), 18);
  // The quotes in the jump address must survive being placed in the workflow's JSON, which is why
  // the result is parsed and not searched. With redirect_uri empty, interceptUrl is the same
  // address that GetLogoutUrl uses for its redirect.
  const Json::Value wf = ParseJson(workflow);
  EXPECT_EQ(wf["entryUrl"].asString(), "https://127.0.0.1/j?a=\"b\"");
  EXPECT_EQ(wf["interceptUrl"].asString(), "https://oobe.zubro.com");
  EXPECT_EQ(wf["type"].asString(), "EMBEDDED_BROWSER_WORKFLOW");
  EXPECT_EQ(wf["maxDimensions"]["width"].asInt(), 800);
  EXPECT_EQ(access, "");
}

TEST_F(TyxConnectorTest, ProfileCacheFallbackAndRemoval) {
  auto c = Connector();
  std::string response, profile;
  ASSERT_EQ(c->FetchAccessTokenFromDeviceToken(DeviceToken("KSKT-p"), "dev", response, false), 0);
  // A token issued by the service ties the profile to the user of the device token, so the userId
  // check below can hold.
  const std::string at = ParseJson(response)["access_token"].asString();
  ASSERT_EQ(c->FetchProfile(at, profile, false), 0);
  EXPECT_EQ(ParseJson(profile)["userId"].asString(), "KSKT-p");
  const std::string good = profile;
  ASSERT_EQ(c->FetchProfile(at, profile, false), 0);  // max-age=600: from the cache
  EXPECT_EQ(services_->requestsFor("/tyx/profile/v1").size(), 1u);
  EXPECT_EQ(services_->requestsFor("/tyx/profile/v1")[0].body, "bearer_token=****");
  EXPECT_FALSE(services_->requestsFor("/tyx/profile/v1")[0].hasHeader("Connection"));

  // Stale, and the service fails: the stale profile is served.
  TyxClock::SetNowMs(1700000000000 + 601000);
  Answers(R"({"answers":[{"path":"/tyx/profile/v1","status":500,"body":"boom"}]})");
  // Emptied so that the good profile must come from this call and can't be left over from the one
  // before.
  profile.clear();
  EXPECT_EQ(c->FetchProfile(at, profile, false), 0);
  EXPECT_EQ(profile, good);
  // A 200 without a body is not cached and does not replace the good one.
  Answers(R"({"answers":[{"path":"/tyx/profile/v1","status":200,"body":""}]})");
  // Forcing skips the cached entry as an answer but not as a fallback: the empty 200 is rejected,
  // and the stored profile is returned with status 0.
  EXPECT_EQ(c->FetchProfile(at, profile, true), 0);
  EXPECT_EQ(profile, good);
  // Nor is a 200 whose body is no profile (a captive portal's page, JSON without a user): the request
  // failed and the good one is served.
  for (const char* body : {"<html>network login</html>", "{}", "[]", "{\"userId\":\"\"}", "{\"userId\":7}"}) {
    // Built as a JSON value because some of the bodies contain quotes, which the writer escapes.
    Json::Value answers;
    answers["answers"][0]["path"] = "/tyx/profile/v1";
    answers["answers"][0]["status"] = 200;
    answers["answers"][0]["body"] = body;
    Answers(answers.toStyledString());
    profile.clear();
    EXPECT_EQ(c->FetchProfile(at, profile, true), 0) << body;
    EXPECT_EQ(profile, good) << body;
  }
  Answers(R"({"answers":[{"path":"/tyx/profile/v1","status":200,"body":"{}"}]})");
  TyxClock::SetNowMs(1700000000000);  // fresh again: the cache entry is still the good one
  // The entry was stored with a lifetime of 600 s and still expires at 1700000600000, so setting
  // the clock back makes it valid again. A failed fetch has neither replaced nor removed it.
  EXPECT_EQ(c->FetchProfile(at, profile, false), 0);
  EXPECT_EQ(profile, good);
  // 401 removes the entry and does not fall back.
  Answers(R"({"answers":[{"path":"/tyx/profile/v1","status":401}]})");
  // A 401 is about the access token itself, so the stored profile must not be served for it any
  // longer. A 500 or an unusable body leaves the entry in place.
  EXPECT_EQ(c->FetchProfile(at, profile, true), 11);
  EXPECT_EQ(profile, "");
  uint64_t expiry = 0;
  EXPECT_FALSE(GetTyxProfileFromMap(at, profile, expiry));
}

TEST_F(TyxConnectorTest, ProfileThrottleAndRevokeEmptiesTheCaches) {
  auto c = Connector();
  c->SetThrottlingEnabled(true);
  std::string response, profile;
  ASSERT_EQ(c->FetchAccessTokenFromDeviceToken(DeviceToken("KSKT-t"), "dev", response, false), 0);
  const std::string at = ParseJson(response)["access_token"].asString();
  // Each call is forced, since an answer from the cache would send no request. Ten is the default
  // threshold, and the monotonic clock stands still, so the window can't end during the loop.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(c->FetchProfile(at, profile, true), 0) << i;
  // A throttled call gives 41 with an empty output. It does not fall back to the cached profile,
  // although one is stored.
  EXPECT_EQ(c->FetchProfile(at, profile, true), 41);
  EXPECT_EQ(profile, "");
  EXPECT_EQ(services_->requestsFor("/tyx/profile/v1").size(), 10u);

  ASSERT_EQ(c->RevokeDeviceToken(DeviceToken("KSKT-t")), 0);
  const LoggedRequest revoke = services_->requestsFor("/tyx/invalidate_token/v1").at(0);
  // Revocation names the device token in token_type and asks for cascading=all; the service's log
  // masks the token's value.
  EXPECT_EQ(revoke.body, "token_type=device_token&token=****&client_id=KSKT1&cascading=all");
  std::string access;
  EXPECT_EQ(c->FetchCachedAccessToken(DeviceToken("KSKT-t"), access), 42);
  uint64_t expiry = 0;
  EXPECT_FALSE(GetTyxProfileFromMap(at, profile, expiry));
  EXPECT_EQ(c->FetchProfile(at, profile, true), 0);  // the throttle states went too
}

TEST_F(TyxConnectorTest, ContinueTokenAuthCodeAndUrls) {
  auto c = Connector();
  std::string response;
  ASSERT_EQ(c->FetchAccessTokenFromDeviceToken(DeviceToken("KSKT-c"), "dev", response, false), 0);
  const std::string at = ParseJson(response)["access_token"].asString();
  std::string out, jump;
  // The three empty arguments leave no empty fields in the body checked below.
  ASSERT_EQ(c->FetchContinueToken(at, "KSKT2", "", "", "", out), 0);
  ASSERT_EQ(c->ParseTyxFetchContinueTokenResponse(out, jump), 0);
  // Searching backwards from position 0 can match at the start only, so this is a prefix test.
  EXPECT_EQ(jump.rfind(services_->url("/tyx/jump/"), 0), 0u) << jump;
  const LoggedRequest r = services_->requestsFor("/tyx/jumptoken/v1").at(0);
  EXPECT_EQ(r.body, "bearer_token=****&target_client_id=KSKT2&client_id=KSKT1&locale=en_US");
  // The header names the target client here, while the device grant sends the connector's own
  // client in it.
  EXPECT_EQ(r.header("X-Tyx-ClientId"), "KSKT2");

  // Authorization code: tokens come back with the new refresh token; a code holding "&" and "=" is
  // still one field.
  std::string newRefresh;
  int64_t expiresIn = 0;
  ASSERT_EQ(c->FetchAccessTokenForAuthCode("c&grant_type=x", "", out, newRefresh, expiresIn), 0);
  EXPECT_EQ(expiresIn, 86400000);
  EXPECT_FALSE(newRefresh.empty());
  EXPECT_EQ(Field(Token().back(), "grant_type"), "authorization_code");
  // A fresh cached entry under that refresh token: no request, status 0.
  const size_t before = Token().size();
  // With an empty code the refresh token leads to the cached access token. newRefresh is both the
  // input and the output argument of this call.
  EXPECT_EQ(c->FetchAccessTokenForAuthCode("", newRefresh, out, newRefresh, expiresIn), 0);
  EXPECT_EQ(Token().size(), before);
  // With neither a code nor a refresh token there is nothing to exchange, which gives 1.
  EXPECT_EQ(c->FetchAccessTokenForAuthCode("", "", out, newRefresh, expiresIn), 1);

  // Both addresses use form encoding: a space becomes "+", and hexadecimal digits are in lower
  // case, as in "%3a".
  EXPECT_EQ(c->GetDeviceAuthorizeUrl("my dev&x"),
            services_->base() + "/tyx/authorize/v1?client_id=KSKT1&response_type=device&device_id=my+dev%26x&prompt=none");
  EXPECT_EQ(c->GetLogoutUrl(), services_->base() +
                                   "/tyx/logout/v1?client_id=KSKT1&redirect_uri=https%3a%2f%2foobe.zubro.com&prompt=none");
}

TEST_F(TyxConnectorTest, TokenResponsesParseOrFailWith12) {
  auto c = Connector();
  TyxTokenResponse r;
  // Empty text gives 1, apart from the 12 for text that is not JSON or has a member of the wrong
  // kind.
  EXPECT_EQ(c->ParseTyxFetchAccessTokenResponse("", r), 1);
  EXPECT_EQ(c->ParseTyxFetchAccessTokenResponse("{nope", r), 12);
  EXPECT_EQ(c->ParseTyxFetchAccessTokenResponse(R"({"access_token":{"a":1}})", r), 12);
  EXPECT_EQ(c->ParseTyxFetchAccessTokenResponse(R"({"expires_in":"soon"})", r), 12);
  EXPECT_EQ(c->ParseTyxFetchAccessTokenResponse(R"({"userId":["x"]})", r), 12);
  ASSERT_EQ(c->ParseTyxFetchAccessTokenResponse(R"({"userId":"u9","expires_in":5})", r), 0);
  // Without an identifier of its own in the answer, authId takes the value of userId.
  EXPECT_EQ(r.authId, "u9");
  EXPECT_EQ(r.expiresIn, 5);

  // Randomised token answers: what is cached follows the members present.
  std::mt19937 random(3201);
  for (int i = 0; i < 12; ++i) {
    const bool hasRefresh = random() % 2, hasAccess = random() % 2;
    // Gives 0, 1000 or 2000 ms. Zero is the edge case: the token expires in the millisecond in
    // which it arrives.
    const int64_t expires = (random() % 3) * 1000;
    Json::Value body(Json::objectValue);
    if (hasRefresh) body["refresh_token"] = "rt-r" + std::to_string(i);
    if (hasAccess) body["access_token"] = "at-r" + std::to_string(i);
    body["expires_in"] = Json::Int64(expires);
    Json::StreamWriterBuilder w;
    Json::Value answer(Json::objectValue);
    answer["path"] = "/tyx/token/v1";
    answer["status"] = 200;
    answer["body"] = Json::writeString(w, body);
    Json::Value doc(Json::objectValue);
    doc["answers"].append(answer);
    Answers(Json::writeString(w, doc));
    c->ClearCaches();
    std::string out, access;
    const std::string dt = DeviceToken("KSKT-r" + std::to_string(i));
    ASSERT_EQ(c->FetchAccessTokenFromDeviceToken(dt, "dev", out, false), 0);
    std::string rt;
    // Reads the store directly, because FetchCachedAccessToken alone can't tell a missing refresh
    // token from a missing access token.
    GetRefreshTokenFromMap(c->GetConfig(), dt, rt);
    EXPECT_EQ(!rt.empty(), hasRefresh) << i;
    // Access tokens are filed under the refresh token, so without one there is no way to find
    // them. With both present and a lifetime of 0, the expiry equals the frozen clock and the
    // token is not served.
    EXPECT_EQ(c->FetchCachedAccessToken(dt, access) == 0, hasRefresh && hasAccess && expires != 0) << i;
  }
}

}  // namespace

namespace {

// The command-line tool: repetitions share the process's caches and throttle states.
TEST_F(TyxConnectorTest, CommandLineToolKeepsCachesAndThrottlePerProcess) {
  const std::string tokenFile = sandbox_.base() + "/dt.jwt";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // tool reads it.
  std::ofstream(tokenFile) << DeviceToken("KSKT-cli") << "\n";
  // The library's client secret comes from the deployment file, as in a bundle.
  const std::string deployment = sandbox_.base() + "/deployment.json";
  std::ofstream(deployment) << R"({"vekDefaultClientSecret": "kskt-deployed-secret"})";
  // Runs the tool as a process of its own, with the token on standard input and not on the command
  // line. Its caches start empty on each run, while its requests land in the same service log as
  // those of the test.
  auto run = [&](const std::string& arguments, const std::string& input) {
    const std::string command = "KIVO_DEPLOYMENT_CONFIG=" + deployment + " " + std::string(KIVO_SIGNIN_TOOL) + " " +
                                arguments + " --host " + services_->base() +
                                " < " + input + " 2>/dev/null";
    return kivo::test::CommandOutput(command);
  };
  // The second repetition finds the token in the process's cache, hence the single request.
  const std::string out = run("token --device-id D --repeat 2", tokenFile);
  EXPECT_EQ(Token().size(), 1u) << out;
  EXPECT_NE(out.find("status=0 vek=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("at-"), std::string::npos) << out;  // tokens are not printed

  const std::string accessFile = sandbox_.base() + "/at.txt";
  std::ofstream(accessFile) << "at-1\n";
  // Ten forced fetches pass and the eleventh is throttled. The connector's 41 appears beside the
  // library's own code 326.
  const std::string profile = run("profile --force --throttle --repeat 11", accessFile);
  EXPECT_NE(profile.find("status=41 vek=326"), std::string::npos) << profile;
  EXPECT_EQ(services_->requestsFor("/tyx/profile/v1").size(), 10u);

  Answers(R"({"answers":[{"path":"/tyx/token/v1","status":429,"headers":{"Retry-After":"120"}}]})");
  // This is a new process without the token cached by the first run, so it has to ask the service
  // and gets the 429. The tool prints the wait time as compact JSON, unlike the indented text that
  // the connector returns.
  const std::string limited = run("token --device-id D", tokenFile);
  EXPECT_NE(limited.find("status=40 vek=324\n{\"Retry-After\":120}"), std::string::npos) << limited;
}

}  // namespace

namespace {

// Uses no fixture, so it shuts the factory down itself at both ends to keep its configuration out
// of other tests.
TEST(TyxConnectorFactory, ConfigComesFromTheRuntimeConfigurationUnlessGiven) {
  VekLibFactory::Shutdown();
  EXPECT_EQ(VekLibFactory::GetInstance()->CreateTyxConnectorConfig("", "", ""), nullptr);
  // Without a runtime configuration the config call gives null, but the connector call still
  // returns an object with an empty client. Its token fetch ends with 1.
  auto unconfigured = VekLibFactory::GetInstance()->CreateTyxConnector("", "", "");
  ASSERT_NE(unconfigured, nullptr);
  EXPECT_EQ(unconfigured->GetConfig().clientId, "");
  std::string response = "unchanged";
  EXPECT_EQ(unconfigured->FetchAccessTokenFromDeviceToken("dt", "dev", response, false), 1);

  VekLibFactory::GetInstance()->SetRuntimeConfig(std::make_unique<VekRuntimeConfig>(
      "KSKT1", "kskt-secret", "openid", "KSKT", "2.0", "", "1.27.0.12", "MAC", "10.15.7", 2));
  auto config = VekLibFactory::GetInstance()->CreateTyxConnectorConfig("", "", "");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->clientId + "|" + config->clientSecret + "|" + config->scope, "KSKT1|kskt-secret|openid");
  // The last argument of the runtime configuration, 2 here, selects the endpoint set that the host
  // comes from.
  EXPECT_EQ(config->host, ZubroEndpointConfig(2).GetTyxHost());
  // The arguments are scope, client id and secret in that order, so "s2", "KSKT2", "x" read back
  // as KSKT2|x|s2. Values given here replace those of the runtime configuration.
  config = VekLibFactory::GetInstance()->CreateTyxConnectorConfig("s2", "KSKT2", "x");
  EXPECT_EQ(config->clientId + "|" + config->clientSecret + "|" + config->scope, "KSKT2|x|s2");
  VekLibFactory::Shutdown();
}

}  // namespace
