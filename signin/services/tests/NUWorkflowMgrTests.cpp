// The named-user workflow manager against the loopback identity and workflow services: the request
// bodies, the one retry after a refused cached token, the token-fetch outcomes and the tables.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <set>
#include <vector>

#include "platform/DeploymentConfig.h"
#include "signin/foundation/VekConstants.h"
#include "signin/foundation/http/HttpRequest.h"
#include "signin/foundation/http/HttpRequestMac.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/services/NUWorkflowMgr.h"
#include "signin/services/TyxConnector.h"
#include "signin/services/UserPrincipal.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekUCommands.h"
#include "support/FakeKeychain.h"
#include "support/KivoServices.h"
#include "support/SigninSandbox.h"
#include "support/TokenFixtures.h"

using namespace zubro::vek::internal;
using zubro::vek::VekStatusCode;
using kivo::test::KivoServices;
using kivo::test::LoggedRequest;
using kivo::test::SigninSandbox;

using kivo::test::B64;
using kivo::test::DeviceToken;
using kivo::test::ParseJson;

namespace {

// Gives an empty set for anything but an object, so a missing section shows up as a key mismatch
// instead of an error from getMemberNames. Being a set, it compares names without regard to their
// order in the body.
std::set<std::string> Keys(const Json::Value& object) {
  if (!object.isObject()) return {};
  const auto names = object.getMemberNames();
  return {names.begin(), names.end()};
}

constexpr const char* kManage = "/v1/workflow/manage_account";
constexpr const char* kError = "/v1/workflow/error_notification";
constexpr const char* kAlternate = "/v1/workflow/auth/alternate_user";
constexpr const char* kAdhoc = "/workflow/adhoc/v1";

// Members are destroyed in reverse order, so sandbox_ outlives services_, which is built from its
// base and root. The library factory, HTTP clock, deployment hosts and token caches are
// process-wide, which is why SetUp and TearDown reset them by hand.
class NUWorkflowMgrTest : public ::testing::Test {
 protected:
  // The loopback service has to be running before its CA file and port can be read, and the hosts
  // are set before any test creates a manager.
  void SetUp() override {
    VekLibFactory::Shutdown();
    services_ = std::make_unique<KivoServices>(sandbox_.base(), sandbox_.root());
    services_->trustInThisProcess();
    HttpRequestMac::SetTrustedCAFile(services_->caFile());  // each test makes its own authority
    // One HttpClock second lasts 100 ms during these tests; TearDown sets the length back to 0.
    HttpClock::SetSecondLength(std::chrono::milliseconds(100));
    const std::string host = "127.0.0.1:" + std::to_string(services_->port());
    // Workflow and identity traffic both go to the same loopback port, so one request log shows
    // token grants and workflow POSTs together.
    DeploymentConfig::Set(DeploymentConfig::kVekWorkflowHostProduction, host);
    DeploymentConfig::Set(DeploymentConfig::kVekTyxHostProduction, host);
    // Several of these values come back as expectations: KSKT1 and openid,profile as the ad hoc
    // client id and scope, KSKT as vekAppId, kskt-extra as vekAppProfileScope and 10.15.7 as
    // osVersion. Change them together with the body checks.
    VekLibFactory::GetInstance()->SetRuntimeConfig(std::make_unique<VekRuntimeConfig>(
        "KSKT1", "kskt-secret", "openid,profile", "KSKT", "2.0", "kskt-extra", "1.27.0.12", "MAC", "10.15.7", 5));
    VekLibFactory::GetInstance()->SetAppRuntimeConfig(
        std::make_unique<zubro::vek::VekAppRuntimeConfig>("fr_FR", "Kskt App", "2.0 fr"));
  }
  void TearDown() override {
    VekLibFactory::SetLibraryState(kInitState, true);
    // The token cache is shared between connectors, so a throwaway one with a default
    // configuration can empty it for the next test.
    TyxConnector(std::make_unique<TyxConnectorConfig>()).ClearCaches();
    HttpClock::SetSecondLength(std::chrono::milliseconds(0));
    VekUCommands::ReleaseInstance();
    services_.reset();
    VekLibFactory::Shutdown();
    DeploymentConfig::Reset();
  }
  // A failed ASSERT leaves just this helper, not the calling test, which carries on with the
  // failure recorded.
  void SignIn(const std::string& user = "KSKT-u1") {
    ASSERT_EQ(VekLibFactory::GetInstance()->CreateUserPrincipalManager()->SaveUserPrincipal(DeviceToken(user), "ident-1"),
              0);
  }
  // The name is pasted into the JSON without escaping, so keep quotes and backslashes out of it.
  // An empty name selects no special scenario.
  void Scenario(const std::string& name) {
    ASSERT_TRUE(services_->postControl("/_control/workflow", "{\"scenario\": \"" + name + "\"}"));
  }
  std::unique_ptr<NUWorkflowMgr> Manager() { return VekLibFactory::GetInstance()->CreateNUWorkflowMgr(); }
  // Counts from the start of the test, since SetUp creates a new service. Tests that make several
  // calls therefore compare a count taken before with one taken after.
  size_t Posts(const char* path) const { return services_->requestsFor(path).size(); }
  std::string Log() const { return SigninSandbox::Read(sandbox_.defaultLog()); }

