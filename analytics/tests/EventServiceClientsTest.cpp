// The two service clients and their flat interface against the service stand-in: what each request
// carries, the acknowledgement check and its one resend, the retries of each service, batches,
// the bearer token, the environments and the life of the singletons.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "analytics/EventServiceClients.h"
#include "kivo/Logger.h"
#include "support/AnalyticsServiceFixture.h"

namespace kivo::test {
namespace {

using AnalyticsFramework::ETSManager;
using AnalyticsFramework::IngestManager;

// The senders' log lines, to see when a worker has taken an event and begun its POST.
class SendLog : public kivo::Logger {
 public:
  SendLog() : kivo::Logger("analytics-test-sends") {}
  void logit(int32_t, const char*, const char*, const char* format, va_list args) override {
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.emplace_back(buffer);
    changed_.notify_all();
  }
  // Waits (up to twenty seconds) until a POST whose body holds `text` is being sent.
  bool waitForSendOf(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const std::string& line : lines_)
        if (line.rfind("Sending event: ", 0) == 0 && line.find(text) != std::string::npos) return true;
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class EventServiceClientsTest : public AnalyticsServiceFixture {
 protected:
  // One ZAD client application and one event with a parameter; the event's handle.
  const char* zadEvent(const char*& client, int environment = 7) {
    etsInit(nullptr, environment, nullptr, nullptr);
    EXPECT_EQ(etsCreateCAD(&client, "KSKT_client", "1.2.3", "KSKT"), 0);
    const char* event = nullptr;
    EXPECT_EQ(etsCreateEvent(&event, "KSKT_START", "NULL_SUB_CODE", "", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(etsSetEventProperty(event, "Name", "value"), 0);
    return event;
  }
  const char* ingestEvent(const char* name = "a") {
    const char* event = nullptr;
    EXPECT_EQ(ingestCreateEvent(&event, "fwbs", "pellura"), 0);
    EXPECT_EQ(ingestSetEventProperty(event, "name", name), 0);
    return event;
  }
  // The number of logged requests for the path once it reaches `count` (or after twenty seconds).
  size_t waitForPosts(const std::string& path, size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t seen = services->requestsFor(path).size();
    while (seen < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seen = services->requestsFor(path).size();
    }
    return seen;
  }
  // Sends one event through each service client, with `rule` on both service paths; checks what each
  // send gives and how many requests each client made for it.
  void sendThroughBoth(const std::string& rule, int zadResult, size_t zadPostCount, int ingestResult,
                       size_t ingestPostCount) {
    ASSERT_TRUE(services->setScenario("{\"rules\":[{\"prefix\":\"/hsmessaging/\"," + rule +
                                      "},{\"prefix\":\"/ingest/\"," + rule + "}]}"));
    const size_t zadBefore = zadPosts().size(), ingestBefore = ingestPosts().size();
    Pauses().clear();
    const char* client = nullptr;
    const char* event = zadEvent(client);
    EXPECT_EQ(etsSendEvent(client, event, 0), zadResult);
    ingestInit(nullptr, 2, nullptr, nullptr);
    EXPECT_EQ(ingestSendEvent("KEY", ingestEvent(), 0), ingestResult);
    // A stalled request is logged when the stand-in answers it, after the client gave up.
    EXPECT_EQ(waitForPosts("/hsmessaging/rest", zadBefore + zadPostCount) - zadBefore, zadPostCount);
    EXPECT_EQ(waitForPosts("/ingest/", ingestBefore + ingestPostCount) - ingestBefore, ingestPostCount);
  }
  std::string workflowIdFile() const {
    std::ifstream in(sandbox.home() + "/Library/Application Support/Zubro/Kivo/temp_dez_wid");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(EventServiceClientsTest, ZadPostsOneEventInAnEventListAndAcceptsItsAcknowledgement) {
  const char* client = nullptr;
  const char* event = zadEvent(client);
  EXPECT_EQ(etsSendEvent(client, event, 0), 0);
  const auto posts = zadPosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].header("Content-Type"), "text/xml");
  const std::string& body = posts[0].body;
  EXPECT_NE(body.find("<eventList>\n  <HostedServicesEvent>"), std::string::npos) << body;
  EXPECT_NE(body.find("<eventSource>KSKT.KSKT_client.1.2.3</eventSource>"), std::string::npos) << body;
  // "TimeStamp" and the stored workflow id follow the caller's parameters.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(body, match,
                                std::regex("<eventParam name=\"Name\">value</eventParam>\\s*"
                                           "<eventParam name=\"TimeStamp\">([^<]+)</eventParam>\\s*"
                                           "<eventParam name=\"dezWorkflowID\">([^<]+)</eventParam>")))
      << body;
  EXPECT_NE(body.find("<eventDts>" + match[1].str() + "</eventDts>"), std::string::npos);
  EXPECT_EQ(match[2].str(), workflowIdFile());
  EXPECT_TRUE(Pauses().empty());
}

TEST_F(EventServiceClientsTest, ACallersWorkflowIdIsKept) {
  const char* client = nullptr;
  const char* event = zadEvent(client);
  ASSERT_EQ(etsSetEventProperty(event, "dezWorkflowID", "{OWN}"), 0);
  EXPECT_EQ(etsSendEvent(client, event, 0), 0);
  const auto posts = zadPosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find("<eventParam name=\"dezWorkflowID\">{OWN}</eventParam>"), std::string::npos);
  EXPECT_EQ(posts[0].body.find("dezWorkflowID\">{OWN}</eventParam>"),
            posts[0].body.rfind("dezWorkflowID"));  // given once
}

TEST_F(EventServiceClientsTest, AMissingOrWrongAcknowledgementIsSentOnceMoreAfterOneSecond) {
  for (const char* ack : {"wrong", "none", "malformed", "huge"}) {
    SCOPED_TRACE(ack);
    ASSERT_TRUE(services->setScenario(std::string("{\"eventAck\":\"") + ack + "\"}"));
    const size_t before = zadPosts().size();
    Pauses().clear();
    const char* client = nullptr;
    const char* event = zadEvent(client);
    EXPECT_EQ(etsSendEvent(client, event, 0), 0);
    const auto posts = zadPosts();
    ASSERT_EQ(posts.size(), before + 2);
    EXPECT_EQ(posts[before].body, posts[before + 1].body);  // the same request again
    EXPECT_EQ(Pauses(), std::vector<int64_t>{1000});
  }
}

TEST_F(EventServiceClientsTest, TransportFailuresGiveTheirCodesAndOnlyIngestRetries) {
  struct Case {
    const char* what;
    const char* rule;  // for both service paths
    int zadResult;
    size_t zadPosts;
    int ingestResult;
    size_t ingestPosts;
    size_t pauses;  // only the ingest client pauses before its second attempt
    int timeoutSeconds;
  } cases[] = {
      {"server error", "\"status\":500", -1, 1, -1, 2, 1, kRequestTimeoutSeconds},
      // The connector itself offers (empty) credentials once before it gives up: two requests for
      // one send, and no second send.
      {"proxy authentication", "\"proxyUser\":\"u\",\"proxyPassword\":\"p\"", -9, 2, -9, 2, 0,
       kRequestTimeoutSeconds},
      // The stall outlasts the one-second time-out by far, so that a client late to notice its
      // time-out still gives up before the answer comes.
      {"stall past the time-out", "\"stallMs\":2500", -5, 1, -5, 2, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AnalyticsFramework::setRequestTimeoutSeconds(c.timeoutSeconds);
    ASSERT_NO_FATAL_FAILURE(sendThroughBoth(c.rule, c.zadResult, c.zadPosts, c.ingestResult, c.ingestPosts));
    EXPECT_EQ(Pauses().size(), c.pauses);
  }
}

// An answer past the small-answer limit counts as taken only when its status says so: an error
// status with a large body is a failed send, retried by the ingest client as a short one is.
TEST_F(EventServiceClientsTest, ALargeAnswerCountsAsTakenOnlyWithASuccessStatus) {
  const std::string large = "\"body\":\"x\",\"bodyRepeat\":" + std::to_string(2 * KivoUtils::kMaxSmallAnswerBytes);
  struct Case {
    const char* what;
    std::string rule;  // for both service paths
    int zadResult;
    size_t zadPosts;  // an unread acknowledgement is sent once more
    int ingestResult;
    size_t ingestPosts;
  } cases[] = {
      {"large error answer", "\"status\":503," + large, -1, 1, -1, 2},
      {"short error answer", "\"status\":503,\"body\":\"busy\"", -1, 1, -1, 2},
      {"large success answer", large, 0, 2, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(sendThroughBoth(c.rule, c.zadResult, c.zadPosts, c.ingestResult, c.ingestPosts));
  }
}

TEST_F(EventServiceClientsTest, IngestBatchesQueuedEventsOfOneKeyWithItsHeaders) {
  SendLog log;
  ingestInit(&log, 1, nullptr, nullptr);
  static const char kKey[] = "K&1";  // sent percent-encoded in the query
  // Held back while the worker is busy, so that the three leave together: the first request stalls.
  ASSERT_TRUE(services->setScenario("{\"rules\":[{\"prefix\":\"/ingest/\",\"stallMs\":1000,\"times\":1}]}"));
  ASSERT_EQ(ingestSendEvent(kKey, ingestEvent("first"), 2), 0);
  ASSERT_TRUE(log.waitForSendOf("\"first\"")) << "the worker never took the first event";
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(ingestSendEvent(kKey, ingestEvent(name), 2), 0);
  ingestShutDown();
  const auto posts = ingestPosts();
  ASSERT_EQ(posts.size(), 2u);
  const auto& batch = posts[1];
  EXPECT_EQ(batch.query, "api_key=K%261");
  EXPECT_EQ(batch.header("x-api-key"), kKey);
  EXPECT_EQ(batch.header("Content-Type"), "application/json");
  EXPECT_FALSE(batch.hasHeader("Authorization"));
  ASSERT_EQ(batch.body.back(), '\n');
  const Json::Value body = ParseJson(batch.body);
  ASSERT_EQ(body["events"].size(), 3u);
  const std::string workflowId = workflowIdFile();
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    const Json::Value& event = body["events"][i];
    EXPECT_EQ(event["data"]["name"].asString(), std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ(event["environment"].asString(), "STAGE");
    // The device and session GUIDs are the workflow id without its braces.
    EXPECT_EQ("{" + event["data"]["event.device_guid"].asString() + "}", workflowId);
    EXPECT_EQ("{" + event["data"]["event.session_guid"].asString() + "}", workflowId);
    EXPECT_EQ(event["data"]["event.dts_start"], event["time"]);
  }
}

// The ingest copy of a stored id loses its first and last character, whatever their length in bytes.
TEST_F(EventServiceClientsTest, IngestIdOfAStoredIdWithMultiByteEnds) {
  const std::string e = "\xC3\xA9";
  const std::string stored = e + std::string(36, 'A') + e;  // 38 characters, 40 bytes
  const std::string path = AnalyticsFramework::getWorkflowIDfilePath(0);
  ASSERT_FALSE(path.empty());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << stored;
  ingestInit(nullptr, 2, nullptr, nullptr);
  ASSERT_EQ(ingestSendEvent("K", ingestEvent(), 0), 0);
  const auto posts = ingestPosts();
  ASSERT_EQ(posts.size(), 1u);
  const Json::Value body = ParseJson(posts[0].body);
  const Json::Value& data = body["events"][0]["data"];
  EXPECT_EQ(data["event.device_guid"].asString(), std::string(36, 'A'));
  EXPECT_EQ(data["event.session_guid"].asString(), std::string(36, 'A'));
  EXPECT_EQ(workflowIdFile(), stored) << "a usable id file is kept";
}

TEST_F(EventServiceClientsTest, BearerTokenOnlyWhileOneIsSet) {
  ingestInit(nullptr, 2, nullptr, nullptr);
  EXPECT_EQ(ingestSetAccessToken("tok-123"), 0);
  EXPECT_EQ(ingestSendEvent("K", ingestEvent(), 0), 0);
  EXPECT_EQ(ingestSetAccessToken(""), 0);
  EXPECT_EQ(ingestSendEvent("K", ingestEvent(), 0), 0);
  const auto posts = ingestPosts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].header("Authorization").rfind("Bearer", 0), 0u);  // the log masks the token
  EXPECT_FALSE(posts[1].hasHeader("Authorization"));
  EXPECT_EQ(ParseJson(posts[0].body)["events"][0]["environment"].asString(), "PROD");
}

TEST_F(EventServiceClientsTest, EnvironmentsChooseHostAndPath) {
  DeploymentConfig::Set(DeploymentConfig::kETSHostDevelopment, "dev.example");
  DeploymentConfig::Set(DeploymentConfig::kETSHostQA, "qa.example");
  DeploymentConfig::Set(DeploymentConfig::kETSHostStage, "stage.example");
  DeploymentConfig::Set(DeploymentConfig::kETSHostProduction, "prod.example");
  DeploymentConfig::Set(DeploymentConfig::kIngestHostStage, "istage.example");
  DeploymentConfig::Set(DeploymentConfig::kIngestHostProduction, "iprod.example");
  struct Case {
    int environment;
    const char* base;
    const char* path;
  } cases[] = {
      {0, "https://prod.example", "/hsmessaging/rest"},  {1, "https://dev.example", "/hsmessaging/rest"},
      {2, "https://qa.example", "/hsmessaging/rest"},    {3, "https://qa.example", "/hsmessaging/rest?env=qa2"},
      {4, "https://stage.example", "/hsmessaging/rest"}, {5, "https://stage.example", "/hsmessaging/rest?env=PR-Prod"},
      {6, "https://stage.example", "/hsmessaging/rest"}, {7, "https://prod.example", "/hsmessaging/rest"},
  };
  for (const auto& c : cases) {
    etsInit(nullptr, c.environment, nullptr, nullptr);
    EXPECT_EQ(ETSManager::getInstance()->serverBase(), c.base) << c.environment;
    EXPECT_EQ(ETSManager::getInstance()->path(), c.path) << c.environment;
    etsShutDown();
  }
  for (const auto& [environment, base] : std::vector<std::pair<int, std::string>>{
           {1, "https://istage.example"}, {2, "https://iprod.example"}, {0, "https://iprod.example"}}) {
    ingestInit(nullptr, environment, nullptr, nullptr);
    EXPECT_EQ(IngestManager::getInstance()->serverBase(), base) << environment;
    ingestShutDown();
  }
}

TEST_F(EventServiceClientsTest, QaEnvironmentPostsWithItsQuery) {
  const char* client = nullptr;
  const char* event = zadEvent(client, 3);
  EXPECT_EQ(etsSendEvent(client, event, 0), 0);
  const auto posts = zadPosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].query, "env=qa2");
}

