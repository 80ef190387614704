#pragma once
// A loopback HTTP(S) server for the download engine's tests, on 127.0.0.1 and a free port, started
// and stopped by the test. Paths are scripted: files (with or without byte ranges), statuses,
// connections dropped in the middle of a body, bodies that stall, cookies and redirection loops.
// As a proxy it answers every request itself after checking Basic proxy credentials.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestCA.h"

namespace kivo::test {

// The library listens with a backlog of 5: connections opened in a burst would wait for a SYN
// retransmission (a second). Listening again on the bound socket raises the backlog.
inline void WidenListenBacklog(int port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    int listening = 0;
    socklen_t optLength = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != port)
      continue;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLength) == 0 && listening) ::listen(fd, 1024);
  }
}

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

// The longest the server holds the GET at which it stops honouring ranges (FileFaults::holdSwitch),
// and the longest a test waits for the state it holds it for: a hang guard only (the test releases
// the hold), generous for a sanitizer build on a loaded machine. A download whose request is held
// sets its engine's limit for a thread without activity well above it, or the engine gives the held
// request up and asks again.
inline constexpr std::chrono::seconds kSwitchHoldGuard{600};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;  // names as sent
  int remotePort = 0;                               // tells the client's connections apart
  std::chrono::steady_clock::time_point at{};       // when it came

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
    // Connections stay open for many requests, as with common servers (the library's own default
    // closes them after five).
    server_->set_keep_alive_max_count(1000);
    // Every connection the engine keeps open is served at once, as with common servers (the
    // library's own pool has room for eight: a ninth waited until a kept-alive one timed out).
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");  // binds and listens
    WidenListenBacklog(port_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the listener runs would be lost and leave it accepting for ever.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  // How a file route misbehaves.
  struct FileFaults {
    // Bytes per second of one response body (0: no limit).
    size_t throttle = 0;
    // Every `every`-th ranged GET (1: all; 0: none) is cut after `after` body bytes, at most
    // `times` times in all (0: no limit): with `shortChunked` the body ends there as a well-formed
    // chunked body, else the connection is closed in the middle of a body of announced length.
    size_t every = 0;
    size_t after = 0;
    size_t times = 0;
    bool shortChunked = false;
    // With `stall` the cut body sends nothing more until the client goes away or the server stops.
    bool stall = false;
    // When set, only ranged GETs of the bytes [first, last] it accepts count for the cuts.
    std::function<bool(size_t first, size_t last)> cutWhen;
    // The cuts apply to GETs that ask for no range too, and to whole-file answers (200) of ranged
    // GETs but the size probe's.
    bool wholeBodies = false;
    // Ranged GETs of more than two bytes answer this status instead (0: none).
    int rangedStatus = 0;
    // With `rangedStatusEvery` (0 or 1: all), only every so many of those GETs get `rangedStatus`;
    // `retryAfter`, when set, goes with it as its Retry-After.
    size_t rangedStatusEvery = 0;
    // With `rangedStatusFirst`, only the first so many of those GETs get `rangedStatus`.
    size_t rangedStatusFirst = 0;
    std::string retryAfter;
    // Ranged GETs of more than two bytes wait this long before they are answered, as on a link
    // whose round trips are long (0: none).
    int rangedDelayMs = 0;
    // The first this many ranged GETs of more than two bytes are answered with `otherStatus` (a
    // success status other than 200 and 206) and a body exactly as long as the part asked for, taken
    // 1000 bytes away from it: only the status tells that it is not the part.
    size_t otherStatusAnswers = 0;
    int otherStatus = 0;
    // GETs that ask for no range are answered with this status instead (0: none): a 206 with the
    // file's first 1000 bytes as a part (and its Content-Range), any other status without a body.
    int wholeGetStatus = 0;
    // The body of such an answer when its status is not 206 (none when empty).
    std::string wholeGetBody;
    // The first this many ranged GETs of more than two bytes are answered 200 with the whole file.
    size_t wholeFileAnswers = 0;
    // Every `wholeFileEvery`-th ranged GET of more than two bytes (1: all; 0: none) is answered 200
    // with the whole file, as a server does that honours ranges only while it has the capacity.
    size_t wholeFileEvery = 0;
    // Ranged GETs of more than two bytes from the `wholeFileFrom`-th on (0: none) are answered 200
    // with the whole file: a server that stops honouring ranges midway.
    size_t wholeFileFrom = 0;
    // The whole-file answers above carry this content instead of the file's (none: the file's),
    // of the same length: the file changed on a server that now answers every part with all of it.
    // With `wholeFileWithoutValidators` they carry neither the ETag nor a Last-Modified date.
    std::shared_ptr<const std::string> wholeFileContent;
    bool wholeFileWithoutValidators = false;
    // The server stops honouring ranges at the part that begins at `switchAtByte` (negative:
    // never): from the answer to the first ranged GET of more than two bytes for that part on,
    // every such GET is answered 200 with the whole file (as above). With `holdSwitch` that GET
    // waits, before it is answered, until releaseHeld() (the GETs that come meanwhile are
    // honoured); with `switchCutAfter` it is answered 206 but cut after so many body bytes, so the
    // switch falls while its part is being written.
    int64_t switchAtByte = -1;
    bool holdSwitch = false;
    // The answer to the first ranged GET from the file's first byte sends its status and header
    // fields, then holds its body until releaseHeld() (counted in heldGets() meanwhile).
    bool holdFirstPartBody = false;
    // Ranged GETs of more than two bytes whose bytes [first, last] this accepts send their status
    // and header fields, then hold their body until releaseHeld() (counted in heldGets()
    // meanwhile): a part stays open, without a byte of its body, until the test has seen what it
    // waits for.
    std::function<bool(size_t first, size_t last)> holdBodyWhen;
    size_t switchCutAfter = 0;
    // The part that begins at `partOnItsWayAt` (negative: none; its first ranged GET of more than
    // two bytes) is answered 206 and sends `partOnItsWaySends` bytes of its body, then holds the
    // rest until releaseHeld() (counted in heldGets() meanwhile). Every other ranged GET of more
    // than two bytes, but those from the file's first byte, waits until that body holds and then
    // gets the whole file (200): the server stops honouring ranges while that part is on its way.
    int64_t partOnItsWayAt = -1;
    size_t partOnItsWaySends = 0;
    // Ranged GETs of more than two bytes that begin at the file's first byte are answered 200 with
    // the whole file; with `firstPartCut`, that answer's connection closes after so many body bytes.
    bool wholeFileForTheFirstPart = false;
    size_t firstPartCut = 0;
    // The ranged GETs of more than two bytes whose numbers (from 1) this holds are answered 200 with
    // `page`, a short "text/html" page without the file's ETag or date, as a proxy or a portal
    // answers.
    std::set<size_t> pageAnswers;
    std::string page = "<html><body>Sign in to go on browsing.</body></html>";
    // The first this many ranged GETs of more than two bytes get a part answer (206) that does not
    // say truthfully which part it is: with `unlabelledParts` no Content-Range and a body taken
    // 1000 bytes away from the part asked for; else a Content-Range, and a body, that go on 1000
    // bytes past the part asked for (only where the file has those bytes).
    size_t misleadingParts = 0;
    bool unlabelledParts = false;
    // The first this many ranged GETs of more than two bytes get a part answer (206) whose
    // Content-Range names only the first half of the part asked for. With `honestHalves` the body is
    // that half; else it carries the whole part asked for, its second half junk (0xAA), announced by
    // a Content-Length of the whole or, with `chunkedHalves`, as a chunked body of no set length.
    size_t halfParts = 0;
    bool honestHalves = false;
    bool chunkedHalves = false;
    // The first this many ranged GETs of more than two bytes get a part answer (206) that names the
    // part asked for and sends it as a chunked body, which then stays open (up to
    // `overlongHoldMs`, or until the client goes away) and goes on with one byte more.
    size_t overlongParts = 0;
    int overlongHoldMs = 0;
    // Ranged GETs of more than two bytes get their part (206) as a chunked body whose connection
    // closes right after the part's last byte, without the chunk that ends the body: every byte
    // came, and then the transfer broke off.
    bool unterminatedParts = false;
    // Ranged GETs of more than `partCap` bytes (0: no limit), those `capWhen` accepts if it is set,
    // get a valid shorter part: a 206 whose Content-Range, Content-Length and body are the first
    // `partCap` bytes asked for.
    size_t partCap = 0;
    std::function<bool(size_t first, size_t last)> capWhen;
    // If-Range is not looked at: a ranged GET always gets its part of the current file.
    bool ignoreIfRange = false;
    // HEAD requests from the `laterHeadFrom`-th on wait this long and answer this status (0: as usual).
    size_t laterHeadFrom = 2;
    int laterHeadDelayMs = 0;
    int laterHeadStatus = 0;
    // Extra response headers (for example Content-Encoding).
    std::map<std::string, std::string> headers;
    // Every GET is answered 200 with a body that does not end (the content over and over) until the
    // client goes away or the server stops; as a bound of the test's own, one body stops at 256 MiB.
    bool endlessGets = false;
    // When not empty, GETs that come once all `times` cuts are done get this content instead: the
    // file changed on the server between two attempts.
    std::string laterContent;
    // When set, ranged GETs of more than two bytes that do not begin at the file's first byte get
    // their part (206, with a true Content-Range) of this content (as long as the file) instead,
    // whatever their If-Range says: parts of another version from a server whose parts do not carry
    // the file's validators. With `otherVersionPartTag` they carry that entity tag (and the file's
    // date, if it has one), else neither an entity tag nor a date.
    std::shared_ptr<const std::string> otherVersionParts;
    std::string otherVersionPartTag;
  };
  void addFile(const std::string& path, const std::string& content, const std::string& etag, bool ranges,
               FileFaults faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    Route r = Make(Route::File, content, etag, ranges);
    r.faults = std::move(faults);
    r.extraHeaders = r.faults.headers;
    routes_[path] = r;
  }
  // Body bytes of GET answers sent so far (cut bodies count what was sent).
  size_t bodyBytesServed() const { return bodyBytes_.load(); }
  void resetCounters() { bodyBytes_.store(0); }
  // A GET answer of a file route with the file's bytes (not one of the answers a fault makes up)
  // as it went out: the file offset of its first body byte, the length the request asked for (its
  // Range, or the whole file without one), and the body bytes written to the connection so far (a
  // body the client gave up counts only what was written), in the order the answers began.
  struct ServedPart {
    uint64_t first = 0;
    uint64_t asked = 0;
    uint64_t sent = 0;
  };
  std::vector<ServedPart> servedParts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ServedPart> out;
    for (const auto& p : served_) out.push_back({p->first, p->asked, p->sent.load()});
    return out;
  }
  void forgetServedParts() {
    std::lock_guard<std::mutex> lock(mutex_);
    served_.clear();
  }
  // Ranged GETs after the first `n` wait, before their file is looked up, until releaseHeld() (or
  // the server stops): a test can change a file between two parts of one download, whatever the
  // machine's speed.
  void holdRangedGetsAfter(size_t n) {
    std::lock_guard<std::mutex> lock(holdMutex_);
    holdAfter_ = n;
    held_ = true;
  }
  // Ranged GETs of more than two bytes that do not begin at the file's first byte wait, before
  // their file is looked up, until releaseHeld() (or the server stops): the part from the first
  // byte is answered before any other.
  void holdPartsButTheFirst() {
    std::lock_guard<std::mutex> lock(holdMutex_);
    holdButFirst_ = true;
    held_ = true;
  }
  void releaseHeld() {
    {
      std::lock_guard<std::mutex> lock(holdMutex_);
      held_ = false;
      switchReleased_ = true;
    }
    holdChanged_.notify_all();
  }
  // Ranged GETs waiting now.
  size_t heldGets() const {
    std::lock_guard<std::mutex> lock(holdMutex_);
    return waiting_;
  }
  // GET bodies still being sent: a body whose client went away may still write (and count) one
  // more piece before the connection fails. A test that kills its client waits for none to be left
  // before it resets the counters (false when some are still there after `limit`).
  bool waitUntilNoBodyIsSent(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bodiesSending_.load() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  size_t headRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.method == "HEAD";
    return n;
  }
  size_t rangedGets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& r : requests_)
      if (r.method == "GET" && !r.header("Range").empty()) ++n;
    return n;
  }
  // Connections the requests came over.
  size_t connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<int> ports;
    for (const auto& r : requests_) ports.insert(r.remotePort);
    return ports.size();
  }
  void addStatus(const std::string& path, int status, std::map<std::string, std::string> headers = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    Route r;
    r.kind = Route::Status;
    r.status = status;
    r.extraHeaders = std::move(headers);
    routes_[path] = r;
  }
  // A file that is only announced: HEAD gives `size` as its length, and a ranged GET of at most
  // 1 MiB gets its part (byte i is 'a' + i % 26), so a size far beyond any disk can be offered.
  // Other GETs are refused with 500.
  void addAnnounced(const std::string& path, uint64_t size, const std::string& etag = "\"big\"") {
    std::lock_guard<std::mutex> lock(mutex_);
    Route r;
    r.kind = Route::Announced;
    r.announced = size;
    r.etag = etag;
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
  // Every request needs Basic proxy credentials (none again for an empty user and password).
  void requireProxyCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxyAuth_ = user.empty() && password.empty() ? std::string() : "Basic " + Base64(user + ":" + password);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The ranged GETs answered with `rangedStatus` (with the Range and the time they came).
  std::vector<RecordedRequest> busyAnswers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return busyAnswers_;
  }
  size_t requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }

 private:
  struct Route {
    enum Kind { File, Status, Drop, Stall, Redirect, SetCookie, NeedCookie, Announced } kind = File;
    // Shared by every answer: a request never copies the file.
    std::shared_ptr<const std::string> content = std::make_shared<const std::string>();
    std::string etag;
    bool ranges = true;
    int status = 200;
    size_t cut = 0;
    uint64_t announced = 0;
    std::string location;
    std::map<std::string, std::string> extraHeaders;
    FileFaults faults;
  };
  static Route Make(Route::Kind kind, const std::string& content, const std::string& etag = "", bool ranges = true) {
    Route r;
    r.kind = kind;
    r.content = std::make_shared<const std::string>(content);
    r.etag = etag;
    r.ranges = ranges;
    return r;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The server answers ranges itself; keep the library from cutting the body again.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (req.method == "GET" && req.has_header("Range")) holdIfAsked(req.get_header_value("Range"));
    Route route;
    std::string proxyAuth;
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      RecordedRequest rec{req.method, req.target, {}, req.remote_port, std::chrono::steady_clock::now()};
      for (const auto& [n, v] : req.headers) rec.headers.emplace(n, v);
      requests_.push_back(rec);
      proxyAuth = proxyAuth_;
      path = req.path;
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
        serveFile(req, res, route, path);
        return;
      case Route::Status:
        res.status = route.status;
        res.set_content("error page", "text/html");
        return;
      case Route::Announced:
        serveAnnounced(req, res, route);
        return;
      case Route::Redirect:
        res.status = 302;
        res.set_header("Location", route.location.c_str());
        return;
      case Route::Drop:
      case Route::Stall: {
        const std::shared_ptr<const std::string> content = route.content;
        const size_t cut = route.cut;
        const bool stall = route.kind == Route::Stall;
        res.set_content_provider(content->size(), "application/octet-stream",
                                 [this, content, cut, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset < cut) {
                                     sink.write(content->data() + offset, cut - offset);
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

  void serveAnnounced(const httplib::Request& req, httplib::Response& res, const Route& route) {
    const uint64_t size = route.announced;
    res.set_header("ETag", route.etag.c_str());
    res.set_header("Accept-Ranges", "bytes");
    if (req.method == "HEAD") {
      res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    const std::string range = req.get_header_value("Range");
    const size_t dash = range.find('-');
    if (range.rfind("bytes=", 0) != 0 || dash == std::string::npos || dash + 1 >= range.size()) {
      res.status = 500;
      res.set_content("no whole body", "text/plain");
      return;
    }
    const uint64_t first = std::stoull(range.substr(6, dash - 6));
    const uint64_t last = std::min<uint64_t>(std::stoull(range.substr(dash + 1)), size - 1);
    if (first > last || last - first >= (uint64_t{1} << 20)) {
      res.status = first > last ? 416 : 500;
      return;
    }
    std::string body(static_cast<size_t>(last - first + 1), '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (first + i) % 26);
    res.status = 206;
    res.set_header("Content-Range",
                   ("bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)).c_str());
    res.set_content(body, "application/octet-stream");
  }

  // Counted among the waiting answers until releaseHeld (or the server stops; kSwitchHoldGuard at
  // most: a hang guard).
  void waitForRelease() {
    std::unique_lock<std::mutex> lock(holdMutex_);
    ++waiting_;
    const auto deadline = std::chrono::steady_clock::now() + kSwitchHoldGuard;
    while (!switchReleased_ && !stopping_.load() && std::chrono::steady_clock::now() < deadline)
      holdChanged_.wait_for(lock, std::chrono::milliseconds(20));
    --waiting_;
  }

  // The part on its way (FileFaults::partOnItsWayAt) holds its body now.
  void noteABodyHolds() {
    {
      std::lock_guard<std::mutex> lock(holdMutex_);
      bodyHolds_ = true;
    }
    holdChanged_.notify_all();
  }
  // Until it does (or the server stops; kSwitchHoldGuard at most: a hang guard).
  void waitUntilABodyHolds() {
    std::unique_lock<std::mutex> lock(holdMutex_);
    const auto deadline = std::chrono::steady_clock::now() + kSwitchHoldGuard;
    while (!bodyHolds_ && !stopping_.load() && std::chrono::steady_clock::now() < deadline)
      holdChanged_.wait_for(lock, std::chrono::milliseconds(20));
  }

  void holdIfAsked(const std::string& range) {
    std::unique_lock<std::mutex> lock(holdMutex_);
    if (!held_) return;
    if (holdButFirst_) {
      const size_t dash = range.find('-');
      if (range.rfind("bytes=0-", 0) == 0 || range.rfind("bytes=", 0) != 0 || dash == std::string::npos ||
          std::strtoull(range.c_str() + dash + 1, nullptr, 10) - std::strtoull(range.c_str() + 6, nullptr, 10) <= 1)
        return;
    } else if (++rangedSeen_ <= holdAfter_) {
      return;
    }
    ++waiting_;
    // A hang guard only: the test releases the hold.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (held_ && !stopping_.load() && std::chrono::steady_clock::now() < deadline)
      holdChanged_.wait_for(lock, std::chrono::milliseconds(20));
    --waiting_;
  }

  void serveFile(const httplib::Request& req, httplib::Response& res, const Route& route, const std::string& path) {
    const FileFaults& f = route.faults;
    std::shared_ptr<const std::string> fileContent = route.content;
    if (req.method == "GET" && !f.laterContent.empty() && f.times > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cutsDone_[path] >= f.times) fileContent = std::make_shared<const std::string>(f.laterContent);
    }
    if (req.method == "HEAD") {
      size_t heads = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        heads = ++headCount_[path];
      }
      if (heads >= f.laterHeadFrom && f.laterHeadDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(f.laterHeadDelayMs));
      if (heads >= f.laterHeadFrom && f.laterHeadStatus != 0) {
        res.status = f.laterHeadStatus;
        return;
      }
    }
    if (!route.etag.empty()) res.set_header("ETag", route.etag.c_str());
    const std::string range = req.get_header_value("Range");
    if (route.ranges) res.set_header("Accept-Ranges", "bytes");
    const size_t size = fileContent->size();
    if (req.method == "GET" && range.empty() && f.wholeGetStatus != 0) {
      res.status = f.wholeGetStatus;
      if (f.wholeGetStatus == 206) {
        const size_t part = std::min<size_t>(size, 1000);
        res.set_header("Content-Range", ("bytes 0-" + std::to_string(part - 1) + "/" + std::to_string(size)).c_str());
        res.set_content(fileContent->substr(0, part), "application/octet-stream");
      } else if (!f.wholeGetBody.empty()) {
        res.set_content(f.wholeGetBody, "text/plain");
      }
      return;
    }
    size_t first = 0, last = size == 0 ? 0 : size - 1;
    size_t askedBytes = size;
    bool ranged = false;
    // If-Range: the part only of the same version (an entity tag, or the Last-Modified date);
    // otherwise the whole current file.
    bool honourRange = true;
    const std::string ifRange = req.get_header_value("If-Range");
    if (!ifRange.empty() && !f.ignoreIfRange) {
      auto modified = route.extraHeaders.find("Last-Modified");
      const bool isTag = ifRange[0] == '"' || ifRange.rfind("W/", 0) == 0;
      honourRange = isTag ? ifRange == route.etag
                          : modified != route.extraHeaders.end() && ifRange == modified->second;
    }
    const bool probe = range == "bytes=" + std::to_string(size - 2) + "-" + std::to_string(size - 1);
    if (route.ranges && honourRange && range.rfind("bytes=", 0) == 0 && req.method == "GET" && !probe &&
        !f.pageAnswers.empty()) {
      bool page = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        page = f.pageAnswers.count(++pagePartsAskedFor_[path]) > 0;
      }
      if (page) {
        res.headers.erase("ETag");
        res.headers.erase("Last-Modified");
        res.headers.erase("Accept-Ranges");
        res.status = 200;
        res.set_content(f.page, "text/html");
        return;
      }
    }
    const bool firstPart = range.rfind("bytes=0-", 0) == 0 && !probe && req.method == "GET";
    bool firstPartWhole = false;
    if (route.ranges && honourRange && firstPart && f.wholeFileForTheFirstPart) {
      honourRange = false;
      firstPartWhole = true;
    }
    bool onItsWay = false;
    if (route.ranges && honourRange && range.rfind("bytes=", 0) == 0 && req.method == "GET" && f.partOnItsWayAt >= 0 &&
        !probe && !firstPart) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        onItsWay = std::stoull(range.substr(6)) == static_cast<uint64_t>(f.partOnItsWayAt) && !partOnItsWay_[path];
        if (onItsWay) partOnItsWay_[path] = true;
      }
      if (!onItsWay) {
        waitUntilABodyHolds();
        honourRange = false;
      }
    }
    bool switchCut = false;
    if (route.ranges && honourRange && range.rfind("bytes=", 0) == 0 && req.method == "GET" && f.switchAtByte >= 0 &&
        !probe) {
      const uint64_t asks = std::stoull(range.substr(6));
      bool switchesHere = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        switchesHere = !switched_[path] && !switching_[path] && asks == static_cast<uint64_t>(f.switchAtByte);
        if (switchesHere) switching_[path] = true;
        if (switched_[path]) honourRange = false;
      }
      if (switchesHere && f.holdSwitch) waitForRelease();
      if (switchesHere) {
        std::lock_guard<std::mutex> lock(mutex_);
        switched_[path] = true;
        if (f.switchCutAfter > 0)
          switchCut = true;
        else
          honourRange = false;
      }
      if (!honourRange && f.wholeFileContent) fileContent = f.wholeFileContent;
      if (!honourRange && f.wholeFileWithoutValidators) {
        res.headers.erase("ETag");
        res.headers.erase("Last-Modified");
      }
    }
    if (route.ranges && honourRange && range.rfind("bytes=", 0) == 0 && req.method == "GET" &&
        (f.wholeFileAnswers > 0 || f.wholeFileEvery > 0 || f.wholeFileFrom > 0) && !probe) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (wholeAnswersDone_[path] < f.wholeFileAnswers) {
          ++wholeAnswersDone_[path];
          honourRange = false;
        }
        const size_t asked = ++partsAskedFor_[path];
        if (f.wholeFileEvery > 0 && asked % f.wholeFileEvery == 0) honourRange = false;
        if (f.wholeFileFrom > 0 && asked >= f.wholeFileFrom) honourRange = false;
      }
      if (!honourRange && f.wholeFileContent) fileContent = f.wholeFileContent;
      if (!honourRange && f.wholeFileWithoutValidators) {
        res.headers.erase("ETag");
        res.headers.erase("Last-Modified");
      }
    }
    if (route.ranges && honourRange && range.rfind("bytes=", 0) == 0) {
      const size_t dash = range.find('-');
      first = std::stoull(range.substr(6, dash - 6));
      last = dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) : size - 1;
      if (last >= size) last = size - 1;
      if (first > last) {
        res.status = 416;
        return;
      }
      ranged = true;
      askedBytes = last - first + 1;
      res.status = 206;
      const bool capped = req.method == "GET" && f.partCap > 0 && last - first + 1 > f.partCap;
      if (capped && (!f.capWhen || f.capWhen(first, last))) last = first + f.partCap - 1;
      res.set_header("Content-Range",
                     ("bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)).c_str());
    } else {
      res.status = 200;
    }
    const size_t length = size == 0 ? 0 : last - first + 1;
    if (ranged && req.method == "GET" && f.misleadingParts > 0 && length > 2 &&
        (f.unlabelledParts || last + 1000 < size)) {
      bool mislead = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (misleadingDone_[path] < f.misleadingParts) {
          ++misleadingDone_[path];
          mislead = true;
        }
      }
      if (mislead) {
        res.headers.erase("Content-Range");
        if (f.unlabelledParts) {
          const size_t from = first >= 1000 ? first - 1000 : first + 1000;
          res.set_content(fileContent->substr(from, length), "application/octet-stream");
        } else {
          const size_t end = last + 1000;
          res.set_header("Content-Range", ("bytes " + std::to_string(first) + "-" + std::to_string(end) + "/" +
                                           std::to_string(size)).c_str());
          res.set_content(fileContent->substr(first, end - first + 1), "application/octet-stream");
        }
        return;
      }
    }
    if (ranged && req.method == "GET" && f.halfParts > 0 && length > 2) {
      bool half = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (halvesDone_[path] < f.halfParts) {
          ++halvesDone_[path];
          half = true;
        }
      }
      if (half) {
        const size_t halfLast = first + length / 2 - 1;
        res.set_header("Content-Range", ("bytes " + std::to_string(first) + "-" + std::to_string(halfLast) + "/" +
                                         std::to_string(size)).c_str());
        std::string body = fileContent->substr(first, halfLast - first + 1);
        if (!f.honestHalves) body.append(last - halfLast, '\xAA');
        if (f.chunkedHalves) {
          auto shared = std::make_shared<const std::string>(std::move(body));
          res.set_chunked_content_provider("application/octet-stream",
                                           [shared](size_t offset, httplib::DataSink& sink) {
                                             if (offset < shared->size())
                                               return sink.write(shared->data() + offset, shared->size() - offset);
                                             sink.done();
                                             return true;
                                           });
        } else {
          res.set_content(body, "application/octet-stream");
        }
        return;
      }
    }
    if (ranged && req.method == "GET" && f.overlongParts > 0 && length > 2) {
      bool overlong = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (overlongDone_[path] < f.overlongParts) {
          ++overlongDone_[path];
          overlong = true;
        }
      }
      if (overlong) {
        auto body = std::make_shared<const std::string>(fileContent->substr(first, length) + "x");
        const int hold = f.overlongHoldMs;
        res.set_chunked_content_provider(
            "application/octet-stream", [this, body, length, hold](size_t offset, httplib::DataSink& sink) {
              if (offset < length) return sink.write(body->data() + offset, length - offset);
              if (offset == length) {
                // The client has the whole part now; a bound of the test's own on the wait.
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold);
                while (!stopping_.load() && sink.is_writable() && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (stopping_.load() || !sink.is_writable()) return false;
                return sink.write(body->data() + length, 1);
              }
              sink.done();
              return true;
            });
        return;
      }
    }
    if (ranged && req.method == "GET" && f.otherStatusAnswers > 0 && length > 2) {
      bool other = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (otherStatusDone_[path] < f.otherStatusAnswers) {
          ++otherStatusDone_[path];
          other = true;
        }
      }
      if (other) {
        res.status = f.otherStatus;
        res.headers.erase("Content-Range");
        const size_t from = first >= 1000 ? first - 1000 : first + 1000;
        res.set_content(fileContent->substr(from, length), "application/octet-stream");
        return;
      }
    }
    if (ranged && req.method == "GET" && f.rangedDelayMs > 0 && length > 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(f.rangedDelayMs));
    bool statusHere = ranged && req.method == "GET" && f.rangedStatus != 0 && length > 2;
    if (statusHere && f.rangedStatusEvery > 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      statusHere = ++statusAskedFor_[path] % f.rangedStatusEvery == 0;
    } else if (statusHere && f.rangedStatusFirst > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      statusHere = ++statusAskedFor_[path] <= f.rangedStatusFirst;
    }
    if (statusHere) {
      if (!f.retryAfter.empty()) res.set_header("Retry-After", f.retryAfter.c_str());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        RecordedRequest busy{req.method, req.target, {}, req.remote_port, std::chrono::steady_clock::now()};
        busy.headers.emplace("Range", range);
        busyAnswers_.push_back(busy);
      }
      res.status = f.rangedStatus;
      res.set_content("refused", "text/plain");
      return;
    }
    bool cut = false;
    if ((ranged || (f.wholeBodies && !probe)) && req.method == "GET" && f.every > 0 &&
        (!f.cutWhen || (ranged && f.cutWhen(first, last)))) {
      std::lock_guard<std::mutex> lock(mutex_);
      const size_t n = ++rangedCount_[path];
      if (n % f.every == 0 && (f.times == 0 || cutsDone_[path] < f.times)) {
        ++cutsDone_[path];
        cut = true;
      }
    }
    if (f.endlessGets && req.method == "GET") {
      res.status = 200;
      res.headers.erase("Content-Range");
      auto endless = fileContent->empty() ? std::make_shared<const std::string>(4096, 'x') : fileContent;
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, endless](size_t offset, httplib::DataSink& sink) {
                                         if (stopping_.load() || !sink.is_writable() || offset >= (size_t{256} << 20))
                                           return false;
                                         bodyBytes_.fetch_add(endless->size());
                                         return sink.write(endless->data(), endless->size());
                                       });
      return;
    }
    if (req.method == "HEAD" && length > 0) {
      // The length of the body the same GET would send, without making that body.
      res.set_content_provider(length, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (ranged && req.method == "GET" && length > 2 && first != 0 && f.otherVersionParts) {
      fileContent = f.otherVersionParts;
      res.headers.erase("ETag");
      if (f.otherVersionPartTag.empty())
        res.headers.erase("Last-Modified");
      else
        res.set_header("ETag", f.otherVersionPartTag.c_str());
    }
    if (req.method != "GET" || length == 0) {
      res.set_content(fileContent->substr(first, length), "application/octet-stream");
      return;
    }
    // The body is the shared content; each response keeps it alive.
    const std::shared_ptr<const std::string> content = fileContent;
    size_t cutAfter = f.after;
    if (firstPartWhole && f.firstPartCut > 0) {
      cut = true;
      cutAfter = f.firstPartCut;
    }
    if (switchCut) {
      cut = true;
      cutAfter = f.switchCutAfter;
    }
    const size_t stop = cut ? std::min(length, cutAfter) : length;
    const size_t throttle = f.throttle;
    bool holdBody = false;
    if (f.holdFirstPartBody && ranged && first == 0 && length > 2) {
      std::lock_guard<std::mutex> lock(mutex_);
      holdBody = !firstPartBodyHeld_[path];
      firstPartBodyHeld_[path] = true;
    }
    if (f.holdBodyWhen && ranged && length > 2 && f.holdBodyWhen(first, last)) holdBody = true;
    // Where the body holds: before its first byte, or after the bytes the part on its way sends.
    const size_t holdAt = onItsWay ? std::min(f.partOnItsWaySends, stop) : 0;
    if (onItsWay) holdBody = true;
    const bool stall = cut && f.stall;
    // Counts this body as being sent for as long as the response holds its provider.
    struct Sending {
      explicit Sending(std::atomic<int>& n) : count(n) { count.fetch_add(1); }
      ~Sending() { count.fetch_sub(1); }
      std::atomic<int>& count;
    };
    auto sending = std::make_shared<Sending>(bodiesSending_);
    auto part = std::make_shared<ServedCount>();
    part->first = first;
    part->asked = askedBytes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      served_.push_back(part);
    }
    auto send = [this, content, first, stop, throttle, stall, sending, part, holdBody, holdAt, onItsWay](
                    size_t offset, httplib::DataSink& sink) -> bool {
      if (holdBody && offset == holdAt) {
        // The status and header fields (and the bytes before holdAt) are on their way; the rest
        // of the body waits.
        if (onItsWay) noteABodyHolds();
        waitForRelease();
      }
      if (offset >= stop) {
        while (stall && !stopping_.load() && sink.is_writable())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
      }
      size_t n = std::min<size_t>(stop - offset, 64 * 1024);
      if (holdBody && offset < holdAt) n = std::min(n, holdAt - offset);
      if (throttle > 0) {
        n = std::min<size_t>(n, std::max<size_t>(throttle / 50, 1));
        std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / throttle));
      }
      if (stopping_.load()) return false;
      if (!sink.write(content->data() + first + offset, n)) return false;
      bodyBytes_.fetch_add(n);
      part->sent.fetch_add(n);
      return true;
    };
    if (ranged && f.unterminatedParts && length > 2 && !cut) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [send, stop](size_t offset, httplib::DataSink& sink) {
                                         return offset < stop && send(offset, sink);
                                       });
      return;
    }
    if (cut && f.shortChunked) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [send, stop](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= stop) {
                                           sink.done();
                                           return true;
                                         }
                                         return send(offset, sink);
                                       });
      return;
    }
    res.set_content_provider(length, "application/octet-stream",
                             [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
  }

  struct ServedCount {
    uint64_t first = 0;
    uint64_t asked = 0;
    std::atomic<uint64_t> sent{0};
  };

  bool secure_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::mutex holdMutex_;
  std::condition_variable holdChanged_;
  bool held_ = false;
  bool holdButFirst_ = false;
  size_t holdAfter_ = 0, rangedSeen_ = 0, waiting_ = 0;
  std::map<std::string, bool> firstPartBodyHeld_;
  std::map<std::string, Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::string proxyAuth_;
  std::atomic<size_t> bodyBytes_{0};
  std::atomic<int> bodiesSending_{0};
  std::vector<std::shared_ptr<ServedCount>> served_;
  std::map<std::string, size_t> rangedCount_;
  std::map<std::string, size_t> cutsDone_;
  std::map<std::string, size_t> headCount_;
  std::map<std::string, size_t> wholeAnswersDone_;
  std::map<std::string, size_t> partsAskedFor_;
  std::map<std::string, bool> switched_;
  std::map<std::string, bool> switching_;
  bool switchReleased_ = false;
  bool bodyHolds_ = false;
  std::map<std::string, bool> partOnItsWay_;
  std::map<std::string, size_t> statusAskedFor_;
  std::vector<RecordedRequest> busyAnswers_;
  std::map<std::string, size_t> pagePartsAskedFor_;
  std::map<std::string, size_t> misleadingDone_;
  std::map<std::string, size_t> halvesDone_;
  std::map<std::string, size_t> otherStatusDone_;
  std::map<std::string, size_t> overlongDone_;
};

// Waits (kSwitchHoldGuard at most: a hang guard) until the partial file at `path` holds `content`
// everywhere but in [from, to), the segment of a part the server holds (FileFaults::holdSwitch),
// and within it wherever the server has answered a part (an idle thread took over the upper part of
// the held job's range). False when it does not; the caller releases the hold either way.
inline bool WaitUntilOnDiskButTheHeldSegment(const EngineTestServer& server, const std::string& path,
                                            const std::string& content, uint64_t from, uint64_t to) {
  const auto deadline = std::chrono::steady_clock::now() + kSwitchHoldGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string partial;
    {
      std::ifstream in(path, std::ios::binary);
      partial.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto same = [&](uint64_t begin, uint64_t end) {
      return end <= partial.size() && partial.compare(begin, end - begin, content, begin, end - begin) == 0;
    };
    bool whole = partial.size() == content.size() && server.heldGets() == 1 && same(0, from) &&
                 same(to, content.size());
    for (const auto& part : server.servedParts()) {
      if (!whole) break;
      // Not the range probe's two bytes.
      if (part.first < from || part.first >= to || part.asked <= 2) continue;
      whole = part.sent == part.asked && same(part.first, part.first + part.asked);
    }
    if (whole) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace kivo::test
