// The workflow service connector against the loopback workflow service: headers per operation, the
// answer table with its usage events, the request-id log line, and scripted transports for the
// outcomes a server cannot produce on demand (time-out, no request id, a failing transfer).
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/DeploymentConfig.h"
#include "signin/foundation/http/HttpRequest.h"
#include "signin/foundation/http/HttpRequestMac.h"
#include "signin/services/ROBWebAPIConnector.h"
#include "signin/services/VekIngestEvent.h"
#include "signin/services/VekIngestManager.h"
#include "signin/services/VekLibFactory.h"
#include "support/FakeKeychain.h"
#include "support/KivoServices.h"
#include "support/SigninSandbox.h"

using namespace zubro::vek::internal;
using kivo::test::KivoServices;
using kivo::test::LoggedRequest;
using kivo::test::SigninSandbox;

namespace {

// Polls until the condition holds: up to 500 tries with 10 ms between them, so about five seconds
// before it gives up. The result says whether the condition was met, and callers must assert on
// it.
template <typename F>
bool Eventually(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the final sleep, so a change during those last 10 ms still counts.
  return condition();
}

using Call = WorkflowApiStatus (ROBWebAPIConnector::*)(const std::string&, const std::string&, std::string&);

// One row per connector operation, so a test can loop over all four through a pointer to member
// instead of repeating itself.
struct Operation {
  const char* name;
  Call call;
  const char* path;
  // Returned when an outcome has no status shared by all operations. It differs per row, so a
  // mix-up between operations shows.
  WorkflowApiStatus failure;
  int subcategory;
};

const Operation kOperations[] = {
    {"error", &ROBWebAPIConnector::GetErrorWorkflow, "/v1/workflow/error_notification", 9, 21},
    {"manage", &ROBWebAPIConnector::GetManageAccountWorkflow, "/v1/workflow/manage_account", 10, 22},
    {"alternate", &ROBWebAPIConnector::GetAlternateUserWorkflow, "/v1/workflow/auth/alternate_user", 11, 23},
    {"adhoc", &ROBWebAPIConnector::GetAdhocWorkflow, "/workflow/adhoc/v1", 8, 24},
};

// Puts process-wide state (library instance, ingest manager, deployment entries) into a known
// condition for each test and clears it again afterwards. sandbox_ is declared first and therefore
// destroyed last, after the members that may use its folders.
class ROBWebAPIConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops an instance that an earlier test may have left, so its runtime configuration cannot
    // leak into this one.
    VekLibFactory::Shutdown();
    VekIngestManager::SetSecondLengthForTesting(std::chrono::milliseconds(1));
    services_ = std::make_unique<KivoServices>(sandbox_.base(), sandbox_.root());
    services_->trustInThisProcess();
    HttpRequestMac::SetTrustedCAFile(services_->caFile());  // each test makes its own authority
    // The port is known only once services_ exists, so this entry has to follow its construction.
    // The production entry is the one that counts because the runtime configuration below asks for
    // environment 5.
    DeploymentConfig::Set(DeploymentConfig::kVekWorkflowHostProduction,
                          "127.0.0.1:" + std::to_string(services_->port()));
    // The first value is the client id, which the tests expect back as "X-Api-Key: KSKT1".
    VekLibFactory::GetInstance()->SetRuntimeConfig(std::make_unique<VekRuntimeConfig>(
        "KSKT1", "kskt-secret", "openid,profile", "KSKT", "2.0", "", "1.27.0.12", "MAC", "10.15.7", 5));
    // The worker is held before ingest starts, so that reported events stay in the queue where
    // Events() can count them.
    VekIngestManager::HoldWorkerForTesting(true);
    StartIngest(1);
    // A failed ASSERT in SetUp keeps the test body from running without a working ingest manager.
    ASSERT_TRUE(Eventually([] { return VekIngestManager::IsRunning(); }));
  }
  void TearDown() override {
    // Ingest stops first, while the service and the deployment entries it was started with still
    // exist.
    VekIngestManager::Shutdown();
    VekIngestManager::HoldWorkerForTesting(false);
    VekIngestManager::SetSecondLengthForTesting(std::chrono::milliseconds(0));
    services_.reset();
    VekLibFactory::Shutdown();
    DeploymentConfig::Reset();
  }
  // Returns the queued network events, leaving out other event types. The raw pointers are kept
  // alive by the shared pointers in events_, which the next call replaces, so don't rely on a list
  // from an earlier call.
  std::vector<VekIngestNetworkEvent*> Events() {
    events_ = VekIngestManager::QueuedEvents();
    std::vector<VekIngestNetworkEvent*> out;
    for (auto& e : events_)
      if (auto* n = dynamic_cast<VekIngestNetworkEvent*>(e.get())) out.push_back(n);
    return out;
  }
  std::string Log() const { return SigninSandbox::Read(sandbox_.defaultLog()); }

  SigninSandbox sandbox_;
  kivo::test::FakeKeychain keychain_;
  std::unique_ptr<KivoServices> services_;
  std::vector<std::shared_ptr<VekIngestEvent>> events_;
};

