// The library's usage events and their ingest manager: the JSON of each kind, the storage tables and
// filter, the queue bound, batches and their waits, the intake's answers, the settings file, and the
// worker's wake-ups and shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "platform/DeploymentConfig.h"
#include "signin/foundation/http/HttpRequest.h"
#include "signin/foundation/http/HttpRequestMac.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/services/TyxConnector.h"
#include "signin/services/UserPrincipal.h"
#include "signin/services/VekIngestEvent.h"
#include "signin/services/VekIngestManager.h"
#include "signin/services/VekLibFactory.h"
#include "support/FakeKeychain.h"
#include "support/KivoServices.h"
#include "support/SigninSandbox.h"

using namespace zubro::vek::internal;
using zubro::vek::APIStatusResult;
using zubro::vek::GetVekProfileResult;
using zubro::vek::VekProfile;
using kivo::test::SigninSandbox;

namespace {

template <typename Predicate>
bool Eventually(Predicate done, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  r->parse(text.data(), text.data() + text.size(), &v, nullptr);
  return v;
}

Json::Value Written(VekIngestEvent& event) {
  Json::Value out(Json::objectValue);
  WriteIngestEvent(event, out);
  return out;
}

// Every member value of an event, numbers included, is a non-empty text.
void ExpectAllTexts(const Json::Value& event) {
  for (const auto& name : event.getMemberNames()) {
    if (name == "data") {
      ExpectAllTexts(event[name]);
      continue;
    }
    EXPECT_TRUE(event[name].isString() && !event[name].asString().empty()) << name;
  }
}

APIStatusResult<GetVekProfileResult> ProfileResult(int status, int profileStatus, int mode, const std::string& user) {
  APIStatusResult<GetVekProfileResult> result;
  result.status = std::error_code(status, std::generic_category());
  VekProfile profile(user);
  profile.SetOperatingMode(mode);
  result.result = std::make_shared<GetVekProfileResult>("", profile,
                                                       std::error_code(profileStatus, std::generic_category()));
  return result;
}

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override { VekIngestManager::SetSecondLengthForTesting(std::chrono::milliseconds(1)); }
  void TearDown() override {
    VekIngestManager::Shutdown();
    VekIngestManager::HoldWorkerForTesting(false);
    SwitchServiceBackOn();
    VekIngestManager::SetSecondLengthForTesting(std::chrono::milliseconds(0));
    DeploymentConfig::Reset();
  }
  // The settings' switch that keeps the service off is process-wide, and only a settings file read
  // by a start sets it: a test that switched the service off leaves it on for the next test in this
  // process, through a start that reads settings which leave it on.
  void SwitchServiceBackOn() {
    std::string folder;
    if (OSUtils::GetUserDataFolderPath(folder) != 0) return;
    const std::string settings = folder + "/VekClient_Ingest.vekconfig";
    ::unlink(settings.c_str());
    SigninSandbox::Write(settings, "{}");
    StartIngest(1);
    VekIngestManager::Shutdown();
    ::unlink(settings.c_str());
  }
  void Configure(const std::string& scope = "openid,profile") {
    VekLibFactory::GetInstance()->SetRuntimeConfig(std::make_unique<VekRuntimeConfig>(
        "KSKT1", "kskt-secret", scope, "KSKT", "2.0", "", "1.27.0.12", "MAC", "10.15.7", 5));
  }
  // A running service whose worker takes nothing from the queue.
  void StartHeld(int mode = 1) {
    VekIngestManager::HoldWorkerForTesting(true);
    StartIngest(mode);
    ASSERT_TRUE(Eventually([] { return VekIngestManager::IsRunning(); }));
  }
  std::vector<Json::Value> Queued() {
    std::vector<Json::Value> out;
    for (auto& e : VekIngestManager::QueuedEvents()) out.push_back(Written(*e));
    return out;
  }
  std::string Log() const { return SigninSandbox::Read(sandbox_.defaultLog()); }

  SigninSandbox sandbox_;
  kivo::test::FakeKeychain keychain_;
};

