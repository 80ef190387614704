// The sign-in library's HTTP layer against curl, both posting to the same loopback HTTPS server (a
// certificate of a CA made for the run):
//   1. 1,000 POSTs one after the other from one thread, against one curl process sending the same
//      requests with "Connection: close" (no connection reuse on either side);
//   2. 8 threads x 125 POSTs, against curl --parallel --parallel-max 8 with the same 1,000 requests.
// Every answer is checked (status 0 and the expected body for the library, exit status 0 for curl).
//
//   bench_signin_http [--requests=1000] [--threads=8] [--runs=5]
//
// The two clients take turns, in alternating order, --runs times per scenario; medians with their
// spread (lowest and highest) are reported, and the ratio of the medians against the goals (1.30 and
// 1.50 of curl's time). The library writes its log as it does in use (into a home folder of the run).
#include <fcntl.h>
#include <ftw.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "signin/foundation/http/HttpRequest.h"
#include "signin/foundation/http/HttpRequestMac.h"
#include "signin/services/VekLibFactory.h"
#include "support/BenchProgram.h"

extern char** environ;

using namespace zubro::vek::internal;

namespace {

const char* kBody = "grant_type=device&device_token=kskt-bench-token&client_id=kskt-client&scope=openid%2CZubroID";
const char* kAnswer = "{\"access_token\":\"kskt-bench-access\",\"expires_in\":86400000,\"token_type\":\"bearer\"}";

bool Run(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A CA and a certificate for 127.0.0.1 in `dir`.
bool MakeCertificates(const std::string& dir) {
  std::ofstream(dir + "/server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                                        "extendedKeyUsage=serverAuth\n";
  return Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=Kivo Bench CA",
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
         Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"}) &&
         Run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
              dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile",
              dir + "/server.ext"});
}

// The server in a child process: POST /token answers kAnswer when the body is kBody.
pid_t StartServer(const std::string& dir, int& port) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    httplib::SSLServer server((dir + "/server.pem").c_str(), (dir + "/server.key").c_str());
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_tcp_nodelay(true);  // no small-write delays (headers and body go in separate writes)
    server.Post("/token", [](const httplib::Request& req, httplib::Response& res) {
      if (req.body != kBody) res.status = 400;
      res.set_content(kAnswer, "application/json");
    });
    int p = server.bind_to_any_port("127.0.0.1");
    if (write(fds[1], &p, sizeof p) != sizeof p) _exit(1);
    close(fds[1]);
    server.listen_after_bind();
    _exit(0);
  }
  close(fds[1]);
  if (read(fds[0], &port, sizeof port) != sizeof port) port = 0;
  close(fds[0]);
  return pid;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `count` POSTs on each of `threads` threads; false when any answer is wrong.
double Library(const std::string& url, int threads, int count, int& failures) {
  std::atomic<int> bad{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < count; ++i) {
        auto request = HttpRestConnectorForPost(
            url, {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}}, {}, kBody);
        HttpRestResponseData response;
        int32_t timeout = 60;
        if (request->SendHttpRequestSync(response, timeout, 0) != 0 || response.body != kAnswer) ++bad;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double took = Seconds(start);
  if (bad.load() > 0) std::fprintf(stderr, "library: %d wrong answers\n", bad.load());
  failures += bad.load();
  return took;
}

double Curl(const std::string& config, bool parallel, int threads, int& failures) {
  std::vector<std::string> args = {"curl", "-s", "-f", "--noproxy", "*", "-K", config};
  if (parallel) {
    args.insert(args.end(), {"--parallel", "--parallel-max", std::to_string(threads)});
  }
  const auto start = std::chrono::steady_clock::now();
  if (!Run(args)) {
    std::fprintf(stderr, "curl failed\n");
    ++failures;
  }
  return Seconds(start);
}

struct Series {
  std::vector<double> samples;
  double median() const {
    std::vector<double> s = samples;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
  double lowest() const { return samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end()); }
  double highest() const { return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end()); }
};

