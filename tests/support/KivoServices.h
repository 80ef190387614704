#pragma once
// Runs the loopback service stand-in (kivo_services) for one test: makes a certificate authority and
// a certificate for 127.0.0.1 with the openssl command, starts the program on a free port, replaces
// its scenario, reads its request log and stops it. Clients of the installer trust the authority
// through KIVO_CA_FILE (trustInThisProcess).
//
// Test programs that use it are built after kivo_services (tools/kivo_services/CMakeLists.txt) and
// are compiled with KIVO_BINARY_DIR.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kivo::test {

// The deployment settings that name a host (and port) of the vendor's services.
inline constexpr const char* kServiceHostKeys[] = {"rezServiceHost.production", "rezCDNHost.production",
                                                   "etsHost.production",        "ingestHost.production",
                                                   "etsHost.stage",             "ingestHost.stage"};

// A loopback port on which nobody listens; 0 when none was found. The port stays bound (never
// listened on) by this process until it ends, so that a connection to it is refused for the whole
// test: a port that was only found free and closed again can be taken meanwhile by a server that
// another test starts (a program pointed at it would then talk to that server, which may never
// answer). The socket is not handed to the programs the test starts (close-on-exec).
inline int RefusingLoopbackPort() {
  static const int port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      return static_cast<int>(ntohs(address.sin_port));  // the socket is kept: the port stays taken
    }
    ::close(fd);
    return 0;
  }();
  return port;
}

// Runs a program (found on PATH) with its output and errors discarded, optionally in another
// folder. Its exit status, or -1 when it could not run or did not exit.
inline int RunQuietly(const std::vector<std::string>& args, const std::string& folder = "") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A certificate authority and a server certificate for 127.0.0.1 (EC P-256, two days), written
// into `folder`, which must exist.
class ServiceCertificates {
 public:
  explicit ServiceCertificates(const std::string& folder) : dir_(folder) {
    std::ofstream(dir_ + "/server.ext") << "subjectAltName=IP:127.0.0.1\n"
                                           "basicConstraints=critical,CA:FALSE\n"
                                           "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                           "extendedKeyUsage=serverAuth\n";
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir_ + "/ca.key", "-out", caFile(), "-days", "2", "-subj", "/CN=Kivo Services Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         serverKey(), "-out", dir_ + "/server.csr", "-subj", "/CN=127.0.0.1"});
    run({"openssl", "x509", "-req", "-in", dir_ + "/server.csr", "-CA", caFile(), "-CAkey", dir_ + "/ca.key",
         "-CAcreateserial", "-out", serverCert(), "-days", "2", "-extfile", dir_ + "/server.ext"});
  }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string serverCert() const { return dir_ + "/server.pem"; }
  std::string serverKey() const { return dir_ + "/server.key"; }

 private:
  static void run(const std::vector<std::string>& args) {
    if (RunQuietly(args) != 0) throw std::runtime_error("openssl failed: " + args[1]);
  }
  std::string dir_;
};

// One line of the request log.
struct LoggedRequest {
  std::string method, path, query, body;
  std::map<std::string, std::string> headers;  // names as sent
  int answer = 0;
  int connection = 0;  // the client's port: requests over one connection share it
  uint64_t id = 0;     // the program's number of the request, from 1
  // The body bytes the program actually wrote for the answer; -1 while its body is still being sent.
  int64_t served = -1;

  // The value of a header, its name compared without letter case; empty when absent.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return {};
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

class KivoServices {
 public:
  struct Options {
    bool http = false;          // plain HTTP (and proxy-form requests)
    std::string scenarioFile;   // --scenario
    int lifetimeSeconds = 300;  // --lifetime: a safety net when a test dies without stopping it
    // --pages: the instance stands for the sign-in page origins (the redirect origin, the installer's
    // intercept URL, the intercept origin); any GET answers a small page. Start it beside the
    // services instance, in a folder of its own, and point "vekRedirectOrigin",
    // "installerInterceptUrl" (base() + "/") or "signinInterceptOrigin" at its base().
    bool pages = false;
  };

  static std::string ProgramPath() { return std::string(KIVO_BINARY_DIR) + "/bin/kivo_services"; }

