// Base64 decoding, URL percent coding, query parameters and gzip decompression.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "KivoUtils/LogEntry.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/URLUtils.h"
#include "StringUtilsGzip.h"

using KivoUtils::StringUtils;

namespace {

// One captured log call, with its message already formatted and a null component stored as empty
// text.
struct LogLine {
  int32_t level;
  std::string component;
  std::string text;
};
// Global because the logger is a plain function that cannot carry a pointer to the fixture.
std::vector<LogLine> gLines;

// Stands in for the process-wide logger. Its address is handed over as a void pointer, so the
// compiler cannot check the parameter list: it has to be kept in step with the way the utility
// classes call the logger.
int64_t CaptureLog(int32_t level, const char* /*subDomain*/, const char* component, const char*,
                   const char*, const char* format, ...) {
  // A longer message is cut to 1023 characters and the closing zero.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The text is copied into a string here, since the buffer ends with this call.
  gLines.push_back({level, component ? component : "", text});
  return 0;
}

// Captures what the utility classes log through the process-wide log function.
class StringUtilsLogTest : public ::testing::Test {
 protected:
  // Empties the list before the logger is installed, so a test counts its own lines and none left
  // by an earlier one.
  void SetUp() override {
    gLines.clear();
    KivoUtils::SetLogger(reinterpret_cast<void*>(&CaptureLog), nullptr);
  }
  // Runs even after a failed ASSERT, so later tests in the process do not keep writing to gLines.
  void TearDown() override { KivoUtils::SetLogger(nullptr, nullptr); }
};

// Compresses with the given zlib window bits: 31 gzip, 15 zlib, -15 raw deflate.
std::string Deflate(const std::string& data, int windowBits) {
  // Zeroed fields make zlib use its own allocation functions.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound needs the initialised stream. With that much room a single call with Z_FINISH
  // reaches the end of the stream, so no loop is needed.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the spare room off, leaving the bytes that were really written.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// 31 is 15, the largest window, plus 16, which asks zlib for the gzip header and trailer.
std::string Gzip(const std::string& data) { return Deflate(data, 31); }

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string RandomBytes(size_t count, unsigned seed) {
  std::mt19937 engine(seed);
  std::string s(count, '\0');
  for (char& c : s) c = static_cast<char>(engine() & 0xFF);
  return s;
}

}  // namespace

// ---- Base64 ----------------------------------------------------------------------------------------

TEST_F(StringUtilsLogTest, Base64DecodesToTextAndBytes) {
  // In "TW:u" the values are 19, 22, 0 and 46. Their 24 bits, cut into bytes, are 0x4D, 0x60 and
  // 0x2E, which is "M`.".
  struct Case { const char* text; std::string bytes; } cases[] = {
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},                                // two "=": one byte in the last group
      {"TW\nFu\r\nTWFu", "ManMan"},                 // line breaks skipped
      {" T W F u ", "Man"},
      {"TW-Fu", "Man"},                             // "-" lies outside the taken range
      {"TW\xC3\xA9" "Fu", "Man"},                   // bytes above 0x7F skipped
      {"TQ==TQ==", "MM"},                           // decoding goes on after a padded group
      {"TW:u", "M`."},                              // ":" is taken and counts as 0
      {"AAEC/w==", std::string("\x00\x01\x02\xFF", 4)},
      {"+/+/", "\xFB\xFF\xBF"},
      {" \r\n\t", ""},                              // nothing taken: empty success
      {"aGVsbG8gd29ybGQ=", "hello world"},
  };
  for (const auto& c : cases) {
    const int32_t length = static_cast<int32_t>(std::strlen(c.text));
    // The old text has to vanish in the case that decodes to nothing, too.
    std::string out = "stale";
    EXPECT_TRUE(StringUtils::DecodeBase64Data(c.text, length, out)) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;

    // The byte form allocates the array and the caller releases it with delete[]. Starting at null
    // matters: an empty result leaves the pointer alone, and delete[] on null does nothing.
    unsigned char* bytes = nullptr;
    int32_t count = -1;
    EXPECT_TRUE(StringUtils::DecodeBase64Data(c.text, length, &bytes, count)) << c.text;
    ASSERT_EQ(count, static_cast<int32_t>(c.bytes.size())) << c.text;
    if (count > 0) {
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), count), c.bytes);
    }
    delete[] bytes;
  }
  // Skipped characters are not worth a warning: a successful decode logs nothing.
  EXPECT_TRUE(gLines.empty());
}

