// The library facade's identity operations and the profile provider: the status tables, the guard
// of an unconfigured library, the sign-in walk against the services stand-in, local sign-out after a
// refused device token, the token, principal and authorization edge cases and the proxy credentials.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>
#include <utility>

#include "platform/DeploymentConfig.h"
#include "signin/foundation/http/HttpRequest.h"
#include "signin/foundation/http/HttpRequestMac.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/foundation/storage/StorageManager.h"
#include "signin/services/TyxConnector.h"
#include "signin/services/UserPrincipal.h"
#include "signin/services/VekAppLib.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"
#include "signin/services/VekUCommands.h"
#include "signin/services/WorkflowEntity.h"
#include "support/CommandOutput.h"
#include "support/FakeKeychain.h"
#include "support/HelperStandIn.h"
#include "support/KivoServices.h"
#include "support/SigninSandbox.h"
#include "support/TokenFixtures.h"

using namespace zubro::vek;
using namespace zubro::vek::internal;
using kivo::test::KivoServices;
using kivo::test::SigninSandbox;

using kivo::test::B64;
using kivo::test::DeviceToken;
using kivo::test::ParseJson;

namespace {

std::string Capture(const std::string& command) { return kivo::test::CommandOutput(command); }

std::string FormEncoded(const std::string& text) {
  std::string out;
  QueryStringUtils::UrlEncodeString(text, out);
  return out;
}

int Value(const std::error_code& status) { return status.value(); }

// A connector whose every identity request ends as a transport time-out (status 6) would: nothing
// waits. Counts the connectors made.
class TimedOutConnector : public TyxConnector {
 public:
  static inline int made = 0;
  explicit TimedOutConnector(std::unique_ptr<TyxConnectorConfig> config) : TyxConnector(std::move(config)) { ++made; }
  TyxConnectorStatus FetchAccessTokenFromDeviceToken(const std::string&, const std::string&, std::string& response,
                                                     bool) override {
    response = "{\"access_token\":\"at-never\"}";
    return MapTransportStatus(kHttpTimeout);
  }
  TyxConnectorStatus FetchContinueToken(const std::string&, const std::string&, const std::string&,
                                        const std::string&, const std::string&, std::string&) override {
    return MapTransportStatus(kHttpTimeout);
  }
};

// A connector that runs `during` once while its profile request is out: after the service answered,
// before the caller has the answer.
class InterruptedProfileConnector : public TyxConnector {
 public:
  static inline std::function<void()> during;
  explicit InterruptedProfileConnector(std::unique_ptr<TyxConnectorConfig> config)
      : TyxConnector(std::move(config)) {}
  TyxConnectorStatus FetchProfile(const std::string& accessToken, std::string& profile, bool force) override {
    const TyxConnectorStatus status = TyxConnector::FetchProfile(accessToken, profile, force);
    if (std::function<void()> run = std::exchange(during, nullptr)) run();
    return status;
  }
};

// An InterruptedProfileConnector that also runs `duringSignIn` once inside a sign-in's forced token
// fetch (the helper's identity update): the new principal is stored, the sign-in has not returned.
class InterruptedSignInConnector : public InterruptedProfileConnector {
 public:
  static inline std::function<void()> duringSignIn;
  using InterruptedProfileConnector::InterruptedProfileConnector;
  TyxConnectorStatus FetchAccessTokenFromDeviceToken(const std::string& deviceToken, const std::string& deviceId,
                                                     std::string& response, bool force) override {
    if (force) {
      if (std::function<void()> run = std::exchange(duringSignIn, nullptr)) run();
    }
    return TyxConnector::FetchAccessTokenFromDeviceToken(deviceToken, deviceId, response, force);
  }
};

TEST(VekCommonLibTables, PrincipalAndStorageStatusesConvert) {
  struct PrincipalCase {
    int principal, read, save;
  } principals[] = {{0, 0, 0},     {1, 240, 240}, {2, 239, 239}, {3, 237, 237}, {4, 238, 238}, {5, 238, 238},
                    {6, 218, 242}, {7, 102, 102}, {8, 5, 5},     {9, 106, 106}, {10, 104, 104}, {11, 103, 103},
                    {12, 501, 501}, {-1, 501, 501}};
  for (const auto& k : principals) {
    EXPECT_EQ(VekCommonLib::PrincipalReadStatus(k.principal), k.read) << k.principal;
    EXPECT_EQ(VekCommonLib::PrincipalSaveStatus(k.principal), k.save) << k.principal;
  }
  struct StorageCase {
    int storage, set, get;
  } storages[] = {{0, 0, 0},     {1, 503, 503}, {2, 245, 503}, {3, 246, 503}, {4, 503, 503}, {5, 5, 503},
                  {6, 243, 503}, {7, 244, 503}, {8, 242, 242}, {9, 238, 238}, {10, 503, 503}, {-3, 503, 503}};
  for (const auto& k : storages) {
    EXPECT_EQ(VekCommonLib::SetProxyStorageStatus(k.storage), k.set) << k.storage;
    EXPECT_EQ(VekCommonLib::GetProxyStorageStatus(k.storage), k.get) << k.storage;
  }
  EXPECT_EQ(VekLibFactory::GetCommonLib(), VekCommonLib::GetInstance());
}

class FacadeIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = std::make_unique<KivoServices>(sandbox_.base(), sandbox_.root());
    services_->trustInThisProcess();
    HttpRequestMac::SetTrustedCAFile(services_->caFile());  // each test makes its own authority
    HttpClock::SetSecondLength(std::chrono::milliseconds(50));  // a request's 60 s time-out lasts 3 s
    TimedOutConnector::made = 0;
  }
  void TearDown() override {
    VekLibFactory::SetTyxConnectorMakerForTesting(nullptr);
    TyxConnector(std::make_unique<TyxConnectorConfig>()).ClearCaches();
    VekUCommands::ForceFileJobsForTesting(false);
    VekAppLib::ReInit();
    HttpClock::SetSecondLength(std::chrono::milliseconds(0));
    DeploymentConfig::Reset();
    ::unsetenv("TMPDIR");
    pages_.reset();
    services_.reset();
  }

  // Points the library at the stand-in (and the redirect origin at the page origin instance when
  // there is one) and configures it.
  void Configure(const std::string& locale = "en_US") {
    const std::string host = "127.0.0.1:" + std::to_string(services_->port());
    const std::string origin = pages_ ? pages_->base() : "https://127.0.0.1:9";
    const std::string file = sandbox_.base() + "/deployment.json";
    std::ofstream(file) << "{\"vekIdentityHost.production\":\"" << host << "\",\"vekWorkflowHost.production\":\""
                        << host << "\",\"vekRedirectOrigin\":\"" << origin
                        << "\",\"vekDefaultClientSecret\":\"kskt-deployed-secret\"}";
    ASSERT_TRUE(DeploymentConfig::Load(file));
    VekAppLib::ReInit();
    VekAppLibConfig config;
    config.appId = "KSKT";
    config.appVersion = "2.0";
    config.clientId = "KSKT1";
    config.clientSecret = "kskt-secret-value";
    config.scope = "openid,profile";
    config.environment = 5;
    ASSERT_TRUE(IsVekSuccess(Lib()->SetConfig(config).status));
    Lib()->SetAppRuntimeConfig(VekAppRuntimeConfig(locale, "Kskt", "2.0"));
  }
  void StartPages() {
    const std::string folder = sandbox_.base() + "/pages";
    ::mkdir(folder.c_str(), 0700);
    KivoServices::Options options;
    options.pages = true;
    pages_ = std::make_unique<KivoServices>(folder, sandbox_.root(), options);
  }
  static VekAppLib* Lib() { return VekAppLib::GetInstance(); }
  void Identity(const std::string& json) { ASSERT_TRUE(services_->postControl("/_control/identity", json)); }
  size_t Grants() const { return services_->requestsFor("/tyx/token/v1").size(); }
  std::string Log() const {
    std::string all;
    std::vector<std::string> names;
    FileSystemUtils::ListFiles(sandbox_.logFolder(), names);
    for (const std::string& name : names) {
      const std::string path = name.find('/') == std::string::npos ? sandbox_.logFolder() + "/" + name : name;
      all += SigninSandbox::Read(path);
    }
    return all;
  }
  // Stores a principal as a finished sign-in page would.
  void SignIn(const std::string& token) {
    const std::string origin = VekLibFactory::GetInstance()->GetRuntimeConfig()->GetRedirectOrigin();
    WorkflowResult result("signin", "i1", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW",
                          origin + "/?device_token=" + FormEncoded(token));
    ASSERT_EQ(Value(Lib()->ProcessAuthorizationResult(result).status), 0);
  }
  bool PrincipalStored() {
    int status = -1;
    auto principal = VekLibFactory::GetInstance()->CreateUserPrincipalManager()->GetUserPrincipal(status);
    return status == 0 && principal && !principal->GetDeviceToken().empty();
  }

  SigninSandbox sandbox_;
  kivo::test::FakeKeychain keychain_;
  std::unique_ptr<KivoServices> services_, pages_;
};