  SigninSandbox sandbox_;
  kivo::test::FakeKeychain keychain_;
  std::unique_ptr<KivoServices> services_;
};

// Makes one call of each kind, then reads request 0 of each path from the service's log. Signing
// in comes first because the manage-account call fails with 218 without a principal.
TEST_F(NUWorkflowMgrTest, BodiesFollowTheTable) {
  SignIn();
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  std::string out;
  ASSERT_EQ(manager->GetManageAccountWorkflow(out), VekStatusCode(0));
  EXPECT_NE(out.find("EMBEDDED_BROWSER_AUTH_WORKFLOW"), std::string::npos);
  ASSERT_EQ(manager->GetErrorWorkflow("E42", "kskt went wrong", out), 0);
  ASSERT_EQ(manager->GetAlternateUserWorkflow("KSKT-ALT", "alt-scope", out), 0);
  AdhocWorkflowRequest adhoc;
  adhoc.workflowId = "kskt-wf";
  adhoc.workflowVersion = "3";
  // The quote inside the value must survive two levels of JSON encoding, as params travels as a
  // string within the body.
  adhoc.params = {{"b", "2"}, {"a", "x\"y"}};
  ASSERT_EQ(manager->GetAdhocWorkflow(adhoc, out), 0);

  // The key sets grow from one another: the six app keys gain two for the launch variant, and the
  // six device keys gain two for the timed variant and two more for ad hoc. They are compared for
  // equality, so an extra key fails as surely as a missing one.
  const std::set<std::string> app = {"vekAppId", "vekAppVersion", "vekLibVersion", "locale", "appNameForLocale",
                                     "appVersionForLocale"};
  std::set<std::string> appLaunch = app;
  appLaunch.insert({"vekAppLaunchState", "vekAppProfileScope"});
  const std::set<std::string> device = {"deviceId", "osUserId", "deviceName", "osName", "osVersion", "currentDate"};
  std::set<std::string> deviceTimed = device;
  deviceTimed.insert({"currentTimestamp", "embeddedBrowserVersion"});
  std::set<std::string> deviceAdhoc = deviceTimed;
  deviceAdhoc.insert({"accessToken", "params"});
  struct Case {
    const char* path;
    std::set<std::string> objects, app, device;
  } cases[] = {
      {kManage, {"appDetails", "deviceDetails"}, app, deviceTimed},
      {kError, {"appDetails", "deviceDetails", "errorDetails"}, app, device},
      {kAlternate, {"appDetails", "deviceDetails", "authDetails"}, appLaunch, deviceTimed},
      {kAdhoc, {"appDetails", "deviceDetails", "authDetails", "workflowResult"}, appLaunch, deviceAdhoc},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    const std::string text = services_->requestsFor(k.path).at(0).body;
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    // appDetails leads because jsoncpp writes members in sorted order, and it sorts before
    // authDetails.
    EXPECT_EQ(text.rfind("{\n\t\"appDetails\" : \n\t{\n", 0), 0u) << text;  // the default writer's layout
    const Json::Value body = ParseJson(text);
    EXPECT_EQ(Keys(body), k.objects);
    EXPECT_EQ(Keys(body["appDetails"]), k.app);
    EXPECT_EQ(Keys(body["deviceDetails"]), k.device);
    EXPECT_EQ(body["appDetails"]["locale"], "fr_FR");
    EXPECT_EQ(body["appDetails"]["appNameForLocale"], "Kskt App");
    EXPECT_EQ(body["appDetails"]["vekAppId"], "KSKT");
    EXPECT_EQ(body["deviceDetails"]["osVersion"], "10.15.7");
    if (k.app.count("vekAppLaunchState")) {
      // Compared with the state at this moment, so nothing between the calls above and this check
      // may change the library state.
      EXPECT_EQ(body["appDetails"]["vekAppLaunchState"], VekLibFactory::GetLibraryState());
      EXPECT_EQ(body["appDetails"]["vekAppProfileScope"], "kskt-extra");
    }
    if (k.device.count("currentTimestamp")) {
      EXPECT_TRUE(body["deviceDetails"]["currentTimestamp"].isUInt64());
      // The lower bound tells milliseconds from seconds: a present-day count of seconds since 1970
      // has ten digits and would fall far short.
      EXPECT_GT(body["deviceDetails"]["currentTimestamp"].asUInt64(), 1600000000000u);
    }
    // currentTimestamp is the one numeric device member; the rest must be strings, including
    // accessToken when no token was given and params, which holds JSON text.
    for (const auto& member : body["deviceDetails"].getMemberNames()) {
      if (member != "currentTimestamp") {
        EXPECT_TRUE(body["deviceDetails"][member].isString()) << member;
      }
    }
  }
  const Json::Value error = ParseJson(services_->requestsFor(kError).at(0).body);
  EXPECT_EQ(error["errorDetails"]["errorCode"], "E42");
  EXPECT_EQ(error["errorDetails"]["errorMessage"], "kskt went wrong");
  const Json::Value alternate = ParseJson(services_->requestsFor(kAlternate).at(0).body);
  EXPECT_EQ(alternate["authDetails"]["tyxClientId"], "KSKT-ALT");
  EXPECT_EQ(alternate["authDetails"]["tyxScope"], "alt-scope");
  const Json::Value h = ParseJson(services_->requestsFor(kAdhoc).at(0).body);
  EXPECT_TRUE(h["deviceDetails"]["params"].isString());
  const Json::Value params = ParseJson(h["deviceDetails"]["params"].asString());
  EXPECT_EQ(params["a"], "x\"y");
  EXPECT_EQ(params["b"], "2");
  // The request supplied just a and b; the manager adds accessToken to the params itself.
  EXPECT_EQ(Keys(params), (std::set<std::string>{"a", "b", "accessToken"}));
  EXPECT_EQ(h["workflowResult"]["id"], "kskt-wf");
  EXPECT_EQ(h["workflowResult"]["version"], "3");
  EXPECT_EQ(h["workflowResult"]["instanceId"], "somejunk");
  // The ad hoc body takes its client id and scope from the runtime configuration, while the
  // alternate-user body above carries the ones passed to the call.
  EXPECT_EQ(h["authDetails"]["tyxClientId"], "KSKT1");
  EXPECT_EQ(h["authDetails"]["tyxScope"], "openid,profile");
}

TEST_F(NUWorkflowMgrTest, AdhocTokenKindsChooseTheTokenRoles) {
  auto manager = Manager();
  // Kind 2 puts the token in the device role, and kind 3 uses it as both access and user token.
  // For kind 1 the flag decides: false gives the device role, true the user role. No sign-in is
  // needed for any of these rows.
  struct Case {
    int kind;
    bool userFlag;
    bool deviceRole, accessRole, userRole;
  } cases[] = {
      {2, false, true, false, false}, {3, false, false, true, true},
      {1, false, true, false, false}, {1, true, false, false, true},
  };
  // Numbers both the token and the logged request, so it relies on each call sending exactly one
  // POST.
  size_t n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.kind) + (k.userFlag ? " user" : ""));
    AdhocWorkflowRequest request;
    request.tokenKind = k.kind;
    request.tokenIsUserToken = k.userFlag;
    request.token = "kskt-tok-" + std::to_string(n);
    std::string out;
    ASSERT_EQ(manager->GetAdhocWorkflow(request, out), 0);
    const LoggedRequest r = services_->requestsFor(kAdhoc).at(n++);
    const Json::Value body = ParseJson(r.body);
    // When the token has no device role, tyxDeviceId falls back to the device id from the
    // manager's own facts.
    EXPECT_EQ(body["authDetails"]["tyxDeviceId"].asString(),
              k.deviceRole ? request.token : manager->GetImpl()->Facts().deviceId);
    // asString gives an empty string for a null member too, so this check accepts an absent
    // accessToken as well as an empty one.
    EXPECT_EQ(body["deviceDetails"]["accessToken"].asString(), k.accessRole ? request.token : "");
    EXPECT_EQ(ParseJson(body["deviceDetails"]["params"].asString())["accessToken"].asString(),
              k.accessRole ? request.token : "");
    // The user role shows in the headers rather than the body: an Authorization header is present
    // and x-user-token holds the bare token.
    EXPECT_EQ(r.hasHeader("Authorization"), k.userRole);
    if (k.userRole) {
      EXPECT_EQ(r.header("x-user-token"), request.token);
    }
  }
}

