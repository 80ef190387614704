// Cold start of the page mediator: a headless run from `run` to "UILoaded" at the workflow's end of
// the gateway, against the browser alone printing the DOM of the same main.html. Run with
// --benchmark_enable_random_interleaving=true to interleave the two; the report gives median and
// spread of the repetitions. Both report the browser's memory: "browser_pss_MiB", the proportional
// set size of the browser and all its processes (at "UILoaded" for the mediator, the largest seen
// while the browser printed the page for the other).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/MessageGateway.h"
#include "platform/StandardFolders.h"
#include "ui/ViewMediatorUI.h"
#include "support/BenchProgram.h"

// Two benchmarks share one copy of the page resources, laid out as an application bundle in a
// scratch folder. The first runs the mediator on a second thread and polls a flag that the gateway
// callback raises when "UILoaded" comes; the second spawns the browser on the same page and waits
// for it to exit. Both get their memory figure by walking /proc for the browser's process tree,
// which has to happen while the browser is still alive.
extern char** environ;

namespace {

// Raised by Dispatch and polled by the benchmark thread; atomic because the mediator runs on a
// thread of its own meanwhile.
std::atomic<bool> gLoaded{false};

// Proportional set size in MiB of a process and all its descendants (0 when it has gone).
double TreePssMiB(pid_t root) {
  // Child to parent, collected in full first, because /proc lists processes in no order that
  // follows the tree.
  std::map<pid_t, pid_t> parents;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      const pid_t pid = std::atoi(e->d_name);
      // Names that are not numbers, such as "self", become 0 here and are skipped.
      if (pid <= 0) continue;
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      // The command name stands in parentheses and may itself hold spaces or ")", so parsing
      // starts after the last one: "12 (a) b) S 7" gives state S and parent 7. A process that
      // ended meanwhile leaves the line empty and is skipped.
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parents[pid] = ppid;
    }
    ::closedir(proc);
  }
  // Climbs from pid towards the root: with 300 under 200 under 100, a root of 100 is met on the
  // third step. The entries were read at different moments, so the depth limit guarantees an end
  // even if reused pids form a loop.
  auto inTree = [&](pid_t pid) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
      if (pid == root) return true;
      auto it = parents.find(pid);
      if (it == parents.end()) return false;
      pid = it->second;
    }
    return false;
  };
  double kib = 0;
  for (const auto& [pid, parent] : parents) {
    if (!inTree(pid)) continue;
    // A page shared by n processes counts as 1/n in each one's Pss, so the sum over the tree does
    // not count shared memory twice. A process whose file can't be read adds 0.
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string field; rollup >> field;) {
      if (field == "Pss:") {
        double value = 0;
        rollup >> value;
        kib += value;
        break;
      }
    }
  }
  return kib / 1024.0;
}

void Dispatch(int32_t, const std::string& envelope) {
  KivoUtils::XMLParser1 parser;
  std::string name;
  if (parser.initWithXMLString(envelope)) parser.stringValueForXQuery("/BootStrapMsg/MsgName", name);
  if (name == "UILoaded") gLoaded = true;
}

struct Bundle {
  std::string dir;
  std::string resources;
  Bundle() {
    dir = kivo::bench::MakeScratchFolder("kivo-bench-ui-");
    if (dir.empty()) return;
    resources = dir + "/Install.app/Contents/Resources";
    KivoUtils::FileUtils::CreateDirectoryAtPathEx(dir + "/Install.app/Contents/MacOS");
    KivoUtils::FileUtils::CreateDirectoryAtPathEx(resources);
    KivoUtils::FileUtils::utilCopySrcFolderToDstFolder(KIVO_PAGE_RESOURCES, resources);
    kivo::platform::SetExecutablePathOverride(dir + "/Install.app/Contents/MacOS/Install");
  }
  ~Bundle() {
    if (!dir.empty()) KivoUtils::FileUtils::DeleteDirectoryAtPath(dir, true, false, nullptr, false, true);
  }
};

