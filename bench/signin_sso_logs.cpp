// The sign-in controller's log upload and single-sign-on watcher against the usual tools:
//   1. Log upload: one upload pass over --files rolled-over library logs of --kb KB each to the
//      log-collection stand-in (kivo_services, HTTPS), against a loop of curl --data-binary processes
//      sending the same files with the same headers (and "Expect:" off, as the library sends none,
//      so curl does not wait for "100 Continue"). The two take turns, in alternating order, --runs
//      times; medians with their spread (lowest .. highest) and the ratio of the medians (goal <= 1.2).
//   2. Watcher latency: the flag file written in place (a new second each time); the time from the
//      write to the handler's callback minus its quiet period, beside the time to the line of an
//      `inotifywait -m -e close_write` watching the same folder at the same time (goal: at most 50 ms
//      more). --quiet-ms sets the handler's quiet period (default 5000; shorter for a quick run).
//   3. Idle cost: CPU time of a watching handler over --idle-seconds (default 60), beside the CPU time
//      of an idle inotifywait over the same window (goal: both near 0).
//
//   bench_signin_sso_logs [--runs=5] [--files=50] [--kb=400] [--samples=5] [--quiet-ms=5000]
//                         [--idle-seconds=60]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

#include "platform/DeploymentConfig.h"
#include "signin/controller/VekLogUploader.h"
#include "signin/controller/VekSSOHandler.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekRuntimeConfig.h"
#include "support/KivoServices.h"
#include "support/BenchProgram.h"

using namespace zubro::vek;
using namespace zubro::vek::internal;
using Clock = std::chrono::steady_clock;

namespace {

// Scratch folder, set once by main before either benchmark runs; the home and root folders and the
// final removal all build on it.
std::string gBase;

// Takes the first argument that starts with the prefix and reads the number after it, so
// "--files=20" gives 20. Text that is no number gives 0; the fallback is used only when the option
// is absent.
long Option(int argc, char** argv, const char* name, long fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atol(argv[i] + prefix.size());
  return fallback;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Series {
  std::vector<double> values;
  // The value at position q of the sorted samples, where 0 is the lowest and 1 the highest,
  // rounded to the nearest index. For five samples 0.5 gives index 2 (0.5 * 4 + 0.5 = 2.5, cut to
  // 2); for four it also gives 2, the upper middle one. It sorts a copy, so the samples keep their
  // order, and returns 0 when there are none.
  double at(double q) const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(q * (v.size() - 1) + 0.5)];
  }
  double median() const { return at(0.5); }
};

// Writes logs of equal content and puts their full names in paths. UploadBench expects both sides
// to remove what they send, so it calls this before each turn, ahead of starting the clock.
void MakeLogs(const std::string& folder, int files, long kb, std::vector<std::string>& paths) {
  paths.clear();
  std::string text;
  while (text.size() < static_cast<size_t>(kb) * 1024)
    text += "SessionID=kskt Timestamp=2020-01-01T10:00:00:000+0000 Component=vek-lib_Bench Description=\"line\"\n";
  // The loop above can overshoot by part of a line; this cuts the text to the exact size, 409,600
  // bytes for 400 KB.
  text.resize(static_cast<size_t>(kb) * 1024);
  for (int i = 0; i < files; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "/VekClient_KSKT1.0 2020-01-01_10-%02d-%02d.log", i / 60, i % 60);
    paths.push_back(folder + name);
    std::ofstream(paths.back(), std::ios::binary | std::ios::trunc) << text;
  }
}

