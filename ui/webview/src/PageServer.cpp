#include "webview/PageServer.h"
#include "platform/JsonText.h"
#include "PeerSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <optional>

#include <httplib.h>
#include <json/reader.h>
#include <json/writer.h>

namespace kivo::webview {
namespace {

// Largest file served.
constexpr off_t kMaxFileBytes = 64 * 1024 * 1024;

void randomBytes(unsigned char* bytes, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(bytes + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no randomness: never run with a guessable token
    got += static_cast<size_t>(n);
  }
}

std::string randomToken() {
  unsigned char bytes[16];
  randomBytes(bytes, sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// A loopback address of 127.0.0.0/8 outside 127.0.0.x (where the usual services listen), with a
// last byte that is neither 0 nor 255.
std::string randomLoopbackAddress() {
  unsigned char bytes[3];
  do {
    randomBytes(bytes, sizeof bytes);
  } while (bytes[0] == 0 || bytes[2] == 0 || bytes[2] == 255);
  return "127." + std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]);
}

bool sameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    size_t a = part.find_first_not_of(' ');
    if (a != std::string::npos) part = part.substr(a);
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
        part[name.size()] == '=')
      return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return "";
}

std::string contentType(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"json", "application/json"}, {"png", "image/png"}, {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
      {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"txt", "text/plain; charset=utf-8"}};
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = path.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = types.find(ext);
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

// Set by a refusal on the worker thread that answers it: its connection ends with the answer.
thread_local bool tEndConnection = false;
// The connection the worker thread serves (-1: none): an event stream ends once its client has
// closed it, before another message is written into it.
thread_local int tConnection = -1;

// Whether the client of the connection the worker serves has closed its end (or the connection
// broke). A socket whose peer has gone stays writable until a write fails, and the first write
// after the peer's close still succeeds: its message would be lost.
bool ClientClosedConnection() {
  if (tConnection < 0) return false;
  pollfd pfd{tConnection, POLLRDHUP, 0};
  int r;
  do r = ::poll(&pfd, 1, 0);
  while (r < 0 && errno == EINTR);
  return r > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The last message id a page has of its view's stream, when it asks for the stream again: the
// browser's own reconnection says it in "Last-Event-ID", the page's new stream in "?after=".
// Decimal digits only.
std::optional<uint64_t> ResumePoint(const httplib::Request& req) {
  std::string text = req.get_header_value("Last-Event-ID");
  if (text.empty() && req.has_param("after")) text = req.get_param_value("after");
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(text);
}

// Most bytes the library may read for one request: its line and headers, and the largest body.
constexpr size_t kRequestBudget = kMaxRequestHeadBytes + kMaxBodyBytes;

// One connection's socket as the library's stream: every wait is bounded by its time-out. The
// library reads a request line or header line whole, however long, and checks its length only
// afterwards; so each request also has a byte budget and a deadline here: once it has read
// kRequestBudget bytes, or kRequestDeadline has passed since its first byte, reading fails and the
// request counts as cut.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int sock, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
      : sock_(sock), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  // A request begins (its first byte is there): its budget and deadline start afresh.
  void beginRequest() {
    read_ = 0;
    deadline_ = std::chrono::steady_clock::now() + kRequestDeadline;
    cut_ = false;
  }
  // Whether the current request ran out of its budget or deadline.
  bool cut() const { return cut_; }

  bool is_readable() const override {
    if (buffered_ < filled_) return true;
    const auto limit = readWait();
    return limit.count() > 0 && wait(POLLIN, limit);
  }
  bool is_writable() const override { return wait(POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (read_ >= kRequestBudget) {
      cut_ = true;
      return -1;
    }
    if (buffered_ == filled_) {
      const auto limit = readWait();
      if (limit.count() <= 0 || !wait(POLLIN, limit)) {
        if (std::chrono::steady_clock::now() >= deadline_) cut_ = true;
        return -1;
      }
      ssize_t n;
      do n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      buffered_ = 0;
      filled_ = static_cast<size_t>(n);
    }
    const size_t n = std::min({size, filled_ - buffered_, kRequestBudget - read_});
    std::memcpy(ptr, buffer_ + buffered_, n);
    buffered_ += n;
    read_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  int socket() const override { return sock_; }

 private:
  // The wait for the request's next piece: the read time-out, shortened to what is left of the
  // deadline (zero once it has passed).
  std::chrono::milliseconds readWait() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), readTimeout_);
  }
  bool wait(short events, std::chrono::milliseconds timeout) const {
    pollfd pfd{sock_, events, 0};
    int r;
    do r = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    while (r < 0 && errno == EINTR);
    return r > 0 && (pfd.revents & (events | POLLHUP | POLLERR)) != 0;
  }
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    char text[INET_ADDRSTRLEN] = "";
    if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) != nullptr) {
      ip = text;
      port = ntohs(addr.sin_port);
    }
  }

  int sock_;
  std::chrono::milliseconds readTimeout_, writeTimeout_;
  char buffer_[4096];
  size_t buffered_ = 0, filled_ = 0;
  size_t read_ = 0;  // bytes of the current request handed to the library
  std::chrono::steady_clock::time_point deadline_{};  // none may be read before a request begins
  bool cut_ = false;
};

