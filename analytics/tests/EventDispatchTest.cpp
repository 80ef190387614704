// The dispatch core on a recording client: handles compared by address, synchronous and queued
// sends, batching by client handle, and draining at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "analytics/EventDispatch.h"

namespace AnalyticsFramework {
namespace {

// Events of the recording client count their own deletions.
std::atomic<int> gEventsFreed{0};
class CountedEvent : public IngestEvent {
 public:
  ~CountedEvent() override { ++gEventsFreed; }
};

class RecordingClient : public AnalyticsManager {
 public:
  explicit RecordingClient(bool batch, bool withWorker = true) {
    batchEvents_ = batch;
    if (withWorker) worker_ = new AsynchEventProcessor(this);
  }
  ~RecordingClient() override { destroyWorker(); }

  const char* create(const std::string& guid) {
    auto* event = new CountedEvent();
    event->eventGuid = guid;
    char* handle = new char[guid.size() + 1];
    std::strcpy(handle, guid.c_str());
    event->guidKey = handle;
    auto* record = new AnalyticsData();
    record->event = event;
    insertEvent(handle, record);
    return handle;
  }

  int sendEvents(std::vector<AnalyticsData*> records) override {
    std::unique_lock<std::mutex> lock(mutex);
    gateCondition.wait(lock, [this] { return gateOpen; });
    std::vector<std::string> batch;
    for (AnalyticsData* r : records)
      batch.push_back(std::string(r->clientHandle) + ":" + r->event->eventGuid);
    batches.push_back(batch);
    return result;
  }

  void closeGate() {
    std::lock_guard<std::mutex> lock(mutex);
    gateOpen = false;
  }
  void openGate() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      gateOpen = true;
    }
    gateCondition.notify_all();
  }
  // Waits until the worker is inside sendEvents (its queue then holds what the test adds next).
  void waitUntilQueueEmpty() {
    while (worker_->queued() != 0) std::this_thread::yield();
  }
  std::vector<std::vector<std::string>> sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return batches;
  }
  AsynchEventProcessor* worker() { return worker_; }
  void stop() { destroyWorker(); }

  std::mutex mutex;
  std::condition_variable gateCondition;
  bool gateOpen = true;
  int result = 0;
  std::vector<std::vector<std::string>> batches;
};

TEST(EventDispatchTest, HandlesAreComparedByAddress) {
  RecordingClient client(false, false);
  const char* handle = client.create("guid-1");
  const std::string sameText = "guid-1";
  EXPECT_EQ(client.addPropertyToEvent(sameText.c_str(), "a", "b"), -7);
  EXPECT_EQ(client.sendEvent("C", sameText.c_str(), 0), -7);
  EXPECT_EQ(client.sendEvent("C", nullptr, 0), -3);
  EXPECT_EQ(client.addPropertyToEvent(handle, "a", "b"), 0);
  EXPECT_EQ(client.addPropertyToEvent(handle, nullptr, "b"), -2);
  EXPECT_EQ(client.removeEvent(sameText.c_str()), 0);  // unknown: nothing changes
  EXPECT_EQ(client.eventCount(), 1u);
}

TEST(EventDispatchTest, SynchronousSendRemovesTheEventWhateverTheResult) {
  RecordingClient client(false, false);
  client.result = -1;
  const char* handle = client.create("g");
  EXPECT_EQ(client.sendEvent("C", handle, 0), -1);
  EXPECT_EQ(client.eventCount(), 0u);
  ASSERT_EQ(client.sent().size(), 1u);
  EXPECT_EQ(client.sent()[0][0], "C:g");
}

TEST(EventDispatchTest, QueueingWithoutAWorkerFailsAndFreesTheEvent) {
  RecordingClient client(false, false);
  const char* handle = client.create("g");
  EXPECT_EQ(client.sendEvent("C", handle, 2), -1);
  EXPECT_EQ(client.eventCount(), 0u);
  EXPECT_TRUE(client.sent().empty());
}

TEST(EventDispatchTest, BatchesTakeEveryQueuedEventOfOneClientHandleInOrder) {
  RecordingClient client(true);
  // Pointers, not texts, group a batch: two equal texts at different addresses are two handles.
  static const char A[] = "K", B[] = "K", C[] = "C", X[] = "X";
  client.closeGate();
  ASSERT_EQ(client.sendEvent(X, client.create("x"), 2), 0);
  client.waitUntilQueueEmpty();  // the worker holds x in its send
  const std::pair<const char*, const char*> queued[] = {{A, "a1"}, {B, "b1"}, {A, "a2"}, {C, "c1"}, {A, "a3"}};
  for (const auto& [key, guid] : queued) ASSERT_EQ(client.sendEvent(key, client.create(guid), 2), 0);
  client.openGate();
  client.stop();
  const std::vector<std::vector<std::string>> expected = {
      {"X:x"}, {"K:a1", "K:a2", "K:a3"}, {"K:b1"}, {"C:c1"}};
  EXPECT_EQ(client.sent(), expected);
  EXPECT_EQ(client.eventCount(), 0u);
}

TEST(EventDispatchTest, StoppingTheWorkerSendsEverythingQueued) {
  RecordingClient client(false);
  client.closeGate();
  constexpr int kEvents = 10000;
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(client.sendEvent("C", client.create(std::to_string(i)), 2), 0);
  client.openGate();
  client.stop();
  const auto sent = client.sent();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(sent[static_cast<size_t>(i)][0], "C:" + std::to_string(i));
  EXPECT_EQ(client.eventCount(), 0u);
}

TEST(EventDispatchTest, AWorkerRefusesRecordsWithoutEvent) {
  RecordingClient client(false);
  AnalyticsData empty;
  EXPECT_FALSE(client.worker()->addEvent(nullptr));
  EXPECT_FALSE(client.worker()->addEvent(&empty));
}

TEST(EventDispatchTest, EventsNeverSentAreFreedWithTheClient) {
  auto client = std::make_unique<RecordingClient>(false);
  const int freedBefore = gEventsFreed.load();
  for (int i = 0; i < 3; ++i) client->create("never-sent-" + std::to_string(i));
  EXPECT_EQ(client->eventCount(), 3u);
  EXPECT_EQ(gEventsFreed.load(), freedBefore);
  client.reset();
  EXPECT_EQ(gEventsFreed.load(), freedBefore + 3) << "every event never sent is freed with the client";
}

// An event handed over while the worker stops is either sent or refused, never accepted and lost.
TEST(EventDispatchTest, AnEventQueuedWhileTheWorkerStopsIsSentOrRefused) {
  RecordingClient client(false);
  const char* handle = client.create("late");
  // The worker stops, its queue empty, right after this event passed its first checks.
  AsynchEventProcessor::SetBeforeQueueHookForTesting([&client] { client.worker()->stop(); });
  const int result = client.sendEvent("C", handle, 2);
  AsynchEventProcessor::SetBeforeQueueHookForTesting(nullptr);
  EXPECT_EQ(client.worker()->state(), AsynchEventProcessor::kFinished);
  EXPECT_EQ(result, -1) << "accepted after the worker's last look at its queue";
  EXPECT_TRUE(client.sent().empty());
  EXPECT_EQ(client.eventCount(), 0u);

  // Stopped: later events are refused at once, and a second stop changes nothing.
  EXPECT_EQ(client.sendEvent("C", client.create("later"), 2), -1);
  client.worker()->stop();
  EXPECT_EQ(client.worker()->state(), AsynchEventProcessor::kFinished);
  EXPECT_EQ(client.eventCount(), 0u);
}

}  // namespace
}  // namespace AnalyticsFramework
