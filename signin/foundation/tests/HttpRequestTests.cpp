// The HTTP layer against a loopback HTTPS server: statuses, retries and their waits, time-outs,
// cancellation, the request as sent, and what reaches the log.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "http/HttpInternal.h"
#include "signin/foundation/http/HttpRequest.h"
#include "signin/foundation/http/HttpRequestMac.h"
#include "support/HttpsTestServer.h"
#include "support/LogTimes.h"
#include "support/OpenDescriptors.h"
#include "support/SigninSandbox.h"

using namespace zubro::vek::internal;
using kivo::test::HttpsTestServer;
using kivo::test::LogTimesOf;
using kivo::test::SigninSandbox;
using kivo::test::TestCA;
using Ms = std::chrono::milliseconds;

namespace {

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCA; }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    HttpRequestMac::SetTrustedCAFile(ca_->caFile());
    HttpClock::SetSecondLength(Ms(20));
    server_ = std::make_unique<HttpsTestServer>(*ca_);
  }
  void TearDown() override {
    server_.reset();
    HttpClock::SetSecondLength(Ms(0));
  }

  struct Outcome {
    HttpRequestStatus status = -100;
    HttpRestResponseData response;
    std::chrono::milliseconds took{0};
  };
  Outcome Send(HttpRequest& request, int32_t timeout = 60, uint32_t retries = 0) {
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    outcome.status = request.SendHttpRequestSync(outcome.response, timeout, retries);
    outcome.took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
    return outcome;
  }
  Outcome Post(const std::string& path, const std::string& body = "", const HttpPairs& headers = {},
               uint32_t retries = 0, int32_t timeout = 60) {
    auto request = HttpRestConnectorForPost(server_->url(path), headers, {}, body);
    return Send(*request, timeout, retries);
  }

  static TestCA* ca_;
  SigninSandbox sandbox_;
  std::unique_ptr<HttpsTestServer> server_;
};
TestCA* HttpTest::ca_ = nullptr;

TEST(HttpStatusTest, HttpCodesMapToStatuses) {
  const std::vector<std::pair<std::vector<int16_t>, HttpRequestStatus>> table = {
      {{400, 402, 403, 405, 406, 409, 412, 415, 416}, 12},
      {{401}, 9},
      {{404}, 13},
      {{407}, 8},
      {{408}, 6},
      {{410, 411, 413, 414, 417}, 3},
      {{429}, 14},
      {{500, 501, 502, 503, 504, 505}, 15},
      {{-1, 100, 200, 204, 302, 304, 418, 451, 499, 506, 599}, 0},
  };
  for (const auto& [codes, status] : table) {
    for (int16_t code : codes) EXPECT_EQ(status, MapHttpCodeToStatus(code)) << code;
  }
}

TEST(HttpStatusTest, RecordsFactoriesAndHeaderLookups) {
  HttpRestResponseData fresh;
  EXPECT_EQ(16, fresh.status);
  EXPECT_EQ(-1, fresh.httpCode);
  EXPECT_EQ(nullptr, HttpRestConnectorForPost("", {}, {}, "x"));
  EXPECT_EQ(nullptr, HttpRestConnectorForGet("", {}, {}, "", false));
  EXPECT_EQ(nullptr, HttpRestConnectorForDelete("", {}, {}));
  auto get = HttpRestConnectorForGet("https://127.0.0.1:1/", {}, {}, "", true);
  EXPECT_EQ("HttpRestConnectorForGet", get->GetTag());
  EXPECT_EQ(kHttpGet, get->requestData.method);
  EXPECT_TRUE(get->requestData.copyBodyToText);
  EXPECT_EQ(kHttpDelete, HttpRestConnectorForDelete("https://127.0.0.1:1/", {}, {})->requestData.method);
  EXPECT_EQ(255, HttpRestRequestData{}.method);
  EXPECT_STREQ("UNKNOWN", HttpMethodName(255));

  EXPECT_EQ(1, get->SetProxyCredentials("", "kskt-secret"));
  EXPECT_TRUE(get->requestData.proxyUserName.empty());
  EXPECT_TRUE(get->requestData.proxyPassword.empty());
  EXPECT_EQ(0, get->SetProxyCredentials("kskt-user", "kskt-secret"));
  EXPECT_EQ("kskt-secret", get->requestData.proxyPassword);

  const HttpPairs headers = {{"retry-after", "1"}, {"Retry-After", "2"}, {"Retry-After", "3"}};
  std::string value = "untouched";
  EXPECT_TRUE(FindHeaderValue(headers, "Retry-After", value));
  EXPECT_EQ("2", value);
  value = "untouched";
  EXPECT_FALSE(FindHeaderValue(headers, "RETRY-AFTER", value));
  EXPECT_FALSE(FindHeaderValueUtf8(headers, "Retry-Afte", value));
  EXPECT_EQ("untouched", value);
  EXPECT_TRUE(FindHeaderValueUtf8(headers, "retry-after", value));
  EXPECT_EQ("1", value);
}

