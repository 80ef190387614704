#pragma once
// A real HTTP or HTTPS server for tests, bound to 127.0.0.1 on a free port, started and stopped by
// the test. It records every request it receives; a test gives it one handler for every request.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct Recorded {
    std::string method;
    std::string target;
    httplib::Headers headers;
    std::string body;
    std::string header(const std::string& name) const;  // first value or ""
    size_t headerCount(const std::string& name) const;
  };

  LoopbackServer();  // plain HTTP
  LoopbackServer(const std::string& certFile, const std::string& keyFile);  // HTTPS
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The handler for every request (set before Start).
  void setHandler(Handler handler) { handler_ = std::move(handler); }
  // Binds 127.0.0.1 on a free port and serves on a thread. False when binding fails.
  bool start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1" or "https://127.0.0.1" (the port is given separately).
  std::string origin() const;
  // "http://127.0.0.1:<port>"
  std::string originWithPort() const;

  std::vector<Recorded> requests() const;

  // For slow handlers: blocks until release() or until `limit` has passed; true when released.
  bool waitForRelease(std::chrono::milliseconds limit);
  void release();

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  Handler handler_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Recorded> requests_;
};

}  // namespace kivo::test
