// HtmlView in a real headless browser: the page bridge both ways, page log lines, load reports,
// new windows, scripts and screenshots. Each test process starts one browser, so related checks
// share a test.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>

#include <httplib.h>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "WebViewDelegate.h"
#include "support/FastWaitClock.h"
#include "support/Sandbox.h"
#include "support/WebViewTestSupport.h"
#include "webview/HTMLViewProxyManager.h"
#include "webview/WebViewHost.h"

using namespace kivo::webview;
using namespace kivo::webview::test;
using KivoUtils::UIUtils::HtmlView;

namespace {

BrowserOptions TestOptions() {
  BrowserOptions o = BrowserOptions::FromEnvironment();
  o.headless = true;
  o.caFile.clear();
  return o;
}

constexpr const char* kEchoPage = R"(<!doctype html><html><body><p id=p>echo</p><script>
var seen = [];
function messageFromNative(name, data) {
  seen.push(name);
  if (name === "throw") throw new Error("page fault");
  JSObject.messageFromHtml("echo:" + name, data);
}
JSObject.logInfo("ready 100% %s %n");
JSObject.logTrace("two\nlines");
JSObject.messageFromHtml("documentReady", "{}");
</script></body></html>)";

class HtmlViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWebViewLogFunction(&CaptureLog);
    loop.startThread();
    host = std::make_unique<WebViewHost>(loop, TestOptions());
    ASSERT_TRUE(host->start()) << "browser did not start";
    ASSERT_TRUE(host->pageServer().addRoot(dir.path()));
  }
  void TearDown() override {
    host.reset();
    loop.stop();
    SetWebViewLogFunction(nullptr);
  }
  std::vector<Event> of(const std::string& kind) {
    std::vector<Event> out;
    for (auto& e : rec.events())
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  ScratchDir dir;
  UILoop loop;
  std::unique_ptr<WebViewHost> host;
  Recorder rec;
};

TEST_F(HtmlViewTest, BridgeCarriesMessagesBothWaysInOrderAndLogsPageLines) {
  std::string page = dir.write("echo.html", kEchoPage);
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = page;  // an absolute path: served by the page server
  ASSERT_TRUE(view.createHtmlView(data));
  ASSERT_TRUE(rec.waitForKind("message"));
  auto first = of("message").front();
  EXPECT_EQ(first.a, "documentReady");
  EXPECT_EQ(first.b, "{}");
  EXPECT_EQ(first.context, &rec);

  // Native messages keep posting order, including one the page's function throws on.
  const int n = 40;
  ASSERT_TRUE(view.sendMessageToView("throw", "x"));
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(view.sendMessageToView("m" + std::to_string(i), "d\"" + std::to_string(i) + "\n"));
  ASSERT_TRUE(rec.waitFor([&](const std::vector<Event>& ev) {
    return std::count_if(ev.begin(), ev.end(), [](const Event& e) { return e.kind == "message"; }) >=
           n + 1;
  }));
  auto msgs = of("message");
  ASSERT_EQ(msgs.size(), static_cast<size_t>(n + 1));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(msgs[i + 1].a, "echo:m" + std::to_string(i));
    EXPECT_EQ(msgs[i + 1].b, "d\"" + std::to_string(i) + "\n");
  }
  // Every callback ran on the UI loop.
  std::thread::id loopThread;
  ASSERT_TRUE(loop.postAndWait([&] { loopThread = std::this_thread::get_id(); }));
  for (const auto& e : rec.events()) EXPECT_EQ(e.thread, loopThread) << e.kind << " " << e.a;
  std::string seen;
  ASSERT_TRUE(view.executeScript("seen.length + ':' + seen[0]", 0, &seen));
  EXPECT_EQ(seen, std::to_string(n + 1) + ":throw");

  // Page calls with missing or non-text arguments pass through String(); unknown names do nothing.
  std::string ignored;
  ASSERT_TRUE(view.executeScript(
      "JSObject.messageFromHtml('onlyName'); JSObject.messageFromHtml(7, null); "
      "typeof JSObject.logEverything", 0, &ignored));
  EXPECT_EQ(ignored, "undefined");
  ASSERT_TRUE(rec.waitFor([&](const std::vector<Event>& ev) {
    return std::any_of(ev.begin(), ev.end(), [](const Event& e) { return e.kind == "message" && e.a == "7"; });
  }));
  msgs = of("message");
  EXPECT_EQ(msgs[msgs.size() - 2].a, "onlyName");
  EXPECT_EQ(msgs[msgs.size() - 2].b, "");
  EXPECT_EQ(msgs.back().b, "null");

  // The page's own lines, in order (the host may log a page of the browser's own it closed, such
  // as a preloaded new-tab page, at any time: that is another component's line).
  std::vector<LogLine> pageLines;
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    for (const LogLine& l : gLogLines)
      if (l.component != "WebView") pageLines.push_back(l);
  }
  ASSERT_GE(pageLines.size(), 2u);
  EXPECT_EQ(pageLines[0].level, 30);
  EXPECT_EQ(pageLines[0].component, "JS");
  EXPECT_EQ(pageLines[0].subDomain, "");
  EXPECT_EQ(pageLines[0].text, "ready 100% %s %n");
  EXPECT_EQ(pageLines[1].level, 10);
  EXPECT_EQ(pageLines[1].text, "two lines");
}

