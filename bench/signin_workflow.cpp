// Sign-in workflow and profile JSON through the library against jq:
//   - a 1 MB workflow (a chain of 120 post-authentication workflows, each with long addresses; jq
//     1.6 refuses much deeper nesting),
//     read into the library's workflow records and written back as the library writes workflows;
//   - a 2.8 MB identity profile (an object of many members and arrays), read and written with the JSON
//     library as the sign-in code handles profile texts;
//   each against `jq -c .` on the same file (a separate process, as jq is used).
//
//   bench_signin_workflow                 # Google Benchmark figures, then the interleaved ratios
//   bench_signin_workflow --rounds=7      # rounds of the interleaved comparison (default 5)
//
// The ratio is ours / jq's per round; its median and spread over interleaved rounds are printed at
// the end. Goal: <= 2.0 for each file.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "signin/services/WorkflowEntity.h"
#include "support/BenchCommon.h"
#include "support/BenchProgram.h"

using zubro::vek::WorkflowEntity;

namespace {

// main fills these before any benchmark runs. The library side works from the two texts in memory
// and jq from the two files. The jq benchmarks are registered with the addresses of the path
// strings, so main must assign to these same objects.
std::string gBase, gWorkflowFile, gProfileFile, gWorkflow, gProfile;

// Each pass opens one object and stops right after the postAuthWorkflow key, so the next pass
// writes its value. The padding alone is 7000 + 800 characters a level, or 936,000 over 120
// levels, which brings the text to about 1 MB.
std::string MakeWorkflow() {
  std::string text;
  const int depth = 120;
  for (int i = 0; i < depth; ++i) {
    const std::string n = std::to_string(i);
    text += "{\"type\": \"EMBEDDED_BROWSER_WORKFLOW\", \"id\": \"wf-" + n + "\", \"instanceId\": \"inst-" + n +
            "\", \"version\": \"" + n + "\", \"entryUrl\": \"https://127.0.0.1/entry/" + std::string(7000, 'e') +
            "?step=" + n + "\", \"interceptUrl\": \"https://127.0.0.1/intercept/" + std::string(800, 'i') +
            "\", \"onAbort\": \"retry\", \"initialAuth\": {\"clientId\": \"kskt\", \"scope\": \"openid\"},"
            " \"initialDimensions\": {\"width\": 800, \"height\": 600}, \"postAuthWorkflow\": ";
  }
  // The last open key still needs a value. With a depth of 2 the text would end in {}}}: the empty
  // innermost object, then one brace for each level.
  text += "{}";
  text.append(depth, '}');
  return text;
}

// The index follows "0." as plain digits, so entry 5 has the ratio 0.5 and entry 19999 has
// 0.19999. Every entry is thus valid JSON with varied numbers, and the text is the same on each
// run.
std::string MakeProfile() {
  std::string text = "{\"userId\": \"KSKT-user\", \"entitlements\": [";
  for (int i = 0; i < 20000; ++i) {
    // JSON allows no trailing comma, so the separator goes before every entry except the first.
    if (i) text += ", ";
    const std::string n = std::to_string(i);
    text += "{\"id\": \"ent-" + n + "\", \"code\": " + n + ", \"active\": " + (i % 2 ? "true" : "false") +
            ", \"name\": \"Entitlement " + n + " of the KSKT suite\", \"tags\": [\"a\", \"b\", \"c\"], \"ratio\": 0." +
            n + "}";
  }
  text += "]}";
  return text;
}

// Writing is tried only when the reader reports success and also hands back an object. A false
// result can therefore come from either half, and after a failed read out is left as it was.
bool WorkflowRoundTrip(const std::string& text, std::string& out) {
  bool ok = false;
  std::unique_ptr<WorkflowEntity> workflow = WorkflowEntity::FromJsonString(text, ok);
  return ok && workflow && workflow->ToJsonString(out);
}

// Reader and writer are built anew on each call, so their set-up is part of the measured time. The
// writer keeps its default settings, which indent the text, whereas jq -c prints it compactly.
bool ProfileRoundTrip(const std::string& text, std::string& out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // The second pointer is one past the last character; the parser works on this range and needs no
  // copy of the text.
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
  Json::StreamWriterBuilder writer;
  out = Json::writeString(writer, root);
  return true;
}

void BM_WorkflowLibrary(benchmark::State& state) {
  for (auto _ : state) {
    // A new string each time makes the growth of the output buffer part of every iteration.
    std::string out;
    if (!WorkflowRoundTrip(gWorkflow, out)) state.SkipWithError("workflow did not read");
    // Keeps the compiler from dropping work whose result nobody reads.
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts the bytes read, not the bytes written, which may differ in number.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(gWorkflow.size()));
}

void BM_ProfileLibrary(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    if (!ProfileRoundTrip(gProfile, out)) state.SkipWithError("profile did not read");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(gProfile.size()));
}

