// The Vek profile and its controller adapter over a scripted controller: the adapter's start-up and
// its bounded first wait, the callbacks by wait state, the profile's waits, the authorisation's two
// workflow results and the fields read from the token answer.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "KivoUtils/EventUtils.h"
#include "kivo/LogLevel.h"
#include "platform/ConsoleUser.h"
#include "signin/controller/VekController.h"
#include "signin_integration/VekUserProfile.h"
#include "signin_integration/VekWrapper.h"
#include "support/FakeVekController.h"
#include "support/ProfileTestSupport.h"

namespace {

using KivoUtils::EventUtils;
using profiletest::ScriptedVekController;
using profiletest::SinkLines;

// The entry address has a query and the intercept address has none, so the profile's responses can
// be compared as the intercept address plus "?name=value". The version is a JSON number here and
// comes back as the text "3".
constexpr const char* kSignInWorkflow =
    R"({"id":"SIGN_IN","version":3,"instanceId":"inst-7","type":"EMBEDDED_BROWSER",)"
    R"("entryUrl":"https://signin.example.test/page?x=1","interceptUrl":"https://intercept.example.test/done"})";
// Holds two service accounts on purpose: the profile takes its service fields from the first, and
// "ignored" in the second must not show up. The numeric level 2 is expected as the text "2".
constexpr const char* kTokenAnswer =
    R"({"authId":"auth-9","userId":"guid-9","email":"nine@example.test","access_token":"tok-SECRET-9",)"
    R"("countryCode":"NZ","account_type":"type-2","serviceAccounts":[{"serviceLevel":2,"serviceStatus":"ACTIVE",)"
    R"("serviceCode":"svc-a","nested":{"x":1}},{"serviceLevel":"ignored"}]})";

// The three limits are, in order, the wait for the sign-in workflow, the wait after a continued
// authorisation and the wait for the access token. Three seconds is ample for a scripted answer,
// so a test using these is not meant to time out.
VekUserProfile::WaitLimits ShortWaits() {
  using std::chrono::milliseconds;
  return {milliseconds(3000), milliseconds(3000), milliseconds(3000)};
}

// A limit of 0 makes this a poll: it reports whether the event is set now and does not block.
bool Signalled() { return EventUtils::WaitforEvent(VekWrapper::getInstance()->event, 0) == KivoUtils::kEventSignalled; }

// ---- Adapter ----

TEST(VekWrapperStart, ConfigRuntimeRecordAndTheFirstProfile) {
  struct Case {
    const char* environment;
    int library;
  };
  // The match is exact and case-sensitive: "PROD" and "PRODUCTION" give 5, while "prod", "STAGE"
  // and the empty text fall through to 2.
  for (const Case& c : {Case{"PROD", 5}, Case{"PRODUCTION", 5}, Case{"prod", 2}, Case{"STAGE", 2}, Case{"", 2}}) {
    SCOPED_TRACE(c.environment);
    ScriptedVekController controller;
    SinkLines log;
    VekUserProfile profile;
    profile.init(c.environment);
    ASSERT_TRUE(controller.record.config.has_value());
    const auto& config = *controller.record.config;
    EXPECT_EQ(config.environment, c.library);
    EXPECT_EQ(config.appMode, 0);
    EXPECT_EQ(config.runMode, 0);
    EXPECT_EQ(config.appId, "FWESD1");
    EXPECT_EQ(config.appVersion, "5.6.0.788");
    EXPECT_EQ(config.appExtraText, "");
    // Client id, secret and scope are compared with the profile's own fields, so the adapter must
    // pass them on unchanged.
    EXPECT_EQ(config.clientId, profile.clientId);
    EXPECT_EQ(config.clientSecret, profile.clientSecret);
    EXPECT_EQ(config.scope, profile.scope);
    ASSERT_TRUE(controller.record.runtime.has_value());
    EXPECT_EQ(controller.record.runtime->appNameForLocale, "Zubro Installer");
    EXPECT_EQ(controller.record.runtime->appVersionForLocale, "5.6.0.788");
    // The locale depends on the machine running the test, so it is only required to be present.
    EXPECT_FALSE(controller.record.runtime->locale.empty());
    EXPECT_FALSE(controller.record.startRecurringChecks);
    EXPECT_EQ(controller.record.profileUpdatesTimeoutMs, 5000u);
    // The complete list, in order: starting up asks for profile updates first and workflows
    // second, and requests no token or sign-in page yet.
    EXPECT_EQ(controller.record.calls, (std::vector<std::string>{"InitializeProfileUpdates", "InitializeWorkflows"}));
    EXPECT_TRUE(log.has(kivo::LOG_INFO, "VekWrapper", "The Vek Profile is initialized")) << log.all();
    // Stays empty after init; the host field is filled by getSignInUrl once a workflow has brought
    // an address.
    EXPECT_EQ(profile.tyxHost, "");
  }
}

TEST(VekWrapperStart, FirstWaitIsBoundedAndSkippedAfterAConfigurationFailure) {
  {
    ScriptedVekController controller;
    // Withholds the first profile callback, so initialisation can end only through its limit, cut
    // to 200 ms on the next line.
    controller.script.answerInitialProfile = false;
    VekWrapper::SetInitialWaitLimit(std::chrono::milliseconds(200));
    SinkLines log;
    EXPECT_FALSE(VekWrapper::getInstance()->initializeVekWrapper(2, "A", "1", "c", "s", "sc"));
    EXPECT_TRUE(log.has(kivo::LOG_WARN, "VekWrapper", "Wait timed out while Initializing Vek profile"));
  }
  {
    // Were it waited for, this wait would end only after a minute, with the time-out line.
    ScriptedVekController controller;
    controller.script.configFailed = true;
    VekWrapper::SetInitialWaitLimit(std::chrono::milliseconds(60000));
    SinkLines log;
    EXPECT_FALSE(VekWrapper::getInstance()->initializeVekWrapper(2, "A", "1", "c", "s", "sc"));
    EXPECT_FALSE(log.has(kivo::LOG_WARN, "VekWrapper", "Wait timed out while Initializing Vek profile"));
    EXPECT_FALSE(log.has(kivo::LOG_INFO, "VekWrapper", "The Vek Profile is initialized"));
  }
  // Checks the constant itself, two minutes, because the cases above replace the limit and would
  // not notice a change to it.
  EXPECT_EQ(VekWrapper::kInitialProfileWaitLimit, std::chrono::milliseconds(120000));
}

TEST(VekWrapperResults, MapAndMissingController) {
  ScriptedVekController controller;
  SinkLines log;
  VekWrapper* wrapper = VekWrapper::getInstance();
  // A missing key reads as empty text, the same as a stored empty answer would; clearing tells
  // more, giving false when there was nothing to remove and true after a set.
  EXPECT_EQ(wrapper->getWorkflowResult(VekWrapper::kAccessTokenKey), "");
  EXPECT_FALSE(wrapper->clearWorkflowResult(VekWrapper::kAccessTokenKey));
  EXPECT_TRUE(wrapper->setWorkflowResult(VekWrapper::kAccessTokenKey, "t"));
  EXPECT_EQ(wrapper->getWorkflowResult(VekWrapper::kAccessTokenKey), "t");
  EXPECT_TRUE(wrapper->clearWorkflowResult(VekWrapper::kAccessTokenKey));
  EXPECT_EQ(wrapper->getWorkflowResult(VekWrapper::kAccessTokenKey), "");

  // Before initialisation: no controller, the callbacks log and leave the event alone.
  EXPECT_EQ(wrapper->getController(), nullptr);
  // In this state a workflow callback sets the event when a controller exists, so the unset event
  // below is due to the missing controller and not to the state.
  wrapper->waitState = VekWrapper::kWaitSignInWorkflow;
  VekWrapper::onWorkflowReady(5);
  VekWrapper::onAccessTokenReady(5);
  EXPECT_FALSE(Signalled());
  EXPECT_TRUE(log.has(kivo::LOG_INFO, "VekWrapper", "Inside Vek Workflow ready callback, controller doesn't exist"));
  EXPECT_TRUE(log.has(kivo::LOG_INFO, "VekWrapper", "Inside Vek AccessToken ready callback, controller doesn't exist"));
  EXPECT_TRUE(log.has(kivo::LOG_WARN, "VekWrapper", "VekWrapper is not initialized, controller not present"));
}

// Every callback against every wait state: whether the event is set and what is stored.
TEST(VekWrapperCallbacks, ByWaitState) {
  enum Kind { kProfile, kWorkflow, kToken };
  struct Case {
    const char* name;
    Kind kind;
    // The adapter's wait state when the callback arrives. In state 1 the profile waits for the
    // sign-in workflow, in state 2 for the access token; in state 0 a profile callback wakes
    // nobody.
    int state;
    const char* text;  // the workflow or token answer of the request
    bool signalled;
    // Expected text under kSignInWorkflowKey, and below it under kAccessTokenKey; empty means that
    // nothing was stored.
    const char* key0;
    const char* key2;
    const char* line;
  };
  // A workflow without an address must still set the event, so that the waiting profile goes on at
  // once with an empty result and does not sit out its limit.
  const char* noEntry = R"({"id":"SIGN_IN","entryUrl":""})";
  const char* proxy = R"({"id":"PROXY_AUTH_REQUIRED_SYSTEM_PREF","entryUrl":"https://p.example.test/"})";
  // A profile callback wakes states 1, 3 and 4 but not 2, where the token answer is still to come.
  // A workflow sets the event in each state tried, even when empty or unreadable, but is stored
  // only in state 1. A token is stored, and wakes the waiter, only in state 2 and only when an
  // answer exists.
  const Case cases[] = {
      {"profile/1", kProfile, 1, "", true, "", "", "Profile ready callback received"},
      {"profile/2", kProfile, 2, "", false, "", "", "Profile ready callback received"},
      {"profile/3", kProfile, 3, "", true, "", "", "Profile ready callback received"},
      {"profile/4", kProfile, 4, "", true, "", "", "Profile ready callback received"},
      {"profile/0", kProfile, 0, "", false, "", "", "Profile ready callback received"},
      {"workflow/1", kWorkflow, 1, kSignInWorkflow, true, kSignInWorkflow, "", "Added the loginUrl workflow result to the map"},
      {"workflow/1 no url", kWorkflow, 1, noEntry, true, "", "", "Empty url received from Vek"},
      {"workflow/2", kWorkflow, 2, kSignInWorkflow, true, "", "", "Workflow ready callback received for active Vek Response: 2"},
      {"workflow empty", kWorkflow, 1, "", true, "", "", "Empty Workflow received in Vek workflow callback"},
      {"workflow not JSON", kWorkflow, 1, "{not json", true, "", "", "Could not parse the workflow"},
      {"workflow proxy", kWorkflow, 3, proxy, true, "", "",
       "Inside Workflow ready callback, proxy auth required: PROXY_AUTH_REQUIRED_SYSTEM_PREF for Vek Response: 3"},
      {"token/2", kToken, 2, kTokenAnswer, true, "", kTokenAnswer, "Access token ready callback received"},
      {"token/3", kToken, 3, kTokenAnswer, false, "", "", "Empty Tyx Access token received"},
      {"token unknown request", kToken, 2, nullptr, false, "", "", "Empty Tyx Access token received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVekController controller;
    ASSERT_TRUE(VekWrapper::getInstance()->initializeVekWrapper(2, "A", "1", "c", "s", "sc"));
    // Opened after the initialisation, so the lines searched below come from the callback under
    // test.
    SinkLines log;
    VekWrapper* wrapper = VekWrapper::getInstance();
    wrapper->waitState = c.state;
    // Initialisation waits on a profile callback that uses the same event; clearing it here makes
    // the later check speak of this case's callback alone.
    EventUtils::ResetEvnt(wrapper->event);
    // Compared again after the callback: an equal count shows that the callback made no request to
    // the controller.
    const size_t callsBefore = controller.record.calls.size();
    // The controller tells its callbacks with its profile lock, and for a finished continuation its
    // non-recursive VekControllerMutex, held: the callbacks read by number only and ask the controller
    // for nothing that creates a request or takes those locks.
    std::unique_lock<std::mutex> controllerLock(zubro::vekcontroller::VekControllerMutex());
    switch (c.kind) {
      case kProfile:
        VekWrapper::onProfileReady(9);
        break;
      case kWorkflow:
        controller.controller->setWorkflow(9, c.text);
        VekWrapper::onWorkflowReady(9);
        break;
      case kToken:
        // With a null text no answer is set for request 9, which is how the "unknown request" row
        // asks for a token the controller does not have.
        if (c.text != nullptr) controller.controller->setToken(9, c.text);
        VekWrapper::onAccessTokenReady(9);
        break;
    }
    // Released before the checks, so that the controller can take its mutex again when the fixture
    // is torn down.
    controllerLock.unlock();
    EXPECT_EQ(callsBefore, controller.record.calls.size());
    EXPECT_EQ(Signalled(), c.signalled);
    EXPECT_EQ(wrapper->getWorkflowResult(VekWrapper::kSignInWorkflowKey), c.key0);
    EXPECT_EQ(wrapper->getWorkflowResult(VekWrapper::kAccessTokenKey), c.key2);
    EXPECT_TRUE(log.has(kivo::LOG_INFO, "VekWrapper", c.line)) << log.all();
    // The workflow and the token answer reach the log without their secrets.
    EXPECT_EQ(log.all().find("tok-SECRET-9"), std::string::npos) << log.all();
  }
}

// Callbacks that arrive while the adapter goes (the controller's threads deliver them until the
// controller's destruction has joined them): each one finds the controller it started with, or
// none, never a controller half gone; the race detector's build (scripts/tsan.sh) watches the
// adapter's pointer to it.
TEST(VekWrapperCallbacks, CallbacksWhileTheAdapterIsDestroyed) {
  ScriptedVekController controller;
  ASSERT_TRUE(VekWrapper::getInstance()->initializeVekWrapper(2, "A", "1", "c", "s", "sc"));
  controller.controller->setWorkflow(9, kSignInWorkflow);
  std::mutex mutex;
  std::condition_variable changed;
  int delivered = 0;
  bool controllerClosing = false;
  // Runs when the controller's destruction begins and tells the thread below to leave its loop.
  // Hook and thread capture this test's locals by reference, so the controller has to be gone
  // before those locals are; VekWrapper::destroy() sees to that.
  controller.controller->onDestroy = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    controllerClosing = true;
    changed.notify_all();
  };
  // A controller thread that keeps calling back until the controller's destruction has begun, and
  // once more after that.
  controller.controller->runOnControllerThread([&] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (controllerClosing) break;
        // Counted before the round's callbacks run, so once the main thread sees a value above 0,
        // a callback is about to run, running or just done, and destroy() overlaps with the
        // deliveries.
        ++delivered;
        changed.notify_all();
      }
      // Called without the test's mutex: onDestroy needs that mutex, and holding it during a
      // callback could lock the destroying thread and this one against each other.
      VekWrapper::onWorkflowReady(9);
      VekWrapper::onAccessTokenReady(9);
      VekWrapper::onProfileReady(9);
    }
    // This call comes after the closing flag was seen, so it reaches the adapter while the
    // destruction is under way and must find no controller or a whole one.
    VekWrapper::onWorkflowReady(9);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers a notification sent before this wait began; the 20 seconds only
    // keep a thread that did not start from hanging the test.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return delivered > 0; }));
  }
  VekWrapper::destroy();
  // Also proves that destroy() ended the controller itself and did not merely drop the adapter.
  // The flag can be read without the lock because the controller's thread has been joined by now.
  EXPECT_TRUE(controllerClosing);
  // Gone: a late callback finds no adapter and does nothing.
  VekWrapper::onWorkflowReady(9);
  VekWrapper::onProfileReady(9);
  VekWrapper::onAccessTokenReady(9);
}