TEST_F(StringUtilsLogTest, Base64RefusesIncompleteGroupsAndMisplacedPadding) {
  // The texts either end inside a group of four or have "=" where data must stand. "TWFuT" fails
  // for its fifth character although the first group is whole, and "TQ=A" because data follows
  // padding within a group.
  for (const char* text : {"TWF", "T", "TWFuT", "TWFuTW", "TQ=", "=QQQ", "T=QQ", "TQ=A", "T===",
                           "====", "TWFu\nTW=="  "T"}) {
    // Cleared for each text, so that the count of two below means one warning from each form.
    gLines.clear();
    std::string out = "unchanged";
    EXPECT_FALSE(StringUtils::DecodeBase64Data(text, 4, out)) << text;
    EXPECT_EQ(out, "unchanged");

    // The address of a local serves as a marker: if the call stored anything in the pointer, the
    // comparison below would notice.
    unsigned char sentinel = 0;
    unsigned char* bytes = &sentinel;
    int32_t count = 77;
    EXPECT_FALSE(StringUtils::DecodeBase64Data(text, 4, &bytes, count)) << text;
    EXPECT_EQ(bytes, &sentinel);
    EXPECT_EQ(count, 77);

    ASSERT_EQ(gLines.size(), 2u);
    for (const LogLine& line : gLines) {
      EXPECT_EQ(line.level, kivo::LOG_WARN);
      EXPECT_EQ(line.component, "StringUtils");
      EXPECT_EQ(line.text, "Failed to decode from base 64.");
    }
  }
}

TEST_F(StringUtilsLogTest, Base64RefusesNullTextAndZeroLength) {
  std::string out = "unchanged";
  EXPECT_FALSE(StringUtils::DecodeBase64Data(nullptr, 4, out));
  EXPECT_FALSE(StringUtils::DecodeBase64Data("TWFu", 0, out));
  EXPECT_EQ(out, "unchanged");
  int32_t count = 77;
  // Null text is refused in the byte form as well, and the count keeps its old value.
  EXPECT_FALSE(StringUtils::DecodeBase64Data(nullptr, 4, nullptr, count));
  EXPECT_EQ(count, 77);
  // One warning for each of the three refusals, with a message that differs from the one for
  // undecodable text.
  ASSERT_EQ(gLines.size(), 3u);
  for (const LogLine& line : gLines) {
    EXPECT_EQ(line.level, kivo::LOG_WARN);
    EXPECT_EQ(line.text, "Invalid arguments to utilDecodeBase64Data.");
  }
  // The length only has to be non-zero: the text is read to its end.
  EXPECT_TRUE(StringUtils::DecodeBase64Data("TWFuTWFu", 1, out));
  EXPECT_EQ(out, "ManMan");
}

