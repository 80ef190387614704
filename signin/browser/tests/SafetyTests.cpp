// Addresses pages hand the browser, proxy credentials from the proxy page and where they are kept,
// and log redaction.
#include "signin/browser/BrowserLog.h"
#include "signin/browser/BrowserSafety.h"
#include "signin/foundation/storage/StorageManager.h"
#include "signin/services/VekLibFactory.h"
#include "support/FakeBrowserHost.h"
#include "support/Sandbox.h"

namespace kivo::signin_browser::test {
namespace {

using zubro::vek::internal::StorageManager;

TEST(SignInBrowserSafety, WebAndBundleAddresses) {
  struct Case {
    const char* url;
    bool web;
  } web[] = {{"https://a.kivo.test/x", true}, {"HTTP://a.kivo.test", true}, {"https://u:p@a.kivo.test/", true},
             {"https://", false},            {"https:///path", false},     {"javascript:alert(1)", false},
             {"file:///etc/passwd", false},  {"data:text/html,x", false},  {"https://a.kivo.test/a b", false},
             {"-https://a", false},          {"", false},                  {"https://a.kivo.test\n.evil", false}};
  for (const Case& c : web) EXPECT_EQ(IsWebUrl(c.url), c.web) << c.url;

  struct FileCase {
    const char* url;
    bool inside;
  } files[] = {{"file:///b/res/ui/index.html?x=1", true},   {"file:///b/res/ui/index.html#f", true},
               {"file:///b/res", false},                      {"file:///b/resources/x", false},
               {"file:///b/res/../secret", false},            {"file:///b/res/ui/%2E%2E/%2E%2E/x", false},
               {"file://host/b/res/ui/index.html", false},    {"https:///b/res/ui/index.html", false},
               {"file:///b/res/ui/my%20page.html", true},     {"file:///b/res/ui/bad%zz", false},
               // what a browser reads as a parent folder: backslashes, tabs and line breaks
               {"file:///b/res/ui/..\\..\\..\\etc\\hostname", false}, {"file:///b/res/ui/%5C..%5C..%5Cx", false},
               {"file:///b/res/ui/.\t./.\t./x", false},     {"file:///b/res/ui/.%09./.%0A./x", false},
               {"file:///b/res/ui/a%00b", false},             {"file:///b/res/ui/a%7Fb", false}};
  for (const FileCase& c : files) EXPECT_EQ(IsFileUrlInside(c.url, "/b/res/"), c.inside) << c.url;
}

// Every line of the browser passes the sign-in log redaction before it reaches the log.
TEST(SignInBrowserSafety, LogLinesMaskSecretValuesOnly) {
  std::vector<std::string> lines;
  SetBrowserLogSinkForTesting([&lines](int, const std::string&, const std::string& message) { lines.push_back(message); });
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://h/cb?code=abc&state=1", "https://h/cb?code=***&state=1"},
      {"https://h/cb?error_code=7&code=abc", "https://h/cb?error_code=7&code=***"},
      {"x?device_token=eyJ.a.b&access_token=t&id_token=i", "x?device_token=***&access_token=***&id_token=***"},
      {"?workflow_completed=true&username=jo&password=p%40ss&remember=true",
       "?workflow_completed=true&username=***&password=***&remember=true"},
      {R"({"response":"https://h/?jump=xyz","refresh_token" : "r","id":"x"})",
       R"({"response":"https://h/?jump=***","refresh_token" : "***","id":"x"})"},
      {"client_secret=s3 and more", "client_secret=*** and more"},
      {"no secrets here, barcode=1 passcode", "no secrets here, barcode=1 passcode"},
  };
  for (const Case& c : cases) BrowserLog(0, "VEKWorkflow", "", "loading %s", c.in);
  SetBrowserLogSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], std::string("loading ") + cases[i].out) << cases[i].in;
}

