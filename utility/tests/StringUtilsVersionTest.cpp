// The two version rules: five-part PackageVersion (1.2 == 1.2.0) and free-length numerical version
// strings (1.2 < 1.2.0).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "KivoUtils/StringUtils.h"

using KivoUtils::StringUtils;
using Version = StringUtils::PackageVersion;

namespace {

// Starts from a Version whose parts are all zero, so fields absent from the text count as zero.
// That is why "1.2" and "1.2.0" give equal versions here. The result of the call is not checked.
Version Parse(const std::string& text) {
  Version v;
  StringUtils::GetPackageVersionFromPackageVersionString(text, v);
  return v;
}

}  // namespace

TEST(StringUtilsVersion, TheTwoRulesDisagreeOnATrailingZero) {
  EXPECT_EQ(StringUtils::ComparePackageVersion(Parse("1.2"), Parse("1.2.0")), 0);
  // Compared as number lists, 1,2 is a prefix of 1,2,0, and the longer list ranks higher. The
  // five-part form above fills both to 1,2,0,0,0.
  EXPECT_EQ(StringUtils::CompareNumericalVersionStrings("1.2", "1.2.0"), -1);
  EXPECT_EQ(StringUtils::CompareNumericalVersionStrings("1.2.0", "1.2"), 1);
}

TEST(StringUtilsVersion, PackageVersionFromText) {
  using Parts = std::array<int64_t, 5>;
  // The start column is loaded into the version before parsing, which shows that the parser writes
  // only the parts it has a field for. An empty field still counts: "5..1" sets the second part to
  // 0. 4294967297 is 2^32 + 1; wrapping would give 1, but the part stops at INT32_MAX.
  struct Case { const char* text; Parts start; Parts parts; } cases[] = {
      {"1.2.3.4.5.6", {}, {1, 2, 3, 4, 5}},              // sixth field ignored
      {"7.x", {}, {7, 0, 0, 0, 0}},
      {"1.2", {9, 9, 9, 9, 9}, {1, 2, 9, 9, 9}},          // parts without a field keep their value
      {"", {9, 9, 9, 9, 9}, {9, 9, 9, 9, 9}},
      {"5..1", {}, {5, 0, 1, 0, 0}},
      {" 3.-4.+2.0x10.12abc", {}, {3, -4, 2, 0, 12}},     // atoi per field
      {"4294967297.-4294967297", {}, {INT32_MAX, INT32_MIN, 0, 0, 0}},  // a 32-bit value
  };
  for (const auto& c : cases) {
    Version v;
    v.parts = c.start;
    EXPECT_TRUE(StringUtils::GetPackageVersionFromPackageVersionString(c.text, v));
    EXPECT_EQ(v.parts, c.parts) << c.text;
  }
  EXPECT_EQ(Version().parts, (Parts{0, 0, 0, 0, 0}));
}

TEST(StringUtilsVersion, PackageVersionToTextHasFiveParts) {
  // The last row fills the parts directly, because Parse limits each field to 32 bits. Output
  // covers the full 64 bits, so such a text would not read back to the same version.
  struct Case { Version version; const char* text; } cases[] = {
      {Version(), "0.0.0.0.0"},
      {Parse("5.2"), "5.2.0.0.0"},
      {Parse("-1.2.3.4.5"), "-1.2.3.4.5"},
      {Version{{INT64_MAX, INT64_MIN, 0, 1, 2}}, "9223372036854775807.-9223372036854775808.0.1.2"},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_TRUE(StringUtils::GetPackageVersionStringFromPackageVersion(c.version, out));
    EXPECT_EQ(out, c.text);
  }
  // Text of a five-part version reads back to the same version.
  std::string text;
  StringUtils::GetPackageVersionStringFromPackageVersion(Parse("10.3.0.2.7"), text);
  EXPECT_EQ(Parse(text).parts, Parse("10.3.0.2.7").parts);
}

TEST(StringUtilsVersion, ComparePackageVersionPartByPart) {
  // The parts are compared from left to right as signed numbers, so 10 beats 9 and -1 is below 0.
  // The rows with a sixth field are equal because parsing has already dropped it.
  struct Case { const char* a; const char* b; int32_t result; } cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.2.0.0.0", "1.2", 0},
      {"1.10", "1.9", 1},           // numeric, not textual
      {"2", "10", -1},
      {"1.9.9.9.9", "2", -1},       // the first difference decides
      {"3.0.0.0.1", "3", 1},
      {"-1", "0", -1},              // signed parts
      {"1.2.3.4.5.6", "1.2.3.4.5.7", 0},
      {"", "0.0.0.0.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::ComparePackageVersion(Parse(c.a), Parse(c.b)), c.result)
        << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row also covers the opposite order; for
    // equal versions the result stays 0.
    EXPECT_EQ(StringUtils::ComparePackageVersion(Parse(c.b), Parse(c.a)), -c.result)
        << c.b << " vs " << c.a;
  }
  // Parts beyond the 32-bit range compare as 64-bit numbers.
  EXPECT_EQ(StringUtils::ComparePackageVersion(Version{{1, 5000000000, 0, 0, 0}},
                                               Version{{1, 4999999999, 0, 0, 0}}),
            1);
}

TEST(StringUtilsVersion, VersionAsArrayReadsEveryField) {
  // Here every field gets its own 64-bit number, with no limit of five and no value kept from
  // before. Hexadecimal fields count, so "0x10" gives 16 where the package parser reads 0. A
  // trailing dot adds an empty field, read as 0.
  struct Case { const char* text; std::vector<int64_t> numbers; } cases[] = {
      {"", {}},
      {"1", {1}},
      {"1.2.3.4.5.6.7", {1, 2, 3, 4, 5, 6, 7}},
      {"1.0x10.3", {1, 16, 3}},
      {"1..2", {1, 0, 2}},
      {"1.", {1, 0}},
      {"12.5000000000", {12, 5000000000}},
      {"a.b", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(KivoUtils::GetVersionAsArray(c.text), c.numbers) << c.text;
}

TEST(StringUtilsVersion, CompareNumericalVersionStrings) {
  // The first differing field decides, and length matters only when one list is a prefix of the
  // other. "2.0" beats "1.99.99" on its first field, although it is shorter. "1.0x10" equals
  // "1.16" because both read as 1,16.
  struct Case { const char* a; const char* b; int32_t result; } cases[] = {
      {"1.2", "1.2.0", -1},         // the longer one is higher
      {"10.0", "9.9", 1},           // numeric, not textual
      {"", "1", -1},
      {"", "", 0},
      {"1.2.3", "1.2.3", 0},
      {"1.0x10", "1.16", 0},        // hexadecimal fields
      {"2.0", "1.99.99", 1},        // first difference decides before length
      {"1.5000000000", "1.4999999999", 1},
      {"1.-1", "1.0", -1},
      {"6.0.0.0.0.1", "6.0.0.0.0", 1},  // no five-part limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::CompareNumericalVersionStrings(c.a, c.b), c.result) << c.a << " vs " << c.b;
    EXPECT_EQ(StringUtils::CompareNumericalVersionStrings(c.b, c.a), -c.result) << c.b << " vs " << c.a;
  }
}
