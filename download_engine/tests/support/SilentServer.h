/*
 * Binds a loopback listener to a port the kernel picks, then runs one thread that polls the
 * listener and the open connections, accepting, reading and counting finished request headers. The
 * test's thread learns of those counts through a mutex and condition variable. The connection list
 * has no lock, so other threads must leave it alone until the serving thread is joined.
 */
#pragma once
// A server on 127.0.0.1 that takes every connection and reads what comes, but never answers: a
// peer that holds a request for as long as the client waits. Its stop closes every connection.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port was left at 0 for the kernel to choose, so getsockname must read the real one back.
    // If a step fails, port() stays 0 and no thread starts.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentServer() { stop(); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Waits (at most `bound`) until `n` requests' header fields have come in whole.
  bool waitForRequests(size_t n, std::chrono::seconds bound) {
    // The count runs from construction, not from this call: with 2 requests already in, n = 2
    // returns true at once.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return requests_ >= n; });
  }

  void stop() {
    // Only the first call does the work, so the destructor may follow an explicit stop.
    if (stopping_.exchange(true)) return;
    // Joining comes before closing, because the serving thread still uses these descriptors and
    // the list.
    if (thread_.joinable()) thread_.join();
    for (const Connection& c : connections_) ::close(c.fd);
    connections_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  struct Connection {
    int fd;
    std::string seen;
  };

  void serve() {
    while (!stopping_.load()) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
      // The 20 ms timeout lets the loop notice stopping_ even when no traffic arrives.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
        Connection& c = connections_[i - 1];
        if (got <= 0) {  // the client went away
          ::close(c.fd);
          // Marked here and erased after the loop, since erasing now would break the pairing of
          // fds[i] with connections_[i - 1].
          c.fd = -1;
          continue;
        }
        c.seen.append(buffer, static_cast<size_t>(got));
        size_t end = 0;
        size_t ends = 0;
        // Unfinished text stays in seen, so a blank line split across two reads still counts; one
        // read ending two headers adds 2.
        while ((end = c.seen.find("\r\n\r\n")) != std::string::npos) {
          c.seen.erase(0, end + 4);
          ++ends;
        }
        if (ends > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_ += ends;
          changed_.notify_all();
        }
      }
      std::erase_if(connections_, [](const Connection& c) { return c.fd < 0; });
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections_.push_back({fd, {}});
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<Connection> connections_;  // the serving thread's, then the stop's
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t requests_ = 0;
};

}  // namespace kivo::test
