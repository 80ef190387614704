// The download engine (through kivo_download) against curl and aria2c, all fetching from the same
// loopback server in one run:
//   1. a 1 GiB file, unthrottled: wall time of the engine / curl -o and / aria2c, and peak memory;
//   2. a 512 MiB file from a server that caps every connection (20 MB/s by default): engine / aria2c;
//   3. the 512 MiB capped file killed with SIGKILL at about half and started again: the body bytes
//      the server sends the second time, for the engine and for aria2c, with the part the engine's
//      state file says is missing.
// Every output is checked against the served bytes (CRC-32) before it counts.
//
//   bench_download_engine [--big-mib=1024] [--capped-mib=512] [--cap-mbps=20] [--threads=12]
//                         [--runs=5] [--tool=PATH] [--dir=PATH] [--serve-only]
//
// Scenarios 1 and 2 run every client --runs times, in rotating order, and report medians. Written
// data is flushed to the disk before every run, so no client pays for the write-back of another's
// file.
//
// --serve-only starts the server, prints its address and serves until interrupted (for runs by hand).
//
// Needs curl and aria2c on PATH. The server runs in a child process; each client runs in a child
// process of its own, so its peak memory (maximum resident set) is its own. aria2c preallocates with
// falloc (its best setting on ext4, instead of writing zeros first) and saves its control file every
// second, so that it has something to resume from after the kill.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/BenchCommon.h"
#include "support/StateFileBytes.h"
#include "download_engine/QRMDFileManager.h"

namespace {

using kivo::bench::Control;
using kivo::bench::FileCrc;
using kivo::bench::Sample;
using kivo::bench::SelfDir;
using kivo::bench::Spawn;
using kivo::bench::Wait;

// Serves /big and /capped (the first `bigSize` and `cappedSize` bytes of one buffer; only /capped
// is capped) with byte ranges, ETags and HEAD, from a child process; returns its pid and port, and
// the CRCs of both files.
pid_t StartServer(uint64_t bigSize, uint64_t cappedSize, Control* control, int& port, uint32_t crcs[2]) {
  auto setup = [=](httplib::Server& server, uint32_t* made) {
    const uint64_t bufferSize = std::max(bigSize, cappedSize);
    auto* data = static_cast<uint8_t*>(std::malloc(bufferSize));
    if (data == nullptr) return false;
    kivo::bench::FillPattern(data, bufferSize);
    made[0] = kivo::bench::Crc(data, bigSize);
    made[1] = kivo::bench::Crc(data, cappedSize);
    // Connections stay open for many requests, as with common servers (the library's own default
    // closes them after five); curl and aria2c reuse them as the engine does.
    server.set_keep_alive_max_count(1000);
    // Small answers (headers, the engine's two-byte range probe) go out at once, as with common
    // servers, instead of waiting for the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.Get("/big", kivo::bench::MemoryRoute(data, control, bigSize, "\"bench-big\"", false));
    server.Get("/capped", kivo::bench::MemoryRoute(data, control, cappedSize, "\"bench-capped\"", true));
    return true;
  };
  return kivo::bench::StartServerProcess(64, true, setup, port, crcs, 2);
}

struct Bench {
  std::string dir, tool, home, url;
  int threads = 12;
  Control* control = nullptr;

