// Request identifiers and common headers, the sign-in redirect, the clock functions and the thread
// wrapper.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "http/HttpInternal.h"
#include "signin/foundation/http/HttpUtils.h"
#include "signin/foundation/http/SessionIdManager.h"
#include "signin/foundation/platform/SecureClock.h"
#include "signin/foundation/platform/ThreadWrapper.h"
#include "signin/services/VekLibFactory.h"
#include "support/SigninSandbox.h"

using namespace zubro::vek::internal;
using kivo::test::SigninSandbox;

namespace {

// Checks how request headers and identifiers are built, how values are taken out of the sign-in
// redirect URL, how clock readings turn into text, and how work runs on a named thread. The calls
// append to a header list or write into a string passed in, so the tests look at what was already
// there as well as what was added. Some state is process-wide: the session identifier, the runtime
// configuration that switches the User-Agent header on, and the TZ variable. The order of the
// steps inside a test therefore matters.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

TEST(HttpUtilsTest, RandomRequestAndSessionIdentifiers) {
  std::string a, b;
  HttpUtils::GenerateRequestId(a);
  HttpUtils::GenerateRequestId(b);
  EXPECT_NE(a, b);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The prefix is 7 characters long, which is why the UUID check begins at index 7.
  EXPECT_EQ(0u, a.rfind("Req-Id-", 0));
  EXPECT_TRUE(std::regex_match(a.substr(7), kUuid)) << a;

  // The fallback: 36 characters of the alphabet, none repeated.
  for (int i = 0; i < 20; ++i) {
    const std::string id = http::ShuffledAlphabetId();
    ASSERT_EQ(36u, id.size());
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-Za-z]{36}")));
    // A set drops duplicates, so its size stays 36 only if no character repeats. The pattern
    // allows 62 different characters, enough to fill 36 places without a repeat.
    EXPECT_EQ(36u, std::set<char>(id.begin(), id.end()).size()) << id;
  }

  // Drops an identifier left by earlier code in the process, so the one read next is made within
  // this test.
  SessionIdManager::Reset();
  const std::string session = SessionIdManager::GetSessionId(SessionIdManager::GetInstance());
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f-]{36}\\.[0-9]{13}"))) << session;
  HttpHeaderList headers;
  // Building headers repeatedly must not change the session identifier; after these fifty calls
  // the same text is expected, and only the Reset below brings a new one.
  for (int i = 0; i < 50; ++i) HttpUtils::AddCommonHeaders(headers, "kskt-client", "", "");
  EXPECT_EQ(session, SessionIdManager::GetSessionId(SessionIdManager::GetInstance()));
  SessionIdManager::Reset();
  EXPECT_NE(session, SessionIdManager::GetSessionId(SessionIdManager::GetInstance()));
}