// A caller may pass null for the array to learn just the size. With an empty result the pointer is
// not written, so a caller that frees it afterwards must have set it to null first.
TEST(StringUtilsBase64, ByteFormCountsWithoutArrayAndLeavesPointerWhenEmpty) {
  int32_t count = -1;
  EXPECT_TRUE(StringUtils::DecodeBase64Data("TWFu", 4, nullptr, count));
  EXPECT_EQ(count, 3);

  unsigned char sentinel = 0;
  unsigned char* bytes = &sentinel;
  EXPECT_TRUE(StringUtils::DecodeBase64Data("\n", 1, &bytes, count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(bytes, &sentinel);
}

// ---- URL coding ------------------------------------------------------------------------------------

TEST(StringUtilsUrl, EncodeKeepsUnreservedAndEscapesEveryOtherByte) {
  // Strings rather than char pointers, because one case holds a zero byte. "%20" becomes "%2520"
  // since "%" turns into "%25" and the digits stay.
  struct Case { std::string text; std::string encoded; } cases[] = {
      {"", ""},
      {" ", "%20"},
      {"/", "%2F"},
      {"\xC3\xA9", "%C3%A9"},                                // é
      {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
      {":/?#[]@$&+,;= ", "%3A%2F%3F%23%5B%5D%40%24%26%2B%2C%3B%3D%20"},
      {"%", "%25"},
      {"%20", "%2520"},                                      // encoding twice encodes again
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"a\nb\tc", "a%0Ab%09c"},
      {std::string("\x00x", 2), "%00x"},
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},                  // four-byte sequence
      {"https://h/p?q=a b", "https%3A%2F%2Fh%2Fp%3Fq%3Da%20b"},
  };
  for (const auto& c : cases) {
    // The call rewrites its argument, so it works on a copy and the case stays intact for the
    // messages.
    std::string text = c.text;
    EXPECT_TRUE(StringUtils::GetURLEncodedString(text)) << c.text;
    EXPECT_EQ(text, c.encoded);
  }
}

TEST(StringUtilsUrl, EncodeRefusesTextThatIsNotUtf8) {
  // Covers sequences cut short (C3, E2 82), a stray continuation byte (80), overlong forms (C0 AF,
  // E0 80 AF), a surrogate (ED A0 80) and a value above U+10FFFF (F4 90 80 80).
  for (const char* bad : {"\xC3", "a\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                          "\xF4\x90\x80\x80", "\x80", "\xE2\x82"}) {
    std::string text = bad;
    EXPECT_FALSE(StringUtils::GetURLEncodedString(text));
    // A refused text is left as it was, with no half-encoded result.
    EXPECT_EQ(text, bad);
  }
}

TEST(StringUtilsUrl, DecodeReplacesPercentSequencesOnly) {
  // In "%2520" the "%25" gives "%", and the "20" after it is not read again as part of a new
  // sequence.
  struct Case { std::string text; std::string decoded; } cases[] = {
      {"", ""},
      {"a+b", "a+b"},                  // "+" is not a blank
      {"%20", " "},
      {"%c3%A9", "\xC3\xA9"},           // either case of hexadecimal digit
      {"100%25", "100%"},
      {"%2520", "%20"},                 // one level only
      {"plain", "plain"},
      {"%2F%3F%23", "/?#"},
      {"\xC3\xA9%20", "\xC3\xA9 "},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_TRUE(StringUtils::GetURLDecodedString(text)) << c.text;
    EXPECT_EQ(text, c.decoded);
  }
}

TEST(StringUtilsUrl, DecodeRefusesBrokenSequencesAndNonUtf8Results) {
  // Two kinds of failure: broken sequences such as "%2G", and sound ones whose bytes are not
  // UTF-8, such as "%C3%28". The bare FF shows that the result is checked even when there is
  // nothing to decode.
  for (const char* bad : {"%", "%2", "a%", "%zz", "%2G", "%G2", "%C3", "%FF", "%C3%28", "%ED%A0%80",
                          "\xFF"}) {
    std::string text = bad;
    EXPECT_FALSE(StringUtils::GetURLDecodedString(text)) << bad;
    EXPECT_EQ(text, bad);
  }
}

TEST(StringUtilsUrl, EncodeThenDecodeGivesTheTextBack) {
  std::string all;
  // Stops at 0x7F because a single higher byte is not UTF-8 and would be refused. Longer
  // characters of two, three and four bytes are added below.
  for (int b = 0; b < 0x80; ++b) all.push_back(static_cast<char>(b));
  all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // "%41" must come back as "%41" and not as "A": encoding first turns its percent sign into
  // "%25".
  for (const std::string& original : {all, std::string("a b/c?d=e&f"), std::string("%41")}) {
    std::string text = original;
    ASSERT_TRUE(StringUtils::GetURLEncodedString(text));
    ASSERT_TRUE(StringUtils::GetURLDecodedString(text));
    EXPECT_EQ(text, original);
  }
}

// ---- Query parameters ------------------------------------------------------------------------------

TEST(StringUtilsQuery, ReadsPairsAfterTheFirstQuestionMark) {
  using Params = std::map<std::string, std::string>;
  // "q=1?r=2" splits at "=" into "q", "1?r" and "2", and the third field is dropped. In "a=&=v&&"
  // an empty value and an empty key are both kept, while the empty pieces at the end add nothing.
  struct Case { const char* url; Params params; } cases[] = {
      {"http://h/p?a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"http://h/p?a=1&a=2&a=3", {{"a", "3"}}},         // last occurrence wins
      {"http://h/p?flag&a=1", {{"a", "1"}}},            // a piece without "=" adds nothing
      {"http://h/p?a=b=c", {{"a", "b"}}},               // fields after the second ignored
      {"http://h/p?a=1#frag", {{"a", "1#frag"}}},       // fragment not removed
      {"http://h/p?a=%20x", {{"a", "%20x"}}},           // nothing decoded
      {"http://h/p?q=1?r=2", {{"q", "1?r"}}},           // only the first "?" starts the query
      {"http://h/p?a=&=v&&", {{"a", ""}, {"", "v"}}},
      {"http://h/p?", {}},
      {"http://h/p", {}},
  };
  for (const auto& c : cases) {
    Params params;
    // A URL without a query is a success with no pairs, not an error.
    EXPECT_TRUE(StringUtils::GetURLQueryParamsList(c.url, params)) << c.url;
    EXPECT_EQ(params, c.params) << c.url;
  }
}

TEST(StringUtilsQuery, AddsToTheGivenMapAndRefusesAnEmptyUrl) {
  // Shows that the map is merged into, not cleared: "keep" survives and "a" is overwritten.
  std::map<std::string, std::string> params = {{"keep", "me"}, {"a", "old"}};
  EXPECT_TRUE(StringUtils::GetURLQueryParamsList("x?a=new", params));
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"keep", "me"}, {"a", "new"}}));
  EXPECT_FALSE(StringUtils::GetURLQueryParamsList("", params));
  EXPECT_EQ(params.size(), 2u);
}