TEST_F(IngestTest, EachKindWritesItsMembers) {
  Configure();
  VekLibFactory::GetInstance()->SetAppRuntimeConfig(std::make_unique<zubro::vek::VekAppRuntimeConfig>("fr_FR", "A", "1"));
  StartHeld();
  SendNetworkIngestEvent(8, "KSKT9", "a,b", 301, 400, 12, "/tyx/token/v1", "dbg-1");
  SendWorkflowIngestEvent(12,
                          R"({"id":"wf1","type":"error","entryUrl":"https://e","interceptUrl":"https://i",
                              "initialDimensions":{"width":800,"height":600},"minDimensions":{"width":400,"height":300}})",
                          ProfileResult(0, 407, 5, ""));
  SendProfileIngestEvent(2, ProfileResult(17, 408, 5, ""), 6);
  SendStorageItemIngestEvent("Password", 4, "-61");
  const auto events = Queued();
  ASSERT_EQ(events.size(), 4u);
  const std::string session = VekLibFactory::GetInstance()->GetSessionId();
  for (const auto& e : events) {
    ExpectAllTexts(e);
    EXPECT_EQ(e["project"], "qorvn-ipx-harbour");
    EXPECT_EQ(e["ingesttype"], "pellura");
    EXPECT_EQ(e["environment"], "prod");
    EXPECT_EQ(e["data"]["source.platform"], "Mac-x86:64");
    EXPECT_EQ(e["data"]["event.language"], "fr_FR");
    EXPECT_EQ(e["data"]["event.session_guid"].asString(), session.substr(0, session.find('.')));
    EXPECT_EQ(e["data"]["source.name"], "KSKT");
    EXPECT_EQ(e["data"]["event.type"], "error");
  }
  const Json::Value& n = events[0]["data"];
  EXPECT_EQ(n["event.workflow"], "Network Access");
  EXPECT_EQ(n["event.subcategory"], "GetTyxAccessToken");
  EXPECT_EQ(n["event.subtype"], "response");
  EXPECT_EQ(n["source.client_id"], "KSKT9");
  EXPECT_EQ(n["user.service_code"], "a|b");
  EXPECT_EQ(n["vek.os_error_code"], "12");
  EXPECT_EQ(n["event.error_code"], "301");
  EXPECT_EQ(n["event.context_guid"], "dbg-1");
  EXPECT_EQ(n["vek.operating_mode"], "Named User");
  const Json::Value& w = events[1]["data"];
  EXPECT_EQ(w["content.size"], "Init:[800x600] Min:[400x300]");
  EXPECT_EQ(w["content.category"], "error");
  EXPECT_EQ(w["vek.destination_url"], "https://i");
  EXPECT_EQ(w["event.error_code"], "407");
  EXPECT_EQ(w["vek.operating_mode"], "Named User Education Lab");
  EXPECT_EQ(w["user.service_code"], "openid|profile");
  const Json::Value& p = events[2]["data"];
  EXPECT_EQ(p["event.workflow"], "Profile Notification");
  EXPECT_EQ(p["event.value"], "Inital");
  EXPECT_EQ(p["event.error_type"], "RESPONSE_SIGNOUT");
  EXPECT_EQ(p["content.status"], "17");
  EXPECT_EQ(p["event.error_code"], "408");
  const Json::Value& s = events[3]["data"];
  EXPECT_EQ(s["event.subcategory"], "DeleteProxyPassword");
  EXPECT_EQ(s["event.error_code"], "241");
  EXPECT_EQ(s["event.value"], "Proxy");
  EXPECT_EQ(s["content.category"], "Proxy");
  EXPECT_EQ(s["user.service_code"], "openid_profile");
  EXPECT_EQ(s["vek.os_error_code"], "-61");
  EXPECT_EQ(s["source.client_id"], "KSKT1");
}