// Each path with three attempts allowed: the status, the HTTP code and how many attempts were made.
TEST_F(HttpTest, StatusesOverTheWireAndWhichAreRetried) {
  struct Case {
    std::string path;
    HttpRequestStatus status;
    int16_t code;
    size_t attempts;
  };
  const std::vector<Case> cases = {
      {"/status/200", 0, 200, 1},  {"/status/204", 0, 204, 1},   {"/status/503", 15, 503, 1},
      {"/status/404", 13, 404, 1}, {"/status/429", 14, 429, 1},  {"/status/403", 12, 403, 1},
      {"/status/408", 6, 408, 3},  {"/status/410", 3, 410, 3},   {"/basic", 9, 401, 1},
      {"/redirect/https", 0, 200, 2},  // the redirect and its target
      {"/redirect/http", 3, -1, 3},    // a redirect to http is refused, as a network failure
  };
  for (const auto& c : cases) {
    const size_t before = server_->seenCount();
    const Outcome outcome = Post(c.path, "", {}, 2);
    EXPECT_EQ(c.status, outcome.status) << c.path;
    EXPECT_EQ(c.status, outcome.response.status) << c.path;
    EXPECT_EQ(c.code, outcome.response.httpCode) << c.path;
    EXPECT_EQ(c.attempts, server_->seenCount() - before) << c.path;
  }
  // Header names keep the server's spelling, so the exact-case look-up finds them.
  const Outcome limited = Post("/status/429");
  std::string retryAfter;
  EXPECT_TRUE(FindHeaderValue(limited.response.headers, "Retry-After", retryAfter));
  EXPECT_EQ("7", retryAfter);
  EXPECT_EQ("status 429", limited.response.body);
}

TEST_F(HttpTest, RequestAsSentQueryHeadersAndBody) {
  auto request = HttpRestConnectorForPost(
      server_->url("/echo"),
      {{"Content-Type", "application/json"},
       {"Content-Length", "999"},  // replaced by the computed length
       {"content-length", "5"},    // the same field in other letters
       {"X-Kskt", "first"},
       {"X-Kskt", "second"},  // a later field of the same name wins
       {"X-Bad\xff", "v"},    // not UTF-8: skipped
       {"X-Bad-Value", "\xc3("},
       {"X-Split", "a\r\nX-Injected: 1"}},  // a line break would make a second field: skipped
      {{"b", "x y"}, {"a", "\xc3\xa9&"}}, "{\"k\":\"\xc3\xa9\"}");
  const Outcome outcome = Send(*request);
  ASSERT_EQ(0, outcome.status);
  ASSERT_EQ(1u, server_->seenCount());
  const auto seen = server_->seen()[0];
  EXPECT_EQ("POST", seen.method);
  EXPECT_EQ("/echo?b=x+y&a=%c3%a9%26", seen.target);
  EXPECT_EQ(1u, seen.count("Content-Length"));
  EXPECT_EQ("10", seen.header("Content-Length"));
  EXPECT_EQ(1u, seen.count("X-Kskt"));
  EXPECT_EQ("second", seen.header("X-Kskt"));
  EXPECT_EQ(0u, seen.count("X-Bad-Value"));
  EXPECT_EQ(0u, seen.count("X-Split"));
  EXPECT_EQ(0u, seen.count("X-Injected"));
  EXPECT_EQ("{\"k\":\"\xc3\xa9\"}", seen.body);
  EXPECT_EQ(seen.body, outcome.response.body);
  EXPECT_TRUE(outcome.response.bodyCopy.empty());

  // An empty body still says "Content-Length: 0"; no "?" without query parameters; the body copy.
  auto get = HttpRestConnectorForGet(server_->url("/echo"), {}, {}, "", true);
  ASSERT_EQ(0, Send(*get).status);
  const auto seenGet = server_->seen()[1];
  EXPECT_EQ("GET", seenGet.method);
  EXPECT_EQ("/echo", seenGet.target);
  EXPECT_EQ("0", seenGet.header("Content-Length"));
  auto del = HttpRestConnectorForDelete(server_->url("/echo"), {}, {});
  ASSERT_EQ(0, Send(*del).status);
  EXPECT_EQ("DELETE", server_->seen()[2].method);
  EXPECT_EQ("0", server_->seen()[2].header("Content-Length"));
  EXPECT_EQ(0u, server_->seen()[2].count("Content-Type"));

  // A redirect (302) turns the POST into a GET without body, and without the body's length.
  ASSERT_EQ(0, Post("/redirect/https", "kskt=1", {{"Content-Type", "text/plain"}}).status);
  const auto redirected = server_->seen();
  ASSERT_EQ(5u, redirected.size());
  EXPECT_EQ("POST", redirected[3].method);
  EXPECT_EQ("6", redirected[3].header("Content-Length"));
  EXPECT_EQ("GET", redirected[4].method);
  EXPECT_EQ(0u, redirected[4].count("Content-Length"));
  EXPECT_EQ("", redirected[4].body);

  // A body is sent up to its first zero byte, with the length of what is sent.
  ASSERT_EQ(0, Post("/echo", std::string("abc\0def", 7)).status);
  EXPECT_EQ("abc", server_->seen()[5].body);
  EXPECT_EQ("3", server_->seen()[5].header("Content-Length"));
}

