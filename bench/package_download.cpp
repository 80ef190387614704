// The package download manager (through kivo_package, one type-1 workflow per run) against
// kivo_download and curl, all fetching from the same loopback server:
//   1. a 1 GiB file: wall time and peak memory of each client;
//   2. 200 files of 1 MiB, one after the other: the time per file, and the package workflow's
//      overhead per file over kivo_download's (the workflow steps one state per 100 ms tick and its
//      client polls every 100 ms).
// Every output is checked against the served bytes (CRC-32) before it counts.
//
//   bench_package_download [--big-mib=1024] [--files=200] [--runs=5] [--dir=PATH]
//
// Scenario 1 runs every client --runs times, scenario 2 every client once per file; the clients
// take turns in rotating order, and medians with their spread (lowest and highest) are reported.
// Written data is flushed to the disk before every run. The server runs in a child process; each
// client runs in a child process of its own, so its peak memory (maximum resident set) is its own.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/BenchCommon.h"
#include "support/BenchProgram.h"

namespace {

using kivo::bench::Control;
using kivo::bench::FileCrc;
using kivo::bench::Sample;
using kivo::bench::SelfDir;
using kivo::bench::Spawn;
using kivo::bench::Wait;

// Serves /big and /small/<n> (the first `bigSize` and `smallSize` bytes of one buffer) with byte
// ranges, ETags and HEAD, from a child process; returns its pid and port, and the CRCs of both.
pid_t StartServer(uint64_t bigSize, uint64_t smallSize, Control* control, int& port, uint32_t crcs[2]) {
  auto setup = [=](httplib::Server& server, uint32_t* made) {
    const uint64_t bufferSize = std::max(bigSize, smallSize);
    auto* data = static_cast<uint8_t*>(std::malloc(bufferSize));
    if (data == nullptr) return false;
    kivo::bench::FillPattern(data, bufferSize);
    made[0] = kivo::bench::Crc(data, bigSize);
    made[1] = kivo::bench::Crc(data, smallSize);
    server.Get("/big", kivo::bench::MemoryRoute(data, control, bigSize, "\"bench-big\"", false));
    server.Get("/small/[0-9]+", kivo::bench::MemoryRoute(data, control, smallSize, "\"bench-small\"", false));
    return true;
  };
  return kivo::bench::StartServerProcess(64, true, setup, port, crcs, 2);
}

struct Bench {
  std::string dir, home, url, packageTool, downloadTool;

  std::vector<std::string> package(const std::string& path, const std::string& name) const {
    return {packageTool, "--no-signature", "--file", name, "--out", dir, url + path};
  }
  std::vector<std::string> download(const std::string& path, const std::string& name) const {
    return {downloadTool, "--quiet", "--name=" + name, url + path, dir};
  }
  std::vector<std::string> curl(const std::string& path, const std::string& name) const {
    return {"curl", "-s", "-f", "--noproxy", "*", "-o", dir + "/" + name, url + path};
  }
  Sample run(const std::vector<std::string>& args, bool flush) const {
    if (flush) sync();
    const auto start = std::chrono::steady_clock::now();
    return Wait(Spawn(args, {"KIVO_HOME=" + home}), start);
  }
  // Runs the client, checks its output and removes it.
  Sample fetch(const char* client, const std::vector<std::string>& args, const std::string& name, uint32_t crc,
               uint64_t size, bool flush, int& failures) const {
    const Sample s = run(args, flush);
    uint64_t got = 0;
    const bool good = s.exited && s.status == 0 && FileCrc(dir + "/" + name, got) == crc && got == size;
    if (!good) {
      std::fprintf(stderr, "%s: failed (exit %d, %llu bytes)\n", client, s.status, static_cast<unsigned long long>(got));
      ++failures;
    }
    for (const char* suffix : {"", ".qrmdownload", ".qrmdownload.qrmd"}) ::unlink((dir + "/" + name + suffix).c_str());
    return s;
  }
};

struct Client {
  const char* name;
  std::vector<Sample> samples;

  double at(double q, bool memory) const {
    std::vector<double> v;
    for (const Sample& s : samples) v.push_back(memory ? s.peakMiB : s.seconds);
    return kivo::bench::Quantile(std::move(v), q);
  }
  double median(bool memory = false) const { return at(0.5, memory); }
};

}  // namespace