// A message sent with a receipt is reported once the page's function has had it (also when the
// function throws), after what the page answered to it, and once only; messages sent without one
// are reported never. A page whose document is busy reports nothing until it has had the message.
TEST_F(HtmlViewTest, AMessageSentWithAReceiptIsReportedOnceThePageHadIt) {
  std::string page = dir.write("echo.html", kEchoPage);
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = page;
  ASSERT_TRUE(view.createHtmlView(data));
  ASSERT_TRUE(rec.waitForKind("message"));

  uint64_t first = 0, thrown = 0, busy = 0;
  ASSERT_TRUE(view.sendMessageToView("asked", "1", &first));
  ASSERT_TRUE(view.sendMessageToView("plain", "2"));
  ASSERT_TRUE(view.sendMessageToView("throw", "3", &thrown));
  EXPECT_NE(first, 0u);
  EXPECT_GT(thrown, first);
  // How many reports of `receipt` are among `events`.
  const auto reports = [](const std::vector<Event>& events, uint64_t receipt) {
    return std::count_if(events.begin(), events.end(),
                         [&](const Event& e) { return e.kind == "handled" && e.a == std::to_string(receipt); });
  };
  ASSERT_TRUE(rec.waitFor([&](const std::vector<Event>& ev) { return reports(ev, thrown) == 1; })) << "never reported";
  EXPECT_EQ(reports(rec.events(), first), 1);
  EXPECT_EQ(of("handled").size(), 2u) << "a message without a receipt was reported";
  // The page's answer to the message came first.
  const auto events = rec.events();
  const auto at = [&](const std::string& kind, const std::string& a) {
    return std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind && e.a == a; });
  };
  EXPECT_LT(at("message", "echo:asked"), at("handled", std::to_string(first)));

  // The page is busy for a while: the message waits, and so does its report.
  std::string ok;
  ASSERT_TRUE(view.executeScript("window.busyUntil = Date.now() + 3000; setTimeout(function () {"
                                 " while (Date.now() < window.busyUntil) {} }, 0), 'ok'", 0, &ok));
  ASSERT_TRUE(view.sendMessageToView("late", "4", &busy));
  ASSERT_TRUE(rec.waitFor([&](const std::vector<Event>& ev) { return reports(ev, busy) == 1; })) << "never reported";
  std::string after;
  ASSERT_TRUE(view.executeScript("String(Date.now() >= window.busyUntil && seen[seen.length - 1] === 'late')", 0,
                                 &after));
  EXPECT_EQ(after, "true") << "reported before the page had the message";

  // Nothing else is reported later.
  ASSERT_TRUE(view.sendMessageToView("last", "5"));
  ASSERT_TRUE(rec.waitFor([](const std::vector<Event>& ev) {
    return std::any_of(ev.begin(), ev.end(), [](const Event& e) { return e.kind == "message" && e.a == "echo:last"; });
  }));
  EXPECT_EQ(of("handled").size(), 3u);
}

// The browser's Stop ends every load of a page, its stream of native messages too (the browser
// stops the page so when its own save dialog opens, and a page may stop itself): the bridge takes it
// up again, and every message sent afterwards arrives once, in order, and is answered.
TEST_F(HtmlViewTest, BridgeKeepsDeliveringAfterThePagesLoadsAreStopped) {
  const std::string page = dir.write("echo.html", kEchoPage);
  const std::string url = host->pageServer().urlForPath(page);
  // The browser's Stop, asked over a session of the test's own, as the browser's own parts ask it.
  const auto browserStop = [&](HtmlView&) {
    Json::Value targets;
    if (!host->browser().call("Target.getTargets", Json::objectValue, &targets)) return false;
    for (const auto& t : targets["targetInfos"]) {
      if (t["type"].asString() != "page" || t["url"].asString() != url) continue;
      Json::Value attach, attached;
      attach["targetId"] = t["targetId"];
      attach["flatten"] = true;
      return host->browser().call("Target.attachToTarget", attach, &attached) &&
             host->browser().call("Page.stopLoading", Json::objectValue, nullptr, attached["sessionId"].asString());
    }
    return false;
  };
  const auto pageStop = [](HtmlView& view) {
    std::string ignored;
    return view.executeScript("window.stop(), 0", 0, &ignored);
  };
  struct Case {
    const char* what;
    std::function<bool(HtmlView&)> stop;
  };
  for (const Case& c : {Case{"the browser's Stop", browserStop}, Case{"the page's window.stop()", pageStop}}) {
    SCOPED_TRACE(c.what);
    rec.clear();
    HtmlView view;
    auto data = rec.initData(host.get());
    data.initUrl = page;
    ASSERT_TRUE(view.createHtmlView(data));
    // The installer speaks to a page once it said it is ready (its function for the installer's
    // messages is there from then on): so does the test.
    ASSERT_TRUE(rec.waitFor([](const std::vector<Event>& ev) {
      return std::any_of(ev.begin(), ev.end(), [](const Event& e) { return e.kind == "message" && e.a == "documentReady"; });
    }));
    ASSERT_TRUE(view.sendMessageToView("before", "1"));
    // The page's load may end (its "complete") before or after the echo: the echo is looked for
    // among the page's messages, not as the last event.
    const auto echoed = [](const char* name) {
      return [name](const std::vector<Event>& ev) {
        return std::any_of(ev.begin(), ev.end(),
                           [&](const Event& e) { return e.kind == "message" && e.a == std::string("echo:") + name; });
      };
    };
    ASSERT_TRUE(rec.waitFor(echoed("before")));
    ASSERT_TRUE(c.stop(view));
    for (const char* name : {"after", "later"}) ASSERT_TRUE(view.sendMessageToView(name, "2"));
    EXPECT_TRUE(rec.waitFor(echoed("later")))
        << "the page no longer receives the installer's messages";
    std::string seen;
    ASSERT_TRUE(view.executeScript("seen.join(',')", 0, &seen));
    EXPECT_EQ(seen, "before,after,later");
  }
}

