// HTTPConnector against real loopback servers (plain, TLS with a test CA, and an authenticating
// proxy). Every server binds 127.0.0.1 on a free port and is stopped by its test.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <thread>

#include "KivoUtils/HTTPConnector.h"
#include "KivoUtils/LogEntry.h"
#include "http/HTTPInternal.h"
#include "support/LoopbackServer.h"
#include "support/Sandbox.h"
#include "support/OpenDescriptors.h"
#include "support/TestPki.h"

using KivoUtils::HTTPConnector;
using KivoUtils::HTTPRequest;
using kivo::test::LoopbackServer;
using Headers = std::map<std::string, std::string>;

namespace {

std::mutex gLogMutex;
std::vector<std::string> gLogLines;

int64_t CaptureLog(int32_t, const char*, const char* component, const char*, const char*,
                   const char* format, ...) {
  char buf[8192];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogLines.push_back(std::string(component) + ": " + buf);
  return 0;
}

std::string AllLogText() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  std::string all;
  for (const auto& l : gLogLines) all += l + "\n";
  return all;
}

std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class HTTPConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(gLogMutex);
      gLogLines.clear();
    }
    KivoUtils::SetLogger(reinterpret_cast<void*>(&CaptureLog), nullptr);
    // Never the runner's own proxy: loopback only.
    KivoUtils::http::SetProxyEnvironmentOverride(KivoUtils::http::ProxyEnvironment{});
    HTTPConnector::SetTrustedCAFile("");
  }
  void TearDown() override {
    KivoUtils::SetLogger(nullptr, nullptr);
    KivoUtils::http::SetProxyEnvironmentOverride(std::nullopt);
    HTTPConnector::SetTrustedCAFile("");
  }

  static HTTPRequest Get(const LoopbackServer& s, const std::string& path, int timeout = 10) {
    HTTPRequest r;
    r.url = s.origin();
    r.port = s.port();
    r.path = path;
    r.method = "GET";
    r.timeout = timeout;
    return r;
  }

  kivo::test::Sandbox sandbox_;
};

TEST_F(HTTPConnectorTest, EmptyUrlOrMethodIsRefusedWithoutExchangeLogLines) {
  for (auto [url, method] : {std::pair{"", "GET"}, std::pair{"http://127.0.0.1", ""}}) {
    HTTPConnector c;
    HTTPRequest r;
    r.url = url;
    r.method = method;
    Headers h;
    std::string body;
    EXPECT_EQ(c.sendHTTPRequest(r, &h, body), 4);
  }
  const std::string log = AllLogText();
  EXPECT_NE(log.find("Invalid arguments to SendHTTPRequest"), std::string::npos);
  EXPECT_EQ(log.find("Sending HTTP request message"), std::string::npos);
  EXPECT_EQ(log.find("Received HTTP response"), std::string::npos);
}

