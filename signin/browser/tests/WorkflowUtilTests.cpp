// Local pages, the query map and the spinner content.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/FakeBrowserHost.h"

namespace kivo::signin_browser::test {
namespace {

TEST(SignInQueryMap, ReadsItemsFirstValueWinsAndCutsTheFragment) {
  using Map = VekWorkflowUtil::QueryMap;
  struct Case {
    const char* url;
    Map expected;
  } cases[] = {
      {"https://h/p?b=2&a=1&a=3#x=9", {{"a", "1"}, {"b", "2"}}},
      {"https://h/p?k", {{"k", ""}}},
      {"https://h/p?a=b=c", {}},
      {"https://h/p", {}},
      {"https://h/p?", {}},
      {"https://h/p?a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"https://h/p?x=%2F%20&=v", {{"", "v"}, {"x", "%2F%20"}}},  // values stay encoded
      {"https://h/p?a=1?b=2", {}},  // three parts: ignored
  };
  for (const Case& c : cases) EXPECT_EQ(VekWorkflowUtil::ParseUrlQuery(c.url), c.expected) << c.url;
}

TEST(SignInQueryMap, SplitStringGivesItemsAsLines) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {{"", {}}, {"a", {"a"}}, {"a&", {"a"}}, {"a&&b", {"a", "", "b"}}, {"&a", {"", "a"}}};
  for (const Case& c : cases) {
    std::vector<std::string> out = {"kept"};
    VekWorkflowUtil::SplitString(c.text, '&', out);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.items.begin(), c.items.end());
    EXPECT_EQ(out, expected) << c.text;
  }
}

class SignInLocalPagesTest : public BrowserTest {};

TEST_F(SignInLocalPagesTest, NetworkErrorAndProxyPagesOpenTheBundlePageWithTheirQuery) {
  const std::string page = VekWorkflowUtil::GetLocalResourceUrl(bundle, "index", "html");
  ASSERT_EQ(page, "file://" + bundle + "/ui/index.html");

  auto network = VekWorkflowUtil::CreateNetworkErrorWorkflow(bundle, "fr_FR", "Kivo & Co");
  ASSERT_TRUE(network);
  EXPECT_EQ(network->GetEntryUrl(), page + "?application=Kivo+%26+Co&locale=fr_FR&workflow=BROWSER_NAV_ERROR");
  EXPECT_EQ(network->GetType(), "LOCALLY_STORED_WORKFLOW");
  EXPECT_EQ(network->GetId(), "ls_workflow");
  EXPECT_EQ(network->GetInstanceId(), "<guid>");
  EXPECT_EQ(network->GetVersion(), "1");
  EXPECT_EQ(network->GetInterceptUrl(), std::string(kOrigin) + "/");
  EXPECT_EQ(network->GetOnAbort(), zubro::vek::ABORT);
  EXPECT_FALSE(network->HasInitialAuth());
  ASSERT_TRUE(network->GetInitialDimensions());
  EXPECT_EQ(network->GetInitialDimensions()->GetWidth(), 800);
  EXPECT_EQ(network->GetInitialDimensions()->GetHeight(), 325);
  EXPECT_TRUE(Logged("VekWorkflowUtil: Showing Local Workflow with ID : BROWSER_NAV_ERROR"));

  auto proxy = VekWorkflowUtil::CreateProxyAuthWorkflow(bundle, "en_US", "App");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->GetId(), "PROXY_AUTH_REQUIRED");
  EXPECT_NE(proxy->GetEntryUrl().find("workflow=PROXY_AUTH_REQUIRED_SYSTEM_PREF"), std::string::npos);
  EXPECT_EQ(proxy->GetInitialDimensions()->GetHeight(), 325);
}

