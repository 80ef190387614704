/*
 * Checks the FWBSUtils functions that build a messageData XML document and convert it to one line
 * of JSON and back. Each of them overwrites the string it is given, so the tests pass a string,
 * call, and compare the whole text exactly, including indentation, the declaration in front and
 * the final newline. Most tests run a table of cases through one function; others read values back
 * through the XML parser, chain both conversions, or run them on several threads at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "KivoUtils/XMLParser1.h"
#include "bootstrap/FWBSUtils.h"

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string Read(const std::string& xml, const std::string& query) {
  KivoUtils::XMLParser1 parser;
  std::string value = "<none>";
  if (parser.initWithXMLString(xml)) parser.stringValueForXQuery(query, value);
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Builders

TEST(MessageDataBuild, SingleValueAndMapInKeyOrder) {
  // Starts non-empty to show that the builder replaces the old text instead of appending to it.
  std::string doc = "previous content";
  FWBSUtils::createMessageData(doc, "productName", "A & B <Pro>");
  EXPECT_EQ(doc, kDecl +
                     "<messageData>\n"
                     "  <productName>A &amp; B &lt;Pro&gt;</productName>\n"
                     "</messageData>\n");
  EXPECT_EQ(Read(doc, "/messageData/productName"), "A & B <Pro>");

  // The keys are given out of order and come out sorted. An empty value still gets its element,
  // while "bad key" is dropped alone because a space cannot stand in an element name.
  FWBSUtils::createMessageDataFromMap(doc, {{"b", "2"}, {"a", "1"}, {"empty", ""}, {"bad key", "x"}});
  EXPECT_EQ(doc, kDecl +
                     "<messageData>\n"
                     "  <a>1</a>\n"
                     "  <b>2</b>\n"
                     "  <empty/>\n"
                     "</messageData>\n");
  FWBSUtils::createMessageDataFromMap(doc, {});
  EXPECT_EQ(doc, kDecl + "<messageData/>\n");
  FWBSUtils::createMessageData(doc, "9invalid", "v");  // an invalid key gives an empty document root
  EXPECT_EQ(doc, kDecl + "<messageData/>\n");
}

TEST(MessageDataBuild, ErrorRecord) {
  struct Case {
    // Covers both ends of the 32-bit range. The lowest is written as a subtraction because
    // 2147483648 itself does not fit an int.
    int32_t code;
    bool resumable;
    // An empty link or detail leaves its element out altogether, rather than writing an empty one.
    const char* link;
    const char* detail;
    std::string children;
  } cases[] = {
      {-60, true, "", "",
       "    <errorCode>-60</errorCode>\n    <isResumable>true</isResumable>\n"},
      {2147483647, false, "https://example.test/help?a=1&b=2", "",
       "    <errorCode>2147483647</errorCode>\n    <isResumable>false</isResumable>\n"
       "    <moreInfoLink>https://example.test/help?a=1&amp;b=2</moreInfoLink>\n"},
      {-2147483647 - 1, false, "", "disk full",
       "    <errorCode>-2147483648</errorCode>\n    <isResumable>false</isResumable>\n"
       "    <errorDetail>disk full</errorDetail>\n"},
      {124, true, "L", "D",
       "    <errorCode>124</errorCode>\n    <isResumable>true</isResumable>\n"
       "    <moreInfoLink>L</moreInfoLink>\n    <errorDetail>D</errorDetail>\n"},
  };
  for (const auto& c : cases) {
    std::string doc;
    FWBSUtils::createErrorMessageData(doc, c.code, c.resumable, c.link, c.detail);
    EXPECT_EQ(doc, kDecl + "<messageData>\n  <errorData>\n" + c.children + "  </errorData>\n</messageData>\n")
        << c.code;
  }
}

TEST(MessageDataBuild, ProgressRecord) {
  struct Case {
    // Written with six decimals and not clamped: -1 stays -1.000000. The fractions used, such as
    // 33.25, are exact in binary, so the expected text has no rounding in it.
    float percentage;
    // Must be well-formed XML to be included: "not xml" and the unclosed "<a>" vanish without
    // harming the percentage. A full document loses its declaration and is indented one level
    // deeper, keeping its attributes and comments.
    const char* extra;
    std::string body;
  } cases[] = {
      {0.0f, "", "  <progressPercentage>0.000000</progressPercentage>\n"},
      {100.0f, "", "  <progressPercentage>100.000000</progressPercentage>\n"},
      {12.5f, "not xml", "  <progressPercentage>12.500000</progressPercentage>\n"},
      {-1.0f, "<a>", "  <progressPercentage>-1.000000</progressPercentage>\n"},
      {33.25f, "<?xml version=\"1.0\"?>\n<extra id=\"7\">\n  <!-- c -->\n  <step>copy &amp; link</step>\n</extra>",
       "  <progressPercentage>33.250000</progressPercentage>\n"
       "  <extra id=\"7\">\n    <!-- c -->\n    <step>copy &amp; link</step>\n  </extra>\n"},
  };
  for (const auto& c : cases) {
    std::string doc;
    FWBSUtils::createProgressMessageData(doc, c.extra, c.percentage);
    EXPECT_EQ(doc, kDecl + "<messageData>\n" + c.body + "</messageData>\n") << c.extra;
  }
}

// ---------------------------------------------------------------------------------------------
// JSON form

TEST(MessageDataJson, ToJsonIsOneSortedLineOfStrings) {
  struct Case {
    std::string xml;
    std::string json;
  } cases[] = {
      {"<messageData><totalProducts>3</totalProducts><productIndex>1</productIndex></messageData>",
       "{\"productIndex\":\"1\",\"totalProducts\":\"3\"}\n"},
      {"<messageData><v>a &amp; b &lt; c</v></messageData>", "{\"v\":\"a &amp; b &lt; c\"}\n"},
      {"<messageData><k>1</k><k>2</k></messageData>", "{\"k\":\"2\"}\n"},  // the later one wins
      {"<messageData><e/><f></f></messageData>", "{\"e\":\"\",\"f\":\"\"}\n"},
      {"<messageData><x><a>1</a><b>2</b></x></messageData>", "{\"x\":\"<a>1</a>\"}\n"},
      {"<messageData><x><!-- c --><a q=\"1\">1</a></x></messageData>", "{\"x\":\"<a q=\\\"1\\\">1</a>\"}\n"},
      {"<messageData><q>say \"hi\"\\ \ttab\nline</q></messageData>",
       "{\"q\":\"say \\\"hi\\\"\\\\ \\ttab\\nline\"}\n"},
      {"<messageData><u>caf\xC3\xA9 \xF0\x9F\x98\x80</u></messageData>",
       "{\"u\":\"caf\\u00e9 \\ud83d\\ude00\"}\n"},
      {"<messageData>loose text<a>1</a><!-- c --></messageData>", "{\"a\":\"1\"}\n"},
      {"<messageData/>", "null\n"},
      {"<messageData>\n  <!-- nothing -->\n</messageData>", "null\n"},
      {"done", "done"},  // not XML: unchanged
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.xml;
    FWBSUtils::messageDataToJson(text);
    EXPECT_EQ(text, c.json) << c.xml;
  }
  // A built document converts the same way.
  std::string built;
  // The builder's line breaks and indentation between elements must not show up in the JSON.
  FWBSUtils::createMessageDataFromMap(built, {{"totalProducts", "3"}, {"productIndex", "1"}});
  FWBSUtils::messageDataToJson(built);
  EXPECT_EQ(built, "{\"productIndex\":\"1\",\"totalProducts\":\"3\"}\n");
}

TEST(MessageDataJson, FromJsonTakesScalarMembersInNameOrder) {
  struct Case {
    // Members holding an array or object are skipped, null gives an empty element, and a fraction
    // gets three decimals (0.5 becomes 0.500). U+0001 is not allowed in XML 1.0, so U+FFFD takes
    // its place.
    std::string json;
    std::string body;  // children of messageData; empty for an empty root
  } cases[] = {
      {R"({"flag":true,"count":3,"ratio":0.5,"name":"x","list":[1,2],"info":null})",
       "  <count>3</count>\n  <flag>true</flag>\n  <info/>\n  <name>x</name>\n  <ratio>0.500</ratio>\n"},
      {R"({"b":"2", /* comment */ "a":"1"} // trailing comment)", "  <a>1</a>\n  <b>2</b>\n"},
      {R"({"txt":"a & b <c>","neg":-7,"big":18446744073709551615})",
       "  <big>18446744073709551615</big>\n  <neg>-7</neg>\n  <txt>a &amp; b &lt;c&gt;</txt>\n"},
      // Names that cannot be element names are left out; the others are written.
      {R"({"1st":"x","has space":"y","a:b":"z","<x>":"w","ok":"v"})", "  <ok>v</ok>\n"},
      {R"({"ctl":"a\u0001b"})", "  <ctl>a\xEF\xBF\xBD" "b</ctl>\n"},
      {R"([1,2])", ""},
      {R"("text")", ""},
      {R"({})", ""},
      {R"({"only":{"nested":1}})", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.json;
    FWBSUtils::jsonToMessageData(text);
    // Valid JSON without a usable member, or whose top level is no object, still gives a document
    // with an empty root.
    std::string expected = c.body.empty() ? kDecl + "<messageData/>\n"
                                          : kDecl + "<messageData>\n" + c.body + "</messageData>\n";
    EXPECT_EQ(text, expected) << c.json;
  }
  // Text that is not JSON must come back untouched. The 5000 open brackets check that deep nesting
  // is rejected too, without exhausting the stack.
  const std::string notJsonTexts[] = {"not json", "{\"a\":", "", std::string(5000, '[')};
  for (const std::string& notJson : notJsonTexts) {
    std::string text = notJson;
    FWBSUtils::jsonToMessageData(text);
    EXPECT_EQ(text, notJson);
  }
}

