#pragma once
// What every benchmark program does first: answer --help (or -h) with its usage on standard output
// and status 0, before it makes a folder, starts a server or a browser, or runs anything; and make
// its scratch folder under the temporary folder ($TMPDIR, else /tmp), which it removes again on
// every way out.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace kivo::bench {

inline bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// True when the arguments ask for help, which is then printed: `usage` ("usage: bench_<name> ...").
inline bool AnswersHelp(int argc, char** argv, const char* usage) {
  if (!AsksForHelp(argc, argv)) return false;
  std::fputs(usage, stdout);
  return true;
}

// The same for a program that hands its other arguments to Google Benchmark: its options follow.
inline bool AnswersHelpWithBenchmarkOptions(int argc, char** argv, const char* usage) {
  if (!AnswersHelp(argc, argv, usage)) return false;
  std::fputs("Google Benchmark's options:\n", stdout);
  std::fflush(stdout);
  benchmark::PrintDefaultHelp();
  return true;
}

// The main of a program that only runs its registered benchmarks (BENCHMARK_MAIN with its usage).
inline int RunBenchmarks(int argc, char** argv, const char* usage) {
  if (AnswersHelpWithBenchmarkOptions(argc, argv, usage)) return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The folder temporary files go to: $TMPDIR when it names a folder by an absolute path, else /tmp.
inline std::string TemporaryFolder() {
  const char* named = std::getenv("TMPDIR");
  struct stat st {};
  if (named != nullptr && named[0] == '/' && ::stat(named, &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string folder = named;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }
  return "/tmp";
}

// A new private folder (mode 0700) "<temporary folder>/<prefix>XXXXXX"; empty when none could be made.
inline std::string MakeScratchFolder(const std::string& prefix) {
  std::string pattern = TemporaryFolder() + "/" + prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

}  // namespace kivo::bench