// The "Workflow Received:" line shows the workflow's addresses as every logged address is shown:
// scheme, host and path, without a value of their queries (the client's and the device's ids, the
// return address) or a jump address's one-time token, also where the JSON text escapes its slashes.
// The stored workflow keeps every value.
TEST(VekWrapperCallbacks, WorkflowLineKeepsNoQueryValueOrJumpToken) {
  // For each workflow, the pieces that must appear in the log with *** in place of values, and the
  // values that may appear nowhere in it.
  struct Case {
    const char* what;
    std::string workflow;
    std::vector<std::string> shown;   // in the line
    std::vector<std::string> hidden;  // nowhere in the log
  };
  // In the first case the return address is itself an encoded address with a query; the whole
  // value of redirect_uri becomes one ***, so neither its host nor its state remains. In the jump
  // case the path after /tyx/jump/ is replaced too: "v1/J4MPT0KEN" turns into "***".
  const std::vector<Case> cases = {
      {"a sign-in page with the client's and device's ids and a return address",
       R"({"id":"SIGN_IN","entryUrl":"https://id.example.test/tyx/signin?client_id=KivoClient7&device_id=DEV-4411)"
       R"(&redirect_uri=https%3A%2F%2Freturn.example.test%2Fback%3Fstate%3DST8","interceptUrl":"https://i.example.test/done?code=C0DE9"})",
       {"https://id.example.test/tyx/signin?client_id=***&device_id=***&redirect_uri=***",
        "https://i.example.test/done?code=***"},
       {"KivoClient7", "DEV-4411", "return.example.test", "ST8", "C0DE9"}},
      {"escaped slashes",
       R"({"id":"SIGN_IN","entryUrl":"https:\/\/id.example.test\/tyx\/signin?client_id=KivoClient7&device_id=DEV-4411"})",
       {"?client_id=***&device_id=***"},
       {"KivoClient7", "DEV-4411"}},
      {"a jump address",
       R"({"id":"SIGN_IN","entryUrl":"https://id.example.test/tyx/jump/v1/J4MPT0KEN?target=TGT5","interceptUrl":"https://i.example.test/"})",
       {"/tyx/jump/***?target=***"},
       {"J4MPT0KEN", "TGT5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedVekController controller;
    ASSERT_TRUE(VekWrapper::getInstance()->initializeVekWrapper(2, "A", "1", "c", "s", "sc"));
    SinkLines log;
    VekWrapper* wrapper = VekWrapper::getInstance();
    wrapper->waitState = VekWrapper::kWaitSignInWorkflow;
    controller.controller->setWorkflow(9, c.workflow);
    VekWrapper::onWorkflowReady(9);
    // The line has to keep the start of the JSON readable, so that the kind of workflow can still
    // be told from the log.
    EXPECT_NE(log.all().find("VekWrapper: Workflow Received: {\"id\":\"SIGN_IN\""), std::string::npos) << log.all();
    for (const std::string& text : c.shown) EXPECT_NE(log.all().find(text), std::string::npos) << text << "\n" << log.all();
    for (const std::string& text : c.hidden) EXPECT_EQ(log.all().find(text), std::string::npos) << text << "\n" << log.all();
    // Masking applies to the logged copy; the stored text must be identical to the input, since
    // the profile takes the real address from it.
    EXPECT_EQ(wrapper->getWorkflowResult(VekWrapper::kSignInWorkflowKey), c.workflow);
  }
}

