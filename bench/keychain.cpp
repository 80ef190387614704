// The keychain stand-in against the Secret Service's own command-line client, one process per
// operation on both sides:
//   ours:   printf VALUE | kivo_signin storage save --service S --account A
//           kivo_signin storage get --service S --account A
//   theirs: printf VALUE | secret-tool store --label=L service S account A
//           secret-tool lookup service S account A
// Both run in one private session bus with gnome-keyring-daemon unlocked by a test password; our
// store keeps its key in that keyring. Then the in-process rate of DataStorage save and get
// (Google Benchmark figures).
//
//   bench_keychain                  # starts its own dbus-run-session and keyring, then runs
//   bench_keychain --rounds=7       # rounds of the interleaved comparison (default 5)
//   bench_keychain --ops=20         # save+get pairs per side and round (default 20)
//
// The ratio is ours / theirs per round; its median and spread (min..max) over interleaved rounds are
// printed. Goal: <= 1.0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include "signin/foundation/storage/DataStorage.h"
#include "signin/services/VekLibFactory.h"
#include "support/BenchProgram.h"

extern char** environ;

using namespace zubro::vek::internal;

namespace {

std::string gBase;

// Runs a program with `input` on standard input; stdout to /dev/null. Aborts on failure.
void Run(const std::vector<std::string>& args, const std::string& input) {
  const std::string inFile = gBase + "/stdin";
  {
    FILE* f = std::fopen(inFile.c_str(), "wb");
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_keychain: %s failed (%d)\n", args[0].c_str(), status);
    std::abort();
  }
}

void Ours(int ops) {
  for (int i = 0; i < ops; ++i) {
    const std::string account = "kskt-" + std::to_string(i);
    Run({KIVO_SIGNIN_TOOL, "storage", "save", "--service", "KSKT Bench", "--account", account}, "value-" + account);
    Run({KIVO_SIGNIN_TOOL, "storage", "get", "--service", "KSKT Bench", "--account", account}, "");
  }
}

void Theirs(int ops) {
  for (int i = 0; i < ops; ++i) {
    const std::string account = "kskt-" + std::to_string(i);
    Run({"secret-tool", "store", "--label=KSKT Bench", "service", "KSKT Bench", "account", account}, "value-" + account);
    Run({"secret-tool", "lookup", "service", "KSKT Bench", "account", account}, "");
  }
}

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_InProcessSave(benchmark::State& state) {
  DataStorage storage(0, {});
  int i = 0;
  for (auto _ : state) {
    if (storage.SaveToUserStorage("KSKT In Process", "kskt-" + std::to_string(++i % 50), "value", nullptr, {}) != 0) {
      state.SkipWithError("save failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InProcessSave);

void BM_InProcessGet(benchmark::State& state) {
  DataStorage storage(0, {});
  storage.SaveToUserStorage("KSKT In Process", "kskt-read", "value", nullptr, {});
  std::string out;
  for (auto _ : state) {
    if (storage.GetFromUserStorage("KSKT In Process", "kskt-read", out, nullptr, {}) != 0) {
      state.SkipWithError("get failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InProcessGet);

// Inside the private session: a keyring unlocked by a test password.
bool StartKeyring() {
  int in[2];
  if (::pipe(in) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"gnome-keyring-daemon", "--unlock", "--components=secrets", nullptr};
  pid_t pid = -1;
  const bool started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (started && ::write(in[1], "kskt-bench-pw", 13) != 13) std::perror("write");
  ::close(in[1]);
  int status = 0;
  if (started) ::waitpid(pid, &status, 0);
  return started && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

const char* const kUsage =
    "usage: bench_keychain [--rounds=5] [--ops=20] [Google Benchmark options]\n"
    "  kivo_signin storage save/get against secret-tool store/lookup, one process per operation, in a\n"
    "  private session bus with its own keyring (--rounds interleaved rounds of --ops save+get pairs);\n"
    "  then the in-process rate of DataStorage save and get. Needs dbus-run-session,\n"
    "  gnome-keyring-daemon and secret-tool; works in a scratch folder under $TMPDIR (else /tmp),\n"
    "  removed at the end.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelpWithBenchmarkOptions(argc, argv, kUsage)) return 0;
  if (std::getenv("KIVO_BENCH_KEYCHAIN_SESSION") == nullptr) {
    // Start again inside a private session bus, with private keyring and store folders.
    const std::string base = kivo::bench::MakeScratchFolder("kivo-bench-keychain-");
    if (base.empty()) return 1;
    for (const char* sub : {"/home", "/root", "/xdg", "/xdg/run"}) ::mkdir((base + sub).c_str(), 0700);
    ::setenv("KIVO_BENCH_KEYCHAIN_SESSION", base.c_str(), 1);
    ::setenv("HOME", (base + "/xdg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base + "/xdg/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base + "/xdg/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (base + "/xdg/run").c_str(), 1);
    ::setenv("KIVO_HOME", (base + "/home").c_str(), 1);
    ::setenv("KIVO_SYSTEM_ROOT", (base + "/root").c_str(), 1);
    ::unsetenv("KIVO_KEYCHAIN_KEY_STORE");
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, args.data(), environ) != 0) {
      std::fprintf(stderr, "bench_keychain: dbus-run-session is not installed\n");
      return 1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    nftw(base.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  gBase = std::getenv("KIVO_BENCH_KEYCHAIN_SESSION");
  if (!StartKeyring()) {
    std::fprintf(stderr, "bench_keychain: gnome-keyring-daemon could not be started\n");
    return 1;
  }
  int rounds = 5, ops = 20;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (std::strncmp(argv[i], "--ops=", 6) == 0) {
      ops = std::max(1, std::atoi(argv[i] + 6));
    } else {
      rest.push_back(argv[i]);
    }
  }
  // One round of each side first: the store is made, and the keyring holds its items.
  Ours(ops);
  Theirs(ops);
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    double ours = 0, theirs = 0;
    if (round % 2 == 0) {
      ours = Seconds([&] { Ours(ops); });
      theirs = Seconds([&] { Theirs(ops); });
    } else {
      theirs = Seconds([&] { Theirs(ops); });
      ours = Seconds([&] { Ours(ops); });
    }
    ratios.push_back(ours / theirs);
    std::printf("round %d: ours %.1f ms, theirs %.1f ms per save+get pair\n", round + 1, ours * 1000 / ops,
                theirs * 1000 / ops);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  std::printf("\nkivo_signin storage save+get vs secret-tool store+lookup, %d rounds of %d pairs "
              "(ratio = ours / theirs):\n  median %.2f  spread %.2f..%.2f  goal <= 1.0  %s\n\n",
              rounds, ops, median, ratios.front(), ratios.back(), median <= 1.0 ? "met" : "NOT MET");
  std::fflush(stdout);

  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  VekLibFactory::Shutdown();
  return 0;
}
