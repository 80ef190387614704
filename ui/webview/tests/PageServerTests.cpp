// The page server on its own, spoken to byte for byte: the peer checks, the path rules, the body
// limits, the budget and deadline of a request and the event stream.
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/FifoWatchdog.h"
#include "support/OpenDescriptors.h"
#include "support/WebViewTestSupport.h"
#include "PeerSocket.h"
#include "webview/PageServer.h"

using namespace kivo::webview;
using namespace kivo::webview::test;

namespace {

// A blocking connection to address:port; -1 when none could be made.
int ConnectTo(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
                  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// A client that sends a request that never ends ("GET /aaaa..."), one byte a second from its first,
// until the server ends the connection or it has sent kBound bytes and gives up on its own.
class Dripper {
 public:
  static constexpr int kBound = 3 * static_cast<int>(kRequestDeadline.count());

  Dripper(const std::string& address, int port) : fd_(ConnectTo(address, port)) {
    thread_ = std::thread([this] { drip(); });
  }
  ~Dripper() {
    quit_ = true;
    thread_.join();
  }
  Dripper(const Dripper&) = delete;
  Dripper& operator=(const Dripper&) = delete;

  int sent() const { return sent_; }
  bool closedByServer() const { return closedByServer_; }
  bool gaveUp() const { return gaveUp_; }
  bool finished() const { return closedByServer_ || gaveUp_; }
  // Waits until the dripper is done (or told to quit); false when it is still dripping after its bound.
  bool waitUntilFinished() {
    for (int i = 0; i < (kBound + 10) * 20 && !finished(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return finished();
  }

 private:
  void drip() {
    if (fd_ < 0) return;
    const std::string request = "GET /";
    for (int i = 0; !quit_ && !closedByServer_; ++i) {
      if (i == kBound) {
        gaveUp_ = true;  // before the close: the server sees the end only after this is set
        break;
      }
      const char byte = i < static_cast<int>(request.size()) ? request[static_cast<size_t>(i)] : 'a';
      if (::send(fd_, &byte, 1, MSG_NOSIGNAL) != 1) {
        closedByServer_ = true;
        break;
      }
      ++sent_;
      // A second until the next byte, watching for the server's end of the connection meanwhile.
      const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!quit_ && !closedByServer_ && std::chrono::steady_clock::now() < next) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
          closedByServer_ = true;
      }
    }
    ::close(fd_);
  }

  int fd_;
  std::thread thread_;
  std::atomic<bool> quit_{false}, closedByServer_{false}, gaveUp_{false};
  std::atomic<int> sent_{0};
};

bool Eventually(const std::function<bool()>& done) {
  for (const auto deadline = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The largest receive buffer the kernel may give a TCP socket.
size_t MaxReceiveBuffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_rmem");
  size_t low = 0, initial = 0, most = 0;
  if (in >> low >> initial >> most) return most;
  return 32 * 1024 * 1024;
}

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    port = server.port();
    root = dir.path() + "/root";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    dir.write("root/page.html", "<p>hello</p>");
    dir.write("secret.txt", "outside");
    ASSERT_EQ(::symlink((dir.path() + "/secret.txt").c_str(), (root + "/out.txt").c_str()), 0);
    ASSERT_TRUE(server.addRoot(root));
    PageServer::ViewHandlers h;
    h.message = [this](const std::string& n, const std::string& d) {
      std::lock_guard<std::mutex> l(m);
      messages.push_back(n + "|" + d);
    };
    h.log = [this](int level, const std::string& t) {
      std::lock_guard<std::mutex> l(m);
      logs.push_back(std::to_string(level) + "|" + t);
    };
    h.handled = [this](uint64_t receipt) {
      std::lock_guard<std::mutex> l(m);
      handled.push_back(receipt);
    };
    server.registerView("v1", h);
  }

  std::string host() const { return server.address() + ":" + std::to_string(port); }
  std::string cookie() const { return std::string(kTokenCookie) + "=" + server.token(); }
  std::string get(const std::string& target, const std::string& extra = "") {
    return RawHttp(server.address(), port, "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " +
                             cookie() + "\r\n" + extra + "Connection: close\r\n\r\n");
  }
  std::string post(const std::string& target, const std::string& body,
                   const std::string& originHeader) {
    return RawHttp(server.address(), port, "POST " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " +
                             cookie() + "\r\n" + originHeader +
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  std::string origin() const { return "Origin: " + server.origin() + "\r\n"; }

  ScratchDir dir;
  PageServer server;
  int port = 0;
  std::string root;
  std::mutex m;
  std::vector<std::string> messages, logs;
  std::vector<uint64_t> handled;
};

TEST_F(PageServerTest, RefusesRequestsWithoutTokenHostOrOrigin) {
  const std::string file = root + "/page.html";
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"all present", "GET " + file + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() +
                          "\r\nConnection: close\r\n\r\n", 200},
      {"no cookie", "GET " + file + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n",
       403},
      {"wrong token", "GET " + file + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " +
                          kTokenCookie + "=" + std::string(32, '0') + "\r\nConnection: close\r\n\r\n",
       403},
      {"foreign host", "GET " + file + " HTTP/1.1\r\nHost: kskt-pages.test:" + std::to_string(port) +
                           "\r\nCookie: " + cookie() + "\r\nConnection: close\r\n\r\n", 403},
      {"localhost name", "GET " + file + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                             "\r\nCookie: " + cookie() + "\r\nConnection: close\r\n\r\n", 403},
      {"the usual loopback address", "GET " + file + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                         "\r\nCookie: " + cookie() + "\r\nConnection: close\r\n\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string resp = RawHttp(server.address(), port, c.request);
    EXPECT_EQ(StatusOf(resp), c.status);
    EXPECT_EQ(resp.find("Access-Control-Allow"), std::string::npos);
  }
  // POSTs need the server's own origin too.
  const std::string body = R"({"name":"cancelClicked","data":""})";
  EXPECT_EQ(StatusOf(post("/__kivo/bridge/v1/message", body, "Origin: http://kskt-evil.test\r\n")), 403);
  EXPECT_EQ(StatusOf(post("/__kivo/bridge/v1/message", body, "")), 403);
  EXPECT_EQ(StatusOf(post("/__kivo/bridge/v1/message", body, origin())), 204);
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(messages, std::vector<std::string>{"cancelClicked|"});
}

// The server has a loopback address of its own, so that its token cookie goes to it alone: not
// 127.0.0.1, where the other local services listen, and not the same for two servers.
TEST_F(PageServerTest, ListensOnALoopbackAddressOfItsOwn) {
  const std::string& address = server.address();
  unsigned a = 0, b = 0, c = 0, d = 0;
  char rest = 0;
  ASSERT_EQ(std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest), 4) << address;
  EXPECT_EQ(a, 127u);
  EXPECT_NE(b, 0u) << address;
  EXPECT_LT(c, 256u);
  EXPECT_GT(d, 0u);
  EXPECT_LT(d, 255u);
  EXPECT_EQ(server.origin(), "http://" + address + ":" + std::to_string(port));
  EXPECT_EQ(server.urlForPath("/p q"), server.origin() + "/p%20q");
  // Nothing of it answers on 127.0.0.1.
  EXPECT_EQ(RawHttp("127.0.0.1", port, "GET " + root + "/page.html HTTP/1.1\r\nHost: 127.0.0.1:" +
                                           std::to_string(port) + "\r\nCookie: " + cookie() +
                                           "\r\nConnection: close\r\n\r\n")
                .find("<p>hello</p>"),
            std::string::npos);
  PageServer second;
  ASSERT_TRUE(second.start());
  EXPECT_NE(second.address(), address);  // 2^23 addresses: the same twice is all but impossible
}

TEST_F(PageServerTest, ServesOnlyFilesInsideRegisteredRoots) {
  EXPECT_NE(get(root + "/page.html").find("<p>hello</p>"), std::string::npos);
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {root + "/page.html", 200},
      {root + "/page.html?x=1", 200},
      {root + "/../secret.txt", 404},
      {root + "/%2e%2e/secret.txt", 404},
      {root + "/%2E%2E%2Fsecret.txt", 404},
      {root + "%2Fpage.html", 404},
      {root + "/page.html%00.png", 404},
      {root + "/out.txt", 404},        // a link leaving the root
      {dir.path() + "/secret.txt", 404},  // not under a root
      {root, 404},                     // a folder
      {root + "/missing.html", 404},
      {"/etc/passwd", 404},
      {root + "/%zz", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(StatusOf(get(c.target)), c.status);
  }
  std::string head = RawHttp(server.address(), port, "HEAD " + root + "/page.html HTTP/1.1\r\nHost: " + host() +
                                       "\r\nCookie: " + cookie() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(head), 200);
  std::string put = RawHttp(server.address(), port, "PUT " + root + "/page.html HTTP/1.1\r\nHost: " + host() +
                                      "\r\nCookie: " + cookie() +
                                      "\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
  EXPECT_NE(StatusOf(put), 200);
  EXPECT_FALSE(server.addRoot("relative/dir"));
  EXPECT_FALSE(server.addRoot("/"));
}

TEST_F(PageServerTest, PublicRootServesItsFilesWithoutTokenButNothingElse) {
  ASSERT_EQ(::mkdir((root + "/carousel").c_str(), 0700), 0);
  dir.write("root/carousel/slide.png", "slide");
  ASSERT_EQ(::symlink((root + "/page.html").c_str(), (root + "/carousel/page.html").c_str()), 0);
  ASSERT_TRUE(server.addPublicRoot(root + "/carousel"));
  auto noToken = [&](const std::string& method, const std::string& target, const std::string& extra = "") {
    return StatusOf(RawHttp(server.address(), port, method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra +
                                      "Content-Length: 0\r\nConnection: close\r\n\r\n"));
  };
  struct Case {
    const char* what;
    std::string method, target, extra;
    int status;
  } cases[] = {
      {"public file", "GET", root + "/carousel/slide.png", "", 200},
      {"public file, head", "HEAD", root + "/carousel/slide.png", "", 200},
      {"link from the public root into the private one", "GET", root + "/carousel/page.html", "", 403},
      {"private root", "GET", root + "/page.html", "", 403},
      {"escape by dots", "GET", root + "/carousel/../page.html", "", 403},
      {"post to a public file", "POST", root + "/carousel/slide.png", "Origin: null\r\n", 403},
      {"bridge", "POST", "/__kivo/bridge/v1/message", "Origin: null\r\n", 403},
      {"foreign host", "GET", root + "/carousel/slide.png", "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "foreign host") {
      EXPECT_EQ(StatusOf(RawHttp(server.address(), port, "GET " + c.target + " HTTP/1.1\r\nHost: kskt.test:" + std::to_string(port) +
                                           "\r\nConnection: close\r\n\r\n")),
                c.status);
      continue;
    }
    EXPECT_EQ(noToken(c.method, c.target, c.extra), c.status);
  }
  // With the token the link is an ordinary file of the private root.
  EXPECT_EQ(StatusOf(get(root + "/carousel/page.html")), 200);
}

// A FIFO in a served root (the public one is open to any local user's requests) is no file to
// serve: it is refused at once, without a worker waiting for a writer, with or without the token.
TEST_F(PageServerTest, AFifoInAServedRootIsRefusedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkdir((root + "/carousel").c_str(), 0700), 0);
  dir.write("root/carousel/index.html", "<p>slides</p>");
  const std::string fifo = root + "/carousel/slide.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(server.addPublicRoot(root + "/carousel"));
  // Each request may wait longer than the watchdog, which then releases the worker.
  auto status = [&](const std::string& target, bool token) {
    return StatusOf(RawHttp(server.address(), port,
                            "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
                                (token ? "Cookie: " + cookie() + "\r\n" : std::string()) +
                                "Connection: close\r\n\r\n",
                            60000));
  };
  int withoutToken = 0, withToken = 0;
  EXPECT_TRUE(kivo::test::EndsWithoutAWriter(fifo, [&] {
    withoutToken = status(fifo, false);
    withToken = status(fifo, true);
  })) << "a worker waited on the FIFO";
  EXPECT_EQ(withoutToken, 404);
  EXPECT_EQ(withToken, 404);
  EXPECT_EQ(status(root + "/carousel/index.html", false), 200);
}

TEST_F(PageServerTest, RefusesBadBridgeBodiesWithoutHarm) {
  struct Case {
    const char* what;
    std::string target, body;
    int status;
  } cases[] = {
      {"not JSON", "/__kivo/bridge/v1/message", "name=a", 400},
      {"array", "/__kivo/bridge/v1/message", "[1,2]", 400},
      {"no data", "/__kivo/bridge/v1/message", R"({"name":"a"})", 400},
      {"number data", "/__kivo/bridge/v1/message", R"({"name":"a","data":5})", 400},
      {"nested past the reader's limit", "/__kivo/bridge/v1/message",
       R"({"name":"a","data":)" + std::string(5000, '[') + std::string(5000, ']') + "}", 400},
      {"unknown log", "/__kivo/bridge/v1/log", R"({"fn":"logAll","text":"x"})", 400},
      {"report without a number", "/__kivo/bridge/v1/handled", R"({"id":"1"})", 400},
      {"report of message 0", "/__kivo/bridge/v1/handled", R"({"id":0})", 400},
      {"report of a message never sent", "/__kivo/bridge/v1/handled", R"({"id":1})", 400},
      {"unknown kind", "/__kivo/bridge/v1/other", R"({"name":"a","data":""})", 404},
      {"unknown view", "/__kivo/bridge/v2/message", R"({"name":"a","data":""})", 404},
      {"over 1 MiB", "/__kivo/bridge/v1/message",
       R"({"name":"a","data":")" + std::string(kMaxBodyBytes, 'x') + "\"}", 413},
      {"log", "/__kivo/bridge/v1/log", R"({"fn":"logWarn","text":"50% done\nnext"})", 204},
      {"message", "/__kivo/bridge/v1/message", R"({"name":"documentReady","data":"{}"})", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StatusOf(post(c.target, c.body, origin())), c.status);
  }
  std::string chunked = RawHttp(
      server.address(), port, "POST /__kivo/bridge/v1/message HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() +
                "\r\n" + origin() +
                "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(StatusOf(chunked), 411);
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(messages, std::vector<std::string>{"documentReady|{}"});
  EXPECT_EQ(logs, std::vector<std::string>{"40|50% done\nnext"});
  EXPECT_TRUE(handled.empty());
}

// A message posted with a receipt asks the page to report it (a third member, true) and gets its
// number; the page's report of a message that was sent reaches the view's handler.
TEST_F(PageServerTest, AMessageWithAReceiptAsksThePageToReportIt) {
  uint64_t receipt = 0;
  ASSERT_TRUE(server.postToView("v1", "plain", ""));
  ASSERT_TRUE(server.postToView("v1", "asked", "1", &receipt));
  EXPECT_EQ(receipt, 2u);
  StreamingHttp stream(server.address(), port,
                       "GET /__kivo/bridge/v1/events HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() +
                           "\r\nAccept: text/event-stream\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(stream.readUntil("id: 2\ndata: [\"asked\",\"1\",true]\n\n")) << stream.received();
  EXPECT_NE(stream.received().find("id: 1\ndata: [\"plain\",\"\"]\n\n"), std::string::npos) << stream.received();
  EXPECT_EQ(StatusOf(post("/__kivo/bridge/v1/handled", R"({"id":2})", origin())), 204);
  EXPECT_EQ(StatusOf(post("/__kivo/bridge/v1/handled", R"({"id":3})", origin())), 400) << "never sent";
  server.unregisterView("v1");
  EXPECT_TRUE(stream.readToEnd());
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(handled, std::vector<uint64_t>{2});
}

TEST_F(PageServerTest, StreamDeliversQueuedMessagesInOrderWithIds) {
  EXPECT_FALSE(server.postToView("nope", "a", "1"));
  ASSERT_TRUE(server.postToView("v1", "first", "1"));
  ASSERT_TRUE(server.postToView("v1", "second", "line\nbreak \"q\""));
  // The queued two arrive as soon as the stream opens; a third is posted while it is open, and the
  // view's end closes it.
  StreamingHttp stream(server.address(), port,
                       "GET /__kivo/bridge/v1/events HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() +
                           "\r\nAccept: text/event-stream\r\nConnection: close\r\n\r\n");
  const std::string first = "id: 1\ndata: [\"first\",\"1\"]\n\n";
  const std::string second = "id: 2\ndata: [\"second\",\"line\\nbreak \\\"q\\\"\"]\n\n";
  const std::string third = "id: 3\ndata: [\"third\",\"\"]\n\n";
  ASSERT_TRUE(stream.readUntil(second)) << stream.received();
  EXPECT_TRUE(server.streamOpen("v1"));
  EXPECT_EQ(stream.received().find("id: 3"), std::string::npos);
  ASSERT_TRUE(server.postToView("v1", "third", ""));
  ASSERT_TRUE(stream.readUntil(third)) << stream.received();
  server.unregisterView("v1");  // ends the stream
  EXPECT_TRUE(stream.readToEnd()) << stream.received();
  const std::string& resp = stream.received();
  EXPECT_EQ(StatusOf(resp), 200);
  size_t a = resp.find(first);
  size_t b = resp.find(second);
  size_t c = resp.find(third);
  ASSERT_NE(a, std::string::npos) << resp;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

// A page whose stream broke (the browser's Stop ends every load of the page, its event stream too)
// opens it again after the last message it has, and gets again what it may have missed: a message
// the server wrote into the broken stream is not lost. The server sees a stream's client go before
// it writes another message into it. A page's new document begins after what was written before,
// and a page that asks for long past messages gets the last kMaxReplayedMessages.
TEST_F(PageServerTest, AStreamOpenedAgainBeginsAfterTheLastMessageThePageHas) {
  const auto open = [&](const std::string& query, const std::string& header = "") {
    return std::make_unique<StreamingHttp>(server.address(), port,
                                           "GET /__kivo/bridge/v1/events" + query + " HTTP/1.1\r\nHost: " + host() +
                                               "\r\nCookie: " + cookie() + "\r\nAccept: text/event-stream\r\n" +
                                               header + "Connection: close\r\n\r\n");
  };
  const auto message = [](int id) {
    return "id: " + std::to_string(id) + "\ndata: [\"m" + std::to_string(id) + "\",\"\"]\n\n";
  };
  const auto start = [](int after) {
    return "id: " + std::to_string(after) + "\nevent: kivo-start\ndata: " + std::to_string(after) + "\n\n";
  };
  const auto post = [&](int id) { return server.postToView("v1", "m" + std::to_string(id), ""); };
  ASSERT_TRUE(post(1));
  ASSERT_TRUE(post(2));
  {
    auto first = open("");
    ASSERT_TRUE(first->readUntil(message(2))) << first->received();
    EXPECT_LT(first->received().find(start(0)), first->received().find(message(1))) << first->received();
  }
  // The page went, without a message after its close: the stream is known to be closed.
  ASSERT_TRUE(Eventually([&] { return !server.streamOpen("v1"); })) << "a stream whose client went still counts as open";
  ASSERT_TRUE(post(3));

  struct Case {
    const char* what;
    std::string query, header;
    std::string begins;               // the start event
    std::vector<int> gets;            // the messages it has at once
  };
  // Each case posts one message once its stream has begun: the messages so far are 1 to 3, then
  // one more per case.
  const std::vector<Case> cases = {
      {"the page's stream again, after the first message", "?after=1", "", start(1), {2, 3}},
      {"the browser's own reconnection, after the fourth", "", "Last-Event-ID: 4\r\n", start(4), {}},
      {"a new document of the view", "", "", start(5), {}},
      {"a number past the last message", "?after=99", "", start(6), {}},
      {"a number that is none", "?after=-1", "", start(7), {}},
  };
  int next = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = open(c.query, c.header);
    ASSERT_TRUE(stream->readUntil(c.begins)) << stream->received();
    for (int id : c.gets) EXPECT_TRUE(stream->readUntil(message(id))) << stream->received();
    // What comes next arrives once, after what it had at once.
    ASSERT_TRUE(post(next));
    ASSERT_TRUE(stream->readUntil(message(next))) << stream->received();
    const std::string& got = stream->received();
    for (int id = 1; id < next; ++id) {
      const bool wanted = std::find(c.gets.begin(), c.gets.end(), id) != c.gets.end();
      EXPECT_EQ(got.find(message(id)) != std::string::npos, wanted) << id << "\n" << got;
    }
    ++next;
  }

  // Long past messages: the last kMaxReplayedMessages written are kept for a page that asks.
  auto stream = open("");
  const int last = next + static_cast<int>(kMaxReplayedMessages);
  for (int id = next; id <= last; ++id) ASSERT_TRUE(post(id));
  ASSERT_TRUE(stream->readUntil(message(last))) << stream->received().size();
  auto again = open("?after=0");
  ASSERT_TRUE(again->readUntil(message(last)));
  EXPECT_EQ(again->received().find(message(next)), std::string::npos);
  EXPECT_NE(again->received().find(message(next + 1)), std::string::npos);
}

// A refused request ends its connection: a client without the token never keeps one of the
// server's workers waiting for its next request.
TEST_F(PageServerTest, RefusalsCloseTheirConnection) {
  const std::string file = root + "/page.html";
  const std::string bridge = "/__kivo/bridge/v1/message";
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"no cookie", "GET " + file + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 403},
      {"foreign host", "GET " + file + " HTTP/1.1\r\nHost: kskt-pages.test\r\nCookie: " + cookie() +
                           "\r\n\r\n", 403},
      {"no origin", "POST " + bridge + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() +
                        "\r\nContent-Length: 0\r\n\r\n", 403},
      {"other method", "PUT " + file + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() +
                           "\r\nContent-Length: 0\r\n\r\n", 405},
      {"chunked body", "POST " + bridge + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() +
                           "\r\n" + origin() + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
      {"body too long", "POST " + bridge + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() +
                            "\r\n" + origin() + "Content-Length: " + std::to_string(kMaxBodyBytes + 1) +
                            "\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No "Connection: close" from the client: the server ends the connection of its own accord.
    StreamingHttp conn(server.address(), port, c.request);
    EXPECT_TRUE(conn.readToEnd()) << conn.received();
    EXPECT_EQ(StatusOf(conn.received()), c.status);
    EXPECT_NE(conn.received().find("Connection: close\r\n"), std::string::npos) << conn.received();
  }
  // An accepted request keeps its connection for the next one.
  StreamingHttp kept(server.address(), port,
                     "GET " + file + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() +
                         "\r\n\r\n");
  ASSERT_TRUE(kept.readUntil("<p>hello</p>")) << kept.received();
  EXPECT_EQ(kept.received().find("Connection: close"), std::string::npos) << kept.received();
}

// The library accepts connections without close-on-exec: the server's end of every connection is
// closed at exec all the same, so that no program this process starts holds the page's connection.
TEST_F(PageServerTest, AcceptedConnectionsAreClosedAtExec) {
  StreamingHttp kept(server.address(), port,
                     "GET " + root + "/page.html HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() + "\r\n\r\n");
  ASSERT_TRUE(kept.readUntil("<p>hello</p>")) << kept.received();
  const std::vector<int> accepted = kivo::test::ConnectedSockets(server.address(), port, true);
  ASSERT_FALSE(accepted.empty()) << "the kept connection is the server's still";
  for (int fd : accepted) EXPECT_TRUE(kivo::test::ClosedAtExec(fd)) << "descriptor " << fd;
}

// Many connections without the token that keep sending refused requests (another local user who
// found the port) do not take the workers from the page: its own request is still answered.
TEST_F(PageServerTest, RefusedClientsDoNotHoldTheWorkers) {
  constexpr int kHolders = 100;  // far more than the server's workers
  const std::string refused = "GET " + root + "/page.html HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  std::atomic<bool> done{false};
  std::atomic<bool> everyHolderSentTwice{false};
  std::thread holders([&] {
    auto connectOne = [&]() {
      // Nothing waits: a connection not yet made sends at the next round.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, server.address().c_str(), &addr.sin_addr);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
          errno != EINPROGRESS) {
        ::close(fd);
        return -1;
      }
      return fd;
    };
    std::vector<int> fds(kHolders, -1), sent(kHolders, 0);
    while (!done) {
      // Every second one refused request on every connection, and a new connection for every one
      // the server ended.
      for (int i = 0; i < kHolders; ++i) {
        if (fds[i] < 0) fds[i] = connectOne();
        if (fds[i] >= 0 && ::send(fds[i], refused.data(), refused.size(), MSG_NOSIGNAL) > 0) ++sent[i];
      }
      for (int i = 0; i < 20 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int& fd : fds) {
          if (fd < 0) continue;
          char buf[4096];
          ssize_t n;
          while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
          }
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(fd);
            fd = -1;
          }
        }
      }
      everyHolderSentTwice = std::all_of(sent.begin(), sent.end(), [](int n) { return n >= 2; });
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  });
  // The page's request comes once every holder has sent twice.
  for (int i = 0; i < 1200 && !everyHolderSentTwice; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(everyHolderSentTwice);
  const std::string answer = RawHttp(server.address(), port,
                                     "GET " + root + "/page.html HTTP/1.1\r\nHost: " + host() +
                                         "\r\nCookie: " + cookie() + "\r\nConnection: close\r\n\r\n",
                                     10000);
  done = true;
  holders.join();
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("<p>hello</p>"), std::string::npos);
}