  std::vector<std::string> engine(const std::string& path, const std::string& name) const {
    return {tool, "--quiet", "--threads=" + std::to_string(threads), "--name=" + name, url + path, dir};
  }
  std::vector<std::string> curl(const std::string& path, const std::string& name) const {
    return {"curl", "-s", "-f", "--noproxy", "*", "-o", dir + "/" + name, url + path};
  }
  std::vector<std::string> aria(const std::string& path, const std::string& name) const {
    return {"aria2c", "-x12", "-s12", "-k2M", "--file-allocation=falloc", "--auto-save-interval=1",
            "--allow-overwrite=true", "--auto-file-renaming=false", "-q", "--console-log-level=error",
            "-d", dir, "-o", name, url + path};
  }
  Sample run(const std::vector<std::string>& args) const {
    sync();
    const auto start = std::chrono::steady_clock::now();
    return Wait(Spawn(args, {"KIVO_HOME=" + home}), start);
  }
  // Runs the client, checks its output and removes it.
  Sample fetch(const char* client, const std::vector<std::string>& args, const std::string& name, uint32_t crc,
               uint64_t size, int& failures) const {
    const Sample s = run(args);
    uint64_t got = 0;
    const bool good = s.exited && s.status == 0 && FileCrc(dir + "/" + name, got) == crc && got == size;
    if (!good) {
      std::fprintf(stderr, "%s: failed (exit %d, %llu bytes)\n", client, s.status, static_cast<unsigned long long>(got));
      ++failures;
    }
    Remove(name);
    return s;
  }
  void Remove(const std::string& name) const {
    for (const char* suffix : {"", ".qrmdownload", ".qrmdownload.qrmd", ".aria2"}) ::unlink((dir + "/" + name + suffix).c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t bigMiB = 1024, cappedMiB = 512, capMBps = 20;
  bool serveOnly = false;
  int runs = 5;
  Bench b;
  b.tool = SelfDir() + "/../tools/kivo_download/kivo_download";
  b.dir = "";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) { return a.substr(std::strlen(name)); };
    if (a.rfind("--big-mib=", 0) == 0) bigMiB = std::strtoull(value("--big-mib=").c_str(), nullptr, 10);
    else if (a.rfind("--capped-mib=", 0) == 0) cappedMiB = std::strtoull(value("--capped-mib=").c_str(), nullptr, 10);
    else if (a.rfind("--cap-mbps=", 0) == 0) capMBps = std::strtoull(value("--cap-mbps=").c_str(), nullptr, 10);
    else if (a.rfind("--threads=", 0) == 0) b.threads = std::atoi(value("--threads=").c_str());
    else if (a.rfind("--tool=", 0) == 0) b.tool = value("--tool=");
    else if (a.rfind("--dir=", 0) == 0) b.dir = value("--dir=");
    else if (a == "--serve-only") serveOnly = true;
    else if (a.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(value("--runs=").c_str()));
  }
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  if (access(b.tool.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "kivo_download not found at %s (use --tool=)\n", b.tool.c_str());
    return 1;
  }
  const uint64_t bigSize = bigMiB << 20, cappedSize = cappedMiB << 20;
  auto* control = static_cast<Control*>(
      mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (control) Control();
  b.control = control;
  int port = 0;
  uint32_t crcs[2] = {0, 0};
  control->capBytesPerSecond.store(capMBps * 1000 * 1000);
  const pid_t server = StartServer(std::max(bigSize, uint64_t{1}), std::max(cappedSize, uint64_t{1}), control, port, crcs);
  if (server <= 0 || port <= 0) {
    std::fprintf(stderr, "cannot start the loopback server\n");
    return 1;
  }
  b.url = "http://127.0.0.1:" + std::to_string(port);
  if (serveOnly) {
    std::printf("serving %s/big and %s/capped (cap %llu MB/s per connection)\n", b.url.c_str(), b.url.c_str(),
                static_cast<unsigned long long>(capMBps));
    std::fflush(stdout);
    waitpid(server, nullptr, 0);
    return 0;
  }
  char tmpl[] = "/tmp/kivo-bench-download-XXXXXX";
  if (b.dir.empty()) {
    if (!mkdtemp(tmpl)) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
      return 1;
    }
    b.dir = tmpl;
  }
  b.home = b.dir + "/home";
  ::mkdir(b.home.c_str(), 0700);
  // A folder made here is removed on every way out.
  const bool ownDir = std::string(tmpl).find("XXXXXX") == std::string::npos;
  struct Cleanup {
    bool own;
    std::string dir;
    ~Cleanup() {
      if (own) kivo::bench::RemoveTree(dir);
    }
  } cleanup{ownDir, b.dir};

  int failures = 0;

  auto median = [](std::vector<Sample> v, bool memory) {
    std::sort(v.begin(), v.end(), [memory](const Sample& a, const Sample& b) {
      return memory ? a.peakMiB < b.peakMiB : a.seconds < b.seconds;
    });
    return memory ? v[v.size() / 2].peakMiB : v[v.size() / 2].seconds;
  };
  struct Client {
    const char* name;
    std::vector<Sample> samples;
  };

  std::printf("clients: kivo_download --threads=%d (2 MiB segments); curl -o; aria2c -x12 -s12 -k2M "
              "--file-allocation=falloc --auto-save-interval=1 (-c to resume)\n",
              b.threads);

