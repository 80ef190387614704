// Workflow codes and the controller's workflow reader.
#include <gtest/gtest.h>

#include <json/value.h>

#include <string>

#include "signin/controller/WorkflowCode.h"

using namespace zubro::vekcontroller;

namespace {

TEST(WorkflowCodeTest, PageNamesAndCategory) {
  // The unsupported entries probe both ends and two gaps of the number range: -1 lies below the
  // first code, 28 above the highest named one here, and 8 and 26 between named codes.
  const std::pair<int, const char*> cases[] = {
      {0, "BROWSER_NAV_ERROR"}, {3, "DATA_ERROR"}, {7, "MACHINE_OFFLINE_RESIDUAL"},
      {25, "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL"}, {27, "TYX_RESILIENCE_SIGNIN"},
      {8, "UNSUPPORTED"}, {26, "UNSUPPORTED"}, {28, "UNSUPPORTED"}, {-1, "UNSUPPORTED"}};
  for (const auto& c : cases) EXPECT_EQ(c.second, GetWorkflowCodeCategory().message(c.first)) << c.first;
  const std::error_code code = make_error_code(WorkflowCode::PROXY_AUTH_REQUIRED_SYSTEM_PREF);
  EXPECT_STREQ("WorkflowCode", code.category().name());
  EXPECT_EQ("PROXY_AUTH_REQUIRED_SYSTEM_PREF", code.message());
  // This conversion compiles only while WorkflowCode is registered as an error code enum, and it
  // must give the same value and category as make_error_code.
  EXPECT_EQ(code, std::error_code(WorkflowCode::PROXY_AUTH_REQUIRED_SYSTEM_PREF));
  // Equality of error codes compares the category along with the number, so 24 from the generic
  // category must not match a workflow code.
  EXPECT_NE(code, std::error_code(24, std::generic_category()));
}

// A member of the wrong type leaves its field at the default and does not fail the reading: "id":
// 5 gives result 0 with an empty id. Result 1 stands for a non-empty error, an empty object, a
// document that is no object, or text that does not parse.
TEST(WorkflowCodeTest, SummaryReaderTakesOnlyFittingTypes) {
  struct Case {
    const char* text;
    int result;
    const char* id;
    const char* type;
    const char* version;
    bool chained;
  };
  const Case cases[] = {
      {R"({"id": "SERVER_ERROR", "version": 1})", 0, "SERVER_ERROR", "", "1", false},
      // A non-empty error fails the reading, but every member is still read.
      {R"({"error": "boom", "id": "SERVER_ERROR", "type": "T"})", 1, "SERVER_ERROR", "T", "", false},
      {R"({"error": "", "id": "SERVER_ERROR"})", 0, "SERVER_ERROR", "", "", false},
      {R"({"id": 5, "type": "LOCALLY_STORED_WORKFLOW"})", 0, "", "LOCALLY_STORED_WORKFLOW", "", false},
      {R"({"chainedWorkflow": "true"})", 0, "", "", "", false},
      {R"({"chainedWorkflow": true, "version": "2.1"})", 0, "", "", "2.1", true},
      // Numbers: signed 64-bit whole numbers only; fractions, exponents and larger ones are skipped.
      {R"({"version": 9223372036854775807})", 0, "", "", "9223372036854775807", false},
      {R"({"version": -3})", 0, "", "", "-3", false},
      {R"({"version": 18446744073709551615})", 0, "", "", "", false},
      {R"({"version": 1.5, "id": null, "type": ["x"], "instanceId": {}})", 0, "", "", "", false},
      {"", 1, "", "", "", false},
      {"{}", 1, "", "", "", false},
      {"[]", 1, "", "", "", false},
      {R"(["id"])", 1, "", "", "", false},
      {"{\"id\": ", 1, "", "", "", false},
  };
  for (const Case& c : cases) {
    WorkflowSummary summary;
    EXPECT_EQ(c.result, ParseWorkflowSummary(summary, c.text)) << c.text;
    EXPECT_EQ(c.id, summary.id) << c.text;
    EXPECT_EQ(c.type, summary.type) << c.text;
    EXPECT_EQ(c.version, summary.version) << c.text;
    EXPECT_EQ(c.chained, summary.chainedWorkflow) << c.text;
  }
  Json::Value error("bad");
  WorkflowSummary summary;
  std::string text;
  // The error member is the one whose text goes to the last argument instead of the summary. False
  // is what marks the reading as failed.
  EXPECT_FALSE(ReadWorkflowSummaryMember(summary, error, "error", text));
  EXPECT_EQ("bad", text);
}

// The 200000 open brackets would exhaust the stack of a parser that recurses without a limit. The
// test asks for the ordinary failure result 1 and leaves open whether the id in front of them was
// read.
TEST(WorkflowCodeTest, TooDeepDocumentFailsWithoutOverflow) {
  std::string deep = "{\"id\": \"x\", \"a\": ";
  for (int i = 0; i < 200000; ++i) deep += "[";
  WorkflowSummary summary;
  EXPECT_EQ(1, ParseWorkflowSummary(summary, deep));
}

}  // namespace
