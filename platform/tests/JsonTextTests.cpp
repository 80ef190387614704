// JSON text from outside read without exceptions: what parses, and what is refused without a throw.
#include <gtest/gtest.h>

#include <string>

#include "platform/JsonText.h"

namespace {

using kivo::platform::ParseJsonText;

TEST(JsonText, TextThatIsNotJsonIsRefusedWithoutAThrow) {
  const std::string deepArrays = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepObjects = [] {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "{\"a\":";
    return text + "1" + std::string(5000, '}');
  }();
  struct Case {
    const char* what;
    std::string text;
    bool parses;
  } cases[] = {
      {"object", R"({"userId":"U-1","n":[1,2,{"x":null}]})", true},
      {"comment", "{\"a\":1 // note\n}", true},
      {"nested to 500", std::string(500, '[') + std::string(500, ']'), true},
      {"arrays nested past the reader's limit", deepArrays, false},
      {"objects nested past the reader's limit", deepObjects, false},
      {"empty", "", false},
      {"not JSON", "<html>maintenance</html>", false},
      {"cut short", R"({"a":)", false},
      {"NUL inside", std::string("{\"a\":\"x\0y\"", 10) + "}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json::Value root(Json::objectValue);
    root["before"] = 1;
    std::string errors;
    bool parsed = false;
    EXPECT_NO_THROW(parsed = ParseJsonText(c.text, root, &errors));
    EXPECT_EQ(parsed, c.parses);
    if (!c.parses) {
      EXPECT_TRUE(root.isNull());
      EXPECT_FALSE(errors.empty());
    }
  }
  Json::Value root;
  ASSERT_TRUE(ParseJsonText(R"({"userId":"U-1"})", root));
  EXPECT_EQ(root["userId"].asString(), "U-1");
}

}  // namespace