  // `folder`: an existing private folder of the test for the certificates and the log. `root`: the
  // files the package servers serve.
  KivoServices(const std::string& folder, const std::string& root) : KivoServices(folder, root, Options()) {}
  KivoServices(const std::string& folder, const std::string& root, const Options& options)
      : folder_(folder), http_(options.http) {
    const std::string tls = folder_ + "/services-tls";
    ::mkdir(tls.c_str(), 0700);
    certificates_ = std::make_unique<ServiceCertificates>(tls);
    logPath_ = folder_ + "/services-log.jsonl";
    std::vector<std::string> args = {ProgramPath(), "--port", "0", "--root", root, "--log", logPath_,
                                     "--lifetime", std::to_string(options.lifetimeSeconds)};
    if (http_) {
      args.push_back("--http");
    } else {
      args.insert(args.end(), {"--cert", certificates_->serverCert(), "--key", certificates_->serverKey()});
    }
    if (!options.scenarioFile.empty()) args.insert(args.end(), {"--scenario", options.scenarioFile});
    if (options.pages) args.push_back("--pages");
    start(args);
  }
  ~KivoServices() { stop(); }
  KivoServices(const KivoServices&) = delete;
  KivoServices& operator=(const KivoServices&) = delete;

  // Ends the program (SIGTERM) and waits for it. Its exit status, or -1.
  int stop() {
    if (pid_ <= 0) return exitStatus_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    exitStatus_ = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return exitStatus_;
  }

  // Waits until the program ends by itself (its lifetime). Its exit status, or -1.
  int waitForExit() {
    if (pid_ <= 0) return exitStatus_;
    int status = 0;
    exitStatus_ = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return exitStatus_;
  }

  int port() const { return port_; }
  std::string base() const { return std::string(http_ ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }
  std::string caFile() const { return certificates_->caFile(); }
  const std::string& logPath() const { return logPath_; }

  // The installer's HTTP clients and download engine trust the test authority.
  void trustInThisProcess() const { ::setenv("KIVO_CA_FILE", caFile().c_str(), 1); }

  // Replaces the scenario (POST /_control/scenario with the curl command). False when the program
  // refused it.
  bool setScenario(const std::string& json) { return postControl("/_control/scenario", json); }

  // POSTs a control document to one of the program's control paths (the identity group's answers:
  // "/_control/identity"). False when the program refused it.
  bool postControl(const std::string& path, const std::string& json) {
    const std::string file = folder_ + "/services-scenario-" + std::to_string(++scenarios_) + ".json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << json;
    std::vector<std::string> args = {"curl", "-sS", "-f", "-X", "POST", "--data-binary", "@" + file};
    if (!http_) args.insert(args.end(), {"--cacert", caFile()});
    args.push_back(url(path));
    return RunQuietly(args) == 0;
  }

  // Every request logged so far, in order (the control requests included), each with the bytes
  // served for it once its answer's body has ended.
  std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> out;
    std::map<uint64_t, size_t> byId;  // request id -> index in out
    std::ifstream in(logPath_);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (std::string line; std::getline(in, line);) {
      Json::Value entry;
      if (!reader->parse(line.data(), line.data() + line.size(), &entry, nullptr) || !entry.isObject()) continue;
      if (!entry.isMember("method")) {
        // The line that closes a request: the bytes served for it.
        const auto found = byId.find(entry["id"].asUInt64());
        if (found != byId.end() && entry["served"].isIntegral())
          out[found->second].served = static_cast<int64_t>(entry["served"].asUInt64());
        continue;
      }
      LoggedRequest r;
      r.id = entry["id"].asUInt64();
      r.method = entry["method"].asString();
      r.path = entry["path"].asString();
      r.query = entry["query"].asString();
      r.body = entry["body"].asString();
      r.answer = entry["answer"].asInt();
      r.connection = entry["connection"].asInt();
      for (const auto& name : entry["headers"].getMemberNames()) r.headers[name] = entry["headers"][name].asString();
      if (r.id != 0) byId[r.id] = out.size();
      out.push_back(std::move(r));
    }
    return out;
  }
  // The logged requests for one path.
  std::vector<LoggedRequest> requestsFor(const std::string& path) const {
    std::vector<LoggedRequest> out;
    for (auto& r : requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }

 private:
  void start(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start " + args[0]);
    }
    // "port=<n>" once it listens.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (text.rfind("port=", 0) != 0 || (port_ = std::atoi(text.c_str() + 5)) <= 0) {
      stop();
      throw std::runtime_error("kivo_services did not start");
    }
  }

  std::string folder_;
  bool http_;
  std::unique_ptr<ServiceCertificates> certificates_;
  std::string logPath_;
  pid_t pid_ = -1;
  int port_ = 0;
  int exitStatus_ = -1;
  int scenarios_ = 0;
};

}  // namespace kivo::test