TEST(HttpUtilsTest, CommonAndAuthorizationHeadersInOrder) {
  SigninSandbox sandbox;
  const auto names = [](const HttpHeaderList& list) {
    std::vector<std::string> out;
    for (const auto& pair : list) out.push_back(pair.first);
    return out;
  };
  // Not configured: no User-Agent text to send.
  HttpHeaderList unconfigured;
  // Empty content type and accept arguments do not drop those two headers; they are still listed,
  // filled with a default.
  HttpUtils::AddCommonHeaders(unconfigured, "kskt-client", "", "");
  EXPECT_EQ((std::vector<std::string>{"X-Api-Key", "X-Request-Id", "Content-Type", "Accept", "X-Session-Id"}),
            names(unconfigured));

  // The version, system name and system version given here come back in the User-Agent pattern
  // below. Setting the configuration must follow the unconfigured check above, because it stays in
  // force for the rest of this test.
  VekLibFactory::GetInstance()->SetRuntimeConfig(
      std::make_unique<VekRuntimeConfig>("c", "s", "o", "KSKT", "2.0", "", "1.27.0.12", "MAC", "10.15.7", 5));
  // The list starts with an entry of its own to show that headers are appended after existing
  // ones. The indexes below are therefore shifted by one: the key is at 1, the session identifier
  // at 5.
  HttpHeaderList headers = {{"First", "1"}};
  HttpUtils::AddCommonHeaders(headers, "kskt-client", "", "");
  ASSERT_EQ(7u, headers.size());
  EXPECT_EQ((std::vector<std::string>{"First", "X-Api-Key", "X-Request-Id", "Content-Type", "Accept", "X-Session-Id",
                                      "User-Agent"}),
            names(headers));
  EXPECT_EQ("kskt-client", headers[1].second);
  EXPECT_EQ("application/json", headers[3].second);
  EXPECT_EQ("application/json", headers[4].second);
  EXPECT_EQ(VekLibFactory::GetInstance()->GetSessionId(), headers[5].second);
  // The bracketed part is a local time with milliseconds and a numeric zone offset, so only its
  // shape can be compared.
  EXPECT_TRUE(std::regex_match(headers[6].second,
                               std::regex("Vek Client/1\\.27\\.0\\.12 \\(MAC/10\\.15\\.7\\) \\[[0-9]{4}-[0-9]{2}-"
                                          "[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}[+-][0-9]{4}\\]")))
      << headers[6].second;
  HttpHeaderList typed;
  HttpUtils::AddCommonHeaders(typed, "", "application/x-www-form-urlencoded", "text/plain");
  // An empty client identifier still produces its header, with an empty value. This keeps the
  // positions fixed: content type at 2 and accept at 3.
  EXPECT_EQ("", typed[0].second);
  EXPECT_EQ("application/x-www-form-urlencoded", typed[2].second);
  EXPECT_EQ("text/plain", typed[3].second);

  HttpHeaderList bearer;
  HttpUtils::AddAuthorizationHeaders(bearer, "kskt-token", "kskt-client", {});
  // With no extra headers given, the authorization entry is followed by the six common ones,
  // User-Agent among them because the configuration is still set: 1 + 6 = 7.
  ASSERT_EQ(7u, bearer.size());
  EXPECT_EQ(HttpHeaderList::value_type("Authorization", "Bearer kskt-token"), bearer[0]);
  EXPECT_EQ("X-Api-Key", bearer[1].first);

  HttpHeaderList extra;
  // Extra headers take the place of the common ones: the result holds just the bearer entry and
  // the given header, without X-Api-Key or the rest.
  HttpUtils::AddAuthorizationHeaders(extra, "kskt-token", "kskt-client", {{"x-user-token", "u"}});
  EXPECT_EQ((HttpHeaderList{{"Authorization", "Bearer kskt-token"}, {"x-user-token", "u"}}), extra);

  HttpHeaderList given;
  // A non-empty Authorization among the given headers supplies the first entry instead of the
  // bearer text, and the given list is then still appended whole. An empty one, as in the next
  // case, leaves the bearer text in front.
  HttpUtils::AddAuthorizationHeaders(given, "kskt-token", "", {{"Authorization", "Basic a3NrdA=="}});
  EXPECT_EQ((HttpHeaderList{{"Authorization", "Basic a3NrdA=="}, {"Authorization", "Basic a3NrdA=="}}), given);
  HttpHeaderList emptyGiven;
  HttpUtils::AddAuthorizationHeaders(emptyGiven, "kskt-token", "", {{"Authorization", ""}});
  EXPECT_EQ((HttpHeaderList{{"Authorization", "Bearer kskt-token"}, {"Authorization", ""}}), emptyGiven);
}

TEST(HttpUtilsTest, QueryParameterValuesAndTheSignInRedirect) {
  struct Case {
    std::string url, name, value;
  };
  // The name must match whole, directly after the question mark or an ampersand, so xdevice_token
  // does not count. The value ends at the next ampersand or hash sign and keeps its percent
  // escapes. A missing parameter and an empty one both give empty text.
  for (const auto& c : std::vector<Case>{
           {"kskt://cb?device_token=abc&x=1", "device_token", "abc"},
           {"kskt://cb?x=1&device_token=abc#frag", "device_token", "abc"},
           {"kskt://cb?xdevice_token=evil&device_token=good", "device_token", "good"},
           {"kskt://cb?xdevice_token=evil", "device_token", ""},
           {"kskt://cb?a=1#device_token=frag", "device_token", ""},
           {"kskt://cb/device_token=path", "device_token", ""},
           {"kskt://cb?device_token=%41%42", "device_token", "%41%42"},
           {"kskt://cb?device_token=", "device_token", ""},
       })
    EXPECT_EQ(c.value, HttpUtils::GetQueryParameterValue(c.url, c.name)) << c.url;

  // Code 0 needs a non-empty device token. An empty token is treated as absent, so the error
  // parameter decides and invalid_scope gives 6. Without a recognisable error parameter the result
  // is 7, the same as for server_error.
  const std::vector<std::pair<std::string, int>> results = {
      {"kskt://cb?device_token=tok.1&state=s", 0}, {"kskt://cb?error=access_denied", 1},
      {"kskt://cb?error=invalid_request", 2},      {"kskt://cb?error=invalid_client", 3},
      {"kskt://cb?error=unauthorized_client", 4},  {"kskt://cb?error=unsupported_grant_type", 5},
      {"kskt://cb?error=invalid_scope", 6},        {"kskt://cb?error=server_error", 7},
      {"kskt://cb", 7},                            {"kskt://cb?device_token=&error=invalid_scope", 6},
      {"kskt://cb?xerror=access_denied", 7},
  };
  for (const auto& [url, expected] : results) {
    // The preset text shows that the output is written on success only; callers keep their old
    // value when the redirect carries an error.
    std::string token = "unchanged";
    EXPECT_EQ(expected, HttpUtils::ParseAuthorizationResponse(url, token)) << url;
    EXPECT_EQ(expected == 0 ? "tok.1" : "unchanged", token) << url;
  }
}