TEST(MessageDataJson, RoundTripKeepsScalarValues) {
  std::string text = R"({"path":"/Applications/A & B","pct":"12.5","u":"\u00e9"})";
  FWBSUtils::jsonToMessageData(text);
  EXPECT_EQ(Read(text, "/messageData/path"), "/Applications/A & B");
  FWBSUtils::messageDataToJson(text);
  // The trip does not restore the input exactly: the ampersand, plain in the original JSON, is now
  // &amp;, because the conversion to JSON keeps the XML escapes.
  EXPECT_EQ(text, "{\"path\":\"/Applications/A &amp; B\",\"pct\":\"12.5\",\"u\":\"\\u00e9\"}\n");
}

TEST(MessageDataJson, ConcurrentCallsAreIndependent) {
  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock; they are read only after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        // Numbers differ between threads: thread 3 uses 3000 to 3199, so text leaking from another
        // call would show as a mismatch.
        std::string text = "{\"n\":" + std::to_string(t * 1000 + i) + "}";
        FWBSUtils::jsonToMessageData(text);
        FWBSUtils::messageDataToJson(text);
        // The number returns as a string, since the XML between the two calls carries no type:
        // 3005 becomes "3005".
        if (text != "{\"n\":\"" + std::to_string(t * 1000 + i) + "\"}\n") ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}