TEST_F(HTTPConnectorTest, GetSendsDefaultHeadersAndReturnsHeadersAndBody) {
  LoopbackServer s;
  s.setHandler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Answer", "42");
    res.set_content("hello", "text/plain");
  });
  ASSERT_TRUE(s.start());

  HTTPConnector c;
  HTTPRequest r = Get(s, "/a/b?x=1&y=%20z");
  Headers h;
  std::string body;
  EXPECT_EQ(c.sendHTTPRequest(r, &h, body), 0);
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(h["X-Answer"], "42");
  EXPECT_EQ(c.getHTTPResponseCode(), 200);
  EXPECT_EQ(c.getCancelPortGUID().size(), 36u);

  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/a/b?x=1&y=%20z");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Nimbrel");
  EXPECT_EQ(reqs[0].header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(reqs[0].header("Connection"), "close");
  EXPECT_EQ(reqs[0].headerCount("Accept-Encoding"), 0u);
  EXPECT_EQ(reqs[0].headerCount("Accept"), 0u);

  const std::string log = AllLogText();
  EXPECT_NE(log.find("Sending HTTP request message: Method: GET || URL: http://127.0.0.1:" +
                     std::to_string(s.port()) + "/a/b?x=***&y=*** || Timeout: 10 || Compression: false"),
            std::string::npos);
  EXPECT_NE(log.find("No default proxy present on machine"), std::string::npos);
  EXPECT_NE(log.find("Received HTTP response:\nURL = http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("Response code = 200"), std::string::npos);
}

// The connection's socket is closed at exec: a program started while a request runs never holds it.
TEST_F(HTTPConnectorTest, TheConnectionIsClosedAtExec) {
  LoopbackServer s;
  std::mutex mutex;
  std::vector<bool> closedAtExec;  // of every client socket connected to the server, while it answers
  s.setHandler([&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    for (int fd : kivo::test::ConnectedSockets("127.0.0.1", s.port(), false))
      closedAtExec.push_back(kivo::test::ClosedAtExec(fd));
    res.set_content("hello", "text/plain");
  });
  ASSERT_TRUE(s.start());
  HTTPConnector c;
  Headers h;
  std::string body;
  EXPECT_EQ(c.sendHTTPRequest(Get(s, "/"), &h, body), 0);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(closedAtExec, std::vector<bool>{true});
}

// A server that answers without end (or with more than any answer of the services) cannot make the
// client hold it all in memory: past the limit the request fails, and up to it the body is whole.
TEST_F(HTTPConnectorTest, BodiesPastTheLimitFailInsteadOfGrowingWithoutEnd) {
  LoopbackServer s;
  s.setHandler([](const httplib::Request& req, httplib::Response& res) {
    const size_t size = req.path == "/big" ? 40000 : 1000;
    res.set_content(std::string(size, 'x'), "application/octet-stream");
  });
  ASSERT_TRUE(s.start());
  HTTPConnector::SetMaxResponseBodyBytes(1000);
  struct Case {
    const char* path;
    int result;
    size_t body;
  } cases[] = {{"/exact", 0, 1000}, {"/big", 5, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    HTTPConnector c;
    Headers h;
    std::string body;
    EXPECT_EQ(c.sendHTTPRequest(Get(s, k.path), &h, body), k.result);
    EXPECT_EQ(body.size(), k.body);
  }
  HTTPConnector::SetMaxResponseBodyBytes(0);
  EXPECT_NE(AllLogText().find("Response message is larger than 1000 bytes"), std::string::npos);
}

// A small service answer has a small limit of its own: a 150 MB answer is refused after the limit,
// without being read to its end.
TEST_F(HTTPConnectorTest, ASmallAnswerLimitRefusesALargeAnswerWithoutReadingItAll) {
  constexpr size_t kServed = size_t{150} * 1000 * 1000;
  std::atomic<size_t> sent{0};
  LoopbackServer s;
  s.setHandler([&sent](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/small") {
      res.set_content(std::string(KivoUtils::kMaxSmallAnswerBytes, 's'), "application/xml");
      return;
    }
    auto chunk = std::make_shared<const std::string>(size_t{64} * 1024, 'x');
    res.set_chunked_content_provider("application/xml", [&sent, chunk](size_t offset, httplib::DataSink& sink) {
      if (offset >= kServed || !sink.is_writable()) return false;
      if (!sink.write(chunk->data(), chunk->size())) return false;
      sent.fetch_add(chunk->size());
      return true;
    });
  });
  ASSERT_TRUE(s.start());
  struct Case {
    const char* path;
    int result;
    size_t body;
  } cases[] = {{"/small", 0, KivoUtils::kMaxSmallAnswerBytes}, {"/huge", 5, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    HTTPRequest request = Get(s, k.path);
    request.maxResponseBytes = KivoUtils::kMaxSmallAnswerBytes;
    HTTPConnector c;
    Headers h;
    std::string body;
    EXPECT_EQ(c.sendHTTPRequest(request, &h, body), k.result);
    EXPECT_EQ(body.size(), k.body);
  }
  EXPECT_LT(sent.load(), kServed / 4) << "the refused answer was read far past its limit";
  EXPECT_NE(AllLogText().find("Response message is larger than 1048576 bytes"), std::string::npos);
}

// The status decides first: an error answer past the limit is that error (its body dropped); only
// an answer that is not an error is "too large". A gzip body counts by its unpacked size, within
// the request's limit or else the general one.
TEST_F(HTTPConnectorTest, StatusDecidesBeforeSizeAndGzipBodiesCountUnpacked) {
  constexpr size_t kLimit = 1000;
  LoopbackServer s;
  s.setHandler([](const httplib::Request& req, httplib::Response& res) {
    // "/<status>/<plain|gzip>/<unpacked size>"
    const size_t a = req.path.find('/', 1), b = req.path.find('/', a + 1);
    res.status = std::stoi(req.path.substr(1, a - 1));
    const bool gzip = req.path.substr(a + 1, b - a - 1) == "gzip";
    const std::string content(std::stoul(req.path.substr(b + 1)), 'z');
    if (gzip) res.set_header("Content-Encoding", "gzip");
    res.set_content(gzip ? Gzip(content) : content, "application/octet-stream");
  });
  ASSERT_TRUE(s.start());
  struct Case {
    std::string path;
    unsigned long long requestLimit;
    unsigned long long generalLimit;  // 0: the default
    int result;
    bool tooLarge;
    size_t body;
  } cases[] = {
      {"/200/plain/4000", kLimit, 0, 5, true, 0},
      {"/404/plain/4000", kLimit, 0, 404, false, 0},
      {"/503/plain/4000", kLimit, 0, 503, false, 0},
      {"/503/plain/10", kLimit, 0, 503, false, 10},
      {"/302/plain/4000", kLimit, 0, 5, true, 0},
      {"/200/gzip/1000", kLimit, 0, 0, false, 1000},
      {"/200/gzip/1001", kLimit, 0, 5, true, 0},
      {"/200/gzip/100000", kLimit, 0, 5, true, 0},
      {"/503/gzip/100000", kLimit, 0, 503, false, 0},
      {"/200/gzip/4000", 0, kLimit, 5, true, 0},
      {"/200/gzip/4000", 0, 0, 0, false, 4000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path + " limit " + std::to_string(k.requestLimit) + "/" + std::to_string(k.generalLimit));
    HTTPConnector::SetMaxResponseBodyBytes(k.generalLimit);
    HTTPRequest request = Get(s, k.path);
    request.maxResponseBytes = k.requestLimit;
    HTTPConnector c;
    Headers h;
    std::string body;
    EXPECT_EQ(c.sendHTTPRequest(request, &h, body), k.result);
    EXPECT_EQ(c.responseTooLarge(), k.tooLarge);
    EXPECT_EQ(c.getHTTPResponseCode(), std::stol(k.path.substr(1, 3)));
    EXPECT_EQ(body.size(), k.body);
  }
  HTTPConnector::SetMaxResponseBodyBytes(0);
}

TEST_F(HTTPConnectorTest, RequestHeadersReplaceDefaultsAndSecretsNeverReachTheLog) {
  LoopbackServer s;
  s.setHandler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=SERVERSECRET");
    res.set_content("ok", "text/plain");
  });
  ASSERT_TRUE(s.start());

  HTTPConnector c;
  HTTPRequest r = Get(s, "/");
  r.compression = true;
  r.headers = {{"User-Agent", "Agent/1"},
               {"Content-Type", "application/json"},
               {"aUthOrIzAtIoN", "Bearer TOKENSECRET"},
               {"Cookie", "id=COOKIESECRET"},
               {"Proxy-Authorization", "Basic PROXYSECRET"},
               {"Accept", "application/xml"},
               {"X-Empty", ""}};
  Headers h;
  std::string body;
  ASSERT_EQ(c.sendHTTPRequest(r, &h, body), 0);
  EXPECT_EQ(h["Set-Cookie"], "session=SERVERSECRET");  // the caller still gets it

  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "Agent/1");
  EXPECT_EQ(reqs[0].headerCount("User-Agent"), 1u);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer TOKENSECRET");
  EXPECT_EQ(reqs[0].header("Accept"), "application/xml");
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "compress, gzip");
  EXPECT_EQ(reqs[0].headerCount("X-Empty"), 0u);

  const std::string log = AllLogText();
  for (const char* secret : {"TOKENSECRET", "COOKIESECRET", "PROXYSECRET", "SERVERSECRET"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_NE(log.find("User-Agent : Agent/1\n"), std::string::npos);
  EXPECT_NE(log.find("Set-Cookie : ********\n"), std::string::npos);
}

// A signed or authorised address travels to the server as given; every logged address (the
// request's, and a redirect's target among the answer's headers) shows its scheme, host, port and
// path, and no value of its query or fragment, whatever the names.
TEST_F(HTTPConnectorTest, NoQueryValueOfASignedAddressReachesTheLog) {
  LoopbackServer s;
  s.setHandler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/moved") {
      res.status = 302;
      res.set_header("Location", "https://127.0.0.1:1/next?sessionsig=SECRET9#SECRET10");
      return;
    }
    res.set_content("ok", "text/plain");
  });
  ASSERT_TRUE(s.start());
  struct Case {
    std::string path;
    std::string logged;  // the path as the log shows it
  } cases[] = {
      {"/reach/?sessionsig=SECRET1&token_hash=SECRET2", "/reach/?sessionsig=***&token_hash=***"},
      {"/ingest/?api_key=KEY%26SECRET3", "/ingest/?api_key=***"},
      {"/a/b?client_id=SECRET4&device_id=SECRET5&redirect_uri=https%3A%2F%2Fh%2Fcb%3Fx%3DSECRET6",
       "/a/b?client_id=***&device_id=***&redirect_uri=***"},
      {"/a;jsessionid=SECRET7/b?SECRET8", "/a;jsessionid=***/b?***"},
      {"/ingest/?plain=&x=api_key", "/ingest/?plain=&x=***"},
      {"/moved", "/moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard<std::mutex> lock(gLogMutex);
      gLogLines.clear();
    }
    HTTPConnector connector;
    HTTPRequest r = Get(s, c.path);
    r.method = "POST";
    Headers h;
    std::string body;
    ASSERT_EQ(connector.sendHTTPRequest(r, &h, body), 0);
    ASSERT_FALSE(s.requests().empty());
    EXPECT_EQ(s.requests().back().target, c.path) << "the address is sent as given";

    const std::string log = AllLogText();
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << "a query value reached the log:\n" << log;
    const std::string address = "http://127.0.0.1:" + std::to_string(s.port()) + c.logged;
    EXPECT_NE(log.find("|| URL: " + address + " ||"), std::string::npos) << log;
    EXPECT_NE(log.find("URL = " + address + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("URL: " + address + "\n"), std::string::npos) << log;
    if (c.path == "/moved") {
      EXPECT_NE(log.find("Location : https://127.0.0.1:1/next?sessionsig=***#***\n"), std::string::npos) << log;
    }
  }
}

