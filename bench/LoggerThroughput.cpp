// Lines per second into a rotating installer log through the cross-process write lock, beside the
// same lines appended by a plain write(2) loop in the same run. The ratio is the figure to watch.
//
//   bench_LoggerThroughput                 # 1 thread, and 2 processes x 8 threads
//   bench_LoggerThroughput --benchmark_filter=Redact   # the credential masking of one line alone
//
// The log runs in a throw-away home folder. Its clock runs 300 times faster than the wall clock so
// that the 900-second rollover check comes round every 3 seconds, as it would in a long run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kivo/LogFileUtils.h"
#include "kivo/LogTarget.h"
#include "kivo/Logger.h"
#include "kivo/LoggingCore.h"
#include "platform/LogRedaction.h"
#include "platform/Settings.h"
#include "support/BenchProgram.h"

namespace {

constexpr const char* kUsage =
    "usage: bench_LoggerThroughput [Google Benchmark options]\n"
    "  Lines per second into a rotating installer log through the cross-process write lock (1 thread,\n"
    "  and 2 processes x 8 threads), beside a plain write(2) loop; --benchmark_filter=Redact times the\n"
    "  credential masking of one line alone. The log runs in a scratch folder under $TMPDIR (else /tmp).\n";

constexpr int kProcesses = 2;
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 20000;
constexpr off_t kPlainRotateBytes = 10485760;  // the plain file is emptied at the log's threshold too
const char kFormat[] = "Method Entry: launchProcessViaHelperTool path = /Applications/Utilities/Tool.app %d";

std::string gBase;
std::string gFolder;
std::map<std::string, double> gRates;  // lines per second by benchmark

void FastClock(struct timeval* now) {
  static const int64_t start = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t real = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t fake = start + (real - start) * 300;
  now->tv_sec = static_cast<time_t>(fake / 1000000);
  now->tv_usec = static_cast<suseconds_t>(fake % 1000000);
}

// A line of the same shape and length as the logger writes, for the plain loop.
std::string SampleLine(int n) {
  char message[256];
  snprintf(message, sizeof message, kFormat, n);
  return "12/10/26 20:24:22:045 | [INFO] | 4711 | Bootstrapper |  | HelperToolCommunicator |  |  | 88231 | 501 | " +
         std::string(message) + "\n";
}

struct LogSession {
  kivo::LogTargetDefault target{"Bootstrapper_Logs"};
  kivo::Logger logger{"Bootstrapper_Logs", "4711", "Bootstrapper", "", "HelperToolCommunicator"};
  bool ok = false;
  LogSession() {
    ok = target.setLogFile("FWInstaller.log", gFolder.c_str()) &&
         kivo::LoggingCore::getInstance()->registerTarget(&target);
  }
  ~LogSession() { kivo::LoggingCore::getInstance()->unregisterTarget(&target); }
};

void LoggerLines(kivo::Logger& logger, int count) {
  for (int i = 0; i < count; ++i) logger.info(kFormat, i);
}

void PlainLines(int fd, int count) {
  const std::string line = SampleLine(0);
  for (int i = 0; i < count; ++i) {
    if (write(fd, line.data(), line.size()) < 0) std::abort();
    if ((i & 4095) == 0) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && st.st_size >= kPlainRotateBytes && ftruncate(fd, 0) != 0) std::abort();
    }
  }
}

int OpenPlain() {
  return open((gFolder + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Runs `perThread` on kThreads threads in each of kProcesses processes; returns the wall time.
template <typename Fn>
double RunProcesses(Fn perProcess) {
  auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) _exit(perProcess());
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Logger_1Thread(benchmark::State& state) {
  LogSession session;
  if (!session.ok) state.SkipWithError("log could not be opened");
  int n = 0;
  for (auto _ : state) session.logger.info(kFormat, n++);
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainWrite_1Thread(benchmark::State& state) {
  int fd = OpenPlain();
  const std::string line = SampleLine(0);
  int64_t n = 0;
  for (auto _ : state) {
    if (write(fd, line.data(), line.size()) < 0) std::abort();
    if ((++n & 4095) == 0) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && st.st_size >= kPlainRotateBytes && ftruncate(fd, 0) != 0) std::abort();
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_Logger_2Processes8Threads(benchmark::State& state) {
  for (auto _ : state) {
    double seconds = RunProcesses([] {
      LogSession session;
      if (!session.ok) return 1;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { LoggerLines(session.logger, kLinesPerThread); });
      for (auto& th : threads) th.join();
      return 0;
    });
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kProcesses * kThreads * kLinesPerThread);
}

void BM_PlainWrite_2Processes8Threads(benchmark::State& state) {
  for (auto _ : state) {
    double seconds = RunProcesses([] {
      int fd = OpenPlain();
      if (fd < 0) return 1;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) threads.emplace_back([fd] { PlainLines(fd, kLinesPerThread); });
      for (auto& th : threads) th.join();
      close(fd);
      return 0;
    });
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kProcesses * kThreads * kLinesPerThread);
}

// The masking of credentials that every line passes, on a request line of the HTTP client (the
// kind that carries an address with a key) and on a line without anything to mask.
void BM_RedactSecrets(benchmark::State& state) {
  const std::string line =
      state.range(0) == 0
          ? SampleLine(0)
          : "Sending HTTP request message: Method: POST || URL: https://127.0.0.1:44951/ingest/?api_key=tpw-lnx-gateway "
            "|| Timeout: 30 || Compression: false || Request headers: Content-Type : application/json";
  for (auto _ : state) benchmark::DoNotOptimize(kivo::platform::RedactSecrets(line));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RedactSecrets)->Arg(0)->Arg(1);
BENCHMARK(BM_Logger_1Thread);
BENCHMARK(BM_PlainWrite_1Thread);
BENCHMARK(BM_Logger_2Processes8Threads)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite_2Processes8Threads)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Collects lines per second for the ratio printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) gRates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelpWithBenchmarkOptions(argc, argv, kUsage)) return 0;
  gBase = kivo::bench::MakeScratchFolder("kivo-bench-");
  if (gBase.empty()) return 1;
  const std::string home = gBase + "/home";
  gFolder = gBase + "/logs";
  mkdir(home.c_str(), 0700);
  mkdir(gFolder.c_str(), 0700);
  kivo::platform::SetSettings({gBase + "/root", home});
  kivo::SetLogClock(&FastClock);

  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [](const char* logger, const char* plain) {
    auto a = gRates.find(logger), b = gRates.find(plain);
    if (a == gRates.end() || b == gRates.end() || b->second <= 0) return;
    std::printf("%-32s %12.0f lines/s   plain write(2) %12.0f lines/s   ratio %.2f\n", logger, a->second,
                b->second, a->second / b->second);
  };
  std::printf("\n");
  ratio("BM_Logger_1Thread", "BM_PlainWrite_1Thread");
  ratio("BM_Logger_2Processes8Threads/iterations:3/manual_time", "BM_PlainWrite_2Processes8Threads/iterations:3/manual_time");

  nftw(gBase.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
  return 0;
}