TEST_F(IngestTest, StorageEventsFollowTheTablesAndTheFilter) {
  Configure();
  StartHeld();
  struct Case {
    std::function<void()> send;
    const char* subcategory;
    const char* code;
    const char* value;
  };
  const Case cases[] = {
      {[] { SendStorageItemIngestEvent("User DT", 2, "-1"); }, "GetPrincipal", "239", "Principal"},
      {[] { SendStorageItemIngestEvent("User DT", 6, "-1"); }, "StoragePrincipal", "219", "Principal"},
      {[] { SendStorageItemIngestEvent("Username", 3, "-1"); }, "SaveProxyUsername", "240", "Proxy"},
      {[] { SendStorageItemIngestEvent("User OS Info", 4, "-1"); }, "DeleteUserOsGuid", "241", "OsUserId"},
      {[] { SendStorageItemIngestEvent("User Profile", 1, "-1"); }, "StorageProfile", "242", "Keychain"},
      {[] { SendStorageItemIngestEvent("user dt", 2, "-1"); }, "StorageGenericError", "503", "Keychain"},
      {[] { SendStorageErrorIngestEvent(1, "-1"); }, "StorageCreateAccessFail", "503", "Keychain"},
      {[] { SendStorageErrorIngestEvent(6, "-1"); }, "StorageUnlockFail", "503", "Keychain"},
      {[] { SendStorageErrorIngestEvent(5, "-1"); }, "StorageGenericError", "239", "Keychain"},
      {[] { SendKeychainIngestEvent(3, "-1", 63); }, "ACLSetContents", "240", "Keychain"},
  };
  for (const Case& c : cases) c.send();
  // Duplicate item and item not found are never reported.
  SendStorageItemIngestEvent("Password", 2, "-25300");
  SendStorageErrorIngestEvent(5, "-25299");
  SendKeychainIngestEvent(5, "-25300", 65);
  const auto events = Queued();
  ASSERT_EQ(events.size(), std::size(cases));
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(cases[i].subcategory);
    EXPECT_EQ(events[i]["data"]["event.subcategory"], cases[i].subcategory);
    EXPECT_EQ(events[i]["data"]["event.error_code"], cases[i].code);
    EXPECT_EQ(events[i]["data"]["event.value"], cases[i].value);
  }
}

TEST_F(IngestTest, UnconfiguredAndUnmappedValues) {
  StartHeld();  // no runtime configuration
  SendConfiguredNetworkIngestEvent(70, 232, 500, 15, "", "");
  SendProfileIngestEvent(1, APIStatusResult<GetVekProfileResult>{}, 2);
  SendWorkflowIngestEvent(12, R"({"id":"w","maxDimensions":{"width":640,"height":480}})", {});
  SendWorkflowIngestEvent(12, R"({"id":"w2"})", {});
  SendWorkflowIngestEvent(12, "", {});          // no workflow: no event
  SendWorkflowIngestEvent(12, "[1,2]", {});     // not a workflow: no event
  const auto events = Queued();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["environment"], "unspecified");
  EXPECT_EQ(events[0]["data"]["event.subcategory"], "NotDefine");
  EXPECT_EQ(events[0]["data"]["source.name"], "EMPTY");
  EXPECT_EQ(events[0]["data"]["source.client_id"], "EMPTY");
  EXPECT_EQ(events[0]["data"]["env.api.name"], "EMPTY");
  EXPECT_EQ(events[1]["data"]["vek.operating_mode"], "Unknown");
  EXPECT_EQ(events[1]["data"]["event.error_code"], "0");
  EXPECT_EQ(events[1]["data"]["event.value"], "Subsequent");
  EXPECT_EQ(events[2]["data"]["content.size"], " Max:[640x480]");
  EXPECT_EQ(events[3]["data"]["content.size"], "EMPTY");
  // Queued() wrote the first event once more: one line each time.
  Queued();
  const std::string log = Log();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("Ingest Event SubType: 70 Mapping Not Found", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 2u);
  EXPECT_NE(log.find("GetEnvironmentStr : Error - Environment: 6 Mapping Not Found"), std::string::npos);
}

TEST(IngestErrorBody, MessagesFromRandomBodies) {
  std::mt19937 random(33);
  const char* values[] = {"\"kskt message\"", "17", "null", "[\"m\"]", "{}", "\"\""};
  for (int round = 0; round < 300; ++round) {
    const int shape = static_cast<int>(random() % 5);
    const int value = static_cast<int>(random() % 6);
    std::string body;
    std::string expected;
    switch (shape) {
      case 0:  // the expected shape
        body = std::string(R"({"other":1,"error-response":{"code":4,"message":)") + values[value] + "}}";
        if (value == 0) expected = "kskt message";
        break;
      case 1:  // "error-response" is not an object
        body = std::string(R"({"error-response":)") + values[value] + "}";
        break;
      case 2:  // no "message"
        body = R"({"error-response":{"msg":"x"}})";
        break;
      case 3:  // not an object at all
        body = std::string("[") + values[value] + "]";
        break;
      default:  // cut short
        body = std::string(R"({"error-response":{"message":)") + values[value];
        body.resize(random() % (body.size() + 1));
        break;
    }
    SCOPED_TRACE(body);
    EXPECT_EQ(VekIngestManager::ParseErrorResponseMessage(body), expected);
  }
}