TEST_F(HTTPConnectorTest, BodyTravelsOnlyWithPutAndPost) {
  LoopbackServer s;
  s.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  ASSERT_TRUE(s.start());

  const std::string body42(42, 'b');
  struct Case {
    const char* method;
    std::string body;
    bool sent;
  } cases[] = {
      {"GET", "not sent", false}, {"DELETE", "not sent", false}, {"POST", body42, true},
      {"PUT", "put body", true},  {"POST", "", true},  // an empty body is announced as 0
  };
  for (const auto& tc : cases) {
    HTTPConnector c;
    HTTPRequest r = Get(s, "/");
    r.method = tc.method;
    r.body = tc.body;
    Headers h;
    std::string out;
    EXPECT_EQ(c.sendHTTPRequest(r, &h, out), 0) << tc.method;
  }
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].method);
    EXPECT_EQ(reqs[i].method, cases[i].method);
    if (cases[i].sent) {
      EXPECT_EQ(reqs[i].body, cases[i].body);
      ASSERT_EQ(reqs[i].headerCount("Content-Length"), 1u);
      EXPECT_EQ(std::stoul(reqs[i].header("Content-Length")), cases[i].body.size());
    } else {
      EXPECT_EQ(reqs[i].body, "");
      EXPECT_EQ(reqs[i].headerCount("Content-Length"), 0u);
    }
  }
}

