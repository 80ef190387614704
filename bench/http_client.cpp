// HTTPConnector against the curl command-line client: both fetch the same 100 MB body (plain, then
// gzip-encoded) from the same loopback server in one run. Prints the wall time and the peak memory
// (maximum resident set) of each, and the ratios HTTPConnector / curl.
//
//   bench_http_client [--size-mb=N] [--runs=N]
//
// Each fetch runs in a fresh child process, so its peak memory is its own. HTTPConnector keeps the
// whole answer in memory (that is its interface); curl streams it to /dev/null. Needs `curl` on PATH.
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KivoUtils/HTTPConnector.h"
#include "support/BenchProgram.h"

// Forks one server process, which builds both bodies and sends its port and their sizes back
// through a pipe. For each body the main loop then alternates one fetch by the connector with one
// by curl, so both clients meet similar machine conditions. Each fetch helper notes the start
// time, launches a child and hands its pid to a shared wait step, which turns the exit status and
// resource usage into one sample. Medians of those samples give the printed table, and a failed
// fetch makes the exit status 1. The server must report its port before fetching starts, and it is
// ended by a signal after the last one.
extern char** environ;

namespace {

// The defaults describe a failed fetch, so early returns can hand back an untouched sample.
struct Sample {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;
};

// Text-like content that gzip shrinks to roughly a third.
std::string MakeBody(size_t size) {
  static const char* words[] = {"installer", "package", "segment", "download", "validation", "catalogue",
                                "product", "language", "version", "bundle", "signature", "proxy"};
  std::string s;
  s.reserve(size + 64);
  // The fixed seed makes the body identical in every run, so gzip sizes and timings stay
  // comparable.
  uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1664525u + 1013904223u;
    s += words[(x >> 16) % 12];
    // The low three bits run 4, 3, 6, 5, 0, 7, 2, 1 and repeat, so a newline follows the fifth
    // word and then every eighth.
    s += (x & 7) == 0 ? '\n' : ' ';
    s += std::to_string(x % 1000);
    s += ' ';
  }
  s.resize(size);
  return s;
}

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits 15 makes zlib write a gzip header and trailer instead of its own
  // format, matching the Content-Encoding the server sends.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Sizing the output by deflateBound lets the single Z_FINISH call below complete without a loop
  // for more space.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Serves /plain and /gzip (bodies made in the server process, so that the measuring process stays
// small) on 127.0.0.1 in a child process; returns its pid, port and the two body sizes.
pid_t StartServer(size_t size, int& port, uint64_t sizes[2]) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string plain = MakeBody(size);
    const std::string gz = Gzip(plain);
    const uint64_t made[2] = {plain.size(), gz.size()};
    httplib::Server server;
    // The handlers hold the body by reference, which works because plain and gz live in this scope
    // until listen_after_bind returns. Each provider call sends at most 1 MiB, and the library
    // asks again from the next offset.
    auto serve = [](const std::string& body) {
      return [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [&body](size_t offset, size_t length, httplib::DataSink& sink) {
                                   return sink.write(body.data() + offset, std::min<size_t>(length, 1 << 20));
                                 });
      };
    };
    server.Get("/plain", serve(plain));
    server.Get("/gzip", [&](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      serve(gz)(req, res);
    });
    int p = server.bind_to_any_port("127.0.0.1");
    if (write(fds[1], &p, sizeof p) != sizeof p || write(fds[1], made, sizeof made) != sizeof made) _exit(1);
    close(fds[1]);
    server.listen_after_bind();
    _exit(0);
  }
  // The parent drops its write end so that a child dying early gives end of file here instead of a
  // read that blocks forever; port then becomes 0, which main rejects.
  close(fds[1]);
  if (read(fds[0], &port, sizeof port) != sizeof port ||
      read(fds[0], sizes, 2 * sizeof(uint64_t)) != 2 * sizeof(uint64_t))
    port = 0;
  close(fds[0]);
  return pid;
}

