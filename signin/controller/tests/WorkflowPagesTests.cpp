// Locally stored workflow pages: which status gets which page, the shown-again test, the page JSON; and
// what becomes of a workflow before it is handed to the application.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DeploymentConfig.h"
#include "signin/controller/WorkflowPages.h"
#include "signin/services/VekStatusCode.h"
#include "signin/services/WorkflowEntity.h"
#include "support/LibraryLogSandbox.h"

using namespace zubro::vekcontroller;
using zubro::vek::VekStatusCode;
using zubro::vek::WorkflowEntity;

namespace {

std::error_code Vek(int value) { return std::error_code(value, zubro::vek::GetVekStatusCodeCategory()); }

// Parses with JsonCpp itself, so the tests do not lean on the reader of the code under test. The
// failure check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a
// value.
Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors << "\n" << text;
  return root;
}

// Gives the smallest workflow text these tests need. The arguments go in unescaped, so they must
// not contain quotes or backslashes.
std::string Page(const char* id, const char* type = "LOCALLY_STORED_WORKFLOW") {
  return std::string(R"({"id" : ")") + id + R"(", "type" : ")" + type + R"("})";
}

// SetUp runs before each test of the fixture, so generated pages carry this intercept URL and can
// be compared as whole texts.
struct PagesTest : ::testing::Test {
  kivo::test::LibraryLogSandbox library;
  void SetUp() override { DeploymentConfig::Set(DeploymentConfig::kInstallerInterceptUrl, "https://oobe.kivo.test/"); }
};

TEST_F(PagesTest, StatusToPageTable) {
  struct Case {
    int status;
    bool usable;
    int page;  // -1: no page
  };
  // The statuses 102 and 103 have two pages, and the usable flag picks between them: 102 gives 1
  // without a usable profile and 2 with one. 325, 403 and 503 give the same page either way, and
  // the remaining statuses give none.
  const Case cases[] = {{102, false, 1},  {102, true, 2},   {103, false, 24}, {103, true, 25}, {325, false, 27},
                        {325, true, 27},  {403, false, 6},  {403, true, 6},   {503, false, 0}, {503, true, 0},
                        {0, false, -1},   {0, true, -1},    {401, false, -1}, {404, true, -1}, {110, false, -1},
                        {249, false, -1}, {220, true, -1}};
  for (const Case& c : cases) {
    const auto page = LocalPageForStatus(Vek(c.status), c.usable);
    if (c.page < 0) {
      EXPECT_FALSE(page.has_value()) << c.status;
      // Without a page for the status there is nothing to generate, so the generator must return
      // an empty optional and not a page with a default code.
      EXPECT_FALSE(GenerateLocalPage(Vek(c.status), c.usable, {}, 0, "en_US", "App").has_value()) << c.status;
    } else {
      // This has to be fatal for the case, since the next line dereferences the optional.
      ASSERT_TRUE(page.has_value()) << c.status;
      EXPECT_EQ(c.page, static_cast<int>(*page)) << c.status << " usable " << c.usable;
    }
  }
  // The same number in another category is no library status.
  EXPECT_FALSE(LocalPageForStatus(std::error_code(102, std::generic_category()), false).has_value());
}

TEST_F(PagesTest, UsableProfile) {
  // With 1 as the first argument the profile is usable whatever the status says, even 404. With 0
  // the status must be the library's own success.
  EXPECT_TRUE(IsInMemoryProfileUsable(1, Vek(404)));
  EXPECT_TRUE(IsInMemoryProfileUsable(0, Vek(0)));
  EXPECT_FALSE(IsInMemoryProfileUsable(0, Vek(1)));
  EXPECT_FALSE(IsInMemoryProfileUsable(0, Vek(403)));
  EXPECT_FALSE(IsInMemoryProfileUsable(0, std::error_code()));  // 0 of another category
}

TEST_F(PagesTest, PageIsOneLineInTemplateOrder) {
  const auto page = GenerateLocalPage(Vek(102), false, {}, 0, "de_DE", "Kivo Suite");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(WorkflowCode::SERVER_ERROR, page->code);
  EXPECT_FALSE(page->again);
  // Compares the whole text, so spacing and member order count too. The query is not URL-encoded:
  // the space in "Kivo Suite" stays, and email and organization are present but empty.
  EXPECT_EQ(
      R"({"chainedWorkflow" : false, "entryResourceId" : "", )"
      R"("entryQueryString" : "?workflow=SERVER_ERROR&locale=de_DE&application=Kivo Suite&email=&organization=", )"
      R"("id" : "SERVER_ERROR", "instanceId" : "<guid>", "interceptUrl" : "https://oobe.kivo.test/", )"
      R"("type" : "LOCALLY_STORED_WORKFLOW", "version" : 1, "workflowIdCode" : 1})",
      page->json);

  // Residual proxy page; an empty locale falls back to en_US.
  const auto proxy = GenerateLocalPage(Vek(103), true, {}, 2, "", "App");
  ASSERT_TRUE(proxy.has_value());
  // Status 103 with a usable profile selects code 25. Id, numeric code and query all have to name
  // that same page.
  const Json::Value root = Parse(proxy->json);
  EXPECT_EQ("PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL", root["id"].asString());
  EXPECT_EQ(25, root["workflowIdCode"].asInt());
  EXPECT_EQ(1, root["version"].asInt());
  EXPECT_EQ("?workflow=PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL&locale=en_US&application=App&email=&organization=",
            root["entryQueryString"].asString());
}

TEST_F(PagesTest, QuotesAndBackslashesStayInsideTheirValues) {
  // Collects what JSON must escape: quotes, a backslash, newline, tab and a control byte, plus a
  // two-byte UTF-8 letter. The space after \x01 is needed, because a hex escape in C++ would
  // otherwise take the following letters "caf" as further digits.
  const std::string name = "Kivo \"Pro\" \\ 2\n\t\x01 caf\xc3\xa9";
  // If this went in unescaped, its quote would end the value early and the rest would become a
  // second "type" member.
  const std::string intercept = "https://x/\",\"type\":\"EVIL";
  const std::string json = BuildLocalPageJson(WorkflowCode::MACHINE_OFFLINE,
                                              BuildLocalPageQuery(WorkflowCode::MACHINE_OFFLINE, "fr_FR", name, true),
                                              intercept);
  EXPECT_EQ(std::string::npos, json.find('\n'));
  const Json::Value root = Parse(json);
  ASSERT_TRUE(root.isObject());
  // Nine is the number of members in the page template, so a value that broke out of its quotes
  // and added a new member would be noticed here.
  EXPECT_EQ(9u, root.size());
  EXPECT_EQ("?workflow=MACHINE_OFFLINE&locale=fr_FR&application=" + name + "&email=&organization=&again=true",
            root["entryQueryString"].asString());
  EXPECT_EQ(intercept, root["interceptUrl"].asString());
  EXPECT_EQ("LOCALLY_STORED_WORKFLOW", root["type"].asString());
  EXPECT_EQ(6, root["workflowIdCode"].asInt());
  // The library's own reader takes the page as well, with the instance id kept.
  bool ok = false;
  // Success is reported in two ways, by the flag and by the returned pointer, and both are checked
  // before the entity is used.
  const auto entity = WorkflowEntity::FromJsonString(json, ok);
  ASSERT_TRUE(ok && entity);
  EXPECT_EQ("<guid>", entity->GetInstanceId());
  EXPECT_EQ("MACHINE_OFFLINE", entity->GetId());

  // The text is plain ASCII, also for bytes that are no UTF-8, so any strict reader takes it.
  const std::string odd = BuildLocalPageJson(WorkflowCode::SERVER_ERROR, "?application=a\xff\xc3(", intercept);
  EXPECT_TRUE(Parse(odd).isObject()) << odd;
  for (const std::string& text : {json, odd}) {
    // The two bounds together catch bytes from 0x80 up whether char is signed or not: as negative
    // values they fail the lower bound, as large ones the upper.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << text;
  }
}

// A page is shown again when the last workflow is the same page. For kind 0 with at least three
// workflows, a spinner in last place is skipped and the one before it is compared.
TEST_F(PagesTest, ShownAgain) {
  const std::string spinner = Page("spin", "EMBEDDED_BROWSER_SPINNER_WORKFLOW");
  const std::string other = Page("signin", "EMBEDDED_BROWSER_WORKFLOW");
  struct Case {
    std::vector<std::string> workflows;
    int api;
    bool again;
  };
  // In the fourth row the spinner is last of three and the kind is 0, so MACHINE_OFFLINE in the
  // middle counts. Dropping the first workflow, or using kind 1, turns the same tail into false.
  const Case cases[] = {
      {{}, 0, false},
      {{Page("MACHINE_OFFLINE")}, 0, true},
      {{Page("MACHINE_OFFLINE"), other}, 0, false},
      {{other, Page("MACHINE_OFFLINE"), spinner}, 0, true},   // behind a spinner of a profile request
      {{Page("MACHINE_OFFLINE"), spinner}, 0, false},         // fewer than three workflows
      {{other, Page("MACHINE_OFFLINE"), spinner}, 1, false},  // not the sign-in kind
      {{other, Page("SERVER_ERROR"), spinner}, 0, false},
      {{"not json"}, 0, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The index is printed on failure because the workflow lists of several rows look alike.
    EXPECT_EQ(cases[i].again, IsLocalPageShownAgain("MACHINE_OFFLINE", cases[i].workflows, cases[i].api)) << i;
  }

  // A request shown the server page twice in a row gets "again=true" on the second.
  const auto first = GenerateLocalPage(Vek(102), false, {}, 0, "en_US", "App");
  ASSERT_TRUE(first.has_value());
  // The first page's own JSON serves as the history, so its id must be readable by the check that
  // looks for a repeat.
  const auto second = GenerateLocalPage(Vek(102), false, {first->json}, 0, "en_US", "App");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->again);
  const std::string query = Parse(second->json)["entryQueryString"].asString();
  // The marker "&again=true" has 11 characters, and it must stand at the very end of the query.
  EXPECT_EQ("&again=true", query.substr(query.size() - 11));
  // Once the profile is usable the residual page is another page.
  EXPECT_FALSE(GenerateLocalPage(Vek(102), true, {first->json}, 0, "en_US", "App")->again);
}

TEST_F(PagesTest, BeforeDataRoute) {
  // A true first argument decides alone; kind 2 would otherwise lead to OwnData, as the third
  // check shows.
  EXPECT_EQ(BeforeDataRoute::Workflow, RouteWorkflowBeforeData(true, 2));
  EXPECT_EQ(BeforeDataRoute::ProfileData, RouteWorkflowBeforeData(false, 1));
  EXPECT_EQ(BeforeDataRoute::OwnData, RouteWorkflowBeforeData(false, 2));
  EXPECT_EQ(BeforeDataRoute::OwnData, RouteWorkflowBeforeData(false, 6));
}

TEST_F(PagesTest, PrepareWorkflowForNotify) {
  int rewrites = 0;
  // Replaces the real jump step with a fixed address and counts its runs. Like the real one it
  // clears the initial authentication, so the change can be seen in the text that is delivered.
  auto jump = [&rewrites](WorkflowEntity& wf) {
    ++rewrites;
    wf.SetEntryUrl("https://id.kivo.test/tyx/jump/v1/abc");
    wf.SetInitialAuth(nullptr);
  };

  // Not JSON: dropped without a spinner, the empty text with one.
  PreparedWorkflow dropped = PrepareWorkflowForNotify("not json {", false, 0, jump);
  EXPECT_FALSE(dropped.deliver);
  // With a spinner up, even an unreadable workflow must be delivered, as the empty text. It has no
  // instance id and does not count as open.
  PreparedWorkflow down = PrepareWorkflowForNotify("not json {", true, 0, jump);
  EXPECT_TRUE(down.deliver);
  EXPECT_EQ("", down.text);
  EXPECT_EQ("", down.instanceId);
  EXPECT_FALSE(down.countsAsOpen);
  EXPECT_NE(std::string::npos, library.Log().find("NotifyWorkflow: Workflow could not be deserialised : not json {"));

  // A workflow with an initial authentication is rewritten unless the application mode is 1.
  const std::string withAuth =
      R"({"type":"EMBEDDED_BROWSER_WORKFLOW","id":"w","instanceId":"i-1","version":"1",
          "entryUrl":"https://accounts.kivo.test/page","initialAuth":{"clientId":"kv","scope":"openid","responseType":"code"}})";
  // The rewrite changes the entity, so the delivered text has to be serialised from it again and
  // cannot be the input.
  PreparedWorkflow rewritten = PrepareWorkflowForNotify(withAuth, false, 0, jump);
  EXPECT_TRUE(rewritten.deliver);
  EXPECT_EQ(1, rewrites);
  EXPECT_EQ("i-1", rewritten.instanceId);
  EXPECT_TRUE(rewritten.countsAsOpen);
  const Json::Value root = Parse(rewritten.text);
  EXPECT_EQ("https://id.kivo.test/tyx/jump/v1/abc", root["entryUrl"].asString());
  EXPECT_FALSE(root.isMember("initialAuth"));

  // In mode 1 the counter stays at 1 and the text is the input byte for byte, line break and
  // spacing included, so nothing was serialised again.
  PreparedWorkflow kept = PrepareWorkflowForNotify(withAuth, true, 1, jump);
  EXPECT_EQ(1, rewrites);
  EXPECT_EQ(withAuth, kept.text);
  EXPECT_FALSE(kept.countsAsOpen);  // a spinner was up

  // The system browser's workflows do not count as open; pages keep their instance id.
  EXPECT_FALSE(PrepareWorkflowForNotify(Page("x", "SYSTEM_BROWSER_WORKFLOW"), false, 0, jump).countsAsOpen);
  const auto page = GenerateLocalPage(Vek(503), false, {}, 0, "en_US", "App");
  // The page has no initial authentication, so its text is delivered unchanged, and "<guid>"
  // remains the instance id.
  PreparedWorkflow local = PrepareWorkflowForNotify(page->json, false, 0, jump);
  EXPECT_EQ("<guid>", local.instanceId);
  EXPECT_EQ(page->json, local.text);
}