TEST_F(FacadeIdentityTest, UnconfiguredLibraryAnswersItsGuardStatuses) {
  VekAppLib::ReInit();
  VekAppLib* lib = Lib();
  const auto cached = lib->GetCachedVekProfile();
  EXPECT_EQ(Value(cached.status), 13);
  ASSERT_NE(cached.result, nullptr);
  EXPECT_EQ(Value(cached.result->GetProfileStatus()), 13);
  const auto latest = lib->GetLatestVekProfile(std::make_unique<WorkflowResult>("a", "b", "1", "t", "r"), 0,
                                               kProfileQuery);
  EXPECT_EQ(Value(latest.status), 13);
  ASSERT_NE(latest.result, nullptr);
  EXPECT_EQ(latest.result->GetResponseType(), 9);
  EXPECT_EQ(Value(latest.result->GetProfileResult()->GetProfileStatus()), 13);
  const auto token = lib->TyxAccessToken(true, false);
  EXPECT_EQ(Value(token.status), 2);
  EXPECT_EQ(token.result, nullptr);
  EXPECT_EQ(Value(lib->TyxCachedAccessToken().first), 2);
  EXPECT_EQ(Value(lib->TyxContinueToken("a", "b", "", "", "", false).status), 2);
  EXPECT_EQ(Value(lib->GetPrincipal().status), 2);
  const auto auth = lib->ProcessAuthorizationResult(WorkflowResult("a", "b", "1", "t", "r"));
  EXPECT_EQ(Value(auth.status), 2);
  EXPECT_EQ(auth.result, nullptr);
  EXPECT_EQ(Grants(), 0u);
  const std::string log = Log();
  for (const char* line : {"GetLatestVekProfile Status: Unhandled Error", "TyxAccessToken Status: Not Configured",
                           "ProcessAuthorizationResult Status: Not Configured"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(FacadeIdentityTest, ProviderWalkSignsInThroughTheFormAndAnswersTheProfile) {
  StartPages();
  Configure();
  // Nobody signed in: the sign-in page.
  auto first = Lib()->GetLatestVekProfile(nullptr, 0, kProfileSignIn);
  ASSERT_EQ(Value(first.status), 401);
  ASSERT_NE(first.result, nullptr);
  EXPECT_EQ(first.result->GetResponseType(), 0);
  const std::string workflowJson = first.result->GetProfileResult()->GetWorkflow();
  bool ok = false;
  auto workflow = WorkflowEntity::FromJsonString(workflowJson, ok);
  ASSERT_TRUE(ok && workflow) << workflowJson;
  EXPECT_EQ(workflow->GetType(), "EMBEDDED_BROWSER_AUTH_WORKFLOW");
  EXPECT_EQ(workflow->GetInterceptUrl(), pages_->base() + "/");
  ASSERT_NE(workflow->GetPostAuthWorkflow(), nullptr);
  EXPECT_EQ(workflow->GetPostAuthWorkflow()->GetEntryUrl(), "");
  EXPECT_EQ(workflow->GetInitialDimensions()->GetWidth(), 800);
  EXPECT_EQ(workflow->GetInitialDimensions()->GetHeight(), 600);
  const std::string entry = workflow->GetEntryUrl();
  const std::string identifier = VekLibFactory::GetInstance()->GetIdentifierForTyxInteraction(true);
  EXPECT_EQ(entry, services_->url("/tyx/authorize/v1") + "?client_id=KSKT1&response_type=device&device_id=" +
                       FormEncoded(identifier) + "&locale=en_US&redirect_uri=" + FormEncoded(pages_->base() + "/"));
  // Each answer is a new workflow instance.
  auto again = Lib()->GetLatestVekProfile(nullptr, 0, kProfileSignIn);
  EXPECT_NE(WorkflowEntity::FromJsonString(again.result->GetProfileResult()->GetWorkflow(), ok)->GetInstanceId(),
            workflow->GetInstanceId());
  EXPECT_EQ(Grants(), 0u);

  // The page: its form, submitted as a browser would, redirects under the redirect origin.
  const std::string curl = "curl -sS --cacert " + services_->caFile() + " ";
  const std::string page = Capture(curl + "'" + entry + "'");
  std::string form;
  const std::regex input("name=\"([a-z_]+)\" value=\"([^\"]*)\"");
  for (std::sregex_iterator it(page.begin(), page.end(), input), end; it != end; ++it) {
    form += (form.empty() ? "" : "&") + (*it)[1].str() + "=" + FormEncoded((*it)[2].str());
  }
  ASSERT_NE(form.find("redirect_uri="), std::string::npos) << page;
  const std::string location = Capture(curl + "-o /dev/null -w '%{redirect_url}' --data '" + form + "&outcome=device_token' " +
                                       services_->url("/tyx/authorize/v1"));
  ASSERT_EQ(location.rfind(pages_->base() + "/?device_token=", 0), 0u) << location;
  const std::string token = location.substr(location.find('=') + 1);

  // Handed back with the next query: the principal is stored and the profile answered.
  auto signedIn = Lib()->GetLatestVekProfile(
      std::make_unique<WorkflowResult>("signin", workflow->GetInstanceId(), "1", workflow->GetType(), location), 1,
      kProfileQuery);
  ASSERT_EQ(Value(signedIn.status), 0) << signedIn.result->GetProfileResult()->GetWorkflow();
  EXPECT_EQ(signedIn.result->GetResponseType(), 4);
  EXPECT_EQ(signedIn.result->GetProfileResult()->GetWorkflow(), "");
  EXPECT_EQ(ParseJson(signedIn.result->GetProfileResult()->GetProfile().GetUserProfile())["userId"], "form-user");
  auto principal = Lib()->GetPrincipal();
  ASSERT_EQ(Value(principal.status), 0);
  EXPECT_EQ(principal.result->userId, "form-user");
  EXPECT_EQ(principal.result->identifierForTyxInteraction, identifier);
  EXPECT_EQ(Lib()->GetInMemoryStorage()->GetPrincipal(), principal.result->deviceToken);

  // Later queries: initial while the sequence flag is 0, update afterwards; the profile is kept.
  struct Case {
    int sequence;
    int type;
  } cases[] = {{0, 1}, {1, 2}};
  for (const Case& k : cases) {
    auto answer = Lib()->GetLatestVekProfile(nullptr, k.sequence, kProfileQuery);
    EXPECT_EQ(Value(answer.status), 0);
    EXPECT_EQ(answer.result->GetResponseType(), k.type) << k.sequence;
  }
  auto cached = Lib()->GetCachedVekProfile();
  EXPECT_EQ(Value(cached.status), 0);
  EXPECT_EQ(ParseJson(cached.result->GetProfile().GetUserProfile())["userId"], "form-user");
  Lib()->SetAppRuntimeConfig(VekAppRuntimeConfig("fr_FR", "Kskt", "2.0"));
  EXPECT_EQ(Value(Lib()->GetCachedVekProfile().status), 406);

  // The library's own sign-out result.
  auto signOut = Lib()->GetLatestVekProfile(
      std::make_unique<WorkflowResult>("signout_user", "signout_user", "1", "MOCKED_WORKFLOW",
                                       "vek_lib://workflow_result?trigger_code=signout_menu_click"),
      1, kProfileQuery);
  EXPECT_EQ(Value(signOut.status), 0);
  EXPECT_EQ(signOut.result->GetResponseType(), 5);
  EXPECT_EQ(signOut.result->GetProfileResult()->GetProfile().GetUserProfile(), "{}");

  // The identity service was asked for a token once, the profile once per uncached answer.
  EXPECT_EQ(Grants(), 1u);
  const std::string log = Log();
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find(principal.result->deviceToken), std::string::npos);
  EXPECT_NE(log.find("GetLatestVekProfile Status: Workflow Required"), std::string::npos);
  EXPECT_NE(log.find("TyxAccessTokenInternal - returned with VekStatusCode:0"), std::string::npos);
}

TEST_F(FacadeIdentityTest, RefusedDeviceTokenSignsOutLocallyAndJumpsAreShown) {
  Configure();
  struct Case {
    const char* grant;
    int status;       // of the forced access token
    bool signedOut;   // principal, OS user id and caches gone
    bool tokenKept;   // the answer's text is handed out
  } cases[] = {{"password_changed", 220, true, false}, {"access_denied", 220, true, false}, {"jump", 317, false, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.grant);
    SignIn(DeviceToken("KSKT-r"));
    ASSERT_EQ(Value(Lib()->TyxAccessToken(false, false).status), 0);
    Lib()->GetInMemoryStorage()->SetPrincipal("session");
    ASSERT_TRUE(keychain_.Has(0, StorageManager::kOSUserGuidService, StorageManager::kOSUserGuidAccount));
    Identity(std::string("{\"grant\": \"") + k.grant + "\"}");
    auto token = Lib()->TyxAccessToken(true, false);
    EXPECT_EQ(Value(token.status), k.status);
    ASSERT_NE(token.result, nullptr);
    EXPECT_EQ(token.result->accessTokenResponse.find("\"jump\"") != std::string::npos, k.tokenKept)
        << token.result->accessTokenResponse;
    EXPECT_EQ(PrincipalStored(), !k.signedOut);
    EXPECT_EQ(keychain_.Has(0, StorageManager::kOSUserGuidService, StorageManager::kOSUserGuidAccount), !k.signedOut);
    EXPECT_EQ(Lib()->GetInMemoryStorage()->GetPrincipal().empty(), k.signedOut);
    EXPECT_EQ(Value(Lib()->GetPrincipal().status), k.signedOut ? 218 : 0);

    // The provider's answer: the sign-in page after a sign-out, the jump page otherwise.
    auto answer = Lib()->GetLatestVekProfile(nullptr, 1, kProfileQuery);
    EXPECT_EQ(Value(answer.status), 401);
    EXPECT_EQ(answer.result->GetResponseType(), 0);
    bool ok = false;
    auto workflow = WorkflowEntity::FromJsonString(answer.result->GetProfileResult()->GetWorkflow(), ok);
    ASSERT_TRUE(ok && workflow);
    if (k.signedOut) {
      EXPECT_EQ(workflow->GetType(), "EMBEDDED_BROWSER_AUTH_WORKFLOW");
    } else {
      EXPECT_EQ(workflow->GetId(), "jump_url_handling_required");
      EXPECT_EQ(workflow->GetEntryUrl().rfind(services_->url("/tyx/jump/"), 0), 0u) << workflow->GetEntryUrl();
    }
    Identity("{}");
    Lib()->HandleTokenInvalidation();
  }
  EXPECT_EQ(Log().find("eyJ"), std::string::npos);  // no token text in the log
}

// A profile answer that carries no profile (an unusual code the transport passes as success, or 200
// without a body) is the profile request's error, as 500 is: the kept profile stays what it was.
// A profile answer that brings no profile of the signed-in user (an error code, no body, a captive
// portal's page, JSON without a user, another user's profile) fails: nothing of it is handed out,
// kept or cached, and the profile kept before stays.
TEST_F(FacadeIdentityTest, ProfileAnswersWithoutAProfileFailAndKeepTheKeptProfile) {
  Configure();
  SignIn(DeviceToken("KSKT-k"));
  auto first = Lib()->GetLatestVekProfile(nullptr, 0, kProfileQuery);
  ASSERT_EQ(Value(first.status), 0);
  const std::string kept = first.result->GetProfileResult()->GetProfile().GetUserProfile();
  ASSERT_EQ(ParseJson(kept)["userId"].asString(), "KSKT-k");
  const int serverError = Value(VekCommonLib::ToVekStatusCode(42));
  struct Case {
    const char* name;
    int status;
    const char* body;
  } cases[] = {{"500", 500, "x"}, {"511", 511, "x"}, {"302 without Location", 302, "x"},
               {"599", 599, "x"}, {"422", 422, "{\"userId\":\"KSKT-other\"}"}, {"200 without a body", 200, ""},
               {"200 with a page", 200, "<html>network login</html>"}, {"200 with an empty object", 200, "{}"},
               {"200 with an array", 200, "[]"}, {"200 with an empty user", 200, "{\"userId\":\"\"}"},
               {"200 with another user's profile", 200,
                "{\"userId\":\"KSKT-other\",\"email\":\"o@example.invalid\"}"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new process: nothing cached in memory, the profile kept from before.
    TyxConnector(std::make_unique<TyxConnectorConfig>()).ClearCaches();
    Json::Value answers;
    Json::Value& answer = answers["answers"][0];
    answer["path"] = "/tyx/profile/v1";
    answer["status"] = k.status;
    answer["body"] = k.body;
    answer["times"] = 0;
    answer["headers"]["Cache-Control"] = "no-store";
    Identity(answers.toStyledString());
    for (GetProfileType type : {kProfileQuery, kProfileRefresh}) {
      auto latest = Lib()->GetLatestVekProfile(nullptr, 1, type);
      EXPECT_EQ(Value(latest.status), serverError);
      EXPECT_EQ(latest.result->GetResponseType(), 9);
      EXPECT_EQ(latest.result->GetProfileResult()->GetProfile().GetUserProfile(), "");
    }
    auto cached = Lib()->GetCachedVekProfile();
    EXPECT_EQ(Value(cached.status), 0);
    EXPECT_EQ(cached.result->GetProfile().GetUserProfile(), kept);
  }
  // Another user's profile that the service marks as cacheable is not served from the cache either:
  // once the service answers with the user's own profile again, the next query gets it.
  TyxConnector(std::make_unique<TyxConnectorConfig>()).ClearCaches();
  Identity(R"({"answers":[{"path":"/tyx/profile/v1","status":200,"times":1,)"
           R"("body":"{\"userId\":\"KSKT-other\"}","headers":{"Cache-Control":"max-age=600"}}]})");
  EXPECT_EQ(Value(Lib()->GetLatestVekProfile(nullptr, 1, kProfileQuery).status), serverError);
  auto again = Lib()->GetLatestVekProfile(nullptr, 1, kProfileQuery);
  EXPECT_EQ(Value(again.status), 0);
  EXPECT_EQ(ParseJson(again.result->GetProfileResult()->GetProfile().GetUserProfile())["userId"], "KSKT-k");
  Identity("{}");
}

// After a local sign-out the next user to sign in never sees the previous user's kept profile: the
// sign-out drops it with the identifier it was kept under, and a kept profile of another user than
// the principal's is never served.
TEST_F(FacadeIdentityTest, NextUserAfterASignOutNeverGetsThePreviousUsersProfile) {
  Configure();
  auto manager = VekLibFactory::GetInstance()->CreateUserPrincipalManager();
  auto principal = [&manager] {
    int status = -1;
    auto stored = manager->GetUserPrincipal(status);
    return status == 0 && stored ? std::make_pair(stored->GetUserId(), stored->GetIdentifierForTyxInteraction())
                                 : std::make_pair(std::string("(none)"), std::string());
  };
  SignIn(DeviceToken("KSKT-A"));
  const auto [userA, identifierA] = principal();
  ASSERT_EQ(userA, "KSKT-A");
  auto first = Lib()->GetLatestVekProfile(nullptr, 0, kProfileQuery);
  ASSERT_EQ(Value(first.status), 0);
  ASSERT_EQ(ParseJson(Lib()->GetCachedVekProfile().result->GetProfile().GetUserProfile())["userId"], "KSKT-A");

  Lib()->HandleTokenInvalidation();

  // B signs in in the same process; B's first profile fetch fails.
  SignIn(DeviceToken("KSKT-B"));
  const auto [userB, identifierB] = principal();
  EXPECT_EQ(userB, "KSKT-B");
  EXPECT_FALSE(identifierB.empty());
  EXPECT_NE(identifierB, identifierA);
  Identity(R"({"answers":[{"path":"/tyx/profile/v1","status":500,"body":"{\"error\":\"server_error\"}",)"
           R"("headers":{"Cache-Control":"no-store"},"times":0}]})");
  EXPECT_NE(Value(Lib()->GetLatestVekProfile(nullptr, 1, kProfileQuery).status), 0);
  auto cached = Lib()->GetCachedVekProfile();
  EXPECT_EQ(Value(cached.status), 207);
  EXPECT_EQ(cached.result->GetProfile().GetUserProfile().find("KSKT-A"), std::string::npos);

  // A kept profile that names another user than the principal's is dropped, not served.
  ASSERT_EQ(manager->SaveUserProfileInfo(R"({"locale":"en_US","userProfile":"{\"userId\":\"KSKT-A\"}"})",
                                         identifierB),
            0);
  cached = Lib()->GetCachedVekProfile();
  EXPECT_EQ(Value(cached.status), 207);
  EXPECT_EQ(cached.result->GetProfile().GetUserProfile().find("KSKT-A"), std::string::npos);
  std::string kept;
  EXPECT_NE(manager->GetUserProfileInfo(kept), 0);
  // B's own kept profile is served.
  ASSERT_EQ(manager->SaveUserProfileInfo(R"({"locale":"en_US","userProfile":"{\"userId\":\"KSKT-B\"}"})",
                                         identifierB),
            0);
  cached = Lib()->GetCachedVekProfile();
  EXPECT_EQ(Value(cached.status), 0);
  EXPECT_EQ(ParseJson(cached.result->GetProfile().GetUserProfile())["userId"], "KSKT-B");
  Identity("{}");
}