// ---- Profile ----

TEST(VekUserProfileSignInUrl, AskedOnceThenCachedAndAskedAgainAfterATimeOut) {
  ScriptedVekController controller;
  SinkLines log;
  VekUserProfile profile;
  // Shortens just the first limit, the wait for the sign-in workflow, because the first request
  // below is meant to time out.
  profile.setWaitLimits({std::chrono::milliseconds(200), std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)});
  profile.init("STAGE");
  // No workflow comes: the wait ends, the cache stays empty.
  EXPECT_EQ(profile.getSignInUrl("en_US"), "");
  EXPECT_TRUE(log.has(kivo::LOG_WARN, "VekUserProfile", "Wait timed out while getting VOVO Url from Vek"));
  controller.script.signInWorkflow = kSignInWorkflow;
  EXPECT_EQ(profile.getSignInUrl("en_US"), "https://signin.example.test/page?x=1");
  // Another locale, yet the same address: the cache takes no account of the locale once a workflow
  // has been received.
  EXPECT_EQ(profile.getSignInUrl("fr_FR"), "https://signin.example.test/page?x=1");
  // Two requests for three calls: the one that timed out and the one that was answered. The third
  // call came from the cache.
  EXPECT_EQ(controller.record.count("SignInWithoutSpinner"), 2u);
  // Holds the complete entry address, query included, and not just its host.
  EXPECT_EQ(profile.tyxHost, "https://signin.example.test/page?x=1");
}