TEST(StringUtilsQuery, AppendsPairsBeforeTheFragment) {
  using Pairs = std::multimap<std::string, std::string>;
  // The pairs go in before the first "#", so "x=1#top#more" becomes "x=1&a=1#top#more". A multimap
  // keeps both values of a repeated key in the order they were added, and a query that already
  // ends in "&" gets no second one.
  struct Case { const char* url; Pairs params; const char* result; } cases[] = {
      {"http://h/p", {{"mv", "product"}, {"mv2", "znbc"}}, "http://h/p?mv=product&mv2=znbc"},
      {"http://h/p?x=1", {{"a", "1"}, {"b", "2"}}, "http://h/p?x=1&a=1&b=2"},
      {"http://h/p#top", {{"a", "1"}}, "http://h/p?a=1#top"},
      {"http://h/p?x=1#top#more", {{"a", "1"}}, "http://h/p?x=1&a=1#top#more"},
      {"http://h/p?x=1#top", {}, "http://h/p?x=1#top"},
      {"http://h/p", {{"b", "2"}, {"a", "1"}}, "http://h/p?a=1&b=2"},      // map order
      {"http://h/p", {{"k", "first"}, {"k", "second"}}, "http://h/p?k=first&k=second"},
      {"http://h/p", {{"q", "a b&c"}}, "http://h/p?q=a b&c"},               // nothing encoded
      {"", {{"a", "1"}}, "?a=1"},
      {"", {}, ""},
      // A query without any key=value pair: no second "?".
      {"http://h/p?", {{"a", "1"}}, "http://h/p?a=1"},
      {"http://h/p?flag", {{"a", "1"}}, "http://h/p?flag&a=1"},
      {"http://h/p?flag&", {{"a", "1"}}, "http://h/p?flag&a=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KivoUtils::URLUtils::addQueryParamsToUrl(c.url, c.params), c.result) << c.url;
  }
}

// ---- Gzip ------------------------------------------------------------------------------------------

TEST(StringUtilsGunzip, DecompressesGzipMembers) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of the catalogue\n";
  // The sizes differ widely so that both the start size of the output buffer and its growth are
  // put to use.
  const std::string inputs[] = {
      "",                                  // a member holding nothing
      "x",
      text,
      RandomBytes(300000, 7),              // incompressible: output about as large as input
      std::string(20 * 1024 * 1024, '\0'), // ratio about 1000:1, many buffer growths
  };
  for (const std::string& data : inputs) {
    std::string out = "stale";
    EXPECT_TRUE(StringUtils::GunzipString(Gzip(data), out)) << data.size();
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of data.
    EXPECT_TRUE(out == data) << data.size() << " bytes in, " << out.size() << " out";
  }

  std::string out = "stale";
  // Input of no bytes at all, without even a gzip header, counts as success and still clears the
  // old output.
  EXPECT_TRUE(StringUtils::GunzipString("", out));
  EXPECT_EQ(out, "");
}

