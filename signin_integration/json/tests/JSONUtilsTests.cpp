/*
 * Checks the three JSONUtils lookups against small JSON documents, mostly through tables of cases
 * run in a loop. Outputs are filled with marker text before the call, so a case shows whether the
 * call replaced, extended or left alone what was there. The path test also compares addresses,
 * because equal values alone would not prove that a reference into the document or the shared null
 * came back.
 */
#include "signin_integration/JSONUtils.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>

namespace {

// A parse failure is recorded with the parser's message, but the test carries on with whatever
// value was read.
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

using Map = std::map<std::string, std::string>;

}  // namespace

TEST(JSONUtilsPath, WalksObjectsAndGivesTheSharedNullOtherwise) {
  const Json::Value root = ParseJson(
      R"({"a":{"b":7,"s":"text"},"x":"str","SupportedLanguages":{"Language":[{"locale":"en_US"}]},"n":null})");
  // Kept as a reference so that later checks can compare its address with that of other failed
  // lookups.
  const Json::Value& missing = JSONUtils::GetValueAtPath(root, "nope");
  EXPECT_TRUE(missing.isNull());
  struct Case {
    const char* path;
    Json::Value expected;
  } cases[] = {
      {"a.b", 7},
      {"a..b", 7},  // empty segments are skipped
      {".a.b.", 7},
      {"a.s", "text"},
      {"x", "str"},  // one-character paths work like any other
      {"a.missing", Json::Value()},
      {"x.y", Json::Value()},    // a string on the way: no value at the full path
      {"a.b.c", Json::Value()},  // an integer on the way
      {"n.m", Json::Value()},
  };
  // This compares values only, so a missing path and a stored JSON null look alike here.
  for (const auto& c : cases) EXPECT_EQ(JSONUtils::GetValueAtPath(root, c.path), c.expected) << c.path;
  EXPECT_EQ(&JSONUtils::GetValueAtPath(root, ""), &root);
  EXPECT_EQ(&JSONUtils::GetValueAtPath(root, "."), &root);
  EXPECT_EQ(&JSONUtils::GetValueAtPath(root, "a.b"), &root["a"]["b"]);  // a reference, not a copy
  EXPECT_EQ(&JSONUtils::GetValueAtPath(root, "x.y"), &missing);
  // The root is a temporary that dies with this statement; the comparison holds because a failed
  // lookup refers to the static null and not to the root.
  EXPECT_EQ(&JSONUtils::GetValueAtPath(Json::Value("scalar"), "q"), &missing);
  EXPECT_TRUE(JSONUtils::GetValueAtPath(root, "SupportedLanguages.Language").isArray());
  EXPECT_FALSE(root.isMember("nope"));  // lookups never insert
}

TEST(JSONUtilsString, RendersScalarsAndRefusesContainers) {
  // "u" and "big" are the largest unsigned and smallest signed 64-bit integers, so they cover both
  // integer branches at their limits. "r2" is below half of the last printed decimal and rounds to
  // 0.000.
  const Json::Value root = ParseJson(
      R"({"i":-42,"u":18446744073709551615,"big":-9223372036854775808,"r":2.5,"r2":0.0004,"neg":-1.25,)"
      R"("s":"caf\u00e9","e":"","t":true,"f":false,"n":null,"arr":[1],"obj":{"k":1}})");
  struct Case {
    const char* path;
    bool result;
    const char* text;
  } cases[] = {
      {"i", true, "-42"},
      {"u", true, "18446744073709551615"},
      {"big", true, "-9223372036854775808"},
      {"r", true, "2.500"},
      {"r2", true, "0.000"},
      {"neg", true, "-1.250"},
      {"s", true, "caf\xC3\xA9"},
      {"e", true, ""},
      {"t", true, "true"},
      {"f", true, "false"},
      {"n", true, ""},
      {"missing.path", true, ""},
      {"arr", false, "unchanged"},
      {"obj", false, "unchanged"},
  };
  for (const auto& c : cases) {
    // The marker must vanish for every scalar, even where the text is empty, and must survive for
    // containers when flattening is off.
    std::string out = "unchanged";
    EXPECT_EQ(JSONUtils::GetValueAsString(root, out, c.path, false), c.result) << c.path;
    EXPECT_EQ(out, c.text) << c.path;
  }
  std::string nested;
  EXPECT_TRUE(JSONUtils::GetValueAsString(ParseJson(R"({"a":{"b":7}})"), nested, "a.b", false));
  EXPECT_EQ(nested, "7");
}