// Built on the first call, whichever benchmark makes it, and kept for every repetition; both call
// it before their timed loop, so the copying is not measured. Its destructor removes the folder
// when the program exits.
Bundle& TheBundle() {
  static Bundle bundle;
  return bundle;
}

void BM_MediatorRunToUILoaded(benchmark::State& state) {
  ::setenv("KIVO_WEBVIEW_HEADLESS", "1", 1);
  if (TheBundle().dir.empty()) return state.SkipWithError("no scratch folder");
  ConfigXml config;
  config.setAppLocale("en_US");
  ESDMetaData metaData(&config);
  metaData.addProduct()->productName = "Kivo Sketch";
  MessageGateway gateway;
  gateway.setPipeNameAndCallback("", &Dispatch);
  for (auto _ : state) {
    // Cleared before each run; a flag left from the previous repetition would end the wait at
    // once.
    gLoaded = false;
    ViewMediatorUI mediator(&gateway, &config, 0, nullptr, &metaData);
    // run() occupies its own thread while this one polls every 2 ms, which is also the resolution
    // of the result. A nonzero exit code ends the wait too, so a failed start does not hang the
    // benchmark.
    std::thread runner([&] { mediator.run(); });
    while (!gLoaded && mediator.getExitCode() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Measuring memory and shutting down stay out of the time. The memory is read before
    // terminateApplication, while the browser is still there.
    state.PauseTiming();
    if (gLoaded) state.counters["browser_pss_MiB"] = TreePssMiB(mediator.browserPid());
    mediator.terminateApplication();
    runner.join();
    if (!gLoaded) state.SkipWithError("the page did not load");
    state.ResumeTiming();
  }
}

void BM_BrowserDumpDom(benchmark::State& state) {
  if (TheBundle().dir.empty()) return state.SkipWithError("no scratch folder");
  const std::string page = "file://" + TheBundle().resources + "/main.html";
  // A new profile for each call, and with one iteration per repetition that means for each sample,
  // so no run finds a cache left by another.
  const std::string profile = kivo::bench::MakeScratchFolder("kivo-bench-profile-");
  if (profile.empty()) return state.SkipWithError("no scratch folder");
  std::vector<std::string> args = {"/usr/bin/chromium", "--headless=new", "--dump-dom",
                                   "--user-data-dir=" + profile, "--no-first-run", "--disable-gpu"};
  // Chromium refuses to start as root with its sandbox on.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back(page);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change from here until the last
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno. Leaving by break still reaches
    // the cleanup below the loop.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("chromium did not start");
      break;
    }
    // Sample the browser's memory while it works; the largest sample counts.
    std::atomic<bool> finished{false};
    // Written by the sampler alone and read after join, so it needs no atomic.
    double peak = 0;
    std::thread sampler([&] {
      while (!finished) {
        const double now = TreePssMiB(pid);
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    int status = 0;
    waitpid(pid, &status, 0);
    // Set once the browser has exited; the join must follow before finished and peak, which the
    // sampler uses by reference, go out of scope.
    finished = true;
    sampler.join();
    state.counters["browser_pss_MiB"] = peak;
  }
  posix_spawn_file_actions_destroy(&actions);
  KivoUtils::FileUtils::DeleteDirectoryAtPath(profile, true, false, nullptr, false, true);
}

}  // namespace

// Real time, because the work is done in other threads and processes, which this thread's CPU time
// would not show.
BENCHMARK(BM_MediatorRunToUILoaded)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_BrowserDumpDom)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();
int main(int argc, char** argv) {
  return kivo::bench::RunBenchmarks(
      argc, argv,
      "usage: bench_ui_cold_start [Google Benchmark options]\n"
      "  The page mediator's headless run to \"UILoaded\" against the browser alone printing the DOM of\n"
      "  the same main.html, with the browser's memory (--benchmark_enable_random_interleaving=true\n"
      "  interleaves them). Needs the browser; works in scratch folders under $TMPDIR (else /tmp).\n");
}