// A local sign-out, another user's sign-in, or the principal removed behind the library's back (as
// another process does) while a profile request is out wins: the request answers as signed out, keeps
// nothing and does not put the earlier user back as the session's principal. The next request serves
// the user signed in then.
TEST_F(FacadeIdentityTest, ASignOutDuringAProfileRequestIsNotUndoneByIt) {
  Configure();
  auto manager = VekLibFactory::GetInstance()->CreateUserPrincipalManager();
  struct Case {
    const char* name;
    bool signOut;      // through the library, else the stored principal and profile go behind its back
    const char* next;  // who signs in after it, if anyone
  } cases[] = {{"local sign-out", true, nullptr},
               {"another user signs in", true, "KSKT-B"},
               {"the principal removed elsewhere", false, nullptr}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SignIn(DeviceToken("KSKT-A"));
    ASSERT_EQ(Value(Lib()->GetLatestVekProfile(nullptr, 0, kProfileQuery).status), 0);
    const std::string sessionA = Lib()->GetInMemoryStorage()->GetPrincipal();
    ASSERT_FALSE(sessionA.empty());

    VekLibFactory::SetTyxConnectorMakerForTesting([](std::unique_ptr<TyxConnectorConfig> config) {
      return std::make_unique<InterruptedProfileConnector>(std::move(config));
    });
    InterruptedProfileConnector::during = [this, &k, &manager] {
      if (k.signOut) {
        Lib()->HandleTokenInvalidation();
      } else {
        UserPrincipalDao().DeleteUserPrincipal();
        manager->RemoveUserProfileInfo();
        Lib()->GetInMemoryStorage()->Flush();
      }
      if (k.next != nullptr) SignIn(DeviceToken(k.next));
    };
    auto latest = Lib()->GetLatestVekProfile(nullptr, 1, kProfileRefresh);
    VekLibFactory::SetTyxConnectorMakerForTesting(nullptr);
    ASSERT_EQ(InterruptedProfileConnector::during, nullptr);
    EXPECT_EQ(Value(latest.status), 401);
    EXPECT_EQ(latest.result->GetResponseType(), 0);
    EXPECT_EQ(latest.result->GetProfileResult()->GetProfile().GetUserProfile(), "");
    EXPECT_FALSE(latest.result->GetProfileResult()->GetWorkflow().empty());
    EXPECT_NE(Lib()->GetInMemoryStorage()->GetPrincipal(), sessionA);
    EXPECT_EQ(PrincipalStored(), k.next != nullptr);
    std::string kept;
    if (manager->GetUserProfileInfo(kept) == 0) {
      EXPECT_EQ(kept.find("KSKT-A"), std::string::npos);
    }

    if (k.next != nullptr) {
      auto next = Lib()->GetLatestVekProfile(nullptr, 1, kProfileQuery);
      ASSERT_EQ(Value(next.status), 0);
      EXPECT_EQ(ParseJson(next.result->GetProfileResult()->GetProfile().GetUserProfile())["userId"], k.next);
      EXPECT_EQ(ParseJson(Lib()->GetCachedVekProfile().result->GetProfile().GetUserProfile())["userId"], k.next);
      EXPECT_FALSE(Lib()->GetInMemoryStorage()->GetPrincipal().empty());
      EXPECT_NE(Lib()->GetInMemoryStorage()->GetPrincipal(), sessionA);
      Lib()->HandleTokenInvalidation();
    }
  }
}

