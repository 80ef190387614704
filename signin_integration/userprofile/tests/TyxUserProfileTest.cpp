// The identity-library profile: its authorise URL, its device-token grant against the loopback
// services, and its operations over the stand-in TyxLib.dylib (found, missing, invalid, refused,
// failing, never calling back).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "kivo/LogLevel.h"
#include "signin_integration/TyxUserProfile.h"
#include "support/ProfileTestSupport.h"
#include "support/TyxLibFixture.h"

namespace {

using profiletest::DeviceTokenFor;
using profiletest::SignInServices;
using profiletest::SinkLines;
using profiletest::TyxLibFixture;
using Location = profiletest::TyxLibFixture::Location;

constexpr const char* kComponent = "TyxUserProfile";

std::string QueryValue(const std::string& url, const std::string& name) {
  const size_t at = url.find("&" + name + "=");
  if (at == std::string::npos) return "<none>";
  // The 2 skips the "&" and the "=": for "&locale=de_DE" found at 0, the value starts at 8. For
  // the last parameter find gives npos, and substr stops at the end of the string.
  const size_t start = at + name.size() + 2;
  return url.substr(start, url.find('&', start) - start);
}

// Stands in for the machine's own name so that the result is the same everywhere. The name has an
// apostrophe and spaces, which are treated differently when encoded; 0 means success.
int NamedMachine(std::string& name) {
  name = "Kivo's Mac mini";
  return 0;
}
// The failing counterpart: a non-zero result and an empty name, which makes the profile choose a
// device name itself.
int NoMachine(std::string& name) {
  name.clear();
  return 255;
}

TEST(TyxSignInUrl, EveryUrlHasANewDeviceIdAndAnEncodedDeviceName) {
  kivo::test::Sandbox sandbox;
  SinkLines log;
  TyxUserProfile profile;
  // No init call comes before this line: the constructor has already chosen PROD. The log
  // therefore has to exist before the profile, or this line would be missed.
  EXPECT_TRUE(log.has(kivo::LOG_INFO, "BaseUserProfile", "Environment = PROD"));
  profile.setMachineNameSource(&NamedMachine);
  const std::string first = profile.getSignInUrl("de_DE");
  // Copied at once, because the next getSignInUrl call overwrites the field with a new id.
  const std::string firstDevice = profile.deviceId;
  const std::string second = profile.getSignInUrl("de_DE");
  EXPECT_EQ(second.rfind("https://tyx.zubro.com/tyx/authorize/v1/?client_id=QT_PX_RVN_8_3&locale=de_DE"
                         "&response_type=device&device_id=",
                         0),
            0u)
      << second;
  EXPECT_NE(QueryValue(first, "device_id"), QueryValue(second, "device_id"));
  EXPECT_EQ(QueryValue(first, "device_id"), firstDevice);
  EXPECT_EQ(QueryValue(second, "device_id"), profile.deviceId);
  // The id is an upper-case UUID: groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by
  // hyphens.
  EXPECT_TRUE(std::regex_match(profile.deviceId, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
  // Spaces become %20, while the apostrophe stays as it is.
  EXPECT_EQ(QueryValue(second, "device_name"), "Kivo's%20Mac%20mini");
  EXPECT_EQ(QueryValue(second, "scope"), profile.scope);
  // Comparing from the redirect to the end fixes the tail of the URL. The redirect address is not
  // percent-encoded here, unlike in the base profile's web request.
  EXPECT_EQ(second.substr(second.find("&redirect_uri=")),
            "&redirect_uri=https://oobe.zubro.com/&force_marketing_permission=true");
  EXPECT_TRUE(log.has(kivo::LOG_INFO, kComponent, "Device Id is generated"));

  profile.setMachineNameSource(&NoMachine);
  const std::string unnamed = profile.getSignInUrl("en_US&x=1");
  // Without a machine name the device name is 32 upper-case hexadecimal digits with no hyphens, so
  // the parameter is never sent empty.
  EXPECT_TRUE(std::regex_match(QueryValue(unnamed, "device_name"), std::regex("[0-9A-F]{32}"))) << unnamed;
  EXPECT_EQ(QueryValue(unnamed, "locale"), "en_US%26x%3D1");
}

class TyxLibraryProfile : public ::testing::Test {
 protected:
  // Bounds the wait for the library's callback, so a callback that never comes fails the test
  // after three seconds instead of holding up the run.
  void SetUp() override { profile.setCallbackWaitLimit(std::chrono::milliseconds(3000)); }

  // Stores a device token for `user` through the library (a first profile).
  void storeUser(const std::string& user) {
    // Storing goes through a separate profile because persistDeviceToken also fills in the user.
    // The fixture's profile stays blank, and a user it reports later must have come from the
    // library's store.
    TyxUserProfile first;
    first.deviceToken = DeviceTokenFor(user);
    ASSERT_TRUE(first.persistDeviceToken()) << log.all();
  }

  kivo::test::Sandbox sandbox;
  SinkLines log;
  // Building the fixture installs nothing; a test has to call install first. The profile can be
  // built before that because it looks for the library at each operation.
  TyxLibFixture library{sandbox};
  TyxUserProfile profile;
};

// A FIFO planted where the library keeps its store holds nobody: no default user, and the next
// store replaces it.
TEST_F(TyxLibraryProfile, FifoAtTheStoreIsNotWaitedFor) {
  library.install(Location::kPrimary);
  const std::string store = library.storePath();
  const std::string folder = store.substr(0, store.rfind('/'));
  // Creates each parent folder in turn: for "/a/b" the cuts are at 2 and 4, giving "/a" and then
  // "/a/b". Starting at 1 skips the root, and the result of mkdir is ignored because some of the
  // folders may exist.
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at == folder.size() || folder[at] == '/') ::mkdir(folder.substr(0, at).c_str(), 0700);
  }
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain open of the store would hang the next call.
  ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
  EXPECT_FALSE(profile.isUserSignedIn());
  profile.deviceId = "DEVICE-1";
  profile.deviceToken = DeviceTokenFor("user-9");
  ASSERT_TRUE(profile.persistDeviceToken()) << log.all();
  struct stat st {};
  // lstat does not follow links, so the store itself has to be a regular file; a link to one would
  // not pass.
  ASSERT_EQ(::lstat(store.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(TyxLibraryProfile, StoredDeviceTokenMakesTheDefaultUserAtEitherLocation) {
  for (Location location : {Location::kPrimary, Location::kFallback}) {
    SCOPED_TRACE(location == Location::kPrimary ? "primary" : "fallback");
    // The store file is removed after each install, so the second location starts without the user
    // that the first one stored.
    const std::string path = library.install(location);
    ::unlink(library.storePath().c_str());
    EXPECT_FALSE(profile.isUserSignedIn());
    EXPECT_TRUE(log.has(kivo::LOG_WARN, kComponent, "Failed to get default user from TyxLib. Error: 12"));

    // Set by hand because no sign-in URL is built in this test, and that is what would normally
    // give the profile its device id.
    profile.deviceId = "DEVICE-1";
    profile.deviceToken = DeviceTokenFor("user-7");
    ASSERT_TRUE(profile.persistDeviceToken()) << log.all();
    EXPECT_EQ(profile.userId, "user-7");
    EXPECT_EQ(profile.email, "user-7@example.test");
    EXPECT_EQ(profile.userProfileJson.find("{"), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(library.storePath().c_str(), &st), 0);
    // The store holds a sign-in, so its owner alone may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another profile (another run) finds the stored user.
    TyxUserProfile later;
    later.setCallbackWaitLimit(std::chrono::milliseconds(3000));
    // The first profile got its user while storing the token, so only a fresh one shows that the
    // user can be read back from the store.
    ASSERT_TRUE(later.isUserSignedIn()) << log.all();
    EXPECT_EQ(later.userId, "user-7");
    EXPECT_EQ(later.accessToken.rfind("tyxlib-at-", 0), 0u);
    EXPECT_EQ(later.tyxDeviceId.rfind("tyx-device-", 0), 0u);
    EXPECT_TRUE(log.has(kivo::LOG_INFO, kComponent, "Default user found"));
    EXPECT_TRUE(log.has(kivo::LOG_INFO, kComponent, "TyxlibCallback inde"));
    EXPECT_TRUE(log.has(kivo::LOG_TRACE, kComponent, "TyxLib found at path:" + path));
    ::unlink(path.c_str());
  }
  // Each operation opened and released its own reference.
  EXPECT_EQ(library.calls("Tyx_createRefExWithXMLParams"), library.calls("Tyx_releaseRef"));
  // The first recorded call carries the session's parameters. The user agent is JSON kept as a
  // string inside JSON, hence the escaped quotes, and its version is the base profile's
  // appVersion.
  const std::string first = library.record().front();
  EXPECT_NE(first.find(R"("LEID":"GM")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("userAgent":"{\"ac\":\"NBDesktop_app\",\"av\":\"5.6.0.788\"}")"), std::string::npos)
      << first;
  // Secrets never reach the library's record or the log.
  const std::string token = DeviceTokenFor("user-7");
  EXPECT_EQ(kivo::test::ReadAll(library.recordPath()).find(token), std::string::npos);
  EXPECT_EQ(log.all().find(token), std::string::npos);
  EXPECT_EQ(log.all().find(profile.clientSecret), std::string::npos);
}

TEST_F(TyxLibraryProfile, MissingInBothLocationsIsTwoTraceLinesAndNoWarning) {
  EXPECT_FALSE(profile.isUserSignedIn());
  // One trace line for each of the two locations. A library that is not installed is an ordinary
  // state, so it must not raise a warning.
  EXPECT_EQ(log.countAtLevel(kivo::LOG_TRACE, kComponent), 2u) << log.all();
  EXPECT_EQ(log.countAtLevel(kivo::LOG_WARN, kComponent), 0u) << log.all();
  EXPECT_TRUE(log.has(kivo::LOG_TRACE, kComponent,
                      "TyxLib does not exist at path:" + TyxLibFixture::PathAt(Location::kFallback)));
  // A folder of the library's name is not a library.
  const std::string primary = library.install(Location::kPrimary);
  ::unlink(primary.c_str());
  ::mkdir(primary.c_str(), 0755);
  // The name now exists at the primary location but belongs to a folder. That has to count as
  // missing too: an attempt to load it would add a warning, and the count has to stay at zero.
  EXPECT_FALSE(profile.isUserSignedIn());
  EXPECT_EQ(log.countAtLevel(kivo::LOG_WARN, kComponent), 0u) << log.all();
}

// A library is turned down for what it contains or for who could change it. The last two cases use
// the same working library and differ only in mode: 0775 on the file lets its group write to it,
// 0777 on the folder lets anyone replace it.
TEST_F(TyxLibraryProfile, InvalidUnloadableOrUnsafeLibrariesAreNeverCalled) {
  struct Case {
    const char* name;
    std::string from;
    mode_t mode;
    mode_t folderMode;
    const char* warning;  // followed by the path
  } cases[] = {
      {"without Tyx_getDeviceID", KIVO_TYXLIB_INCOMPLETE_LIBRARY, 0755, 0755, "Invalid TyxLib at path:"},
      {"not a library", sandbox.base() + "/garbage", 0755, 0755, "Failed to load TyxLib at path:"},
      {"writable by its group", KIVO_TYXLIB_LIBRARY, 0775, 0755, "Failed to load TyxLib at path:"},
      {"in a folder anyone may change", KIVO_TYXLIB_LIBRARY, 0755, 0777, "Failed to load TyxLib at path:"},
  };
  // Has to be written before the loop, which installs from this path. The stream is a temporary,
  // so the file is flushed and closed at the end of the statement.
  std::ofstream(sandbox.base() + "/garbage") << "not an ELF file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = library.install(Location::kPrimary, c.from, c.mode);
    const std::string folder = path.substr(0, path.rfind('/'));
    ::chmod(folder.c_str(), c.folderMode);
    EXPECT_FALSE(profile.isUserSignedIn());
    // The token must not be empty: storing an empty one succeeds without looking for the library,
    // and the check below would then fail.
    profile.deviceToken = DeviceTokenFor("user-1");
    EXPECT_FALSE(profile.persistDeviceToken());
    EXPECT_TRUE(log.has(kivo::LOG_WARN, kComponent, c.warning + path)) << log.all();
    // The count runs over all cases so far, so zero means that no session was opened in this case
    // or in an earlier one.
    EXPECT_EQ(library.calls("Tyx_createRefExWithXMLParams"), 0u);
    ::chmod(folder.c_str(), 0755);
  }
}

TEST_F(TyxLibraryProfile, ScriptedLibraryFailuresFailTheSignedInCheck) {
  library.install();
  // A real user is stored first, so each failure below comes from its script and not from an empty
  // store.
  storeUser("user-3");
  struct Case {
    const char* script;
    bool result;
    const char* warning;
  } cases[] = {
      {R"({"createRef": false})", false, "Failed in creating TyxLib reference in openTyxLibSessionWithXMLParams"},
      {R"({"registerClient": 7})", false, "Failed to register client ID to buddy group of QRM. Error: 7"},
      {R"({"fetchDefaultUser": 9})", false, "Failed to get default user from TyxLib. Error: 9"},
      {R"({"userXml": "<UserData><UserID>"})", false, "failed in to init user XML in getDefaultUserForClientId"},
      {R"({"userXml": "<UserData/>"})", false, "Failed to get userProfileJson from userXmlObj"},
      {R"({"fetchAccessToken": 11})", false, "Failed to get default user from TyxLib. Error: 11"},
      {R"({"callbackError": 401})", false, "Failed to get default user from TyxLib. Error: 401"},
      // Failures that only leave a warning.
      {R"({"releaseData": 2})", true, "Failed in release user data function. Error: 2"},
      {R"({"releaseRef": 5})", true, "Error while closing TyxLib session : 5"},
  };
  // One step fails per case. The sign-in check fails if the user or the access token cannot be
  // had, but failures while releasing come after the user was read and cost just a warning. The
  // one subtracted from the created references below is the createRef case, which leaves nothing
  // to release.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    library.script(c.script);
    EXPECT_EQ(profile.isUserSignedIn(), c.result);
    EXPECT_TRUE(log.has(kivo::LOG_WARN, kComponent, c.warning)) << log.all();
  }
  // A created reference is always released, whatever failed after it.
  EXPECT_EQ(library.calls("Tyx_createRefExWithXMLParams") - 1, library.calls("Tyx_releaseRef"));
  // Every user text the library handed out went back to it, the unreadable ones included.
  EXPECT_EQ(library.calls("Tyx_releaseData"), 6u);
}

// Storing succeeds only if the library's answer names both the user and the profile. One scripted
// answer has a UserID without a TyxProfile, another the reverse, and each is refused with its own
// warning.
TEST_F(TyxLibraryProfile, ScriptedLibraryFailuresFailStoringTheDeviceToken) {
  library.install();
  struct Case {
    const char* script;
    const char* warning;
  } cases[] = {
      {R"({"fetchIDPResponse": 6})", "Failed to get default user from TyxLib. Error: 6"},
      {R"({"callbackError": 14})", "Error occured in storing deviceToken: 14"},
      {R"({"storeAnswer": "not xml"})", "failed in to init user XML in getDefaultUserForClientId"},
      {R"({"storeAnswer": "<TyxLibData><profileData><UserData><UserID>u</UserID></UserData></profileData></TyxLibData>"})",
       "Failed to get userProfileJson from userXmlObj"},
      {R"({"storeAnswer": "<TyxLibData><profileData><UserData><TyxProfile>{}</TyxProfile></UserData></profileData></TyxLibData>"})",
       "Failed to get personGuid from userXmlObj"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    library.script(c.script);
    // The token itself is valid in each case, so the refusal can be put down to the script.
    profile.deviceToken = DeviceTokenFor("user-4");
    EXPECT_FALSE(profile.persistDeviceToken());
    EXPECT_TRUE(log.has(kivo::LOG_WARN, kComponent, c.warning)) << log.all();
  }
  // A token the library cannot read is refused by its callback.
  library.clearScript();
  // With the script cleared, the library judges the token itself. The error arrives through the
  // callback, not as the result of the call, so the profile has to check both.
  profile.deviceToken = "opaque-token";
  EXPECT_FALSE(profile.persistDeviceToken());
  EXPECT_TRUE(log.has(kivo::LOG_WARN, kComponent, "Error occured in storing deviceToken: 401"));
}

TEST_F(TyxLibraryProfile, CallbackWaitIsBoundedAndALateCallbackFromTheWorkerIsSeen) {
  library.install();
  storeUser("user-5");
  // Kept short because the two calls below each wait it out in full, about 0.6 seconds together.
  // The warning repeats the limit as a number, so both have to change together.
  profile.setCallbackWaitLimit(std::chrono::milliseconds(300));
  library.script(R"({"noCallback": true})");
  EXPECT_FALSE(profile.isUserSignedIn());
  profile.deviceToken = DeviceTokenFor("user-5");
  EXPECT_FALSE(profile.persistDeviceToken());
  EXPECT_TRUE(log.has(kivo::LOG_WARN, kComponent, "TyxLib did not call back within 300 ms")) << log.all();

  // A callback after 250 ms against a limit of ten seconds leaves room for a slow machine, so this
  // part tests the late callback and not the timing.
  profile.setCallbackWaitLimit(std::chrono::milliseconds(10000));
  library.script(R"({"callbackDelayMs": 250})");
  EXPECT_TRUE(profile.isUserSignedIn()) << log.all();
  EXPECT_EQ(profile.userId, "user-5");
}

TEST_F(TyxLibraryProfile, EmptyDeviceTokenNeedsNoLibraryAndProxyPairReachesIt) {
  profile.deviceToken.clear();
  // True means there was nothing to store. No library is installed yet, and the empty record
  // confirms that none was called.
  EXPECT_TRUE(profile.persistDeviceToken());
  EXPECT_TRUE(library.record().empty());

  library.install();
  // Has to come before the store, since the pair is handed to the library within that operation's
  // session.
  profile.setProxyCredentials("proxy-user", "proxy-secret", false);
  library.script(R"({"setProxy": 3})");
  profile.deviceToken = DeviceTokenFor("user-6");
  // The script makes the proxy call fail with 3, yet the token is stored: a refused proxy pair is
  // a warning and does not end the session.
  EXPECT_TRUE(profile.persistDeviceToken()) << log.all();
  EXPECT_TRUE(log.has(kivo::LOG_WARN, kComponent,
                      "Failed to setProxyCredentials for the TyxLib session in SetProxyCredentialsInTyxLibSession "
                      "function of TyxLib!"));
  // Both texts have to be on the same recorded line, so the user name is tied to the proxy call
  // and not to some other one. The |= keeps a match found on an earlier line.
  bool seen = false;
  for (const auto& line : library.record())
    seen |= line.find(R"("call":"Tyx_setProxyCredentialsInTyxLibSession")") != std::string::npos &&
            line.find(R"("user":"proxy-user")") != std::string::npos;
  EXPECT_TRUE(seen);
}

class TyxDeviceGrant : public ::testing::Test {
 protected:
  kivo::test::Sandbox sandbox;
  SignInServices services{sandbox};
  SinkLines log;
  // Comes after the services because its constructor already reads the addresses for PROD; built
  // earlier, it would not know the loopback service.
  TyxUserProfile profile;
};

TEST_F(TyxDeviceGrant, GrantFillsTheUserAndReportsItsRealOutcome) {
  profile.setMachineNameSource(&NoMachine);
  // Called for its side effects, the returned URL being unused: it sets the device id and the
  // locale that the grant's form sends below.
  profile.getSignInUrl("en_US");
  const std::string token = DeviceTokenFor("user-9");
  ASSERT_TRUE(profile.initWithDeviceTokenAndGetUserProfile(token)) << log.all();
  EXPECT_EQ(profile.deviceToken, token);
  EXPECT_EQ(profile.userId, "user-9");
  EXPECT_EQ(profile.email, "user-9@example.test");
  const std::string accessToken = profile.accessToken;
  EXPECT_FALSE(accessToken.empty());
  // Success is logged as 0, while a refusal is logged with its HTTP status, as the 400 further
  // down shows.
  EXPECT_TRUE(log.has(kivo::LOG_TRACE, kComponent, "sendHTTPRequest response:0"));
  const auto posts = services->requestsFor("/tyx/token/v1");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The form uses the desktop client id, not the web one of the code exchange. The token and the
  // secret are masked in the service's record, and the scope keeps its commas.
  EXPECT_EQ(posts[0].body, "grant_type=device&device_id=" + profile.deviceId +
                               "&device_token=****&client_id=QT_PX_RVN_8_3&client_secret=****&scope=" +
                               profile.scope + "&locale=en_US");

  // A token the service refuses: false (the workflow ignores it, but the outcome is real).
  EXPECT_FALSE(profile.initWithDeviceTokenAndGetUserProfile("not-a-token"));
  EXPECT_TRUE(log.has(kivo::LOG_TRACE, kComponent, "sendHTTPRequest response:400"));
  // An empty token sends nothing.
  EXPECT_FALSE(profile.initWithDeviceTokenAndGetUserProfile(""));
  // Two requests for three calls: the accepted token and the refused one were sent, the empty one
  // was stopped before the network.
  EXPECT_EQ(services->requestsFor("/tyx/token/v1").size(), 2u);
  for (const std::string& secret : {token, accessToken, std::string(SignInServices::kClientSecret)})
    EXPECT_EQ(log.all().find(secret), std::string::npos) << secret;
}

}  // namespace