Sample Wait(pid_t pid, std::chrono::steady_clock::time_point start) {
  Sample s;
  int status = 0;
  struct rusage ru {};
  // wait4 reports the usage of this one child, whereas getrusage for children would give the
  // largest of all those reaped so far. The time includes process start and exit for both clients.
  if (wait4(pid, &status, 0, &ru) != pid) return s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

Sample FetchWithConnector(int port, const std::string& path, size_t expected) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    KivoUtils::HTTPConnector c;
    KivoUtils::HTTPRequest r;
    r.url = "http://127.0.0.1";
    r.port = port;
    r.path = path;
    r.method = "GET";
    r.timeout = 600;
    std::map<std::string, std::string> headers;
    std::string body;
    int rc = c.sendHTTPRequest(r, &headers, body);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which could
    // otherwise print pending table lines twice. The size check also proves that a gzip answer was
    // decoded, since main passes the plain size for both paths.
    _exit(rc == 0 && body.size() == expected ? 0 : 1);
  }
  return Wait(pid, start);
}

Sample FetchWithCurl(int port, const std::string& path, bool compressed) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::vector<std::string> args = {"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null"};
  if (compressed) args.push_back("--compressed");
  args.push_back(url);
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must not change from here until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return {};
  return Wait(pid, start);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this takes the upper middle value: of four samples, the third smallest.
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

const char* const kUsage =
    "usage: bench_http_client [--size-mb=100] [--runs=3]\n"
    "  HTTPConnector against curl fetching the same body (plain, then gzip-encoded) from one loopback\n"
    "  server: wall time, peak memory and their ratios. Needs curl.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  size_t sizeMiB = 100;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size-mb=", 10) == 0) sizeMiB = std::strtoul(argv[i] + 10, nullptr, 10);
    else if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
  }
  // Loopback only: no proxy from the environment.
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);

  int port = 0;
  uint64_t sizes[2] = {0, 0};
  pid_t server = StartServer(sizeMiB * 1000 * 1000, port, sizes);
  if (server <= 0 || port <= 0) {
    std::fprintf(stderr, "cannot start the loopback server\n");
    return 1;
  }
  std::printf("body: %llu bytes plain, %llu bytes gzip; %d runs each, medians\n",
              static_cast<unsigned long long>(sizes[0]), static_cast<unsigned long long>(sizes[1]), runs);
  std::printf("%-6s %-14s %10s %12s\n", "body", "client", "wall s", "peak MiB");
  int failures = 0;
  for (bool compressed : {false, true}) {
    const std::string path = compressed ? "/gzip" : "/plain";
    std::vector<double> ownT, ownM, curlT, curlM;
    for (int r = 0; r < runs; ++r) {
      Sample a = FetchWithConnector(port, path, sizes[0]);
      Sample b = FetchWithCurl(port, path, compressed);
      // Adds 0, 1 or 2, one for each client that failed in this round.
      failures += !a.ok + !b.ok;
      ownT.push_back(a.seconds);
      ownM.push_back(a.peakMiB);
      curlT.push_back(b.seconds);
      curlM.push_back(b.peakMiB);
    }
    const char* name = compressed ? "gzip" : "plain";
    std::printf("%-6s %-14s %10.3f %12.1f\n", name, "HTTPConnector", Median(ownT), Median(ownM));
    std::printf("%-6s %-14s %10.3f %12.1f\n", name, "curl", Median(curlT), Median(curlM));
    std::printf("%-6s ratio HTTPConnector/curl: wall time %.2f, peak memory %.2f\n", name,
                Median(ownT) / Median(curlT), Median(ownM) / Median(curlM));
  }
  // The server's listen call doesn't return by itself, so the signal ends it and waitpid then
  // reaps it.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  if (failures) std::fprintf(stderr, "%d fetches failed\n", failures);
  return failures ? 1 : 0;
}
