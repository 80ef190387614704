// The identity connector:
//   1. device grants through the connector against curl posting the same form to the loopback
//      identity stand-in (kivo_services, plain HTTP), 100 requests per iteration, a new connection for
//      every request on both sides ("Connection: close"); compare the items-per-second rates
//      (goal: the connector takes at most 1.30 of curl's time per request);
//   2. the throttle gate and the access-token cache look-up with 1 and 8 threads (goal: the total
//      rate of 8 threads at least that of one).
//
//   bench_identity [--benchmark_repetitions=5]
//
// Google Benchmark interleaves nothing by itself: run with repetitions and compare the medians it
// reports (with their spread).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json/value.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "signin/foundation/platform/TextUtils.h"
#include "signin/services/TyxConnector.h"
#include "signin/services/VekLibFactory.h"
#include "support/BenchProgram.h"

extern char** environ;

using namespace zubro::vek::internal;

namespace {

constexpr int kBatch = 100;

std::string B64(const std::string& text) {
  return EncodingUtils().Base64UrlEncode(reinterpret_cast<const unsigned char*>(text.data()),
                                         static_cast<int>(text.size()), false);
}

const std::string& DeviceToken() {
  static const std::string token =
      B64("{\"alg\":\"none\"}") + "." +
      B64("{\"user_id\":\"KSKT-bench\",\"device_id\":\"d\",\"client_id\":\"KSKT1\",\"id\":\"b\"}") + ".c2ln";
  return token;
}

// The stand-in, started once for the program on a free port, in a scratch folder.
struct StandIn {
  pid_t pid = -1;
  std::string base, folder;
  StandIn() {
    folder = kivo::bench::MakeScratchFolder("kivo-bench-identity-");
    if (folder.empty()) return;
    ::setenv("HOME", folder.c_str(), 1);  // the library's log goes here
    const std::string portFile = folder + "/port.txt";
    std::vector<std::string> args = {KIVO_SERVICES_TOOL, "--http", "--port", "0", "--root", folder, "--log",
                                     folder + "/log.jsonl", "--lifetime", "3600"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, portFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 200 && base.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(portFile);
      std::string line;
      if (std::getline(in, line) && line.rfind("port=", 0) == 0) base = "http://127.0.0.1:" + line.substr(5);
    }
  }
  ~StandIn() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
  }
};

StandIn& Services() {
  static StandIn standIn;
  return standIn;
}

void BM_DeviceGrantConnector(benchmark::State& state) {
  if (Services().base.empty()) return state.SkipWithError("the stand-in did not start");
  TyxConnector connector(std::make_unique<TyxConnectorConfig>(
      TyxConnectorConfig{"KSKT1", "kskt-secret", "openid,profile", Services().base}));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      connector.ClearCaches();
      std::string response;
      if (connector.FetchAccessTokenFromDeviceToken(DeviceToken(), "dev", response, false) != 0) {
        return state.SkipWithError("a device grant failed");
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_DeviceGrantCurl(benchmark::State& state) {
  if (Services().base.empty()) return state.SkipWithError("the stand-in did not start");
  // The same form, written to a file (the secret stays off the command line).
  const std::string form = Services().folder + "/form.txt";
  std::string locale = "en_US", encodedScope;
  QueryStringUtils::UrlEncodeString("openid,profile", encodedScope);
  std::ofstream(form) << "grant_type=device&device_id=dev&device_token=" << DeviceToken()
                      << "&client_id=KSKT1&client_secret=kskt-secret&scope=" << encodedScope << "&locale=" << locale;
  const std::string config = Services().folder + "/curl.cfg";
  {
    std::ofstream out(config);
    for (int i = 0; i < kBatch; ++i) {
      if (i > 0) out << "next\n";
      out << "url = \"" << Services().base << "/tyx/token/v1\"\n"
          << "data-binary = \"@" << form << "\"\n"
          << "header = \"Content-Type: application/x-www-form-urlencoded\"\n"
          << "header = \"Connection: close\"\n"
          << "output = \"/dev/null\"\nfail\nsilent\n";
    }
  }
  for (auto _ : state) {
    const std::string command = "curl --config '" + config + "'";
    if (std::system(command.c_str()) != 0) return state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ThrottleGate(benchmark::State& state) {
  if (state.thread_index() == 0) {
    Json::Value settings(Json::objectValue);
    settings["tyxProfileThresholdCount"] = 2147483647;
    TyxThrottlingConfig::GetInstance()->DeserialiseAndReset(settings);
  }
  const std::string key = MakeThrottleKey({"at-bench", std::to_string(state.thread_index())});
  for (auto _ : state) benchmark::DoNotOptimize(ThrottleRequest(true, key, kThrottleProfile));
  state.SetItemsProcessed(state.iterations());
}

void BM_AccessTokenLookup(benchmark::State& state) {
  const std::string refresh = "rt-bench-" + std::to_string(state.thread_index());
  AddAccessTokenToMap(refresh, "at-bench", 1, "{}");
  std::string access, response;
  uint64_t expiry = 0;
  for (auto _ : state) {
    GetAccessTokenFromMap(refresh, access, expiry, response);
    benchmark::DoNotOptimize(access);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_DeviceGrantConnector)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceGrantCurl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThrottleGate)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AccessTokenLookup)->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char** argv) {
  return kivo::bench::RunBenchmarks(
      argc, argv,
      "usage: bench_identity [Google Benchmark options, e.g. --benchmark_repetitions=5]\n"
      "  Device grants through the identity connector against curl posting the same form to the\n"
      "  identity stand-in (kivo_services), and the throttle gate and the access-token cache look-up\n"
      "  on 1 and 8 threads. Needs curl; the stand-in works in a scratch folder under $TMPDIR (else\n"
      "  /tmp), removed at the end.\n");
}