// Set on the listening thread while the library hands an accepted connection over: the server then
// only decides on the connection (BridgeHttpServer::process_and_close_socket).
thread_local bool tAdmitting = false;

// The library's queue of accepted connections. The library hands each one over as a task, on its
// listening thread; the task runs at once, there, in admission mode, in which the server ends the
// connection or queues its service (serve()) for the workers.
class AdmissionQueue : public httplib::TaskQueue {
 public:
  AdmissionQueue() : pool_(kWorkers) {}
  void enqueue(std::function<void()> fn) override {
    tAdmitting = true;
    fn();
    tAdmitting = false;
  }
  void shutdown() override { pool_.shutdown(); }
  // Queues a connection's service; false when kMaxWaitingConnections already wait for a worker.
  bool serve(std::function<void()> fn) {
    if (waiting_.fetch_add(1) >= kMaxWaitingConnections) {
      --waiting_;
      return false;
    }
    pool_.enqueue([this, fn = std::move(fn)] {
      --waiting_;
      fn();
    });
    return true;
  }

 private:
  httplib::ThreadPool pool_;
  std::atomic<size_t> waiting_{0};
};

// The library's server with a connection loop of its own: a connection ends after a refused
// request (the library keeps it open for the client's next), after a request cut by its budget or
// deadline, after kKeepAliveMaxRequests requests, or when no request begins within kKeepAliveTimeout.
class BridgeHttpServer : public httplib::Server {
 public:
  std::function<bool(uid_t)> userAllowed;  // whether a connection of that user is served
  AdmissionQueue* queue = nullptr;          // the current loop's

  // Once bound: as many connections may wait to be accepted as the system allows, not the library's
  // five, so that a burst of other connections has none of ours refused while each is decided on.
  void raiseBacklog() { (void)::listen(svr_sock_, SOMAXCONN); }

 private:
  bool process_and_close_socket(int sock) override {
    if (tAdmitting) {
      // The library accepts without close-on-exec: the flag is set before anything else happens to
      // the connection, so that no program this process starts holds it.
      (void)::fcntl(sock, F_SETFD, FD_CLOEXEC);
      // On the listening thread: only a connection of an allowed user waits for a worker, and only
      // while few enough wait; any other ends unanswered at once. The kernel is asked about the
      // client's own socket alone, which must still be established and held by a process: a client
      // that has already closed its end has no user any more (its socket seems to be root's).
      const auto user = ConnectedPeerUser(sock);
      if (queue != nullptr && user && userAllowed && userAllowed(*user) &&
          queue->serve([this, sock] { process_and_close_socket(sock); }))
        return true;
      ::close(sock);
      return false;
    }
    ConnectionStream stream(sock, kRequestReadTimeout, kResponseWriteTimeout);
    tConnection = sock;
    bool ok = false;
    for (size_t count = kKeepAliveMaxRequests; count > 0 && nextRequestBegins(stream); --count) {
      bool closed = false;
      tEndConnection = false;
      stream.beginRequest();
      ok = process_request(stream, count == 1, closed, nullptr);
      if (!ok || closed || tEndConnection || stream.cut()) break;
    }
    tConnection = -1;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Waits for the first byte of the next request, in short steps so that a stop is seen at once.
  bool nextRequestBegins(const ConnectionStream& stream) const {
    const auto limit = std::chrono::steady_clock::now() + kKeepAliveTimeout;
    while (svr_sock_ != INVALID_SOCKET) {
      pollfd pfd{stream.socket(), POLLIN, 0};
      const int r = ::poll(&pfd, 1, 50);
      if (r > 0) return (pfd.revents & POLLIN) != 0;
      if (r < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= limit) return false;
    }
    return false;
  }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool DecodePathOnce(const std::string& raw, std::string* decoded) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return false;
      int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return false;
      char v = static_cast<char>(hi * 16 + lo);
      if (v == '/' || v == '\0') return false;
      out += v;
      i += 2;
    } else {
      if (c == '\0') return false;
      out += c;
    }
  }
  *decoded = out;
  return true;
}

