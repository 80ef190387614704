// The controller's construction, its two initialisation calls, the initial profile timer, the
// recurring auth check and profile refresh schedule, and shutdown, on a scripted library and a manual
// clock.
#include "support/ControllerFixture.h"

namespace zubro::vekcontroller::test {
namespace {

using zubro::vek::VekAppLibConfig;

TEST_F(ControllerFixture, ConstructionFollowsRunModeAppModeAndConfigurationResult) {
  struct Case {
    const char* name;
    int runMode, appMode, setConfigStatus, reportedRunMode;
    int reinitCalls;
    bool prefetch, configFailed;
    int runModeKept;
  } cases[] = {
      {"run mode 1 re-initialises", 1, 0, 0, 1, 1, true, false, 1},
      {"run mode 0 does not", 0, 0, 0, 1, 0, true, false, 1},
      {"app mode 1 skips the prefetch", 2, 1, 0, 1, 0, false, false, 1},
      {"reported run mode 0 counts as 1", 0, 0, 0, 0, 0, true, false, 1},
      {"reported run mode is kept", 0, 0, 0, 5, 0, true, false, 5},
      {"failed configuration: no prefetch", 0, 0, 2, 0, 0, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = std::make_shared<Script>();
    script->setConfigStatus = c.setConfigStatus;
    script->setConfigRunMode = c.reportedRunMode;
    VekAppLibConfig config;
    config.runMode = c.runMode;
    config.appMode = c.appMode;
    Make(config);
    EXPECT_EQ(kStateConstructed, VekControllerState().load());
    EXPECT_EQ(c.appMode, controller->GetAppMode());
    EXPECT_EQ(c.configFailed, controller->ConfigFailed());
    EXPECT_EQ(c.runModeKept, controller->GetRunMode());
    controller.reset();  // waits for the prefetch
    EXPECT_EQ(kStateShutdown, VekControllerState().load());
    EXPECT_EQ(c.reinitCalls, script->reinitCalls);
    EXPECT_EQ(1, script->setConfigCalls);
    EXPECT_EQ(c.prefetch ? 1 : 0, script->cachedCalls);
  }
}

TEST_F(ControllerFixture, FailedConfigurationDeniesAndStartsNothing) {
  script->setConfigStatus = 2;
  Make();
  const auto answer = Init();
  EXPECT_EQ(Code(401), answer.status);
  ASSERT_NE(nullptr, answer.result);
  EXPECT_EQ(Code(13), answer.result->GetProfileStatus());
  const auto inMemory = controller->GetInMemoryResult();
  EXPECT_EQ(Code(404), inMemory.status);
  EXPECT_EQ(Code(13), inMemory.result->GetProfileStatus());
  EXPECT_EQ(0u, controller->RequestMap().Size());
  EXPECT_EQ(std::vector<int>{2}, ProfileEvents());
  Workflows();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(0u, script->LatestCalls());
}

TEST_F(ControllerFixture, InitialStatusComesFromTheCachedProfile) {
  struct Case {
    int cached;
    int returned;
    bool cachesGuid;
  } cases[] = {
      {0, 0, true},    // usable
      {406, 0, true},  // a locale reconfiguration counts as success
      {404, 401, true},
      {403, 401, true},
      {501, 401, false},  // not a profile status: the user id is not kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cached);
    zubro::vek::internal::InMemoryStorage::GetInstance()->Reset();
    script = std::make_shared<Script>();
    script->cached = Cached(c.cached, R"({"userId":"U-100","displayName":"Sam"})");
    Make();
    const auto answer = Init();
    EXPECT_EQ(Code(c.returned), answer.status);
    ASSERT_NE(nullptr, answer.result);
    EXPECT_EQ("", answer.result->GetWorkflow());
    EXPECT_EQ(R"({"userId":"U-100","displayName":"Sam"})", answer.result->GetProfile().GetUserProfile());
    EXPECT_EQ(c.cachesGuid ? "U-100" : "", zubro::vek::internal::InMemoryStorage::GetInstance()->GetCachedGuid());
    // The timer and the initial profile request are queued, not started.
    EXPECT_EQ(2u, controller->RequestMap().Size());
    EXPECT_EQ(0u, script->LatestCalls());
    controller.reset();
  }
}

TEST_F(ControllerFixture, SlowPrefetchEndsTheWaitAtTheTimeOutAndStillLandsLater) {
  script->holdCached = true;
  script->cached = Cached(0, R"({"userId":"U-7"})");
  Make();
  ASSERT_TRUE(script->Await([&] { return script->cachedCalls == 1; }));
  auto pending = std::async(std::launch::async, [&] { return Init(5000); });
  ASSERT_TRUE(clock->AwaitWaiters(2));  // the log upload thread and the prefetch wait
  clock->Advance(4999ms);
  EXPECT_EQ(std::future_status::timeout, pending.wait_for(30ms));
  clock->Advance(1ms);
  ASSERT_EQ(std::future_status::ready, pending.wait_for(10s));
  const auto answer = pending.get();
  EXPECT_EQ(Code(401), answer.status);
  EXPECT_EQ(Code(1), controller->GetInMemoryResult().status);

  script->Release();
  EXPECT_TRUE(Eventually([&] { return controller->GetInMemoryResult().status == Code(0); }));
  EXPECT_EQ("U-7", controller->GetCurrentUserId(false));
}

TEST_F(ControllerFixture, AppModeOneNeitherPrefetchesNorWaits) {
  VekAppLibConfig config;
  config.appMode = 1;
  Make(config);
  const auto answer = Init(60000);  // would block on the manual clock if it waited
  EXPECT_EQ(Code(401), answer.status);
  EXPECT_EQ(Code(1), controller->GetInMemoryResult().status);
  EXPECT_EQ(0, script->cachedCalls);
}

TEST(ControllerLocaleTest, OnlyTwoLowerTwoUpperLettersAreApplicable) {
  struct Case {
    const char* locale;
    const char* applied;
  } cases[] = {
      {"fr_CA", "fr_CA"}, {"en_US", "en_US"}, {"en-US", "en_US"}, {"en_us", "en_US"}, {"EN_US", "en_US"},
      {"eng_US", "en_US"}, {"", "en_US"},      {"e1_US", "en_US"}, {"fr_CA_", "en_US"}, {"de__DE", "en_US"},
  };
  for (const auto& c : cases) {
    std::string out = "unset";
    VekController::GetApplicableLocale(c.locale, out);
    EXPECT_EQ(c.applied, out) << c.locale;
  }
}

TEST_F(ControllerFixture, InitializeWorkflowsAppliesTheLocaleAndStartsQueuedRequestsOnce) {
  Make();
  Init();
  const unsigned long signIn = controller->SignInWithoutSpinner();
  const unsigned long profile = controller->GetProfile(nullptr, nullptr);
  EXPECT_EQ(3u, signIn);  // 1 timer, 2 initial profile
  EXPECT_EQ(4u, profile);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(0u, script->LatestCalls());
  for (unsigned long id = 1; id <= 4; ++id) EXPECT_EQ(0u, controller->RequestMap().GetRequest(id)->executeCount.load());

  Workflows(false, "pt-BR");
  EXPECT_EQ("en_US", controller->GetAppLocale());
  EXPECT_EQ("Sample App", controller->GetAppNameForLocale());
  EXPECT_EQ(std::vector<std::string>{"en_US"}, script->runtimeLocales);
  EXPECT_EQ(kStateWorkflows, VekControllerState().load());
  for (unsigned long id = 1; id <= 4; ++id) EXPECT_EQ(1u, controller->RequestMap().GetRequest(id)->executeCount.load());
  // Initial profile, sign-in and profile query; the timer asks nothing.
  EXPECT_TRUE(script->Await([&] { return script->latestCalls.size() == 3; }));
  // Requests made now start at once.
  controller->GetProfile(nullptr, nullptr);
  EXPECT_TRUE(script->Await([&] { return script->latestCalls.size() == 4; }));
  EXPECT_EQ(1u, controller->RequestMap().GetRequest(5)->executeCount.load());
}

// The initial profile timer: a denial after 65 s while the first query hangs, none when the answer came
// in time (until the idle deadline), none at all once the profile is usable.
TEST_F(ControllerFixture, InitialProfileTimerDeniesOnlyWhenTheFirstAnswerIsLate) {
  struct Case {
    const char* name;
    int cached;       // 0: a usable profile from the cache
    bool answerLate;  // the first query still runs when 65 s have passed
    bool deniedAt65s;
    bool deniedAfterAYear;
  } cases[] = {
      {"query outlasts 65 s", 404, true, true, true},
      {"answer in time", 404, false, false, true},
      {"usable profile", 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = std::make_shared<Script>();
    recorder.calls.clear();
    script->cached = Cached(c.cached);
    script->holdLatest = c.answerLate;
    // An answer the handler does not take: it leaves the profile as the cache made it.
    script->latest = [](const LatestCall&) { return Latest(401, "", "", 9); };
    Make();
    Init();
    Workflows();
    ASSERT_TRUE(script->Await([&] { return script->latestCalls.size() == 1; }));
    if (!c.answerLate) {
      // The initial answer: data with the usable cached profile, else the page for 403.
      ASSERT_TRUE(Eventually([&] { return recorder.Count('d', 2) + recorder.Count('w', 2) == 1; }));
    }
    clock->Advance(64s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(0u, recorder.Count('d', 1));
    clock->Advance(1s);
    if (c.deniedAt65s) {
      ASSERT_TRUE(recorder.Await('d', 1));
      const auto denied = controller->GetProfile(1);
      EXPECT_EQ(Code(404), denied.status);
      ASSERT_NE(nullptr, denied.result);
      EXPECT_EQ(Code(106), denied.result->GetProfileStatus());
      // The late answer is still processed.
      script->Release();
      EXPECT_TRUE(Eventually([&] { return recorder.Count('d', 2) + recorder.Count('w', 2) == 1; }));
    } else {
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(0u, recorder.Count('d', 1));
      clock->Advance(std::chrono::hours(24 * 365));
      if (c.deniedAfterAYear) {
        EXPECT_TRUE(recorder.Await('d', 1));
      } else {
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(0u, recorder.Count('d', 1));
        EXPECT_EQ(Code(1), controller->GetProfile(1).status);
      }
    }
    controller.reset();
  }
}

// The recurring check: auth checks every 30 minutes, a profile refresh every 6 hours once enabled and
// only for a known principal.
TEST_F(ControllerFixture, RefreshScheduleFollowsEnableDisableAndTheSignInState) {
  struct Case {
    const char* name;
    bool principal;
    int enableAfterHours;  // -1: never enabled
    bool disableAgain;
    int hours;             // advanced in 30-minute steps
    size_t refreshes;
  } cases[] = {
      {"refresh never enabled", true, -1, false, 13, 0},
      {"enabled in 6 hours", true, 6, false, 13, 2},
      {"enabled then disabled", true, 6, true, 13, 0},
      {"nobody signed in", false, 0, false, 13, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = std::make_shared<Script>();
    zubro::vek::internal::InMemoryStorage::GetInstance()->Reset();
    if (c.principal) StorePrincipal("device-token-1");
    // Answers of a type without handling of its own: only the test enables the refresh, and no page
    // is left open (an open page holds the refresh back).
    script->latest = [](const LatestCall&) { return Latest(401, "", "", 10); };
    Make();
    Init();
    Workflows(true);
    ASSERT_TRUE(Eventually([&] { return controller->GetAuthState() == (c.principal ? 3 : 1); }));
    ASSERT_TRUE(script->Await([&] { return script->latestCalls.size() == 1; }));
    if (c.enableAfterHours >= 0) {
      controller->EnableProfileRefresh(clock->Now() + std::chrono::hours(c.enableAfterHours));
    }
    if (c.disableAgain) controller->DisableProfileRefresh();
    for (int step = 0; step < c.hours * 2; ++step) {
      clock->Advance(30min);
      if (c.refreshes > 0 && step + 1 == c.enableAfterHours * 2) {
        ASSERT_TRUE(Eventually([&] { return RequestsOfKind(kApiRefreshProfile) == 1; }));
      }
      std::this_thread::sleep_for(2ms);
    }
    if (c.refreshes > 0) {
      ASSERT_TRUE(Eventually([&] { return RequestsOfKind(kApiRefreshProfile) == c.refreshes; }));
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(c.refreshes, RequestsOfKind(kApiRefreshProfile));
    if (c.principal) {
      // The check still runs: a forced refresh with a delay refreshes at the next wake.
      const size_t before = RequestsOfKind(kApiRefreshProfile);
      controller->ForceProfileRefresh(zubro::vek::internal::kAuthCheckRefreshProfile, 60);
      EXPECT_TRUE(Eventually([&] { return RequestsOfKind(kApiRefreshProfile) == before + 1; }));
      // A principal is known: the refresh asks a plain query.
      EXPECT_TRUE(script->Await([&] { return script->latestCalls.size() == before + 2; }));
      EXPECT_EQ(zubro::vek::internal::kProfileQuery, script->Calls().back().type);
    }
    controller.reset();
  }
}

TEST_F(ControllerFixture, SecondStartOfTheRecurringChecksStartsNothing) {
  StorePrincipal("device-token-1");
  // An answer of a type without handling of its own: it leaves the refresh schedule to the test.
  script->latest = [](const LatestCall&) { return Latest(401, "", "", 10); };
  Make();
  Init();
  Workflows(true);
  ASSERT_TRUE(Eventually([&] { return controller->GetAuthState() == 3; }));
  controller->StartRecurringAuthAndProfileChecks();
  controller->EnableProfileRefresh(clock->Now());
  EXPECT_TRUE(Eventually([&] { return RequestsOfKind(kApiRefreshProfile) == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(1u, RequestsOfKind(kApiRefreshProfile));  // one check thread
}

TEST_F(ControllerFixture, ShutdownEndsWithEveryThreadWaitingOrRunning) {
  StorePrincipal("device-token-1");
  script->holdLatest = true;
  Make();
  Init();
  Workflows(true);
  controller->GetProfile(recorder.Make('r'), nullptr);
  controller->SignInWithoutSpinner();
  controller->AsyncForceProfileRefresh(zubro::vek::internal::kDeviceTokenInvalidated, 0);
  ASSERT_TRUE(script->Await([&] { return script->latestCalls.size() >= 3; }));
  // Queries hang until the library's requests are cancelled; the timer waits for 65 s, the recurring
  // check for 30 minutes.
  controller.reset();
  EXPECT_TRUE(script->cancelled);
  EXPECT_EQ(kStateShutdown, VekControllerState().load());
  EXPECT_EQ(0u, recorder.Count('r', 3));  // answers after shutdown notify nobody
}

}  // namespace
}  // namespace zubro::vekcontroller::test

namespace zubro::vekcontroller::test {
namespace {

TEST_F(ControllerFixture, CachedProfileNeverReplacesAnAnswerThatCameFirst) {
  script->cached = Cached(0, R"({"userId":"U-first"})");
  Make();
  Init();
  ASSERT_EQ(Code(0), controller->GetInMemoryResult().status);
  {
    std::lock_guard<std::mutex> guard(script->mutex);
    script->cached = Cached(404, R"({"userId":"U-late"})");
  }
  controller->GetCachedProfile();
  EXPECT_EQ(Code(0), controller->GetInMemoryResult().status);
  EXPECT_EQ("U-first", controller->GetCurrentUserId(false));
}

}  // namespace
}  // namespace zubro::vekcontroller::test
