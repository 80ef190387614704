/*
 * Listens on a loopback port that the system picks and serves each accepted connection on a thread
 * of its own, so a test can send programs through it and then read which of them asked for what. A
 * connection's thread reads the request head, records it, connects to the target and copies bytes
 * until both directions have ended or the object is being destroyed. The threads share the records
 * and the list of thread handles, both under one mutex, and an atomic stop flag that their loops
 * check between short polls.
 */
#pragma once
// A forwarding proxy of a test on 127.0.0.1: it answers "CONNECT 127.0.0.1:<port>" with 200 and then
// relays the bytes both ways (the client's TLS runs through it unchanged). Any other request, and a
// tunnel to any address but 127.0.0.1, gets 403 and is closed: nothing ever leaves the loopback
// address. For each tunnel it keeps the request line and the command line of the process that asked
// (found through the connection's socket, while it is open), so a test can tell which of its
// processes went through the proxy.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

class TunnelProxy {
 public:
  // One entry per connection, refused requests included; client is empty when no owning process
  // was found.
  struct Tunnel {
    std::string requestLine;
    std::string client;  // the asking process's command line, arguments joined by blanks
  };

  TunnelProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left 0 in the address, so bind takes a free one and getsockname reads back
    // which. The accepting thread starts only after that, when port_ is final.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the proxy cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TunnelProxy() {
    // The order matters: once the acceptor has ended, no new handle can be added to relays_, so
    // the swap below catches every connection thread.
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> relays;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      relays.swap(relays_);
    }
    // Joined without the mutex, because serve() takes it to record its request and would otherwise
    // never finish.
    for (std::thread& relay : relays) relay.join();
    ::close(listener_);
  }
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  int port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, as connection threads may be adding entries meanwhile.
  std::vector<Tunnel> tunnels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tunnels_;
  }

 private:
  // The longest a poll waits before its loop looks at stopping_ again, which keeps destruction
  // from hanging on an idle connection.
  static constexpr auto kPoll = std::chrono::milliseconds(50);

  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kPoll.count())) <= 0) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int client = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      // Handles of finished connections stay in the list until the destructor joins them. The
      // peer's port is passed on because it identifies the client's socket in ClientOf().
      relays_.emplace_back([this, client, sourcePort = ntohs(peer.sin_port)] { serve(client, sourcePort); });
    }
  }

  void serve(int client, int sourcePort) {
    std::string head;
    char buffer[16384];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends at the blank line, at a stop, after 30 s, or once 64 KiB are held; the last read may go
    // past that size by up to one buffer.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stopping_ &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, static_cast<int>(kPoll.count())) <= 0) continue;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = head.find("\r\n\r\n");
    const std::string line = head.substr(0, head.find("\r\n"));
    int port = 0;
    char host[64] = {0};
    const bool tunnel = end != std::string::npos &&
                        std::sscanf(line.c_str(), "CONNECT %63[^:]:%d HTTP/1.", host, &port) == 2 &&
                        std::string(host) == "127.0.0.1" && port > 0 && port < 65536;
    {
      // Recorded before the answer is sent: a client waiting for its answer still has the socket
      // open, which ClientOf() needs, and a client that has its answer is already in tunnels().
      std::lock_guard<std::mutex> lock(mutex_);
      tunnels_.push_back({line, ClientOf(sourcePort)});
    }
    const int server = tunnel ? Connect(port) : -1;
    // A target port that does not accept the connection also gives 403, since Connect() then
    // returns -1.
    const std::string answer = server >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                           : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (!WriteAll(client, answer) || server < 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      return;
    }
    // What the client sent after the request's head goes to the server first.
    const std::string early = head.substr(end + 4);
    if (early.empty() || WriteAll(server, early)) relay(client, server);
    ::close(server);
    ::close(client);
  }

  void relay(int client, int server) {
    char buffer[65536];
    bool clientOpen = true, serverOpen = true;
    while (!stopping_ && (clientOpen || serverOpen)) {
      // poll ignores a negative descriptor, so a direction that has ended is no longer watched
      // while the other goes on.
      pollfd p[2] = {{clientOpen ? client : -1, POLLIN, 0}, {serverOpen ? server : -1, POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(kPoll.count())) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const int from = i == 0 ? client : server;
        const int to = i == 0 ? server : client;
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        // The end of one side's data is passed on by closing only the writing half of the other,
        // so a reply still under way arrives in full. The length is used only after n is known to
        // be positive.
        if (n <= 0 || !WriteAll(to, std::string(buffer, static_cast<size_t>(n)))) {
          ::shutdown(to, SHUT_WR);
          (i == 0 ? clientOpen : serverOpen) = false;
        }
      }
    }
  }

  static int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  static bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // a false result instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The command line of the process that holds the loopback socket with this source port: the
  // socket's inode from /proc/net/tcp, then the process whose descriptors name it.
  static std::string ClientOf(int sourcePort) {
    std::ifstream table("/proc/net/tcp");
    std::string row, inode;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", sourcePort);
    std::getline(table, row);  // the heading
    while (std::getline(table, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, state, queues, timer, retransmit, uid, timeout, node;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >> node;
      if (local == wanted) {
        inode = node;
        break;
      }
    }
    // Inode 0 marks a connection that no process holds any more.
    if (inode.empty() || inode == "0") return {};
    const std::string link = "socket:[" + inode + "]";
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return {};
    std::string found;
    while (dirent* entry = ::readdir(proc)) {
      const std::string pid = entry->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string fds = "/proc/" + pid + "/fd";
      DIR* list = ::opendir(fds.c_str());
      // Processes that have ended, or whose descriptors may not be read, are passed over.
      if (list == nullptr) continue;
      while (dirent* fd = ::readdir(list)) {
        char target[128];
        const ssize_t n = ::readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == link) {
          std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
          found.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          // Arguments in cmdline each end with a zero byte, so the text normally ends with a blank
          // too.
          for (char& c : found) c = c == '\0' ? ' ' : c;
          break;
        }
      }
      ::closedir(list);
      // If several processes share the socket, as after a fork, the first one listed with a
      // command line is reported.
      if (!found.empty()) break;
    }
    ::closedir(proc);
    return found;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Tunnel> tunnels_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace kivo::test
