/*
 * Signs the user in through the identity service's HTTP endpoint and through TyxLib, a library
 * loaded at run time. getSignInUrl creates the device ID, initWithDeviceTokenAndGetUserProfile
 * trades the resulting token for the user's fields, and persistDeviceToken hands the token to the
 * library; isUserSignedIn asks the library for a default user instead. Each library operation
 * opens its own session, which the session's destructor closes on every return path. The two token
 * calls answer through a static callback that fills members of the profile while the caller polls
 * for the flag. Answers of both routes end in parseTokenResponse.
 */
#include "signin_integration/TyxUserProfile.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <thread>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/HTTPConnector.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "ProfileLog.h"
#include "kivo/LogLevel.h"
#include "signin/foundation/platform/OSUtils.h"
#include "workflow/WorkFlowHelper.h"
#include "platform/JsonText.h"

using KivoUtils::FileUtils;
using KivoUtils::HTTPConnector;
using KivoUtils::HTTPRequest;
using KivoUtils::StringUtils;
using KivoUtils::XMLParser1;
using signin_integration_detail::ProfileLog;

namespace {

constexpr const char* kComponent = "TyxUserProfile";
constexpr int kSharedDesktopCommonKind = 35;
constexpr int kApplicationManagerKind = 29;

// A "pwaArgs" document with one text child per item, in order; empty when it cannot be built.
std::string PwaArgs(const std::vector<std::pair<std::string, std::string>>& items) {
  XMLParser1 xml;
  XMLParser1::ZBNode root = nullptr;
  if (!xml.initWithXMLString("<pwaArgs/>") || !xml.getRootNode(root)) return {};
  for (const auto& [name, value] : items) {
    // One failed child discards the whole document, so a library call never receives a partial
    // argument list.
    if (!xml.addChildToNode(name, StringUtils::NativeToUTF8(value), root)) return {};
  }
  std::string text;
  return xml.getXMLString(text) ? text : std::string();
}

// Gives the machine name lookup the plain function form that machineNameSource_ holds;
// getSignInUrl takes a result of 0 as success.
int DefaultMachineName(std::string& name) { return zubro::vek::internal::OSUtils::GetMachineName(name); }

}  // namespace

// ---- Library session ----

TyxLibSession::TyxLibSession(TyxUserProfile* owningProfile, const std::string& user, const std::string& password)
    : proxyUser(user), proxyPassword(password), owner(owningProfile) {}

// Makes every early return of an operation release the reference and unload the library, including
// returns after a half-finished open.
TyxLibSession::~TyxLibSession() { TyxUserProfile::closeTyxLibSession(*this); }

// ---- Profile ----

TyxUserProfile::TyxUserProfile() : machineNameSource_(&DefaultMachineName) { init("PROD"); }

TyxUserProfile::~TyxUserProfile() { callbackData.clear(); }

// The library calls this with the owner pointer, read back here as a TyxUserProfile; it has to
// match session.owner given when the reference is created. The text is copied into callbackData,
// so it need not outlive the call, and a null text is stored as an empty one.
void TyxUserProfile::tyxLibCallback(int error, const char* data, void* owner) {
  auto* profile = static_cast<TyxUserProfile*>(owner);
  ProfileLog(kivo::LOG_INFO, kComponent, "TyxlibCallback inde");
  if (profile == nullptr) return;
  profile->callbackError = error;
  profile->callbackData = data != nullptr ? data : "";
  // Written last: the polling thread reads the two members above only after seeing it.
  profile->callbackDone.store(1, std::memory_order_release);
}

// Polls until the callback has stored its flag or the limit has passed. The flag is tested before
// the deadline on each turn, so an answer that arrives during the last sleep still counts. The
// steady clock keeps the limit independent of changes to the system time.
bool TyxUserProfile::waitForCallback() {
  const auto deadline = std::chrono::steady_clock::now() + callbackWaitLimit_;
  while (callbackDone.load(std::memory_order_acquire) != 1) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ProfileLog(kivo::LOG_WARN, kComponent, "TyxLib did not call back within %lld ms",
                 static_cast<long long>(callbackWaitLimit_.count()));
      return false;
    }
    // The smaller of the two is slept, so a limit below the poll interval is not stretched to a
    // full interval: with a limit of 5 ms each sleep asks for 5 ms at most.
    std::this_thread::sleep_for(std::min(kCallbackPollInterval, callbackWaitLimit_));
  }
  return true;
}

