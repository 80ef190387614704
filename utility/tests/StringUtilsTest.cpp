// Conversions, numbers, identifiers, case mapping, error texts, replacing, splitting and joining.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "KivoUtils/ErrorUtils.h"
#include "KivoUtils/StringUtils.h"

using KivoUtils::StringUtils;

// Each out string is preset to "stale" before the call, so a conversion that returned true without
// assigning, or that appended to the old content, fails the comparison after it.
TEST(StringUtilsConversion, NativeAndUtf8FormsCopyTheBytes) {
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows: written in one piece, \x9F and the e would be read as a single escape.
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC";
  std::string out = "stale";
  EXPECT_TRUE(StringUtils::NativeToUTF8(text, out));
  EXPECT_EQ(out, text);
  EXPECT_EQ(StringUtils::NativeToUTF8(text), text);
  out = "stale";
  EXPECT_TRUE(StringUtils::UTF8ToNative(text.c_str(), out));
  EXPECT_EQ(out, text);
  out = "stale";
  EXPECT_TRUE(StringUtils::UTF8ToNative(text, out));
  EXPECT_EQ(out, text);
  EXPECT_EQ(StringUtils::UTF8ToNative(text), text);

  // A null text reads as empty.
  out = "stale";
  // The cast names the const char* overload, the form that can receive null. Building a
  // std::string from a null pointer is undefined, so the null check has to come before any such
  // construction.
  EXPECT_TRUE(StringUtils::UTF8ToNative(static_cast<const char*>(nullptr), out));
  EXPECT_EQ(out, "");
}

