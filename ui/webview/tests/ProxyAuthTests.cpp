// Proxy challenges of the views' requests are answered with the stored credentials (never a site's
// own challenge), and the credentials live exactly as long as the views that use them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>

#include "support/TestProxy.h"
#include "support/WebViewTestSupport.h"
#include "webview/HTMLViewProxyManager.h"
#include "webview/WebViewHost.h"

using namespace kivo::webview;
using namespace kivo::webview::test;
using KivoUtils::UIUtils::HtmlView;

namespace {

// base64("kskt-user:kskt-pass")
constexpr const char* kGoodToken = "a3NrdC11c2VyOmtza3QtcGFzcw==";

// Stands in for a view and counts its notifications, so the test can tell which registered clients
// heard of each change without starting a browser.
struct FakeView : ProxyAuthClient {
  int changes = 0;
  void proxyCredentialsChanged() override { ++changes; }
};

TEST(HTMLViewProxyManager, LastCredentialsWinAndLeaveWithTheLastView) {
  ASSERT_EQ(HTMLViewProxyManager::existingInstance(), nullptr);
  FakeView a, b;
  std::string user, password;
  EXPECT_FALSE(HTMLViewProxyManager::currentCredentials(&user, &password));
  HTMLViewProxyManager::addWebViewReference(&a);
  // If this second add registered the view again, the size below would be 3 and each change could
  // reach it twice.
  HTMLViewProxyManager::addWebViewReference(&a);  // at most once
  auto* m = HTMLViewProxyManager::getHTMLViewProxyManagerInstance();
  m->setProxyCrdentials("first", "one");
  // Joining late brings no notification of its own. The first call reaches only a (1), the second
  // reaches both, which leaves a at 2 and b at 1.
  HTMLViewProxyManager::addWebViewReference(&b);
  m->setProxyCrdentials("second", "two");
  EXPECT_EQ(m->getWebViewInstances().size(), 2u);
  EXPECT_EQ(a.changes, 2);
  EXPECT_EQ(b.changes, 1);
  ASSERT_TRUE(HTMLViewProxyManager::currentCredentials(&user, &password));
  EXPECT_EQ(user, "second");
  EXPECT_EQ(password, "two");
  HTMLViewProxyManager::removeWebViewReference(&a);
  // The same pointer is expected: the manager must outlive a as long as b is still registered.
  EXPECT_EQ(HTMLViewProxyManager::existingInstance(), m);
  HTMLViewProxyManager::removeWebViewReference(&b);
  EXPECT_EQ(HTMLViewProxyManager::existingInstance(), nullptr);
  EXPECT_FALSE(HTMLViewProxyManager::currentCredentials(&user, &password));
  HTMLViewProxyManager::removeWebViewReference(&b);  // no manager: nothing
  // A new view starts from a new, empty manager.
  HTMLViewProxyManager::addWebViewReference(&a);
  EXPECT_EQ(HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->getProxyUsername(), "");
  // Leaves no manager behind in the process, because other tests here expect existingInstance() to
  // be null.
  HTMLViewProxyManager::removeWebViewReference(&a);
}

class ProxyAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.Get("/page.html", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<html><body>through the proxy</body></html>", "text/html");
      // The site must never receive credentials. If they leaked to it, the status would be 500
      // instead of a normal page.
      if (req.has_header("Authorization")) res.status = 500;
    });
    site.Get("/private.html", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"kskt-site\"");
      res.set_content("no", "text/plain");
    });
    // Binding comes before the thread starts, so the port is known here and siteUrl() can use it.
    sitePort = site.bind_to_any_port("127.0.0.1");
    ASSERT_GT(sitePort, 0);
    siteThread = std::thread([this] { site.listen_after_bind(); });
    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    // The proxy variables must be in place before the options are read and the browser starts. The
    // two unset below keep settings of the surrounding environment from sending requests another
    // way.
    setenv("http_proxy", proxyUrl.c_str(), 1);
    unsetenv("https_proxy");
    unsetenv("no_proxy");
    loop.startThread();
    BrowserOptions o = BrowserOptions::FromEnvironment();
    o.headless = true;
    host = std::make_unique<WebViewHost>(loop, o);
    ASSERT_TRUE(host->start());
    // The variable is process-wide, so it is dropped once the browser has started and later tests
    // do not inherit it.
    unsetenv("http_proxy");
  }
  void TearDown() override {
    host.reset();
    loop.stop();
    // stop() makes listen_after_bind() return; without it the join below would wait forever. The
    // thread is not joinable when SetUp ended before starting it.
    site.stop();
    if (siteThread.joinable()) siteThread.join();
  }
  std::string siteUrl(const std::string& path) const {
    // Any host name: the proxy sends it to 127.0.0.1.
    return "http://kskt-pages.test:" + std::to_string(sitePort) + path;
  }

  TestProxy proxy{kGoodToken};
  httplib::Server site;
  int sitePort = 0;
  std::thread siteThread;
  UILoop loop;
  std::unique_ptr<WebViewHost> host;
  Recorder rec;
};