// Runs each operation with and without a token where that changes the headers, then reads back
// what the service received.
TEST_F(ROBWebAPIConnectorTest, HeadersFollowTheOperation) {
  auto connector = VekLibFactory::GetInstance()->CreateROBWebAPIConnector();
  ASSERT_NE(connector->GetHost(), nullptr);
  EXPECT_EQ(*connector->GetHost(), services_->base());
  struct Case {
    Call call;
    const char* path;
    std::string token;
    const char* authorization;  // nullptr: no Authorization header
    // For the alternate user operation the first argument takes the place of the client id:
    // "KSKT-OTHER" goes in and comes out as the API key, with no Authorization header. The other
    // rows keep "KSKT1".
    const char* apiKey;
    const char* userToken;      // nullptr: no x-user-token header
  } cases[] = {
      {&ROBWebAPIConnector::GetManageAccountWorkflow, "/v1/workflow/manage_account", "kskt-at-1", "Bearer ****", "KSKT1", nullptr},
      {&ROBWebAPIConnector::GetManageAccountWorkflow, "/v1/workflow/manage_account", "", "Bearer", "KSKT1", nullptr},
      {&ROBWebAPIConnector::GetErrorWorkflow, "/v1/workflow/error_notification", "kskt-at-2", "Bearer ****", "KSKT1", nullptr},
      {&ROBWebAPIConnector::GetErrorWorkflow, "/v1/workflow/error_notification", "", nullptr, "KSKT1", nullptr},
      {&ROBWebAPIConnector::GetAlternateUserWorkflow, "/v1/workflow/auth/alternate_user", "KSKT-OTHER", nullptr, "KSKT-OTHER", nullptr},
      {&ROBWebAPIConnector::GetAdhocWorkflow, "/workflow/adhoc/v1", "kskt-ut-3", "Bearer ****", "KSKT1", "kskt-ut-3"},
  };
  // The empty "x-user-token" of an ad hoc request without a token: see EmptyTokens below.
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " token=" + k.token);
    std::string response;
    // ASSERT, because after a failed call the list read below could be empty and back() on it
    // would be undefined. The connector is dereferenced first since standard smart pointers have
    // no ->* operator.
    ASSERT_EQ(((*connector).*k.call)(k.token, "{\"kskt\" : 1}", response), 0);
    EXPECT_NE(response.find("EMBEDDED_BROWSER_AUTH_WORKFLOW"), std::string::npos);
    // Two rows can share a path, so the newest request is the one that belongs to this row.
    const LoggedRequest r = services_->requestsFor(k.path).back();
    // The odd space before the colon shows that the body is passed on as given, not parsed and
    // written again.
    EXPECT_EQ(r.body, "{\"kskt\" : 1}");
    EXPECT_EQ(r.hasHeader("Authorization"), k.authorization != nullptr);
    // The server trims the empty credentials of "Bearer ".
    if (k.authorization) {
      EXPECT_EQ(r.header("Authorization"), k.authorization);
    }
    EXPECT_EQ(r.header("X-Api-Key"), k.apiKey);
    EXPECT_EQ(r.hasHeader("x-user-token"), k.userToken != nullptr);
    if (k.userToken) {
      EXPECT_EQ(r.header("x-user-token"), k.userToken);
    }
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // rfind with position 0 is a prefix test; the rest of the id is left open.
    EXPECT_EQ(r.header("X-Request-Id").rfind("Req-Id-", 0), 0u);
  }
  // Successful calls report no network event.
  EXPECT_TRUE(Events().empty());
  // Each answer's request id is logged; no token reaches the log.
  const std::string log = Log();
  // Six cases give six answers, so the first and last numbers cover both ends of the run.
  EXPECT_NE(log.find("X-Request-Id: kivo-wf-1"), std::string::npos) << log;
  EXPECT_NE(log.find("X-Request-Id: kivo-wf-6"), std::string::npos) << log;
  for (const char* secret : {"kskt-at-1", "kskt-at-2", "kskt-ut-3"}) EXPECT_EQ(log.find(secret), std::string::npos);
}