TEST_F(EventServiceClientsTest, FlatInterfaceChecksItsArguments) {
  etsInit(nullptr, 7, nullptr, nullptr);
  const char* handle = nullptr;
  EXPECT_EQ(etsCreateEvent(&handle, "", "S", nullptr, nullptr, nullptr, nullptr), -3);
  EXPECT_EQ(etsCreateEvent(&handle, "C", "", nullptr, nullptr, nullptr, nullptr), -3);
  EXPECT_EQ(etsCreateEvent(nullptr, "C", "S", nullptr, nullptr, nullptr, nullptr), -3);
  EXPECT_EQ(etsCreateEvent(&handle, nullptr, "S", nullptr, nullptr, nullptr, nullptr), -3);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(ETSManager::getInstance()->eventCount(), 0u);
  EXPECT_EQ(etsCreateCAD(nullptr, "a", "b", "c"), -3);
  EXPECT_EQ(etsSetEventProperty(nullptr, "a", "b"), -3);
  EXPECT_EQ(etsSendEvent(nullptr, "x", 2), -3);
  EXPECT_EQ(etsSetProxyAuthentication("u", nullptr), -3);
  EXPECT_EQ(ingestSetAccessToken(nullptr), -3);
  EXPECT_EQ(ingestCreateEvent(&handle, nullptr, "t"), -3);
  EXPECT_EQ(ingestSendEvent(nullptr, "x", 2), -3);
  EXPECT_EQ(ingestSetProxyAuthentication(nullptr, "p"), -3);

  // An unknown client application: -8, and the event is gone.
  ASSERT_EQ(etsCreateEvent(&handle, "C", "S", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(etsSendEvent("no-such-client", handle, 0), -8);
  EXPECT_EQ(ETSManager::getInstance()->eventCount(), 0u);
  EXPECT_TRUE(zadPosts().empty());
}

TEST_F(EventServiceClientsTest, ShutDownWithoutInitAndNothingQueuedAfterShutDown) {
  EXPECT_EQ(etsShutDown(), 0);
  EXPECT_EQ(ingestShutDown(), 0);
  EXPECT_FALSE(ETSManager::hasInstance());
  EXPECT_FALSE(IngestManager::hasInstance());

  ingestInit(nullptr, 2, nullptr, nullptr);
  ingestShutDown();
  // A later call meets a fresh singleton without a worker: the event is refused, not queued.
  const char* event = ingestEvent();
  EXPECT_EQ(ingestSendEvent("K", event, 2), -1);
  EXPECT_EQ(IngestManager::getInstance()->eventCount(), 0u);
  EXPECT_EQ(ingestShutDown(), 0);
  EXPECT_TRUE(ingestPosts().empty());
}

TEST_F(EventServiceClientsTest, TenThousandIngestEventsDrainAtShutDown) {
  // A batch answered after the client's time-out is sent again (the stand-in has counted it once
  // already): on a slow machine a large batch must not meet the short time-out the other tests use.
  AnalyticsFramework::setRequestTimeoutSeconds(600);
  ingestInit(nullptr, 2, nullptr, nullptr);
  constexpr int kEvents = 10000;
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(ingestSendEvent("K", ingestEvent(), 2), 0);
  ingestShutDown();
  size_t total = 0;
  for (const auto& post : ingestPosts()) total += ParseJson(post.body)["events"].size();
  EXPECT_EQ(total, static_cast<size_t>(kEvents));
}

TEST_F(EventServiceClientsTest, QueuedZadEventsDrainAtShutDown) {
  const char* client = nullptr;
  AnalyticsFramework::setRequestTimeoutSeconds(600);  // every event is counted once, however slow the machine
  etsInit(nullptr, 7, nullptr, nullptr);
  ASSERT_EQ(etsCreateCAD(&client, "KSKT_client", "1.2.3", "KSKT"), 0);
  constexpr int kEvents = 50;
  for (int i = 0; i < kEvents; ++i) {
    const char* event = nullptr;
    ASSERT_EQ(etsCreateEvent(&event, "KSKT_STEP", "NULL_SUB_CODE", nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(etsSendEvent(client, event, 2), 0);
  }
  etsShutDown();
  EXPECT_EQ(zadPosts().size(), static_cast<size_t>(kEvents));
  EXPECT_TRUE(Pauses().empty());  // every event acknowledged at once
}

// A service that takes the requests and never answers holds the shut-down no longer than the one
// limit of the sending at stop, however many events are queued: each send gets at most the time
// left, and what is left after a time-out is dropped unsent.
TEST_F(EventServiceClientsTest, ShutDownWithAServiceThatNeverAnswersEndsWithinTheStopLimit) {
  ASSERT_TRUE(services->setScenario(
      R"({"rules":[{"prefix":"/hsmessaging/","stallMs":600000},{"prefix":"/ingest/","stallMs":600000}]})"));
  // Each request alone may take longer than the whole limit.
  AnalyticsFramework::setRequestTimeoutSeconds(60);
  constexpr auto kLimit = std::chrono::seconds(3);
  AnalyticsFramework::AsynchEventProcessor::SetStopDrainLimitForTesting(kLimit);
  constexpr int kEvents = 6;
  struct Case {
    const char* what;
    std::function<void()> queue;  // queues kEvents events on the client's worker
    std::function<int()> shutDown;
    std::function<size_t()> held;  // events the client still holds
  } cases[] = {
      {"zad",
       [this] {
         etsInit(nullptr, 7, nullptr, nullptr);
         const char* client = nullptr;
         ASSERT_EQ(etsCreateCAD(&client, "KSKT_client", "1.2.3", "KSKT"), 0);
         for (int i = 0; i < kEvents; ++i) {
           const char* event = nullptr;
           ASSERT_EQ(etsCreateEvent(&event, "KSKT_STEP", "NULL_SUB_CODE", nullptr, nullptr, nullptr, nullptr), 0);
           ASSERT_EQ(etsSendEvent(client, event, 2), 0);
         }
       },
       [] { return etsShutDown(); }, [] { return ETSManager::getInstance()->eventCount(); }},
      {"ingest",
       [this] {
         ingestInit(nullptr, 2, nullptr, nullptr);
         static const char* const kKeys[] = {"K1", "K2", "K3"};  // three batches at least
         for (int i = 0; i < kEvents; ++i) ASSERT_EQ(ingestSendEvent(kKeys[i % 3], ingestEvent(), 2), 0);
       },
       [] { return ingestShutDown(); }, [] { return IngestManager::getInstance()->eventCount(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(c.queue());
    const auto start = std::chrono::steady_clock::now();
    c.shutDown();
    const auto took = std::chrono::steady_clock::now() - start;
    // One request's time-out would be 60 s, and the events sent one by one six times that.
    EXPECT_LT(took, 6 * kLimit) << "the shut-down waited for the queued sends one by one";
    EXPECT_EQ(c.held(), 0u) << "every queued event is sent or dropped, none kept";
  }
}

}  // namespace
}  // namespace kivo::test