// A stream opened again after the page's loads were stopped may bring again messages the page has
// already handled (the page server begins where the request says the page is, and a request may say
// less than the page has): each one is handled once, and the messages after it still arrive.
TEST_F(HtmlViewTest, AMessageThePageAlreadyHasIsNotHandledAgain) {
  const std::string page = dir.write("echo.html", kEchoPage);
  const std::string url = host->pageServer().urlForPath(page);
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = page;
  ASSERT_TRUE(view.createHtmlView(data));
  const auto echoed = [](const std::string& name) {
    return [name](const std::vector<Event>& ev) {
      return std::any_of(ev.begin(), ev.end(), [&](const Event& e) { return e.kind == "message" && e.a == "echo:" + name; });
    };
  };
  ASSERT_TRUE(rec.waitFor([](const std::vector<Event>& ev) {
    return std::any_of(ev.begin(), ev.end(), [](const Event& e) { return e.kind == "message" && e.a == "documentReady"; });
  }));
  for (const char* name : {"one", "two"}) ASSERT_TRUE(view.sendMessageToView(name, "1"));
  ASSERT_TRUE(rec.waitFor(echoed("two")));
  // The streams the page opens from now on say it has no message yet (the browser's own
  // reconnection says so in this header): the page server sends again every message it still
  // keeps. The page's streams are watched for what they bring.
  Json::Value targets, attached;
  ASSERT_TRUE(host->browser().call("Target.getTargets", Json::objectValue, &targets));
  std::string session;
  for (const auto& t : targets["targetInfos"]) {
    if (t["type"].asString() != "page" || t["url"].asString() != url) continue;
    Json::Value attach;
    attach["targetId"] = t["targetId"];
    attach["flatten"] = true;
    ASSERT_TRUE(host->browser().call("Target.attachToTarget", attach, &attached));
    session = attached["sessionId"].asString();
  }
  ASSERT_FALSE(session.empty()) << "the view's page is not among the browser's targets";
  Json::Value headers;
  headers["headers"]["Last-Event-ID"] = "0";
  ASSERT_TRUE(host->browser().call("Network.enable", Json::objectValue, nullptr, session));
  ASSERT_TRUE(host->browser().call("Network.setExtraHTTPHeaders", headers, nullptr, session));
  std::string r;
  ASSERT_TRUE(view.executeScript(
      "window.brought = []; window.EventSource = class extends EventSource {"
      "  constructor(u) { super(u); this.addEventListener('message', function (e) { brought.push(e.lastEventId); }); }"
      "}; window.stop(), 'stopped'", 0, &r));
  ASSERT_TRUE(view.sendMessageToView("three", "2"));
  ASSERT_TRUE(rec.waitFor(echoed("three"))) << "the page no longer receives the installer's messages";
  ASSERT_TRUE(view.executeScript("brought.join(',')", 0, &r));
  ASSERT_EQ(r, "1,2,3") << "the stream opened again did not bring the page's messages again: the case shows nothing";
  ASSERT_TRUE(view.executeScript("seen.join(',')", 0, &r));
  EXPECT_EQ(r, "one,two,three");
  std::vector<std::string> echoes;
  for (const Event& e : of("message"))
    if (e.a.rfind("echo:", 0) == 0) echoes.push_back(e.a);
  EXPECT_EQ(echoes, (std::vector<std::string>{"echo:one", "echo:two", "echo:three"}));
}

