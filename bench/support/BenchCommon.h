#pragma once
// Pieces the benchmarks share: a loopback HTTP server in a child process that answers byte ranges,
// CRC-32 checks of what a client wrote, starting and timing other programs (with their peak memory),
// medians and spreads of interleaved runs, scratch folders, and the front side of a helper session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kivo::bench {

using Clock = std::chrono::steady_clock;

// ---- Loopback server ----

// Shared between the server process and the bench (in a shared anonymous mapping).
struct Control {
  std::atomic<uint64_t> served{0};             // body bytes sent
  std::atomic<uint64_t> gets{0};               // GET requests answered with a body
  std::atomic<uint64_t> capBytesPerSecond{0};  // per capped response; 0: no cap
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

inline uint32_t Crc(const uint8_t* data, uint64_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    const uInt n = static_cast<uInt>(std::min<uint64_t>(size, 1u << 30));
    crc = crc32(crc, data, n);
    data += n;
    size -= n;
  }
  return static_cast<uint32_t>(crc);
}

// Continues `crc` over the file's bytes and adds their number to `size`.
inline uint32_t FileCrcFrom(uint32_t crc, const std::string& path, uint64_t& size) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(8 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n)));
    size += static_cast<uint64_t>(n);
  }
  return crc;
}

inline uint32_t FileCrc(const std::string& path, uint64_t& size) {
  size = 0;
  return FileCrcFrom(static_cast<uint32_t>(crc32(0L, Z_NULL, 0)), path, size);
}

// Fills `data` with the same pseudo-random bytes on every run (whole 8-byte words only).
inline void FillPattern(uint8_t* data, uint64_t size) {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(data + i, &x, 8);
  }
}

// Answers the Range header of a request for a body of `size` bytes: sets the ETag and
// Accept-Ranges, and 206 with Content-Range, or 416. Returns false when no body is to be sent;
// otherwise [first, last] is the part to send.
inline bool AnswerRange(const httplib::Request& req, httplib::Response& res, uint64_t size, const char* etag,
                        uint64_t& first, uint64_t& last) {
  const_cast<httplib::Request&>(req).ranges.clear();  // ranges are answered here
  res.set_header("ETag", etag);
  res.set_header("Accept-Ranges", "bytes");
  first = 0;
  last = size - 1;
  const std::string range = req.get_header_value("Range");
  if (range.rfind("bytes=", 0) == 0) {
    const size_t dash = range.find('-');
    first = std::strtoull(range.c_str() + 6, nullptr, 10);
    if (dash + 1 < range.size()) last = std::min<uint64_t>(std::strtoull(range.c_str() + dash + 1, nullptr, 10), size - 1);
    if (first > last) {
      res.status = 416;
      return false;
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                        std::to_string(size));
  }
  return true;
}

// Serves the first `size` bytes of `data` with byte ranges; a `capped` route sends each response no
// faster than control->capBytesPerSecond (when not 0). Counts the body bytes sent in control->served
// and the GETs answered with a body in control->gets.
inline httplib::Server::Handler MemoryRoute(uint8_t* data, Control* control, uint64_t size, const char* etag,
                                            bool capped) {
  return [data, control, size, etag, capped](const httplib::Request& req, httplib::Response& res) {
    uint64_t first = 0, last = 0;
    if (!AnswerRange(req, res, size, etag, first, last)) return;
    if (req.method == "GET") control->gets.fetch_add(1);
    const uint64_t length = last - first + 1;
    const auto start = std::make_shared<Clock::time_point>(Clock::now());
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
}

// Runs an HTTP server on 127.0.0.1 in a child process that ends with the bench, however it ends.
// `setup(server, words)` adds the routes (false: the server cannot start); the `count` words it
// leaves in `words` are handed back to the bench along with the port. Returns the child's pid;
// `port` is 0 when the server did not start.
template <class Setup>
pid_t StartServerProcess(int threads, bool widenBacklog, Setup setup, int& port, uint32_t* words, size_t count) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    httplib::Server server;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    std::vector<uint32_t> made(count);
    if (!setup(server, made.data())) _exit(1);
    const int p = server.bind_to_any_port("127.0.0.1");  // binds and listens
    if (widenBacklog) WidenListenBacklog(p);
    const ssize_t wordBytes = static_cast<ssize_t>(count * sizeof(uint32_t));
    if (write(fds[1], &p, sizeof p) != sizeof p ||
        (count > 0 && write(fds[1], made.data(), count * sizeof(uint32_t)) != wordBytes))
      _exit(1);
    close(fds[1]);
    server.listen_after_bind();
    _exit(0);
  }
  close(fds[1]);
  const ssize_t wordBytes = static_cast<ssize_t>(count * sizeof(uint32_t));
  if (read(fds[0], &port, sizeof port) != sizeof port ||
      (count > 0 && read(fds[0], words, count * sizeof(uint32_t)) != wordBytes))
    port = 0;
  close(fds[0]);
  return pid;
}