// True only when curl started, ended normally and exited with 0. Its standard error is not
// redirected, so the messages asked for with -S reach the terminal.
bool RunCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void UploadBench(int runs, int files, long kb) {
  const std::string folder = gBase + "/home/Library/Logs/Vek";
  kivo::test::KivoServices services(gBase, gBase + "/root");
  services.trustInThisProcess();
  DeploymentConfig::Set(DeploymentConfig::kVekLogCollectionHostProduction, "127.0.0.1:" + std::to_string(services.port()));
  const std::string url = services.url("/vlogs/v1");
  // Comes from the runtime configuration, which main therefore sets before calling this function.
  const std::string apiKey = VekLibFactory::GetInstance()->GetRuntimeConfig()->GetClientId();
  LogUploadServices calls;
  calls.cachedAccessToken = [] { return std::make_pair(uint32_t{0}, std::string("kskt-bench-token")); };
  Series library, curl;
  std::vector<std::string> paths;
  for (int run = 0; run < runs * 2; ++run) {
    // Gives the order library, curl, curl, library and then repeats: runs 0 and 3 are the
    // library's, 1 and 2 are curl's. Each pair of runs holds one turn of either side, so both
    // series end up with `runs` values.
    const bool libraryTurn = (run % 2 == 0) == (run / 2 % 2 == 0);
    MakeLogs(folder, files, kb, paths);
    const auto start = Clock::now();
    if (libraryTurn) {
      VekLogUploader uploader(calls);
      uploader.PostLogFile(1, VekLogUploader::kLargestFileKb, VekLogUploader::kKeptFiles);
    } else {
      for (const auto& path : paths) {
        // -f turns an HTTP error answer into a nonzero exit, which RunCurl reports as false.
        // --data-binary sends the file's bytes unchanged, newlines included.
        if (!RunCurl({"curl", "-sS", "-f", "--cacert", services.caFile(), "-H", "Content-Type: text/plain; charset=utf-8",
                      "-H", "X-Api-Key: " + apiKey, "-H", "Authorization: Bearer kskt-bench-token", "-H", "Expect:",
                      "--data-binary", "@" + path, url}))
          std::fprintf(stderr, "curl failed for %s\n", path.c_str());
        ::unlink(path.c_str());
      }
    }
    (libraryTurn ? library : curl).values.push_back(Seconds(Clock::now() - start));
    int left = 0;
    for (const auto& path : paths) left += ::access(path.c_str(), F_OK) == 0 ? 1 : 0;
    if (left != 0) std::fprintf(stderr, "%d files were not uploaded\n", left);
  }
  std::printf("1. Upload of %d files of %ld KB (%d runs each; seconds: median [lowest .. highest])\n", files, kb, runs);
  std::printf("   upload pass    %8.3f  [%.3f .. %.3f]\n", library.median(), library.at(0), library.at(1));
  std::printf("   curl loop      %8.3f  [%.3f .. %.3f]\n", curl.median(), curl.at(0), curl.at(1));
  std::printf("   ratio %.2f (goal <= 1.20)\n", library.median() / curl.median());
}

// inotifywait in a child process; lines of its output are read by a thread of ours.
struct Inotifywait {
  pid_t pid = -1;
  int fd = -1;
  bool start(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const bool ok = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end was closed just above, so the child holds the only one left. That is
    // what lets a reader of fd see the end of the output when the child exits instead of waiting
    // forever.
    fd = fds[0];
    return ok;
  }
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so
    // splitting starts after the last closing one. fields[0] is then the state, field 3 of the
    // line, which puts field 14 at index 11.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
      const size_t next = text.find(' ', at);
      fields.push_back(text.substr(at, next - at));
      if (next == std::string::npos) break;
      at = next + 1;
    }
    // utime and stime are fields 14 and 15 of the whole line (11 and 12 after the name).
    if (fields.size() < 13) return -1;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ::sysconf(_SC_CLK_TCK);
  }
  // Ends the child and waits for it before closing the pipe. Resetting both members makes a second
  // call do nothing.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
    pid = -1;
    fd = -1;
  }
};

// Counts all threads of this process, so the handler's work is included whichever thread does it.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