// The bridge is the view's own page's: a child frame of the same origin (which any page the view
// shows may hold) gets none. It can neither speak for the page nor take the page's stream of
// native messages, which all reach the page.
TEST_F(HtmlViewTest, AChildFrameOfTheSameOriginHasNoBridge) {
  dir.write("frame.html", R"(<!doctype html><p>frame</p><script>
var seen = [];
function messageFromNative(name) { seen.push(name); }
if (window.JSObject) JSObject.messageFromHtml("frameReady", "");
</script>)");
  const std::string top = dir.write("top.html", R"(<!doctype html><p>top</p><iframe src="frame.html"></iframe><script>
var seen = [];
function messageFromNative(name, data) { seen.push(name); JSObject.messageFromHtml("echo:" + name, data); }
window.addEventListener("load", function () { JSObject.messageFromHtml("documentReady", ""); });
</script>)");
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = top;
  ASSERT_TRUE(view.createHtmlView(data));
  // Ready once its frame has loaded.
  ASSERT_TRUE(rec.waitFor([](const std::vector<Event>& ev) {
    return std::any_of(ev.begin(), ev.end(), [](const Event& e) { return e.kind == "message" && e.a == "documentReady"; });
  }));
  std::string r;
  ASSERT_TRUE(view.executeScript("frames.length + ' ' + frames[0].location.origin + ' ' + frames[0].document.readyState",
                                 0, &r));
  ASSERT_EQ(r, "1 " + host->pageServer().origin() + " complete");
  ASSERT_TRUE(view.executeScript("typeof frames[0].JSObject", 0, &r));
  EXPECT_EQ(r, "undefined") << "the child frame has the bridge";
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(view.sendMessageToView(name, "1"));
  EXPECT_TRUE(rec.waitFor([](const std::vector<Event>& ev) {
    return std::any_of(ev.begin(), ev.end(), [](const Event& e) { return e.kind == "message" && e.a == "echo:c"; });
  })) << "the page no longer receives the installer's messages";
  ASSERT_TRUE(view.executeScript("seen.join(',') + ' | ' + frames[0].seen.join(',')", 0, &r));
  EXPECT_EQ(r, "a,b,c | ");
  for (const Event& e : of("message")) EXPECT_NE(e.a, "frameReady") << "the child frame spoke to the installer";
}

TEST_F(HtmlViewTest, TokenNeverAppearsInUrlsOrArgumentsAndPageCannotReadIt) {
  std::string page = dir.write("echo.html", kEchoPage);
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = "file://" + page;
  ASSERT_TRUE(view.createHtmlView(data));
  ASSERT_TRUE(rec.waitForKind("complete"));
  const std::string& token = host->pageServer().token();
  EXPECT_EQ(token.size(), 32u);
  for (const auto& a : host->browser().arguments()) EXPECT_EQ(a.find(token), std::string::npos) << a;
  std::string href, cookies;
  ASSERT_TRUE(view.executeScript("location.href", 0, &href));
  ASSERT_TRUE(view.executeScript("document.cookie", 0, &cookies));
  EXPECT_EQ(href, host->pageServer().urlForPath(page));
  EXPECT_EQ(cookies, "");  // HttpOnly
  EXPECT_EQ(of("complete").front().a, href);
}

// Cookies do not tell ports apart: another service on the loopback that a view loads from, by a
// resource of our page or by a navigation of the view, must never receive the page server's token.
TEST_F(HtmlViewTest, TokenReachesThePageServerOnly) {
  struct Seen {
    std::string path, cookie;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Seen> seen;
  httplib::Server other;
  other.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back({req.path, req.get_header_value("Cookie")});
      cv.notify_all();
    }
    res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
    res.set_header("Access-Control-Allow-Credentials", "true");
    res.set_content("<p>other</p>", "text/html");
  });
  const int otherPort = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(otherPort, 0);
  std::thread serving([&] { other.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(otherPort);
  auto waitForPath = [&](const std::string& path) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, kWait, [&] {
      return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.path == path; });
    });
  };

  const std::string page = dir.write(
      "loads-other.html", "<html><body><img src='" + base + "/pixel.png'><script>fetch('" + base +
                              "/fetched', {credentials: 'include'}).catch(function () {});"
                              "JSObject.messageFromHtml('documentReady', '');</script></body></html>");
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = page;
  ASSERT_TRUE(view.createHtmlView(data));
  // Our own page came with the token: its bridge works.
  ASSERT_TRUE(rec.waitForKind("message"));
  EXPECT_TRUE(waitForPath("/pixel.png"));
  EXPECT_TRUE(waitForPath("/fetched"));
  ASSERT_TRUE(view.setUrl(base + "/navigated.html"));
  EXPECT_TRUE(waitForPath("/navigated.html"));
  EXPECT_TRUE(view.deleteHtmlView());
  other.stop();
  serving.join();

  const std::string& token = host->pageServer().token();
  std::lock_guard<std::mutex> lock(m);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.cookie.find(token), std::string::npos) << s.path << ": " << s.cookie;
    EXPECT_EQ(s.cookie.find(kTokenCookie), std::string::npos) << s.path << ": " << s.cookie;
  }
}