// A redirect is followed only on the scheme, host and port of the request's own URL: the body and
// the custom headers (a token, a secret) never reach another server. A redirect elsewhere, also one
// reached through a redirect on the same server, fails the request as a network failure.
TEST_F(HttpTest, RedirectsAreFollowedOnlyOnTheRequestsOwnServer) {
  HttpsTestServer other(*ca_);
  const auto redirectTo = [](const std::string& target) {
    char* escaped = curl_easy_escape(nullptr, target.c_str(), static_cast<int>(target.size()));
    const std::string path = "/redirect/to?to=" + std::string(escaped);
    curl_free(escaped);
    return path;
  };
  struct Case {
    std::string name;
    std::string path;
    HttpRequestStatus status;
    int16_t code;
    size_t seenHere;   // requests that reached the request's own server
    size_t seenOther;  // requests that reached the server on the other port
  };
  const std::vector<Case> cases = {
      {"same server", redirectTo(server_->url("/echo")), 0, 200, 2, 0},
      {"other port", redirectTo(other.url("/echo")), 3, -1, 1, 0},
      {"other port after a same-server hop", redirectTo(server_->url(redirectTo(other.url("/echo")))), 3, -1, 2, 0},
  };
  const std::string secret = "{\"device_token\":\"dt-kskt\",\"client_secret\":\"cs-kskt\"}";
  for (const auto& c : cases) {
    const size_t before = server_->seenCount();
    const Outcome outcome = Post(c.path, secret, {{"Content-Type", "application/json"}, {"x-user-token", "ut-kskt"}});
    EXPECT_EQ(c.status, outcome.status) << c.name;
    EXPECT_EQ(c.status, outcome.response.status) << c.name;
    EXPECT_EQ(c.code, outcome.response.httpCode) << c.name;
    EXPECT_EQ(c.seenHere, server_->seenCount() - before) << c.name;
    EXPECT_EQ(c.seenOther, other.seenCount()) << c.name;
    if (c.status == 0) {
      // A 307 on the same server keeps the method, the body and the headers.
      const auto last = server_->seen().back();
      EXPECT_EQ("POST", last.method) << c.name;
      EXPECT_EQ(secret, last.body) << c.name;
      EXPECT_EQ("ut-kskt", last.header("x-user-token")) << c.name;
      EXPECT_EQ(secret, outcome.response.body) << c.name;
    } else {
      EXPECT_TRUE(outcome.response.body.empty()) << c.name;
    }
  }
}

TEST_F(HttpTest, UnbuildableRequestsSendNothingAndLeaveTheRecord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {server_->url("/echo"), "\xff\xfe not UTF-8"},
      {"https://127.0.0.1:" + std::to_string(server_->port()) + "/a b\n", ""},
  };
  for (const auto& [url, body] : cases) {
    auto request = HttpRestConnectorForPost(url, {}, {}, body);
    HttpRestResponseData response;
    response.httpCode = 1234;
    int32_t timeout = 60;
    EXPECT_EQ(5, request->SendHttpRequestSync(response, timeout, 2)) << url;
    EXPECT_EQ(16, response.status);  // the request's fresh record, copied back
    EXPECT_EQ(-1, response.httpCode);
  }
  EXPECT_EQ(0u, server_->seenCount());
}