TEST_F(HTTPConnectorTest, StatusCodesBecomeResults) {
  LoopbackServer s;
  s.setHandler([](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.path.substr(1));
    if (res.status == 302) res.set_header("Location", "/200");
    if (res.status == 401) res.set_header("WWW-Authenticate", "Basic realm=\"kivo\"");
    if (res.status != 204 && res.status != 304) res.set_content("status body", "text/plain");
  });
  ASSERT_TRUE(s.start());

  struct Case {
    int status;
    int result;
  } cases[] = {{200, 0}, {204, 0}, {302, 0}, {399, 0}, {400, 400}, {401, 401},
               {404, 404}, {500, 500}, {599, 599}};
  for (const auto& tc : cases) {
    HTTPConnector c;
    ASSERT_TRUE(c.setProxyCredentials("user", "pass"));
    Headers h;
    std::string body;
    EXPECT_EQ(c.sendHTTPRequest(Get(s, "/" + std::to_string(tc.status)), &h, body), tc.result)
        << tc.status;
    EXPECT_EQ(c.getHTTPResponseCode(), tc.status);
  }
  // No redirect is followed and no credentials are ever sent after a 401.
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (const auto& rq : reqs) {
    EXPECT_EQ(rq.headerCount("Authorization"), 0u);
    EXPECT_EQ(rq.headerCount("Proxy-Authorization"), 0u);
  }
}

TEST_F(HTTPConnectorTest, NullHeaderMapIsAccepted) {
  LoopbackServer s;
  s.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  ASSERT_TRUE(s.start());
  HTTPConnector c;
  std::string body;
  EXPECT_EQ(c.sendHTTPRequest(Get(s, "/"), nullptr, body), 0);
  EXPECT_EQ(body, "x");
}