// Tries the primary folder, then the fallback. path is written only on success, and a directory
// with the library's name does not count as a find.
bool TyxUserProfile::findLibrary(std::string& path) {
  bool isFolder = false;
  std::string primary;
  if (FileUtils::GetDirectoryPath(kSharedDesktopCommonKind, primary) && FileUtils::AppendPath(primary, kPrimaryFolder) &&
      FileUtils::AppendPath(primary, kLibraryName) && FileUtils::PathExists(primary, isFolder) && !isFolder) {
    ProfileLog(kivo::LOG_TRACE, kComponent, "TyxLib found at path:%s", primary.c_str());
    path = primary;
    return true;
  }
  ProfileLog(kivo::LOG_TRACE, kComponent, "TyxLib is missing at path:%s; trying the fallback location",
             primary.c_str());
  std::string fallback;
  isFolder = false;
  if (FileUtils::GetDirectoryPath(kApplicationManagerKind, fallback) && FileUtils::AppendPath(fallback, kFallbackFolder) &&
      FileUtils::AppendPath(fallback, kLibraryName) && FileUtils::PathExists(fallback, isFolder) && !isFolder) {
    ProfileLog(kivo::LOG_TRACE, kComponent, "TyxLib found at path:%s", fallback.c_str());
    path = fallback;
    return true;
  }
  ProfileLog(kivo::LOG_TRACE, kComponent, "TyxLib does not exist at path:%s", fallback.c_str());
  return false;
}

// Runs in a fixed order: locate, check, load, resolve the exports, create the reference, register
// the client, set the proxy. A false result may leave the session partly open; closeTyxLibSession
// copes with each stage, so callers simply return. Registration failing ends the attempt, while a
// proxy failure is only logged.
bool TyxUserProfile::openTyxLibSessionWithXMLParams(TyxLibSession& session, const std::string& forClientId) {
  std::string path;
  if (!findLibrary(path)) return false;
  // The library runs in this process: it is loaded only when no other user can have changed it.
  std::string reason;
  if (!WorkFlowHelper::isTrustedLibraryFile(path, reason)) {
    ProfileLog(kivo::LOG_WARN, kComponent, "TyxLib at path:%s is refused: %s", path.c_str(), reason.c_str());
    ProfileLog(kivo::LOG_WARN, kComponent, "Failed to load TyxLib at path:%s", path.c_str());
    return false;
  }
  if (!session.library.loadLibraryWithPath(path)) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Failed to load TyxLib at path:%s", path.c_str());
    return false;
  }
  // The cast takes its type from the slot being filled, so each member's declared signature must
  // match the library's export; the compiler cannot check that.
  auto resolve = [&session](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(session.library.getMethodHandle(name));
    return slot != nullptr;
  };
  // Every export is resolved, so that each missing one is seen.
  bool complete = resolve(session.Tyx_createRefExWithXMLParams, "Tyx_createRefExWithXMLParams");
  // The non-short-circuiting &= matters: with && the first missing export would stop the remaining
  // lookups and leave their slots unset.
  complete &= resolve(session.Tyx_registerClientToGroup, "Tyx_registerClientToGroup");
  complete &= resolve(session.Tyx_releaseRef, "Tyx_releaseRef");
  complete &= resolve(session.Tyx_setProxyCredentialsInTyxLibSession, "Tyx_setProxyCredentialsInTyxLibSession");
  complete &= resolve(session.Tyx_fetchDefaultUserInfoForClientId, "Tyx_fetchDefaultUserInfoForClientId");
  complete &= resolve(session.Tyx_fetchAccessToken2, "Tyx_fetchAccessToken2");
  complete &= resolve(session.Tyx_getDeviceID, "Tyx_getDeviceID");
  complete &= resolve(session.Tyx_fetchIDPResponseForKey, "Tyx_fetchIDPResponseForKey");
  complete &= resolve(session.Tyx_releaseData, "Tyx_releaseData");
  if (!complete) {
    // No export is called on an incomplete library (not even its release function).
    session.Tyx_releaseRef = nullptr;
    ProfileLog(kivo::LOG_WARN, kComponent, "Invalid TyxLib at path:%s", path.c_str());
    return false;
  }
  const std::string params =
      PwaArgs({{"LEID", "GM"}, {"userAgent", "{\"ac\":\"NBDesktop_app\",\"av\":\"5.6.0.788\"}"}});
  // An argument document that could not be built counts as a failed creation, so both cases share
  // the null check below. session.owner travels along for the later callbacks.
  session.reference = params.empty() ? nullptr : session.Tyx_createRefExWithXMLParams(session.owner, params.c_str());
  if (session.reference == nullptr) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Failed in creating TyxLib reference in openTyxLibSessionWithXMLParams");
    return false;
  }
  const int registered =
      session.Tyx_registerClientToGroup(session.reference, StringUtils::NativeToUTF8(forClientId).c_str(), 0);
  if (registered != 0) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Failed to register client ID to buddy group of QRM. Error: %d", registered);
    return false;
  }
  // Skipped without a user name; a password alone is not passed on.
  if (!session.proxyUser.empty() &&
      session.Tyx_setProxyCredentialsInTyxLibSession(session.reference, StringUtils::NativeToUTF8(session.proxyUser).c_str(),
                                                     StringUtils::NativeToUTF8(session.proxyPassword).c_str(), 0) != 0) {
    ProfileLog(kivo::LOG_WARN, kComponent,
               "Failed to setProxyCredentials for the TyxLib session in SetProxyCredentialsInTyxLibSession function of "
               "TyxLib!");
  }
  return true;
}