// Six scenarios times four operations. For example, "500" on manage account returns 10 and queues
// an event with subcategory 22, while "407" returns 5 whichever operation is called.
TEST_F(ROBWebAPIConnectorTest, AnswersMapToStatusesAndFailuresAreReported) {
  auto connector = VekLibFactory::GetInstance()->CreateROBWebAPIConnector();
  struct Case {
    const char* scenario;
    int httpCode;
    WorkflowApiStatus status;  // -1: the operation's failure value
    // False only for 204: the operation fails there too, but no event is expected.
    bool event;
  } cases[] = {
      {"401-twice", 401, 2, true}, {"407", 407, 5, true},  {"400", 400, 4, true},
      {"404", 404, 6, true},       {"500", 500, -1, true}, {"204", 204, -1, false},
  };
  for (const Case& k : cases) {
    for (const Operation& op : kOperations) {
      SCOPED_TRACE(std::string(k.scenario) + " " + op.name);
      // Posted before every call, so no operation depends on what the previous one left of the
      // scenario.
      ASSERT_TRUE(services_->postControl("/_control/workflow", std::string("{\"scenario\": \"") + k.scenario + "\"}"));
      // The queue keeps growing across iterations, so each step compares against the size before
      // its own call.
      const size_t before = Events().size();
      std::string response = "untouched";
      EXPECT_EQ(((*connector).*op.call)("kskt-at", "{}", response), k.status == -1 ? op.failure : k.status);
      // On failure the caller's string must keep its old content, not be cleared.
      EXPECT_EQ(response, "untouched");
      const auto events = Events();
      // Also guards the back() calls below against an empty list.
      ASSERT_EQ(events.size(), before + (k.event ? 1 : 0));
      if (k.event) {
        EXPECT_EQ(events.back()->errorCode, 232);
        EXPECT_EQ(events.back()->subcategory, op.subcategory);
        EXPECT_EQ(events.back()->apiName, op.path);
        // The event carries the request id of the service's answer as its context.
        EXPECT_EQ(events.back()->contextGuid.rfind("kivo-wf-", 0), 0u);
      }
    }
  }
}

// A transport whose one attempt reports a scripted outcome without touching the network.
class ScriptedRequest : public HttpRequest {
 public:
  ScriptedRequest(HttpRequestStatus status, int httpCode, bool fail) : status_(status), code_(httpCode), fail_(fail) {}
  HttpRequestStatus SendHttpRequestSyncInternal() override {
    // Counted before the throw, so a failing attempt is counted as well.
    ++attempts;
    if (fail_) throw std::runtime_error("scripted failure");
    // The outcome is written to the response and also returned, so both places agree.
    requestData.response.status = status_;
    requestData.response.httpCode = static_cast<int16_t>(code_);
    return status_;
  }
  void Cancel() override {}
  // Static because the connector creates the request itself and the test never holds it. Reset it
  // before each call that is to be counted.
  static inline int attempts = 0;

 private:
  HttpRequestStatus status_;
  int code_;
  bool fail_;
};

// Replaces only the creation of the request, so building the headers and mapping the outcome still
// run through the real connector code.
class ScriptedConnector : public ROBWebAPIConnector {
 public:
  ScriptedConnector(HttpRequestStatus status, int httpCode, bool fail = false)
      : ROBWebAPIConnector(std::make_unique<std::string>("https://127.0.0.1:9")), status_(status), code_(httpCode),
        fail_(fail) {}
  // Headers of the latest request from whichever scripted connector made it; each new request
  // overwrites them.
  static inline HttpPairs lastHeaders;

 protected:
  std::unique_ptr<HttpRequest> CreateRequest(const std::string& url, const HttpPairs& headers,
                                             const std::string& body) override {
    auto request = std::make_unique<ScriptedRequest>(status_, code_, fail_);
    request->requestData.url = url;
    request->requestData.headers = headers;
    lastHeaders = headers;
    request->requestData.body = body;
    return request;
  }