TEST_F(HttpTest, LargeBodiesBothWays) {
  // Megabytes each way take a loaded machine real time: the request's time-outs (in seconds of the
  // clock) are only a hang guard here, so the clock runs at its real pace.
  HttpClock::SetSecondLength(Ms(1000));
  auto get = HttpRestConnectorForGet(server_->url("/large"), {}, {}, "", false);
  const Outcome down = Send(*get);
  ASSERT_EQ(0, down.status);
  EXPECT_TRUE(down.response.body == server_->largeBody()) << down.response.body.size();

  std::string up(3u << 20, 'k');
  for (size_t i = 0; i < up.size(); i += 4099) up[i] = static_cast<char>('a' + i % 26);
  const Outcome echo = Post("/echo", up, {{"Content-Type", "text/plain"}});
  ASSERT_EQ(0, echo.status);
  EXPECT_TRUE(echo.response.body == up);
}

// A service's answer is small: past the request's own limit the attempt ends with 16 and keeps no
// body, where the same answer without that limit is taken whole.
TEST_F(HttpTest, AnAnswerPastTheRequestsLimitEndsTheAttempt) {
  struct Case {
    size_t limit;
    HttpRequestStatus status;
  } cases[] = {{kMaxServiceAnswerBytes, kHttpOtherFailure}, {server_->largeBody().size(), kHttpSuccess}};
  // Megabytes take a loaded machine real time: the time-outs run at the clock's real pace.
  HttpClock::SetSecondLength(Ms(1000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto get = HttpRestConnectorForGet(server_->url("/large"), {}, {}, "", false);
    get->GetRequestData().maxResponseBytes = c.limit;
    const Outcome down = Send(*get);
    EXPECT_EQ(c.status, down.status);
    EXPECT_EQ(c.status == kHttpSuccess ? server_->largeBody().size() : 0u, down.response.body.size());
  }
}

TEST_F(HttpTest, StallTimesOutAndRetriesWaitTwoThenFourSeconds) {
  // T = 2: 500 ms without data ends an attempt (long enough for a loaded machine to get the head
  // through first); the waits are 2 and 4 "seconds" (500 and 1000 ms).
  HttpClock::SetSecondLength(Ms(250));
  const Outcome outcome = Post("/stall", "", {}, 2, 2);
  EXPECT_EQ(6, outcome.status);
  // Timed on the client's side, from its own log: the server sees a request only once its thread gets
  // round to it, which on a busy machine can be most of the idle time after the client last sent data
  // (or later than the client's giving up on it).
  const std::string log = sandbox_.defaultLog();
  // The attempts are counted there too: the server may never see one the client gave up on first.
  EXPECT_LE(server_->seenCount(), 3u);
  const auto starts = LogTimesOf(log, "SendHttpRequestSync: Request about to start");
  const auto retry1 = LogTimesOf(log, "SendHttpRequestSync: retry count: 1");
  const auto retry2 = LogTimesOf(log, "SendHttpRequestSync: retry count: 2");
  const auto complete = LogTimesOf(log, "SendHttpRequestSync: Request complete");
  ASSERT_EQ(3u, starts.size());
  ASSERT_EQ(1u, retry1.size());
  ASSERT_EQ(1u, retry2.size());
  ASSERT_EQ(1u, complete.size());
  const int64_t ends[3] = {retry1[0], retry2[0], complete[0]};
  // A time-out after the head keeps the head's code; when the last attempt got no head in time, none.
  const auto heads = LogTimesOf(log, "Received Response with status 200");
  const bool lastGotHead = !heads.empty() && heads.back() >= starts[2];
  EXPECT_EQ(lastGotHead ? 200 : -1, outcome.response.httpCode);
  EXPECT_FALSE(heads.empty()) << "no attempt got the head";
  const int64_t waits[2] = {500, 1000};
  // Whole-millisecond stamps: a measured span may come out up to 1 ms under the true one.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(ends[i] - starts[i], 500 - 1);  // each attempt lasts at least the idle limit
    EXPECT_LT(ends[i] - starts[i], 5000);
    if (i == 2) break;
    EXPECT_GE(starts[i + 1] - ends[i], waits[i] - 1);  // then the wait before the next attempt
    EXPECT_LT(starts[i + 1] - ends[i], waits[i] + 5000);
  }

  // No retries allowed: one attempt whatever the status.
  EXPECT_EQ(6, Post("/stall", "", {}, 0, 2).status);
  EXPECT_EQ(4u, LogTimesOf(log, "SendHttpRequestSync: Request about to start").size());
  EXPECT_EQ(2u, LogTimesOf(log, "SendHttpRequestSync: Request complete").size());
  EXPECT_LE(server_->seenCount(), 4u);
}