// A profile request made while a user signs in, once the new principal is stored and before the
// sign-in has returned (the helper is still being told the identity), serves that user: it is no request
// out for an earlier principal, so the sign-in does not turn it into a sign-in page.
TEST_F(FacadeIdentityTest, AProfileRequestDuringTheSignInServesTheUserSigningIn) {
  Configure();
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread request;
  APIStatusResult<GetVekProfileResultInternal> latest{std::error_code(-1, std::generic_category()), nullptr};
  // The request is held after the service answered its profile until the sign-in has returned.
  InterruptedProfileConnector::during = [&] {
    reached.set_value();
    released.wait_for(std::chrono::seconds(20));
  };
  InterruptedSignInConnector::duringSignIn = [&] {
    request = std::thread([&] { latest = Lib()->GetLatestVekProfile(nullptr, 1, kProfileRefresh); });
    reached.get_future().wait_for(std::chrono::seconds(20));
  };
  VekLibFactory::SetTyxConnectorMakerForTesting([](std::unique_ptr<TyxConnectorConfig> config) {
    return std::make_unique<InterruptedSignInConnector>(std::move(config));
  });
  SignIn(DeviceToken("KSKT-B"));
  const bool requestStarted = InterruptedSignInConnector::duringSignIn == nullptr;
  release.set_value();
  if (request.joinable()) request.join();
  VekLibFactory::SetTyxConnectorMakerForTesting(nullptr);
  InterruptedSignInConnector::duringSignIn = nullptr;
  InterruptedProfileConnector::during = nullptr;
  ASSERT_TRUE(requestStarted) << "the sign-in's token fetch was not reached";

  EXPECT_TRUE(PrincipalStored());
  ASSERT_EQ(Value(latest.status), 0);
  EXPECT_EQ(latest.result->GetResponseType(), 2);
  EXPECT_EQ(ParseJson(latest.result->GetProfileResult()->GetProfile().GetUserProfile())["userId"], "KSKT-B");
  EXPECT_FALSE(Lib()->GetInMemoryStorage()->GetPrincipal().empty());
  EXPECT_EQ(ParseJson(Lib()->GetCachedVekProfile().result->GetProfile().GetUserProfile())["userId"], "KSKT-B");
  EXPECT_EQ(Value(Lib()->GetLatestVekProfile(nullptr, 1, kProfileQuery).status), 0);
  Lib()->HandleTokenInvalidation();
}

