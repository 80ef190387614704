// Package-download mode end to end against plain clients: a 1 GiB package from a loopback server
// through the front workflow's package states (kivo_wftrace --mode 6 with the real package manager:
// the package thread polls every 300 ms and renames the finished file), against `curl -o` (one
// stream, as the package record asks for) and `aria2c -x 8` on the same address in the same run.
// Every output is checked against the served bytes (CRC-32) before it counts.
//
//   bench_package_mode [--mib=1024] [--runs=3] [--dir=PATH]
//
// The clients take turns in rotating order; medians with their spread are reported, and the ratio of
// the workflow to curl (goal: within 1.2).
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

// `seconds` and `peak` grow together, one entry for each verified download; failed ones add to
// neither.
struct Client {
  const char* name;
  std::vector<double> seconds;
  std::vector<double> peak;
};

}  // namespace

const char* const kUsage =
    "usage: bench_package_mode [--mib=1024] [--runs=3] [--dir=PATH]\n"
    "  A package through the workflow's package-download mode (kivo_wftrace --mode 6 with the real\n"
    "  package manager) against curl -o and aria2c -x 8 on the same loopback address. --dir is the\n"
    "  download folder (default a scratch folder under $TMPDIR, else /tmp, removed at the end).\n"
    "  Needs curl (aria2c when installed).\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  uint64_t mib = 1024;
  int runs = 3;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--mib=", 0) == 0) mib = std::strtoull(a.c_str() + 6, nullptr, 10);
    else if (a.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(a.c_str() + 7));
    else if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
  }
  // The spawned clients inherit the environment, and a proxy setting could lead them away from the
  // loopback address.
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  const std::string wftrace = kivo::bench::SelfDir() + "/../tools/kivo_wftrace/kivo_wftrace";
  if (access(wftrace.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s is not built\n", wftrace.c_str());
    return 1;
  }
  // aria2c is optional: if this trial start fails, it is left out of the rotation below.
  const bool haveAria = kivo::bench::Run({"aria2c", "--version"}) == 0;
  // At least one byte is served, so --mib=0 still gives a valid package and buffer.
  const uint64_t size = std::max<uint64_t>(mib << 20, 1);

  // A shared anonymous mapping stays common to parent and child after a fork, whereas ordinary
  // memory would split into separate copies. It has to exist before the server process starts.
  auto* control = static_cast<Control*>(
      mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (control) Control();
  int port = 0;
  uint32_t crc = 0;
  // The server process builds the package in its own memory and puts the CRC into `made`; the
  // value arrives here in `crc`. The parent can thus check downloads without holding the data
  // itself.
  const pid_t server = kivo::bench::StartServerProcess(
      64, true,
      [=](httplib::Server& s, uint32_t* made) {
        // Not freed on purpose of the route: it serves straight from this buffer, which must live
        // as long as the server process.
        auto* data = static_cast<uint8_t*>(std::malloc(size));
        if (data == nullptr) return false;
        kivo::bench::FillPattern(data, size);
        made[0] = kivo::bench::Crc(data, size);
        s.Get("/pkg/big.dmg", kivo::bench::MemoryRoute(data, control, size, "\"bench-pkg\"", false));
        return true;
      },
      port, &crc, 1);
  if (server <= 0 || port <= 0) {
    std::fprintf(stderr, "cannot start the loopback server\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/pkg/big.dmg";

  const bool ownDir = dir.empty();
  // The server is already running at this point, so a failure to get a folder has to stop and reap
  // it before returning.
  if (ownDir) dir = kivo::bench::MakeScratchFolder("kivo-bench-pkgmode-");
  if (dir.empty()) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return 1;
  }
  // Deletes the scratch folder whenever main returns, but leaves a folder chosen with --dir alone.
  struct Cleanup {
    bool own;
    std::string dir;
    ~Cleanup() {
      if (own) kivo::bench::RemoveTree(dir);
    }
  } cleanup{ownDir, dir};
  const std::string home = dir + "/home";
  ::mkdir(home.c_str(), 0700);

  const std::vector<std::string> env = {"KIVO_HOME=" + home};
  Client workflow{"package mode", {}, {}}, curl{"curl -o", {}, {}}, aria{"aria2c -x 8", {}, {}};
  int failures = 0;
  // Runs one client, verifies its file and records the figures only if everything matches. The
  // file is deleted either way, so the next run cannot pass on an old download.
  auto fetch = [&](Client& client, const std::vector<std::string>& args, const std::string& name) {
    sync();
    const auto start = std::chrono::steady_clock::now();
    // The clock starts before the spawn, so process startup is part of the time for all clients
    // alike.
    const Sample s = kivo::bench::Wait(kivo::bench::Spawn(args, env), start);
    uint64_t got = 0;
    const std::string path = dir + "/" + name;
    // The order matters: FileCrc fills `got`, which the last test then compares. If the process
    // itself failed, FileCrc is skipped and the message shows 0 bytes.
    if (!s.exited || s.status != 0 || FileCrc(path, got) != crc || got != size) {
      std::fprintf(stderr, "%s: failed (exit %d, %llu bytes)\n", client.name, s.status,
                   static_cast<unsigned long long>(got));
      ++failures;
    } else {
      client.seconds.push_back(s.seconds);
      client.peak.push_back(s.peakMiB);
    }
    ::unlink(path.c_str());
  };
  // --download-dir and --package-file together must name the file that fetch looks for,
  // dir/big.wf; change the name here and in the loop together.
  const std::vector<std::string> workflowArgs = {
      wftrace, "--mode", "6", "--walk", "5=2", "--timeout", "3600", "--package-url", url, "--package-size",
      std::to_string(size), "--package-file", "big.wf", "--download-dir", dir};
  const std::vector<std::string> curlArgs = {"curl", "-s", "-f", "--noproxy", "*", "-o", dir + "/big.curl", url};
  // Without automatic renaming the output stays at big.aria, where fetch expects it. Turning off
  // file allocation keeps the time for reserving space out of the result.
  const std::vector<std::string> ariaArgs = {"aria2c", "-q", "-x", "8", "-s", "8", "--allow-overwrite=true",
                                             "--auto-file-renaming=false", "--file-allocation=none",
                                             "-d", dir, "-o", "big.aria", url};
  const int clients = haveAria ? 3 : 2;
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < clients; ++k) {
      // With three clients run 1 goes 1, 2, 0; with two it goes 1, 0. The modulo keeps the value
      // below `clients`, so the default case is reached only when aria2c is present.
      switch ((r + k) % clients) {
        case 0: fetch(workflow, workflowArgs, "big.wf"); break;
        case 1: fetch(curl, curlArgs, "big.curl"); break;
        default: fetch(aria, ariaArgs, "big.aria");
      }
    }
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);

  std::printf("%llu MiB package, %d runs each (median wall time [lowest .. highest], median peak RSS)\n",
              static_cast<unsigned long long>(mib), runs);
  std::printf("   %-14s %10s  %-22s %10s\n", "client", "wall s", "spread", "peak MiB");
  for (const Client* c : {&workflow, &curl, &aria}) {
    // A client without a single good run has no median, so its row is left out; the ratio below
    // needs both sides for the same reason.
    if (c->seconds.empty()) continue;
    std::printf("   %-14s %10.3f  [%.3f .. %.3f] %10.1f\n", c->name, kivo::bench::Median(c->seconds),
                kivo::bench::Quantile(c->seconds, 0), kivo::bench::Quantile(c->seconds, 1),
                kivo::bench::Median(c->peak));
  }
  if (!workflow.seconds.empty() && !curl.seconds.empty()) {
    std::printf("   package mode/curl %.2f (goal <= 1.20)\n",
                kivo::bench::Median(workflow.seconds) / kivo::bench::Median(curl.seconds));
  }
  if (!haveAria) std::printf("   aria2c is not installed: left out\n");
  if (failures) std::fprintf(stderr, "%d downloads failed\n", failures);
  // A failed download makes the exit status 1, while a ratio above the goal does not.
  return failures ? 1 : 0;
}