// Another local account that knows the port and even the token gets nothing: its connections end
// unanswered before they wait for a worker; our own user's and the allowed account's are served.
TEST_F(PageServerTest, ConnectionsOfOtherAccountsEndUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  const std::string request = "GET " + root + "/page.html HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() +
                              "\r\nConnection: close\r\n\r\n";
  // The answer to a connection made as `uid` (its first bytes; "" when it ended unanswered).
  auto askAs = [&](uid_t uid) { return RequestAsUser(uid, server.address(), port, request); };
  EXPECT_EQ(askAs(4271), "") << "an account that is not allowed was answered";
  EXPECT_EQ(StatusOf(askAs(0)), 200) << "our own user";
  server.allowPeerUser(4271);
  EXPECT_EQ(StatusOf(askAs(4271)), 200) << "the allowed account";
  EXPECT_EQ(askAs(4272), "") << "an account that is not allowed was answered";
}

namespace {

// Both ends of a loopback connection: the client's socket and the one accepted for it.
struct LoopbackPair {
  int client = -1, accepted = -1;
  ~LoopbackPair() {
    if (client >= 0) ::close(client);
    if (accepted >= 0) ::close(accepted);
  }
};

// Connects a client socket of `clientFamily` to a listener of its own on `listenAddress` and accepts
// it; false when that cannot be made here (no IPv6).
bool Connect(LoopbackPair& pair, const std::string& listenAddress, int clientFamily) {
  const bool v6 = listenAddress.find(':') != std::string::npos;
  const int listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_storage at{};
  socklen_t atLength = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&at);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, listenAddress.c_str(), &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&at);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, listenAddress.c_str(), &a->sin_addr);
  }
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&at), atLength) == 0 && ::listen(listener, 4) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &atLength) == 0;
  if (ok && clientFamily == AF_INET6 && !v6) {
    // The IPv4 listener reached through an IPv4 address mapped to IPv6.
    const auto* a = reinterpret_cast<const sockaddr_in*>(&at);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = a->sin_port;
    mapped.sin6_addr.s6_addr[10] = mapped.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&mapped.sin6_addr.s6_addr[12], &a->sin_addr, 4);
    std::memcpy(&at, &mapped, sizeof mapped);
    atLength = sizeof mapped;
  }
  pair.client = ok ? ::socket(clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = pair.client >= 0 && ::connect(pair.client, reinterpret_cast<sockaddr*>(&at), atLength) == 0;
  if (ok) pair.accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return ok && pair.accepted >= 0;
}

}  // namespace