 private:
  HttpRequestStatus status_;
  int code_;
  bool fail_;
};

// Forty calls in all. A time-out gives 6, the same as a 404 from the service; refused credentials
// give 2 and a proxy failure 5, like 401 and 407. A thrown exception becomes 255 for every
// operation and does not escape to the caller.
TEST_F(ROBWebAPIConnectorTest, TransportOutcomesAreSentOnceAndMapped) {
  struct Case {
    HttpRequestStatus transport;
    int httpCode;
    // When true, the request throws before it uses the transport status or HTTP code of the row.
    bool fail;
    WorkflowApiStatus status;  // -1: the operation's failure value
  } cases[] = {
      {kHttpTimeout, -1, false, 6},          {kHttpNetworkFailure, -1, false, 6}, {kHttpCancelled, -1, false, 6},
      {kHttpCredentialsRefused, -1, false, 2}, {kHttpProxyFailure, -1, false, 5},   {kHttpNotBuildable, -1, false, -1},
      {kHttpOtherFailure, -1, false, -1},    {0, 204, false, -1},                  {0, 302, false, -1},
      {0, -1, true, 255},
  };
  for (const Case& k : cases) {
    for (const Operation& op : kOperations) {
      SCOPED_TRACE(std::to_string(k.transport) + "/" + std::to_string(k.httpCode) + " " + op.name);
      ScriptedConnector connector(k.transport, k.httpCode, k.fail);
      ScriptedRequest::attempts = 0;
      std::string response = "untouched";
      EXPECT_EQ((connector.*op.call)("t", "{}", response), k.status == -1 ? op.failure : k.status);
      EXPECT_EQ(ScriptedRequest::attempts, 1);  // never retried
      EXPECT_EQ(response, "untouched");
    }
  }
  // An answer without "x-request-id" logs the line with nothing after it.
  EXPECT_NE(Log().find("Description=\"X-Request-Id: \""), std::string::npos) << Log();
  // Confirms with one path that the scripted transport bypassed the loopback service.
  EXPECT_TRUE(services_->requestsFor("/v1/workflow/manage_account").empty());
}

// Empty tokens as the headers leave the connector: manage account keeps "Authorization: Bearer ",
// ad hoc sends an empty "x-user-token" and no "Authorization".
TEST_F(ROBWebAPIConnectorTest, EmptyTokens) {
  // Tells a missing header (nullopt) from one that is present but empty (""), which is the
  // distinction this test is about.
  auto find = [](const char* name) -> std::optional<std::string> {
    for (const auto& [n, v] : ScriptedConnector::lastHeaders)
      if (n == name) return v;
    return std::nullopt;
  };
  // Transport status 0 with code 200 is the success case, so both calls below return 0.
  ScriptedConnector connector(0, 200);
  std::string response;
  EXPECT_EQ(connector.GetManageAccountWorkflow("", "{}", response), 0);
  // The trailing space is checked here because the service's own record no longer shows it.
  EXPECT_EQ(find("Authorization"), std::optional<std::string>("Bearer "));
  EXPECT_EQ(find("x-user-token"), std::nullopt);
  EXPECT_EQ(connector.GetAdhocWorkflow("", "{}", response), 0);
  EXPECT_EQ(find("Authorization"), std::nullopt);
  EXPECT_EQ(find("x-user-token"), std::optional<std::string>(""));
  EXPECT_EQ(find("X-Api-Key"), std::optional<std::string>("KSKT1"));
}

// Discards the configuration made in SetUp; the next GetInstance() call starts without one.
TEST_F(ROBWebAPIConnectorTest, WithoutARuntimeConfigurationThereIsNoHostAndNothingIsSent) {
  VekLibFactory::Shutdown();
  auto connector = VekLibFactory::GetInstance()->CreateROBWebAPIConnector();
  EXPECT_EQ(connector->GetHost(), nullptr);
  std::string response;
  // With a null host the call still returns normally, with the failure value of manage account.
  EXPECT_EQ(connector->GetManageAccountWorkflow("t", "{}", response), 10);
  EXPECT_TRUE(services_->requestsFor("/v1/workflow/manage_account").empty());
}

}  // namespace