const char* const kUsage =
    "usage: bench_package_download [--big-mib=1024] [--files=200] [--runs=5] [--dir=PATH]\n"
    "  kivo_package (one type-1 workflow per run) against kivo_download and curl on one loopback\n"
    "  server: 1. one big file, 2. --files files of 1 MiB one after the other. --dir is the folder\n"
    "  downloads go to (default a scratch folder under $TMPDIR, else /tmp, removed at the end).\n"
    "  Needs curl.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  uint64_t bigMiB = 1024;
  int runs = 5, files = 200;
  Bench b;
  b.packageTool = SelfDir() + "/../tools/kivo_package/kivo_package";
  b.downloadTool = SelfDir() + "/../tools/kivo_download/kivo_download";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) { return a.substr(std::strlen(name)); };
    if (a.rfind("--big-mib=", 0) == 0) bigMiB = std::strtoull(value("--big-mib=").c_str(), nullptr, 10);
    else if (a.rfind("--files=", 0) == 0) files = std::max(1, std::atoi(value("--files=").c_str()));
    else if (a.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(value("--runs=").c_str()));
    else if (a.rfind("--dir=", 0) == 0) b.dir = value("--dir=");
  }
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  for (const std::string& tool : {b.packageTool, b.downloadTool})
    if (access(tool.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "%s is not built\n", tool.c_str());
      return 1;
    }
  const uint64_t bigSize = std::max<uint64_t>(bigMiB << 20, 1), smallSize = 1 << 20;
  auto* control = static_cast<Control*>(
      mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (control) Control();
  int port = 0;
  uint32_t crcs[2] = {0, 0};
  const pid_t server = StartServer(bigSize, smallSize, control, port, crcs);
  if (server <= 0 || port <= 0) {
    std::fprintf(stderr, "cannot start the loopback server\n");
    return 1;
  }
  b.url = "http://127.0.0.1:" + std::to_string(port);
  const bool ownDir = b.dir.empty();
  if (ownDir) {
    b.dir = kivo::bench::MakeScratchFolder("kivo-bench-package-");
    if (b.dir.empty()) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
      return 1;
    }
  }
  b.home = b.dir + "/home";
  ::mkdir(b.home.c_str(), 0700);
  // A folder made here is removed on every way out.
  struct Cleanup {
    bool own;
    std::string dir;
    ~Cleanup() {
      if (own) kivo::bench::RemoveTree(dir);
    }
  } cleanup{ownDir, b.dir};

  int failures = 0;
  auto report = [](const Client& c) {
    std::printf("   %-14s %10.3f  [%.3f .. %.3f] %12.1f\n", c.name, c.median(), c.at(0, false), c.at(1, false),
                c.median(true));
  };

  // ---- 1. One big file ----
  std::printf("1. %llu MiB, one file (%d runs each; median wall time [lowest .. highest], median peak RSS)\n",
              static_cast<unsigned long long>(bigMiB), runs);
  Client pkg{"kivo_package", {}}, engine{"kivo_download", {}}, curl{"curl -o", {}};
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0:
          pkg.samples.push_back(b.fetch("kivo_package", b.package("/big", "big.pkg"), "big.pkg", crcs[0], bigSize,
                                        true, failures));
          break;
        case 1:
          engine.samples.push_back(b.fetch("kivo_download", b.download("/big", "big.dl"), "big.dl", crcs[0], bigSize,
                                           true, failures));
          break;
        default:
          curl.samples.push_back(b.fetch("curl", b.curl("/big", "big.curl"), "big.curl", crcs[0], bigSize, true, failures));
      }
    }
  }
  std::printf("   %-14s %10s  %-18s %12s\n", "client", "wall s", "spread", "peak MiB");
  for (const Client* c : {&pkg, &engine, &curl}) report(*c);
  std::printf("   kivo_package/kivo_download %.2f (goal <= 1.10); kivo_package/curl %.2f (goal <= 1.00)\n",
              pkg.median() / engine.median(), pkg.median() / curl.median());

  // ---- 2. Many small files ----
  std::printf("2. %d files of 1 MiB, one after the other (seconds per file: median [lowest .. highest], "
              "median peak RSS)\n", files);
  Client pkg2{"kivo_package", {}}, engine2{"kivo_download", {}}, curl2{"curl -o", {}};
  for (int f = 0; f < files; ++f) {
    const std::string path = "/small/" + std::to_string(f);
    for (int k = 0; k < 3; ++k) {
      switch ((f + k) % 3) {
        case 0:
          pkg2.samples.push_back(
              b.fetch("kivo_package", b.package(path, "s.pkg"), "s.pkg", crcs[1], smallSize, false, failures));
          break;
        case 1:
          engine2.samples.push_back(
              b.fetch("kivo_download", b.download(path, "s.dl"), "s.dl", crcs[1], smallSize, false, failures));
          break;
        default:
          curl2.samples.push_back(b.fetch("curl", b.curl(path, "s.curl"), "s.curl", crcs[1], smallSize, false, failures));
      }
    }
  }
  for (const Client* c : {&pkg2, &engine2, &curl2}) report(*c);
  std::printf("   package workflow overhead per file over kivo_download: %.3f s (median); %d files took %.1f s "
              "through kivo_package\n",
              pkg2.median() - engine2.median(), files, [&] {
                double sum = 0;
                for (const Sample& s : pkg2.samples) sum += s.seconds;
                return sum;
              }());

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  if (failures) std::fprintf(stderr, "%d downloads failed\n", failures);
  return failures ? 1 : 0;
}