TEST(StringUtilsGunzip, DamagedTruncatedOrForeignDataFails) {
  // The random part hardly shrinks, so the packed form stays long and a cut at half its size falls
  // within the data.
  const std::string data = "The quick brown fox jumps over the lazy dog. " + RandomBytes(5000, 3);
  const std::string good = Gzip(data);
  // Flips one bit, counted from the end: 1 is the last byte. A gzip member ends with a four-byte
  // checksum and then a four-byte length, so 5 hits the checksum and 1 the length.
  auto flipped = [&](size_t fromEnd) {
    std::string s = good;
    s[s.size() - fromEnd] = static_cast<char>(s[s.size() - fromEnd] ^ 0x01);
    return s;
  };
  // Ten bytes are the whole header of a member without a name, and a real member starts with 1F
  // 8B, not 1F 8C.
  struct Case { const char* what; std::string in; } cases[] = {
      {"raw deflate", Deflate(data, -15)},
      {"zlib wrapper", Deflate(data, 15)},
      {"plain text", "not compressed at all"},
      {"header only", good.substr(0, 10)},
      {"truncated in the data", good.substr(0, good.size() / 2)},
      {"length field missing", good.substr(0, good.size() - 4)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"bad checksum", flipped(5)},
      {"bad length", flipped(1)},
      {"bad magic", "\x1f\x8c" + good.substr(2)},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_FALSE(StringUtils::GunzipString(c.in, out)) << c.what;
    // Unlike the Base64 calls, which leave the output unchanged on failure, this one empties it.
    EXPECT_EQ(out, "") << c.what;
  }
}

TEST(StringUtilsGunzip, OutputAboveTheLimitFails) {
  const std::string data(100000, 'z');
  const std::string packed = Gzip(data);
  // The limit is inclusive: 100000 bytes pass with a limit of 100000 and fail with 99999.
  struct Case { size_t limit; bool ok; } cases[] = {
      {data.size(), true}, {data.size() + 1, true}, {data.size() - 1, false}, {10, false}, {0, false}};
  for (const auto& c : cases) {
    std::string out = "stale";
    bool overLimit = c.ok;  // the opposite of what is expected
    EXPECT_EQ(KivoUtils::GunzipWithLimit(packed, out, c.limit), c.ok) << c.limit;
    // Going over the limit gives no partial text: the output is empty.
    EXPECT_EQ(out.size(), c.ok ? data.size() : 0u) << c.limit;
    // The flag is optional. The second call must agree with the first and must also write the flag
    // on success, where it starts out true.
    EXPECT_EQ(KivoUtils::GunzipWithLimit(packed, out, c.limit, &overLimit), c.ok) << c.limit;
    EXPECT_EQ(overLimit, !c.ok) << c.limit;
  }
  // Damaged data within the limit is not "over the limit".
  bool overLimit = true;
  std::string cut;
  // Dropping the last four bytes removes the length field, so the data itself still fits the limit
  // and the failure has another cause.
  EXPECT_FALSE(KivoUtils::GunzipWithLimit(packed.substr(0, packed.size() - 4), cut, data.size(), &overLimit));
  EXPECT_FALSE(overLimit);
  // A member holding nothing fits any limit.
  std::string out;
  EXPECT_TRUE(KivoUtils::GunzipWithLimit(Gzip(""), out, 0));
  // At least 64 MiB, well above the 20 MiB input that is unpacked earlier.
  EXPECT_GE(StringUtils::kMaxGunzipOutputBytes, size_t{64} * 1024 * 1024);
}
