// The download engine (through kivo_download) against curl and aria2c, all fetching from the same
// loopback server in one run:
//   1. a 1 GiB file, unthrottled: wall time, CPU time per GiB (user + system) and peak memory of the
//      engine, curl -o and aria2c -x12 -s12, and the engine's ratios to curl in the same rounds;
//   2. a 512 MiB file from a server that caps every connection (20 MiB/s by default): the engine and
//      aria2c against the physical limit, size / (connections x cap), and against the best split a
//      client could make (one curl per connection, each fetching an equal range at once): what the
//      server really delivers at this load; and the floor of the engine's own segment plan (whole
//      2 MiB segments, so the last round may leave connections idle);
//   3. the 512 MiB capped file killed with SIGKILL at about half and started again: the body bytes
//      the server sends the second time, for the engine and for aria2c, with the part the engine's
//      state file says is missing;
//   4. files of 64 KiB, 1 MiB, 2 MiB (one segment), 8 MiB and 32 MiB through a relay that puts the
//      server at the end of a slow link (support/DelayProxy.h: every piece of data delayed 50 ms,
//      then 100 ms, each way; a new connection costs a round trip): wall time of the engine, curl -o
//      and aria2c, in round trips too, the requests and connections each client made, what the
//      server sent beyond the file, and the engine's ratios to curl and to aria2c per round. Round
//      trips cost nothing on loopback: this is where the engine's requests show.
// Every output is checked against the served bytes (CRC-32) before it counts. For scenarios 1 and 2
// every client's line also says what the server sent beyond the file (bytes sent more than once)
// and how many GETs it answered.
//
//   bench_download_engine [--big-mib=1024] [--capped-mib=512] [--cap-mibps=20] [--threads=12]
//                         [--runs=5] [--load=0] [--scenarios=1234] [--tool=PATH]
//                         [--baseline-tool=PATH] [--dir=PATH] [--serve-only]
//                         [--delays-ms=50,100] [--sizes-kib=64,1024,2048,8192,32768,65536]
//                         [--window-kib=16384,0] [--trace]
//
// Scenarios 1, 2 and 4 run every client --runs times, in rotating order, and report medians and
// spreads (lowest..highest). Written data is flushed to the disk before every run, so no client
// pays for the write-back of another's file.
//
// --load=N starts N busy processes (one endless loop each) beside scenarios 1, 2 and 4: "a load of
// N". The load average of the machine (/proc/loadavg, one minute) is printed at the start and the
// end of every scenario, and beside every size of scenario 4: on a shared machine it is the load the
// figures were taken under.
// Scenario 4: --delays-ms lists the one-way delays, --sizes-kib the file sizes, --window-kib the
// relay's windows per connection and direction, one pass each (0: none; by default a window of
// 16 MiB, then none, where only the delay bounds a connection); --trace prints, for every client's first
// run of every size, each connection it opened and each request it sent, with the time.
// --baseline-tool names a second kivo_download (another build, for example the one before a change)
// that runs in the same rounds, so that both are measured under the same conditions.
// --serve-only starts the server, prints its address and serves until interrupted (for runs by hand).
//
// Needs curl and aria2c on PATH. The server runs in a child process; each client runs in a child
// process of its own, so its peak memory (maximum resident set) and its CPU time are its own.
// aria2c preallocates with falloc (its best setting on ext4, instead of writing zeros first) and
// saves its control file every second, so that it has something to resume from after the kill.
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
#include "support/BenchProgram.h"
#include "support/DelayProxy.h"
#include "support/StateFileBytes.h"
#include "download_engine/QRMDFileManager.h"
#include "download_engine/RIRTypes.h"

