#pragma once
// A TCP relay on 127.0.0.1 that puts a loopback server at the far end of a slow link, for the
// benchmarks that compare round trips. Clients connect to the relay's port as they would to the
// server; for each connection the relay opens one to the server.
//
// What it models, per connection and direction:
//   - delay: every piece of data read from one side is written to the other `delay` after it
//     arrived, and so is the end of the stream (a FIN). Pieces keep their order and travel side by
//     side, as on a link: a request that follows another does not wait for the first's answer.
//   - handshake: a new connection is accepted at once, but what the client sends first leaves
//     the relay no earlier than two delays after the connection came (SYN there, SYN-ACK back),
//     so a new connection costs a round trip, as on a link.
//   - window: at most `window` bytes are taken from a side and not yet acknowledged, counting a
//     byte until one delay after it was written to the other side (its acknowledgement travelling
//     back). It bounds what the relay holds, and what one connection carries per round trip, as a
//     receive window does. 0: no bound.
// What it does not model: bandwidth, loss, TCP slow start, TLS.
//
// It counts the connections clients opened and the requests they sent (a request is what comes
// before an empty line; the clients here send GET and HEAD requests without a body), and logs both
// with the time since the bench's mark, the connection's number, the method and the Range header.
// Counters and the log live in shared memory (DelayProxyState) that the bench reads and resets
// between runs; the delay and the window can be changed between runs too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kivo::bench {

// Shared between the relay's process and the bench (in a shared anonymous mapping).
struct DelayProxyState {
  // One-way delay and window (bytes; 0: none), read by the relay for every new connection.
  std::atomic<uint64_t> delayMicros{0};
  std::atomic<uint64_t> windowBytes{0};
  // Log times count from this mark (microseconds of the monotonic clock); the bench sets it.
  std::atomic<uint64_t> markMicros{0};
  std::atomic<uint64_t> connections{0};  // opened by clients since the last reset
  std::atomic<uint64_t> requests{0};     // sent by clients since the last reset
  std::atomic<uint64_t> open{0};         // connections the relay still holds
  // The log: connections opened and requests sent, in the order the relay saw them.
  static constexpr size_t kMaxEntries = 1024;
  struct Entry {
    uint64_t micros;       // since markMicros, when the client sent it (it reached the relay)
    uint32_t connection;   // numbered from 1 since the last reset
    char what[12];         // "connect", or the request's method
    char range[48];        // the Range header's value, or empty
  };
  std::atomic<uint64_t> entries{0};
  Entry entry[kMaxEntries];

  void reset() {
    connections.store(0);
    requests.store(0);
    entries.store(0);
  }
};

inline uint64_t MonotonicMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace delay_proxy_detail {

struct Piece {
  uint64_t due;  // when it is written to the other side
  std::string bytes;
  bool end;      // the end of the stream, not data
};

// One direction of one connection: from `from` to `to`.
struct Direction {
  int from = -1, to = -1;
  std::deque<Piece> queue;
  size_t written = 0;                                 // of the front piece
  std::deque<std::pair<uint64_t, size_t>> unacked;  // written bytes held until their release time
  uint64_t held = 0;                                  // queued and unacknowledged bytes
  bool ended = false;                                 // `from` ended its stream
  bool endSent = false;                               // and that end was passed on
};

struct Link {
  uint32_t number = 0;
  uint64_t delay = 0, window = 0;
  uint64_t firstSend = 0;  // the client's first bytes leave no earlier than this
  Direction up, down;      // client to server, server to client
  std::string head;        // a request's lines read so far
  bool failed = false;
};

inline void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

inline void Log(DelayProxyState& state, uint32_t connection, const std::string& what, const std::string& range) {
  const uint64_t n = state.entries.load();
  if (n >= DelayProxyState::kMaxEntries) return;
  DelayProxyState::Entry& e = state.entry[n];
  const uint64_t now = MonotonicMicros(), mark = state.markMicros.load();
  e.micros = now > mark ? now - mark : 0;
  e.connection = connection;
  std::snprintf(e.what, sizeof e.what, "%s", what.c_str());
  std::snprintf(e.range, sizeof e.range, "%s", range.c_str());
  state.entries.store(n + 1);
}

// Reads the requests in what a client sent; `head` keeps an unfinished one (at most 16 KiB).
inline void CountRequests(DelayProxyState& state, Link& link, const char* data, size_t size) {
  link.head.append(data, size);
  for (;;) {
    const size_t end = link.head.find("\r\n\r\n");
    if (end == std::string::npos) break;
    const std::string request = link.head.substr(0, end + 2);
    link.head.erase(0, end + 4);
    const std::string method = request.substr(0, request.find(' '));
    std::string range;
    for (size_t at = request.find("\r\n"); at != std::string::npos && at + 2 < request.size();
         at = request.find("\r\n", at + 2)) {
      const size_t next = request.find("\r\n", at + 2);
      const std::string line = request.substr(at + 2, next - at - 2);
      if (line.size() > 6 && strncasecmp(line.c_str(), "range:", 6) == 0) {
        range = line.substr(6);
        range.erase(0, range.find_first_not_of(' '));
      }
    }
    state.requests.fetch_add(1);
    Log(state, link.number, method, range);
  }
  if (link.head.size() > 16384) link.head.clear();
}

}  // namespace delay_proxy_detail