TEST_F(FacadeIdentityTest, TimedOutAndFailedRequestsEmptyTheTokenText) {
  Configure();
  SignIn(DeviceToken("KSKT-t"));
  const size_t grants = Grants();  // the helper's identity update may have asked for one
  VekLibFactory::SetTyxConnectorMakerForTesting([](std::unique_ptr<TyxConnectorConfig> config) {
    return std::make_unique<TimedOutConnector>(std::move(config));
  });
  auto token = Lib()->TyxAccessToken(true, false);
  EXPECT_EQ(Value(token.status), 106);
  ASSERT_NE(token.result, nullptr);
  EXPECT_EQ(token.result->accessTokenResponse, "");
  EXPECT_TRUE(PrincipalStored());
  auto answer = Lib()->GetLatestVekProfile(nullptr, 1, kProfileQuery);
  EXPECT_EQ(Value(answer.status), 106);
  EXPECT_EQ(answer.result->GetResponseType(), 9);
  auto jump = Lib()->TyxContinueToken("at-1", "KSKT2", "", "", "", false);
  EXPECT_EQ(Value(jump.status), 106);
  EXPECT_EQ(jump.result, nullptr);
  // A continue token without an access token or a target client asks for no connector.
  const int made = TimedOutConnector::made;
  for (const auto& [access, client] : std::vector<std::pair<std::string, std::string>>{{"", "KSKT2"}, {"at-1", ""}}) {
    auto refused = Lib()->TyxContinueToken(access, client, "", "", "", false);
    EXPECT_EQ(Value(refused.status), 5);
    EXPECT_EQ(refused.result, nullptr);
  }
  EXPECT_EQ(TimedOutConnector::made, made);
  EXPECT_NE(Log().find("TyxAccessTokenInternal Error in fetching Access Token"), std::string::npos);
  EXPECT_EQ(Grants(), grants);
}