TEST_F(HtmlViewTest, LoadReportsKindsAndCodes) {
  std::string withImage = dir.write("img.html", "<html><body><img src='missing.png'></body></html>");
  // A port nobody listens on: bound, then closed.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int closedPort = ntohs(addr.sin_port);
  ::close(s);

  HtmlView view;
  {
    SCOPED_TRACE("empty initUrl loads nothing");
    ASSERT_TRUE(view.createHtmlView(rec.initData(host.get())));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(rec.events().empty());
  }
  {
    SCOPED_TRACE("missing page");
    std::string missing = dir.path() + "/nothing.html";
    ASSERT_TRUE(view.setUrl(missing));
    ASSERT_TRUE(rec.waitForKind("error"));
    auto e = of("error").front();
    EXPECT_EQ(e.loadKind, 2);
    EXPECT_EQ(e.code, 404);
    EXPECT_EQ(e.a, host->pageServer().urlForPath(missing));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(of("error").size(), 1u);  // one report per failure
    EXPECT_TRUE(of("warning").empty());
  }
  {
    SCOPED_TRACE("missing image");
    rec.clear();
    ASSERT_TRUE(view.setUrl(withImage));
    ASSERT_TRUE(rec.waitForKind("warning"));
    auto w = of("warning").front();
    EXPECT_EQ(w.loadKind, 2);
    EXPECT_EQ(w.code, 404);
    EXPECT_EQ(w.a, host->pageServer().urlForPath(withImage));
    EXPECT_EQ(w.b, host->pageServer().urlForPath(dir.path() + "/missing.png"));
    for (auto& e : of("error")) ADD_FAILURE() << "error " << e.loadKind << " " << e.code << " " << e.a;
  }
  {
    SCOPED_TRACE("connection refused");
    rec.clear();
    std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + "/page.html";
    ASSERT_TRUE(view.setUrl(url));
    ASSERT_TRUE(rec.waitForKind("error"));
    auto e = of("error").front();
    EXPECT_EQ(e.loadKind, 1);
    EXPECT_EQ(e.code, -1004);
    EXPECT_EQ(e.a, url);
  }
  EXPECT_TRUE(view.deleteHtmlView());
  EXPECT_FALSE(view.setUrl(withImage));
  EXPECT_FALSE(view.sendMessageToView("a", "b"));
}