TEST_F(PagesTest, LogExcerptIsRedactedAndShort) {
  // The 200 trailing spaces push the text past the limit, so the test covers both the masking and
  // the cut to at most 80 characters.
  const std::string workflow = R"({"jump": "https://id.kivo.test/tyx/jump/v1/SECRETJUMPVALUE", "id": "w"})" +
                               std::string(200, ' ');
  const std::string excerpt = WorkflowLogExcerpt(workflow);
  EXPECT_LE(excerpt.size(), 80u);
  EXPECT_EQ(std::string::npos, excerpt.find("SECRETJUMPVALUE"));
  // The masked object is exactly 26 characters long. The rest of the excerpt is padding and is not
  // compared.
  EXPECT_EQ(R"({"jump": "***", "id": "w"})", excerpt.substr(0, 26));
  // A jump address under any member keeps its one-time path token out of the excerpt.
  const std::string entry = WorkflowLogExcerpt(R"({"id":"w","entryUrl":"https://id.kivo.test/tyx/jump/v1/SECRETJUMP2"})");
  // Everything after "/tyx/jump/" is masked, the "v1" included, while the host and the fixed part
  // of the path stay readable.
  EXPECT_EQ(R"({"id":"w","entryUrl":"https://id.kivo.test/tyx/jump/***"})", entry);
  // Any other address keeps no value of its query.
  EXPECT_EQ(R"({"id":"w","entryUrl":"https://id.kivo.test/p?client_id=***&state=***"})",
            WorkflowLogExcerpt(R"({"id":"w","entryUrl":"https://id.kivo.test/p?client_id=C7&state=S7"})"));
  // The text is no JSON, so the masking has to work on raw text and cannot rely on a parsed
  // document.
  const std::string withToken = R"(garbage "access_token":"tok-SECRET" more)";
  EXPECT_EQ(std::string::npos, library.Log().find("tok-SECRET"));
  // A null jump step is enough here: the text cannot be read as a workflow, so it is dropped
  // before any rewrite.
  PrepareWorkflowForNotify(withToken, false, 0, nullptr);
  EXPECT_EQ(std::string::npos, library.Log().find("tok-SECRET"));
  // The start of the unreadable text must still be logged, which shows that the token is missing
  // because it was masked and not because nothing was written.
  EXPECT_NE(std::string::npos, library.Log().find("Workflow could not be deserialised : garbage"));
}

}  // namespace