// Takes a pointer because registration happens before main has set the path; it is followed only
// when the benchmark runs. The time includes starting the process and reading the file. jq works
// in a child process, so compare wall time: the CPU column covers only the bench itself.
void BM_Jq(benchmark::State& state, const std::string* file) {
  for (auto _ : state) {
    if (kivo::bench::RunSilenced({"jq", "-c", ".", *file}, {}) != 0) state.SkipWithError("jq failed");
  }
}

BENCHMARK(BM_WorkflowLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Jq, workflow, &gWorkflowFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProfileLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Jq, profile, &gProfileFile)->Unit(benchmark::kMillisecond);

double Seconds(const std::function<void()>& work) {
  const auto start = kivo::bench::Clock::now();
  work();
  return std::chrono::duration<double>(kivo::bench::Clock::now() - start).count();
}

// Both sides run back to back in each round, so a change in machine load tends to touch both.
// Ratios are taken per round and their median is printed, not the ratio of the medians: 10/8, 12/6
// and 9/5 give 1.80, while the medians 10 and 6 would give 1.67. At least one round is needed,
// since the lowest and highest values are read from the vectors.
void Compare(int rounds) {
  struct Row {
    const char* name;
    const std::string* text;
    const std::string* file;
    bool (*ours)(const std::string&, std::string&);
  };
  const Row rows[] = {{"workflow 1 MB", &gWorkflow, &gWorkflowFile, WorkflowRoundTrip},
                      {"profile 2.8 MB", &gProfile, &gProfileFile, ProfileRoundTrip}};
  std::printf("\nInterleaved comparison, %d rounds (ours / jq -c .; goal <= 2.0)\n", rounds);
  for (const Row& row : rows) {
    std::vector<double> ratios, ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      // Declared outside the timed call, so freeing the output is not counted here.
      std::string out;
      // The result is not looked at, because main has already run both round trips once on the
      // same texts.
      const double a = Seconds([&] { row.ours(*row.text, out); });
      const double b = Seconds([&] { kivo::bench::RunSilenced({"jq", "-c", ".", *row.file}, {}); });
      ours.push_back(a);
      theirs.push_back(b);
      ratios.push_back(a / b);
    }
    std::printf("  %-14s ours %s ms, jq %s ms, ratio %.2f (%.2f..%.2f)\n", row.name,
                kivo::bench::SpreadMs(ours).c_str(), kivo::bench::SpreadMs(theirs).c_str(),
                kivo::bench::Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  }
}

}  // namespace

const char* const kUsage =
    "usage: bench_signin_workflow [--rounds=5] [Google Benchmark options]\n"
    "  A 1 MB sign-in workflow and a 2.8 MB profile read and written through the library against\n"
    "  jq -c . on the same files: Google Benchmark figures, then the ratios of --rounds interleaved\n"
    "  rounds. Needs jq; works in a scratch folder under $TMPDIR (else /tmp), removed at the end.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelpWithBenchmarkOptions(argc, argv, kUsage)) return 0;
  int rounds = 5;
  std::vector<char*> rest;
  // Starts at 0 to keep the program name at the front of rest, where Google Benchmark expects it.
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      // The 9 skips the length of "--rounds=". Text that is no number gives 0, which is raised to
      // 1, so Compare has at least one round.
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  gBase = kivo::bench::MakeScratchFolder("kivo-bench-workflow-");
  if (gBase.empty()) return 1;
  gWorkflow = MakeWorkflow();
  gProfile = MakeProfile();
  gWorkflowFile = gBase + "/workflow.json";
  gProfileFile = gBase + "/profile.json";
  // The temporary stream is closed at the end of the statement, so the whole file is written
  // before jq opens it.
  std::ofstream(gWorkflowFile, std::ios::binary) << gWorkflow;
  std::ofstream(gProfileFile, std::ios::binary) << gProfile;
  std::string out;
  // One untimed run of each round trip stops the program before any figures are printed if a text
  // cannot be read.
  if (!WorkflowRoundTrip(gWorkflow, out) || !ProfileRoundTrip(gProfile, out)) {
    std::fprintf(stderr, "bench_signin_workflow: the generated files do not read\n");
    return 1;
  }
  std::printf("workflow %zu bytes, profile %zu bytes\n", gWorkflow.size(), gProfile.size());
  int count = static_cast<int>(rest.size());
  // Takes out the options it recognises and lowers count to match; --rounds was held back above
  // because it is not one of them.
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  Compare(rounds);
  benchmark::Shutdown();
  ::nftw(gBase.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  return 0;
}
