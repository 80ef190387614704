#pragma once
// A loopback HTTPS server for the HTTP layer's tests: 127.0.0.1 on a free port, a certificate of a
// test CA made at test time, and a few fixed behaviours by path (every request is recorded with its
// arrival time):
//   /echo           200, the request's body back
//   /status/N       status N with body "status N" and a "Retry-After: 7" header
//   /basic          401 with a Basic challenge
//   /redirect/https 302 to /echo on this server; /redirect/http 302 to an http address
//   /redirect/to    307 (the method and body are kept) to the address in the query parameter "to"
//   /large          a body of largeSize bytes (a repeating pattern)
//   /stall          headers, then no data until the server stops or the test releases it
//   /cut            announces 1000 bytes, sends 100 and closes the connection
//   /trickle        one byte every 20 ms until the server stops or the client leaves
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestCA.h"

namespace kivo::test {

class HttpsTestServer {
 public:
  struct Seen {
    std::string method;
    std::string target;
    httplib::Headers headers;
    std::string body;
    std::chrono::steady_clock::time_point at;
    size_t count(const std::string& name) const { return headers.count(name); }
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
  };

  explicit HttpsTestServer(const TestCA& ca, size_t largeSize = 8u << 20)
      : server_(ca.serverCert().c_str(), ca.serverKey().c_str()), largeSize_(largeSize) {
    server_.set_keep_alive_max_count(1);
    auto any = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", any);
    server_.Post(".*", any);
    server_.Put(".*", any);
    server_.Delete(".*", any);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpsTestServer() {
    stopping_.store(true);
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }
  size_t seenCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_.size();
  }
  // Ends the current and later stalls.
  void release() { released_.store(true); }
  std::string largeBody() const {
    std::string body(largeSize_, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return body;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      seen_.push_back({req.method, req.target, req.headers, req.body, std::chrono::steady_clock::now()});
    }
    const std::string& path = req.path;
    if (path == "/echo") {
      res.set_content(req.body, "text/plain");
    } else if (path.rfind("/status/", 0) == 0) {
      res.status = std::stoi(path.substr(8));
      res.set_header("Retry-After", "7");
      res.set_content("status " + path.substr(8), "text/plain");
    } else if (path == "/basic") {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"kskt\"");
      res.set_content("who are you", "text/plain");
    } else if (path == "/redirect/https") {
      res.status = 302;
      res.set_header("Location", url("/echo"));
    } else if (path == "/redirect/http") {
      res.status = 302;
      res.set_header("Location", "http://127.0.0.1:" + std::to_string(port_) + "/echo");
    } else if (path == "/redirect/to") {
      res.status = 307;
      res.set_header("Location", req.get_param_value("to"));
    } else if (path == "/large") {
      res.set_content(largeBody(), "application/octet-stream");
    } else if (path == "/stall") {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        while (!stopping_.load() && !released_.load() && sink.is_writable())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sink.done();
        return true;
      });
    } else if (path == "/trickle") {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (stopping_.load() || !sink.is_writable()) return false;
        return sink.write("k", 1);
      });
    } else if (path == "/cut") {
      res.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        const std::string part(100, 'x');
        sink.write(part.data(), part.size());
        return true;
      });
    } else {
      res.status = 404;
    }
  }

  httplib::SSLServer server_;
  size_t largeSize_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> released_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace kivo::test