void Report(const char* name, const Series& s, int requests) {
  std::printf("  %-28s median %7.3f s (%6.0f requests/s)  spread %.3f .. %.3f s\n", name, s.median(),
              requests / s.median(), s.lowest(), s.highest());
}

int IntOption(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atoi(argv[i] + prefix.size());
  }
  return fallback;
}

}  // namespace

const char* const kUsage =
    "usage: bench_signin_http [--requests=1000] [--threads=8] [--runs=5]\n"
    "  The sign-in library's HTTP layer against curl, both posting to one loopback HTTPS server:\n"
    "  1. POSTs one after the other without connection reuse, 2. --threads threads at once. Needs curl\n"
    "  and openssl; works in a scratch folder under $TMPDIR (else /tmp), removed at the end.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  const int requests = std::max(1, IntOption(argc, argv, "requests", 1000));
  const int threads = std::max(1, IntOption(argc, argv, "threads", 8));
  const int runs = std::max(1, IntOption(argc, argv, "runs", 5));

  const std::string dir = kivo::bench::MakeScratchFolder("kivo-bench-signin-http-");
  if (dir.empty()) return 1;
  const std::string home = dir + "/home";
  ::mkdir(home.c_str(), 0700);
  ::setenv("KIVO_HOME", home.c_str(), 1);
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(name);
  int failures = 0;
  int port = 0;
  pid_t server = -1;
  if (!MakeCertificates(dir)) {
    std::fprintf(stderr, "cannot make the certificates (openssl)\n");
    ++failures;
  } else {
    server = StartServer(dir, port);
  }
  if (port > 0) {
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/token";
    HttpRequestMac::SetTrustedCAFile(dir + "/ca.pem");
    // curl's requests: the same body and headers, a fresh connection each.
    const std::string config = dir + "/curl.config";
    {
      std::ofstream out(config);
      // "next" starts a new set of options: every request carries all of its own.
      for (int i = 0; i < requests; ++i) {
        if (i > 0) out << "next\n";
        out << "cacert = \"" << dir << "/ca.pem\"\nnoproxy = \"*\"\nfail\n";
        out << "url = \"" << url << "\"\ndata = \"" << kBody << "\"\noutput = \"/dev/null\"\n"
            << "header = \"Connection: close\"\nheader = \"Accept: application/json\"\n";
      }
    }
    const int perThread = std::max(1, requests / threads);
    Series libSeq, curlSeq, libPar, curlPar;
    // Warm-up (not counted): caches, the log file, the server's threads.
    Library(url, 1, 20, failures);
    for (int run = 0; run < runs; ++run) {
      const bool libraryFirst = run % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == libraryFirst) {
          libSeq.samples.push_back(Library(url, 1, requests, failures));
        } else {
          curlSeq.samples.push_back(Curl(config, false, 1, failures));
        }
      }
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == libraryFirst) {
          libPar.samples.push_back(Library(url, threads, perThread, failures));
        } else {
          curlPar.samples.push_back(Curl(config, true, threads, failures));
        }
      }
    }
    std::printf("Sign-in HTTP layer against curl, %d runs each, alternating order\n", runs);
    std::printf("1. %d POSTs from one thread, no connection reuse\n", requests);
    Report("library (SendHttpRequestSync)", libSeq, requests);
    Report("curl, Connection: close", curlSeq, requests);
    std::printf("   library/curl %.2f (goal <= 1.30)\n", libSeq.median() / curlSeq.median());
    std::printf("2. %d threads x %d POSTs\n", threads, perThread);
    Report("library (SendHttpRequestSync)", libPar, threads * perThread);
    Report("curl --parallel-max", curlPar, requests);
    std::printf("   library/curl %.2f (goal <= 1.50)\n", libPar.median() / curlPar.median());
  } else {
    std::fprintf(stderr, "the server did not start\n");
    ++failures;
  }
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  VekLibFactory::Shutdown();
  nftw(dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
  if (failures > 0) std::fprintf(stderr, "%d failures\n", failures);
  return failures > 0 ? 1 : 0;
}