TEST_F(FacadeIdentityTest, CachedAndContinueTokens) {
  Configure();
  auto none = Lib()->TyxCachedAccessToken();
  EXPECT_EQ(Value(none.first), 503);
  EXPECT_EQ(none.second, "");
  EXPECT_NE(Log().find("TyxCachedAccessToken - Cached access token fetch status: TYXConnectorStatus:42"),
            std::string::npos);
  SignIn(DeviceToken("KSKT-c"));
  auto fetched = Lib()->TyxAccessToken(true, false);
  ASSERT_EQ(Value(fetched.status), 0);
  const std::string access = ParseJson(fetched.result->accessTokenResponse)["access_token"].asString();
  auto cached = Lib()->TyxCachedAccessToken();
  EXPECT_EQ(Value(cached.first), 0);
  EXPECT_EQ(cached.second, access);
  // A second access token comes from the cache.
  const size_t grants = Grants();
  EXPECT_EQ(Value(Lib()->TyxAccessToken(false, false).status), 0);
  EXPECT_EQ(Grants(), grants);
  // After a local sign-out nothing is cached.
  Lib()->HandleTokenInvalidation();
  EXPECT_EQ(Value(Lib()->TyxCachedAccessToken().first), 503);
  SignIn(DeviceToken("KSKT-c"));

  auto jump = Lib()->TyxContinueToken(access, "KSKT2", "https://127.0.0.1:9/after", "openid", "token", false);
  ASSERT_EQ(Value(jump.status), 0);
  ASSERT_NE(jump.result, nullptr);
  EXPECT_EQ(ParseJson(jump.result->continueTokenResponse)["jump"].asString().rfind(services_->url("/tyx/jump/"), 0), 0u);
  const auto request = services_->requestsFor("/tyx/jumptoken/v1").at(0);
  EXPECT_NE(request.body.find("target_scope=openid"), std::string::npos) << request.body;
  EXPECT_NE(request.body.find("target_redirect_uri=https%3a%2f%2f127.0.0.1%3a9%2fafter"), std::string::npos)
      << request.body;
  auto refused = Lib()->TyxContinueToken("at-unknown", "KSKT2", "", "", "", false);
  EXPECT_EQ(Value(refused.status), 104);
  EXPECT_EQ(refused.result, nullptr);
  EXPECT_EQ(Log().find(access), std::string::npos);
}

