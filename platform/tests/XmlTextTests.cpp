// Text written as an element's content: markup characters always as entities, quotes and control
// characters as the caller asks, every other byte as itself.
#include <gtest/gtest.h>

#include <string>

#include "platform/XmlText.h"

namespace {

using kivo::platform::XmlEscaped;

TEST(XmlText, MarkupAlwaysQuotesAndControlsOnlyWhenAsked) {
  struct Case {
    std::string text;
    std::string plain, quotes, controlsAsBlanks;
  } cases[] = {
      {"", "", "", ""},
      {"a & b < c > d", "a &amp; b &lt; c &gt; d", "a &amp; b &lt; c &gt; d", "a &amp; b &lt; c &gt; d"},
      {"&amp;", "&amp;amp;", "&amp;amp;", "&amp;amp;"},
      {"say \"hi\" 'x'", "say \"hi\" 'x'", "say &quot;hi&quot; 'x'", "say \"hi\" 'x'"},
      {"a\tb\nc\rd\x1b[2J\x7f", "a\tb\nc\rd\x1b[2J\x7f", "a\tb\nc\rd\x1b[2J\x7f", "a b c d [2J "},
      {std::string("nul\0end", 7), std::string("nul\0end", 7), std::string("nul\0end", 7), "nul end"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xFF", "caf\xC3\xA9 \xE2\x82\xAC \xFF", "caf\xC3\xA9 \xE2\x82\xAC \xFF",
       "caf\xC3\xA9 \xE2\x82\xAC \xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(XmlEscaped(c.text), c.plain);
    EXPECT_EQ(XmlEscaped(c.text, {.quotes = true}), c.quotes);
    EXPECT_EQ(XmlEscaped(c.text, {.controlsAsBlanks = true}), c.controlsAsBlanks);
  }
}

}  // namespace