// The reference is released before the library is unloaded, because the release function lives in
// that library. Afterwards the reference is null and the library no longer loaded, so a second
// call does nothing more; failures are logged and do not stop the remaining steps.
void TyxUserProfile::closeTyxLibSession(TyxLibSession& session) {
  if (session.reference != nullptr && session.Tyx_releaseRef != nullptr) {
    const int released = session.Tyx_releaseRef(&session.reference);
    if (released != 0) ProfileLog(kivo::LOG_WARN, kComponent, "Error while closing TyxLib session : %d", released);
  }
  session.reference = nullptr;
  if (session.library.isLoaded() && !session.library.unloadLibrary()) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Error while unloading TyxLib");
  }
}

// Takes text in the native encoding. Empty text changes nothing, and text that does not parse
// replaces only userProfileJson. Parsed text overwrites all three fields, with a missing or
// non-string member giving an empty one: {"error":"x"} clears userId, email and accessToken.
void TyxUserProfile::parseTokenResponse(const std::string& text) {
  if (text.empty()) return;
  userProfileJson = text;
  const std::string utf8 = StringUtils::NativeToUTF8(text);
  Json::Value value;
  if (!kivo::platform::ParseJsonText(utf8, value)) return;
  auto member = [&value](const char* name) {
    // The non-const operator[] adds a null entry for a missing name; that only touches the local
    // value, and isString then fails.
    return value.isObject() && value[name].isString() ? StringUtils::UTF8ToNative(value[name].asString())
                                                       : std::string();
  };
  userId = member("userId");
  email = member("email");
  accessToken = member("access_token");
}