TEST_F(HTTPConnectorTest, GzipBodiesAreUnpackedWhateverTheRequestAsked) {
  const std::string plain = std::string(5000, 'a') + "end";
  LoopbackServer s;
  s.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/gzip") res.set_header("Content-Encoding", "gzip");
    else if (req.path == "/inword") res.set_header("Content-Encoding", "x-gzipped");
    else if (req.path == "/lower") res.set_header("content-encoding", "gzip");
    res.set_content(req.path == "/none" ? plain : Gzip(plain), "application/octet-stream");
  });
  ASSERT_TRUE(s.start());
  for (const char* path : {"/gzip", "/inword", "/lower", "/none"}) {
    HTTPConnector c;
    Headers h;
    std::string body;
    EXPECT_EQ(c.sendHTTPRequest(Get(s, path), &h, body), 0) << path;
    EXPECT_EQ(body, plain) << path;
  }
}

// A body that claims gzip but does not unpack to its end (cut short, or not gzip at all) is handed
// over as it came, with a warning, never as a part of its content.
TEST_F(HTTPConnectorTest, GzipBodiesThatDoNotUnpackAreKeptAsSent) {
  const std::string packed = Gzip(std::string(5000, 'a') + "end");
  const std::string truncated = packed.substr(0, packed.size() - 6);
  LoopbackServer s;
  s.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(req.path == "/cut" ? truncated : "plain text", "application/octet-stream");
  });
  ASSERT_TRUE(s.start());
  for (const auto& [path, sent] : {std::pair<std::string, std::string>{"/cut", truncated}, {"/plain", "plain text"}}) {
    HTTPConnector c;
    Headers h;
    std::string body;
    EXPECT_EQ(c.sendHTTPRequest(Get(s, path), &h, body), 0) << path;
    EXPECT_EQ(body, sent) << path;
  }
  EXPECT_NE(AllLogText().find("HTTPConnector: Some error occured in unzip"), std::string::npos);
}

TEST_F(HTTPConnectorTest, LineBreaksInHeadersOrMethodAreRefusedBeforeSending) {
  LoopbackServer s;
  s.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  ASSERT_TRUE(s.start());
  std::vector<HTTPRequest> bad;
  bad.push_back(Get(s, "/"));
  bad.back().headers["X-Token"] = "a\r\nX-Injected: 1";
  bad.push_back(Get(s, "/"));
  bad.back().headers["X-Bad\r\nName"] = "v";
  bad.push_back(Get(s, "/"));
  bad.back().method = "GET / HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET";
  bad.push_back(Get(s, "/"));
  bad.back().path = "/a b\r\nX-Injected: 1";
  for (const auto& r : bad) {
    HTTPConnector c;
    std::string body;
    EXPECT_EQ(c.sendHTTPRequest(r, nullptr, body), 5);
  }
  EXPECT_TRUE(s.requests().empty());
}

TEST_F(HTTPConnectorTest, TimeOutGivesTwoAndLogsThePreviousStatus) {
  LoopbackServer s;
  s.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/slow") s.waitForRelease(std::chrono::seconds(20));
    res.set_content("late", "text/plain");
  });
  ASSERT_TRUE(s.start());

  HTTPConnector fresh;
  std::string body;
  EXPECT_EQ(fresh.sendHTTPRequest(Get(s, "/slow", 1), nullptr, body), 2);
  EXPECT_EQ(body, "");
  EXPECT_NE(AllLogText().find("Response code = 0\n"), std::string::npos);

  HTTPConnector used;
  ASSERT_EQ(used.sendHTTPRequest(Get(s, "/fast"), nullptr, body), 0);
  body.clear();
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogLines.clear();
  }
  EXPECT_EQ(used.sendHTTPRequest(Get(s, "/slow", 1), nullptr, body), 2);
  EXPECT_EQ(body, "");
  EXPECT_NE(AllLogText().find("Response code = 200\n"), std::string::npos);
}

