#pragma once
// Shared pieces of the web view tests: a scratch folder, a recorder of the view's callbacks, a raw
// HTTP client for the page server, and the log function that captures page log lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "webview/HtmlView.h"

namespace kivo::webview::test {

inline std::chrono::seconds kWait{60};  // generous: the browser is slow on a loaded machine

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/kivo-webview-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~ScratchDir() {
    nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

struct Event {
  std::string kind;  // "message", "complete", "error", "warning", "handled" (a: the receipt)
  std::string a, b;
  int loadKind = 0;
  int code = 0;
  void* context = nullptr;
  std::thread::id thread = std::this_thread::get_id();  // where the callback ran
};

class Recorder {
 public:
  void add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // Waits until `pred` holds for the events so far; false after the bounded wait.
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
               std::chrono::seconds limit = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  bool waitForKind(const std::string& kind, std::chrono::seconds limit = kWait) {
    return waitFor([&](const std::vector<Event>& ev) {
      for (auto& e : ev)
        if (e.kind == kind) return true;
      return false;
    }, limit);
  }

  static bool onMessage(const std::string& n, const std::string& d, void* ctx) {
    static_cast<Recorder*>(ctx)->add({"message", n, d, 0, 0, ctx});
    return true;
  }
  static bool onComplete(const std::string& url, void* ctx) {
    static_cast<Recorder*>(ctx)->add({"complete", url, "", 0, 0, ctx});
    return true;
  }
  static bool onError(int kind, const std::string& url, int code, void* ctx) {
    static_cast<Recorder*>(ctx)->add({"error", url, "", kind, code, ctx});
    return true;
  }
  static bool onWarning(int kind, const std::string& page, const std::string& res, int code, void* ctx) {
    static_cast<Recorder*>(ctx)->add({"warning", page, res, kind, code, ctx});
    return true;
  }

  static void onHandled(uint64_t receipt, void* ctx) {
    static_cast<Recorder*>(ctx)->add({"handled", std::to_string(receipt), "", 0, 0, ctx});
  }

  HtmlViewInitData initData(void* host) {
    HtmlViewInitData d;
    d.parentViewPtr = host;
    d.callbackContext = this;
    d.messageCallbackFnPtr = &onMessage;
    d.loadCompleteCallbackFnPtr = &onComplete;
    d.loadErrorCallbackFnPtr = &onError;
    d.loadWarningCallbackFnPtr = &onWarning;
    d.messageHandledCallbackFnPtr = &onHandled;
    return d;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Page log lines written through SetWebViewLogFunction.
struct LogLine {
  int level;
  std::string subDomain, component, text;
};
inline std::mutex gLogMutex;
inline std::vector<LogLine> gLogLines;
inline int64_t CaptureLog(int32_t level, const char* sub, const char* component, const char*,
                          const char*, const char* format, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogLines.push_back({level, sub, component, buf});
  return 0;
}

// Sends `request` as is to address:port (an IPv4 address) and answers the whole response ("" when
// none, or when nothing listens there).
inline std::string RawHttp(const std::string& address, int port, const std::string& request,
                           int readTimeoutMs = 5000) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  timeval tv{readTimeoutMs / 1000, (readTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// One request to the page server whose response is read piece by piece (an event stream): the test
// waits for a text to arrive, acts, and waits for the next.
class StreamingHttp {
 public:
  StreamingHttp(const std::string& address, int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close();
      return;
    }
    timeval tv{0, 100 * 1000};  // a read wakes often to look at its deadline
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t off = 0;
    while (off < request.size()) {
      ssize_t n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ~StreamingHttp() { close(); }
  StreamingHttp(const StreamingHttp&) = delete;
  StreamingHttp& operator=(const StreamingHttp&) = delete;

  // Reads until `text` has arrived (true), the server closed the connection or `limit` passed.
  bool readUntil(const std::string& text, std::chrono::seconds limit = kWait) {
    return readWhile([&] { return received_.find(text) == std::string::npos; }, limit);
  }
  // Reads until the server closes the connection; false when it is still open after `limit`.
  bool readToEnd(std::chrono::seconds limit = kWait) {
    readWhile([] { return true; }, limit);
    return ended_;
  }
  const std::string& received() const { return received_; }

 private:
  bool readWhile(const std::function<bool()>& wanting, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (wanting()) {
      if (fd_ < 0 || ended_ || std::chrono::steady_clock::now() >= deadline) return false;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ended_ = true;
      }
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  bool ended_ = false;
  std::string received_;
};

// The first bytes of the answer to `request` sent to address:port from a child process running as
// `uid` ("" when the connection ended unanswered). Needs root to become another account.
inline std::string RequestAsUser(uid_t uid, const std::string& address, int port, const std::string& request) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) return "";
  int out[2];
  if (::pipe(out) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) ::_exit(3);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(0);  // already ended
    char buf[256];
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) ::_exit(4);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0 && ::write(out[1], buf, static_cast<size_t>(n)) != n) ::_exit(5);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = -1;
  ::waitpid(child, &status, 0);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    throw std::runtime_error("the request as uid " + std::to_string(uid) + " failed: " + std::to_string(status));
  return answer;
}

inline int StatusOf(const std::string& response) {
  if (response.size() < 12 || response.compare(0, 5, "HTTP/") != 0) return 0;
  return std::stoi(response.substr(9, 3));
}

}  // namespace kivo::webview::test