// The connection's socket is closed at exec: a program started while a request runs never holds it.
TEST_F(HttpTest, TheConnectionIsClosedAtExec) {
  Outcome outcome;
  std::thread request([&] { outcome = Post("/stall", "", {}, 0, 6000); });
  for (int i = 0; i < 60000 && server_->seenCount() == 0; ++i) std::this_thread::sleep_for(Ms(1));
  std::vector<bool> closedAtExec;  // of every socket connected to the server, while it answers
  for (int fd : kivo::test::ConnectedSockets("127.0.0.1", server_->port(), false))
    closedAtExec.push_back(kivo::test::ClosedAtExec(fd));
  server_->release();
  request.join();
  EXPECT_EQ(closedAtExec, std::vector<bool>{true});
}

TEST_F(HttpTest, WholeExchangeEndsAfterTwiceTheTimeout) {
  HttpClock::SetSecondLength(Ms(250));
  // Data every 20 ms keeps the 500 ms idle limit away (with room for a slow first answer on a
  // loaded machine); the exchange as a whole ends at 1000 ms.
  const Outcome outcome = Post("/trickle", "", {}, 0, 2);
  EXPECT_EQ(6, outcome.status);
  EXPECT_EQ(200, outcome.response.httpCode);
  EXPECT_FALSE(outcome.response.body.empty());
  EXPECT_GE(outcome.took.count(), 990);
  EXPECT_LT(outcome.took.count(), 5000);
}

TEST_F(HttpTest, ConnectionClosedMidBodyIsANetworkFailure) {
  const Outcome outcome = Post("/cut");
  EXPECT_EQ(3, outcome.status);
  EXPECT_EQ(200, outcome.response.httpCode);
  EXPECT_EQ(std::string(100, 'x'), outcome.response.body);  // what arrived is kept
}

TEST_F(HttpTest, CancelEndsATransferAtOnceAndIsNotRetried) {
  auto request = HttpRestConnectorForPost(server_->url("/stall"), {}, {}, "");
  HttpClock::SetSecondLength(Ms(1000));  // a real minute of patience: only the cancel can end it
  std::thread canceller([&] {
    // Seen by the server, the request stalls there: the cancel comes during the transfer.
    while (server_->seenCount() == 0) std::this_thread::sleep_for(Ms(5));
    request->Cancel();
  });
  const Outcome outcome = Send(*request, 60, 2);
  canceller.join();
  EXPECT_EQ(7, outcome.status);
  EXPECT_LT(outcome.took.count(), 5000);
  EXPECT_EQ(1u, server_->seenCount());
  // Cancelled for good: the next send starts nothing.
  EXPECT_EQ(7, Send(*request).status);
  EXPECT_EQ(1u, server_->seenCount());
}

TEST_F(HttpTest, UntrustedCertificateFailsAndNothingIsSent) {
  TestCA other;
  HttpRequestMac::SetTrustedCAFile(other.caFile());
  const Outcome outcome = Post("/echo", "kskt");
  EXPECT_EQ(16, outcome.status);
  EXPECT_EQ(-1, outcome.response.httpCode);
  EXPECT_EQ(0u, server_->seenCount());
}

TEST_F(HttpTest, LogLinesCarryNoSecrets) {
  auto request = HttpRestConnectorForPost(
      "https://kskt-user:kskt-password@127.0.0.1:" + std::to_string(server_->port()) + "/status/410",
      {{"Authorization", "Bearer kskt-access-token"}, {"Cookie", "sid=kskt-cookie"}}, {}, "secret=kskt-body");
  request->SetProxyCredentials("kskt-proxy-user", "kskt-proxy-password");
  HttpRestResponseData response;
  int32_t timeout = 60;
  EXPECT_EQ(3, request->SendHttpRequestSync(response, timeout, 1));
  EXPECT_EQ("Bearer kskt-access-token", server_->seen().at(0).header("Authorization"));
  const std::string log = SigninSandbox::Read(sandbox_.defaultLog());
  for (const char* secret : {"kskt-password", "kskt-access-token", "kskt-cookie", "kskt-body", "kskt-proxy"})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
  for (const char* line :
       {"Component=vek-lib_HTTPRequestMac Description=\"SendHttpRequestSyncInternal: Calling endpoint "
        "https://\\*\\*\\*@127\\.0\\.0\\.1:[0-9]+/status/410\"",
        "Component=vek-lib_HttpRestConnectorForPost Description=\"SendHttpRequestSync: Request about to start\"",
        "Component=vek-lib_HttpRestConnectorForPost Description=\"SendHttpRequestSync: retry count: 1\"",
        "Component=vek-lib_HttpRestConnectorForPost Description=\"SendHttpRequestSync: Request complete\"",
        "Component=vek-lib_HttpRequestDelegate Description=\"Received Response with status 410\""})
    EXPECT_TRUE(std::regex_search(log, std::regex(line))) << line << "\n" << log;
}

