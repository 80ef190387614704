/*
 * The constructor opens a listening socket and starts an accept thread, which hands each accepted
 * connection to a worker thread of its own. A worker reads request heads until one carries the
 * expected credentials, then rewrites that request, connects upstream and relays bytes both ways
 * until one side ends. Worker threads and the request log share one mutex, while the counters and
 * the stop flag are atomics. Blocking waits in the workers' polls last at most 200 ms, so
 * destruction, which joins the threads, is noticed there.
 */
#pragma once
// A loopback HTTP proxy for tests: asks for Basic credentials (407), counts its 407s, and sends
// every request, whatever its host, to 127.0.0.1 at the request's port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::webview::test {

class TestProxy {
 public:
  // `basicToken` is the Base64 of "user:password" the proxy accepts.
  explicit TestProxy(std::string basicToken) : expected_("Basic " + std::move(basicToken)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and getsockname below reads it back for
    // port().
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 64);
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the listening socket and port_ are set.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TestProxy() {
    // Set before the shutdown, so that when accept4 fails in the acceptor the loop sees the flag
    // and returns.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    // Joined before the workers are walked: after this no new entry can be added to workers_.
    acceptor_.join();
    ::close(listenFd_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  int count407() const { return count407_; }
  int forwarded() const { return forwarded_; }
  // Request lines of every request seen, with "+auth" when it carried proxy credentials.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
  // into an error return instead of a SIGPIPE that would end the test process.
  static void sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void serve(int client) {
    for (;;) {  // one request per round; a 407 keeps the connection for the retry
      std::string head;
      char buf[8192];
      size_t end = std::string::npos;
      while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < 65536) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 200) == 0) {
          if (stopping_) break;
          continue;
        }
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // Reached without a full head when the peer closed, a read failed, the proxy is stopping or
      // 65536 bytes came without a blank line.
      if (end == std::string::npos) break;
      // Bytes read past the blank line, such as the start of a body; they are sent on after the
      // rewritten head.
      std::string rest = head.substr(end + 4);
      // Keeps the CRLF of the last header line, so the loop below finds an end for every line.
      head.resize(end + 2);
      std::string line = head.substr(0, head.find("\r\n"));
      bool authed = false;
      std::string forwardHeaders;
      size_t pos = head.find("\r\n") + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        std::string h = head.substr(pos, e - pos);
        pos = e + 2;
        std::string lower = h;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.rfind("proxy-authorization:", 0) == 0) {
          // 20 is the length of "proxy-authorization:"; the value keeps its case because Base64 is
          // case-sensitive.
          std::string v = h.substr(20);
          v.erase(0, v.find_first_not_of(' '));
          authed = v == expected_;
          continue;
        }
        // Dropped because the forwarded head gets its own "Connection: close".
        if (lower.rfind("proxy-connection:", 0) == 0 || lower.rfind("connection:", 0) == 0) continue;
        forwardHeaders += h + "\r\n";
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(line + (head.find("roxy-Authorization") != std::string::npos ||
                                        head.find("roxy-authorization") != std::string::npos
                                    ? " +auth"
                                    : ""));
      }
      if (!authed) {
        ++count407_;
        sendAll(client,
                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"kskt-proxy\"\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      // "GET http://host:port/path HTTP/1.1" -> 127.0.0.1:port, "GET /path HTTP/1.1".
      size_t s1 = line.find(' '), s2 = line.rfind(' ');
      std::string method = line.substr(0, s1), target = line.substr(s1 + 1, s2 - s1 - 1);
      // Other forms, such as a CONNECT target, end the connection without an answer.
      if (target.rfind("http://", 0) != 0) break;
      std::string hostPort = target.substr(7, target.find('/', 7) - 7);
      std::string path = target.find('/', 7) == std::string::npos ? "/" : target.substr(target.find('/', 7));
      int port = hostPort.find(':') == std::string::npos ? 80 : std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(up);
        sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
      // Counted only after the connect succeeds, so a 502 is not included.
      ++forwarded_;
      // line.substr(s2) starts at the last space, so it supplies " HTTP/1.1" with its separator.
      sendAll(up, method + " " + path + line.substr(s2) + "\r\n" + forwardHeaders +
                      "Connection: close\r\n\r\n" + rest);
      pump(client, up);
      ::close(up);
      // One forwarded request per client connection; only a 407 goes round again.
      break;
    }
    ::close(client);
  }

  void pump(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      int r = ::poll(p, 2, 200);
      if (r == 0) {
        if (stopping_) return;
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors also go to recv, whose result of 0 or less ends the relay; ignored,
        // they would make poll return at once forever.
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
          if (n <= 0) return;
          sendAll(i == 0 ? b : a, std::string(buf, static_cast<size_t>(n)));
        }
      }
    }
  }

  std::string expected_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> count407_{0};
  std::atomic<int> forwarded_{0};
  std::thread acceptor_;
  // Guards workers_ and seen_.
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> seen_;
};

}  // namespace kivo::webview::test