TEST_F(IngestTest, UserIdComesFromTheLastReadableProfile) {
  VekIngestUserData* data = VekIngestUserData::GetInstance();
  data->UpdateFromProfile(ProfileResult(0, 0, 1, R"({"authId":"A-1"})"));
  EXPECT_EQ(data->GetAuthId(), "A-1");
  data->UpdateFromProfile(ProfileResult(0, 0, 1, "not json"));
  data->UpdateFromProfile(ProfileResult(0, 0, 1, ""));
  data->UpdateFromProfile(APIStatusResult<GetVekProfileResult>{});
  EXPECT_EQ(data->GetAuthId(), "A-1");
  data->UpdateFromProfile(ProfileResult(0, 0, 1, R"({"other":1})"));
  EXPECT_EQ(data->GetAuthId(), "");
}

// The profile's "accountType" is kept beside its "authId" and shown in every kind of event.
TEST_F(IngestTest, AccountTypeComesFromTheLastReadableProfileAndShowsInEveryEvent) {
  VekIngestUserData* data = VekIngestUserData::GetInstance();
  data->UpdateFromProfile(ProfileResult(0, 0, 1, R"({"authId":"A-2","accountType":"type-3"})"));
  EXPECT_EQ(data->GetAuthId(), "A-2");
  EXPECT_EQ(data->GetAccountType(), "type-3");
  data->UpdateFromProfile(ProfileResult(0, 0, 1, "not json"));
  data->UpdateFromProfile(APIStatusResult<GetVekProfileResult>{});
  data->UpdateFromProfile(ProfileResult(0, 0, 1, R"({"authId":"A-3","accountType":{"not":"text"}})"));
  EXPECT_EQ(data->GetAuthId(), "A-2") << "a profile that cannot be read changes neither";
  EXPECT_EQ(data->GetAccountType(), "type-3");

  Configure();
  StartHeld();
  SendNetworkIngestEvent(8, "KSKT9", "a,b", 301, 400, 12, "/tyx/token/v1", "dbg-1");
  SendProfileIngestEvent(2, ProfileResult(17, 408, 5, ""), 6);
  SendStorageItemIngestEvent("Password", 4, "-61");
  auto events = Queued();
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["data"]["user.account_type"], "type-3") << i;
    EXPECT_EQ(events[i]["data"]["event.user_guid"], "A-2") << i;
  }
  // The value when the event is written: a later profile without an account type.
  data->UpdateFromProfile(ProfileResult(0, 0, 1, R"({"authId":"A-4"})"));
  SendConfiguredNetworkIngestEvent(21, 232, 500, 15, "/e", "");
  events = Queued();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3]["data"]["user.account_type"], "EMPTY");
  EXPECT_EQ(events[3]["data"]["event.user_guid"], "A-4");
}

TEST_F(IngestTest, QueueKeepsTheNewest1001) {
  Configure();
  StartHeld();
  for (int i = 0; i < 1005; ++i) SendConfiguredNetworkIngestEvent(21, 232, 500, 15, "/e/" + std::to_string(i), "");
  const auto queued = VekIngestManager::QueuedEvents();
  ASSERT_EQ(queued.size(), 1001u);
  EXPECT_EQ(dynamic_cast<VekIngestNetworkEvent&>(*queued.front()).apiName, "/e/4");
  EXPECT_EQ(dynamic_cast<VekIngestNetworkEvent&>(*queued.back()).apiName, "/e/1004");
}

TEST_F(IngestTest, PrepareBatchDropsRepeatedPrincipalAndProxyEvents) {
  VekIngestManager* manager = VekIngestManager::GetInstance();
  auto storage = [](int subcategory) { return std::make_shared<VekIngestStorageEvent>(subcategory, 239, "-1"); };
  auto network = [](int subcategory) {
    return std::make_shared<VekIngestNetworkEvent>(subcategory, "", "", 0, 0, "", "");
  };
  std::vector<std::shared_ptr<VekIngestEvent>> batch = {storage(35), network(35)};
  EXPECT_TRUE(manager->PrepareBatch(batch));
  EXPECT_EQ(batch.size(), 2u);  // first GetPrincipal is kept
  batch = {storage(35), storage(36), network(35)};
  EXPECT_TRUE(manager->PrepareBatch(batch));
  ASSERT_EQ(batch.size(), 2u);  // the repeated GetPrincipal goes; network events never match
  EXPECT_EQ(batch[0]->subcategory, 36);
  batch = {storage(37), storage(35)};
  EXPECT_FALSE(manager->PrepareBatch(batch));
}