// A signed address's query values reach the log masked, whatever their names.
TEST_F(HttpTest, SignedAddressesAreLoggedWithoutTheirQueryValues) {
  auto request = HttpRestConnectorForPost("https://127.0.0.1:" + std::to_string(server_->port()) +
                                              "/status/410?Expires=1&X-Goog-Signature=kskt-signature",
                                          {}, {}, "");
  HttpRestResponseData response;
  int32_t timeout = 60;
  EXPECT_EQ(3, request->SendHttpRequestSync(response, timeout, 1));
  const std::string log = SigninSandbox::Read(sandbox_.defaultLog());
  EXPECT_EQ(std::string::npos, log.find("kskt-signature")) << log;
  const std::string line = "Calling endpoint https://127\\.0\\.0\\.1:[0-9]+/status/410\\?Expires=\\*\\*\\*&"
                           "X-Goog-Signature=\\*\\*\\*\"";
  EXPECT_TRUE(std::regex_search(log, std::regex(line))) << log;
}

TEST_F(HttpTest, BasicChallengeIsLoggedAndEmptyBodiesToo) {
  EXPECT_EQ(9, Post("/basic").status);
  const Outcome empty = Post("/status/204");
  EXPECT_EQ(0, empty.status);
  EXPECT_TRUE(empty.response.body.empty());
  const std::string log = SigninSandbox::Read(sandbox_.defaultLog());
  EXPECT_NE(std::string::npos, log.find("Description=\"Got didReceiveChallenge HTTPBasic\""));
  EXPECT_NE(std::string::npos, log.find("Description=\"Got empty response\""));
}

// The shutdown lasts for the rest of the process, so each of these runs in a process of its own.
class HttpShutdownTest : public HttpTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HttpTest::SetUp();
  }
  // A death test's child ends without running destructors: it stops the library and removes its own
  // sandbox and certificates before it ends.
  [[noreturn]] void EndChild(bool ok) {
    zubro::vek::internal::VekLibFactory::Shutdown();
    server_.reset();
    sandbox_.Remove();
    delete ca_;
    ca_ = nullptr;
    std::exit(ok ? 0 : 1);
  }
};

TEST_F(HttpShutdownTest, CancelAllDuringBackoffReturnsTheLastStatusWithoutAnotherAttempt) {
  EXPECT_EXIT(
      {
        HttpClock::SetSecondLength(Ms(5000));  // the first wait is ten real seconds
        std::thread shutdown([&] {
          // The retry is logged just before its wait begins.
          for (int i = 0; i < 4000 && SigninSandbox::Read(sandbox_.defaultLog()).find("SendHttpRequestSync: retry count: 1") ==
                                          std::string::npos;
               ++i)
            std::this_thread::sleep_for(Ms(5));
          HttpRequest::CancelAllRequests();
        });
        const Outcome outcome = Post("/status/408", "", {}, 2);
        shutdown.join();
        const bool ok = outcome.status == 6 && outcome.response.httpCode == 408 && server_->seenCount() == 1 &&
                        outcome.took.count() < 9000;  // the wait alone would be 10000 ms
        std::fprintf(stderr, "%s status=%d seen=%zu took=%lld\n", ok ? "OK" : "FAILED", outcome.status,
                     server_->seenCount(), static_cast<long long>(outcome.took.count()));
        EndChild(ok);
      },
      ::testing::ExitedWithCode(0), "OK");
}

