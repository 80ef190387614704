#pragma once
// The ingest manager: a bounded queue of the library's usage events and one worker thread that
// sends them to the analytics intake in batches of at most ten. It runs in the two named-user
// operating modes only and can be switched off per user by the settings file
// ~/Library/Vek/VekClient_Ingest.vekconfig ({"disableIngestService": true}).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace zubro::vek::internal {

class VekIngestEvent;

enum VekIngestState : int {
  kIngestInitialization = 0,
  kIngestRunning = 1,
  kIngestPause = 2,
  kIngestShutdown = 3,
  kIngestOff = 4,
};

class VekIngestManager {
 public:
  static constexpr const char* kLogTag = " VekIngestManager";
  static constexpr size_t kQueueLimit = 1001;
  static constexpr size_t kBatchSize = 10;
  static constexpr int kPartialBatchWaitSeconds = 300;
  static constexpr int kIdleWaitSeconds = 3600;
  static constexpr int kRequestTimeoutSeconds = 60;

  static VekIngestManager* GetInstance();
  // Stops the worker, discards the queued events and destroys the manager.
  static void Shutdown();
  // A manager exists, the state is 1 and the service is not disabled.
  static bool IsRunning();
  static void AddEvent(std::shared_ptr<VekIngestEvent> event);
  static std::string GetStateName(int state);
  static int GetState();
  // The "message" of an "error-response" object of an intake answer; empty when there is none.
  static std::string ParseErrorResponseMessage(const std::string& body);

  // Drops GetPrincipal and proxy storage events once such an event has been in a batch; whether the
  // batch still holds events.
  bool PrepareBatch(std::vector<std::shared_ptr<VekIngestEvent>>& batch);

  ~VekIngestManager();
  VekIngestManager(const VekIngestManager&) = delete;
  VekIngestManager& operator=(const VekIngestManager&) = delete;

  void StartIngestService();

  // ---- For tests and the command-line tool ----
  // The length of the "second" of the worker's waits (<= 0: one real second).
  static void SetSecondLengthForTesting(std::chrono::milliseconds length);
  static size_t QueueSize();
  static std::vector<std::shared_ptr<VekIngestEvent>> QueuedEvents();
  // Batches the worker has handed to the intake (whatever the outcome).
  static uint64_t PostedBatches();
  // Passes of the worker's loop so far.
  static uint64_t WorkerPasses();
  // While held, the worker takes nothing from the queue.
  static void HoldWorkerForTesting(bool hold);
  // What the worker does right now: works, sends a batch, or waits (and for what).
  enum WorkerActivity : int {
    kWorkerBusy = 0,
    kWorkerSending = 1,      // a batch to the intake
    kWorkerHeld = 2,         // held for a test
    kWorkerFillsBatch = 3,   // waits for more events of a partial batch, up to its wait
    kWorkerIdle = 4,         // waits for any event, the queue being empty
    kWorkerSwitchedOff = 5,  // waits for a change of state, the service being off
  };
  static WorkerActivity WorkerActivityForTesting();

 private:
  VekIngestManager();
  void ProcessVekIngestEvents();

  bool principalReported_ = false;
  bool proxyReported_ = false;
  std::future<void> worker_;
};

// Starts the service for an operating mode (1 and 5 are served), or records that it stays off.
void StartIngest(int operatingMode);

}  // namespace zubro::vek::internal