TEST_F(ProxyAuthTest, ProxyChallengeIsAnsweredWithoutDialogSiteChallengeIsNot) {
  HtmlView view;
  auto data = rec.initData(host.get());
  data.proxyUserName = "kskt-user";
  data.proxyPassword = "kskt-pass";
  data.initUrl = siteUrl("/page.html");
  ASSERT_TRUE(view.createHtmlView(data));
  ASSERT_TRUE(rec.waitForKind("complete"));
  EXPECT_EQ(rec.events().front().a, siteUrl("/page.html"));
  // A lower bound, since requests other than the page's may be forwarded too.
  EXPECT_GE(proxy.forwarded(), 1);
  auto seen = proxy.seen();
  ASSERT_FALSE(seen.empty());
  // The first request carries no proxy credentials: they go only to a proxy that asks.
  EXPECT_EQ(seen.front().find("+auth"), std::string::npos) << seen.front();
  std::string text;
  ASSERT_TRUE(view.executeScript("document.body.textContent", 0, &text));
  EXPECT_EQ(text, "through the proxy");

  // Drops the first load's events, so that the wait and the search below see only the second load.
  rec.clear();
  // The stored credentials are still set here, yet the site's 401 has to surface as an error
  // instead of being answered with them.
  ASSERT_TRUE(view.setUrl(siteUrl("/private.html")));
  ASSERT_TRUE(rec.waitForKind("error"));
  auto e = rec.events();
  auto it = std::find_if(e.begin(), e.end(), [](const Event& x) { return x.kind == "error"; });
  EXPECT_EQ(it->code, 401);
  EXPECT_EQ(it->loadKind, 2);
  view.deleteHtmlView();
  EXPECT_EQ(HTMLViewProxyManager::existingInstance(), nullptr);
}

TEST_F(ProxyAuthTest, RefusedCredentialsEndTheLoadAfterTwoChallenges) {
  HtmlView view;
  auto data = rec.initData(host.get());
  data.proxyUserName = "kskt-user";
  // The user name is right but the password is not, so the encoded pair differs from kGoodToken
  // and the proxy refuses it.
  data.proxyPassword = "wrong";
  data.initUrl = siteUrl("/page.html");
  ASSERT_TRUE(view.createHtmlView(data));
  ASSERT_TRUE(rec.waitForKind("error"));
  auto e = rec.events();
  auto it = std::find_if(e.begin(), e.end(), [](const Event& x) { return x.kind == "error"; });
  EXPECT_EQ(it->a, siteUrl("/page.html"));
  // The browser's own background requests may reach the proxy too; count the page's.
  std::vector<std::string> page;
  for (auto& line : proxy.seen())
    if (line.find("kskt-pages.test") != std::string::npos) page.push_back(line);
  // One request without credentials, one with them, and no third: the second refusal ends the load
  // instead of repeating the same answer. The assertion also guards the two indexes below.
  ASSERT_EQ(page.size(), 2u) << ::testing::PrintToString(proxy.seen());
  EXPECT_EQ(page[0].find("+auth"), std::string::npos);
  EXPECT_NE(page[1].find("+auth"), std::string::npos);
  EXPECT_EQ(proxy.forwarded(), 0);
}

}  // namespace
