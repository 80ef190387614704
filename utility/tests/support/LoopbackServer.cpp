/*
 * Runs an HTTP or HTTPS server on its own thread for a test to talk to. start() registers one
 * catch-all handler, binds and launches the thread; each routed request is recorded, then goes to
 * the test's handler or gets a 404. The request list and the release flag share one mutex, while
 * the handler is read without it, so it must be set before start().
 */
#include "support/LoopbackServer.h"

#include <strings.h>

namespace kivo::test {

std::string LoopbackServer::Recorded::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

size_t LoopbackServer::Recorded::headerCount(const std::string& name) const {
  return headers.count(name);
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {}

LoopbackServer::~LoopbackServer() { stop(); }

bool LoopbackServer::start() {
  // Every method the router knows, every path (also a proxy's absolute-form targets).
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    {
      // The lock ends before the handler runs, because a handler may call waitForRelease() or
      // requests(), which lock the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({req.method, req.target, req.headers, req.body});
    }
    if (handler_) handler_(req, res);
    else res.status = 404;
  };
  const char* any = ".*";
  server_->Get(any, handle);
  server_->Post(any, handle);
  server_->Put(any, handle);
  server_->Patch(any, handle);
  server_->Delete(any, handle);
  server_->Options(any, handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the server runs.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server_->is_running();
}

void LoopbackServer::stop() {
  // Releasing first wakes a handler blocked in waitForRelease(); otherwise the join could last
  // until that handler's limit.
  release();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::origin() const { return tls_ ? "https://127.0.0.1" : "http://127.0.0.1"; }

std::string LoopbackServer::originWithPort() const { return origin() + ":" + std::to_string(port_); }

std::vector<LoopbackServer::Recorded> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool LoopbackServer::waitForRelease(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return released_; });
}

void LoopbackServer::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Never reset: after one release, later waits return true at once.
    released_ = true;
  }
  cv_.notify_all();
}

}  // namespace kivo::test