// The owner check of an accepted connection asks about the peer's own socket: it has a user only
// while that socket is established and held by a process. Once the client has closed its end, the
// kernel keeps its socket for a while without an owner (shown as root's), which must never pass for
// a user, for IPv4, IPv6 and IPv4 mapped to IPv6 alike.
TEST(PageServerPeers, OnlyAnEstablishedPeerStillHeldHasAUser) {
  const struct {
    const char* name;
    std::string listenAddress;
    int clientFamily;
  } cases[] = {
      {"IPv4", "127.0.0.1", AF_INET},
      {"IPv4 mapped to IPv6", "127.0.0.1", AF_INET6},
      {"IPv6", "::1", AF_INET6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair;
    if (!Connect(pair, c.listenAddress, c.clientFamily)) {
      EXPECT_NE(c.clientFamily, AF_INET) << "no IPv4 loopback connection";
      continue;  // no IPv6 here
    }
    EXPECT_EQ(ConnectedPeerUser(pair.accepted), std::optional<uid_t>(::geteuid()));
    // The client sends a request and closes at once; we see its end before we ask.
    ASSERT_EQ(::send(pair.client, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);
    ::close(pair.client);
    pair.client = -1;
    pollfd pfd{pair.accepted, POLLIN, 0};
    char buf[64];
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    EXPECT_EQ(::recv(pair.accepted, buf, sizeof buf, 0), 18);
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    ASSERT_EQ(::recv(pair.accepted, buf, sizeof buf, 0), 0) << "the client's end did not arrive";
    EXPECT_EQ(ConnectedPeerUser(pair.accepted), std::nullopt) << "a closed peer passed for a user";
  }
}

// As root, whose user such a closed socket seems to have: a client of another account has that
// account's user while it is connected, and none once it has closed its end.
TEST(PageServerPeers, ClosedPeerOfAnotherAccountPassesNotForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  LoopbackPair pair;
  // A listener of ours and a client made by a child that has become another account.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t atLength = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &atLength), 0);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(4273, 4273, 4273) != 0 || ::setresuid(4273, 4273, 4273) != 0)
      ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(3);
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(4);  // closes when told
    ::close(fd);
    ::_exit(0);
  }
  ::close(go[0]);
  pair.accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(pair.accepted, 0);
  EXPECT_EQ(ConnectedPeerUser(pair.accepted), std::optional<uid_t>(4273));
  EXPECT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  pollfd pfd{pair.accepted, POLLIN, 0};
  char buf[8];
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  ASSERT_EQ(::recv(pair.accepted, buf, sizeof buf, 0), 0) << "the client's end did not arrive";
  const auto user = ConnectedPeerUser(pair.accepted);
  EXPECT_EQ(user, std::nullopt) << "the closed socket of another account passed for user " << user.value_or(-1);
}

// Connections that arrive faster than the listening thread takes them wait in the listener's
// queue: it is as long as the system allows, not the library's five.
TEST_F(PageServerTest, ManyConnectionsMayWaitToBeAccepted) {
  sockaddr_in self{}, any{};
  self.sin_family = any.sin_family = AF_INET;
  self.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::inet_pton(AF_INET, server.address().c_str(), &self.sin_addr), 1);
  const auto listener = QueryTcpSocket(reinterpret_cast<sockaddr*>(&self), reinterpret_cast<sockaddr*>(&any));
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->state, TCP_LISTEN);
  unsigned most = SOMAXCONN;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  if (unsigned limit = 0; in >> limit) most = std::min(most, limit);
  EXPECT_EQ(listener->sendQueue, most);
}

