// Addresses pages hand the browser, proxy credentials from the proxy page, and log redaction.
#include "signin/browser/BrowserSafety.h"
#include "support/FakeBrowserHost.h"

namespace kivo::signin_browser::test {
namespace {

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
               {"file:///b/res/ui/my%20page.html", true},     {"file:///b/res/ui/bad%zz", false}};
  for (const FileCase& c : files) EXPECT_EQ(IsFileUrlInside(c.url, "/b/res/"), c.inside) << c.url;
}

TEST(SignInBrowserSafety, RedactionMasksSecretValuesOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://h/cb?code=abc&state=1", "https://h/cb?code=****&state=1"},
      {"https://h/cb?error_code=7&code=abc#code=def", "https://h/cb?error_code=7&code=****#code=****"},
      {"x?device_token=eyJ.a.b&access_token=t", "x?device_token=****&access_token=****"},
      {"?workflow_completed=true&username=jo&password=p%40ss&remember=true",
       "?workflow_completed=true&username=****&password=****&remember=true"},
      {R"({"response":"https://h/?jump=xyz","refresh_token" : "r","id":"x"})",
       R"({"response":"https://h/?jump=****","refresh_token" : "****","id":"x"})"},
      {"client_secret=s3 and more", "client_secret=**** and more"},
      {"no secrets here, barcode=1 passcode", "no secrets here, barcode=1 passcode"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecrets(c.in), c.out) << c.in;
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
  EXPECT_EQ(controller->continued[0].GetId(), "PROXY_AUTH_REQUIRED");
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

}  // namespace
}  // namespace kivo::signin_browser::test