TEST_F(IngestTest, SettingsAndModesThatKeepTheServiceOff) {
  StartIngest(2);
  EXPECT_EQ(VekIngestManager::GetState(), kIngestOff);
  EXPECT_EQ(VekIngestManager::GetStateName(VekIngestManager::GetState()), "4");
  EXPECT_EQ(VekIngestUserData::GetInstance()->GetOperatingMode(), 2);
  EXPECT_EQ(Log().find("Ingest service is disabled"), std::string::npos);

  std::string folder;
  ASSERT_EQ(OSUtils::GetUserDataFolderPath(folder), 0);
  SigninSandbox::Write(folder + "/VekClient_Ingest.vekconfig", "not json");
  StartIngest(1);
  EXPECT_TRUE(Eventually([] { return VekIngestManager::IsRunning(); }));
  VekIngestManager::Shutdown();

  SigninSandbox::Write(folder + "/VekClient_Ingest.vekconfig", "{\"disableIngestService\": true}\xff garbage");
  StartIngest(5);
  EXPECT_EQ(VekIngestManager::GetState(), kIngestOff);
  EXPECT_FALSE(VekIngestManager::IsRunning());
  SendConfiguredNetworkIngestEvent(21, 232, 500, 15, "", "");
  EXPECT_EQ(VekIngestManager::QueueSize(), 0u);
  EXPECT_NE(Log().find("StartIngest :  Ingest service is disabled"), std::string::npos);
}

// Only a regular file is read as the settings file: a FIFO there does not hold the start, and a link
// there is not followed (the settings it leads to do not switch the service off).
TEST_F(IngestTest, SettingsFileThatIsNoRegularFileIsIgnored) {
  std::string folder;
  ASSERT_EQ(OSUtils::GetUserDataFolderPath(folder), 0);
  const std::string settings = folder + "/VekClient_Ingest.vekconfig";
  const std::string elsewhere = sandbox_.base() + "/disabling.vekconfig";
  SigninSandbox::Write(elsewhere, "{\"disableIngestService\": true}");
  struct Case {
    const char* what;
    std::function<int()> plant;
  };
  const Case cases[] = {
      {"a FIFO", [&] { return ::mkfifo(settings.c_str(), 0600); }},
      {"a link to settings that switch the service off", [&] { return ::symlink(elsewhere.c_str(), settings.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(settings.c_str());
    ASSERT_EQ(0, c.plant());
    auto started = std::async(std::launch::async, [] { StartIngest(1); });
    if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the start waits on the settings file";
      const int writer = ::open(settings.c_str(), O_WRONLY | O_NONBLOCK);  // lets the open end
      if (writer >= 0) ::close(writer);                                     // and the read see the end
      started.wait();
    }
    EXPECT_TRUE(Eventually([] { return VekIngestManager::IsRunning(); }));
    VekIngestManager::Shutdown();
  }
}

TEST_F(IngestTest, WorkerSwitchedOffWaitsInsteadOfSpinning) {
  StartIngest(1);
  ASSERT_TRUE(Eventually([] { return VekIngestManager::IsRunning(); }));
  StartIngest(7);  // another mode while the worker runs: state 4
  EXPECT_EQ(VekIngestManager::GetState(), kIngestOff);
  // The worker comes to rest in a wait for a change of state, and a wake-up without one (a test's
  // release of the hold wakes every waiter) leaves it there without another pass.
  ASSERT_TRUE(Eventually([] { return VekIngestManager::WorkerActivityForTesting() == VekIngestManager::kWorkerSwitchedOff; }));
  const uint64_t passes = VekIngestManager::WorkerPasses();
  VekIngestManager::HoldWorkerForTesting(false);
  EXPECT_EQ(VekIngestManager::WorkerActivityForTesting(), VekIngestManager::kWorkerSwitchedOff);
  EXPECT_EQ(VekIngestManager::WorkerPasses(), passes);
  VekIngestManager::Shutdown();  // and it still ends
  EXPECT_NE(Log().find("ProcessVekIngestEvents : Ingest Process - Finished"), std::string::npos);
}

// Against the intake stand-in.
class IngestServiceTest : public IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    services_ = std::make_unique<kivo::test::KivoServices>(sandbox_.base(), sandbox_.root());
    services_->trustInThisProcess();
    HttpRequestMac::SetTrustedCAFile(services_->caFile());  // each test makes its own authority
    HttpClock::SetSecondLength(std::chrono::milliseconds(5));
    const std::string host = "127.0.0.1:" + std::to_string(services_->port());
    DeploymentConfig::Set(DeploymentConfig::kVekIngestUrlProduction, host);
    DeploymentConfig::Set(DeploymentConfig::kVekTyxHostProduction, host);
    Configure();
  }
  void TearDown() override {
    IngestTest::TearDown();
    TyxConnector(std::make_unique<TyxConnectorConfig>()).ClearCaches();
    HttpClock::SetSecondLength(std::chrono::milliseconds(0));
    services_.reset();
  }
  std::vector<kivo::test::LoggedRequest> Posts() const { return services_->requestsFor("/ingest"); }
  static void Send(int count, const std::string& prefix = "/e/") {
    for (int i = 0; i < count; ++i) SendConfiguredNetworkIngestEvent(21, 232, 500, 15, prefix + std::to_string(i), "");
  }
  void Start() {
    StartIngest(1);
    ASSERT_TRUE(Eventually([] { return VekIngestManager::IsRunning(); }));
  }
  std::unique_ptr<kivo::test::KivoServices> services_;
};