// Runs the relay in this process until it is killed: listens on `listener` (bound and listening)
// and connects each client to 127.0.0.1:`serverPort`.
[[noreturn]] inline void RunDelayProxy(int listener, int serverPort, DelayProxyState& state) {
  using namespace delay_proxy_detail;
  signal(SIGPIPE, SIG_IGN);
  fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
  std::vector<std::unique_ptr<Link>> links;
  for (;;) {
    const uint64_t now = MonotonicMicros();
    uint64_t next = UINT64_MAX;  // the next time something is due
    // Pass on what is due, release what is acknowledged, and read what the window allows.
    for (auto& link : links) {
      for (Direction* d : {&link->up, &link->down}) {
        while (!d->unacked.empty() && d->unacked.front().first <= now) {
          d->held -= d->unacked.front().second;
          d->unacked.pop_front();
        }
        while (!link->failed && !d->queue.empty() && d->queue.front().due <= now) {
          Piece& p = d->queue.front();
          if (p.end) {
            shutdown(d->to, SHUT_WR);
            d->endSent = true;
            d->queue.pop_front();
            continue;
          }
          const ssize_t n = send(d->to, p.bytes.data() + d->written, p.bytes.size() - d->written, MSG_NOSIGNAL);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (n <= 0) {
            link->failed = true;
            break;
          }
          d->written += static_cast<size_t>(n);
          d->unacked.emplace_back(now + link->delay, static_cast<size_t>(n));
          if (d->written == p.bytes.size()) {
            d->queue.pop_front();
            d->written = 0;
          }
        }
        if (!d->unacked.empty()) next = std::min(next, d->unacked.front().first);
        if (!d->queue.empty() && d->queue.front().due > now) next = std::min(next, d->queue.front().due);
      }
    }
    // Links whose both directions ended, or that failed, are closed.
    for (auto it = links.begin(); it != links.end();) {
      Link& l = **it;
      if (l.failed || (l.up.endSent && l.down.endSent)) {
        close(l.up.from);
        close(l.up.to);
        it = links.erase(it);
        state.open.fetch_sub(1);
      } else {
        ++it;
      }
    }
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<Direction*> owners{nullptr};
    for (auto& link : links) {
      for (Direction* d : {&link->up, &link->down}) {
        const bool room = link->window == 0 || d->held < link->window;
        if (!d->ended && room) {
          fds.push_back({d->from, POLLIN, 0});
          owners.push_back(d);
        }
        if (!d->queue.empty() && d->queue.front().due <= now && !d->queue.front().end) {
          fds.push_back({d->to, POLLOUT, 0});
          owners.push_back(nullptr);
        }
      }
    }
    timespec wait{};
    const uint64_t later = next == UINT64_MAX ? 1000000 : (next > now ? next - now : 0);
    wait.tv_sec = static_cast<time_t>(later / 1000000);
    wait.tv_nsec = static_cast<long>(later % 1000000 * 1000);
    if (ppoll(fds.data(), fds.size(), &wait, nullptr) < 0 && errno != EINTR) _exit(1);
    const uint64_t arrived = MonotonicMicros();
    if (fds[0].revents & POLLIN) {
      for (;;) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) break;
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(serverPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          close(client);
          if (server >= 0) close(server);
          continue;
        }
        NoDelay(client);
        NoDelay(server);
        auto link = std::make_unique<Link>();
        link->number = static_cast<uint32_t>(state.connections.fetch_add(1) + 1);
        link->delay = state.delayMicros.load();
        link->window = state.windowBytes.load();
        link->firstSend = arrived + 2 * link->delay;
        link->up.from = client;
        link->up.to = server;
        link->down.from = server;
        link->down.to = client;
        Log(state, link->number, "connect", "");
        state.open.fetch_add(1);
        links.push_back(std::move(link));
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      Direction* d = owners[i];
      if (d == nullptr || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Link* link = nullptr;
      for (auto& l : links)
        if (&l->up == d || &l->down == d) link = l.get();
      const uint64_t room = link->window == 0 ? 65536 : std::min<uint64_t>(65536, link->window - d->held);
      std::string bytes(room, '\0');
      const ssize_t n = recv(d->from, bytes.data(), bytes.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      uint64_t due = arrived + link->delay;
      if (d == &link->up) due = std::max(arrived, link->firstSend) + link->delay;
      // Pieces leave in the order they came.
      if (!d->queue.empty()) due = std::max(due, d->queue.back().due);
      if (n <= 0) {
        if (n < 0) link->failed = true;  // a reset: the other side is closed at once
        d->ended = true;
        d->queue.push_back({due, {}, true});
        continue;
      }
      bytes.resize(static_cast<size_t>(n));
      if (d == &link->up) CountRequests(state, *link, bytes.data(), bytes.size());
      d->held += static_cast<uint64_t>(n);
      d->queue.push_back({due, std::move(bytes), false});
    }
  }
}

// Starts the relay in a child process that ends with the bench, however it ends. Returns its pid
// (-1 when it could not start) and its port in `port`.
inline pid_t StartDelayProxy(int serverPort, DelayProxyState* state, int& port) {
  port = 0;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1024) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    RunDelayProxy(listener, serverPort, *state);
  }
  close(listener);
  if (pid > 0) port = ntohs(address.sin_port);
  return pid;
}

}  // namespace kivo::bench
