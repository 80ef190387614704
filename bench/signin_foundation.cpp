// The sign-in library foundation against plain tools doing the same work:
//   - library log records (the full path: log lock, logger lookup, formatting, redaction, one write)
//     against an fprintf + fflush loop writing lines of the same shape and length;
//   - Base64, SHA-256 and SHA-512 of a 100 MB text (the library's operations take a text in memory,
//     read from the file once at start) against the system's base64, sha256sum and sha512sum
//     reading the same file from the page cache.
//
//   bench_signin_foundation                 # Google Benchmark figures, then the interleaved ratios
//   bench_signin_foundation --rounds=7      # rounds of the interleaved comparison (default 5)
//
// The ratio is ours / theirs per round; its median and spread (min..max) over interleaved rounds are
// printed at the end. Goals: log lines <= 2.0, Base64 and digests <= 1.5 each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/Settings.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/foundation/storage/HashGenerator.h"
#include "signin/services/VekLibFactory.h"
#include "support/BenchProgram.h"

// Builds a scratch home folder and a 100 MB file, then times the library and its rivals in two
// passes: first as registered Google Benchmark cases, then in Compare, which runs the two sides of
// a pair back to back and keeps their ratio. main must fill gBase, gData and gBytes and call
// SetSettings before either pass, because the timed functions take their paths and input from
// those globals. A failing digest or tool aborts the program, so a broken run cannot pass for a
// fast one.
extern char** environ;

using namespace zubro::vek::internal;

namespace {

// 104,857,600 bytes: a whole number of the 1 MiB blocks main writes, and small enough for the int
// length given to Base64Encode.
constexpr size_t kDataBytes = 100u * 1024 * 1024;
constexpr int kLines = 200000;
const char kFormat[] = "%s: Fetching access token for client %s, attempt %d of 3";

// Fixed text, so the stdio side spends nothing on making timestamps or thread ids. The quote
// opened here is closed by the fprintf format.
const char kPlainPrefix[] =
    "SessionID=2c5d0a6e-3f1b-4a7c-9e2d-8b4f6a1c3e5d.1797113391581 Timestamp=2026-12-12T22:09:51:581+0000 "
    "ThreadID=13798 Component=vek-lib_TyxConnector Description=\"";

std::string gBase;
std::string gData;  // the 100 MB input file

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void LibraryLines(int count) {
  for (int i = 0; i < count; ++i) VekLog(kLogInfo, "TyxConnector", "", kFormat, "FetchAccessToken", "KSKT1", i % 3 + 1);
}

// The same line the library writes, through stdio.
void PlainLines(int count) {
  // Append mode creates the file when it is missing, which Truncate does not. One open serves all
  // the lines of a call.
  std::FILE* file = std::fopen((gBase + "/plain.log").c_str(), "a");
  if (file == nullptr) std::abort();
  for (int i = 0; i < count; ++i) {
    char message[256];
    std::snprintf(message, sizeof message, kFormat, "FetchAccessToken", "KSKT1", i % 3 + 1);
    std::fprintf(file, "%s%s\"\n", kPlainPrefix, message);
    // Pushes each line out on its own; without it stdio would gather many lines into one write,
    // and the two sides would no longer do the same work.
    std::fflush(file);
  }
  std::fclose(file);
}

// Empties the file in place and leaves a missing one missing. The file is not replaced, so a
// descriptor already open on it still refers to it.
void Truncate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd >= 0) ::close(fd);
}

std::string gBytes;  // its content

// Hands out a reference, so no 100 MB copy gets into the timings.
const std::string& ReadData() { return gBytes; }

void OurBase64() {
  const std::string& data = ReadData();
  const std::string text = EncodingUtils().Base64Encode(reinterpret_cast<const unsigned char*>(data.data()),
                                                        static_cast<int>(data.size()));
  benchmark::DoNotOptimize(text.data());
}

void OurDigest(int type) {
  const std::string& data = ReadData();
  std::string digest;
  if (!HashGenerator().GenerateHash(type, data, digest)) std::abort();
  benchmark::DoNotOptimize(digest.data());
}

// Runs a system tool on the data file, its output discarded.
void Tool(const char* name) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The argument array needs writable char pointers, so both names are copied into local strings
  // that outlive the spawn call.
  std::string tool = name, file = gData;
  char* argv[] = {tool.data(), file.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, name, &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void BM_LibraryLogLine(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) VekLog(kLogInfo, "TyxConnector", "", kFormat, "FetchAccessToken", "KSKT1", ++i % 3 + 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryLogLine);

void BM_FprintfFflushLine(benchmark::State& state) {
  std::FILE* file = std::fopen((gBase + "/plain.log").c_str(), "a");
  int i = 0;
  for (auto _ : state) {
    char message[256];
    std::snprintf(message, sizeof message, kFormat, "FetchAccessToken", "KSKT1", ++i % 3 + 1);
    std::fprintf(file, "%s%s\"\n", kPlainPrefix, message);
    std::fflush(file);
  }
  std::fclose(file);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfFflushLine);

void BM_Base64_100MB(benchmark::State& state) {
  for (auto _ : state) OurBase64();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDataBytes));
}
BENCHMARK(BM_Base64_100MB)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Sha256_100MB(benchmark::State& state) {
  for (auto _ : state) OurDigest(kHashSha256);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDataBytes));
}
BENCHMARK(BM_Sha256_100MB)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Sha512_100MB(benchmark::State& state) {
  for (auto _ : state) OurDigest(kHashSha512);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDataBytes));
}
BENCHMARK(BM_Sha512_100MB)->Unit(benchmark::kMillisecond)->Iterations(2);