TEST(VekUserProfileSignInUrl, AWorkflowWithoutEntryUrlGivesTheEmptyText) {
  ScriptedVekController controller;
  controller.script.signInWorkflow = R"({"id":"SIGN_IN","entryUrl":""})";
  VekUserProfile profile;
  // With limits this long, the empty result comes from the workflow callback, which sets the event
  // although there is no address, and not from a time-out.
  profile.setWaitLimits(ShortWaits());
  profile.init("STAGE");
  EXPECT_EQ(profile.getSignInUrl("en_US"), "");
  EXPECT_EQ(profile.tyxHost, "");
}

TEST(VekUserProfileAuthorize, TwoWorkflowResultsThenTheUsersFields) {
  ScriptedVekController controller;
  controller.script.signInWorkflow = kSignInWorkflow;
  controller.script.tokenAnswer = kTokenAnswer;
  SinkLines log;
  VekUserProfile profile;
  profile.setWaitLimits(ShortWaits());
  profile.init("STAGE");
  // Has to come first: it fetches the workflow whose id, instance, version and intercept address
  // the authorisation sends back.
  ASSERT_FALSE(profile.getSignInUrl("en_US").empty());
  ASSERT_TRUE(profile.initWithDeviceTokenAndGetUserProfile("dev-TOKEN-1")) << log.all();

  ASSERT_EQ(controller.record.results.size(), 2u);
  const std::string intercept = "https://intercept.example.test/done";
  // Both results must repeat the identity of the workflow they answer; they differ only in the
  // response, checked after the loop.
  for (size_t i = 0; i < 2; ++i) {
    const auto& r = controller.record.results[i];
    EXPECT_EQ(r.GetId(), "SIGN_IN");
    EXPECT_EQ(r.GetInstanceId(), "inst-7");
    EXPECT_EQ(r.GetVersion(), "3");
    EXPECT_EQ(r.GetType(), "EMBEDDED_BROWSER");
  }
  // The first result carries the device token, the second reports the workflow as completed.
  // Exchanging the two would tell the controller that the sign-in is done before it has the token.
  EXPECT_EQ(controller.record.results[0].GetResponse(), intercept + "?device_token=dev-TOKEN-1");
  EXPECT_EQ(controller.record.results[1].GetResponse(), intercept + "?workflow_completed=true");
  EXPECT_EQ(controller.record.count("GetTyxAccessToken force=0"), 1u);

  EXPECT_EQ(profile.deviceToken, "dev-TOKEN-1");
  EXPECT_EQ(profile.authId, "auth-9");
  EXPECT_EQ(profile.userId, "guid-9");
  EXPECT_EQ(profile.email, "nine@example.test");
  EXPECT_EQ(profile.accessToken, "tok-SECRET-9");
  EXPECT_EQ(profile.countryCode, "NZ");
  EXPECT_EQ(profile.accountType, "type-2");
  // From here the fields of the first service account, with its numeric level turned into text.
  EXPECT_EQ(profile.serviceLevel, "2");
  EXPECT_EQ(profile.serviceStatus, "ACTIVE");
  EXPECT_EQ(profile.serviceCode, "svc-a");
  // The two device ids are not in the token answer; they come from separate queries to the
  // controller.
  EXPECT_EQ(profile.deviceId, "device-1");
  EXPECT_EQ(profile.tyxDeviceId, "tyx-device-1");
  // The raw answer is kept character for character next to the fields read from it.
  EXPECT_EQ(profile.userProfileJson, kTokenAnswer);
  // The answer is used once.
  EXPECT_EQ(VekWrapper::getInstance()->getWorkflowResult(VekWrapper::kAccessTokenKey), "");
  const std::string all = log.all();
  EXPECT_EQ(all.find("tok-SECRET-9"), std::string::npos) << all;
  EXPECT_EQ(all.find("dev-TOKEN-1"), std::string::npos) << all;
}