TEST_F(HtmlViewTest, NewWindowsGoToTheOpenerAndNeverStay) {
  std::mutex m;
  std::vector<std::vector<std::string>> opened;
  KivoUtils::ProcessUtils::SetOpener([&](const std::vector<std::string>& argv) {
    std::lock_guard<std::mutex> l(m);
    opened.push_back(argv);
    return true;
  });
  std::string page = dir.write("links.html",
                               "<a id=a target=_blank href='https://kskt-help.test/x'>help</a>"
                               "<script>JSObject.messageFromHtml('documentReady','')</script>");
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = page;
  ASSERT_TRUE(view.createHtmlView(data));
  ASSERT_TRUE(rec.waitForKind("message"));
  std::string r;
  ASSERT_TRUE(view.executeScript("document.getElementById('a').click(); 'ok'", 0, &r));
  // Both waits are bounded by the browser wait of the other checks: a loaded machine's browser may
  // take longer than a few seconds to open or close a window.
  bool got = false;
  for (const auto deadline = std::chrono::steady_clock::now() + kWait;
       !got && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> l(m);
    got = !opened.empty();
  }
  ASSERT_TRUE(got);
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(opened[0].back(), "https://kskt-help.test/x");
  }
  // Only the view's own page is left.
  int pages = -1;
  for (const auto deadline = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < deadline;) {
    Json::Value targets;
    ASSERT_TRUE(host->browser().call("Target.getTargets", Json::objectValue, &targets));
    pages = 0;
    for (auto& t : targets["targetInfos"])
      if (t["type"].asString() == "page") ++pages;
    if (pages == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(pages, 1);
  KivoUtils::ProcessUtils::SetOpener(nullptr);
}

// A page that opens windows without end reaches the default browser once per interval of the view:
// the other windows are dropped with a log line that masks their credentials.
TEST_F(HtmlViewTest, NewWindowsReachTheOpenerAtMostOncePerInterval) {
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogLines.clear();
  }
  std::mutex m;
  std::vector<std::string> opened;
  KivoUtils::ProcessUtils::SetOpener([&](const std::vector<std::string>& argv) {
    std::lock_guard<std::mutex> l(m);
    opened.push_back(argv.back());
    return true;
  });
  auto openedNow = [&] {
    std::lock_guard<std::mutex> l(m);
    return opened;
  };
  auto dropped = [] {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return std::count_if(gLogLines.begin(), gLogLines.end(), [](const LogLine& l) {
      return l.component == "WebView" && l.text.find("Dropped a new window") != std::string::npos;
    });
  };
  // Waits until every one of `total` windows was either opened or dropped.
  auto settled = [&](size_t total) {
    for (const auto deadline = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < deadline;) {
      if (openedNow().size() + static_cast<size_t>(dropped()) >= total) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  kivo::test::FastWaitClock clock;  // stands still until the test moves it
  const int n = 20;
  std::string page = dir.write(
      "opens.html", "<script>for (var i = 0; i < " + std::to_string(n) +
                        "; ++i) window.open('https://kskt-help.test/w' + i + '?token=SECRET');"
                        "JSObject.messageFromHtml('documentReady','')</script>");
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = page;
  data.clock = &clock;
  ASSERT_TRUE(view.createHtmlView(data));
  ASSERT_TRUE(settled(n));
  EXPECT_EQ(openedNow(), std::vector<std::string>{"https://kskt-help.test/w0?token=SECRET"});
  EXPECT_EQ(dropped(), n - 1);
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    for (const LogLine& l : gLogLines) EXPECT_EQ(l.text.find("SECRET"), std::string::npos) << l.text;
  }

  // One interval later the next window opens again, and the one right after it is dropped.
  clock.sleepFor(kWindowOpenInterval);
  std::string r;
  ASSERT_TRUE(view.executeScript("window.open('https://kskt-help.test/later'); "
                                 "window.open('https://kskt-help.test/dropped'); 'ok'", 0, &r));
  ASSERT_TRUE(settled(n + 2));
  EXPECT_EQ(openedNow().size(), 2u);
  EXPECT_EQ(openedNow().back(), "https://kskt-help.test/later");
  EXPECT_EQ(dropped(), n);
  KivoUtils::ProcessUtils::SetOpener(nullptr);
}

// Only the view's own page completes or fails the view: a child frame whose address looks like the
// end of a sign-in completes nothing, and a child frame that fails is a warning of the page.
TEST_F(HtmlViewTest, ChildFramesNeitherCompleteNorFailTheView) {
  dir.write("inner.html", "<p>inner</p>");
  std::string top = dir.write("top.html",
                              "<iframe src='inner.html?device_token=EVIL'></iframe>"
                              "<iframe src='nothing.html'></iframe><p>top</p>");
  const std::string topUrl = host->pageServer().urlForPath(top);
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = top;
  ASSERT_TRUE(view.createHtmlView(data));
  ASSERT_TRUE(rec.waitFor([&](const std::vector<Event>& ev) {
    return std::any_of(ev.begin(), ev.end(), [&](const Event& e) { return e.kind == "complete" && e.a == topUrl; });
  }));
  std::string framesLoaded;
  ASSERT_TRUE(view.executeScript("String(frames.length)", 0, &framesLoaded));
  EXPECT_EQ(framesLoaded, "2");
  for (const Event& e : of("complete")) EXPECT_EQ(e.a, topUrl);
  for (const Event& e : of("error")) ADD_FAILURE() << "error " << e.loadKind << " " << e.code << " " << e.a;
  auto warnings = of("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].loadKind, 2);
  EXPECT_EQ(warnings[0].code, 404);
  EXPECT_EQ(warnings[0].a, topUrl);
  EXPECT_EQ(warnings[0].b, host->pageServer().urlForPath(dir.path() + "/nothing.html"));
}

// The window's start page loaded again before the view asked for any page (the browser's reload) is
// no page of the view's: only the view's own first page completes it.
TEST_F(HtmlViewTest, TheStartPageLoadedAgainCompletesNothing) {
  const std::string page = dir.write("page.html", "<p>page</p>");
  const std::string pageUrl = host->pageServer().urlForPath(page);
  HtmlView view;
  ASSERT_TRUE(view.createHtmlView(rec.initData(host.get())));
  std::string state;
  ASSERT_TRUE(view.executeScript("window.mark = 1; setTimeout(function () { location.reload(); }, 0); 'asked'", 0,
                                 &state));
  const auto reloaded = [&] {
    return view.executeScript("document.readyState + ' ' + typeof window.mark", 0, &state) &&
           state == "complete undefined";
  };
  for (const auto end = std::chrono::steady_clock::now() + kWait; !reloaded() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(state, "complete undefined") << "the start page was not loaded again";
  ASSERT_TRUE(view.setUrl(page));
  ASSERT_TRUE(rec.waitFor([&](const std::vector<Event>& ev) {
    return std::any_of(ev.begin(), ev.end(), [&](const Event& e) { return e.kind == "complete" && e.a == pageUrl; });
  }));
  // The reload's report, had there been one, came before the page's.
  for (const Event& e : of("complete")) EXPECT_EQ(e.a, pageUrl);
  for (const Event& e : of("error")) ADD_FAILURE() << "error " << e.loadKind << " " << e.code << " " << e.a;
}

// Only web, file and path addresses and the empty page load; a file address in any letter case
// goes to the page server.
TEST_F(HtmlViewTest, AddressesOfOtherSchemesAreRefused) {
  std::string before = dir.write("before.html", "<p>before</p>");
  std::string page = dir.write("plain.html", "<p>plain</p>");
  const std::string beforeUrl = host->pageServer().urlForPath(before);
  const std::string pageUrl = host->pageServer().urlForPath(page);
  struct Case {
    std::string url;
    std::string loads;  // the address the view shows afterwards; "" when refused
  };
  const std::vector<Case> cases = {
      {"FILE://" + page, pageUrl},
      {"File://localhost" + page, pageUrl},
      {page, pageUrl},
      {"about:blank", "about:blank"},
      {"view-source:file://" + page, ""},
      {"chrome://version/", ""},
      {"javascript:document.title='x'", ""},
      {"data:text/html,<p>data</p>", ""},
      {"", ""},
  };
  HtmlView view;
  ASSERT_TRUE(view.createHtmlView(rec.initData(host.get())));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    rec.clear();
    ASSERT_TRUE(view.setUrl(before));
    ASSERT_TRUE(rec.waitFor([&](const std::vector<Event>& ev) {
      return std::any_of(ev.begin(), ev.end(), [&](const Event& e) { return e.kind == "complete" && e.a == beforeUrl; });
    }));
    rec.clear();
    EXPECT_EQ(view.setUrl(c.url), !c.loads.empty());
    const std::string expected = c.loads.empty() ? beforeUrl : c.loads;
    EXPECT_TRUE(rec.waitFor([&](const std::vector<Event>& ev) {
      return c.loads.empty() ||
             std::any_of(ev.begin(), ev.end(), [&](const Event& e) { return e.kind == "complete" && e.a == expected; });
    }));
    std::string href;
    ASSERT_TRUE(view.executeScript("location.href", 0, &href));
    EXPECT_EQ(href, expected);
    if (c.loads.empty()) {
      std::lock_guard<std::mutex> lock(gLogMutex);
      ASSERT_FALSE(gLogLines.empty());
      EXPECT_EQ(gLogLines.back().component, "WebView");
      EXPECT_NE(gLogLines.back().text.find("Refused to load"), std::string::npos) << gLogLines.back().text;
    }
  }
}

TEST_F(HtmlViewTest, ScriptsScreenshotsAndShowHideWork) {
  std::string page = dir.write("frames.html",
                               "<body style='background:#0a0'><iframe srcdoc='<b id=x>inner</b>'>"
                               "</iframe><script>JSObject.messageFromHtml('documentReady','')</script>");
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = page;
  data.showOnInit = false;
  ASSERT_TRUE(view.createHtmlView(data));
  ASSERT_TRUE(rec.waitForKind("message"));
  std::string v;
  ASSERT_TRUE(view.executeScript("1 + 2", 0, &v));
  EXPECT_EQ(v, "3");
  ASSERT_TRUE(view.executeScript("document.getElementById('x').textContent", 1, &v));
  EXPECT_EQ(v, "inner");
  EXPECT_FALSE(view.executeScript("throw new Error('x')", 0, &v));
  // No context menu, no default drags, no drops (the right click of a user, as the page sees it).
  ASSERT_TRUE(view.executeScript(
      "function fire(type, el) { var e = new MouseEvent(type, {bubbles: true, cancelable: true});"
      "  el.dispatchEvent(e); return e.defaultPrevented; }"
      "var own = document.createElement('div'); own.draggable = true; document.body.appendChild(own);"
      "[fire('contextmenu', document.body), fire('dragstart', document.body),"
      " fire('dragstart', own), fire('drop', document.body)].join()", 0, &v));
  EXPECT_EQ(v, "true,true,false,true");
  EXPECT_TRUE(view.showView());
  EXPECT_TRUE(view.hideView());
  ASSERT_TRUE(view.ResizeView(0, 0, 320, 200));
  ASSERT_TRUE(view.executeScript("innerWidth + 'x' + innerHeight", 0, &v));
  EXPECT_EQ(v, "320x200");
  std::string png = dir.path() + "/shot.png";
  ASSERT_TRUE(view.captureScreenshot(png));
  std::ifstream in(png, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_FALSE(view.captureScreenshot(png));  // never overwrites
}

// The view's key listener tells keys apart as the browser takes them for its shortcuts, on every
// keyboard layout: a Latin letter by the letter typed, another script's letter by the key pressed
// (KeyboardEvent.code), a named key by its name. The editing keys of a field stay the page's, the
// browser's keys are refused (their default prevented) before any listener of the page's.
TEST_F(HtmlViewTest, KeysAreToldApartAsTheBrowserTakesThemOnEveryLayout) {
  const std::string page = dir.write("field.html", "<!doctype html><input id=f value='hello world'>");
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = page;
  ASSERT_TRUE(view.createHtmlView(data));
  ASSERT_TRUE(rec.waitForKind("complete"));
  struct Case {
    const char* layout;
    const char* key;
    const char* code;
    const char* modifiers;  // "c" Ctrl, "s" Shift, "a" Alt, "m" Meta
    bool browsers;          // refused: the browser's key
  };
  const std::vector<Case> cases = {
      // Russian: the letters of Ctrl+A, C, V, X, Y, Z edit; those of Ctrl+S, P, F, U, R, W, N, T,
      // Shift+I and the zoom keys do not reach the browser.
      {"ru", "\u0444", "KeyA", "c", false},
      {"ru", "\u0441", "KeyC", "c", false},
      {"ru", "\u043c", "KeyV", "c", false},
      {"ru", "\u0447", "KeyX", "c", false},
      {"ru", "\u043d", "KeyY", "c", false},
      {"ru", "\u044f", "KeyZ", "c", false},
      {"ru", "\u041c", "KeyV", "cs", false},
      {"ru", "\u044f", "KeyZ", "cs", false},
      {"ru", "\u044b", "KeyS", "c", true},
      {"ru", "\u0437", "KeyP", "c", true},
      {"ru", "\u0430", "KeyF", "c", true},
      {"ru", "\u0433", "KeyU", "c", true},
      {"ru", "\u043a", "KeyR", "c", true},
      {"ru", "\u0446", "KeyW", "c", true},
      {"ru", "\u0442", "KeyN", "c", true},
      {"ru", "\u0435", "KeyT", "c", true},
      {"ru", "\u0428", "KeyI", "cs", true},
      {"ru", "\u0444", "KeyA", "cs", true},
      {"ru", "\u0444", "KeyA", "a", true},
      {"ru", "+", "Equal", "cs", true},
      {"ru", "\u0444", "KeyA", "", false},
      {"ru", "\u044b", "KeyS", "", false},
      // Greek and Hebrew letters alike.
      {"el", "\u03b1", "KeyA", "c", false},
      {"el", "\u03c3", "KeyS", "c", true},
      {"he", "\u05e9", "KeyA", "c", false},
      {"he", "\u05d3", "KeyS", "c", true},
      // French (AZERTY): "a" is typed on KeyQ and "z" on KeyW, "q" on KeyA and "w" on KeyZ: the
      // browser takes the letters typed.
      {"fr", "a", "KeyQ", "c", false},
      {"fr", "z", "KeyW", "c", false},
      {"fr", "q", "KeyA", "c", true},
      {"fr", "w", "KeyZ", "c", true},
      {"fr", "\u00e9", "Digit2", "c", true},
      // Dvorak: "j" on KeyC is the browser's, "c" on KeyI copies.
      {"dvorak", "j", "KeyC", "c", true},
      {"dvorak", "c", "KeyI", "c", false},
      // Named keys are the same in every layout: the arrows of the number pad edit, F5 reloads.
      {"ru", "ArrowLeft", "Numpad4", "c", false},
      {"ru", "Home", "Numpad7", "cs", false},
      {"ru", "F5", "F5", "", true},
      {"ru", "Unidentified", "F5", "", true},
      {"us", "a", "KeyA", "c", false},
      {"us", "s", "KeyS", "c", true},
      {"us", "+", "Equal", "cs", true},
  };
  std::string table = "[";
  for (const Case& c : cases) {
    table += std::string(table.size() > 1 ? "," : "") + "[\"" + c.key + "\",\"" + c.code + "\",\"" + c.modifiers + "\"]";
  }
  table += "]";
  std::string refused;
  ASSERT_TRUE(view.executeScript(
      "(function (cases) { var f = document.getElementById('f'); return cases.map(function (c) {"
      " var e = new KeyboardEvent('keydown', {key: c[0], code: c[1], ctrlKey: c[2].indexOf('c') >= 0,"
      "  shiftKey: c[2].indexOf('s') >= 0, altKey: c[2].indexOf('a') >= 0, metaKey: c[2].indexOf('m') >= 0,"
      "  bubbles: true, cancelable: true});"
      " f.dispatchEvent(e); return e.defaultPrevented ? '1' : '0'; }).join(''); })(" + table + ")",
      0, &refused));
  ASSERT_EQ(refused.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(refused[i] == '1', cases[i].browsers)
        << cases[i].layout << " " << cases[i].key << " " << cases[i].code << " " << cases[i].modifiers;
  }
}

// Also: views one after another, each in a page of its own after the last one closed.
TEST_F(HtmlViewTest, DebugMarkerKeepsTheContextMenuAndViewsWithoutUiDelegateKeepDefaults) {
  kivo::test::Sandbox sandbox;
  std::string page = dir.write("menu.html", "<p>menu</p>");
  const std::string probe =
      "var e = new MouseEvent('contextmenu', {bubbles: true, cancelable: true});"
      "document.body.dispatchEvent(e); String(e.defaultPrevented)";
  auto menuPrevented = [&](HtmlViewInitData data) {
    Recorder r;
    data.callbackContext = &r;
    data.initUrl = page;
    HtmlView view;
    EXPECT_TRUE(view.createHtmlView(data));
    EXPECT_TRUE(r.waitForKind("complete"));
    auto events = r.events();  // no load error before it (a refused token would show as 403)
    EXPECT_EQ(events.size(), 1u);
    if (!events.empty()) {
      EXPECT_EQ(events[0].kind, "complete") << events[0].code;
    }
    std::string v;
    EXPECT_TRUE(view.executeScript(probe, 0, &v));
    return v;
  };
  EXPECT_EQ(menuPrevented(rec.initData(host.get())), "true");
  auto noUi = rec.initData(host.get());
  noUi.enableUIDelegate = false;
  EXPECT_EQ(menuPrevented(noUi), "false");
  std::string folder;
  ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(21, folder));
  ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  std::ofstream(folder + "/webview.debug") << "";
  EXPECT_EQ(menuPrevented(rec.initData(host.get())), "false");
}

}  // namespace