TEST_F(FacadeIdentityTest, PrincipalAndAuthorizationResults) {
  Configure();
  auto nobody = Lib()->GetPrincipal();
  EXPECT_EQ(Value(nobody.status), 218);
  EXPECT_EQ(nobody.result, nullptr);

  const std::string origin = "https://127.0.0.1:9";
  const std::string token = DeviceToken("KSKT-a");
  struct Case {
    std::string response;
    int status;
  } cases[] = {
      {"https://elsewhere.test/?device_token=" + token, 236},  // not at the redirect origin
      // A hostile page's address that only names the origin, or a longer host or port behind it.
      {"https://elsewhere.test/?x=" + origin + "&device_token=" + token, 236},
      {"https://elsewhere.test/" + origin + "/?device_token=" + token, 236},
      {origin + "0/?device_token=" + token, 236},
      {origin + ".elsewhere.test/?device_token=" + token, 236},
      {origin + "@elsewhere.test/?device_token=" + token, 236},
      {origin + "/?error=access_denied", 236},
      {origin + "/?state=1", 236},
      {"", 236},
      {origin + "/?device_token=" + token, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.response);
    auto result = Lib()->ProcessAuthorizationResult(WorkflowResult("signin", "i", "1", "t", k.response));
    EXPECT_EQ(Value(result.status), k.status);
    ASSERT_NE(result.result, nullptr);
    EXPECT_EQ(PrincipalStored(), k.status == 0);
  }
  auto principal = Lib()->GetPrincipal();
  ASSERT_EQ(Value(principal.status), 0);
  EXPECT_EQ(principal.result->deviceToken, token);
  EXPECT_EQ(principal.result->userId, "KSKT-a");
  EXPECT_TRUE(keychain_.Has(0, StorageManager::kOSUserGuidService, StorageManager::kOSUserGuidAccount));
  EXPECT_EQ(Log().find(token), std::string::npos);

  // A stored principal that does not read: the read column of the table everywhere.
  keychain_.Put(0, StorageManager::PrincipalServiceName(5), StorageManager::kPrincipalAccount, "not a record");
  const int unusable = VekCommonLib::PrincipalReadStatus(3);
  auto unread = Lib()->GetPrincipal();
  EXPECT_EQ(Value(unread.status), unusable);
  ASSERT_NE(unread.result, nullptr);
  EXPECT_EQ(unread.result->deviceToken, "");
  auto access = Lib()->TyxAccessToken(true, false);
  EXPECT_EQ(Value(access.status), unusable);
  ASSERT_NE(access.result, nullptr);
  EXPECT_EQ(access.result->accessTokenResponse, "");
  auto profile = Lib()->GetLatestVekProfile(nullptr, 1, kProfileQuery);
  EXPECT_EQ(Value(profile.status), unusable);
  EXPECT_EQ(profile.result->GetResponseType(), 9);
}

