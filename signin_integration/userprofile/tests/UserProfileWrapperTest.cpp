// Selection and forwarding of the user-profile wrapper, the Vek profile's seam and its default,
// the workflow's seam, and a whole sign-in over the identity-library profile against the loopback
// services and the stand-in TyxLib.dylib.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kivo/LogLevel.h"
#include "signin_integration/UserProfileSeam.h"
#include "signin_integration/UserProfileWrapper.h"
#include "signin_integration/VekUserProfile.h"
#include "support/FakeVekController.h"
#include "support/ProfileTestSupport.h"
#include "support/TyxLibFixture.h"

namespace {

using profiletest::SignInServices;
using profiletest::SinkLines;
using profiletest::TyxLibFixture;

// What the scripted Vek profile answers, and the calls it got.
struct VekScript {
  bool exchange = true;
  bool persist = true;
  std::vector<std::string> calls;
};
// Points at the script of the ScriptedVek that is alive, and is null outside its lifetime.
// ScriptedVekProfile dereferences it without a check, so a scripted profile may be called only
// while that object exists.
VekScript* gVek = nullptr;

// Writes each overridden call, with its argument if it has one, into the script and answers from
// there. Calls it does not override, such as setProxyCredentials, run the base's code and leave no
// entry in the list.
class ScriptedVekProfile : public BaseUserProfile {
 public:
  void init(const std::string& environment) override {
    gVek->calls.push_back("init " + environment);
    // The base still has to run: the selection test reads the environment back from the selected
    // profile, and this override keeps only the call's text.
    BaseUserProfile::init(environment);
  }
  bool getDeviceTokenFromAuthCode(const std::string& code) override {
    gVek->calls.push_back("getDeviceTokenFromAuthCode " + code);
    return gVek->exchange;
  }
  bool persistDeviceToken() override {
    gVek->calls.push_back("persistDeviceToken");
    return gVek->persist;
  }
  std::string getSignInUrl(std::string locale) override {
    gVek->calls.push_back("getSignInUrl " + locale);
    return "https://signin.example/page";
  }
  bool isUserSignedIn() override {
    gVek->calls.push_back("isUserSignedIn");
    return true;
  }
  bool initWithDeviceTokenAndGetUserProfile(const std::string& token) override {
    gVek->calls.push_back("initWithDeviceTokenAndGetUserProfile " + token);
    return true;
  }
  // Returns nothing; the pair is left in the profile's own fields, and the wrapper's two-argument
  // getProxyCredentials hands it on to the caller's strings.
  void getProxyCredentials() override {
    gVek->calls.push_back("getProxyCredentials");
    proxyUser = "controller-user";
    proxyPassword = "controller-pass";
  }
};

// The factory is a plain function without a context argument, which is why the profiles it makes
// find their script through gVek.
std::unique_ptr<BaseUserProfile> MakeScriptedVek() { return std::make_unique<ScriptedVekProfile>(); }

// Puts the scripted factory in place for its own lifetime. Declare it before the
// UserProfileWrapper: the wrapper has its Vek profile from construction on, and locals go in
// reverse order, so the wrapper is gone before the script it writes to.
class ScriptedVek {
 public:
  ScriptedVek() {
    gVek = &script;
    // The setter returns the factory it replaces; the destructor puts that one back, so tests that
    // follow see the seam as it was.
    previous_ = SetVekUserProfileFactory(&MakeScriptedVek);
  }
  ~ScriptedVek() {
    SetVekUserProfileFactory(previous_);
    gVek = nullptr;
  }
  VekScript script;

