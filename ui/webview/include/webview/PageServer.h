#pragma once
// The loopback server of the pages: files of registered root folders (the URL path is the file's
// absolute path) and the page bridge (page to native as POSTs, native to page as one server-sent
// event stream per document). Every request must carry the per-run token cookie and the server's
// own Host; POSTs also its Origin. Anything else gets 403.
//
// The server listens on a loopback address of its own, chosen at random in 127.0.0.0/8 (never
// 127.0.0.x): cookies do not tell ports apart, so the token cookie, set for this address, is sent
// to this server only and never to the other services on 127.0.0.1 that a view loads from.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kivo::webview {

// Name of the token cookie.
inline constexpr const char* kTokenCookie = "kivo_page_token";
// Prefix of the bridge's own paths; no root may lie under it.
inline constexpr const char* kBridgePrefix = "/__kivo/";
// Largest request body accepted.
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;
// Most bytes of one request's line and headers counted against its budget: a request whose line,
// headers and body together exceed this plus kMaxBodyBytes is cut and its connection ends.
inline constexpr size_t kMaxRequestHeadBytes = 64 * 1024;
// Longest time one request may take to arrive, from its first byte to the end of its body; a request
// still arriving then is cut and its connection ends. Responses (the event stream) are not bound by it.
inline constexpr std::chrono::seconds kRequestDeadline{10};
// Most native messages kept for a view whose page has no stream open.
inline constexpr size_t kMaxQueuedMessages = 10000;
// Most messages a stream wrote that are kept for the page to ask for again when its stream broke
// (a stream the page opens anew begins after the last message the page has).
inline constexpr size_t kMaxReplayedMessages = 1000;
// Random loopback addresses tried before the start fails.
inline constexpr int kBindAttempts = 8;
// Longest wait for the server's loop to begin after its thread started.
inline constexpr std::chrono::seconds kListenWait{30};
// Longest wait for the next piece of a request being read, and for room to write an answer.
inline constexpr std::chrono::seconds kRequestReadTimeout{2};
inline constexpr std::chrono::seconds kResponseWriteTimeout{5};
// Workers that serve connections, and the most accepted connections waiting for one: a connection
// beyond that ends unanswered.
inline constexpr size_t kWorkers = 32;
inline constexpr size_t kMaxWaitingConnections = 256;
// Longest wait of a connection for its next request, and the most requests it carries.
inline constexpr std::chrono::seconds kKeepAliveTimeout{2};
inline constexpr size_t kKeepAliveMaxRequests = 100;

class PageServer {
 public:
  struct ViewHandlers {
    std::function<void(const std::string& name, const std::string& data)> message;
    std::function<void(int level, const std::string& text)> log;
    // The page handled the native message of this receipt (postToView with a receipt).
    std::function<void(uint64_t receipt)> handled;
  };

  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Binds a free port of a random loopback address (kBindAttempts addresses at most) and serves on
  // threads of its own.
  bool start();
  void stop();
  int port() const { return port_; }
  // The loopback address listened on ("127.a.b.c"), empty before start.
  const std::string& address() const { return address_; }
  const std::string& token() const { return token_; }
  std::string origin() const;  // "http://<address>:<port>"

  // A further user whose connections are served (the browser's account). Connections are served
  // only for this process's own user and the users allowed here; any other account's end
  // unanswered as soon as they are accepted, before they wait for a worker.
  void allowPeerUser(uid_t uid);
  // Folders whose files may be served (absolute, resolved); false for anything else.
  bool addRoot(const std::string& folder);
  // A root whose files are served to GET and HEAD without the token cookie: for content that runs in
  // a sandboxed frame of its own origin, whose requests the browser sends without the cookie. The
  // Host check stays; the bridge and every other root still need the token.
  bool addPublicRoot(const std::string& folder);
  // The URL of an absolute file path, percent-encoded.
  std::string urlForPath(const std::string& path) const;

  // Bridge endpoints of one view.
  void registerView(const std::string& viewId, ViewHandlers handlers);
  void unregisterView(const std::string& viewId);
  // Queues a native message for the view's current document; false for an unknown view or a full queue.
  // With `receipt`, it gets the message's number (never 0), and the page reports back once it has
  // handed the message to its native-message function (ViewHandlers::handled).
  bool postToView(const std::string& viewId, const std::string& name, const std::string& data,
                  uint64_t* receipt = nullptr);
  // Whether the view's current document has its stream open.
  bool streamOpen(const std::string& viewId);

 private:
  struct ViewState;
  std::shared_ptr<ViewState> findView(const std::string& viewId);
  bool resolveFile(const std::string& target, std::string* file, bool publicOnly = false) const;
  bool addRootTo(const std::string& folder, bool isPublic);
  // Waits (kListenWait at most) until the server's loop has begun.
  bool waitUntilListening();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string address_;
  std::string token_;
  mutable std::mutex mutex_;
  std::vector<std::string> roots_;
  std::vector<std::string> publicRoots_;
  std::map<std::string, std::shared_ptr<ViewState>> views_;
  std::vector<uid_t> peerUsers_;  // under mutex_
  std::atomic<bool> stopping_{false};
};

// Decodes %XX once; false for a malformed escape, an encoded "/" or NUL, or a decoded NUL.
bool DecodePathOnce(const std::string& raw, std::string* decoded);

}  // namespace kivo::webview
