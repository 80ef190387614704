// Base64 in both alphabets, URL and query-string encoding, splitting and comparing.
#include <gtest/gtest.h>

#include "signin/foundation/platform/TextUtils.h"

using namespace zubro::vek::internal;

namespace {

// Checks the text helpers against tables of inputs and exact results. The two encoding helpers
// pass a string as pointer and length, so zero bytes and bytes above 0x7f go through whole. Output
// strings are often filled beforehand, because the functions differ in whether they append to the
// output, replace it or leave it as it was.
std::string Enc(const std::string& s) {
  return EncodingUtils().Base64Encode(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
}
std::string UrlEnc(const std::string& s, bool pad) {
  return EncodingUtils().Base64UrlEncode(reinterpret_cast<const unsigned char*>(s.data()),
                                         static_cast<int>(s.size()), pad);
}

TEST(EncodingTest, Base64EncodesBothAlphabets) {
  struct Case {
    std::string in, standard, urlNoPad, urlPad;
  };
  // The last row reaches the characters in which the alphabets differ: fb ff fe splits into the
  // 6-bit values 62, 63, 63, 62, written +//+ or -__-.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg=="},
      {"fo", "Zm8=", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-", "-__-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.standard, Enc(c.in));
    EXPECT_EQ(c.urlNoPad, UrlEnc(c.in, false));
    EXPECT_EQ(c.urlPad, UrlEnc(c.in, true));
  }
}

TEST(EncodingTest, Base64DecodesLeniently) {
  struct Case {
    std::string in, out;
  };
  // In the last row Z, m, newline and 9 count as 25, 38, 0 and 61, which regroup into the bytes 66
  // 60 3d, the text f`=.
  const Case cases[] = {
      {"Zm9vYg==", "foob"},   {"Zm9vYg", "foob"},   // 4k+2 without padding
      {"Zm9vYmE=", "fooba"},  {"Zm9vYmE", "fooba"}, // 4k+3 without padding
      {"Zm9vYg=", ""},        {"Z", ""}, {"", ""},  // malformed padding, too short
      {"Zm9vY", "foo"},                             // 4k+1: the last character is ignored
      {"-__-", std::string("\xfb\xff\xfe", 3)},     {"+//+", std::string("\xfb\xff\xfe", 3)},
      {"Zm\n9", "f`="},  // other characters count as zero bits
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, EncodingUtils().Base64Decode(c.in)) << c.in;
  std::string all;
  // All 256 byte values must survive the round trip; 256 is 3 * 85 + 1, so the encoded text ends
  // in two padding characters.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(all, EncodingUtils().Base64Decode(Enc(all)));
}

TEST(QueryStringTest, UrlEncodingAndQueries) {
  std::string out = "pre:";
  // UrlEncode appends to the output, while UrlEncodeString below replaces it, even with an empty
  // result.
  QueryStringUtils::UrlEncode("a b&c=d/\xc3\xa9", out);
  EXPECT_EQ("pre:a+b%26c%3dd%2f%c3%a9", out);
  out = "x";
  QueryStringUtils::UrlEncodeString("", out);
  EXPECT_EQ("", out);
  QueryStringUtils::UrlEncodeString("-._~Az9", out);
  EXPECT_EQ("-._~Az9", out);

  EXPECT_EQ("", QueryStringUtils::BuildQueryFromMap({}));
  // Pairs come out sorted by key, and the value alone is encoded: the key keeps its space.
  EXPECT_EQ("a b=1%262&c=", QueryStringUtils::BuildQueryFromMap({{"c", ""}, {"a b", "1&2"}}));
  QueryStringUtils::EncodeUrlQuery("https://h/p?b=2&a=x y", out);
  EXPECT_EQ("https://h/p?a=x+y&b=2", out);
  QueryStringUtils::EncodeUrlQuery("https://h/p", out);
  EXPECT_EQ("https://h/p", out);
  // The first value of a repeated key wins. Values are encoded without being decoded first, so the
  // percent sign of %41 turns into %25.
  QueryStringUtils::EncodeUrlQuery("https://h/p?a=1&a=2&b=%41", out);
  EXPECT_EQ("https://h/p?a=1&b=%2541", out);

  std::unordered_map<std::string, std::string> params{{"a", "old"}};
  // An entry already in the map is kept over the query's value, and a name without an equals sign
  // adds none.
  QueryStringUtils::GetQueryParameters("https://h/?a=1&b=2&c#f", params);
  EXPECT_EQ("old", params["a"]);
  EXPECT_EQ("2", params["b"]);
  EXPECT_EQ(0u, params.count("c"));
}

TEST(TextUtilsTest, SplitAndParseQuery) {
  struct Case {
    std::string text, pattern;
    std::vector<std::string> pieces;
  };
  // The pattern is a regular expression, hence the escaped dot. Leading and inner empty pieces are
  // kept, a trailing one is dropped, and empty text gives one empty piece.
  const std::vector<Case> cases = {
      {"a&b", "&", {"a", "b"}},        {"&a", "&", {"", "a"}},     {"a&&b", "&", {"a", "", "b"}},
      {"a&", "&", {"a"}},              {"", "&", {""}},            {"abc", "&", {"abc"}},
      {"1.2.3", "\\.", {"1", "2", "3"}}, {"a_b", "_", {"a", "b"}}, {"a1b22c", "[0-9]+", {"a", "b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.pieces, TextUtils::Split(c.text, c.pattern)) << c.text;
  // A very long token does not exhaust the stack.
  const std::string huge(2000000, 'x');
  EXPECT_EQ(2u, TextUtils::Split(huge + "&y", "&").size());

  QueryPairs pairs;
  // An empty name is accepted, but pieces with an empty value, no equals sign or two of them are
  // skipped.
  EXPECT_TRUE(TextUtils::ParseQueryString("a=1&=1&a=&b&a=1=2&&c=3", &pairs));
  EXPECT_EQ((QueryPairs{{"a", "1"}, {"", "1"}, {"c", "3"}}), pairs);
  EXPECT_FALSE(TextUtils::ParseQueryString("a=1", nullptr));

  std::string query = "x=1";
  QueryPairs build{{"a b", "c&d"}, {"e", ""}};
  // Appends to the existing query with an ampersand and, unlike BuildQueryFromMap, encodes the
  // names too.
  EXPECT_TRUE(TextUtils::BuildQueryString(&build, query));
  EXPECT_EQ("x=1&a+b=c%26d&e=", query);
  EXPECT_FALSE(TextUtils::BuildQueryString(nullptr, query));
}

TEST(TextUtilsTest, CompareAndDecode) {
  EXPECT_TRUE(TextUtils::EqualsIgnoreCase("Bearer", "BEARER"));
  EXPECT_FALSE(TextUtils::EqualsIgnoreCase("abc", "abcd"));
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a%20b+c", "a b+c"}, {"%c3%a9", "\xc3\xa9"}, {"%zz", "unchanged"}, {"%4", "unchanged"},
      {"%ff", "unchanged"},  // not UTF-8 once decoded
      {"\xff", "unchanged"},
  };
  for (const Case& c : cases) {
    std::string out = "unchanged";
    TextUtils::UrlDecode(c.in, out);
    EXPECT_EQ(c.out, out) << c.in;
  }
  std::string out = "unchanged";
  // Empty input reports success yet leaves the output alone, so a caller must not count on it
  // being cleared.
  EXPECT_TRUE(TextUtils::UrlDecode("", out));
  EXPECT_EQ("unchanged", out);
}

}  // namespace
