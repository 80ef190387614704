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
#include <fcntl.h>
#include <ftw.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Shared between the server process and the bench.
struct Control {
  std::atomic<uint64_t> served{0};             // body bytes sent
  std::atomic<uint64_t> capBytesPerSecond{0};  // per capped response; 0: no cap (none is capped here)
};

struct Sample {
  double seconds = 0;
  double peakMiB = 0;
  bool exited = false;
  int status = -1;
};

// The library listens with a backlog of 5: connections opened in a burst would wait for a SYN
// retransmission (a second). Listening again on the bound socket raises the backlog.
inline void WidenListenBacklog(int port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    int listening = 0;
    socklen_t optLength = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != port)
      continue;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLength) == 0 && listening) ::listen(fd, 1024);
  }
}

uint32_t Crc(const uint8_t* data, uint64_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    const uInt n = static_cast<uInt>(std::min<uint64_t>(size, 1u << 30));
    crc = crc32(crc, data, n);
    data += n;
    size -= n;
  }
  return static_cast<uint32_t>(crc);
}

uint32_t FileCrc(const std::string& path, uint64_t& size) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(8 << 20);
  uLong crc = crc32(0L, Z_NULL, 0);
  size = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
    size += static_cast<uint64_t>(n);
  }
  return static_cast<uint32_t>(crc);
}

// Serves /big and /small/<n> (the first `bigSize` and `smallSize` bytes of one buffer) with byte
// ranges, ETags and HEAD, from a child process; returns its pid and port, and the CRCs of both.
pid_t StartServer(uint64_t bigSize, uint64_t smallSize, Control* control, int& port, uint32_t crcs[2]) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // the server ends with the bench, however it ends
    close(fds[0]);
    const uint64_t bufferSize = std::max(bigSize, smallSize);
    auto* data = static_cast<uint8_t*>(std::malloc(bufferSize));
    if (data == nullptr) _exit(1);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t i = 0; i + 8 <= bufferSize; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(data + i, &x, 8);
    }
    const uint32_t made[2] = {Crc(data, bigSize), Crc(data, smallSize)};
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    auto route = [data, control](uint64_t size, const char* etag, bool capped) {
      return [data, control, size, etag, capped](const httplib::Request& req, httplib::Response& res) {
        const_cast<httplib::Request&>(req).ranges.clear();  // ranges are answered here
        res.set_header("ETag", etag);
        res.set_header("Accept-Ranges", "bytes");
        uint64_t first = 0, last = size - 1;
        const std::string range = req.get_header_value("Range");
        if (range.rfind("bytes=", 0) == 0) {
          const size_t dash = range.find('-');
          first = std::strtoull(range.c_str() + 6, nullptr, 10);
          if (dash + 1 < range.size()) last = std::min<uint64_t>(std::strtoull(range.c_str() + dash + 1, nullptr, 10), size - 1);
          if (first > last) {
            res.status = 416;
            return;
          }
          res.status = 206;
          res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                              std::to_string(size));
        }
        const uint64_t length = last - first + 1;
        const auto start = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
        res.set_content_provider(
            length, "application/octet-stream",
            [data, control, first, start, capped](size_t offset, size_t left, httplib::DataSink& sink) {
              const uint64_t cap = capped ? control->capBytesPerSecond.load() : 0;
              size_t n = std::min<size_t>(left, 1 << 20);
              if (cap > 0) {
                n = std::min<size_t>(n, 64 * 1024);
                // Keep the response at the cap: wait until its bytes so far are due.
                const auto due = *start + std::chrono::microseconds((offset + n) * 1000000ull / cap);
                std::this_thread::sleep_until(due);
              }
              if (!sink.write(reinterpret_cast<const char*>(data) + first + offset, n)) return false;
              control->served.fetch_add(n);
              return true;
            });
      };
    };
    server.Get("/big", route(bigSize, "\"bench-big\"", false));
    server.Get("/small/[0-9]+", route(smallSize, "\"bench-small\"", false));
    const int p = server.bind_to_any_port("127.0.0.1");  // binds and listens
    WidenListenBacklog(p);
    if (write(fds[1], &p, sizeof p) != sizeof p || write(fds[1], made, sizeof made) != sizeof made) _exit(1);
    close(fds[1]);
    server.listen_after_bind();
    _exit(0);
  }
  close(fds[1]);
  if (read(fds[0], &port, sizeof port) != sizeof port || read(fds[0], crcs, 2 * sizeof(uint32_t)) != 2 * sizeof(uint32_t))
    port = 0;
  close(fds[0]);
  return pid;
}

pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : extraEnv) env.push_back(e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

Sample Wait(pid_t pid, std::chrono::steady_clock::time_point start) {
  Sample s;
  int status = 0;
  struct rusage ru {};
  if (pid <= 0 || wait4(pid, &status, 0, &ru) != pid) return s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  s.exited = WIFEXITED(status);
  s.status = s.exited ? WEXITSTATUS(status) : -1;
  return s;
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

std::string SelfDir() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

struct Client {
  const char* name;
  std::vector<Sample> samples;

  double at(double q, bool memory) const {
    std::vector<double> v;
    for (const Sample& s : samples) v.push_back(memory ? s.peakMiB : s.seconds);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  }
  double median(bool memory = false) const { return at(0.5, memory); }
};

}  // namespace

int main(int argc, char** argv) {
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
  char tmpl[] = "/tmp/kivo-bench-package-XXXXXX";
  const bool ownDir = b.dir.empty();
  if (ownDir) {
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
  struct Cleanup {
    bool own;
    std::string dir;
    ~Cleanup() {
      if (own)
        nftw(dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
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
