#pragma once
// A loopback package server for the package manager's tests: HTTP or HTTPS on 127.0.0.1, a free
// port or a given one (so that a test can stop it and start it again where clients look for it).
// Serves files with byte ranges, optionally slowed down, and as a proxy it asks for Basic proxy
// credentials. A test can make the GET requests for a path fail with a status.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/EngineTestServer.h"
#include "support/TestCA.h"

namespace kivo::test {

class PackageServer {
 public:
  explicit PackageServer(const TestCA* ca = nullptr, int port = 0) : secure_(ca != nullptr) {
    if (ca != nullptr)
      server_ = std::make_unique<httplib::SSLServer>(ca->serverCert().c_str(), ca->serverKey().c_str());
    else
      server_ = std::make_unique<httplib::Server>();
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    // A thread per open connection: a download's threads, and on a loaded machine (where loopback
    // answers as late as a far server's) its early requests, each hold one; the library's default
    // of eight would leave the rest queued until a kept connection times out.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    if (port == 0) {
      port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
      // The port of a stopped server may still be settling: try for a while.
      for (int i = 0; i < 200 && !server_->bind_to_port("127.0.0.1", port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      port_ = port;
    }
    if (port_ <= 0 || !server_->is_valid()) throw std::runtime_error("cannot listen");
    WidenListenBacklog(port_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the listener runs would be lost and leave it accepting for ever.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PackageServer() { stop(); }
  PackageServer(const PackageServer&) = delete;
  PackageServer& operator=(const PackageServer&) = delete;

  void stop() {
    stopping_.store(true);
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  void addFile(const std::string& path, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = std::make_shared<const std::string>(content);
  }
  // Bytes per second of every response body (0: no limit).
  void throttle(size_t bytesPerSecond) { throttle_.store(bytesPerSecond); }
  void requireProxyCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxyAuth_ = "Basic " + Base64(user + ":" + password);
  }
  // From now on GET requests for `path` (those that fetch bytes; size requests go on) are answered
  // with `status` and no file; 0 serves the file again.
  void failGets(const std::string& path, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[path] = status;
  }
  size_t bodyBytesServed() const { return served_.load(); }
  size_t requestsWithHeader(const std::string& name, const std::string& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(seen_.begin(), seen_.end(), [&](const auto& h) { return h.first == name && h.second == value; });
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string path = req.path;
    if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) {
      const size_t slash = path.find('/', path.find("://") + 3);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    std::shared_ptr<const std::string> content;
    std::string proxyAuth;
    int failWith = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [n, v] : req.headers) seen_.emplace_back(n, v);
      proxyAuth = proxyAuth_;
      auto it = files_.find(path);
      if (it != files_.end()) content = it->second;
      auto failure = failures_.find(path);
      if (req.method == "GET" && failure != failures_.end()) failWith = failure->second;
    }
    if (failWith != 0) {
      res.status = failWith;
      res.set_content("failed on purpose", "text/plain");
      return;
    }
    if (!proxyAuth.empty() && req.get_header_value("Proxy-Authorization") != proxyAuth) {
      res.status = 407;
      res.set_header("Proxy-Authenticate", "Basic realm=\"kivo\"");
      res.set_content("proxy authentication required", "text/plain");
      return;
    }
    if (!content) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_header("ETag", "\"pkg1\"");
    res.set_header("Accept-Ranges", "bytes");
    const size_t size = content->size();
    size_t first = 0, last = size == 0 ? 0 : size - 1;
    const std::string range = req.get_header_value("Range");
    if (range.rfind("bytes=", 0) == 0 && size > 0) {
      const size_t dash = range.find('-');
      first = std::stoull(range.substr(6, dash - 6));
      if (dash + 1 < range.size()) last = std::min<size_t>(std::stoull(range.substr(dash + 1)), size - 1);
      if (first > last) {
        res.status = 416;
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(size));
    }
    const size_t length = size == 0 ? 0 : last - first + 1;
    if (req.method != "GET" || length == 0) {
      res.set_content(content->substr(first, length), "application/octet-stream");
      return;
    }
    res.set_content_provider(length, "application/octet-stream",
                             [this, content, first, length](size_t offset, size_t, httplib::DataSink& sink) {
                               if (stopping_.load() || offset >= length) return false;
                               size_t n = std::min<size_t>(length - offset, 64 * 1024);
                               const size_t limit = throttle_.load();
                               if (limit > 0) {
                                 n = std::min<size_t>(n, std::max<size_t>(limit / 50, 1));
                                 std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / limit));
                               }
                               if (stopping_.load() || !sink.write(content->data() + first + offset, n)) return false;
                               served_.fetch_add(n);
                               return true;
                             });
  }

  bool secure_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> throttle_{0};
  std::atomic<size_t> served_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::vector<std::pair<std::string, std::string>> seen_;
  std::map<std::string, int> failures_;  // path -> status of its failed GET requests
  std::string proxyAuth_;
};

}  // namespace kivo::test