TEST(VekUserProfileAuthorize, OutcomesOfTheTokenOperations) {
  // After the continuation a profile for a user signs in; no profile, a sign-in page again (the
  // identity service refused the stored device token) or a profile without a user does not.
  struct Case {
    const char* name;
    const char* token;   // given to initWithDeviceTokenAndGetUserProfile; null: persistDeviceToken
    // 0 is success. The 220 of the "refused" row ends the operation before the workflow is
    // continued.
    int authorization;   // status of the authorisation
    bool profileComes;   // the data callback after the continuation
    const char* workflowAfter;  // the workflow callback after the continuation; null: none
    const char* tokenAnswer;    // the access-token answer; null: none
    bool result;
    // How often ProcessAuthorizationResultSync must have run: 0 when there is no token to hand
    // over, otherwise 1, as a failure is not retried.
    size_t authorizations;
    const char* line;
  };
  // Only the last row passes through the authorisation and signs a user in. "persist without
  // token" is true as well, but asks nothing and sets no user. When a sign-in page and a profile
  // both come, the page decides and the result is false.
  const Case cases[] = {
      {"empty token", "", 0, true, nullptr, kTokenAnswer, false, 0, "Empty device token received in Vek"},
      {"persist without token", nullptr, 0, true, nullptr, kTokenAnswer, true, 0, nullptr},
      {"refused", "t-1", 220, true, nullptr, kTokenAnswer, false, 1,
       "Error Code received while executing Vek Function: ProcessAuthorizationResultSync Vek Error Message: "},
      {"no profile after it", "t-1", 0, false, nullptr, kTokenAnswer, false, 1,
       "Wait timed out while continuing Vek workflow after Process Authorization."},
      {"device token refused after it", "t-1", 0, false, kSignInWorkflow, nullptr, false, 1,
       "A workflow came back after Process Authorization instead of the user's profile"},
      {"sign-in page before the profile", "t-1", 0, true, kSignInWorkflow, kTokenAnswer, false, 1, nullptr},
      {"profile without a user", "t-1", 0, true, nullptr, R"({"email":"nobody@example.test"})", false, 1,
       "No user came with the profile after Process Authorization"},
      {"profile of a user", "t-1", 0, true, nullptr, kTokenAnswer, true, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVekController controller;
    controller.script.signInWorkflow = kSignInWorkflow;
    controller.script.authorizationStatus = c.authorization;
    controller.script.profileAfterContinuation = c.profileComes;
    if (c.workflowAfter != nullptr) controller.script.workflowAfterContinuation = c.workflowAfter;
    if (c.tokenAnswer != nullptr) controller.script.tokenAnswer = c.tokenAnswer;
    SinkLines log;
    VekUserProfile profile;
    // The sign-in workflow is scripted to come, so its limit may be long; the two later waits are
    // short because some rows are meant to run into them.
    profile.setWaitLimits({std::chrono::milliseconds(3000), std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
    profile.init("STAGE");
    profile.getSignInUrl("en_US");
    // A null token selects persistDeviceToken on a profile that has received no token; an empty
    // text goes through the other method and is refused there.
    const bool result = c.token != nullptr ? profile.initWithDeviceTokenAndGetUserProfile(c.token) : profile.persistDeviceToken();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(controller.record.count("ProcessAuthorizationResultSync"), c.authorizations);
    // The continuation follows an accepted authorisation and nothing else: the "refused" row
    // expects one authorisation and no continuation.
    EXPECT_EQ(controller.record.count("ContinueRequestAfterWorkflow"), c.authorization == 0 && c.authorizations > 0 ? 1u : 0u);
    // A failed sign-in must leave no user behind, even in the rows where a token answer with
    // "guid-9" was available.
    EXPECT_EQ(profile.userId, c.result && c.authorizations > 0 ? "guid-9" : "");
    if (c.line != nullptr) {
      bool found = false;
      // Compares the start of the message, because the controller's error text may follow the part
      // given in the table.
      for (const auto& l : log.lines()) found |= l.component == "VekUserProfile" && l.message.rfind(c.line, 0) == 0;
      EXPECT_TRUE(found) << log.all();
    }
  }
}

TEST(VekUserProfileSignedIn, GuidDecidesAndTheDeviceIdsAreAlwaysRefreshed) {
  {
    ScriptedVekController controller;
    SinkLines log;
    VekUserProfile profile;
    profile.setWaitLimits(ShortWaits());
    profile.init("STAGE");
    EXPECT_FALSE(profile.isUserSignedIn());
    EXPECT_EQ(profile.deviceId, "device-1");
    EXPECT_EQ(profile.tyxDeviceId, "tyx-device-1");
    // Without a GUID there is no user whose token could be fetched, so the access token is not
    // requested, although both device ids were read.
    EXPECT_EQ(controller.record.count("GetTyxAccessToken force=0"), 0u);
    EXPECT_TRUE(log.has(kivo::LOG_INFO, "VekUserProfile", "Empty Person Guid is received from Vek. The User is not logged In"));
  }
  {
    // Signed in, but the token answer never comes: still signed in, the wait is logged.
    ScriptedVekController controller;
    controller.script.userGuid = "guid-9";
    SinkLines log;
    VekUserProfile profile;
    // Only the token wait is shortened, since that is the answer this block leaves out.
    profile.setWaitLimits({std::chrono::milliseconds(3000), std::chrono::milliseconds(3000), std::chrono::milliseconds(200)});
    profile.init("STAGE");
    EXPECT_TRUE(profile.isUserSignedIn());
    EXPECT_EQ(profile.userId, "guid-9");
    EXPECT_TRUE(log.has(kivo::LOG_WARN, "VekUserProfile", "Wait timed out while fetching User's Tyx Profile from Vek"));
  }
  {
    ScriptedVekController controller;
    controller.script.userGuid = "guid-9";
    controller.script.tokenAnswer = kTokenAnswer;
    // A non-zero status, not an exception: the device id ends up empty and the failure is logged,
    // but the user still counts as signed in.
    controller.script.deviceIdStatus = 1;
    SinkLines log;
    VekUserProfile profile;
    profile.setWaitLimits(ShortWaits());
    profile.init("STAGE");
    EXPECT_TRUE(profile.isUserSignedIn());
    EXPECT_EQ(profile.email, "nine@example.test");
    EXPECT_EQ(profile.deviceId, "");
    bool logged = false;
    for (const auto& l : log.lines())
      logged |= l.message.rfind("Error Code received while executing Vek Function: GetDeviceId Vek Error Message: ", 0) == 0;
    EXPECT_TRUE(logged) << log.all();
  }
}

// The controller's device-id query throwing does not leave isUserSignedIn, nor does a throwing GUID query.
TEST(VekUserProfileSignedIn, ControllerExceptionsBecomeWarnings) {
  ScriptedVekController controller;
  controller.script.userGuid = "guid-9";
  // The two kinds of failure differ: a bad status from this query leaves the user signed in, as
  // tested above, while an exception makes the call answer false even though the controller has a
  // GUID.
  controller.script.throwOnDeviceId = true;
  SinkLines log;
  VekUserProfile profile;
  profile.setWaitLimits(ShortWaits());
  profile.init("STAGE");
  EXPECT_FALSE(profile.isUserSignedIn());
  EXPECT_TRUE(log.has(kivo::LOG_WARN, "VekUserProfile", "Exception raised executing GetDeviceId()"));
  controller.script.throwOnDeviceId = false;
  controller.script.throwOnGuid = true;
  controller.script.tokenAnswer = kTokenAnswer;
  // The failed GUID query does not clear the user id, so the value already in the profile decides
  // the result.
  EXPECT_TRUE(profile.isUserSignedIn());  // the GUID read before stays
  EXPECT_TRUE(log.has(kivo::LOG_WARN, "VekUserProfile", "Exception raised executing GetCurrentUserGuid()"));
}

TEST(VekUserProfileParse, TokenAnswers) {
  struct Case {
    const char* name;
    const char* text;
    const char* userId;
    const char* level;
    const char* json;
  };
  // Text that is not JSON leaves the fields alone but still replaces the raw copy, whereas empty
  // text changes nothing at all. A readable answer without a usable first account resets the level
  // to empty and does not keep "before".
  const Case cases[] = {
      {"full", kTokenAnswer, "guid-9", "2", kTokenAnswer},
      {"empty service accounts", R"({"userId":"u","serviceAccounts":[]})", "u", "", R"({"userId":"u","serviceAccounts":[]})"},
      {"service accounts not an array", R"({"userId":"u","serviceAccounts":{"serviceLevel":"x"}})", "u", "",
       R"({"userId":"u","serviceAccounts":{"serviceLevel":"x"}})"},
      {"not JSON", "{oops", "before", "before", "{oops"},
      {"empty", "", "before", "before", "before-json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SinkLines log;
    VekUserProfile profile;
    // Starting values that occur in none of the answers, so a field left alone can be told from
    // one that was set to empty.
    profile.userId = "before";
    profile.serviceLevel = "before";
    profile.userProfileJson = "before-json";
    // Works without init: parsing reads the text and fills the fields, and needs no controller.
    profile.parseUserProfile(c.text);
    EXPECT_EQ(profile.userId, c.userId);
    EXPECT_EQ(profile.serviceLevel, c.level);
    EXPECT_EQ(profile.userProfileJson, c.json);
  }
}

TEST(VekUserProfileProxy, PairGoesToAndComesFromTheController) {
  ScriptedVekController controller;
  controller.script.proxyUser = "ctl-user";
  controller.script.proxyPassword = "ctl-pass";
  VekUserProfile profile;
  profile.setWaitLimits(ShortWaits());
  profile.init("STAGE");
  profile.setProxyCredentials("p-user", "p-pass", true);
  // The trailing 1 is the third argument, true, in the controller's record.
  EXPECT_EQ(controller.record.count("SetProxyCredentials p-user p-pass 1"), 1u);
  profile.getProxyCredentials();
  EXPECT_EQ(profile.proxyUser, "ctl-user");
  EXPECT_EQ(profile.proxyPassword, "ctl-pass");
  // A non-zero status for the second query. The pair read before must stay in the fields, not be
  // blanked, and the failure must be logged.
  controller.script.proxyStatus = 103;
  SinkLines log;
  profile.getProxyCredentials();
  EXPECT_EQ(profile.proxyUser, "ctl-user");
  bool logged = false;
  for (const auto& l : log.lines()) logged |= l.message.find("Vek Function: GetProxyCredentials") != std::string::npos;
  EXPECT_TRUE(logged) << log.all();
}

// Every request to the library is made as the console user. When the process may not act as that
// user, no request is made at all (never as the process's own user) and each call gives its
// failure: not signed in, no address, no token kept, no proxy pair.
TEST(VekUserProfileConsoleUser, NothingIsAskedWhenTheSwitchToTheConsoleUserIsRefused) {
  // Giving up root cannot be undone within a process, so it happens in a child, which reports
  // through its exit code and leaves the test runner's identity as it was.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // An ordinary user may not act as another one: root first becomes 'nobody'.
    if (::geteuid() == 0) {
      const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
      if (!nobody || nobody->uid == 0) _exit(100);
      const gid_t group = nobody->gid;
      // Groups and group id go before the user id, because after leaving root the process may no
      // longer change them. Setting the real, effective and saved ids together leaves no id to
      // switch back to root with.
      if (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0 ||
          ::setresuid(nobody->uid, nobody->uid, nobody->uid) != 0)
        _exit(101);
    }
    int code = 0;
    {
      ScriptedVekController controller;
      controller.script.signInWorkflow = kSignInWorkflow;
      controller.script.tokenAnswer = kTokenAnswer;
      controller.script.proxyUser = "ctl-user";
      controller.script.proxyPassword = "ctl-pass";
      VekUserProfile profile;
      profile.setWaitLimits(ShortWaits());
      // Runs before the console user is replaced, so the controller is up and able to answer. A
      // failure of the calls below then stems from the refused switch and not from an adapter that
      // did not start.
      profile.init("STAGE");
      kivo::platform::ConsoleUser other;
      other.name = "kivo-test-other";
      // Has to differ from the child's own id, or no switch would be needed: a child running as
      // 65534 gets 65533, every other child gets 65534.
      other.uid = ::geteuid() == 65534 ? 65533 : 65534;
      other.gid = other.uid;
      kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(other));
      size_t before = 0;
      {
        std::lock_guard<std::mutex> lock(controller.record.mutex);
        // The starting count leaves out the calls made by init; any later growth sets bit 32.
        before = controller.record.calls.size();
      }
      if (profile.isUserSignedIn()) code |= 1;
      if (!profile.getSignInUrl("en_US").empty()) code |= 2;
      if (profile.initWithDeviceTokenAndGetUserProfile("dev-TOKEN-1")) code |= 4;
      // With an empty token persistDeviceToken succeeds without asking the controller, so a token
      // is put in place to make the call need the switch.
      profile.deviceToken = "dev-TOKEN-1";
      if (profile.persistDeviceToken()) code |= 8;
      // Sets a pair as well, so the check below covers both directions: neither this pair nor the
      // controller's may end up in the profile's fields.
      profile.setProxyCredentials("p-user", "p-pass", true);
      profile.getProxyCredentials();
      if (!profile.proxyUser.empty() || !profile.proxyPassword.empty()) code |= 16;
      {
        std::lock_guard<std::mutex> lock(controller.record.mutex);
        if (controller.record.calls.size() != before) code |= 32;
      }
      kivo::platform::SetConsoleUserOverride(std::nullopt);
    }
    // Each failed check has its own bit, at most 1+2+4+8+16+32 = 63 together, so the sum cannot be
    // mistaken for 100 or 101. _exit also keeps the child from running the exit handlers it
    // inherited from the test runner.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit code to read, so this has to hold before the status is
  // taken apart.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no unprivileged user 'nobody'";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 signed in, 2 an address, 4/8 a token kept, 16 a proxy pair, 32 the library "
                                       "was asked, 101 root could not become 'nobody'";
}

}  // namespace