namespace {

using kivo::bench::Control;
using kivo::bench::FileCrc;
using kivo::bench::Sample;
using kivo::bench::SelfDir;
using kivo::bench::Spawn;
using kivo::bench::Wait;

// The engine runs with its default segment size.
const uint64_t kEngineSegmentBytes = RIRPrefStruct().segmentSize;

// Serves /big and /capped (the first `bigSize` and `cappedSize` bytes of one buffer; only /capped
// is capped) and /sized/N for every N of `sizes` (the first N bytes) with byte ranges, ETags and
// HEAD, from a child process; returns its pid and port, and the CRCs of /big, /capped and each
// /sized/N in turn (`crcs` holds 2 + sizes.size()).
pid_t StartServer(uint64_t bigSize, uint64_t cappedSize, const std::vector<uint64_t>& sizes, Control* control, int& port,
                  uint32_t* crcs) {
  auto setup = [=](httplib::Server& server, uint32_t* made) {
    uint64_t bufferSize = std::max(bigSize, cappedSize);
    for (uint64_t n : sizes) bufferSize = std::max(bufferSize, n);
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
    for (size_t i = 0; i < sizes.size(); ++i) {
      made[2 + i] = kivo::bench::Crc(data, sizes[i]);
      // The route keeps its ETag as long as the server runs (this child process).
      const char* etag = (new std::string("\"bench-sized-" + std::to_string(sizes[i]) + "\""))->c_str();
      server.Get("/sized/" + std::to_string(sizes[i]), kivo::bench::MemoryRoute(data, control, sizes[i], etag, false));
    }
    return true;
  };
  return kivo::bench::StartServerProcess(64, true, setup, port, crcs, 2 + sizes.size());
}

// The machine's load average over the last minute.
double LoadAverage() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

// N busy processes (an endless loop each) that end with the bench however it ends.
struct BusyLoad {
  std::vector<pid_t> pids;
  explicit BusyLoad(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~BusyLoad() {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
};

struct Bench {
  std::string dir, tool, baselineTool, home, url;
  int threads = 12;
  Control* control = nullptr;
  // Set to the time each run starts (after the flush), when not null: the relay's log counts from it.
  std::atomic<uint64_t>* mark = nullptr;

  std::vector<std::string> engine(const std::string& path, const std::string& name, bool baseline = false) const {
    return {baseline ? baselineTool : tool, "--quiet", "--threads=" + std::to_string(threads), "--name=" + name,
            url + path, dir};
  }
  std::vector<std::string> curl(const std::string& path, const std::string& name) const {
    return {"curl", "-s", "-f", "--noproxy", "*", "-o", dir + "/" + name, url + path};
  }
  std::vector<std::string> aria(const std::string& path, const std::string& name) const {
    return {"aria2c", "-x12", "-s12", "-k2M", "--file-allocation=falloc", "--auto-save-interval=1",
            "--allow-overwrite=true", "--auto-file-renaming=false", "-q", "--console-log-level=error",
            "-d", dir, "-o", name, url + path};
  }
  // The best split a client could make: one curl per connection, each fetching an equal range into a
  // part file of its own, all started at once. It shows what this server delivers at this load.
  std::vector<std::string> split(const std::string& path, const std::string& name, uint64_t size) const {
    std::string script;
    const uint64_t part = size / static_cast<uint64_t>(threads);
    for (int k = 0; k < threads; ++k) {
      const uint64_t first = part * static_cast<uint64_t>(k);
      const uint64_t last = k + 1 == threads ? size - 1 : first + part - 1;
      script += "curl -s -f --noproxy '*' -r " + std::to_string(first) + "-" + std::to_string(last) + " -o \"$1.p" +
                std::to_string(k) + "\" \"$2\" & ";
    }
    script += "wait";
    // The file and the address reach the script as its arguments, never as a part of its text.
    return {"sh", "-c", script, "sh", dir + "/" + name, url + path};
  }
  Sample run(const std::vector<std::string>& args) const {
    sync();
    if (mark != nullptr) mark->store(kivo::bench::MonotonicMicros());
    const auto start = std::chrono::steady_clock::now();
    return Wait(Spawn(args, {"KIVO_HOME=" + home}), start);
  }
  // Runs the client, checks its output and removes it.
  Sample fetch(const char* client, const std::vector<std::string>& args, const std::string& name, uint32_t crc,
               uint64_t size, int& failures) const {
    const Sample s = run(args);
    uint64_t got = 0;
    const bool parts = ::access((dir + "/" + name + ".p0").c_str(), F_OK) == 0;
    const bool good =
        s.exited && s.status == 0 && (parts ? PartsCrc(name, got) : FileCrc(dir + "/" + name, got)) == crc && got == size;
    if (!good) {
      std::fprintf(stderr, "%s: failed (exit %d, %llu bytes)\n", client, s.status, static_cast<unsigned long long>(got));
      ++failures;
    }
    Remove(name);
    return s;
  }
  // The CRC and size of a split client's part files read one after the other.
  uint32_t PartsCrc(const std::string& name, uint64_t& size) const {
    uint32_t crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    size = 0;
    for (int k = 0; k < threads; ++k) crc = kivo::bench::FileCrcFrom(crc, dir + "/" + name + ".p" + std::to_string(k), size);
    return crc;
  }
  void Remove(const std::string& name) const {
    for (const char* suffix : {"", ".qrmdownload", ".qrmdownload.qrmd", ".aria2"}) ::unlink((dir + "/" + name + suffix).c_str());
    for (int k = 0; k < threads; ++k) ::unlink((dir + "/" + name + ".p" + std::to_string(k)).c_str());
  }
};

// One client's samples of a scenario.
struct Client {
  using Args = std::vector<std::string> (*)(const Bench&, const std::string& path, const std::string& file);
  Client(std::string n, Args a, std::vector<Sample> s) : name(std::move(n)), args(a), samples(std::move(s)) {}

  std::string name;
  Args args = nullptr;
  std::vector<Sample> samples;
  // Per run: body bytes the server sent beyond the file's size (bytes sent more than once), and
  // the GETs it answered with a body.
  std::vector<double> extraMiB;
  std::vector<double> gets;
  // Per run through the relay: the requests the client sent, the connections it opened, and when
  // its first connection came (seconds after the start: what the client did before it).
  std::vector<double> requests;
  std::vector<double> connections;
  std::vector<double> firstConnection;

  std::vector<double> pick(double Sample::*field, double scale = 1) const {
    std::vector<double> v;
    for (const Sample& s : samples) v.push_back(s.*field * scale);
    return v;
  }
};

std::string Spread(const std::vector<double>& v, const char* format) {
  char text[96];
  std::snprintf(text, sizeof text, format, *std::min_element(v.begin(), v.end()));
  std::string out = text;
  std::snprintf(text, sizeof text, format, *std::max_element(v.begin(), v.end()));
  return out + ".." + text;
}

// Prints one line per client: wall time, CPU seconds per GiB and peak memory, medians and spreads.
void PrintClients(const std::vector<Client*>& clients, uint64_t size) {
  using kivo::bench::Median;
  const double gib = static_cast<double>(size) / (1024.0 * 1024 * 1024);
  std::printf("   %-16s %8s %-15s %9s %-13s %9s %-13s\n", "client", "wall s", "(spread)", "CPU s/GiB", "(spread)",
              "peak MiB", "(spread)");
  for (const Client* c : clients) {
    const auto wall = c->pick(&Sample::seconds);
    const auto cpu = c->pick(&Sample::cpuSeconds, 1 / gib);
    const auto peak = c->pick(&Sample::peakMiB);
    std::printf("   %-16s %8.3f %-15s %9.2f %-13s %9.1f %-13s\n", c->name.c_str(), Median(wall),
                Spread(wall, "%.2f").c_str(), Median(cpu), Spread(cpu, "%.2f").c_str(), Median(peak),
                Spread(peak, "%.1f").c_str());
  }
}

// Prints one line per client: what the server sent beyond the file and how many GETs it answered.
void PrintTraffic(const std::vector<Client*>& clients) {
  using kivo::bench::Median;
  for (const Client* c : clients) {
    if (c->extraMiB.empty()) continue;
    std::printf("   %-16s served beyond the file: median %.2f MiB (spread %s); GETs: median %.0f (spread %s)\n",
                c->name.c_str(), Median(c->extraMiB), Spread(c->extraMiB, "%.2f").c_str(), Median(c->gets),
                Spread(c->gets, "%.0f").c_str());
  }
}

// The ratio of `a` to `b` in every round, its median and spread.
void PrintRoundRatios(const char* what, const Client& a, const Client& b, double Sample::*field, const char* goal) {
  std::vector<double> ratios;
  for (size_t r = 0; r < a.samples.size() && r < b.samples.size(); ++r)
    ratios.push_back(a.samples[r].*field / b.samples[r].*field);
  if (ratios.empty()) return;
  std::printf("   %s %s/%s per round:", what, a.name.c_str(), b.name.c_str());
  for (double x : ratios) std::printf(" %.2f", x);
  std::printf("; median %.2f (spread %s)%s%s\n", kivo::bench::Median(ratios), Spread(ratios, "%.2f").c_str(),
              goal[0] ? ", goal " : "", goal);
}

}  // namespace

const char* const kUsage =
    "usage: bench_download_engine [--big-mib=1024] [--capped-mib=512] [--cap-mibps=20] [--threads=12]\n"
    "                             [--runs=5] [--load=0] [--scenarios=1234] [--tool=PATH]\n"
    "                             [--baseline-tool=PATH] [--dir=PATH] [--serve-only]\n"
    "                             [--delays-ms=50,100] [--sizes-kib=64,1024,2048,8192,32768,65536]\n"
    "                             [--window-kib=16384,0] [--trace]\n"
    "  kivo_download against curl and aria2c on a loopback server: 1. an unthrottled file, 2. a file\n"
    "  from a server that caps every connection, 3. the capped file killed at about half and resumed,\n"
    "  4. files of each size through a relay that delays every piece of data each way by each delay\n"
    "  (a slow link; --window-kib lists the bounds of what a connection has in flight, a pass each,\n"
    "  0: no bound; --trace prints each client's connections and requests).\n"
    "  --load=N runs N busy processes beside scenarios 1, 2 and 4; --baseline-tool names a second\n"
    "  kivo_download measured in the same rounds; --dir is the folder downloads go to (default a\n"
    "  scratch folder under $TMPDIR, else /tmp, removed at the end); --serve-only only serves.\n"
    "  Needs curl and aria2c.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  uint64_t bigMiB = 1024, cappedMiB = 512;
  double capMiBps = 20;
  bool serveOnly = false;
  int runs = 5, load = 0;
  std::string scenarios = "1234";
  std::vector<uint64_t> delaysMs = {50, 100};
  std::vector<uint64_t> sizesKiB = {64, 1024, 2048, 8192, 32768, 65536};
  // The relay's window per connection and direction, one pass of scenario 4 each (0: no bound).
  std::vector<uint64_t> windowsKiB = {16384, 0};
  bool trace = false;
  // "1,2,3": numbers above 0.
  auto numbers = [](const std::string& text, std::vector<uint64_t>& out) {
    out.clear();
    for (size_t at = 0; at <= text.size();) {
      const size_t comma = std::min(text.find(',', at), text.size());
      const uint64_t n = std::strtoull(text.substr(at, comma - at).c_str(), nullptr, 10);
      if (n == 0) return false;
      out.push_back(n);
      at = comma + 1;
    }
    return !out.empty();
  };
  Bench b;
  b.tool = SelfDir() + "/../tools/kivo_download/kivo_download";
  b.dir = "";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) { return a.substr(std::strlen(name)); };
    if (a.rfind("--big-mib=", 0) == 0) bigMiB = std::strtoull(value("--big-mib=").c_str(), nullptr, 10);
    else if (a.rfind("--capped-mib=", 0) == 0) cappedMiB = std::strtoull(value("--capped-mib=").c_str(), nullptr, 10);
    else if (a.rfind("--cap-mibps=", 0) == 0) capMiBps = std::strtod(value("--cap-mibps=").c_str(), nullptr);
    else if (a.rfind("--threads=", 0) == 0) b.threads = std::atoi(value("--threads=").c_str());
    else if (a.rfind("--tool=", 0) == 0) b.tool = value("--tool=");
    else if (a.rfind("--baseline-tool=", 0) == 0) b.baselineTool = value("--baseline-tool=");
    else if (a.rfind("--dir=", 0) == 0) b.dir = value("--dir=");
    else if (a.rfind("--load=", 0) == 0) load = std::max(0, std::atoi(value("--load=").c_str()));
    else if (a.rfind("--scenarios=", 0) == 0) scenarios = value("--scenarios=");
    else if (a == "--serve-only") serveOnly = true;
    else if (a == "--trace") trace = true;
    else if (a.rfind("--window-kib=", 0) == 0) {
      // "16384,0": numbers, 0 among them (no bound).
      windowsKiB.clear();
      const std::string list = value("--window-kib=");
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, comma - at);
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos) {
          std::fprintf(stderr, "%s: a list of numbers is expected\n", a.c_str());
          return 2;
        }
        windowsKiB.push_back(std::strtoull(item.c_str(), nullptr, 10));
        at = comma + 1;
      }
    }
    else if (a.rfind("--delays-ms=", 0) == 0 || a.rfind("--sizes-kib=", 0) == 0) {
      if (!numbers(a.substr(a.find('=') + 1), a[2] == 'd' ? delaysMs : sizesKiB)) {
        std::fprintf(stderr, "%s: a list of numbers above 0 is expected\n", a.c_str());
        return 2;
      }
    } else if (a.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(value("--runs=").c_str()));
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  for (const std::string& tool : {b.tool, b.baselineTool}) {
    if (!tool.empty() && access(tool.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "kivo_download not found at %s (use --tool= or --baseline-tool=)\n", tool.c_str());
      return 1;
    }
  }
  const uint64_t bigSize = bigMiB << 20, cappedSize = cappedMiB << 20;
  const uint64_t capBytes = static_cast<uint64_t>(capMiBps * 1048576.0);
  auto* control = static_cast<Control*>(
      mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (control) Control();
  b.control = control;
  int port = 0;
  control->capBytesPerSecond.store(capBytes);
  // The server holds only the files of the scenarios that run.
  const bool latency = scenarios.find('4') != std::string::npos;
  std::vector<uint64_t> sizes;
  if (latency)
    for (uint64_t k : sizesKiB) sizes.push_back(k << 10);
  std::vector<uint32_t> crcs(2 + sizes.size());
  const uint64_t served[2] = {scenarios.find('1') != std::string::npos ? bigSize : 1,
                              scenarios.find_first_of("23") != std::string::npos ? cappedSize : 1};
  const pid_t server = StartServer(std::max(served[0], uint64_t{1}), std::max(served[1], uint64_t{1}), sizes, control,
                                   port, crcs.data());
  if (server <= 0 || port <= 0) {
    std::fprintf(stderr, "cannot start the loopback server\n");
    return 1;
  }
  b.url = "http://127.0.0.1:" + std::to_string(port);
  // The relay of scenario 4, in front of the same server.
  auto* relay = static_cast<kivo::bench::DelayProxyState*>(mmap(nullptr, sizeof(kivo::bench::DelayProxyState),
                                                                PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (relay) kivo::bench::DelayProxyState();
  relay->delayMicros.store(delaysMs.front() * 1000);
  relay->windowBytes.store(windowsKiB.front() << 10);
  int relayPort = 0;
  const pid_t relayPid = latency ? kivo::bench::StartDelayProxy(port, relay, relayPort) : 0;
  if (latency && (relayPid <= 0 || relayPort <= 0)) {
    std::fprintf(stderr, "cannot start the delaying relay\n");
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return 1;
  }
  struct StopRelay {
    pid_t pid;
    ~StopRelay() {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  } stopRelay{relayPid};
  const std::string relayUrl = "http://127.0.0.1:" + std::to_string(relayPort);
  if (serveOnly) {
    std::printf("serving %s/big and %s/capped (cap %.1f MiB/s per connection)\n", b.url.c_str(), b.url.c_str(),
                capMiBps);
    if (latency)
      std::printf("and %s/sized/N (N bytes: the sizes of scenario 4) %llu ms away each way\n", relayUrl.c_str(),
                  static_cast<unsigned long long>(delaysMs.front()));
    std::fflush(stdout);
    waitpid(server, nullptr, 0);
    return 0;
  }
  const bool ownDir = b.dir.empty();
  if (ownDir) {
    b.dir = kivo::bench::MakeScratchFolder("kivo-bench-download-");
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
  using kivo::bench::Median;

  std::printf("clients: kivo_download --threads=%d (2 MiB segments)%s; curl -o; aria2c -x12 -s12 -k2M "
              "--file-allocation=falloc --auto-save-interval=1 (-c to resume)\n",
              b.threads, b.baselineTool.empty() ? "" : " and the baseline build");
  std::printf("processors: %ld; busy processes beside the run: %d\n", sysconf(_SC_NPROCESSORS_ONLN), load);

  Client engine{"kivo_download", [](const Bench& x, const std::string& p, const std::string& f) { return x.engine(p, f); }, {}};
  Client baseline{"kivo (baseline)",
                  [](const Bench& x, const std::string& p, const std::string& f) { return x.engine(p, f, true); }, {}};
  Client curl{"curl -o", [](const Bench& x, const std::string& p, const std::string& f) { return x.curl(p, f); }, {}};
  Client aria{"aria2c", [](const Bench& x, const std::string& p, const std::string& f) { return x.aria(p, f); }, {}};

  // Runs the clients `runs` times each in rotating order: a client's time depends on what the file
  // system did just before (freeing the previous client's file), so each follows each other in turn.
  auto rounds = [&](std::vector<Client*> clients, const std::string& path, uint32_t crc, uint64_t size) {
    for (int r = 0; r < runs; ++r) {
      for (size_t k = 0; k < clients.size(); ++k) {
        Client* c = clients[(static_cast<size_t>(r) + k) % clients.size()];
        const std::string file = "out." + std::to_string(k);
        control->served.store(0);
        control->gets.store(0);
        c->samples.push_back(b.fetch(c->name.c_str(), c->args(b, path, file), file, crc, size, failures));
        const double served = static_cast<double>(control->served.load());
        c->extraMiB.push_back((served - static_cast<double>(size)) / 1048576.0);
        c->gets.push_back(static_cast<double>(control->gets.load()));
      }
    }
  };

  {
    BusyLoad busy(scenarios.find_first_of("124") != std::string::npos ? load : 0);
    // ---- 1. Unthrottled ----
    if (scenarios.find('1') != std::string::npos) {
      const double loadBefore = LoadAverage();
      std::printf("1. %llu MiB, unthrottled (%d runs each, rotating order; medians and spreads)\n",
                  static_cast<unsigned long long>(bigMiB), runs);
      std::vector<Client*> clients = {&engine, &curl, &aria};
      if (!b.baselineTool.empty()) clients.push_back(&baseline);
      rounds(clients, "/big", crcs[0], bigSize);
      PrintClients(clients, bigSize);
      PrintTraffic(clients);
      PrintRoundRatios("wall", engine, curl, &Sample::seconds, "<= 1.2 quiet, <= 1.5 at a load of 8");
      PrintRoundRatios("CPU", engine, curl, &Sample::cpuSeconds, "<= 2.0");
      if (!b.baselineTool.empty()) {
        PrintRoundRatios("wall", baseline, curl, &Sample::seconds, "");
        PrintRoundRatios("CPU", baseline, curl, &Sample::cpuSeconds, "");
      }
      const double ew = Median(engine.pick(&Sample::seconds)), cw = Median(curl.pick(&Sample::seconds));
      const double ec = Median(engine.pick(&Sample::cpuSeconds)), cc = Median(curl.pick(&Sample::cpuSeconds));
      const double ep = Median(engine.pick(&Sample::peakMiB)), ap = Median(aria.pick(&Sample::peakMiB));
      std::printf("   medians: engine/curl wall %.2f, CPU %.2f; engine/aria2c wall %.2f; engine/aria2c peak "
                  "memory %.2f (goal <= 1.00)\n",
                  ew / cw, ec / cc, ew / Median(aria.pick(&Sample::seconds)), ep / ap);
      std::printf("   load average (1 min) %.2f at the start, %.2f at the end\n", loadBefore, LoadAverage());
    }

    // ---- 2. Capped connections ----
    if (scenarios.find('2') != std::string::npos) {
      const double loadBefore = LoadAverage();
      const double limit = static_cast<double>(cappedSize) / (static_cast<double>(b.threads) * static_cast<double>(capBytes));
      std::printf("2. %llu MiB, every connection capped at %.1f MiB/s, %d connections: physical limit %.3f s "
                  "(%d runs each)\n",
                  static_cast<unsigned long long>(cappedMiB), capMiBps, b.threads, limit, runs);
      Client engine2{engine.name, engine.args, {}}, aria2{aria.name, aria.args, {}}, baseline2{baseline.name, baseline.args, {}};
      static uint64_t splitSize = 0;
      splitSize = cappedSize;
      Client split{"curl ranges x" + std::to_string(b.threads),
                   [](const Bench& x, const std::string& p, const std::string& f) { return x.split(p, f, splitSize); },
                   {}};
      std::vector<Client*> clients = {&engine2, &aria2, &split};
      if (!b.baselineTool.empty()) clients.push_back(&baseline2);
      rounds(clients, "/capped", crcs[1], cappedSize);
      PrintClients(clients, cappedSize);
      PrintTraffic(clients);
      for (const Client* c : clients) {
        std::vector<double> overLimit;
        for (const Sample& x : c->samples) overLimit.push_back(x.seconds / limit);
        std::printf("   %s / physical limit: median %.3f (spread %s)%s\n", c->name.c_str(), Median(overLimit),
                    Spread(overLimit, "%.3f").c_str(), c == &engine2 ? ", goal <= 1.1 at a load of 8" : "");
      }
      // Whole segments: the last round runs on as many connections as segments are left over.
      const uint64_t segment = std::min<uint64_t>(kEngineSegmentBytes, std::max<uint64_t>(cappedSize, 1));
      const uint64_t segments = (cappedSize + segment - 1) / segment;
      const uint64_t perConnection = (segments + static_cast<uint64_t>(b.threads) - 1) / static_cast<uint64_t>(b.threads);
      const double planFloor = static_cast<double>(perConnection * segment) / static_cast<double>(capBytes) / limit;
      std::printf("   whole segments without the tail's sharing (%llu segments, up to %llu per connection) would "
                  "take %.3f of the physical limit\n",
                  static_cast<unsigned long long>(segments), static_cast<unsigned long long>(perConnection), planFloor);
      PrintRoundRatios("wall", engine2, aria2, &Sample::seconds, "");
      PrintRoundRatios("wall", engine2, split, &Sample::seconds, "");
      std::printf("   load average (1 min) %.2f at the start, %.2f at the end\n", loadBefore, LoadAverage());
    }

    // ---- 4. A slow link ----
    if (latency) {
      const double loadBefore = LoadAverage();
      Bench far = b;
      far.url = relayUrl;
      far.mark = &relay->markMicros;
      for (uint64_t windowKiB : windowsKiB) {
        relay->windowBytes.store(windowKiB << 10);
        const std::string window = windowKiB ? std::to_string(windowKiB) + " KiB" : "no bound";
        for (uint64_t ms : delaysMs) {
          relay->delayMicros.store(ms * 1000);
          const double roundTrip = 2.0 * static_cast<double>(ms) / 1000;
          std::printf("4. through a relay %llu ms away each way (round trip %llu ms; window %s per connection and "
                      "direction), %d runs each\n",
                      static_cast<unsigned long long>(ms), static_cast<unsigned long long>(2 * ms), window.c_str(), runs);
          std::string summary;
          for (size_t i = 0; i < sizes.size(); ++i) {
            const double loadAt = LoadAverage();
            Client e{engine.name, engine.args, {}}, c{curl.name, curl.args, {}}, a{aria.name, aria.args, {}},
                bl{baseline.name, baseline.args, {}};
            std::vector<Client*> clients = {&e, &c, &a};
            if (!b.baselineTool.empty()) clients.push_back(&bl);
            const std::string path = "/sized/" + std::to_string(sizes[i]);
            for (int r = 0; r < runs; ++r) {
              for (size_t k = 0; k < clients.size(); ++k) {
                Client* client = clients[(static_cast<size_t>(r) + k) % clients.size()];
                const std::string file = "far." + std::to_string(k);
                relay->reset();
                control->served.store(0);
                control->gets.store(0);
                client->samples.push_back(
                    far.fetch(client->name.c_str(), client->args(far, path, file), file, crcs[2 + i], sizes[i], failures));
                // The relay passes on the ends of the client's connections a delay or two later.
                for (int waited = 0; relay->open.load() > 0 && waited < 10000; ++waited)
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                client->extraMiB.push_back((static_cast<double>(control->served.load()) - static_cast<double>(sizes[i])) /
                                           1048576.0);
                client->requests.push_back(static_cast<double>(relay->requests.load()));
                client->connections.push_back(static_cast<double>(relay->connections.load()));
                client->firstConnection.push_back(relay->entries.load() > 0 ? static_cast<double>(relay->entry[0].micros) / 1e6
                                                                            : 0.0);
                if (trace && r == 0) {
                  std::printf("   %s, first run, %llu KiB: %.3f s\n", client->name.c_str(),
                              static_cast<unsigned long long>(sizes[i] >> 10), client->samples.back().seconds);
                  const uint64_t n = std::min<uint64_t>(relay->entries.load(), kivo::bench::DelayProxyState::kMaxEntries);
                  for (uint64_t j = 0; j < n; ++j) {
                    const auto& entry = relay->entry[j];
                    std::printf("     %8.1f ms (%5.2f round trips)  connection %2u  %-8s %s\n",
                                static_cast<double>(entry.micros) / 1000, static_cast<double>(entry.micros) / 1e6 / roundTrip,
                                entry.connection, entry.what, entry.range);
                  }
                }
              }
            }
            std::printf("   %llu KiB (load average %.2f)\n", static_cast<unsigned long long>(sizes[i] >> 10), loadAt);
            std::printf("   %-16s %8s %-13s %11s %-9s %11s %-9s %s\n", "client", "wall s", "(spread)", "round trips",
                        "requests", "(spread)", "connections", "(spread)   served beyond the file, first connection at");
            for (const Client* x : clients) {
              const auto wall = x->pick(&Sample::seconds);
              std::printf("   %-16s %8.3f %-13s %11.1f %-9.0f %11s %-9.0f %s   %.2f MiB, %.3f s (%s)\n", x->name.c_str(),
                          Median(wall), Spread(wall, "%.2f").c_str(), Median(wall) / roundTrip, Median(x->requests),
                          ("(" + Spread(x->requests, "%.0f") + ")").c_str(), Median(x->connections),
                          ("(" + Spread(x->connections, "%.0f") + ")").c_str(), Median(x->extraMiB),
                          Median(x->firstConnection), Spread(x->firstConnection, "%.3f").c_str());
            }
            const bool oneSegment = sizes[i] <= kEngineSegmentBytes;
            PrintRoundRatios("wall", e, c, &Sample::seconds, oneSegment ? "<= 1.3 (one segment or less)" : "");
            PrintRoundRatios("wall", e, a, &Sample::seconds, "<= 1.00");
            if (!b.baselineTool.empty()) {
              PrintRoundRatios("wall", bl, c, &Sample::seconds, "");
              PrintRoundRatios("wall", bl, a, &Sample::seconds, "");
            }
            char line[256];
            const double ew = Median(e.pick(&Sample::seconds)), cw = Median(c.pick(&Sample::seconds)),
                         aw = Median(a.pick(&Sample::seconds));
            std::snprintf(line, sizeof line, "   %8llu KiB %8.3f %8.3f %8.3f %8.2f %8.2f %8.0f %8.0f %8.2f",
                          static_cast<unsigned long long>(sizes[i] >> 10), ew, cw, aw, ew / cw, ew / aw,
                          Median(e.requests), Median(e.connections), loadAt);
            summary += line;
            if (!b.baselineTool.empty()) {
              const double bw = Median(bl.pick(&Sample::seconds));
              std::snprintf(line, sizeof line, " %8.3f %8.2f %8.2f %8.0f %8.0f", bw, bw / cw, bw / aw,
                            Median(bl.requests), Median(bl.connections));
              summary += line;
            }
            summary += "\n";
          }
          std::printf("   summary at %llu ms each way, window %s (medians):\n   %12s %8s %8s %8s %8s %8s %8s %8s %8s%s\n%s",
                      static_cast<unsigned long long>(ms), window.c_str(), "size", "engine s", "curl s", "aria2c s",
                      "e/curl", "e/aria2c", "requests", "conns", "load",
                      b.baselineTool.empty() ? "" : "   base s   b/curl b/aria2c requests    conns", summary.c_str());
        }
      }
      std::printf("   load average (1 min) %.2f at the start, %.2f at the end\n", loadBefore, LoadAverage());
    }
  }

  // ---- 3. Resume after SIGKILL at about half ----
  if (scenarios.find('3') != std::string::npos) {
    std::printf("3. %llu MiB capped, killed at about half, started again\n", static_cast<unsigned long long>(cappedMiB));
    auto killHalfway = [&](const std::vector<std::string>& args) {
      control->served.store(0);
      const pid_t pid = Spawn(args, {"KIVO_HOME=" + b.home});
      if (pid <= 0) return uint64_t{0};  // never started: kill() must not see -1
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
        enginetest::MissingBytes(b.dir + "/resume.engine.qrmdownload.qrmd", cappedSize, kEngineSegmentBytes);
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
  }

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  if (failures) std::fprintf(stderr, "%d downloads failed\n", failures);
  return failures ? 1 : 0;
}