TEST_F(SignInLocalPagesTest, PageNamedByWorkflowJsonTakesItsHeightFromTheCode) {
  WorkflowDraft draft;
  draft.id = "SERVER_ERROR";
  draft.instanceId = "inst-9";
  const auto source = draft.Make();
  struct Case {
    const char* json;
    int height;
  } cases[] = {
      {R"({"entryQueryString":"?workflow=X"})", 300},
      {R"({"workflowIdCode":0})", 325},
      {R"({"workflowIdCode":2})", 375},
      {R"({"workflowIdCode":5})", 400},
      {R"({"workflowIdCode":7})", 375},
      {R"({"workflowIdCode":25,"entryQueryString":"?workflow=P&again=true"})", 375},
      {R"({"workflowIdCode":25,"entryQueryString":"?workflow=P"})", 325},
      {R"({"workflowIdCode":26})", 300},
      {R"({"workflowIdCode":"3"})", 300},  // not an integer: absent
  };
  for (const Case& c : cases) {
    auto local = VekWorkflowUtil::CreateLocalWorkflow(*source, c.json, bundle);
    ASSERT_TRUE(local) << c.json;
    EXPECT_EQ(local->GetInitialDimensions()->GetHeight(), c.height) << c.json;
    EXPECT_EQ(local->GetInitialDimensions()->GetWidth(), 800);
  }
  auto local = VekWorkflowUtil::CreateLocalWorkflow(
      *source,
      R"({"entryResourceId":"#r","entryQueryString":"?workflow=SERVER_ERROR&locale=en_US&application=A B",)"
      R"("interceptUrl":"https://oobe.kivo.test/","workflowIdCode":1})",
      bundle);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->GetEntryUrl(), "file://" + bundle + "/ui/index.html#r?application=A+B&locale=en_US&workflow=SERVER_ERROR");
  EXPECT_EQ(local->GetInterceptUrl(), "https://oobe.kivo.test/");
  EXPECT_EQ(local->GetId(), "SERVER_ERROR");
  EXPECT_EQ(local->GetInstanceId(), "inst-9");
  EXPECT_EQ(local->GetVersion(), "2");

  EXPECT_FALSE(VekWorkflowUtil::CreateLocalWorkflow(*source, "{not json", bundle));
  EXPECT_FALSE(VekWorkflowUtil::CreateLocalWorkflow(*source, std::string(100000, '[') , bundle));
}

TEST_F(SignInLocalPagesTest, ABundleWithoutThePageBuildsNoPage) {
  char folder[] = "/tmp/kivo_browser_bundle_XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  const std::string empty = folder;
  const auto source = WorkflowDraft{}.Make();
  EXPECT_EQ(VekWorkflowUtil::GetLocalResourceUrl(empty, "index", "html"), "");
  EXPECT_FALSE(VekWorkflowUtil::CreateNetworkErrorWorkflow(empty, "en_US", "A"));
  EXPECT_FALSE(VekWorkflowUtil::CreateProxyAuthWorkflow(empty, "en_US", "A"));
  EXPECT_FALSE(VekWorkflowUtil::CreateLocalWorkflow(*source, "{}", empty));
  // A path with a blank is written encoded.
  const std::string spaced = empty + "/my bundle";
  ASSERT_EQ(::mkdir(spaced.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((spaced + "/ui").c_str(), 0700), 0);
  std::ofstream(spaced + "/ui/index.html") << "<html></html>";
  EXPECT_EQ(VekWorkflowUtil::GetLocalResourceUrl(spaced, "index", "html"), "file://" + empty + "/my%20bundle/ui/index.html");
  ::unlink((spaced + "/ui/index.html").c_str());
  ::rmdir((spaced + "/ui").c_str());
  ::rmdir(spaced.c_str());
  ::rmdir(folder);
}

TEST_F(SignInLocalPagesTest, SpinnerContentIsShownOnceWithItsEncodedCaption) {
  struct Case {
    const char* content;
    const char* spinnerUrl;
    bool show;
    const char* url;
  } cases[] = {
      {"SPINNER_FIRST:Signing you in", "file:///s.html", true, "file:///s.html?content=Signing+you+in"},
      {"SPINNER_FIRST:Wait", "file:///s.html?theme=x", true, "file:///s.html?theme=x&content=Wait"},
      {"SPINNER_FIRST", "file:///s.html", true, "file:///s.html"},
      {"SPINNER_FIRST:", "file:///s.html", true, "file:///s.html"},
      {"SPINNER_NONE", "file:///s.html", false, "file:///s.html"},
      {"", "file:///s.html", false, "file:///s.html"},
      {"SPINNER_SOMETIMES", "file:///s.html", false, "file:///s.html"},
  };
  for (const Case& c : cases) {
    WorkflowDraft draft;
    draft.initialContent = c.content;
    std::shared_ptr<WorkflowEntity> workflow = draft.Make();
    std::string url = c.spinnerUrl;
    EXPECT_EQ(VekWorkflowUtil::AppendSpinnerContent(workflow, url), c.show) << c.content;
    EXPECT_EQ(url, c.url) << c.content;
    // Used once: a second call shows nothing.
    std::string again = c.spinnerUrl;
    EXPECT_FALSE(VekWorkflowUtil::AppendSpinnerContent(workflow, again)) << c.content;
    EXPECT_EQ(again, c.spinnerUrl);
  }
  EXPECT_TRUE(Logged("Received unknown spinner content SPINNER_SOMETIMES, treating as SPINNER_NONE"));
}

}  // namespace
}  // namespace kivo::signin_browser::test