TEST_F(FacadeIdentityTest, ProxyCredentialsReachTheHelperWithoutALeftOverJob) {
  Configure();
  kivo::test::HelperStandIn helper;
  const std::string temp = sandbox_.base() + "/tmp";
  ::mkdir(temp.c_str(), 0700);
  ::setenv("TMPDIR", temp.c_str(), 1);
  StorageManager::ClearProxyCredentials();
  auto nothing = Lib()->GetProxyCredentials();
  EXPECT_EQ(Value(nothing.status), 242);
  EXPECT_EQ(nothing.result, nullptr);

  keychain_.Script("Create", {-67594});
  EXPECT_EQ(Value(Lib()->SetProxyCredentials("proxy-user", "pw-first", true)), 245);

  // Persisted through a job file (forced here): the helper gets the pair, the file is gone.
  VekUCommands::ForceFileJobsForTesting(true);
  const std::string password = "kv-pr0xy-secret";
  EXPECT_EQ(Value(Lib()->SetProxyCredentials("proxy-user", password, true)), 0);
  // The helper runs on its own: wait for its two jobs and for the job file to go.
  auto helperLog = [&helper] {
    std::string all;
    for (const std::string& line : helper.log()) all += line + "\n";
    return all;
  };
  auto leftOver = [&temp] {
    std::vector<std::string> names;
    FileSystemUtils::ListFiles(temp, names);
    return names;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((helper.log().size() < 2 || !leftOver().empty()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(helperLog().find("mode=proxycredentials"), std::string::npos) << helperLog();
  EXPECT_NE(helperLog().find(kivo::test::Sha256Hex(password)), std::string::npos) << helperLog();
  EXPECT_NE(helperLog().find("filepath=" + temp + "/"), std::string::npos) << helperLog();
  EXPECT_TRUE(leftOver().empty());
  auto stored = Lib()->GetProxyCredentials();
  ASSERT_EQ(Value(stored.status), 0);
  ASSERT_NE(stored.result, nullptr);
  EXPECT_EQ(stored.result->proxyUserName, "proxy-user");
  EXPECT_EQ(stored.result->proxyPassword, password);
  const std::string log = Log();
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_NE(log.find("SetProxyCredentials - returned with : SecureStorageStatus:2 & VekStatusCode:245"),
            std::string::npos);
}

}  // namespace