TEST_F(HttpShutdownTest, CancelAllDuringTransferAndEverySendAfterIt) {
  EXPECT_EXIT(
      {
        HttpClock::SetSecondLength(Ms(1000));
        std::thread shutdown([&] {
          while (server_->seenCount() == 0) std::this_thread::sleep_for(Ms(5));  // stalled there
          HttpRequest::CancelAllRequests();
        });
        const Outcome during = Post("/stall", "", {}, 2);
        shutdown.join();
        // After the shutdown: 7 at once from a new request, the caller's record untouched.
        auto later = HttpRestConnectorForPost(server_->url("/echo"), {}, {}, "");
        HttpRestResponseData response;
        response.httpCode = 555;
        int32_t timeout = 60;
        const int after = later->SendHttpRequestSync(response, timeout, 2);
        const std::string log = SigninSandbox::Read(sandbox_.defaultLog());
        const bool logged =
            log.find("Description=\"SendHttpRequestSync: Request started after shutdown requested, CANCELLED\"") !=
                std::string::npos &&
            log.find("Description=\"CancelAllRequests Invoked\"") != std::string::npos &&
            log.find("Description=\"CancelAllInFlightRequets: In-flight requests 1\"") != std::string::npos &&
            log.find("Component=vek-lib_HTTPRequestMac Description=\"Cancel: invoked\"") != std::string::npos;
        const bool ok = during.status == 7 && during.took.count() < 10000 && server_->seenCount() == 1 &&
                        after == 7 && response.httpCode == 555 && response.status == 16 && logged;
        std::fprintf(stderr, "%s during=%d took=%lld after=%d logged=%d\n", ok ? "OK" : "FAILED", during.status,
                     static_cast<long long>(during.took.count()), after, logged);
        EndChild(ok);
      },
      ::testing::ExitedWithCode(0), "OK");
}

// A send that passed the shutdown check just before the shutdown, and comes to join the requests in
// flight only after the shutdown has cancelled and emptied their list, ends at once as cancelled:
// nothing is sent and it does not wait for its time-out.
TEST_F(HttpShutdownTest, ASendThatPassedTheCheckJustBeforeTheShutdownEndsAtOnce) {
  EXPECT_EXIT(
      {
        HttpClock::SetSecondLength(Ms(250));  // the stalled exchange would end after 15 s at the earliest
        http::SetBeforeRegisterHookForTesting([] { HttpRequest::CancelAllRequests(); });
        auto request = HttpRestConnectorForPost(server_->url("/stall"), {}, {}, "");
        const Outcome outcome = Send(*request, 60, 2);
        http::SetBeforeRegisterHookForTesting(nullptr);
        const std::string log = SigninSandbox::Read(sandbox_.defaultLog());
        const bool logged =
            log.find("Description=\"CancelAllRequests Invoked\"") != std::string::npos &&
            log.find("Description=\"SendHttpRequestSync: Request started after shutdown requested, CANCELLED\"") !=
                std::string::npos &&
            log.find("SendHttpRequestSync: Request about to start") == std::string::npos;
        const bool ok = outcome.status == 7 && server_->seenCount() == 0 && outcome.took.count() < 15000 && logged;
        std::fprintf(stderr, "%s status=%d seen=%zu took=%lld logged=%d\n", ok ? "OK" : "FAILED", outcome.status,
                     server_->seenCount(), static_cast<long long>(outcome.took.count()), logged);
        EndChild(ok);
      },
      ::testing::ExitedWithCode(0), "OK");
}

// A plain-HTTP proxy on loopback that wants Basic credentials.
class ProxyTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    proxy_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      if (req.get_header_value("Proxy-Authorization") != "Basic a3NrdC1wcm94eTprc2t0LXNlY3JldA==") {
        res.status = 407;
        res.set_header("Proxy-Authenticate", "Basic realm=\"kskt\"");
        return;
      }
      res.set_content("via proxy " + req.target, "text/plain");
    });
    proxyPort_ = proxy_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { proxy_.listen_after_bind(); });
    while (!proxy_.is_running()) std::this_thread::sleep_for(Ms(1));
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) ::unsetenv(name);
    proxy_.stop();
    thread_.join();
    HttpTest::TearDown();
  }
  httplib::Server proxy_;
  int proxyPort_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

TEST_F(ProxyTest, ProxyFromTheEnvironmentAnsweredWithTheStoredCredentials) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort_);
  ::setenv("http_proxy", proxy.c_str(), 1);
  auto request = HttpRestConnectorForGet("http://kskt.invalid/echo", {}, {}, "", false);
  EXPECT_EQ(0, request->SetProxyCredentials("kskt-proxy", "kskt-secret"));
  const Outcome outcome = Send(*request);
  EXPECT_EQ(0, outcome.status);
  EXPECT_EQ("via proxy http://kskt.invalid/echo", outcome.response.body);
  EXPECT_EQ(2, requests_.load());  // the demand, then the answer with credentials

  // Without credentials the proxy's demand is the outcome.
  auto bare = HttpRestConnectorForGet("http://kskt.invalid/echo", {}, {}, "", false);
  const Outcome refused = Send(*bare);
  EXPECT_EQ(8, refused.status);
  EXPECT_EQ(407, refused.response.httpCode);

  // no_proxy exempts the loopback server; a proxy that cannot be reached is a proxy failure.
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  EXPECT_EQ(0, Post("/echo").status);
  ::setenv("no_proxy", "kskt.invalid", 1);
  EXPECT_EQ(8, Post("/echo").status);
}