TEST_F(HTTPConnectorTest, CancelEndsOnlyThatRequest) {
  LoopbackServer s;
  s.setHandler([&](const httplib::Request&, httplib::Response& res) {
    s.waitForRelease(std::chrono::seconds(20));
    res.set_content("late", "text/plain");
  });
  ASSERT_TRUE(s.start());

  EXPECT_FALSE(HTTPConnector::CancelRequest("00000000-0000-0000-0000-000000000000"));

  HTTPConnector c;
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    // The GUID is there once the attempt waits; cancel as soon as the port answers.
    for (int i = 0; i < 2000 && !cancelled; ++i) {
      std::string guid = c.getCancelPortGUID();
      if (!guid.empty() && HTTPConnector::CancelRequest(guid)) cancelled = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  std::string body;
  int result = c.sendHTTPRequest(Get(s, "/", 30), nullptr, body);
  canceller.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(result, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_FALSE(HTTPConnector::CancelRequest(c.getCancelPortGUID()));  // the port is gone

  // A later time-out, on this connector or another, is still a time-out.
  EXPECT_EQ(c.sendHTTPRequest(Get(s, "/", 1), nullptr, body), 2);
  HTTPConnector other;
  EXPECT_EQ(other.sendHTTPRequest(Get(s, "/", 1), nullptr, body), 2);
}

TEST_F(HTTPConnectorTest, TransportFailuresMapToStreamErrors) {
  // A port that nobody listens on: bind a server, note the port, stop it.
  int closedPort = 0;
  {
    LoopbackServer gone;
    ASSERT_TRUE(gone.start());
    closedPort = gone.port();
  }
  LoopbackServer s;
  s.setHandler([](const httplib::Request&, httplib::Response& res) {
    // Promises more bytes than it sends, then drops the connection.
    res.set_content_provider(1000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("partial", 7);
      return false;
    });
  });
  ASSERT_TRUE(s.start());

  HTTPConnector c;
  std::string body;
  HTTPRequest refused = Get(s, "/");
  refused.port = closedPort;
  EXPECT_EQ(c.sendHTTPRequest(refused, nullptr, body), 65);
  EXPECT_EQ(c.sendHTTPRequest(Get(s, "/"), nullptr, body), 68);
  EXPECT_NE(AllLogText().find("Stream error: "), std::string::npos);

  HTTPRequest other = Get(s, "/");
  other.url = "ftp://127.0.0.1";
  EXPECT_EQ(c.sendHTTPRequest(other, nullptr, body), 5);
}

TEST_F(HTTPConnectorTest, TransferErrorTable) {
  using KivoUtils::http::MapTransferError;
  struct Case {
    int curlCode;
    long verify;
    int result;
  } cases[] = {
      {7, 0, 65},    // could not connect
      {56, 0, 65},   // receive error
      {6, 0, 66},    // host name not resolved
      {5, 0, 66},    // proxy name not resolved
      {8, 0, 68},    // malformed answer
      {52, 0, 68},   // empty answer
      {18, 0, 68},   // answer cut short
      {97, 0, 69},   // proxy hand-shake
      {60, 18, 97},  // self-signed
      {60, 19, 97},  // untrusted root in chain
      {60, 20, 98},  // no issuer certificate
      {60, 10, 99},  // expired
      {60, 0, 70},   // host name mismatch
      {35, 0, 70},   // TLS hand-shake
  };
  for (const auto& tc : cases)
    EXPECT_EQ(MapTransferError(tc.curlCode, tc.verify).result, tc.result) << tc.curlCode << "/" << tc.verify;
}

class HTTPConnectorTlsTest : public HTTPConnectorTest {
 protected:
  void SetUp() override {
    HTTPConnectorTest::SetUp();
    pki_ = std::make_unique<kivo::test::TestPki>(sandbox_.base());
    const std::string other = sandbox_.base() + "/other";
    ::mkdir(other.c_str(), 0700);
    otherPki_ = std::make_unique<kivo::test::TestPki>(other, "Kivo Other CA");
  }
  std::unique_ptr<kivo::test::TestPki> pki_;
  std::unique_ptr<kivo::test::TestPki> otherPki_;  // a CA the servers do not use
};

TEST_F(HTTPConnectorTlsTest, PeersAreVerifiedAndFailuresMapToCertificateCodes) {
  using Kind = kivo::test::TestPki::Kind;
  struct Case {
    const char* name;
    Kind kind;
    bool trustTestCa;
    int result;
  } cases[] = {
      {"valid", Kind::kValid, true, 0},
      {"unknown-ca", Kind::kValid, false, 98},
      {"self-signed", Kind::kSelfSigned, true, 97},
      {"expired", Kind::kExpired, true, 99},
      {"wrong-host", Kind::kWrongHost, true, 70},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto issued = pki_->Issue(tc.name, tc.kind);
    LoopbackServer s(issued.certFile, issued.keyFile);
    s.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    ASSERT_TRUE(s.start());
    HTTPConnector::SetTrustedCAFile(tc.trustTestCa ? pki_->caFile() : otherPki_->caFile());
    HTTPConnector c;
    std::string body;
    EXPECT_EQ(c.sendHTTPRequest(Get(s, "/"), nullptr, body), tc.result) << AllLogText();
    EXPECT_EQ(body, tc.result == 0 ? "secure" : "");
  }
}

// A forward proxy that asks for Basic credentials and answers in place of the server.
class HTTPConnectorProxyTest : public HTTPConnectorTest {
 protected:
  void StartProxy(std::function<bool(const std::string& authorization)> accept) {
    proxy_.setHandler([accept](const httplib::Request& req, httplib::Response& res) {
      std::string auth = req.has_header("Proxy-Authorization") ? req.get_header_value("Proxy-Authorization") : "";
      if (!accept(auth)) {
        res.status = 407;
        res.set_header("Proxy-Authenticate", "Basic realm=\"kivo proxy\"");
        res.set_content("auth needed", "text/plain");
        return;
      }
      res.set_content("via proxy: " + req.target, "text/plain");
    });
    ASSERT_TRUE(proxy_.start());
    KivoUtils::http::ProxyEnvironment env;
    env.httpProxy = "http://127.0.0.1:" + std::to_string(proxy_.port());
    KivoUtils::http::SetProxyEnvironmentOverride(env);
  }
  static std::string Basic(const std::string& userColonPassword) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    const auto& s = userColonPassword;
    for (; i + 2 < s.size(); i += 3) {
      unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
      out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == s.size()) {
      unsigned v = (unsigned char)s[i] << 16;
      out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
      unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
      out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return "Basic " + out;
  }
  HTTPRequest Target() const {
    HTTPRequest r;
    r.url = "http://127.0.0.1";
    r.port = 9;  // never reached: the proxy answers
    r.path = "/resource";
    r.method = "GET";
    r.timeout = 10;
    return r;
  }
  LoopbackServer proxy_;
};

TEST_F(HTTPConnectorProxyTest, CredentialsAreSentOnlyAfterA407) {
  const std::string expected = Basic("alice:s3cret");
  StartProxy([expected](const std::string& auth) { return auth == expected; });
  HTTPConnector c;
  ASSERT_TRUE(c.setProxyCredentials("alice", "s3cret"));
  Headers h;
  std::string body;
  EXPECT_EQ(c.sendHTTPRequest(Target(), &h, body), 0);
  EXPECT_EQ(body, "via proxy: http://127.0.0.1:9/resource");
  auto reqs = proxy_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headerCount("Proxy-Authorization"), 0u);
  EXPECT_EQ(reqs[1].header("Proxy-Authorization"), expected);
  const std::string log = AllLogText();
  EXPECT_NE(log.find("Proxy Detected - Direct (http)"), std::string::npos);
  EXPECT_NE(log.find("Proxy URL: 127.0.0.1:" + std::to_string(proxy_.port())), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_F(HTTPConnectorProxyTest, DomainPrefixIsDroppedForBasic) {
  const std::string expected = Basic("bob:pw");
  StartProxy([expected](const std::string& auth) { return auth == expected; });
  HTTPConnector c;
  ASSERT_TRUE(c.setProxyCredentials("CORP\\bob", "pw"));
  std::string body;
  EXPECT_EQ(c.sendHTTPRequest(Target(), nullptr, body), 0);
}

TEST_F(HTTPConnectorProxyTest, RefusingProxyGetsAtMostThreeAttempts) {
  StartProxy([](const std::string&) { return false; });
  {
    HTTPConnector c;
    ASSERT_TRUE(c.setProxyCredentials("alice", "wrong"));
    Headers h;
    std::string body;
    EXPECT_EQ(c.sendHTTPRequest(Target(), &h, body), 191);
    EXPECT_EQ(proxy_.requests().size(), 3u);
    EXPECT_EQ(c.getHTTPResponseCode(), 407);
  }
  {
    HTTPConnector c;  // no credentials: one pass only
    EXPECT_FALSE(c.setProxyCredentials("", "ignored"));
    std::string body;
    EXPECT_EQ(c.sendHTTPRequest(Target(), nullptr, body), 191);
    EXPECT_EQ(proxy_.requests().size(), 5u);
  }
}

TEST_F(HTTPConnectorProxyTest, ServerChallengeAfterProxyPassEndsTheLoop) {
  const std::string expected = Basic("alice:pw");
  proxy_.setHandler([expected](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Proxy-Authorization") != expected) {
      res.status = 407;
      res.set_header("Proxy-Authenticate", "Basic realm=\"kivo proxy\"");
      return;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"server\"");
  });
  ASSERT_TRUE(proxy_.start());
  KivoUtils::http::ProxyEnvironment env;
  env.httpProxy = "127.0.0.1:" + std::to_string(proxy_.port());  // no scheme: http
  KivoUtils::http::SetProxyEnvironmentOverride(env);
  HTTPConnector c;
  c.setProxyCredentials("alice", "pw");
  std::string body;
  EXPECT_EQ(c.sendHTTPRequest(Target(), nullptr, body), 401);
  EXPECT_EQ(proxy_.requests().size(), 3u);
}

// A proxy's demand for credentials is one whatever the size of its answer.
TEST_F(HTTPConnectorProxyTest, A407PastTheLimitStillGetsCredentials) {
  const std::string expected = Basic("alice:s3cret");
  proxy_.setHandler([expected](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Proxy-Authorization") != expected) {
      res.status = 407;
      res.set_header("Proxy-Authenticate", "Basic realm=\"kivo proxy\"");
      res.set_content(std::string(4000, 'p'), "text/html");
      return;
    }
    res.set_content("via proxy", "text/plain");
  });
  ASSERT_TRUE(proxy_.start());
  KivoUtils::http::ProxyEnvironment env;
  env.httpProxy = "http://127.0.0.1:" + std::to_string(proxy_.port());
  KivoUtils::http::SetProxyEnvironmentOverride(env);
  for (const auto& [password, result] : {std::pair{"s3cret", 0}, std::pair{"wrong", 191}}) {
    SCOPED_TRACE(password);
    const size_t before = proxy_.requests().size();
    HTTPConnector c;
    ASSERT_TRUE(c.setProxyCredentials("alice", password));
    HTTPRequest request = Target();
    request.maxResponseBytes = 1000;
    std::string body;
    EXPECT_EQ(c.sendHTTPRequest(request, nullptr, body), result);
    EXPECT_EQ(body, result == 0 ? "via proxy" : "");
    EXPECT_FALSE(c.responseTooLarge());
    EXPECT_EQ(proxy_.requests().size() - before, result == 0 ? 2u : 3u);
  }
}

