// The page mediator's sign-in views in a headless browser against the services stand-in: its sign-in
// pages redirect to the intercept folder, and the results reach the workflow; one browser for all.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "platform/DeploymentConfig.h"
#include "platform/StandardFolders.h"
#include "support/KivoServices.h"
#include "support/PageTestHelpers.h"
#include "support/RecordingAnalytics.h"
#include "support/Sandbox.h"
#include "support/SinkLines.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorUI.h"
#include "webview/UILoop.h"

namespace {

constexpr auto kWait = std::chrono::seconds(90);  // the browser is slow on a loaded machine

// A loopback port nobody listens on (bound, then closed).
int RefusedPort() {
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads back
  // which one it took. Once the socket is closed, a connection to that port is refused. If bind or
  // getsockname fails, the result stays 0.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    // The kernel fills in the port in network byte order, so it is converted before it goes into a
    // URL.
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

class ViewMediatorUISignInTest : public ::testing::Test {
 protected:
  ViewMediatorUISignInTest() : metaData_(&config_) {
    ::setenv("KIVO_WEBVIEW_HEADLESS", "1", 1);
    const std::string bundle = sandbox_.base() + "/dist/Install.app";
    uitest::MakeDirs(bundle + "/Contents/MacOS");
    uitest::MakeDirs(bundle + "/Contents/Resources");
    EXPECT_TRUE(KivoUtils::FileUtils::utilCopySrcFolderToDstFolder(KIVO_PAGE_RESOURCES, bundle + "/Contents/Resources"));
    kivo::platform::SetExecutablePathOverride(bundle + "/Contents/MacOS/Install");
    metaData_.addProduct()->productName = "Kivo Sketch";
    metaData_.name = "Kivo Sketch";
    config_.setAppLocale("en_US");
    services_.trustInThisProcess();
    DeploymentConfig::Set(DeploymentConfig::kInstallerInterceptUrl, services_.url("/oobe/"));
    // Keeps the last argument, the address, and reports success without starting a real browser.
    // The lambda captures this, so it must be removed before the fixture goes away.
    KivoUtils::ProcessUtils::SetOpener([this](const std::vector<std::string>& argv) {
      std::lock_guard<std::mutex> lock(mutex_);
      opened_.push_back(argv.empty() ? "" : argv.back());
      return true;
    });
  }
  ~ViewMediatorUISignInTest() override {
    // The order matters: run() has to end before the join can return, and the mediator may be
    // destroyed only when its thread no longer uses it. A test that has already joined leaves
    // runner_ not joinable, and the join is skipped.
    if (mediator_) mediator_->terminateApplication();
    if (runner_.joinable()) runner_.join();
    mediator_.reset();
    KivoUtils::ProcessUtils::SetOpener(nullptr);
    kivo::platform::SetExecutablePathOverride("");
    DeploymentConfig::Reset();
    ::unsetenv("KIVO_CA_FILE");
  }

  bool waitFor(const std::function<bool()>& done) { return uitest::WaitFor(done, kWait); }
  // Blocks until the work has run on the UI loop, so lambdas may capture the caller's locals by
  // reference. A failed ASSERT here leaves only this helper, not the test that called it.
  void onLoop(const std::function<void()>& work) { ASSERT_TRUE(mediator_->uiLoop()->postAndWait(work)); }
  std::vector<std::string> openedUrls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }
  // Loads an address into a sign-in view, as a sign-in screen does, and waits for the first post.
  uitest::Posted loadAndWait(KivoUtils::UIUtils::HtmlView& view, const std::string& url) {
    // Clearing first keeps a post from an earlier step from being taken for this result. On a
    // timeout an empty Posted comes back, so the caller's comparisons fail instead of indexing an
    // empty list.
    gateway_.clear();
    onLoop([&] { view.setUrl(url); });
    EXPECT_TRUE(waitFor([&] { return !gateway_.posted().empty(); })) << url;
    const auto posted = gateway_.posted();
    return posted.empty() ? uitest::Posted{} : posted[0];
  }
  std::string visibleScreen() { return uitest::VisibleScreen(mediator_->mainView()); }
  static std::string keyValue(const std::string& key, const std::string& value) {
    std::string data;
    FWBSUtils::createMessageData(data, key, value);
    return data;
  }

  kivo::test::Sandbox sandbox_;
  // Built from the sandbox's path, so it must be declared after sandbox_.
  kivo::test::KivoServices services_{sandbox_.base(), sandbox_.base()};
  wftest::SinkLines sink_;
  ConfigXml config_;
  ESDMetaData metaData_;
  uitest::RecordingGateway gateway_;
  wftest::RecordingAnalytics analytics_;
  // Holds pointers to the config, metadata, gateway and analytics above, which therefore have to
  // outlive it.
  std::unique_ptr<ViewMediatorUI> mediator_;
  std::thread runner_;
  // Guards opened_, which the opener fills while the test thread polls it.
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

// One long sequence in a single browser: each step starts from the state the previous one left, so
// the steps cannot be reordered freely.
TEST_F(ViewMediatorUISignInTest, StubSignInPagesEndInTheirResultsAndTheTokenNeverReachesTheLog) {
  mediator_ = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, 0, analytics_.manager(), &metaData_);
  runner_ = std::thread([this] { mediator_->run(); });
  ASSERT_TRUE(waitFor([&] { return mediator_->isUILoaded(); })) << sink_.all();
  // The post that follows loading must arrive before the first clear, or it could be mistaken for
  // a sign-in result.
  ASSERT_TRUE(waitFor([&] { return !gateway_.posted().empty(); }));

  // An ordinary sign-in page brings the sign-in view forward. Its address, as the workflow sends it
  // (with the values of its query) and as the view loads it, is logged without those values.
  mediator_->handleGatewayMessage(
      "showTyxScreen",
      keyValue("loginURL", services_.url("/signin/page?client_id=CID-91&device_id=DID-27&redirect_uri=https%3A%2F%2Fcb")));
  ASSERT_TRUE(waitFor([&] { return mediator_->getVisibleView() == 1; }));
  ASSERT_TRUE(waitFor([&] { return !services_.requestsFor("/signin/page").empty(); }));
  // Masking is for the log only; the service still gets the full query.
  EXPECT_EQ(services_.requestsFor("/signin/page").back().query, "client_id=CID-91&device_id=DID-27&redirect_uri=https%3A%2F%2Fcb");
  ASSERT_TRUE(waitFor([&] { return sink_.all().find("tyxHtmlLoadComplete: " + services_.url("/signin/page?")) != std::string::npos; }));
  {
    const std::string log = sink_.all();
    for (const char* value : {"CID-91", "DID-27", "https%3A%2F%2Fcb"}) EXPECT_EQ(log.find(value), std::string::npos) << value << log;
    // The workflow's message is logged in its escaped form, hence &amp; here and a plain & in the
    // load line below.
    EXPECT_NE(log.find(services_.url("/signin/page?client_id=***&amp;device_id=***&amp;redirect_uri=***")), std::string::npos)
        << log;
    EXPECT_NE(log.find("tyxHtmlLoadComplete: " + services_.url("/signin/page?client_id=***&device_id=***&redirect_uri=***")),
              std::string::npos)
        << log;
  }

  // Redirects to the intercept folder: the result alone reaches the workflow and the page waits.
  struct Case {
    // Passed to setBrowserSignIn; with it on, the expected result names start with "browserSignIn"
    // instead of "signIn".
    bool browser;
    std::string path, name, key, value;
  };
  const std::vector<Case> cases = {
      {false, "/signin/finish/token", "signInComplete", "deviceToken", "T"},
      {true, "/signin/finish/code", "browserSignInComplete", "code", "C"},
      {true, "/signin/finish/cancel", "browserSignInError", "errorType", "browserSignInFail"},
      {true, "/signin/finish/cancel_more", "browserSignInError", "errorType", "networkError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The previous case ended on the spinner with the page in front. Going back to the main screen
    // and the sign-in view makes the checks below prove a fresh change.
    onLoop([&] {
      mediator_->setBrowserSignIn(c.browser);
      mediator_->sendMessageToView("showMainScreen", "");
      mediator_->showTyxView();
    });
    ASSERT_TRUE(waitFor([&] { return visibleScreen() == "showMainScreen"; }));
    const uitest::Posted p = loadAndWait(mediator_->tyxView(), services_.url(c.path));
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.data, keyValue(c.key, c.value));
    // Checked without waiting: the page must already be in front when the result is posted, while
    // its spinner may follow a little later.
    EXPECT_EQ(mediator_->getVisibleView(), 0);
    EXPECT_TRUE(waitFor([&] { return visibleScreen() == "showSpinnerScreen"; }));
  }

  // Delegation: the external page opens in the system browser, the internal one in the sign-in view.
  onLoop([&] { mediator_->tyxView().setUrl(services_.url("/signin/finish/delegation_start")); });
  ASSERT_TRUE(waitFor([&] { return !openedUrls().empty(); }));
  EXPECT_EQ(openedUrls(), std::vector<std::string>{services_.url("/signin/external?b=2&mv=product&mv2=znbc")});
  // Earlier steps already requested this page, so only the query of the latest request shows that
  // the internal step arrived.
  ASSERT_TRUE(waitFor([&] { return !services_.requestsFor("/signin/page").empty() &&
                                   services_.requestsFor("/signin/page").back().query == "step=internal&a=1"; }));
  for (const char* form : {"delegation_end", "delegation_error"}) {
    SCOPED_TRACE(form);
    onLoop([&] { mediator_->tyxView().setUrl(services_.url(std::string("/signin/finish/") + form)); });
    // Compares text, not pointers: "delegation_end" expects step=end and "delegation_error"
    // expects step=error.
    const std::string step = std::string("step=") + (form == std::string("delegation_end") ? "end" : "error");
    ASSERT_TRUE(waitFor([&] { return services_.requestsFor("/signin/page").back().query == step; }));
  }

  // The separate sign-in window: shown once its page has loaded; 401 is no error there, 500 is, and
  // closing the window after it reports the failure.
  gateway_.clear();
  onLoop([&] { mediator_->tyxView().setUrl(services_.url("/signin/finish/type3")); });
  ASSERT_TRUE(waitFor([&] { return mediator_->isType3WindowShown(); }));
  EXPECT_EQ(mediator_->getType3WindowTitle(), "Sign in");
  onLoop([&] { mediator_->type3View().setUrl(services_.url("/signin/status/401")); });
  // Waiting for this line proves the 401 was handled; without it, the empty gateway below could
  // just mean that nothing had happened yet.
  ASSERT_TRUE(waitFor([&] { return sink_.count(40, "ViewMediatorUI", "Ignoring error in tyxType3 html type: 2 url: " +
                                                                         services_.url("/signin/status/401") + " code: 401") == 1; }))
      << sink_.all();
  EXPECT_TRUE(gateway_.posted().empty());
  const uitest::Posted failed = loadAndWait(mediator_->type3View(), services_.url("/signin/status/500"));
  EXPECT_EQ(failed.name, "signInError");
  EXPECT_EQ(failed.data, keyValue("errorType", "networkError"));
  // Drops the post made by the 500, so the one name expected below can only come from closing the
  // window.
  gateway_.clear();
  onLoop([&] { mediator_->onType3WindowClosed(); });
  EXPECT_EQ(gateway_.names(), std::vector<std::string>{"T1 signInError"});
  EXPECT_FALSE(mediator_->isType3WindowShown());

  // A sign-in service that refuses the connection is a proxy error.
  const uitest::Posted refused =
      loadAndWait(mediator_->tyxView(), "https://127.0.0.1:" + std::to_string(RefusedPort()) + "/signin/page");
  EXPECT_EQ(refused.name, "signInError");
  EXPECT_EQ(refused.data, keyValue("errorType", "proxyError"));

  // The mediator's thread is ended before the log is read, so lines it writes while shutting down
  // are searched too.
  mediator_->terminateApplication();
  runner_.join();
  const std::string log = sink_.all();
  // The token "T" and code "C" from the cases are looked for as query values, and the token also
  // as an element of the message data.
  EXPECT_EQ(log.find("device_token=T"), std::string::npos) << log;
  EXPECT_EQ(log.find("<deviceToken>T<"), std::string::npos) << log;
  EXPECT_EQ(log.find("code=C"), std::string::npos) << log;
  // The addresses are logged with every query value masked.
  EXPECT_NE(log.find("/oobe/?device_token=***&x=***\n"), std::string::npos) << log;
  // The closing newline ensures that nothing follows the last masked value.
  EXPECT_NE(log.find("/oobe/?code=***&state=***\n"), std::string::npos) << log;
}

}  // namespace