// A proxy on loopback that answers every request made to it (a tunnel request among them) with
// `reply` and then closes the connection: no server is ever reached through it.
class CannedProxy {
 public:
  explicit CannedProxy(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback proxy";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedProxy() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int tunnelRequests() const { return tunnels_.load(); }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      timeval wait{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      if (head.rfind("CONNECT ", 0) == 0) ++tunnels_;
      ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> tunnels_{0};
};

// The proxy's answer to the tunnel request is not the server's answer. A tunnel that opens and then
// fails (here: closed before any TLS) reaches no server, so no server code is reported; callers that
// act on a 200 (the log uploader deletes what it sent) must not see one. A proxy that refuses the
// tunnel still gives its code.
TEST_F(HttpTest, ATunnelThatOpensAndThenFailsIsNoAnswerOfTheServer) {
  struct Case {
    const char* name;
    std::string reply;
    int16_t code;     // -1: no answer
    int32_t status;   // what the attempt ends with
  };
  const Case cases[] = {
      {"tunnel opened, then closed", "HTTP/1.1 200 Connection established\r\n\r\n", -1, 16},
      {"tunnel refused for credentials",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"kskt\"\r\n"
       "Content-Length: 0\r\n\r\n",
       407, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedProxy proxy(c.reply);
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto request = HttpRestConnectorForPost("https://kskt.invalid/upload", {}, {}, "log lines");
    const Outcome outcome = Send(*request);
    ::unsetenv("https_proxy");
    EXPECT_EQ(1, proxy.tunnelRequests());
    EXPECT_EQ(c.code, outcome.response.httpCode);
    EXPECT_EQ(c.status, outcome.status);
  }
}

TEST(HttpSupportTest, TransferErrorsMapByMeaning) {
  struct Case {
    CURLcode code;
    bool proxy;
    long connectCode;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {CURLE_OPERATION_TIMEDOUT, false, 0, 6},    {CURLE_ABORTED_BY_CALLBACK, false, 0, 7},
           {CURLE_COULDNT_CONNECT, false, 0, 3},       {CURLE_COULDNT_CONNECT, true, 0, 8},
           {CURLE_COULDNT_RESOLVE_HOST, false, 0, 3},  {CURLE_COULDNT_RESOLVE_PROXY, true, 0, 8},
           {CURLE_RECV_ERROR, true, 407, 8},           {CURLE_PARTIAL_FILE, false, 0, 3},
           {CURLE_UNSUPPORTED_PROTOCOL, false, 0, 3},  {CURLE_TOO_MANY_REDIRECTS, false, 0, 3},
           {CURLE_GOT_NOTHING, false, 0, 3},           {CURLE_PEER_FAILED_VERIFICATION, false, 0, 16},
           {CURLE_SSL_CONNECT_ERROR, false, 0, 16},    {CURLE_WRITE_ERROR, false, 0, 16},
           {CURLE_WEIRD_SERVER_REPLY, false, 0, 16},
       })
    EXPECT_EQ(c.status, http::MapTransferError(c.code, c.proxy, c.connectCode)) << c.code << " " << c.proxy;
}

TEST(HttpSupportTest, ProxyExemptionsAndLoggedUrls) {
  struct Case {
    std::string host, noProxy;
    bool bypass;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", "127.0.0.1", true},
                                         {"ims.example", "*", true},
                                         {"a.ims.example", ".ims.example", true},
                                         {"a.ims.example", "ims.example", true},
                                         {"xims.example", "ims.example", false},
                                         {"ims.example", "", false},
                                         {"[::1]", "::1", true},
                                         {"Host.Example", " other , host.example ", true}})
    EXPECT_EQ(c.bypass, http::HostBypassesProxy(c.host, c.noProxy)) << c.host << " / " << c.noProxy;

  EXPECT_EQ("https://***@h/p@q", http::UrlForLog("https://u:p@h/p@q"));
  EXPECT_EQ("https://h/p@q", http::UrlForLog("https://h/p@q"));
  EXPECT_EQ("https://h?x=***", http::UrlForLog("https://h?x=1"));
  EXPECT_EQ("https://h/cb?code=***&x=***", http::UrlForLog("https://h/cb?code=c0de&x=1"));
}

}  // namespace
