#pragma once
// A controller on a scripted library entry and a manual clock, with its callbacks recorded, in a sandbox
// home. The library's usage events stay queued (nothing is sent) so that tests can read them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "signin/controller/ControllerClock.h"
#include "signin/controller/VekController.h"
#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/services/VekAppLib.h"
#include "signin/services/VekIngestEvent.h"
#include "signin/services/VekIngestManager.h"
#include "support/Sandbox.h"
#include "support/ScriptedEntry.h"

namespace zubro::vekcontroller::test {

using namespace std::chrono_literals;

// Callbacks seen, in order: 'd' data ready, 'w' workflow ready, 'r' a request's own data callback.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<char, unsigned long>> calls;

  RequestCallback Make(char kind) {
    return [this, kind](unsigned long id) {
      std::lock_guard<std::mutex> guard(mutex);
      calls.emplace_back(kind, id);
      changed.notify_all();
    };
  }
  size_t Count(char kind, unsigned long id) {
    std::lock_guard<std::mutex> guard(mutex);
    size_t n = 0;
    for (const auto& call : calls) n += (call.first == kind && call.second == id) ? 1 : 0;
    return n;
  }
  std::vector<std::pair<char, unsigned long>> Calls() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  bool Await(char kind, unsigned long id, size_t count = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      size_t n = 0;
      for (const auto& call : calls) n += (call.first == kind && call.second == id) ? 1 : 0;
      return n >= count;
    });
  }
};

// Real-time polling for conditions that other threads make true.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Subcategories of the queued profile usage events.
inline std::vector<int> ProfileEvents() {
  std::vector<int> out;
  for (const auto& event : zubro::vek::internal::VekIngestManager::QueuedEvents()) {
    if (dynamic_cast<zubro::vek::internal::VekIngestProfileEvent*>(event.get())) out.push_back(event->subcategory);
  }
  return out;
}

class ControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zubro::vek::VekAppLib::ReInit();
    zubro::vek::internal::InMemoryStorage::GetInstance()->Reset();
    zubro::vek::internal::VekIngestManager::HoldWorkerForTesting(true);
    VekController::ResetLastReportedGuidForTesting();
  }
  void TearDown() override {
    script->Release();
    controller.reset();
    zubro::vek::internal::InMemoryStorage::GetInstance()->Reset();
    zubro::vek::VekAppLib::ReInit();
  }

  void Make(const zubro::vek::VekAppLibConfig& config = {}) {
    controller = std::make_unique<VekController>(config, std::make_unique<ScriptedEntry>(script), clock);
  }
  VekController::ProfileResult Init(uint32_t timeoutMs = 5000) {
    return controller->InitializeProfileUpdates(recorder.Make('d'), recorder.Make('w'), timeoutMs);
  }
  void Workflows(bool recurring = false, const std::string& locale = "fr_CA") {
    controller->InitializeWorkflows(zubro::vek::VekAppRuntimeConfig(locale, "Sample App", "9.1"), recurring);
  }
  // Requests of a kind made so far (numbers from 1 up to the map's size).
  size_t RequestsOfKind(int api) {
    size_t n = 0;
    const size_t total = controller->RequestMap().Size();
    for (unsigned long id = 1; id <= total; ++id) {
      auto request = controller->RequestMap().GetRequest(id);
      n += (request && request->api == api) ? 1 : 0;
    }
    return n;
  }
  static void StorePrincipal(const std::string& token) {
    zubro::vek::internal::InMemoryStorage::GetInstance()->SetPrincipal(token);
  }

  kivo::test::Sandbox sandbox;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<zubro::vek::ManualControllerClock> clock = std::make_shared<zubro::vek::ManualControllerClock>();
  Recorder recorder;
  std::unique_ptr<VekController> controller;
};

}  // namespace zubro::vekcontroller::test