TEST(StringUtilsConversion, NumbersToText) {
  std::string out;
  // INT32_MIN is the hard row: its magnitude, 2147483648, does not fit in an int32_t, so code that
  // negated the value before printing its digits would overflow.
  struct IntCase { int32_t value; const char* text; } ints[] = {
      {0, "0"}, {-7, "-7"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
  for (const auto& c : ints) {
    EXPECT_TRUE(StringUtils::IntToNativeString(c.value, out));
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(StringUtils::IntToNativeString(c.value), c.text);
    EXPECT_EQ(StringUtils::IntToUTF8(c.value), c.text);
  }

  struct LongCase { int64_t value; const char* text; } longs[] = {
      {0, "0"}, {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"}};
  for (const auto& c : longs) {
    EXPECT_TRUE(StringUtils::LongToNativeString(c.value, out));
    EXPECT_EQ(out, c.text);
  }

  // The text has six digits after the point, rounded rather than cut. 99.9999996 rounds up at the
  // sixth place and carries through to 100.000000, while 1.0 / 3 rounds down to 0.333333.
  struct DoubleCase { double value; const char* text; } doubles[] = {
      {50, "50.000000"}, {-0.5, "-0.500000"}, {99.9999996, "100.000000"}, {1.0 / 3, "0.333333"}};
  for (const auto& c : doubles) {
    EXPECT_TRUE(StringUtils::DoubleToNativeString(c.value, out));
    EXPECT_EQ(out, c.text) << c.value;
  }
  // Magnitudes whose text is long are written in full, not cut off.
  EXPECT_TRUE(StringUtils::DoubleToNativeString(1e40, out));
  // 1e40 has 41 digits before the point, and the point with six zeros adds 7, which gives 48
  // characters.
  EXPECT_EQ(out.size(), 41u + 7u);
  // Just the leading digits are compared. 1e40 has no exact double, so the digits further right
  // are not all zero.
  EXPECT_EQ(out.substr(0, 5), "10000");
  EXPECT_EQ(out.substr(out.size() - 7), ".000000");
  EXPECT_TRUE(StringUtils::DoubleToNativeString(-1.7976931348623157e308, out));
  // The double of largest magnitude, negated: one sign, 309 integer digits and 7 characters for
  // the fraction, 317 in all. A fixed buffer sized for ordinary numbers would cut this off.
  EXPECT_EQ(out.size(), 1u + 309u + 7u);
}

TEST(StringUtilsConversion, PointerTextNamesThePointer) {
  int object = 0;
  std::string out;
  EXPECT_TRUE(StringUtils::PtrToNativeStr(&object, out));
  // This has to be an ASSERT: the next line drops two characters and parses the rest as
  // hexadecimal, and std::stoull throws when it finds no digits.
  ASSERT_EQ(out.substr(0, 2), "0x");
  EXPECT_EQ(std::stoull(out.substr(2), nullptr, 16), reinterpret_cast<uintptr_t>(&object));
  EXPECT_TRUE(StringUtils::PtrToNativeStr(nullptr, out));
  // Null only has to give some text. Its exact form is left open, because C libraries print a null
  // pointer differently.
  EXPECT_FALSE(out.empty());
}

TEST(StringUtilsConversion, TextToThirtyTwoAndSixtyFourBitDecimals) {
  // Each text is read at both widths, and a value out of range stops at the nearest limit instead
  // of wrapping. "2147483648" is INT32_MAX + 1, so the 32-bit column holds INT32_MAX and the
  // 64-bit column the number itself. Plain narrowing would turn "9223372036854775807" into -1,
  // which the INT32_MAX in its row rules out.
  struct Case { const char* text; int64_t asInt; int64_t asLong; } cases[] = {
      {"42", 42, 42},
      {"  -7x", -7, -7},
      {"+5", 5, 5},
      {"\t\n12abc", 12, 12},
      {"abc", 0, 0},
      {"", 0, 0},
      {"0x1F", 0, 0},  // decimal only: stops at the x
      {"010", 10, 10},
      {"2147483648", INT32_MAX, 2147483648LL},
      {"-2147483649", INT32_MIN, -2147483649LL},
      {"9223372036854775807", INT32_MAX, INT64_MAX},
      {"-9223372036854775808", INT32_MIN, INT64_MIN},
      {"99999999999999999999", INT32_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::NativeStringToInt(c.text), c.asInt) << c.text;
    EXPECT_EQ(StringUtils::UTF8ToLong(c.text), c.asLong) << c.text;
  }
}

TEST(StringUtilsConversion, NativeStringToLongReadsHexOnlyWithPrefix) {
  // The first two characters choose the base: 0x or 0X gives 16, anything else gives 10. " 0x10"
  // opens with a space and is therefore read as decimal, which takes the 0 and stops at the x.
  // Values past either 64-bit limit stop at that limit in both bases.
  struct Case { const char* text; int64_t value; } cases[] = {
      {"", 0},
      {"10", 10},
      {"-5", -5},
      {"010", 10},  // no octal
      {"0X10", 16},
      {"0x1F", 31},
      {"0xff", 255},
      {"x10", 0},
      {"12abc", 12},
      {" 7", 7},
      {"abc", 0},
      {" 0x10", 0},  // the prefix has to open the text
      {"0x", 0},
      {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"99999999999999999999", INT64_MAX},
      {"-99999999999999999999", INT64_MIN},
      {"0xFFFFFFFFFFFFFFFFFF", INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtils::NativeStringToLong(c.text), c.value) << c.text;
}

TEST(StringUtilsIdentifiers, GuidsAreUpperCaseRandomUuidsAndNeverRepeat) {
  // The third group must open with 4, the version number of a random UUID, and the fourth with 8,
  // 9, A or B, the digits whose top two bits are 10. The groups make 8+4+4+4+12 = 32 digits, and
  // four hyphens bring the length to 36.
  const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string guid = "stale";
    ASSERT_TRUE(StringUtils::GUIDString(guid));
    ASSERT_EQ(guid.size(), 36u);
    ASSERT_TRUE(std::regex_match(guid, shape)) << guid;
    // The second member returned by insert is false when the set already held the text, so a
    // repeat stops the test at once.
    ASSERT_TRUE(seen.insert(guid).second) << "repeated " << guid;
  }
}

TEST(StringUtilsCase, MapsAsciiLettersOnly) {
  const std::string mixed = "AbZz-09 \xC3\xA9\xC3\x89";  // ends with é and É
  EXPECT_EQ(StringUtils::ToLower(mixed), "abzz-09 \xC3\xA9\xC3\x89");
  EXPECT_EQ(StringUtils::ToUpper(mixed), "ABZZ-09 \xC3\xA9\xC3\x89");
  EXPECT_EQ(StringUtils::ToLower(""), "");
  // Holds the byte values 1 to 255, so the loop below covers the whole range above ASCII, where a
  // mapping that depended on the locale could change bytes and damage UTF-8 sequences.
  const std::string allBytes = [] {
    std::string s;
    for (int b = 1; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
  }();
  const std::string lower = StringUtils::ToLower(allBytes);
  const std::string upper = StringUtils::ToUpper(allBytes);
  for (size_t i = 0; i < allBytes.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative. The cast makes the range tests and
    // the expected b + 32 or b - 32 work on 0 to 255; 'A' is 65 and 'a' is 97.
    const unsigned char b = static_cast<unsigned char>(allBytes[i]);
    const bool isUpper = b >= 'A' && b <= 'Z';
    const bool isLower = b >= 'a' && b <= 'z';
    EXPECT_EQ(static_cast<unsigned char>(lower[i]), isUpper ? b + 32 : b) << int(b);
    EXPECT_EQ(static_cast<unsigned char>(upper[i]), isLower ? b - 32 : b) << int(b);
  }
}

TEST(StringUtilsErrors, LastErrorStringNamesNumberAndMessage) {
  EXPECT_EQ(StringUtils::GetLastErrorString(2), "Error 2 No such file or directory");
  EXPECT_EQ(StringUtils::GetLastErrorString(0), std::string("Error 0 ") + std::strerror(0));
  // -1 asks for the current errno, so errno is set directly before the call; a library call in
  // between could overwrite it.
  errno = EACCES;
  EXPECT_EQ(StringUtils::GetLastErrorString(-1),
            "Error " + std::to_string(EACCES) + " " + std::strerror(EACCES));
  // An unknown number still gives a text with the number in it.
  const std::string unknown = StringUtils::GetLastErrorString(987654);
  // With a start position of 0, rfind can match only at the front, which makes this a prefix test.
  // The wording after the number belongs to the C library, so the next check asks only that some
  // text follows.
  EXPECT_EQ(unknown.rfind("Error 987654 ", 0), 0u) << unknown;
  EXPECT_GT(unknown.size(), std::string("Error 987654 ").size());
}

TEST(StringUtilsErrors, ComponentErrorsChainNewestFirst) {
  std::string text;
  // The text is both input and output. A new entry goes in front, followed by a comma only if
  // there was text already, so "B:7" becomes "A:3,B:7".
  KivoUtils::ErrorUtils::AddComponentError("B", 7, text);
  EXPECT_EQ(text, "B:7");
  KivoUtils::ErrorUtils::AddComponentError("A", 3, text);
  EXPECT_EQ(text, "A:3,B:7");
  KivoUtils::ErrorUtils::AddComponentError("PS", -12, text);
  EXPECT_EQ(text, "PS:-12,A:3,B:7");

  std::string single;
  KivoUtils::ErrorUtils::AddComponentError("G", INT32_MIN, single);
  EXPECT_EQ(single, "G:-2147483648");
}

TEST(StringUtilsReplace, ReplacesEveryOccurrenceLeftToRightAndTerminates) {
  // The search resumes behind the text just inserted. With "%1" replaced by "%10", starting again
  // from the front would find "%1" inside the new "%10" and keep growing the string.
  struct Case { const char* text; const char* from; const char* to; const char* result; } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},            // to contains from: no endless loop
      {"aaaa", "aa", "b", "bb"},                // no overlap
      {"aaa", "aa", "b", "ba"},                 // left to right
      {"abcabc", "bc", "", "aa"},
      {"abc", "x", "y", "abc"},
      {"", "a", "b", ""},
      {"abc", "", "X", "abc"},                  // empty search text changes nothing
      {"%1 of %1", "%1", "%10", "%10 of %10"},
      {"a.b.c", ".", "::", "a::b::c"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    StringUtils::Replace(text, c.from, c.to);
    EXPECT_EQ(text, c.result) << c.text << " / " << c.from << " -> " << c.to;
  }
}

TEST(StringUtilsSplit, KeepsEmptyFieldsSoPositionsStayStable) {
  using Fields = std::vector<std::string>;
  // A text with n delimiters gives n + 1 fields, except that an empty text gives none.
  // "x#@#y#@##@#z" holds three delimiters and so four fields, the third empty. In "aaa" the first
  // "aa" matches at position 0, leaving an empty field and "a".
  struct Case { const char* text; const char* delimiter; Fields fields; } cases[] = {
      {"a,,b", ",", {"a", "", "b"}},
      {"", ",", {}},
      {"ab", "abc", {"ab"}},
      {"abc", ",", {"abc"}},
      {"a,", ",", {"a", ""}},
      {",a", ",", {"", "a"}},
      {",", ",", {"", ""}},
      {",,", ",", {"", "", ""}},
      {"x#@#y#@##@#z", "#@#", {"x", "y", "", "z"}},
      {"x#@#", "#@#", {"x", ""}},
      {"aaa", "aa", {"", "a"}},
      {"abc", "", {"abc"}},  // empty delimiter: the whole text
  };
  for (const auto& c : cases) {
    // The old entries must be gone afterwards: SplitStrings replaces the content of the vector,
    // unlike stringValueListForXQuery in XMLParser1, which appends.
    Fields out = {"stale", "entries"};
    EXPECT_EQ(StringUtils::SplitStrings(out, c.text, c.delimiter), static_cast<int32_t>(c.fields.size()))
        << c.text;
    EXPECT_EQ(out, c.fields) << c.text << " at " << c.delimiter;
  }
}

TEST(StringUtilsSplit, CombineJoinsWithSeparatorBetweenNeighboursOnly) {
  using Fields = std::vector<std::string>;
  struct Case { Fields items; const char* separator; const char* result; } cases[] = {
      {{}, ",", ""},
      {{"only"}, ",", "only"},
      {{"a", "", "b"}, ", ", "a, , b"},
      {{"", ""}, "#@#", "#@#"},
      {{"a", "b"}, "", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtils::CombineStrings(c.items, c.separator), c.result);

  // Splitting and combining again gives the text back whenever it has at least one field.
  for (const char* text : {"a,,b", ",", "a,", "x"}) {
    Fields fields;
    StringUtils::SplitStrings(fields, text, ",");
    // "a," splits into "a" and an empty field, and that empty field brings the trailing comma back
    // when joining.
    EXPECT_EQ(StringUtils::CombineStrings(fields, ","), text);
  }
}
