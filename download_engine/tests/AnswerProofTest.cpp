// The one rule for what an answer proves about the file being downloaded, answer by answer.
#include "download_engine/AnswerProof.h"

#include <gtest/gtest.h>

namespace {

// Total size of the file in every row that gives one. A part announcing kSize + 1 is judged
// another version even when neither side has a validator; the 200 rows pass a part total of 0.
constexpr uint64_t kSize = 1000;
const char* kDate = "Mon, 01 Jan 2024 10:00:00 GMT";
const char* kOtherDate = "Tue, 02 Jan 2024 10:00:00 GMT";

// The rows fix how validators rank. A strong tag the file has must come back in the same strong
// form: W/"a" for "a" is another version even beside the right date. With that tag matched, a
// missing date is accepted but a different one is not. When the file has only a weak tag and a
// date, the date decides and must be present. With a weak tag alone, or nothing, a matching 206
// counts as proved by validators, while a whole 200 body is left to comparison.
TEST(AnswerProofTest, WhatAnAnswerProves) {
  struct Case {
    const char* name;
    AnswerProof::Version file;
    int status;
    std::map<std::string, std::string> fields;
    uint64_t partTotal;
    bool carriesTheFile;
    AnswerProof::Verdict verdict;
  } cases[] = {
      {"a part of the file", {"\"a\"", kDate, kSize}, 206, {{"etag", "\"a\""}, {"last-modified", kDate}}, kSize, false,
       AnswerProof::kByValidators},
      {"a part without validators", {"", "", kSize}, 206, {}, kSize, false, AnswerProof::kByValidators},
      {"a part of another total", {"", "", kSize}, 206, {}, kSize + 1, false, AnswerProof::kOtherVersion},
      {"a part with another tag", {"\"a\"", "", kSize}, 206, {{"etag", "\"b\""}}, kSize, false,
       AnswerProof::kOtherVersion},
      {"a part with the weak form of the tag", {"\"a\"", "", kSize}, 206, {{"etag", "W/\"a\""}}, kSize, false,
       AnswerProof::kOtherVersion},
      {"a part with the weak form of the tag and the date", {"\"a\"", kDate, kSize}, 206,
       {{"etag", "W/\"a\""}, {"last-modified", kDate}}, kSize, false, AnswerProof::kOtherVersion},
      {"a part without validators of a file that has both", {"\"a\"", kDate, kSize}, 206, {}, kSize, false,
       AnswerProof::kOtherVersion},
      {"a part with the date but without the strong tag", {"\"a\"", kDate, kSize}, 206,
       {{"last-modified", kDate}}, kSize, false, AnswerProof::kOtherVersion},
      {"a part with the strong tag but without the date", {"\"a\"", kDate, kSize}, 206, {{"etag", "\"a\""}},
       kSize, false, AnswerProof::kByValidators},
      {"a part with the date of a file without a strong tag", {"W/\"a\"", kDate, kSize}, 206,
       {{"last-modified", kDate}}, kSize, false, AnswerProof::kByValidators},
      {"a part without the date of a file without a strong tag", {"W/\"a\"", kDate, kSize}, 206,
       {{"etag", "W/\"a\""}}, kSize, false, AnswerProof::kOtherVersion},
      {"a part without validators of a file with only a weak tag", {"W/\"a\"", "", kSize}, 206, {}, kSize, false,
       AnswerProof::kByValidators},
      {"a part with the strong tag and another date", {"\"a\"", kDate, kSize}, 206,
       {{"etag", "\"a\""}, {"last-modified", kOtherDate}}, kSize, false, AnswerProof::kOtherVersion},
      {"the whole file with its strong tag", {"\"a\"", "", kSize}, 200, {{"etag", "\"a\""}}, 0, true,
       AnswerProof::kByValidators},
      {"the whole file with its strong tag and another date", {"\"a\"", kDate, kSize}, 200,
       {{"etag", "\"a\""}, {"last-modified", kOtherDate}}, 0, true, AnswerProof::kOtherVersion},
      {"the whole file with its strong tag, without the date", {"\"a\"", kDate, kSize}, 200, {{"etag", "\"a\""}}, 0,
       true, AnswerProof::kByValidators},
      {"the whole file without the tag", {"\"a\"", kDate, kSize}, 200, {{"last-modified", kDate}}, 0, true,
       AnswerProof::kOtherVersion},
      {"the whole file with its date (no strong tag)", {"W/\"a\"", kDate, kSize}, 200,
       {{"etag", "W/\"a\""}, {"last-modified", kDate}}, 0, true, AnswerProof::kByValidators},
      {"the whole file with its weak tag, without the date", {"W/\"a\"", kDate, kSize}, 200, {{"etag", "W/\"a\""}},
       0, true, AnswerProof::kOtherVersion},
      {"the whole file with only a weak tag", {"W/\"a\"", "", kSize}, 200, {{"etag", "W/\"a\""}}, 0, true,
       AnswerProof::kByComparison},
      {"the whole file without validators", {"", "", kSize}, 200, {}, 0, true, AnswerProof::kByComparison},
      {"a short page without validators", {"\"a\"", kDate, kSize}, 200, {}, 0, false, AnswerProof::kByComparison},
      {"a short page with another date", {"\"a\"", kDate, kSize}, 200, {{"last-modified", kOtherDate}}, 0, false,
       AnswerProof::kOtherVersion},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; EXPECT_EQ does not stop the loop, so several rows can
    // fail in one run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnswerProof::judge(c.file, c.status, c.fields, c.partTotal, c.carriesTheFile), c.verdict);
  }
}

// The check is not symmetric: a date known before must still be there and equal, while a date that
// is new now is accepted. This is stricter than judge, which takes an answer with the strong tag
// and no date. The rows leave the size out of both versions.
TEST(AnswerProofTest, ALaterLookFindsTheSameVersionOnlyWithEveryValidatorKnownTheSame) {
  struct Case {
    const char* name;
    AnswerProof::Version known, now;
    bool same;
  } cases[] = {
      {"the same tag and date", {"\"a\"", kDate}, {"\"a\"", kDate}, true},
      {"another tag", {"\"a\"", kDate}, {"\"b\"", kDate}, false},
      {"the same strong tag, another date", {"\"a\"", kDate}, {"\"a\"", kOtherDate}, false},
      {"the same strong tag, the date gone", {"\"a\"", kDate}, {"\"a\"", ""}, false},
      {"the same tag, no date known", {"\"a\"", ""}, {"\"a\"", kDate}, true},
      {"no tag, the same date", {"", kDate}, {"", kDate}, true},
      {"no tag, another date", {"", kDate}, {"", kOtherDate}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument order matters: swapping known and now would turn the row whose date is gone
    // into the row with no date known, which expects true instead of false.
    EXPECT_EQ(AnswerProof::sameVersion(c.known, c.now), c.same);
  }
}

// Bytes taken from an answer that only a comparison proves stay unproved until an answer proved by
// its validators has passed them (or the comparison reaches the end, which clears them).
TEST(AnswerProofTest, UnprovedBytesShrinkAsAProvedAnswerPassesThem) {
  UnprovedBytes unproved;
  EXPECT_TRUE(unproved.empty());
  unproved.took(100, 200);
  // The two takes leave a gap from 200 to 300, yet a single range from 100 to 400 is expected: the
  // gap counts as unproved too.
  unproved.took(300, 400);
  EXPECT_EQ(unproved.from(), 100u);
  EXPECT_EQ(unproved.to(), 400u);
  // Position 50 lies before the range, so the start must stay at 100 and not move back.
  unproved.passedByProvedAnswer(50);
  EXPECT_EQ(unproved.from(), 100u);
  // 250 falls in the gap between the takes; the start becomes 250 itself, not 300, where the
  // second take began.
  unproved.passedByProvedAnswer(250);
  EXPECT_EQ(unproved.from(), 250u);
  EXPECT_FALSE(unproved.empty());
  // The end is exclusive: passing up to exactly 400 leaves nothing unproved.
  unproved.passedByProvedAnswer(400);
  EXPECT_TRUE(unproved.empty());
}

}  // namespace
