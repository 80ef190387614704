#pragma once
// A loopback HTTP(S) server for the download engine's tests, on 127.0.0.1 and a free port, started
// and stopped by the test. Paths are scripted: files (with or without byte ranges), statuses,
// connections dropped in the middle of a body, bodies that stall, cookies and redirection loops.
// As a proxy it answers every request itself after checking Basic proxy credentials.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestCA.h"

namespace kivo::test {

// Deterministic bytes: byte i is a function of i, so any misplaced range shows.
inline std::string TestContent(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + (i >> 8) * 7 + 3) & 0xFF);
  return out;
}

inline std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

struct RecordedRequest {
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;  // names as sent

  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return {};
  }
};

class EngineTestServer {
 public:
  explicit EngineTestServer(const TestCA* ca = nullptr) : secure_(ca != nullptr) {
    if (ca != nullptr)
      server_ = std::make_unique<httplib::SSLServer>(ca->serverCert().c_str(), ca->serverKey().c_str());
    else
      server_ = std::make_unique<httplib::Server>();
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~EngineTestServer() {
    stopping_.store(true);
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  EngineTestServer(const EngineTestServer&) = delete;
  EngineTestServer& operator=(const EngineTestServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

  void addFile(const std::string& path, const std::string& content, const std::string& etag = "\"e1\"",
               bool ranges = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = Make(Route::File, content, etag, ranges);
  }
  void addStatus(const std::string& path, int status, std::map<std::string, std::string> headers = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    Route r;
    r.kind = Route::Status;
    r.status = status;
    r.extraHeaders = std::move(headers);
    routes_[path] = r;
  }
  // Sends `before` bytes of the content, then closes the connection.
  void addDrop(const std::string& path, const std::string& content, size_t before) {
    std::lock_guard<std::mutex> lock(mutex_);
    Route r = Make(Route::Drop, content);
    r.cut = before;
    routes_[path] = r;
  }
  // Sends `before` bytes, then sends nothing more until the server stops.
  void addStall(const std::string& path, const std::string& content, size_t before) {
    std::lock_guard<std::mutex> lock(mutex_);
    Route r = Make(Route::Stall, content);
    r.cut = before;
    routes_[path] = r;
  }
  void addRedirect(const std::string& path, const std::string& location) {
    std::lock_guard<std::mutex> lock(mutex_);
    Route r;
    r.kind = Route::Redirect;
    r.location = location;
    routes_[path] = r;
  }
  // Sets a cookie on `setPath`; `checkPath` answers 200 only when the cookie comes back.
  void addCookiePair(const std::string& setPath, const std::string& checkPath, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    Route set = Make(Route::SetCookie, content);
    routes_[setPath] = set;
    Route check = Make(Route::NeedCookie, content);
    routes_[checkPath] = check;
  }
  // Every request needs Basic proxy credentials.
  void requireProxyCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxyAuth_ = "Basic " + Base64(user + ":" + password);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }

 private:
  struct Route {
    enum Kind { File, Status, Drop, Stall, Redirect, SetCookie, NeedCookie } kind = File;
    std::string content;
    std::string etag;
    bool ranges = true;
    int status = 200;
    size_t cut = 0;
    std::string location;
    std::map<std::string, std::string> extraHeaders;
  };
  static Route Make(Route::Kind kind, const std::string& content, const std::string& etag = "", bool ranges = true) {
    Route r;
    r.kind = kind;
    r.content = content;
    r.etag = etag;
    r.ranges = ranges;
    return r;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The server answers ranges itself; keep the library from cutting the body again.
    const_cast<httplib::Request&>(req).ranges.clear();
    Route route;
    std::string proxyAuth;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      RecordedRequest rec{req.method, req.target, {}};
      for (const auto& [n, v] : req.headers) rec.headers.emplace(n, v);
      requests_.push_back(rec);
      proxyAuth = proxyAuth_;
      std::string path = req.path;
      // A request through a proxy names the whole URL.
      if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) {
        const size_t slash = path.find('/', path.find("://") + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
      }
      auto it = routes_.find(path);
      if (it == routes_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      route = it->second;
    }
    if (!proxyAuth.empty() && req.get_header_value("Proxy-Authorization") != proxyAuth) {
      res.status = 407;
      res.set_header("Proxy-Authenticate", "Basic realm=\"kivo\"");
      res.set_content("proxy authentication required", "text/plain");
      return;
    }
    for (const auto& [n, v] : route.extraHeaders) res.set_header(n.c_str(), v.c_str());
    switch (route.kind) {
      case Route::File:
      case Route::SetCookie:
      case Route::NeedCookie:
        if (route.kind == Route::SetCookie) res.set_header("Set-Cookie", "kivo=42; Path=/");
        if (route.kind == Route::NeedCookie && req.get_header_value("Cookie").find("kivo=42") == std::string::npos) {
          res.status = 403;
          res.set_content("no cookie", "text/plain");
          return;
        }
        serveFile(req, res, route);
        return;
      case Route::Status:
        res.status = route.status;
        res.set_content("error page", "text/html");
        return;
      case Route::Redirect:
        res.status = 302;
        res.set_header("Location", route.location.c_str());
        return;
      case Route::Drop:
      case Route::Stall: {
        const std::string content = route.content;
        const size_t cut = route.cut;
        const bool stall = route.kind == Route::Stall;
        res.set_content_provider(content.size(), "application/octet-stream",
                                 [this, content, cut, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset < cut) {
                                     sink.write(content.data() + offset, cut - offset);
                                     return true;
                                   }
                                   while (stall && !stopping_.load())
                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                   return false;  // closes the connection
                                 });
        return;
      }
    }
  }

  static void serveFile(const httplib::Request& req, httplib::Response& res, const Route& route) {
    if (!route.etag.empty()) res.set_header("ETag", route.etag.c_str());
    const std::string range = req.get_header_value("Range");
    if (route.ranges) res.set_header("Accept-Ranges", "bytes");
    if (route.ranges && range.rfind("bytes=", 0) == 0) {
      const size_t dash = range.find('-');
      const size_t size = route.content.size();
      size_t first = std::stoull(range.substr(6, dash - 6));
      size_t last = dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) : size - 1;
      if (last >= size) last = size - 1;
      if (first > last) {
        res.status = 416;
        return;
      }
      res.status = 206;
      res.set_header("Content-Range",
                     ("bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)).c_str());
      res.set_content(route.content.substr(first, last - first + 1), "application/octet-stream");
      return;
    }
    res.status = 200;
    res.set_content(route.content, "application/octet-stream");
  }

  bool secure_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::string proxyAuth_;
};

}  // namespace kivo::test
