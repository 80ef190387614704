// 10,000 profile requests through the sign-in controller (GetProfile with a data-ready callback) against
// a profile provider that answers at once, beside the same provider calls made on plain threads, one
// thread per call as the controller runs each request. Runs are interleaved; prints the medians, the
// ratio controller / plain threads (goal at most 1.5), the process's thread count before the controller
// and after its shutdown (goal: back to the baseline) and the resident memory growth over one controller
// life (the request map keeps every request until shutdown; goal under 20 MB).
//
//   bench_signin_controller [--requests=N] [--runs=R]
//
// Library log lines go to a throw-away home folder; usage events are held, never sent.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signin/controller/VekController.h"
#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/services/VekIngestManager.h"
#include "signin/services/VekStatusCode.h"
#include "support/Sandbox.h"
#include "support/BenchProgram.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace vek = zubro::vek;
using zubro::vekcontroller::VekController;
using zubro::vekcontroller::VekLibraryEntry;

std::error_code Code(int value) { return {value, vek::GetVekStatusCodeCategory()}; }

// The provider: every profile query answers at once with a signed-in profile.
class InstantEntry : public VekLibraryEntry {
 public:
  vek::APIStatusResult<vek::internal::SetConfigResultInternal> SetConfig(const vek::VekAppLibConfig&) override {
    return {Code(0), std::make_shared<vek::internal::SetConfigResultInternal>(1)};
  }
  std::error_code SetAppRuntimeConfig(const vek::VekAppRuntimeConfig&) override { return Code(0); }
  vek::internal::InMemoryStorage* GetInMemoryStorage() override { return vek::internal::InMemoryStorage::GetInstance(); }
  vek::APIStatusResult<vek::GetVekProfileResult> GetCachedVekProfile() override {
    return {Code(0), std::make_shared<vek::GetVekProfileResult>("", vek::VekProfile(kUser), Code(0))};
  }
  vek::APIStatusResult<vek::internal::GetVekProfileResultInternal> GetLatestVekProfile(
      std::unique_ptr<vek::WorkflowResult>, const int&, const vek::internal::GetProfileType&) override {
    auto profile = std::make_shared<vek::GetVekProfileResult>("", vek::VekProfile(kUser), Code(0));
    return {Code(0), std::make_shared<vek::internal::GetVekProfileResultInternal>(1, profile)};
  }
  void CancelAllRequests() override {}
  static constexpr const char* kUser = R"({"userId":"BENCH-USER","displayName":"Bench"})";
};

long ProcStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void Add() {
    std::lock_guard<std::mutex> guard(mutex);
    if (++count % 64 == 0 || count >= target) changed.notify_all();
  }
  void Await() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return count >= target; });
  }
  int target = 0;
};

struct ControllerRun {
  double ms;
  long threadsBefore, threadsAfter, rssGrowthKb, rssAfterShutdownKb;
};

// Waits (up to a second) until detached threads that are leaving have gone.
void SettleThreads(long baseline) {
  for (int i = 0; i < 200 && ProcStatus("Threads:") > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ControllerRun RunController(int requests, long baseline) {
  ControllerRun run{};
  SettleThreads(baseline);
  run.threadsBefore = ProcStatus("Threads:");
  const long rssBefore = ProcStatus("VmRSS:");
  {
    VekController controller(vek::VekAppLibConfig{}, std::make_unique<InstantEntry>(), nullptr);
    controller.InitializeProfileUpdates(nullptr, nullptr, 5000);
    controller.InitializeWorkflows(vek::VekAppRuntimeConfig("en_US", "Bench", "1.0"), false);
    Counter done;
    done.target = requests;
    const auto start = Clock::now();
    for (int i = 0; i < requests; ++i) controller.GetProfile([&done](unsigned long) { done.Add(); }, nullptr);
    done.Await();
    run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.rssGrowthKb = ProcStatus("VmRSS:") - rssBefore;
  }
  run.rssAfterShutdownKb = ProcStatus("VmRSS:") - rssBefore;
  SettleThreads(run.threadsBefore);
  run.threadsAfter = ProcStatus("Threads:");
  return run;
}

double RunPlain(int requests) {
  InstantEntry entry;
  Counter done;
  done.target = requests;
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    std::thread([&entry, &done] {
      auto answer = entry.GetLatestVekProfile(nullptr, 0, vek::internal::kProfileSignIn);
      auto converted = VekController::ConvertFromVekProfileResultInternal(answer);
      if (converted.result) done.Add();
    }).detach();
  }
  done.Await();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

const char* const kUsage =
    "usage: bench_signin_controller [--requests=10000] [--runs=5]\n"
    "  Profile requests through the sign-in controller against an instant provider, beside the same\n"
    "  provider calls on plain threads; the thread count before and after, and the memory growth over\n"
    "  one controller life. Works in a sandbox folder under /tmp, removed at the end.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  int requests = 10000, runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--requests=", 0) == 0) requests = std::max(1, std::atoi(a.c_str() + 11));
    if (a.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(a.c_str() + 7));
  }
  kivo::test::Sandbox sandbox;
  vek::internal::VekIngestManager::HoldWorkerForTesting(true);
  const long baseline = ProcStatus("Threads:");

  std::vector<double> controllerMs, plainMs;
  ControllerRun last{};
  long maxGrowth = 0;
  bool threadsBack = true;
  for (int r = 0; r < runs; ++r) {
    plainMs.push_back(RunPlain(requests));
    last = RunController(requests, baseline);
    controllerMs.push_back(last.ms);
    maxGrowth = std::max(maxGrowth, last.rssGrowthKb);
    threadsBack = threadsBack && last.threadsAfter <= last.threadsBefore;
  }
  const double controller = Median(controllerMs), plain = Median(plainMs);
  std::printf("requests per run         %d (%d runs)\n", requests, runs);
  std::printf("controller GetProfile    %.1f ms median\n", controller);
  std::printf("plain threads            %.1f ms median\n", plain);
  std::printf("ratio controller/plain   %.2f (goal <= 1.5)\n", controller / plain);
  std::printf("threads before/after     %ld / %ld (%s)\n", last.threadsBefore, last.threadsAfter,
              threadsBack ? "back to baseline" : "NOT back to baseline");
  std::printf("memory growth            %.1f MB with the map full, %.1f MB after shutdown (goal < 20 MB)\n",
              maxGrowth / 1024.0, last.rssAfterShutdownKb / 1024.0);
  return 0;
}