// Each call generates a new deviceId, and the token request and persistDeviceToken send the one
// held at that time. A second call between sign-in and those steps would therefore replace the ID
// the sign-in page was given. An empty result means the locale could not be encoded.
std::string TyxUserProfile::getSignInUrl(std::string locale) {
  StringUtils::GUIDString(deviceId);
  ProfileLog(kivo::LOG_INFO, kComponent, "Device Id is generated");
  std::string name;
  // Lookup, conversion and encoding must all succeed; a failure in any of them falls to the GUID
  // branch, which overwrites whatever deviceName holds by then.
  if (machineNameSource_ != nullptr && machineNameSource_(name) == 0 &&
      StringUtils::UTF8ToNative(name, deviceName) && EncodeValue(deviceName)) {
    // deviceName holds the encoded machine name.
  } else {
    std::string guid;
    StringUtils::GUIDString(guid);
    // Braces and hyphens are stripped, so the substitute name goes into the query without an
    // encoding step.
    for (const char* strip : {"{", "}", "-"}) StringUtils::Replace(guid, strip, "");
    deviceName = guid;
  }
  if (!EncodeValue(locale)) return {};
  return "https://" + tyxHost + "/tyx/authorize/v1/" + "?client_id=" + clientId + "&locale=" + locale +
         "&response_type=device" + "&device_id=" + deviceId + "&device_name=" + deviceName + "&scope=" + scope +
         "&redirect_uri=" + RedirectUri() + "&force_marketing_permission=true";
}

bool TyxUserProfile::initWithDeviceTokenAndGetUserProfile(const std::string& token) {
  // Stored before the empty check, so an empty token also clears the one held; persistDeviceToken
  // then has nothing to do and returns true.
  deviceToken = token;
  ProfileLog(kivo::LOG_TRACE, kComponent, "initWithDeviceTokenAndGetUserProfile");
  if (token.empty()) return false;
  // Copies are encoded for the form body; the plain members are still needed for the library's
  // arguments.
  std::string device = deviceId, encodedToken = token, secret = clientSecret;
  if (!EncodeValue(device) || !EncodeValue(encodedToken) || !EncodeValue(secret)) return false;
  HTTPRequest request;
  request.url = "https://" + tyxHost;
  request.path = "/tyx/token/v1";
  request.method = "POST";
  request.timeout = kDeviceTokenTimeoutSeconds;
  request.maxResponseBytes = KivoUtils::kMaxSmallAnswerBytes;  // a small answer
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  request.body = "grant_type=device&device_id=" + device + "&device_token=" + encodedToken + "&client_id=" + clientId +
                 "&client_secret=" + secret + "&scope=" + scope + "&locale=" + "en_US";
  std::string body;
  int result;
  {
    HTTPConnector connector;
    connector.setProxyCredentials(proxyUser, proxyPassword);
    result = connector.sendHTTPRequest(request, nullptr, body);
  }
  // Parsed whatever the result code, so a failed request that still delivered a JSON body also
  // updates the fields; an empty body leaves them alone.
  parseTokenResponse(body);
  ProfileLog(kivo::LOG_TRACE, kComponent, "sendHTTPRequest response:%d", result);
  // The real outcome: the grant answered and named a user.
  return result == 0 && !userId.empty();
}

