// Extraction speed of UnzipHandler against `unzip -q` and `bsdtar -xf` on the same archives:
// 20,000 small files, and one large file (1 GiB; KIVO_BENCH_LARGE_MB changes it). Prints the
// wall-time ratios at the end. Archives are made once per run in a scratch folder under $TMPDIR
// (else /tmp), removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "KivoUtils/UnzipHandler.h"
#include "support/BenchProgram.h"

// Times the same two zip archives being extracted by an in-process handler and by two spawned
// command-line programs. main builds the archives first, because Extract looks their paths up in
// gArchives and works in output folders under gWork. It then registers one benchmark per tool and
// archive, and RatioReporter keeps the times as the library reports them. The ratios are printed
// after the run, and the scratch folder is deleted last.
extern char** environ;

namespace {

constexpr int kSmallFiles = 20000;

constexpr const char* kUsage =
    "usage: bench_ArchiveExtraction [Google Benchmark options]\n"
    "  UnzipHandler against unzip -q and bsdtar -xf: 20,000 small files and one large file (1 GiB;\n"
    "  KIVO_BENCH_LARGE_MB=N changes it), made in a scratch folder under $TMPDIR (else /tmp).\n";

std::string gWork;
std::map<std::string, std::string> gArchives;  // "small", "large" -> path

// Runs a program found through PATH and waits for it, returning its exit code, or -1 if it could
// not be spawned or was ended by a signal. Standard output is discarded while standard error stays
// visible.
int Run(const std::vector<std::string>& args, const std::string& dir = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The folder change applies to the child alone, so this process keeps its own working directory.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits a folder's contents before the folder, since remove() fails on a folder that
  // is not empty. FTW_PHYS keeps the walk from following symbolic links out of the tree.
  nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
       64, FTW_DEPTH | FTW_PHYS);
}

// Text-like data that compresses about as well as program files do.
std::string Words(std::mt19937& rng, size_t size) {
  static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "install ", "package ",
                                 "version ", "0x1f2e ", "\n", "{ ", "} ", "return ", "value "};
  std::string s;
  // One pass adds at most 10 bytes (a pair plus an 8-byte word), so the overshoot past size fits
  // in the spare 16 without reallocating; resize then cuts it off.
  s.reserve(size + 16);
  while (s.size() < size) {
    if (rng() % 8 == 0) {
      s += static_cast<char>('a' + rng() % 26);
      s += static_cast<char>('0' + rng() % 10);
    }
    // The 13 must equal the number of entries in kWords.
    s += kWords[rng() % 13];
  }
  s.resize(size);
  return s;
}

void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) throw std::runtime_error(path);
  fclose(f);
}

void MakeArchives() {
  gWork = kivo::bench::MakeScratchFolder("kivo-bench-unzip-");
  if (gWork.empty()) throw std::runtime_error("mkdtemp");
  // A fixed seed gives the same file contents on each run, so results stay comparable.
  std::mt19937 rng(42);

  const std::string small = gWork + "/small-src";
  mkdir(small.c_str(), 0755);
  for (int d = 0; d < 200; ++d) {
    const std::string dir = small + "/dir" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    for (int f = 0; f < kSmallFiles / 200; ++f) {
      // Sizes run from 512 to 4095 bytes, and 200 folders of 100 files make up the 20,000.
      WriteFile(dir + "/file" + std::to_string(f) + ".txt", Words(rng, 512 + rng() % 3584));
    }
  }
  gArchives["small"] = gWork + "/small.zip";
  // Zipping from inside the source folder keeps the scratch path out of the entry names.
  if (Run({"zip", "-q", "-r", "-y", gArchives["small"], "."}, small) != 0) {
    throw std::runtime_error("zip failed");
  }
  RemoveTree(small);

  const char* mbText = getenv("KIVO_BENCH_LARGE_MB");
  // The count is in blocks of 1 MiB, so the default of 1024 gives 1 GiB.
  const size_t mb = mbText ? std::strtoul(mbText, nullptr, 10) : 1024;
  const std::string large = gWork + "/large-src";
  mkdir(large.c_str(), 0755);
  FILE* f = fopen((large + "/large.bin").c_str(), "wb");
  const std::string block = Words(rng, 1 << 20);
  for (size_t i = 0; i < mb; ++i) {
    // Vary each megabyte a little so that the archive is not one repeated block.
    std::string b = block;
    for (int k = 0; k < 64; ++k) b[rng() % b.size()] = static_cast<char>(rng());
    fwrite(b.data(), 1, b.size(), f);
  }
  fclose(f);
  gArchives["large"] = gWork + "/large.zip";
  if (Run({"zip", "-q", "-r", "-1", gArchives["large"], "."}, large) != 0) {
    throw std::runtime_error("zip failed");
  }
  RemoveTree(large);
}