TEST(SignInBrowserSafety, QueryMembersAreRemovedAndDecodingIsStrict) {
  EXPECT_EQ(RemoveQueryMembers("https://h/?a=1&username=u&password=p&b#f", {"username", "password"}), "https://h/?a=1&b#f");
  EXPECT_EQ(RemoveQueryMembers("https://h/?password=p", {"password"}), "https://h/");
  EXPECT_EQ(RemoveQueryMembers("https://h/p", {"password"}), "https://h/p");
  EXPECT_EQ(PercentDecode("a%20b%2Fc"), std::optional<std::string>("a b/c"));
  EXPECT_FALSE(PercentDecode("a%2"));
  EXPECT_FALSE(PercentDecode("a%g0"));
}

class SignInPageAddressTest : public BrowserTest {};

TEST_F(SignInPageAddressTest, PagesOpenOutsideAndLoadInsideOnlyWebAddresses) {
  Open(WorkflowDraft{});
  const std::string i = kIntercept;
  Navigate(i + "?launch_external&external_url=file%3A%2F%2F%2Fetc%2Fpasswd");
  Navigate(i + "?launch_external&external_url=javascript%3Aalert(1)");
  Navigate(i + "?launch_external&external_url=--help");
  Navigate("smb://share.kivo.test/x", false);
  EXPECT_TRUE(opened.empty());
  Navigate(i + "?launch_external&external_url=https%3A%2F%2Fok.kivo.test");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://ok.kivo.test"}));

  Navigate(std::string(kOrigin) + "/federation_start?redirect_uri=javascript%3Aalert(document.cookie)");
  Navigate(std::string(kOrigin) + "/delegation_end?internal_url=file%3A%2F%2F%2Fetc%2Fpasswd");
  Navigate(std::string(kOrigin) + "/delegation_end?internal_url=https%3A%2F%2Fbad%zz");
  EXPECT_TRUE(host.loads.empty());
  EXPECT_TRUE(Logged("Refused to load in the sign-in window: javascript:alert"));

  // The bundle's own pages load.
  const std::string local = VekWorkflowUtil::GetLocalResourceUrl(bundle, "index", "html") + "?workflow=X";
  browser->LaunchUrlInEmbeddedBrowser(local, false);
  EXPECT_EQ(host.loads, (std::vector<std::string>{local}));
}

class SignInProxyPageTest : public BrowserTest {
 protected:
  // A workflow that hit a proxy failure, now on the proxy page.
  void OpenProxyPage() {
    Open(WorkflowDraft{});
    browser->DidFailProvisionalNavigation(kErrorProxyAuthFailed, "proxy");
    queue.RunUntilIdle();
    ASSERT_EQ(browser->CurrentWorkflow()->GetId(), "PROXY_AUTH_REQUIRED");
  }
  std::string Answer(const std::string& query) { return std::string(kOrigin) + "/?" + query; }
};