TEST(JSONUtilsString, FlattensContainersByAppending) {
  // In the third case the inner array gives "1{|}2", the object gives "a{|}b=true" (names sorted,
  // the null member as a bare name), and the empty array adds nothing.
  struct Case {
    const char* json;
    const char* start;
    const char* text;
  } cases[] = {
      {R"([1,"",3])", "", "1{|}3"},
      {R"({"k":"v","e":""})", "", "e{|}k=v"},
      {R"([[1,2],{"b":true,"a":null},[]])", "", "1{|}2{|}a{|}b=true"},
      {R"([1])", "pre", "pre{|}1"},  // appended, not cleared
      {R"([])", "pre", "pre"},
  };
  for (const auto& c : cases) {
    std::string out = c.start;
    // False is expected even when text was produced, so with flattening the result says that the
    // value is a container, not that rendering failed.
    EXPECT_FALSE(JSONUtils::GetValueAsString(ParseJson(c.json), out, "", true)) << c.json;
    EXPECT_EQ(out, c.text) << c.json;
  }
}

TEST(JSONUtilsMembers, ScalarMembersByNameWithOptionalPrefix) {
  // Members "b" and "c" are containers, so only "a", "h" and "i" can be stored from the root; the
  // null "i" is stored as empty text.
  const Json::Value root = ParseJson(R"({"a":"1","b":[1],"c":{"d":2,"e":[3],"f":{"g":4}},"h":2.5,"i":null})");
  struct Case {
    const char* path;
    // The value 3 in the table sets both flags, kFlatten and kPrefixPath.
    int flags;
    bool result;
    Map map;
  } cases[] = {
      {"", 0, true, {{"a", "1"}, {"h", "2.500"}, {"i", ""}}},
      {"", JSONUtils::kPrefixPath, true, {{"a", "1"}, {"h", "2.500"}, {"i", ""}}},
      {".", JSONUtils::kFlatten, true, {{"a", "1"}, {"h", "2.500"}, {"i", ""}}},  // containers never stored
      {"c", JSONUtils::kPrefixPath, true, {{"c.d", "2"}}},
      {"c", 0, true, {{"d", "2"}}},
      {"c.f", 3, true, {{"c.f.g", "4"}}},
      {"a", 0, false, {{"old", "kept"}}},       // a string: not an object
      {"missing", 0, false, {{"old", "kept"}}},
  };
  for (const auto& c : cases) {
    Map out{{"old", "kept"}};
    EXPECT_EQ(JSONUtils::GetMembersAsMap(root, out, c.path, c.flags), c.result) << c.path;
    // After a success the seeded entry is taken out, so the table lists only what the call stored.
    // After a failure it stays and must be the whole map.
    if (c.result) out.erase("old");
    EXPECT_EQ(out, c.map) << c.path;
  }
  Map out{{"a", "earlier"}};
  EXPECT_TRUE(JSONUtils::GetMembersAsMap(root, out, "", 0));
  EXPECT_EQ(out["a"], "1");  // replaces an earlier value
  Map none;
  // An object whose members are all containers fails just like an empty one, since neither stores
  // anything.
  EXPECT_FALSE(JSONUtils::GetMembersAsMap(ParseJson(R"({"only":[1,2]})"), none, "", 0));
  EXPECT_FALSE(JSONUtils::GetMembersAsMap(ParseJson("{}"), none, "", 0));
  EXPECT_TRUE(none.empty());
}