 private:
  VekUserProfileFactory previous_;
};

// The selection is a test for zero, not a range check: 0 gives Vek, while 1, 7 and even -3 give
// Tyx.
TEST(UserProfileWrapperSelection, ZeroSelectsVekAndAnyOtherValueSelectsTyx) {
  kivo::test::Sandbox sandbox;
  ScriptedVek vek;
  struct Case {
    int type;
    bool tyx;
  } cases[] = {{0, false}, {1, true}, {-3, true}, {7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SinkLines log;
    // One script serves all four cases, so the calls of the case before are dropped before the
    // next wrapper is built.
    vek.script.calls.clear();
    UserProfileWrapper wrapper;
    // Construction makes both profiles but selects neither; init does the selecting.
    EXPECT_EQ(wrapper.selected(), nullptr);
    wrapper.init(c.type, "STAGE");
    EXPECT_EQ(wrapper.selected(), c.tyx ? static_cast<BaseUserProfile*>(&wrapper.tyx()) : &wrapper.vek());
    EXPECT_EQ(wrapper.selected()->environment, "STAGE");
    EXPECT_TRUE(log.has(kivo::LOG_INFO, "UserProfileWrapper", c.tyx ? "Tyx Workflow is enabled" : "Vek Workflow is enabled"));
    // The profile that is not selected keeps what its construction gave it.
    EXPECT_EQ(wrapper.tyx().environment, c.tyx ? "STAGE" : "PROD");
    // For type 0 the list is exactly "init STAGE", so building the wrapper makes no recorded call.
    // For the other types it is empty: the Vek profile is not even initialised.
    EXPECT_EQ(vek.script.calls, c.tyx ? std::vector<std::string>{} : std::vector<std::string>{"init STAGE"});
  }
}

TEST(UserProfileWrapperForwarding, CallsReachTheSelectedProfile) {
  kivo::test::Sandbox sandbox;
  ScriptedVek vek;
  UserProfileWrapper wrapper;
  wrapper.init(0, "PROD");
  EXPECT_TRUE(wrapper.isUserSignedIn());
  EXPECT_EQ(wrapper.getSignInUrl("fr_FR"), "https://signin.example/page");
  EXPECT_TRUE(wrapper.initWithDeviceTokenAndGetUserProfile("dt"));
  EXPECT_TRUE(wrapper.persistDeviceToken());
  // Sets a pair that differs from the one the scripted profile answers. Getting "controller-user"
  // back below shows that the wrapper asks the selected profile at that moment and does not return
  // what was set here.
  wrapper.setProxyCredentials("u", "p", true);
  // Filled beforehand, so that a wrapper leaving its out arguments untouched would fail the two
  // comparisons.
  std::string user = "old", password = "old";
  wrapper.getProxyCredentials(user, password);
  EXPECT_EQ(user, "controller-user");
  EXPECT_EQ(password, "controller-pass");
  // Compares order as well as content. The setProxyCredentials call is absent because the scripted
  // profile does not override it.
  EXPECT_EQ(vek.script.calls,
            (std::vector<std::string>{"init PROD", "isUserSignedIn", "getSignInUrl fr_FR",
                                      "initWithDeviceTokenAndGetUserProfile dt", "persistDeviceToken",
                                      "getProxyCredentials"}));
}

// A sign-in succeeds only when the code is exchanged and the token persisted.
TEST(UserProfileWrapperForwarding, SignInWithAuthCodePersistsOnlyAfterAnExchange) {
  kivo::test::Sandbox sandbox;
  // In the first row persist would succeed, yet the call list ends after the exchange: a failed
  // exchange must stop the sign-in before anything is persisted. In the second row both steps run
  // and the failed persist decides the result.
  struct Case {
    bool exchange, persist, result;
    std::vector<std::string> calls;
  } cases[] = {
      {false, true, false, {"getDeviceTokenFromAuthCode c-1"}},
      {true, false, false, {"getDeviceTokenFromAuthCode c-1", "persistDeviceToken"}},
      {true, true, true, {"getDeviceTokenFromAuthCode c-1", "persistDeviceToken"}},
  };
  for (const Case& c : cases) {
    // A new script for each case, so the answers and calls of one row cannot reach the next.
    ScriptedVek vek;
    vek.script.exchange = c.exchange;
    vek.script.persist = c.persist;
    UserProfileWrapper wrapper;
    wrapper.init(0, "PROD");
    // Removes the "init PROD" entry, which leaves the calls of signInWithAuthCode alone to be
    // compared.
    vek.script.calls.clear();
    EXPECT_EQ(wrapper.signInWithAuthCode("c-1"), c.result);
    EXPECT_EQ(vek.script.calls, c.calls);
  }
}

TEST(UserProfileWrapperForwarding, TyxProxyPairComesBackAndNothingAnswersBeforeInit) {
  kivo::test::Sandbox sandbox;
  UserProfileWrapper wrapper;
  // With no profile selected, the getters give empty text or false, and getProxyCredentials must
  // leave the caller's strings as they are, hence the "kept" values.
  std::string user = "kept", password = "kept", in, out;
  EXPECT_FALSE(wrapper.isUserSignedIn());
  EXPECT_EQ(wrapper.getSignInUrl("en_US"), "");
  EXPECT_FALSE(wrapper.getWebSSOUrls("en_US", in, out));
  EXPECT_FALSE(wrapper.signInWithAuthCode("c"));
  EXPECT_FALSE(wrapper.persistDeviceToken());
  EXPECT_FALSE(wrapper.initWithDeviceTokenAndGetUserProfile("t"));
  wrapper.getProxyCredentials(user, password);
  EXPECT_EQ(user, "kept");

  wrapper.init(1, "PROD");
  // Unlike the scripted Vek profile above, the Tyx profile hands back the pair it was given.
  wrapper.setProxyCredentials("proxy-user", "proxy-pass", false);
  wrapper.getProxyCredentials(user, password);
  EXPECT_EQ(user, "proxy-user");
  EXPECT_EQ(password, "proxy-pass");
}

// Without a factory the wrapper holds the controller's profile; a controller that refused its
// configuration leaves nobody signed in and reaches no service.
TEST(UserProfileWrapperVek, TheControllersProfileIsTheDefault) {
  kivo::test::Sandbox sandbox;
  SignInServices services(sandbox);
  profiletest::ScriptedVekController controller;
  // Set before init, because the controller gets its configuration during that call.
  controller.script.configFailed = true;
  SinkLines log;
  UserProfileWrapper wrapper;
  // Proves which class the wrapper made by default and gives access to setWaitLimits, which is
  // called on the VekUserProfile type.
  auto* vek = dynamic_cast<VekUserProfile*>(&wrapper.vek());
  ASSERT_NE(vek, nullptr);
  // Keeps the test short: should one of the three waits be entered without an answer, it ends
  // after 100 ms.
  vek->setWaitLimits({std::chrono::milliseconds(100), std::chrono::milliseconds(100), std::chrono::milliseconds(100)});
  wrapper.init(0, "STAGE");
  EXPECT_TRUE(log.has(kivo::LOG_INFO, "UserProfileWrapper", "Vek Workflow is enabled"));
  EXPECT_EQ(controller.record.config->environment, 2);
  EXPECT_FALSE(wrapper.isUserSignedIn());
  EXPECT_EQ(wrapper.getSignInUrl("en_US"), "");
  EXPECT_FALSE(wrapper.initWithDeviceTokenAndGetUserProfile(""));
  // True although no token exists: with an empty device token this profile has nothing to hand
  // over and reports success.
  EXPECT_TRUE(wrapper.persistDeviceToken());
  EXPECT_EQ(wrapper.selected()->clientId, "QT_PX_RVN_8_3");
  // Paths below /_control/ do not count as sign-in traffic. Calling rfind with position 0 can
  // match only at the start, so it is a prefix test, and a request to any other path fails here.
  for (const auto& request : services->requests())
    EXPECT_EQ(request.path.rfind("/_control/", 0), 0u) << request.path;
}

TEST(UserProfileWrapperSeam, TheWorkflowsSeamHandsOutTheWrapper) {
  kivo::test::Sandbox sandbox;
  // Passing null clears the seam and returns the factory that was there, so the profile created
  // below must come from InstallUserProfileWrapper.
  const UserProfileWrapperFactory previous = SetUserProfileWrapperFactory(nullptr);
  InstallUserProfileWrapper();
  auto profile = CreateUserProfileWrapper();
  // Restored before the first assertion, since a failing ASSERT leaves the test at once and would
  // otherwise leave the seam changed for later tests.
  SetUserProfileWrapperFactory(previous);
  ASSERT_EQ(dynamic_cast<NotSignedInUserProfile*>(profile.get()), nullptr);
  const int tyx = 1;
  // The seam takes the selection through a pointer, here to 1, which selects the Tyx profile.
  profile->init(&tyx, "PROD");
  profile->setProxyCredentials("seam-user", "seam-pass", false);
  std::string user, password;
  profile->getProxyCredentials(user, password);
  EXPECT_EQ(user, "seam-user");
  EXPECT_EQ(profile->getSelectedUserProfile().clientId, "QT_PX_RVN_8_3");
  EXPECT_EQ(profile->getUserGUID(), "");
}

// The identity-library profile selected: the delegation URLs, the code exchanged for a device token,
// the token stored in the library, and the signed-in user found again.
TEST(UserProfileWrapperRoad, TyxProfileSignsInThroughTheServicesAndTheLibrary) {
  kivo::test::Sandbox sandbox;
  SignInServices services(sandbox);
  TyxLibFixture library(sandbox);
  // The library has to be in place before the profile is initialised and first asked for a user.
  library.install();
  SinkLines log;
  UserProfileWrapper wrapper;
  wrapper.tyx().setCallbackWaitLimit(std::chrono::milliseconds(5000));
  wrapper.init(1, "STAGE");
  EXPECT_FALSE(wrapper.isUserSignedIn());
  const std::string url = wrapper.getSignInUrl("en_US");
  EXPECT_EQ(url.rfind("https://" + wrapper.tyx().tyxHost + "/tyx/authorize/v1/?client_id=QT_PX_RVN_8_3", 0), 0u);
  std::string internalUrl, externalUrl;
  // An ASSERT because the code exchange and the request list below depend on this step; the log is
  // printed to show why it failed.
  ASSERT_TRUE(wrapper.getWebSSOUrls("en_US", internalUrl, externalUrl)) << log.all();
  ASSERT_TRUE(wrapper.signInWithAuthCode("browser-code-1")) << log.all();
  EXPECT_EQ(wrapper.tyx().userId, "code-user");
  EXPECT_TRUE(wrapper.isUserSignedIn()) << log.all();
  EXPECT_EQ(wrapper.tyx().email, "code-user@example.test");

  std::vector<std::string> paths;
  for (const auto& request : services->requests())
    if (request.path.rfind("/_control/", 0) != 0) paths.push_back(request.method + " " + request.path);
  // Exactly two requests, in this order. Neither the isUserSignedIn calls nor getSignInUrl adds
  // one, so the user is found again after the sign-in without a further request to the services.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /darq/delegation/browser/v1/urls", "POST /tyx/token/v1"}));
  const std::string deviceToken = wrapper.tyx().deviceToken;
  // Searching for an empty string succeeds at position 0, so an empty token would make the checks
  // below fail with a misleading message.
  ASSERT_FALSE(deviceToken.empty());
  // The device token, the browser code, the client secret and the access token must be missing
  // from three places: the program's log, the services' log and the library's record.
  for (const std::string& secret : {deviceToken, std::string("browser-code-1"), std::string(SignInServices::kWebClientSecret),
                                    wrapper.tyx().accessToken}) {
    EXPECT_EQ(log.all().find(secret), std::string::npos) << secret;
    EXPECT_EQ(kivo::test::ReadAll(services->logPath()).find(secret), std::string::npos) << secret;
    EXPECT_EQ(kivo::test::ReadAll(library.recordPath()).find(secret), std::string::npos) << secret;
  }
}

}  // namespace