TEST_F(IngestServiceTest, TenGoTogetherAndTheRestAfterAQuietWait) {
  DeploymentConfig::Set(DeploymentConfig::kVekIntakeAPIKey, "kskt-intake-key");
  // Every exchange here succeeds: the network time limits stay real ones, a hang guard only (a
  // slow machine or a sanitizer build must not turn a slow answer into a dropped batch).
  HttpClock::SetSecondLength(std::chrono::milliseconds(0));
  Start();
  // All eleven are queued before the worker looks: a slow sender (a loaded machine, a sanitizer
  // build) must not let its partial-batch wait run out after the first few.
  VekIngestManager::HoldWorkerForTesting(true);
  Send(11);
  VekIngestManager::HoldWorkerForTesting(false);
  ASSERT_TRUE(Eventually([&] { return Posts().size() == 1; }));
  const auto first = Posts()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.header("X-Api-Key"), "kskt-intake-key");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.header("Connection"), "close");
  EXPECT_EQ(first.header("User-Agent").rfind("Vek Client/1.27.0.12 (MAC/10.15.7)", 0), 0u);
  EXPECT_FALSE(first.hasHeader("Authorization"));  // no principal, no cached token
  const Json::Value body = Parse(first.body);
  ASSERT_EQ(body["events"].size(), 10u);
  EXPECT_EQ(body["events"][0]["project"], "kskt-intake-key");
  EXPECT_EQ(body["events"][9]["data"]["env.api.name"], "/e/9");
  // The eleventh goes once the worker has waited its full partial-batch time.
  ASSERT_TRUE(Eventually([&] { return Posts().size() == 2; }));
  EXPECT_EQ(Parse(Posts()[1].body)["events"].size(), 1u);
}

TEST_F(IngestServiceTest, BearerOnlyFromACachedToken) {
  // Every exchange here succeeds: the network time limits stay real ones, a hang guard only (a
  // slow machine or a sanitizer build must not turn a slow answer into a dropped batch).
  HttpClock::SetSecondLength(std::chrono::milliseconds(0));
  // A stored principal whose token the identity stand-in has issued (and the connector cached).
  std::string token;
  auto manager = VekLibFactory::GetInstance()->CreateUserPrincipalManager();
  ASSERT_EQ(manager->SaveUserPrincipal("eyJhbGciOiJub25lIn0.eyJ1c2VyX2lkIjoiS1NLVC11NyJ9.c2ln", "dev-7"), 0);
  Start();
  Send(10);
  ASSERT_TRUE(Eventually([&] { return Posts().size() == 1; }));
  EXPECT_EQ(Posts()[0].header("Authorization"), "Bearer ****");
}