// A request line or header that never ends, sent as fast as the server takes it, is cut once the
// request has passed its budget (its line and headers plus the largest body): the connection ends
// long before the client has sent it all, and no more reached the server than the budget and what
// the two sockets' buffers hold. The largest request accepted still goes through.
TEST_F(PageServerTest, EndlessRequestIsCutAtItsBudget) {
  const std::string file = root + "/page.html";
  struct Case {
    const char* what;
    std::string head, filler;
  } cases[] = {
      {"request line", "GET /", "A"},
      {"header line", "GET " + file + " HTTP/1.1\r\nHost: " + host() + "\r\nX-Filler: ", "A"},
      {"endless headers", "GET " + file + " HTTP/1.1\r\nHost: " + host() + "\r\n", "X-Filler: a\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ConnectTo(server.address(), port);
    ASSERT_GE(fd, 0);
    int sendBuffer = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    socklen_t len = sizeof sendBuffer;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &len);
    timeval guard{10, 0};  // a server that neither reads nor closes fails the case, not the run
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    const size_t limit = kMaxRequestHeadBytes + kMaxBodyBytes + static_cast<size_t>(sendBuffer) + MaxReceiveBuffer();
    const size_t total = limit + 4 * 1024 * 1024;
    std::string piece;
    while (piece.size() < 64 * 1024) piece += c.filler;

    bool cut = false;
    size_t sent = 0, offset = 0;  // offset: where in the piece the stream goes on
    const std::string* data = &c.head;
    while (sent < total) {
      const ssize_t n = ::send(fd, data->data() + offset, data->size() - offset, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        cut = n < 0 && (errno == EPIPE || errno == ECONNRESET);
        break;
      }
      sent += static_cast<size_t>(n);
      offset += static_cast<size_t>(n);
      if (offset == data->size()) {
        data = &piece;
        offset = 0;
      }
    }
    ::close(fd);
    EXPECT_TRUE(cut) << "sent " << sent << " bytes";
    EXPECT_LE(sent, limit);
  }

  // Long headers and a body of the largest size accepted are no endless request.
  std::string padding;
  for (int i = 0; i < 7; ++i) padding += "X-Padding-" + std::to_string(i) + ": " + std::string(7000, 'p') + "\r\n";
  const std::string prefix = R"({"name":"big","data":")";
  const std::string body = prefix + std::string(kMaxBodyBytes - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kMaxBodyBytes);
  EXPECT_EQ(StatusOf(post("/__kivo/bridge/v1/message", body, origin() + padding)), 204);
  EXPECT_EQ(StatusOf(get(file)), 200);
  std::lock_guard<std::mutex> l(m);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), std::string("big|").size() + kMaxBodyBytes - prefix.size() - 2);
}