void WatcherBench(int samples, long quietMs, long idleSeconds) {
  std::mutex mutex;
  std::condition_variable cv;
  // The zero time point means "not called yet". The callback sets it and the sample loop clears
  // and reads it, both under mutex.
  Clock::time_point called{};
  auto handler = VekSSOHandler::Create(
      [&](AuthCheckTrigger) {
        std::lock_guard<std::mutex> lock(mutex);
        called = Clock::now();
        cv.notify_all();
      },
      ControllerClock::Steady(), std::chrono::milliseconds(quietMs));
  const std::string flag = handler->GetFlagFilePath();
  const std::string folder = flag.substr(0, flag.rfind('/'));
  Inotifywait tool;
  if (!tool.start({"inotifywait", "-m", "-q", "-e", "close_write", "--format", "%f", folder})) {
    std::fprintf(stderr, "inotifywait could not start\n");
    return;
  }
  std::mutex toolMutex;
  std::vector<Clock::time_point> toolLines;
  std::thread reader([&] {
    char buffer[256];
    std::string pending;
    for (ssize_t n; (n = ::read(tool.fd, buffer, sizeof buffer)) > 0;) {
      // Taken before parsing and locking, so a wait for toolMutex does not add to the tool's
      // latency.
      const auto now = Clock::now();
      pending.append(buffer, static_cast<size_t>(n));
      // A read can end in the middle of a line, so the remainder stays in pending for the next
      // one. The erase sits in the loop header so that `continue` also removes a skipped line.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        if (pending.compare(0, nl, ".zubrolicnotification") != 0) continue;
        std::lock_guard<std::mutex> lock(toolMutex);
        toolLines.push_back(now);
      }
    }
  });
  handler->StartWatching();
  while (!handler->IsWatching()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // inotifywait sets up its watch

  Series ours, theirs;
  for (int i = 0; i < samples; ++i) {
    // A new second, so the change counts.
    const time_t second = std::time(nullptr);
    while (std::time(nullptr) == second) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t linesBefore;
    {
      std::lock_guard<std::mutex> lock(toolMutex);
      // The index the next line will get, so toolLines[linesBefore] is the first one reported
      // after this write.
      linesBefore = toolLines.size();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Without this the wait below would end at once on the previous sample's time.
      called = {};
    }
    const auto written = Clock::now();
    const int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::write(fd, i % 2 == 0 ? "SIGNIN" : "SIGNOUT", i % 2 == 0 ? 6 : 7) < 0) std::perror("write");
    ::close(fd);
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a callback that came before the wait began, as well as spurious
    // wakeups. With the default quiet period the limit is 15 seconds; a sample without a callback
    // is left out of both series.
    if (!cv.wait_for(lock, std::chrono::milliseconds(quietMs) + std::chrono::seconds(10),
                     [&] { return called != Clock::time_point{}; })) {
      std::fprintf(stderr, "no callback for sample %d\n", i);
      continue;
    }
    // A callback 5,012 ms after the write, with a quiet period of 5,000 ms, counts as 12 ms.
    ours.values.push_back(Seconds(called - written) * 1000 - static_cast<double>(quietMs));
    lock.unlock();
    // Waits about a second for the tool's line. The reader has stamped the line itself, so the
    // polling step does not blur the figure; if no line comes, only theirs lacks this sample.
    for (int w = 0; w < 1000; ++w) {
      std::lock_guard<std::mutex> toolLock(toolMutex);
      if (toolLines.size() > linesBefore) {
        theirs.values.push_back(Seconds(toolLines[linesBefore] - written) * 1000);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::printf("2. Watcher latency, write to report (%d samples; milliseconds: median [lowest .. highest])\n", samples);
  std::printf("   handler - %ld ms quiet period %8.2f  [%.2f .. %.2f]\n", quietMs, ours.median(), ours.at(0), ours.at(1));
  std::printf("   inotifywait -e close_write    %8.2f  [%.2f .. %.2f]\n", theirs.median(), theirs.at(0), theirs.at(1));
  std::printf("   difference %.2f ms (goal <= 50)\n", ours.median() - theirs.median());

  // Both watchers are still running. Taking differences leaves out the CPU time spent on start-up
  // and on the latency samples.
  const double oursBefore = ProcessCpuSeconds(), theirsBefore = tool.cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double oursCpu = ProcessCpuSeconds() - oursBefore, theirsCpu = tool.cpuSeconds() - theirsBefore;
  std::printf("3. Idle watching for %ld s: CPU seconds of this process %.4f, of inotifywait %.4f\n", idleSeconds,
              oursCpu, theirsCpu);
  // Stopped while the mutex, condition variable and time that its callback uses by reference still
  // exist.
  handler->Stop();
  // Must come before the join, since the reader leaves its loop only when reading the pipe ends or
  // fails.
  tool.stop();
  reader.join();
}

}  // namespace

const char* const kUsage =
    "usage: bench_signin_sso_logs [--runs=5] [--files=50] [--kb=400] [--samples=5] [--quiet-ms=5000]\n"
    "                             [--idle-seconds=60]\n"
    "  1. One log upload pass to the log-collection stand-in against curl --data-binary of the same\n"
    "  files; 2. the single-sign-on watcher's latency beside inotifywait; 3. its idle CPU time. Needs\n"
    "  curl and inotifywait; works in a scratch folder under $TMPDIR (else /tmp), removed at the end.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  gBase = kivo::bench::MakeScratchFolder("kivo-bench-sso-");
  if (gBase.empty()) return 1;
  // mkdir makes one level at a time, so each parent is listed before its children.
  for (const char* sub : {"/home", "/root", "/home/Library", "/home/Library/Logs", "/home/Library/Logs/Vek"})
    ::mkdir((gBase + sub).c_str(), 0700);
  ::setenv("KIVO_HOME", (gBase + "/home").c_str(), 1);
  ::setenv("KIVO_SYSTEM_ROOT", (gBase + "/root").c_str(), 1);
  VekLibFactory::GetInstance()->SetRuntimeConfig(std::make_unique<VekRuntimeConfig>(
      "", "", "", "KSKT", "1.0", "", VekRuntimeConfig::kLibraryVersion, "MAC", "10.15.7", 5));

  UploadBench(static_cast<int>(Option(argc, argv, "runs", 5)), static_cast<int>(Option(argc, argv, "files", 50)),
              Option(argc, argv, "kb", 400));
  WatcherBench(static_cast<int>(Option(argc, argv, "samples", 5)), Option(argc, argv, "quiet-ms", 5000),
               Option(argc, argv, "idle-seconds", 60));
  VekLibFactory::Shutdown();
  const std::string command = "rm -rf '" + gBase + "'";
  // This status tells only whether the folder was removed; trouble during the uploads or the
  // watching is printed to standard error instead.
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