// The one retry after the service refused a cached token: a fresh token and a second POST, never
// in the shutdown state and never after a token that was fresh already.
TEST_F(NUWorkflowMgrTest, ManageAccountRetriesOnceAfterARefusedCachedToken) {
  SignIn();
  // With a cached token, 401-once costs two POSTs and ends in 0, while 401-twice ends in 104 after
  // the second refusal. A fresh token or the shutdown state stops at one POST, and 500 and 407 are
  // not retried even with a cached token.
  struct Case {
    const char* scenario;
    bool cached;
    bool shuttingDown;
    int status;
    size_t posts;
  } cases[] = {
      {"401-once", true, false, 0, 2},   {"401-twice", true, false, 104, 2}, {"401-once", true, true, 104, 1},
      {"401-once", false, false, 104, 1}, {"500", true, false, 232, 1},     {"407", true, false, 103, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.scenario) + (k.cached ? " cached" : " fresh") + (k.shuttingDown ? " shutdown" : ""));
    // Drops the token left by the previous row; the stored principal stays, so a fresh row can
    // still fetch a new one.
    TyxConnector(std::make_unique<TyxConnectorConfig>()).ClearCaches();
    auto manager = Manager();
    std::string out;
    if (k.cached) {
      // The call that fills the cache must succeed, so the previous row's scenario is cleared
      // first.
      Scenario("");
      ASSERT_EQ(manager->GetManageAccountWorkflow(out), VekStatusCode(0));  // leaves the token in the cache
    }
    // Both counts are taken after the cache-filling call, so its POST and its grant stay out of
    // the differences.
    const size_t before = Posts(kManage);
    const size_t grants = Posts("/tyx/token/v1");
    Scenario(k.scenario);
    // Set after the cache is filled so that just the measured call runs in the shutdown state, and
    // put back straight after it because the state is global.
    if (k.shuttingDown) VekLibFactory::SetLibraryState(kShutdownState, true);
    EXPECT_EQ(static_cast<int>(manager->GetManageAccountWorkflow(out)), k.status);
    VekLibFactory::SetLibraryState(kInitState, true);
    EXPECT_EQ(Posts(kManage) - before, k.posts);
    // A fresh row pays one grant up front and a retry pays one more. Cached 401-once gives 0 + 1 =
    // 1, fresh 401-once gives 1 + 0 = 1, and cached 500 gives 0.
    EXPECT_EQ(Posts("/tyx/token/v1") - grants, (k.cached ? 0u : 1u) + (k.posts == 2 ? 1u : 0u));
    // In cached rows out still holds the earlier answer, so this also proves that a failed call
    // clears it.
    EXPECT_EQ(out.empty(), k.status != 0);
  }
  // Every POST carried a bearer token, and no token reached the library log.
  for (const LoggedRequest& r : services_->requestsFor(kManage)) EXPECT_EQ(r.header("Authorization"), "Bearer ****");
  EXPECT_EQ(Log().find(DeviceToken("KSKT-u1")), std::string::npos);
  EXPECT_EQ(Log().find("at-1"), std::string::npos);
}