  // ---- 1. Unthrottled ----
  std::printf("1. %llu MiB, unthrottled (%d runs each, medians)\n", static_cast<unsigned long long>(bigMiB), runs);
  Client curl{"curl -o", {}}, aria{"aria2c", {}}, engine{"kivo_download", {}};
  // The order rotates from run to run: a client's time depends on what the file system did just
  // before (freeing the previous client's file), so each client follows each other one in turn.
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0:
          curl.samples.push_back(b.fetch("curl", b.curl("/big", "big.curl"), "big.curl", crcs[0], bigSize, failures));
          break;
        case 1:
          aria.samples.push_back(b.fetch("aria2c", b.aria("/big", "big.aria"), "big.aria", crcs[0], bigSize, failures));
          break;
        default:
          engine.samples.push_back(
              b.fetch("engine", b.engine("/big", "big.engine"), "big.engine", crcs[0], bigSize, failures));
      }
    }
  }
  std::printf("   %-14s %10s %12s\n", "client", "wall s", "peak MiB");
  for (const Client* c : {&curl, &aria, &engine})
    std::printf("   %-14s %10.3f %12.1f\n", c->name, median(c->samples, false), median(c->samples, true));
  const double e1 = median(engine.samples, false);
  std::printf("   ratio engine/curl wall time %.2f (goal <= 1.20); engine/aria2c %.2f; engine peak RSS %.1f MiB\n",
              e1 / median(curl.samples, false), e1 / median(aria.samples, false), median(engine.samples, true));
  // The goal holds in every run, not only in the median: each run's engine time against the curl
  // time of the same round.
  double worst = 0;
  std::printf("   per run engine/curl:");
  for (size_t r = 0; r < engine.samples.size() && r < curl.samples.size(); ++r) {
    const double ratio = engine.samples[r].seconds / curl.samples[r].seconds;
    worst = std::max(worst, ratio);
    std::printf(" %.2f", ratio);
  }
  std::printf("  (worst %.2f, goal <= 1.20 in every run)\n", worst);
  std::printf("   ratio engine/aria2c peak memory %.2f (goal <= 1.00)\n",
              median(engine.samples, true) / median(aria.samples, true));

  // ---- 2. Capped connections ----
  std::printf("2. %llu MiB, every connection capped at %llu MB/s (%d runs each, medians)\n",
              static_cast<unsigned long long>(cappedMiB), static_cast<unsigned long long>(capMBps), runs);
  Client aria2{"aria2c", {}}, engine2{"kivo_download", {}};
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < 2; ++k) {
      if ((r + k) % 2 == 0)
        aria2.samples.push_back(
            b.fetch("aria2c", b.aria("/capped", "capped.aria"), "capped.aria", crcs[1], cappedSize, failures));
      else
        engine2.samples.push_back(b.fetch("engine", b.engine("/capped", "capped.engine"), "capped.engine", crcs[1],
                                          cappedSize, failures));
    }
  }
  for (const Client* c : {&aria2, &engine2})
    std::printf("   %-14s %10.3f %12.1f\n", c->name, median(c->samples, false), median(c->samples, true));
  std::printf("   ratio engine/aria2c wall time %.2f (goal <= 1.00)\n",
              median(engine2.samples, false) / median(aria2.samples, false));

  // ---- 3. Resume after SIGKILL at about half ----
  std::printf("3. %llu MiB capped, killed at about half, started again\n", static_cast<unsigned long long>(cappedMiB));
  auto killHalfway = [&](const std::vector<std::string>& args) {
    control->served.store(0);
    const pid_t pid = Spawn(args, {"KIVO_HOME=" + b.home});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (control->served.load() < cappedSize / 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return control->served.load();
  };
  auto second = [&](const char* client, const std::vector<std::string>& args, const std::string& name) {
    control->served.store(0);
    const Sample s = b.run(args);
    const uint64_t served = control->served.load();
    uint64_t got = 0;
    if (!(s.exited && s.status == 0 && FileCrc(b.dir + "/" + name, got) == crcs[1] && got == cappedSize)) {
      std::fprintf(stderr, "%s: resumed download failed (exit %d, %llu bytes)\n", client, s.status,
                   static_cast<unsigned long long>(got));
      ++failures;
    }
    b.Remove(name);
    return served;
  };
  const uint64_t engineFirst = killHalfway(b.engine("/capped", "resume.engine"));
  const uint64_t engineMissing =
      enginetest::MissingBytes(b.dir + "/resume.engine.qrmdownload.qrmd", cappedSize, 2 * 1024 * 1024);
  const uint64_t engineSecond = second("engine", b.engine("/capped", "resume.engine"), "resume.engine");
  const uint64_t ariaFirst = killHalfway(b.aria("/capped", "resume.aria"));
  std::vector<std::string> ariaAgain = b.aria("/capped", "resume.aria");
  ariaAgain.insert(ariaAgain.begin() + 1, "-c");
  const uint64_t ariaSecond = second("aria2c", ariaAgain, "resume.aria");
  auto mib = [](uint64_t v) { return static_cast<double>(v) / 1048576.0; };
  std::printf("   %-14s first run %8.1f MiB, second run %8.1f MiB\n", "kivo_download", mib(engineFirst),
              mib(engineSecond));
  std::printf("   %-14s first run %8.1f MiB, second run %8.1f MiB\n", "aria2c", mib(ariaFirst), mib(ariaSecond));
  std::printf("   engine: missing part per its state file %.1f MiB; second run fetched %.1f MiB (%+.1f MiB); "
              "engine/aria2c second-run bytes %.2f\n",
              mib(engineMissing), mib(engineSecond), mib(engineSecond) - mib(engineMissing),
              ariaSecond ? static_cast<double>(engineSecond) / static_cast<double>(ariaSecond) : 0.0);

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  if (failures) std::fprintf(stderr, "%d downloads failed\n", failures);
  return failures ? 1 : 0;
}