enum class Tool { Kivo, Unzip, Bsdtar };

void Extract(benchmark::State& state, Tool tool, const std::string& which) {
  const std::string archive = gArchives.at(which);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dest = gWork + "/out-" + std::to_string(n++);
    mkdir(dest.c_str(), 0755);
    // Flushes pending writes, such as those of the previous round, before the clock starts again,
    // so that they don't slow the timed extraction.
    sync();
    state.ResumeTiming();
    bool ok = false;
    switch (tool) {
      case Tool::Kivo: {
        KivoUtils::UnzipHandler handler;
        ok = handler.unzip(archive.c_str(), dest.c_str(), false, KivoUtils::UnzipHandler::kEntryMode);
        break;
      }
      case Tool::Unzip:
        // The time of the external tools includes starting their process, which the in-process
        // handler does not pay.
        ok = Run({"unzip", "-q", archive, "-d", dest}) == 0;
        break;
      case Tool::Bsdtar:
        ok = Run({"bsdtar", "-xf", archive, "-C", dest}) == 0;
        break;
    }
    state.PauseTiming();
    if (!ok) state.SkipWithError("extraction failed");
    RemoveTree(dest);
    state.ResumeTiming();
  }
}

// Collects the wall time of every run to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Aggregate rows such as means are left out. A repeated run of the same name replaces the
      // earlier time.
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratios() const {
    for (const char* which : {"small", "large"}) {
      auto time = [&](const char* tool) {
        for (const auto& [name, t] : times_) {
          // Matches by prefix because the library appends settings to the name, as in
          // "Kivo/small/iterations:3/real_time".
          if (name.find(std::string(tool) + "/" + which) == 0) return t;
        }
        return 0.0;
      };
      const double kivo = time("Kivo"), unzip = time("Unzip"), bsdtar = time("Bsdtar");
      // A time of 0 means that benchmark was filtered out or failed, so the line is skipped. With
      // 300 ms against 400 ms the ratio is 0.75; below 1 UnzipHandler is faster.
      if (kivo > 0 && unzip > 0 && bsdtar > 0) {
        printf("%s: UnzipHandler / unzip -q = %.2f, UnzipHandler / bsdtar -xf = %.2f\n", which,
               kivo / unzip, kivo / bsdtar);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelpWithBenchmarkOptions(argc, argv, kUsage)) return 0;
  benchmark::Initialize(&argc, argv);
  MakeArchives();
  for (const char* which : {"small", "large"}) {
    const int iterations = std::string(which) == "small" ? 3 : 2;
    // Wall time is needed because CPU time spent in a child process is not counted in this
    // process's own.
    benchmark::RegisterBenchmark((std::string("Kivo/") + which).c_str(), Extract, Tool::Kivo, which)
        ->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Unzip/") + which).c_str(), Extract, Tool::Unzip, which)
        ->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Bsdtar/") + which).c_str(), Extract, Tool::Bsdtar, which)
        ->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratios();
  RemoveTree(gWork);
  benchmark::Shutdown();
  return 0;
}