// Saves and restores TZ around each test, because the zone belongs to the whole process and would
// otherwise change local times in tests that run later.
class SecureClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because the pointer from getenv may go stale once setenv runs. An empty
    // optional records that the variable was not set, which differs from being set to empty text.
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // tzset makes the C library take up the new value. In these zone texts the sign is reversed:
  // CET-1 is one hour ahead of UTC and EST5 five hours behind.
  static void Zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> savedTz_;
};

TEST_F(SecureClockTest, TimestampsAndTexts) {
  // The unit is milliseconds: the bound below corresponds to September 2020, and a count of
  // seconds would be far under it.
  const uint64_t now = SecureClock::GetCurrentTimestamp(0);
  EXPECT_GT(now, 1600000000000u);
  // The argument acts as a lower bound. A value one hour ahead comes back unchanged, while 1 lies
  // in the past and gives way to the current time.
  EXPECT_EQ(now + 3600000, SecureClock::GetCurrentTimestamp(now + 3600000));
  EXPECT_GE(SecureClock::GetCurrentTimestamp(1), now);

  using std::chrono::microseconds;
  using TimePoint = std::chrono::system_clock::time_point;
  // Microseconds are cut toward zero, not rounded down: 1999 gives 1, -1500 gives -1, and -999
  // gives 0 without a minus sign.
  for (const auto& [us, text] : std::vector<std::pair<int64_t, std::string>>{
           {1999, "1"}, {0, "0"}, {-1500, "-1"}, {-999, "0"}, {1604585987250123, "1604585987250"}})
    EXPECT_EQ(text, SecureClock::FormatMilliseconds(TimePoint(microseconds(us)))) << us;

  // 2020-11-05T13:03:07.250Z in zones ahead of and behind UTC; 5 ms later; a second boundary.
  const TimePoint base(std::chrono::milliseconds(1604581387250));
  Zone("CET-1");
  EXPECT_EQ("2020-11-05T14:03:07.250+0100", SecureClock::FormatISO8601(base));
  EXPECT_EQ("2020-11-05T14:03:07.255+0100", SecureClock::FormatISO8601(base + std::chrono::milliseconds(5)));
  // 250 ms plus 750 ms is a full second, so the seconds go from 07 to 08 and the fraction returns
  // to 000. In the next check 999.999 ms is cut to 999 and must not carry.
  EXPECT_EQ("2020-11-05T14:03:08.000+0100", SecureClock::FormatISO8601(base + std::chrono::milliseconds(750)));
  EXPECT_EQ("2020-11-05T14:03:07.999+0100", SecureClock::FormatISO8601(base + std::chrono::microseconds(749999)));
  Zone("EST5");
  EXPECT_EQ("2020-11-05T08:03:07.250-0500", SecureClock::FormatISO8601(base));
  Zone("UTC0");
  // Before the epoch the seconds have to round down, so that half a second earlier reads as 59.500
  // of the previous minute and not as a negative fraction.
  EXPECT_EQ("1969-12-31T23:59:59.500+0000", SecureClock::FormatISO8601(TimePoint(std::chrono::milliseconds(-500))));
  std::string current;
  SecureClock::GetCurrentTimeISO8601(current);
  // 23 characters for date and time with milliseconds, plus 5 for the offset, which is +0000
  // because the zone is still UTC0.
  EXPECT_EQ(28u, current.size()) << current;
  EXPECT_TRUE(std::regex_match(current, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
                                                   "\\+0000")))
      << current;
}

std::string ThreadName() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadWrapperTest, RunAsyncNamesTheThreadCatchesAndWaits) {
  std::string seen;
  std::atomic<bool> finished{false};
  {
    // The task writes to locals by reference, so they are declared outside the block and outlive
    // it.
    auto future = ThreadWrapper::RunAsync(
        [&] {
          seen = ThreadName();
          // The pause keeps the task running when the block ends, so the flag can be relied on to
          // be true afterwards only if destroying the future waited.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          finished = true;
        },
        "ProcessVekIngestEvents");
  }  // destroying the future waits for the task
  EXPECT_TRUE(finished.load());
  // Linux keeps at most 15 characters of a thread name. The prefix takes 14, which leaves room for
  // just the first letter of the given name.
  EXPECT_EQ("com.zubro.vek-P", seen);

  auto value = ThreadWrapper::RunAsync([] { return 42; }, "KsktValue");
  EXPECT_EQ(42, value.get());
  // An exception in the task does not reach the caller: get returns a zero value for int. The void
  // case throws a plain int, so catching std::exception alone would not be enough.
  auto thrown = ThreadWrapper::RunAsync([]() -> int { throw std::runtime_error("kskt"); }, "KsktThrow");
  EXPECT_EQ(0, thrown.get());
  auto thrownVoid = ThreadWrapper::RunAsync([] { throw 7; }, "KsktThrow");
  EXPECT_NO_THROW(thrownVoid.get());
}

}  // namespace