TEST_F(IngestServiceTest, IntakeRefusalsAndFailuresDropTheBatch) {
  struct Case {
    const char* rule;
    const char* line;
  };
  const Case cases[] = {
      {R"({"prefix":"/ingest","status":400,"body":"{\"error-response\":{\"message\":\"kskt bad batch\"}}"})",
       "ProcessVekIngestEvents : Error - Ingest manager  ecounter server error."},
      {R"({"prefix":"/ingest","status":500})",
       "ProcessVekIngestEvents :  Ingest manager encountered HTTP request error. Retrying..."},
  };
  Start();
  const uint64_t before = VekIngestManager::PostedBatches();  // the count is the process's
  uint64_t expected = before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    ASSERT_TRUE(services_->setScenario(std::string(R"({"rules":[)") + c.rule + "]}"));
    Send(10);
    ++expected;
    // The batch is gone: the worker rests with nothing to send.
    ASSERT_TRUE(Eventually([&] {
      return VekIngestManager::PostedBatches() == expected &&
             VekIngestManager::WorkerActivityForTesting() == VekIngestManager::kWorkerIdle;
    }));
    EXPECT_NE(Log().find(c.line), std::string::npos);
  }
  // The message as error id, its blanks escaped (the id is not quoted).
  EXPECT_NE(Log().find("ErrorID=kskt\\x20bad\\x20batch Description"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Submit ingest event Failed. Response Error code: 400"), std::string::npos);
  EXPECT_EQ(VekIngestManager::PostedBatches(), before + 2);
  EXPECT_EQ(Posts().size(), 2u);  // nothing sent again
  EXPECT_EQ(VekIngestManager::ParseErrorResponseMessage(R"({"error-response":{"message":5}})"), "");
  EXPECT_EQ(VekIngestManager::ParseErrorResponseMessage("[]"), "");
}

TEST_F(IngestServiceTest, ShutdownDuringAPostWaitsForTheWorker) {
  // The intake holds the post for 1.5 s, well inside the request's time-out (60 of these 50 ms
  // seconds): the shutdown comes while it is in flight.
  HttpClock::SetSecondLength(std::chrono::milliseconds(50));
  ASSERT_TRUE(services_->setScenario(R"({"rules":[{"prefix":"/ingest","stallMs":1500}]})"));
  Start();
  const uint64_t before = VekIngestManager::PostedBatches();
  Send(10);
  ASSERT_TRUE(Eventually([] { return VekIngestManager::WorkerActivityForTesting() == VekIngestManager::kWorkerSending; }));
  EXPECT_EQ(VekIngestManager::QueueSize(), 0u);
  Send(5, "/late/");
  VekIngestManager::Shutdown();
  EXPECT_EQ(VekIngestManager::PostedBatches(), before + 1);  // the post in flight was finished
  const std::string log = Log();
  const size_t finished = log.find("ProcessVekIngestEvents : Ingest Process - Finished");
  ASSERT_NE(finished, std::string::npos);
  EXPECT_LT(finished, log.find("Shutdown :  Ingest manager shutdown."));
  EXPECT_NE(log.find("CleanEventQ : Cleared Ingest Event"), std::string::npos);
  EXPECT_EQ(VekIngestManager::QueueSize(), 0u);
  Send(3);  // dropped: nothing runs
  EXPECT_EQ(VekIngestManager::QueueSize(), 0u);
  // The stand-in logs a request once it has answered it; stopped, its log is whole.
  services_->stop();
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Parse(Posts()[0].body)["events"].size(), 10u);
}

TEST_F(IngestServiceTest, NoWakeUpIsLost) {
  // The idle wait is a real hour here: a lost wake-up would leave a batch unsent.
  VekIngestManager::SetSecondLengthForTesting(std::chrono::milliseconds(0));
  Start();
  const uint64_t before = VekIngestManager::PostedBatches();
  for (uint64_t round = 1; round <= 20; ++round) {
    std::thread a([] { Send(5, "/a/"); });
    std::thread b([] { Send(5, "/b/"); });
    a.join();
    b.join();
    ASSERT_TRUE(Eventually([&] { return VekIngestManager::PostedBatches() == before + round; })) << round;
  }
}

}  // namespace