TEST_F(NUWorkflowMgrTest, ManageAccountTokenFetchOutcomes) {
  // No principal: the store's 6 becomes 218 and nothing is sent.
  std::string out = "stale";
  EXPECT_EQ(static_cast<int>(Manager()->GetManageAccountWorkflow(out)), 218);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Posts(kManage) + Posts("/tyx/token/v1"), 0u);

  SignIn();
  TyxConnector(std::make_unique<TyxConnectorConfig>()).ClearCaches();  // no token left by the sign-in
  // The jump answer: 233 with the identity service's workflow.
  ASSERT_TRUE(services_->postControl("/_control/identity",
                                     R"({"answers":[{"path":"/tyx/","times":0,"status":400,"error":"access_denied",)"
                                     R"("jump":"https://127.0.0.1/j","redirect_uri":"https://r"}]})"));
  EXPECT_EQ(static_cast<int>(Manager()->GetManageAccountWorkflow(out)), 233);
  // Unlike the 218 and 220 outcomes, this failure status comes with a filled out that the caller
  // has to use.
  EXPECT_NE(out.find("https://127.0.0.1/j"), std::string::npos) << out;
  EXPECT_EQ(Posts(kManage), 0u);

  // A changed password: 220 and the principal is gone.
  ASSERT_TRUE(services_->postControl(
      "/_control/identity",
      R"({"answers":[{"path":"/tyx/","times":0,"status":400,"error":"ride_ZubroID_acct_password_update"}]})"));
  EXPECT_EQ(static_cast<int>(Manager()->GetManageAccountWorkflow(out)), 220);
  EXPECT_TRUE(out.empty());
  // Starts at a value the check does not expect, so a status left unwritten would fail. 6 is the
  // store's answer for no principal, the one mapped to 218 above.
  int status = -1;
  VekLibFactory::GetInstance()->CreateUserPrincipalManager()->GetUserPrincipal(status);
  EXPECT_EQ(status, 6);
  EXPECT_EQ(Posts(kManage), 0u);
}

TEST_F(NUWorkflowMgrTest, ErrorWorkflowWithoutAPrincipalGoesWithoutBearerAndIsNotRetried) {
  auto manager = Manager();
  std::string out = "stale";
  Scenario("401-once");
  // GetErrorWorkflow returns the internal code, not the library status: a 401 gives 2 here, which
  // ToVekStatus would turn into 104. It also leaves out untouched on failure, where
  // GetManageAccountWorkflow empties it.
  EXPECT_EQ(manager->GetErrorWorkflow("E1", "m", out), 2);
  EXPECT_EQ(out, "stale");
  ASSERT_EQ(Posts(kError), 1u);
  EXPECT_FALSE(services_->requestsFor(kError)[0].hasHeader("Authorization"));
  // 401-once was used up by the call before, so the same request without a principal now succeeds.
  EXPECT_EQ(manager->GetErrorWorkflow("E1", "m", out), 0);
  EXPECT_NE(out.find("error_notification"), std::string::npos);

  // Signed in with a cached token: a refusal is retried once with a fresh token.
  SignIn();
  std::string manage;
  // This call is here to put a token in the cache, which the error workflow then picks up.
  ASSERT_EQ(manager->GetManageAccountWorkflow(manage), VekStatusCode(0));
  Scenario("401-once");
  const size_t before = Posts(kError);
  EXPECT_EQ(manager->GetErrorWorkflow("E1", "m", out), 0);
  EXPECT_EQ(Posts(kError) - before, 2u);
  EXPECT_EQ(services_->requestsFor(kError).back().header("Authorization"), "Bearer ****");
}

TEST(NUWorkflowMgrTables, StatusesConvert) {
  // Workflow service statuses, through the code, to the library status (a time-out: 6 -> 27 -> 102).
  const std::vector<std::tuple<int, int, int>> api = {{0, 0, 0},    {2, 2, 104},   {5, 3, 103},  {6, 27, 102},
                                                      {7, 5, 231},  {4, 6, 232},   {10, 6, 232}, {255, 6, 232}};
  // Each row checks two steps. Service status 2 becomes code 2 and then 104; statuses 4, 10 and
  // 255 all share code 6 and end in 232.
  for (const auto& [status, code, vek] : api) {
    SCOPED_TRACE(status);
    EXPECT_EQ(NUWorkflowMgr::FromApiStatus(status), code);
    EXPECT_EQ(static_cast<int>(NUWorkflowMgr::ToVekStatus(code)), vek);
  }
  // Connector statuses map into the same code space: 7 and 10 give 27, the code a service time-out
  // gets, so they too would end in 102.
  const std::vector<std::pair<int, int>> connector = {{0, 0},   {1, 28},  {6, 28},  {2, 1},   {5, 1}, {7, 27},
                                                      {10, 27}, {9, 3},   {11, 2},  {12, 30}, {42, 30}, {18, 7},
                                                      {41, 7},  {43, 7}};
  for (const auto& [status, code] : connector) EXPECT_EQ(NUWorkflowMgr::FromConnectorStatus(status), code) << status;
  // Principal store statuses go straight to library statuses with no code between. Both 12 and -1
  // end in 501.
  const std::vector<std::pair<int, int>> principal = {{0, 0},    {1, 240}, {2, 239}, {3, 237}, {4, 238},
                                                      {5, 238},  {6, 218}, {7, 102}, {8, 5},   {9, 106},
                                                      {10, 104}, {11, 103}, {12, 501}, {-1, 501}};
  for (const auto& [status, vek] : principal)
    EXPECT_EQ(static_cast<int>(NUWorkflowMgr::FromPrincipalStatus(status)), vek) << status;
  // Code 30 is what connector statuses 12 and 42 produce, so they reach the caller as 503. Code 29
  // appears in neither table above and gives 501.
  EXPECT_EQ(static_cast<int>(NUWorkflowMgr::ToVekStatus(30)), 503);
  EXPECT_EQ(static_cast<int>(NUWorkflowMgr::ToVekStatus(29)), 501);
}

// A plain TEST, because the fixture's SetUp would install the very configuration that must be
// absent. The first Shutdown discards what earlier tests set up, and the last leaves no instance
// behind for later ones.
TEST(NUWorkflowMgrFactory, NothingWithoutARuntimeConfiguration) {
  VekLibFactory::Shutdown();
  EXPECT_EQ(VekLibFactory::GetInstance()->CreateNUWorkflowMgr(), nullptr);
  VekLibFactory::Shutdown();
}

}  // namespace