struct Pair {
  const char* name;
  double goal;
  std::function<void()> ours, theirs;
  std::vector<double> ratios;
};

void Compare(int rounds) {
  // Has to name the log the library writes under the home set in main. Truncate ignores a path it
  // cannot open, so a wrong one would go unnoticed and the log would keep growing from round to
  // round.
  const std::string log = gBase + "/home/Library/Logs/Vek/VekClient_default.log";
  std::vector<Pair> pairs = {
      {"log lines vs fprintf+fflush", 2.0, [&] { Truncate(log); LibraryLines(kLines); },
       [&] { Truncate(gBase + "/plain.log"); PlainLines(kLines); }, {}},
      {"Base64 vs base64", 1.5, [] { OurBase64(); }, [] { Tool("base64"); }, {}},
      {"SHA-256 vs sha256sum", 1.5, [] { OurDigest(kHashSha256); }, [] { Tool("sha256sum"); }, {}},
      {"SHA-512 vs sha512sum", 1.5, [] { OurDigest(kHashSha512); }, [] { Tool("sha512sum"); }, {}},
  };
  for (int round = 0; round < rounds; ++round) {
    for (Pair& p : pairs) {
      // Alternate which side runs first.
      double ours = 0, theirs = 0;
      // Even rounds start with ours and odd rounds with theirs, so neither side gains from its
      // place in every round. With 5 rounds ours goes first three times.
      if (round % 2 == 0) {
        ours = Seconds(p.ours);
        theirs = Seconds(p.theirs);
      } else {
        theirs = Seconds(p.theirs);
        ours = Seconds(p.ours);
      }
      p.ratios.push_back(ours / theirs);
    }
  }
  std::printf("\nInterleaved comparison, %d rounds (ratio = ours / theirs):\n", rounds);
  for (Pair& p : pairs) {
    // After sorting, the lowest ratio is at the front, the highest at the back and the median in
    // the middle: index 2 of 5. An even count takes the upper middle one, index 2 of 4. main keeps
    // rounds at 1 or more, so the list is never empty.
    std::sort(p.ratios.begin(), p.ratios.end());
    const double median = p.ratios[p.ratios.size() / 2];
    // The verdict uses the unrounded median: 1.504 against a goal of 1.5 is printed as 1.50 and
    // still counts as not met.
    std::printf("  %-30s median %.2f  spread %.2f..%.2f  goal <= %.1f  %s\n", p.name, median, p.ratios.front(),
                p.ratios.back(), p.goal, median <= p.goal ? "met" : "NOT MET");
  }
}

}  // namespace

const char* const kUsage =
    "usage: bench_signin_foundation [--rounds=5] [Google Benchmark options]\n"
    "  The sign-in library's log records against an fprintf loop, and its Base64, SHA-256 and SHA-512\n"
    "  of a 100 MB text against base64, sha256sum and sha512sum: Google Benchmark figures, then the\n"
    "  ratios of --rounds interleaved rounds. Works in a scratch folder under $TMPDIR (else /tmp),\n"
    "  removed at the end.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelpWithBenchmarkOptions(argc, argv, kUsage)) return 0;
  int rounds = 5;
  std::vector<char*> rest;
  // Starts at 0 so that the program name stays first in rest, where benchmark::Initialize expects
  // it. --rounds is held back because it is not an option of that library.
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      // atoi gives 0 for text that is no number, so such text and --rounds=0 both mean one round.
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  gBase = kivo::bench::MakeScratchFolder("kivo-bench-signin-");
  if (gBase.empty()) return 1;
  ::mkdir((gBase + "/home").c_str(), 0700);
  ::mkdir((gBase + "/root").c_str(), 0700);
  kivo::platform::SetSettings({gBase + "/root", gBase + "/home"});
  // 100 MB of varied bytes.
  gData = gBase + "/data.bin";
  {
    std::string block(1 << 20, '\0');
    // The fixed seed gives the same bytes in each run. The shift and xor steps never turn a
    // nonzero state into zero, so the sequence cannot get stuck there.
    uint32_t x = 2463534242u;
    for (char& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::FILE* f = std::fopen(gData.c_str(), "wb");
    for (size_t i = 0; i < kDataBytes / block.size(); ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  if (!FileSystemUtils::ReadFile(gData, gBytes)) return 1;
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  Compare(rounds);
  benchmark::Shutdown();
  // Comes before the folder that holds the library's log is deleted.
  VekLibFactory::Shutdown();
  ::nftw(gBase.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  return 0;
}