TEST_F(HTTPConnectorProxyTest, ProxyWithoutChallengeGivesFive) {
  proxy_.setHandler([](const httplib::Request&, httplib::Response& res) { res.status = 407; });
  ASSERT_TRUE(proxy_.start());
  KivoUtils::http::ProxyEnvironment env;
  env.httpProxy = "http://127.0.0.1:" + std::to_string(proxy_.port());
  KivoUtils::http::SetProxyEnvironmentOverride(env);
  HTTPConnector c;
  c.setProxyCredentials("alice", "pw");
  std::string body;
  EXPECT_EQ(c.sendHTTPRequest(Target(), nullptr, body), 5);
  EXPECT_EQ(proxy_.requests().size(), 1u);
}

TEST_F(HTTPConnectorProxyTest, NoProxyListGoesDirect) {
  StartProxy([](const std::string&) { return false; });
  LoopbackServer direct;
  direct.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  ASSERT_TRUE(direct.start());
  KivoUtils::http::ProxyEnvironment env;
  env.httpProxy = "http://user:proxysecret@127.0.0.1:" + std::to_string(proxy_.port());
  env.noProxy = "localhost,127.0.0.1";
  KivoUtils::http::SetProxyEnvironmentOverride(env);
  HTTPConnector c;
  std::string body;
  EXPECT_EQ(c.sendHTTPRequest(Get(direct, "/"), nullptr, body), 0);
  EXPECT_EQ(body, "direct");
  EXPECT_TRUE(proxy_.requests().empty());
  EXPECT_EQ(AllLogText().find("proxysecret"), std::string::npos);
}

TEST(HTTPConnectorStatic, AddQueryParamsToUrl) {
  struct Case {
    std::string url;
    std::multimap<std::string, std::string> params;
    std::string expected;
  } cases[] = {
      {"https://h/p", {{"mv", "product"}, {"mv2", "znbc"}}, "https://h/p?mv=product&mv2=znbc"},
      {"https://h/p?a=1", {{"b", "2"}}, "https://h/p?a=1&b=2"},
      {"https://h/p#frag", {{"b", "2"}, {"b", "3"}}, "https://h/p?b=2&b=3#frag"},
      {"https://h/p?a=1", {}, "https://h/p?a=1"},
      {"", {{"k", "v"}}, "?k=v"},
  };
  for (const auto& tc : cases) EXPECT_EQ(HTTPConnector::AddQueryParamsToUrl(tc.url, tc.params), tc.expected);
}

}  // namespace