// ---- Other programs ----

struct Sample {
  double seconds = 0;
  double cpuSeconds = 0;  // user + system, all threads
  double peakMiB = 0;
  bool exited = false;
  int status = -1;
};

// Starts `args` (looked up on PATH) with this environment plus `extraEnv`, its output and errors
// discarded. Returns its pid, or -1.
inline pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& extraEnv) {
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

// Waits for `pid`: its wall time since `start`, its peak resident set and its exit status.
inline Sample Wait(pid_t pid, Clock::time_point start) {
  Sample s;
  int status = 0;
  struct rusage ru {};
  if (pid <= 0 || wait4(pid, &status, 0, &ru) != pid) return s;
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  s.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  s.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  s.exited = WIFEXITED(status);
  s.status = s.exited ? WEXITSTATUS(status) : -1;
  return s;
}

// Runs `args` as Spawn does and returns its exit status (-1: not started or killed).
inline int RunSilenced(std::vector<std::string> args, const std::vector<std::string>& extraEnv) {
  return Wait(Spawn(std::move(args), extraEnv), Clock::now()).status;
}

// Runs `args` (looked up on PATH) in this environment, its output discarded when `quiet`; returns
// its exit status (-1: not started or killed).
inline int Run(std::vector<std::string> args, bool quiet = true) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = -1;
  const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The folder of the running benchmark program.
inline std::string SelfDir() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// ---- Figures ----

// The value at quantile `q` (0: lowest, 0.5: median, 1: highest); 0 when there is none.
inline double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

inline double Median(std::vector<double> v) { return Quantile(std::move(v), 0.5); }

// "lowest..highest" of seconds, in milliseconds.
inline std::string SpreadMs(const std::vector<double>& v) {
  return std::to_string(*std::min_element(v.begin(), v.end()) * 1000) + ".." +
         std::to_string(*std::max_element(v.begin(), v.end()) * 1000);
}

// ---- Files ----

inline void MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0755);
  }
}

inline void Copy(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  ::chmod(to.c_str(), mode);
}

// Removes `path` and everything under it, following no links.
inline void RemoveTree(const std::string& path) {
  nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

// ---- Helper sessions ----

// The installer started as the helper copy on the pipe `pipe`, and this process as its front side;
// `front` points at the front gateway while the session lasts, for `dispatch` to write through.
template <class Gateway>
struct FrontSession {
  Gateway frontGateway;
  pid_t pid = 0;

  FrontSession(std::string executable, const std::string& pipe, Gateway*& front,
               typename Gateway::Dispatcher dispatch) {
    front = &frontGateway;
    frontGateway.setPipeNameAndCallback(pipe, dispatch);
    std::string option = "--pipename=" + pipe;
    Gateway::setIPCTimeout(30000);
    char* argv[] = {executable.data(), option.data(), nullptr};
    // The installer's command line shows the pipe's name: its FIFOs exist before it does.
    if (!frontGateway.createPipes()) throw std::runtime_error("the pipe could not be made");
    if (posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, environ) != 0) {
      throw std::runtime_error("the installer could not be started");
    }
    if (!frontGateway.initIPC(true)) throw std::runtime_error("the pipe could not be linked");
  }
  ~FrontSession() {
    frontGateway.postMessage(Gateway::kTargetPeer, "quit", "");
    int status = 0;
    ::waitpid(pid, &status, 0);
    frontGateway.closeIPC();
  }
};

}  // namespace kivo::bench