TEST_F(SignInProxyPageTest, CredentialsAreKeptButNeverSentNorHandedOnNorLogged) {
  OpenProxyPage();
  const std::string url = Answer("workflow_completed=true&username=corp%5Cjo%20e&password=p%40ss%26w0rd&remember=true");
  EXPECT_EQ(Navigate(url), NavigationPolicy::Cancel);
  ASSERT_EQ(controller->proxyPairs.size(), 1u);
  EXPECT_EQ(controller->proxyPairs[0].user, "corp\\jo e");
  EXPECT_EQ(controller->proxyPairs[0].password, "p@ss&w0rd");
  EXPECT_TRUE(controller->proxyPairs[0].persist);
  EXPECT_TRUE(browser->Closed());
  ASSERT_EQ(controller->continued.size(), 1u);  // once, at the close
  EXPECT_EQ(LastResponse(), Answer("workflow_completed=true&remember=true"));
  EXPECT_EQ(controller->continued[0].GetId(), "wf_one");  // the workflow the page stood in for
  EXPECT_EQ(controller->continued[0].GetInstanceId(), "inst-1");
  const std::string all = AllLogs();
  for (const char* secret : {"p%40ss", "p@ss", "w0rd", "jo%20e", "jo e"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
  }
}

TEST_F(SignInProxyPageTest, RememberOffCancelAndIncompleteAnswers) {
  OpenProxyPage();
  Navigate(Answer("workflow_completed=true&username=u&password=p"));
  ASSERT_EQ(controller->proxyPairs.size(), 1u);
  EXPECT_FALSE(controller->proxyPairs[0].persist);

  controller = std::make_shared<FakeController>();
  OpenProxyPage();
  EXPECT_EQ(Navigate(Answer("workflow_completed=false")), NavigationPolicy::Cancel);
  EXPECT_TRUE(controller->proxyPairs.empty());
  EXPECT_TRUE(browser->Closed());
  ASSERT_EQ(controller->continued.size(), 1u);
  EXPECT_EQ(LastResponse(), Answer("workflow_completed=false"));

  controller = std::make_shared<FakeController>();
  OpenProxyPage();
  EXPECT_EQ(Navigate(Answer("username=u&password=p")), NavigationPolicy::Cancel);  // never sent
  EXPECT_EQ(Navigate(Answer("page=2")), NavigationPolicy::Allow);
  EXPECT_EQ(Navigate(std::string(kOrigin) + "/"), NavigationPolicy::Allow);
  EXPECT_TRUE(controller->proxyPairs.empty());
  EXPECT_FALSE(browser->Closed());
}

// The controller's side of the seam over the library's storage, as the sign-in integration wires it.
class StoringController : public FakeController {
 public:
  void SetProxyCredentials(const std::string& user, const std::string& password, bool persist) override {
    FakeController::SetProxyCredentials(user, password, persist);
    status = StorageManager(false).SaveProxyCredentials(user, password, persist);
  }
  int status = -1;
};

// "Remember" keeps the pair in the keychain stand-in, where a later process finds it; without it the
// pair lives in this process's memory only.
TEST_F(SignInProxyPageTest, RememberedPairsOutliveTheProcessInTheKeychainOthersDoNot) {
  kivo::test::Sandbox sandbox;
  ::setenv("KIVO_KEYCHAIN_KEY_STORE", "file", 1);
  zubro::vek::internal::VekLibFactory::Shutdown();
  for (const bool remember : {true, false}) {
    SCOPED_TRACE(remember ? "remembered" : "not remembered");
    StorageManager::ClearProxyCredentials();
    auto storing = std::make_shared<StoringController>();
    controller = storing;
    OpenProxyPage();
    Navigate(Answer(std::string("workflow_completed=true&username=kskt-proxy&password=kskt-pw") +
                    (remember ? "&remember=true" : "")));
    EXPECT_EQ(storing->status, 0);
    std::string user, password;
    ASSERT_EQ(StorageManager(false).GetProxyCredentials(user, password), 0);
    EXPECT_EQ(user, "kskt-proxy");
    EXPECT_EQ(password, "kskt-pw");
    // A later process: its memory starts empty.
    StorageManager::ClearProxyCredentials();
    user.clear();
    password.clear();
    const int later = StorageManager(false).GetProxyCredentials(user, password);
    if (remember) {
      EXPECT_EQ(later, 0);
      EXPECT_EQ(user + "|" + password, "kskt-proxy|kskt-pw");
      EXPECT_EQ(StorageManager(false).SaveProxyCredentials("", "", true), 0);  // forgotten again
    } else {
      EXPECT_NE(later, 0);
      EXPECT_EQ(user + password, "");
    }
    browser.reset();
  }
  StorageManager::ClearProxyCredentials();
  zubro::vek::internal::VekLibFactory::Shutdown();
  ::unsetenv("KIVO_KEYCHAIN_KEY_STORE");
}

}  // namespace
}  // namespace kivo::signin_browser::test