// A request that arrives one byte a second, each within the read time-out, ends at its deadline: the
// server closes the connection while the client would go on dripping, and answers others as before.
TEST_F(PageServerTest, DrippedRequestEndsAtItsDeadline) {
  Dripper dripper(server.address(), port);
  ASSERT_TRUE(dripper.waitUntilFinished());
  EXPECT_TRUE(dripper.closedByServer());
  EXPECT_FALSE(dripper.gaveUp()) << "sent " << dripper.sent() << " bytes";
  EXPECT_EQ(StatusOf(get(root + "/page.html")), 200);
}

// The stop waits for the workers: it returns while a client is still dripping its request, not only
// once that client gives up.
TEST_F(PageServerTest, StopEndsWhileAClientStillDrips) {
  Dripper dripper(server.address(), port);
  for (int i = 0; i < 200 && dripper.sent() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(dripper.sent(), 2);
  server.stop();
  EXPECT_FALSE(dripper.gaveUp()) << "sent " << dripper.sent() << " bytes";
  EXPECT_TRUE(dripper.waitUntilFinished());
}

// The event stream is one long response: it outlives the server's read and keep-alive time-outs and
// the request deadline, which bound only the wait for a request and its arrival.
TEST_F(PageServerTest, StreamOutlivesTheRequestTimeouts) {
  StreamingHttp stream(server.address(), port,
                       "GET /__kivo/bridge/v1/events HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() +
                           "\r\nAccept: text/event-stream\r\n\r\n");
  ASSERT_TRUE(stream.readUntil("event: kivo-start\ndata: 0\n\n")) << stream.received();
  std::this_thread::sleep_for(std::max({kRequestReadTimeout, kKeepAliveTimeout, kRequestDeadline}) +
                              std::chrono::seconds(1));
  EXPECT_TRUE(server.streamOpen("v1"));
  ASSERT_TRUE(server.postToView("v1", "late", "1"));
  EXPECT_TRUE(stream.readUntil("data: [\"late\",\"1\"]\n\n")) << stream.received();
}

// A server stopped at once after its start (a browser that would not start) ends: its loop may not
// have begun yet when the stop comes.
TEST(PageServerLifetime, StopRightAfterStartEnds) {
  for (int i = 0; i < 50; ++i) {
    PageServer server;
    ASSERT_TRUE(server.start());
    server.stop();
    EXPECT_TRUE(RawHttp(server.address(), server.port(), "GET / HTTP/1.1\r\n\r\n", 1000).empty());
  }
}

TEST(PageServerPaths, DecodeOnce) {
  struct Case {
    const char* raw;
    bool ok;
    const char* decoded;
  } cases[] = {
      {"/a%20b", true, "/a b"}, {"/a%252e", true, "/a%2e"}, {"/a%2fb", false, ""},
      {"/a%00", false, ""},     {"/a%4", false, ""},        {"/a%g0", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string out;
    EXPECT_EQ(DecodePathOnce(c.raw, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.decoded);
    }
  }
}

}  // namespace
