// Analytics: the cost of one report (create, fill and queue both events; Google Benchmark), the heap
// memory of one filled event while it waits, and the drain at shut-down of 10,000 queued events to
// the service stand-in against one curl process posting the same bodies (event service: one
// request per event; ingest: one batch). The drain comparison runs several interleaved rounds and
// prints median and spread. Needs `curl` and `openssl` on PATH.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/AnalyticsFrameworkUtils.h"
#include "analytics/AnalyticsManager.h"
#include "analytics/EventServices.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "KivoUtils/HTTPConnector.h"
#include "platform/DeploymentConfig.h"
#include "support/BenchProgram.h"
#include "support/KivoServices.h"

namespace {

constexpr const char* kUsage =
    "usage: bench_analytics [Google Benchmark options]\n"
    "  The cost of one analytics report, the heap memory of a queued event, then the drain of 10,000\n"
    "  queued events to the service stand-in against one curl process posting the same bodies\n"
    "  (interleaved rounds, medians and spreads). Needs curl and openssl; works in scratch folders\n"
    "  under $TMPDIR (else /tmp).\n";

constexpr int kDrainEvents = 10000;
constexpr int kRounds = 3;

std::string gFolder;

void NoPause(std::chrono::milliseconds) {}

void PointHostsAt(const std::string& host) {
  for (const char* key : {DeploymentConfig::kETSHostProduction, DeploymentConfig::kIngestHostProduction})
    DeploymentConfig::Set(key, host);
}

// One report as the installer makes it, senders posting to a closed loopback port (each request
// fails at once; no retry pause), so the worker never holds the queue up for long.
void BM_Report(benchmark::State& state) {
  PointHostsAt("127.0.0.1:9");
  AnalyticsFramework::setPauseFunction(&NoPause);
  ConfigXml config;
  config.setAppLocale("en_US");
  ESDMetaData metadata(&config);
  ESDProductInfo* product = metadata.addProduct();
  product->sapCode = "KSKT";
  product->codexVersion = "4.1.0";
  product->productName = "Sketcher";
  AnalyticsManager manager(0, nullptr, &config, &metadata, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(manager.sendErrorEvent(11, "42", "InstallationError", "7", "d", true));
  manager.shutDown();
}
BENCHMARK(BM_Report)->Unit(benchmark::kMicrosecond);

// Heap bytes of one created and filled event pair (what a queued report holds until it is sent).
void BM_MemoryPerQueuedEvent(benchmark::State& state) {
  PointHostsAt("127.0.0.1:9");
  etsInit(nullptr, 7, nullptr, nullptr);
  ingestInit(nullptr, 2, nullptr, nullptr);
  constexpr int kEvents = 10000;
  double perEvent = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kEvents; ++i) {
      const char* ets = nullptr;
      const char* ingest = nullptr;
      etsCreateEvent(&ets, "FWESD_INSTALL_ERROR", "NULL_SUB_CODE", "", nullptr, nullptr, nullptr);
      ingestCreateEvent(&ingest, "fwbs", "pellura");
      for (int p = 0; p < 30; ++p) {
        const std::string name = "fwbs.property_" + std::to_string(p);
        etsSetEventProperty(ets, name.c_str(), "a value of some twenty bytes");
        ingestSetEventProperty(ingest, name.c_str(), "a value of some twenty bytes");
      }
    }
    perEvent = static_cast<double>(mallinfo2().uordblks - before) / kEvents;
    state.PauseTiming();
    etsShutDown();  // frees the events never sent
    ingestShutDown();
    etsInit(nullptr, 7, nullptr, nullptr);
    ingestInit(nullptr, 2, nullptr, nullptr);
    state.ResumeTiming();
  }
  state.counters["bytes_per_report"] = perEvent;
  etsShutDown();
  ingestShutDown();
}
BENCHMARK(BM_MemoryPerQueuedEvent)->Iterations(1)->Unit(benchmark::kMillisecond);

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Queues `count` events (after the first, which the worker holds on a stalled request, so that all
// wait in the queue) and times the drain at shut-down.
double DrainZad(kivo::test::KivoServices& services, int count) {
  services.setScenario("{\"rules\":[{\"prefix\":\"/hsmessaging/\",\"stallMs\":300,\"times\":1}]}");
  etsInit(nullptr, 7, nullptr, nullptr);
  const char* client = nullptr;
  etsCreateCAD(&client, "FWESD_client", "5.6.0.788", "FWESD");
  for (int i = 0; i < count; ++i) {
    const char* event = nullptr;
    etsCreateEvent(&event, "FWESD_INSTALL_START", "NULL_SUB_CODE", "", nullptr, nullptr, nullptr);
    etsSetEventProperty(event, "ProductID", "KSKT");
    etsSendEvent(client, event, 2);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  const auto start = std::chrono::steady_clock::now();
  etsShutDown();
  return Seconds(start);
}

double DrainIngest(kivo::test::KivoServices& services, int count) {
  services.setScenario("{\"rules\":[{\"prefix\":\"/ingest/\",\"stallMs\":300,\"times\":1}]}");
  ingestInit(nullptr, 2, nullptr, nullptr);
  static const char kKey[] = "tpw-lnx-gateway";
  for (int i = 0; i < count + 1; ++i) {
    const char* event = nullptr;
    ingestCreateEvent(&event, "fwbs", "pellura");
    ingestSetEventProperty(event, "content.id", "KSKT");
    ingestSendEvent(kKey, event, 2);
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first goes alone
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  const auto start = std::chrono::steady_clock::now();
  ingestShutDown();
  return Seconds(start);
}

int RunCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One curl process: `count` POSTs of the last logged event body (a config file of requests).
double CurlZad(kivo::test::KivoServices& services, int count) {
  const auto posts = services.requestsFor("/hsmessaging/rest");
  const std::string bodyFile = gFolder + "/zad-body.xml", config = gFolder + "/zad-requests.cfg";
  std::ofstream(bodyFile, std::ios::binary | std::ios::trunc) << posts.back().body;
  {
    // One set of options for every address: curl posts the body to each. Like the installer's
    // connector, it opens a connection per request ("Connection: close"); a reused connection to
    // the stand-in waits on delayed acknowledgements and would measure the stand-in, not the client.
    std::ofstream out(config, std::ios::trunc);
    out << "header = \"Content-Type: text/xml\"\n"
        << "header = \"Connection: close\"\n"
        << "data-binary = \"@" << bodyFile << "\"\n";
    for (int i = 0; i < count; ++i) out << "url = \"" << services.url("/hsmessaging/rest") << "\"\n";
  }
  const auto start = std::chrono::steady_clock::now();
  RunCurl({"curl", "-s", "--noproxy", "*", "--cacert", services.caFile(), "-K", config});
  return Seconds(start);
}

double CurlIngest(kivo::test::KivoServices& services) {
  const auto posts = services.requestsFor("/ingest/");
  const std::string bodyFile = gFolder + "/ingest-body.json";
  std::ofstream(bodyFile, std::ios::binary | std::ios::trunc) << posts.back().body;
  const auto start = std::chrono::steady_clock::now();
  RunCurl({"curl", "-s", "--noproxy", "*", "--cacert", services.caFile(), "-H", "Content-Type: application/json",
           "-H", "x-api-key: tpw-lnx-gateway", "--data-binary", "@" + bodyFile,
           services.url("/ingest/?api_key=tpw-lnx-gateway")});
  return Seconds(start);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void DrainComparison() {
  gFolder = kivo::bench::MakeScratchFolder("kivo-bench-analytics-");
  if (gFolder.empty()) return;
  const std::string root = gFolder + "/root";
  ::mkdir(root.c_str(), 0700);
  ::setenv("KIVO_HOME", gFolder.c_str(), 1);
  kivo::test::KivoServices services(gFolder, root);
  KivoUtils::HTTPConnector::SetTrustedCAFile(services.caFile());
  PointHostsAt("127.0.0.1:" + std::to_string(services.port()));
  std::vector<double> zad, zadCurl, ingest, ingestCurl;
  for (int round = 0; round < kRounds; ++round) {
    zad.push_back(DrainZad(services, kDrainEvents));
    zadCurl.push_back(CurlZad(services, kDrainEvents));
    ingest.push_back(DrainIngest(services, kDrainEvents));
    ingestCurl.push_back(CurlIngest(services));
  }
  auto spread = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
  };
  std::printf("\n%d events, %d interleaved rounds (median, spread in seconds)\n", kDrainEvents, kRounds);
  std::printf("event service drain   %8.3f s (spread %.3f)  %8.0f requests/s\n", Median(zad), spread(zad),
              kDrainEvents / Median(zad));
  std::printf("curl, same requests   %8.3f s (spread %.3f)  %8.0f requests/s\n", Median(zadCurl), spread(zadCurl),
              kDrainEvents / Median(zadCurl));
  std::printf("  rate ratio drain/curl: %.2f (goal >= 0.8)\n", Median(zadCurl) / Median(zad));
  std::printf("ingest batch drain    %8.3f s (spread %.3f)\n", Median(ingest), spread(ingest));
  std::printf("curl, same batch      %8.3f s (spread %.3f)\n", Median(ingestCurl), spread(ingestCurl));
  std::printf("  time ratio drain/curl: %.2f (goal <= 1.5)\n", Median(ingest) / Median(ingestCurl));
  services.stop();
  kivo::test::RunQuietly({"rm", "-rf", gFolder});
}

}  // namespace

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelpWithBenchmarkOptions(argc, argv, kUsage)) return 0;
  const std::string home = kivo::bench::MakeScratchFolder("kivo-bench-analytics-home-");
  if (!home.empty()) ::setenv("KIVO_HOME", home.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DrainComparison();
  if (!home.empty()) kivo::test::RunQuietly({"rm", "-rf", home});
  return 0;
}