// Works in two library steps: fetch the default user for the client, then fetch an access token
// for that user. Any failure before the token answer arrives gives false and leaves the user's
// fields as they were.
bool TyxUserProfile::isUserSignedIn() {
  TyxLibSession session(this, proxyUser, proxyPassword);
  if (!openTyxLibSessionWithXMLParams(session, clientId)) return false;
  char* userXml = nullptr;
  const int fetched =
      session.Tyx_fetchDefaultUserInfoForClientId(session.reference, StringUtils::NativeToUTF8(clientId).c_str(), &userXml);
  if (fetched != 0) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Failed to get default user from TyxLib. Error: %d", fetched);
    return false;
  }
  // The library's text is copied and handed back at once, whatever it holds.
  const std::string userText = userXml != nullptr ? userXml : "";
  if (userXml != nullptr) {
    // The text is handed back through the library's own release function, since the library
    // allocated it; a failure is only logged because the copy is already made.
    const int released = session.Tyx_releaseData(session.reference, 0, &userXml);
    if (released != 0) ProfileLog(kivo::LOG_WARN, kComponent, "Failed in release user data function. Error: %d", released);
  }
  XMLParser1 user;
  if (userText.empty() || !user.initWithXMLString(userText)) {
    ProfileLog(kivo::LOG_WARN, kComponent, "failed in to init user XML in getDefaultUserForClientId");
    return false;
  }
  std::string defaultUser;
  if (!user.stringValueForXQuery("/UserData/UserID", defaultUser)) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Failed to get userProfileJson from userXmlObj");
    return false;
  }
  defaultUser = StringUtils::UTF8ToNative(defaultUser);
  const std::string args =
      PwaArgs({{"clientId", clientId}, {"clientSecret", clientSecret}, {"scope", scope}, {"userGUID", defaultUser}});
  // Cleared before the request, not after: a 1 left by an earlier call would end the wait at once,
  // and clearing later could erase a quick answer.
  callbackDone.store(0);
  // When the arguments could not be built the library is not called, and 5 stands in as the error
  // so that the check below handles both cases.
  const int asked = args.empty() ? 5 : session.Tyx_fetchAccessToken2(session.reference, args.c_str(), &tyxLibCallback);
  if (asked != 0) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Failed to get default user from TyxLib. Error: %d", asked);
    return false;
  }
  if (!waitForCallback()) return false;
  if (callbackError != 0) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Failed to get default user from TyxLib. Error: %d", callbackError);
    return false;
  }
  // The library answers in UTF-8, while parseTokenResponse expects native text and converts it
  // back for the parser.
  parseTokenResponse(StringUtils::UTF8ToNative(callbackData));
  // Set after parsing because parseTokenResponse writes userId as well; the ID the library named
  // for the default user prevails.
  userId = defaultUser;
  ProfileLog(kivo::LOG_INFO, kComponent, "Default user found");
  const char* libraryDeviceId = nullptr;
  session.Tyx_getDeviceID(session.reference, &libraryDeviceId);
  // An absent or empty ID keeps the earlier tyxDeviceId, the value that getDeviceTokenFromAuthCode
  // sends; it does not turn the sign-in check into a failure.
  if (libraryDeviceId != nullptr && *libraryDeviceId != '\0') tyxDeviceId = libraryDeviceId;
  return true;
}

// Having no device token counts as success, since there is nothing to store. Otherwise the library
// receives the token together with the device ID it was requested for, and answers with the user's
// profile.
bool TyxUserProfile::persistDeviceToken() {
  if (deviceToken.empty()) return true;
  TyxLibSession session(this, proxyUser, proxyPassword);
  if (!openTyxLibSessionWithXMLParams(session, clientId)) return false;
  const std::string args = PwaArgs({{"clientId", clientId},
                                    {"clientSecret", clientSecret},
                                    {"scope", scope},
                                    {"deviceId", deviceId},
                                    {"deviceToken", deviceToken}});
  // Same order as in isUserSignedIn: both requests share one flag and one pair of answer members,
  // so they must not overlap on one profile.
  callbackDone.store(0);
  const int asked = args.empty() ? 5 : session.Tyx_fetchIDPResponseForKey(session.reference, args.c_str(), &tyxLibCallback);
  if (asked != 0) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Failed to get default user from TyxLib. Error: %d", asked);
    return false;
  }
  if (!waitForCallback()) return false;
  if (callbackError != 0) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Error occured in storing deviceToken: %d", callbackError);
    return false;
  }
  // This answer is XML with the profile's JSON as the text of one element, unlike the access-token
  // answer, which is parsed as JSON directly.
  XMLParser1 answer;
  if (callbackData.empty() || !answer.initWithXMLString(callbackData)) {
    ProfileLog(kivo::LOG_WARN, kComponent, "failed in to init user XML in getDefaultUserForClientId");
    return false;
  }
  // Both texts are extracted before any field is assigned, so an answer lacking either leaves the
  // user's fields unchanged.
  std::string profileJson, personGuid;
  if (!answer.stringValueForXQuery("/TyxLibData/profileData/UserData/TyxProfile", profileJson)) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Failed to get userProfileJson from userXmlObj");
    return false;
  }
  if (!answer.stringValueForXQuery("/TyxLibData/profileData/UserData/UserID", personGuid)) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Failed to get personGuid from userXmlObj");
    return false;
  }
  userId = StringUtils::UTF8ToNative(personGuid);
  parseTokenResponse(StringUtils::UTF8ToNative(profileJson));
  return true;
}