struct PageServer::ViewState {
  ViewHandlers handlers;
  std::mutex mutex;
  std::condition_variable cv;
  // (event id, JSON payload), ids one after another: the messages no stream has written yet, and
  // before them the last kMaxReplayedMessages written, which a page that lost its stream asks for
  // again (a message written just before the stream broke may never have reached it).
  std::deque<std::pair<uint64_t, std::string>> queue;
  uint64_t nextEventId = 1;
  uint64_t written = 0;     // the last id the current stream wrote (or, before one opened, the last stream)
  uint64_t generation = 0;  // one per opened stream; an older stream ends
  bool open = false;
  bool closed = false;

  // How many messages of the queue were written already.
  size_t writtenInQueue() const {
    return queue.empty() || queue.front().first > written ? 0 : static_cast<size_t>(written - queue.front().first + 1);
  }
  // Forgets the oldest written messages beyond kMaxReplayedMessages.
  void trim() {
    while (writtenInQueue() > kMaxReplayedMessages) queue.pop_front();
  }
};

PageServer::PageServer() : token_(randomToken()) {}

PageServer::~PageServer() { stop(); }

std::string PageServer::origin() const { return "http://" + address_ + ":" + std::to_string(port_); }

void PageServer::allowPeerUser(uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(peerUsers_.begin(), peerUsers_.end(), uid) == peerUsers_.end()) peerUsers_.push_back(uid);
}

bool PageServer::addRoot(const std::string& folder) { return addRootTo(folder, false); }

bool PageServer::addPublicRoot(const std::string& folder) { return addRootTo(folder, true); }

bool PageServer::addRootTo(const std::string& folder, bool isPublic) {
  char resolved[PATH_MAX];
  if (folder.empty() || folder[0] != '/' || realpath(folder.c_str(), resolved) == nullptr)
    return false;
  std::string root = resolved;
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (root == "/" || root.rfind(std::string(kBridgePrefix, 7), 0) == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  roots_.push_back(root);
  if (isPublic) publicRoots_.push_back(root);
  return true;
}

std::string PageServer::urlForPath(const std::string& path) const {
  static const char* hex = "0123456789ABCDEF";
  std::string out = origin();
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool PageServer::resolveFile(const std::string& target, std::string* file, bool publicOnly) const {
  std::string raw = target.substr(0, target.find_first_of("?#"));
  std::string path;
  if (!DecodePathOnce(raw, &path) || path.empty() || path[0] != '/') return false;
  // No "." or ".." segment, before any link is looked at.
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(pos, end - pos);
    if (seg == ".." || seg == ".") return false;
    pos = end + 1;
  }
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return false;
  std::string real = resolved;
  std::lock_guard<std::mutex> lock(mutex_);
  // The resolved path decides: a link from a public root into another root is not public.
  for (const auto& root : publicOnly ? publicRoots_ : roots_) {
    if (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
        real[root.size()] == '/') {
      *file = real;
      return true;
    }
  }
  return false;
}

std::shared_ptr<PageServer::ViewState> PageServer::findView(const std::string& viewId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = views_.find(viewId);
  return it == views_.end() ? nullptr : it->second;
}

void PageServer::registerView(const std::string& viewId, ViewHandlers handlers) {
  auto state = std::make_shared<ViewState>();
  state->handlers = std::move(handlers);
  std::lock_guard<std::mutex> lock(mutex_);
  views_[viewId] = state;
}

void PageServer::unregisterView(const std::string& viewId) {
  std::shared_ptr<ViewState> state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = views_.find(viewId);
    if (it == views_.end()) return;
    state = it->second;
    views_.erase(it);
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  state->closed = true;
  state->handlers = {};
  state->cv.notify_all();
}

bool PageServer::postToView(const std::string& viewId, const std::string& name,
                            const std::string& data, uint64_t* receipt) {
  auto state = findView(viewId);
  if (!state) return false;
  Json::Value payload(Json::arrayValue);
  payload.append(name);
  payload.append(data);
  if (receipt != nullptr) payload.append(true);  // the page reports it handled
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["emitUTF8"] = true;
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->queue.size() - state->writtenInQueue() >= kMaxQueuedMessages) return false;
  if (receipt != nullptr) *receipt = state->nextEventId;
  state->queue.emplace_back(state->nextEventId++, Json::writeString(w, payload));
  state->trim();
  state->cv.notify_all();
  return true;
}

