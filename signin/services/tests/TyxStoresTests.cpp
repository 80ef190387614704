// The connector's caches and request throttle, on clocks set by the tests.
#include <gtest/gtest.h>
#include <json/value.h>

#include <functional>
#include <random>
#include <string>

#include "signin/services/TyxConnector.h"

using namespace zubro::vek::internal;

namespace {

// Checks the stores beneath the connector directly, without any HTTP traffic. A refresh token is
// filed under client and device token, an access token under its refresh token, and a profile
// under its access token; the throttle keeps a window start and a count per hashed key. Expiry
// uses the wall clock in milliseconds and throttling the monotonic clock in nanoseconds, and both
// stand still until a test sets them. The last test compares the throttle with a small model over
// random settings.
constexpr int64_t kSecond = 1000000000LL;

// The stores and throttle settings are shared by the process, so they are cleared before and after
// each test; otherwise entries from another test would change the counts.
class TyxStores : public ::testing::Test {
 protected:
  void SetUp() override {
    TyxClock::SetNowMs(1700000000000);
    TyxClock::SetMonotonicNs(1000 * kSecond);
    Clear();
  }
  void TearDown() override {
    Clear();
    TyxClock::Reset();
  }
  static void Clear() {
    ClearRefreshTokenMap();
    ClearAccessTokenMap();
    ClearTyxProfileMap();
    ClearThrottledRequestStates();
    TyxThrottlingConfig::GetInstance()->ResetToDefaults();
  }
};

// Varies the client id alone, so two configurations made here differ in nothing else.
TyxConnectorConfig Config(const std::string& clientId) { return {clientId, "secret", "openid", "https://h"}; }

TEST_F(TyxStores, RefreshTokensAreKeptPerClientAndRemovalTakesTheAccessTokenAlong) {
  AddRefreshTokenToMap(Config("KSKT1"), "dt", "rt-1");
  AddRefreshTokenToMap(Config("KSKT2"), "dt", "rt-2");
  // Filed under rt-1, which ties it to the first client's entry and lets the test see it go when
  // that entry is removed.
  AddAccessTokenToMap("rt-1", "at-1", 5, "{}");
  std::string rt;
  GetRefreshTokenFromMap(Config("KSKT1"), "dt", rt);
  EXPECT_EQ(rt, "rt-1");
  GetRefreshTokenFromMap(Config("KSKT2"), "dt", rt);
  EXPECT_EQ(rt, "rt-2");

  RemoveRefreshTokenFromMap(Config("KSKT1"), "unknown");  // nothing happens
  RemoveRefreshTokenFromMap(Config("KSKT1"), "dt");
  GetRefreshTokenFromMap(Config("KSKT1"), "dt", rt);
  EXPECT_EQ(rt, "");
  // The outputs start with other values to show that a miss resets all three and does not leave
  // them as they were.
  std::string at = "x", response = "x";
  uint64_t expiry = 9;
  GetAccessTokenFromMap("rt-1", at, expiry, response);
  EXPECT_EQ(at, "");
  EXPECT_EQ(expiry, 0u);
  EXPECT_EQ(response, "");
  GetRefreshTokenFromMap(Config("KSKT2"), "dt", rt);
  EXPECT_EQ(rt, "rt-2");

  // No separators in the key: the parts are concatenated as they are.
  EXPECT_EQ(MakeRefreshTokenKey({"ab", "c", "d", ""}, "e"), MakeRefreshTokenKey({"a", "bc", "", ""}, "de"));
}

TEST_F(TyxStores, ProfileLifetimeFollowsCacheControl) {
  const uint64_t now = TyxClock::NowMs();
  // Lifetimes are in milliseconds. The header name must match exactly, the last max-age wins, and
  // no-cache has no effect. A max-age that is missing, not a number or too large falls back to
  // 300000, while max-age=0 is taken as it is.
  struct Case {
    const char* name;
    const char* value;
    uint64_t lifetime;
  } cases[] = {
      {"Cache-Control", "no-cache, max-age=600", 600000},
      {"Cache-Control", "max-age=0", 0},
      {"Cache-Control", "private", 300000},
      {"cache-control", "max-age=600", 300000},
      {"Cache-Control", "   max-age=60   ", 60000},
      {"Cache-Control", "max-age=10, max-age=20", 20000},
      {"Cache-Control", "max-age=abc", 300000},
      {"Cache-Control", "max-age", 300000},
      {"Cache-Control", "max-age=99999999999999999999999", 300000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetProfileExpiryTime({{c.name, c.value}}), now + c.lifetime) << c.name << ": " << c.value;
  }
  EXPECT_EQ(GetProfileExpiryTime({}), now + 300000);
}

TEST_F(TyxStores, ClearingEmptiesEveryStore) {
  AddRefreshTokenToMap(Config("KSKT1"), "dt", "rt");
  AddAccessTokenToMap("rt", "at", 5, "{}");
  AddTyxProfileToMap("at", "{\"p\":1}", 5);
  std::string profile;
  uint64_t expiry = 0;
  // The stored expiry of 5 is long past on this clock, yet the entry is returned: the store does
  // not judge age and leaves that to its caller.
  ASSERT_TRUE(GetTyxProfileFromMap("at", profile, expiry));
  EXPECT_EQ(profile, "{\"p\":1}");
  EXPECT_EQ(expiry, 5u);
  RemoveTyxProfileFromMap("at");
  EXPECT_FALSE(GetTyxProfileFromMap("at", profile, expiry));
  EXPECT_EQ(expiry, 0u);
  // Added again after the removal, so that Clear has a profile to empty.
  AddTyxProfileToMap("at", "{}", 5);
  Clear();
  std::string rt, at, response;
  GetRefreshTokenFromMap(Config("KSKT1"), "dt", rt);
  GetAccessTokenFromMap("rt", at, expiry, response);
  EXPECT_EQ(rt + at, "");
  EXPECT_FALSE(GetTyxProfileFromMap("at", profile, expiry));
}

// Sends `count` requests of one key, the clock moved to `at` seconds after the window start first.
int Passed(const std::string& key, int count, int64_t atSeconds = 0) {
  // The time counts from a fixed start at 1000 s and not from the previous call, so later calls in
  // a test must not pass a smaller value unless the states were cleared.
  TyxClock::SetMonotonicNs(1000 * kSecond + atSeconds * kSecond);
  int passed = 0;
  for (int i = 0; i < count; ++i) passed += ThrottleRequest(true, key, kThrottleProfile) == 0 ? 1 : 0;
  return passed;
}

TEST_F(TyxStores, ThrottleWindowBlockAndRefusalsNotCounted) {
  const std::string key = MakeThrottleKey({"at-1"});
  // The defaults are 10 requests in a window of 30 s and then a block of 10 s. The window starts
  // with the first request at 0, so the key stays blocked until 40. The refused requests do not
  // prolong this.
  EXPECT_EQ(Passed(key, 12), 10);                // the last two are refused
  EXPECT_EQ(Passed(key, 1, 39), 0);              // still refused: window start + 30 + 10
  EXPECT_EQ(Passed(key, 1, 40), 1);              // a new window opens with this request
  EXPECT_EQ(Passed(key, 9, 41), 9);              // ten in the new window
  EXPECT_EQ(Passed(key, 1, 41), 0);

  // Other keys are counted apart; throttling off counts nothing.
  EXPECT_EQ(Passed(MakeThrottleKey({"at-2"}), 10, 45), 10);
  // The key is full and blocked at this moment, so passing here shows that switching throttling
  // off skips the check and not just the counting.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(ThrottleRequest(false, key, kThrottleProfile), 0);
  const std::string offKey = MakeThrottleKey({"never"});
  for (int i = 0; i < 50; ++i) ASSERT_EQ(ThrottleRequest(false, offKey, kThrottleProfile), 0);
  EXPECT_EQ(Passed(offKey, 11, 45), 10);  // nothing had been counted while off

  // The key's second window would block it until 80; passing at 42 proves that its state is gone.
  ClearThrottledRequestStates();
  EXPECT_EQ(Passed(key, 1, 42), 1);
}

TEST_F(TyxStores, ThrottleWindowEndsAndResetsTheCount) {
  const std::string key = MakeThrottleKey({"rt", "KSKT1", "secret", "openid"});
  EXPECT_EQ(Passed(key, 5), 5);
  // The limit was not reached, so the window simply ends at 30 and no block follows. Had the count
  // gone on from 5, just five of these ten would pass.
  EXPECT_EQ(Passed(key, 10, 31), 10);  // the window ended: count restarts at 1
  EXPECT_EQ(Passed(key, 1, 31), 0);
  // The keys of two grants with the same values but a different first value differ.
  EXPECT_NE(MakeThrottleKey({"rt", "c"}), MakeThrottleKey({"dt", "c"}));
  EXPECT_NE(MakeThrottleKey({"a", "b"}), MakeThrottleKey({"b", "a"}));
  // The key is the standard 64-bit string hash, in decimal, of "|" and each value followed by "|":
  // a value holding "|" reads as two values.
  const auto hashed = [](const std::string& text) {
    // The expected keys are computed and not written out, because the values of std::hash differ
    // between standard libraries.
    return std::to_string(static_cast<uint64_t>(std::hash<std::string>{}(text)));
  };
  EXPECT_EQ(MakeThrottleKey({"rt", "KSKT1", "secret", "openid"}), hashed("|rt|KSKT1|secret|openid|"));
  EXPECT_EQ(MakeThrottleKey({""}), hashed("||"));
  EXPECT_EQ(MakeThrottleKey({"a|b"}), hashed("|a|b|"));
  EXPECT_EQ(MakeThrottleKey({"a|b"}), MakeThrottleKey({"a", "b"}));
}

TEST_F(TyxStores, ThrottleSettingsFromJson) {
  auto* settings = TyxThrottlingConfig::GetInstance();
  Json::Value value(Json::objectValue);
  // Settings that are absent keep their defaults, as the window of 30 and the block of 10 below
  // show.
  value["tyxProfileThresholdCount"] = 3;
  settings->DeserialiseAndReset(value);
  ThrottlingConfig profile = settings->GetThrottlingConfigForType(kThrottleProfile);
  EXPECT_EQ(profile.thresholdCount, 3);
  EXPECT_EQ(profile.windowDuration, 30);
  EXPECT_EQ(profile.blockDuration, 10);
  EXPECT_EQ(Passed(MakeThrottleKey({"p"}), 5), 3);

  value["tyxAccessTokenThresholdCount"] = 0;
  settings->DeserialiseAndReset(value);
  EXPECT_EQ(settings->GetThrottlingConfigForType(kThrottleAccessToken).thresholdCount, 0);
  const std::string key = MakeThrottleKey({"dt"});
  // The first request opens a window without looking at the threshold, so even a threshold of 0
  // lets one through. The second finds a count of 1, which is not below 0, and is refused.
  EXPECT_EQ(ThrottleRequest(true, key, kThrottleAccessToken), 0);  // the first creates the state
  EXPECT_EQ(ThrottleRequest(true, key, kThrottleAccessToken), 41);

  // Wrong kinds and negative durations put every typed setting back to the defaults.
  for (const char* bad : {"text", "negativeWindow", "negativeBlock"}) {
    Json::Value broken = value;
    if (std::string(bad) == "text") broken["tyxProfileWindowDuration"] = "thirty";
    if (std::string(bad) == "negativeWindow") broken["tyxContinueTokenWindowDuration"] = -5;
    if (std::string(bad) == "negativeBlock") broken["tyxProfileBlockDuration"] = -1;
    // Valid settings are loaded first, so that the threshold of 3 is in force and its return to 10
    // can be seen. One bad member discards the valid ones beside it too.
    settings->DeserialiseAndReset(value);
    ASSERT_EQ(settings->GetThrottlingConfigForType(kThrottleProfile).thresholdCount, 3);
    settings->DeserialiseAndReset(broken);
    for (int type : {0, 1, 2}) {
      const ThrottlingConfig c = settings->GetThrottlingConfigForType(type);
      // Packs three numbers into one: 30 * 10000 + 10 * 100 + 10 = 301010.
      EXPECT_EQ(c.windowDuration * 10000 + c.blockDuration * 100 + c.thresholdCount, 301010) << bad << type;
    }
  }
}

TEST_F(TyxStores, RandomisedSettingsMatchAModelOfTheWindow) {
  std::mt19937 random(32);
  for (int round = 0; round < 40; ++round) {
    // Window and block run from 0 to 19 s and the threshold from 1 to 6. A window of 0 ends in the
    // second in which it starts.
    const int w = static_cast<int>(random() % 20), b = static_cast<int>(random() % 20),
              t = static_cast<int>(random() % 6) + 1;
    Json::Value value(Json::objectValue);
    value["tyxContinueTokenWindowDuration"] = w;
    value["tyxContinueTokenBlockDuration"] = b;
    value["tyxContinueTokenThresholdCount"] = t;
    TyxThrottlingConfig::GetInstance()->DeserialiseAndReset(value);
    ClearThrottledRequestStates();
    const std::string key = MakeThrottleKey({"bt", std::to_string(round)});
    // Model: window start s, count n.
    int64_t start = 0, count = 0;
    bool has = false;
    int64_t second = 0;
    for (int step = 0; step < 30; ++step) {
      // Steps of 0 to 3 s put several requests into one second and also land on the exact ends of
      // windows and blocks.
      second += static_cast<int64_t>(random() % 4);
      TyxClock::SetMonotonicNs(second * kSecond);
      bool expected;
      if (!has) {
        has = true, start = second, count = 1, expected = true;
      } else if (count < t) {
        if (second < start + w) {
          ++count, expected = true;
        } else {
          start = second, count = 1, expected = true;
        }
      } else if (second < start + w + b) {
        expected = false;
      } else {
        start = second, count = 1, expected = true;
      }
      // Stops at the first difference, since model and throttle would be out of step from there
      // on.
      ASSERT_EQ(ThrottleRequest(true, key, kThrottleContinueToken) == 0, expected)
          << "w=" << w << " b=" << b << " t=" << t << " at " << second;
    }
  }
}

}  // namespace