bool PageServer::streamOpen(const std::string& viewId) {
  auto state = findView(viewId);
  if (!state) return false;
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->open;
}

bool PageServer::start() {
  if (server_) return port_ > 0;
  auto bridge = std::make_unique<BridgeHttpServer>();
  bridge->userAllowed = [this](uid_t uid) {
    if (uid == ::geteuid()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(peerUsers_.begin(), peerUsers_.end(), uid) != peerUsers_.end();
  };
  bridge->new_task_queue = [raw = bridge.get()] {
    auto* queue = new AdmissionQueue();
    raw->queue = queue;
    return queue;
  };
  BridgeHttpServer& bridgeServer = *bridge;
  server_ = std::move(bridge);
  auto& srv = *server_;
  srv.set_payload_max_length(kMaxBodyBytes);
  // The workers are few: a connection keeps one only while it sends a request or waits briefly for
  // its next (BridgeHttpServer's loop). The read bound concerns requests; an event stream, one long
  // response, is only written. The figures also go into the Keep-Alive header of the answers.
  srv.set_read_timeout(kRequestReadTimeout);
  srv.set_write_timeout(kResponseWriteTimeout);
  srv.set_keep_alive_timeout(kKeepAliveTimeout.count());
  srv.set_keep_alive_max_count(kKeepAliveMaxRequests);
  srv.set_tcp_nodelay(true);  // small event chunks and answers go out at once

  srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // A refused client's connection ends with its answer, so that it never keeps a worker.
    auto refuse = [&](int status) {
      res.status = status;
      res.set_header("Connection", "close");
      tEndConnection = true;
      res.set_content("", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    };
    if (req.get_header_value("Host") != address_ + ":" + std::to_string(port_)) return refuse(403);
    if (!sameText(cookieValue(req.get_header_value("Cookie"), kTokenCookie), token_)) {
      std::string file;
      const bool publicFile = (req.method == "GET" || req.method == "HEAD") &&
                              req.target.rfind(kBridgePrefix, 0) != 0 && resolveFile(req.target, &file, true);
      if (!publicFile) return refuse(403);
    }
    if (req.method == "POST" && req.get_header_value("Origin") != origin()) return refuse(403);
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") return refuse(405);
    if (req.has_header("Transfer-Encoding")) return refuse(411);
    if (req.has_header("Content-Length")) {
      const std::string len = req.get_header_value("Content-Length");
      if (len.empty() || len.size() > 12 || len.find_first_not_of("0123456789") != std::string::npos ||
          std::stoull(len) > kMaxBodyBytes)
        return refuse(413);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  srv.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    const std::string prefix = std::string(kBridgePrefix) + "bridge/";
    std::string raw = req.target.substr(0, req.target.find('?'));
    if (raw.rfind(prefix, 0) == 0) {
      // Event stream: /__kivo/bridge/<view>/events
      std::string rest = raw.substr(prefix.size());
      auto slash = rest.find('/');
      if (slash == std::string::npos || rest.substr(slash) != "/events") {
        res.status = 404;
        return;
      }
      auto state = findView(rest.substr(0, slash));
      if (!state) {
        res.status = 404;
        return;
      }
      // A document's first stream begins after what earlier streams wrote; a stream the page opens
      // again (its last one broke) begins after the last message it has.
      const std::optional<uint64_t> resume = ResumePoint(req);
      uint64_t gen, cursor;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        gen = ++state->generation;
        cursor = resume ? std::min(*resume, state->nextEventId - 1) : state->written;
        state->written = cursor;
        state->open = true;
        state->cv.notify_all();
      }
      res.set_chunked_content_provider(
          "text/event-stream",
          [this, state, gen, cursor, first = true](size_t, httplib::DataSink& sink) mutable {
            if (first) {
              // Where the stream begins: the page's first stream learns it here, and the browser's
              // own reconnection sends it back as the last event's id.
              first = false;
              const std::string start =
                  "id: " + std::to_string(cursor) + "\nevent: kivo-start\ndata: " + std::to_string(cursor) + "\n\n";
              return sink.write(start.data(), start.size());
            }
            std::unique_lock<std::mutex> lock(state->mutex);
            state->cv.wait_for(lock, std::chrono::milliseconds(250), [&] {
              return state->closed || state->generation != gen || stopping_.load() ||
                     (!state->queue.empty() && state->queue.back().first > cursor);
            });
            if (state->closed || state->generation != gen || stopping_.load() || ClientClosedConnection()) {
              sink.done();
              return false;
            }
            std::string out;
            // Ids follow one another: the first one after the cursor is found by its distance.
            auto next = state->queue.begin();
            if (next != state->queue.end() && next->first <= cursor) {
              const uint64_t skip = cursor - next->first + 1;
              next = skip >= state->queue.size() ? state->queue.end() : next + static_cast<std::ptrdiff_t>(skip);
            }
            for (; next != state->queue.end(); ++next) {
              out += "id: " + std::to_string(next->first) + "\ndata: " + next->second + "\n\n";
              cursor = next->first;
            }
            state->written = cursor;
            state->trim();
            lock.unlock();
            if (out.empty()) return sink.is_writable();
            return sink.write(out.data(), out.size());
          },
          [state, gen](bool) {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->generation == gen) state->open = false;
          });
      return;
    }
    std::string file;
    const bool withToken = sameText(cookieValue(req.get_header_value("Cookie"), kTokenCookie), token_);
    if (!resolveFile(req.target, &file, !withToken)) {
      res.status = 404;
      return;
    }
    // A FIFO in a root would hold the worker until a writer came: the open does not wait, and
    // only a regular file is served.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      res.status = 404;
      return;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
      ::close(fd);
      res.status = 404;
      return;
    }
    std::string body(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < body.size()) {
      ssize_t n = ::read(fd, body.data() + got, body.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    body.resize(got);
    res.set_content(std::move(body), contentType(file).c_str());
  });

  srv.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string prefix = std::string(kBridgePrefix) + "bridge/";
    std::string raw = req.target.substr(0, req.target.find('?'));
    if (raw.rfind(prefix, 0) != 0) {
      res.status = 404;
      return;
    }
    std::string rest = raw.substr(prefix.size());
    auto slash = rest.find('/');
    std::string kind = slash == std::string::npos ? "" : rest.substr(slash + 1);
    auto state = slash == std::string::npos ? nullptr : findView(rest.substr(0, slash));
    if (!state || (kind != "message" && kind != "log" && kind != "handled")) {
      res.status = 404;
      return;
    }
    Json::Value body;
    if (!kivo::platform::ParseJsonText(req.body, body) || !body.isObject()) {
      res.status = 400;
      return;
    }
    // Handlers run under the view's lock, so unregisterView waits for a call in progress.
    std::lock_guard<std::mutex> lock(state->mutex);
    const ViewHandlers& handlers = state->handlers;
    if (kind == "message") {
      if (!body["name"].isString() || !body["data"].isString()) {
        res.status = 400;
        return;
      }
      if (handlers.message) handlers.message(body["name"].asString(), body["data"].asString());
    } else if (kind == "handled") {
      // Only a message that was sent can have been handled.
      if (!body["id"].isUInt64() || body["id"].asUInt64() == 0 || body["id"].asUInt64() >= state->nextEventId) {
        res.status = 400;
        return;
      }
      if (handlers.handled) handlers.handled(body["id"].asUInt64());
    } else {
      static const std::map<std::string, int> levels = {
          {"logError", 50}, {"logWarn", 40}, {"logInfo", 30}, {"logDebug", 20}, {"logTrace", 10}};
      if (!body["fn"].isString() || !body["text"].isString()) {
        res.status = 400;
        return;
      }
      auto it = levels.find(body["fn"].asString());
      if (it == levels.end()) {
        res.status = 400;
        return;
      }
      if (handlers.log) handlers.log(it->second, body["text"].asString());
    }
    res.status = 204;
  });

  for (int attempt = 0; attempt < kBindAttempts && port_ <= 0; ++attempt) {
    address_ = randomLoopbackAddress();
    port_ = srv.bind_to_any_port(address_);
  }
  if (port_ <= 0) {
    server_.reset();
    port_ = 0;
    address_.clear();
    return false;
  }
  bridgeServer.raiseBacklog();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return waitUntilListening();
}

bool PageServer::waitUntilListening() {
  // The loop begins as soon as its thread runs: the bound only guards against a hang.
  const auto limit = std::chrono::steady_clock::now() + kListenWait;
  while (!server_->is_running() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  return server_->is_running();
}

void PageServer::stop() {
  if (!server_) return;
  // The library's stop() does nothing before its loop has begun, and a loop that begins after it
  // would wait for a connection for ever.
  if (!waitUntilListening()) {
    thread_.detach();
    (void)server_.release();  // still the loop's; never freed under it
    return;
  }
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, state] : views_) {
      std::lock_guard<std::mutex> l(state->mutex);
      state->cv.notify_all();
    }
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace kivo::webview
