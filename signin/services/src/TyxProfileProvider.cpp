#include "signin/services/TyxProfileProvider.h"

#include <json/reader.h>
#include <json/writer.h>

#include "signin/foundation/http/HttpUtils.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/services/TyxConnector.h"
#include "signin/services/UserPrincipal.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"
#include "signin/services/WorkflowEntity.h"

namespace zubro::vek::internal {

namespace {

constexpr const char* kTag = TyxProfileProvider::kName;

// Response types of profile answers.
constexpr int kProvisional = 0, kInitial = 1, kUpdate = 2, kSignIn = 4, kSignOut = 5, kUndefined = 9;

VekProfileAnswer Answer(int status, std::string workflow, std::string profile, int type) {
  VekProfileAnswer answer;
  answer.status = status;
  answer.workflow = std::move(workflow);
  answer.profile = VekProfile(std::move(profile));
  answer.responseType = type;
  return answer;
}

std::string Encode(const std::string& text) {
  std::string out;
  QueryStringUtils::UrlEncodeString(text, out);
  return out;
}

bool ParseObject(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, nullptr) && root.isObject();
  } catch (const std::exception&) {
    return false;
  }
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

void Wipe(std::string& text) {
  for (char& c : text) c = '\0';
  text.clear();
}

// A result the library made itself for a sign-out ("vek_lib://workflow_result?trigger_code=...signout...").
bool IsSignOutResult(const std::string& response) {
  return response.rfind("vek_lib://", 0) == 0 && response.find("signout") != std::string::npos;
}

// A profile is the principal's when it is a JSON object whose "userId" is the principal's user id.
bool IsPrincipalsProfile(const std::string& text, const UserPrincipalEntity& principal) {
  Json::Value profile;
  return !principal.GetUserId().empty() && ParseObject(text, profile) && profile["userId"].isString() &&
         profile["userId"].asString() == principal.GetUserId();
}

VekProfileAnswer SignInAnswer() { return Answer(401, TyxProfileProvider::SignInWorkflowJson(), "", kProvisional); }

}  // namespace

std::string TyxProfileProvider::CurrentLocale() {
  VekAppRuntimeConfig* app = VekLibFactory::GetInstance()->GetAppRuntimeConfig();
  return app != nullptr && !app->locale.empty() ? app->locale : "en_US";
}

std::string TyxProfileProvider::SignInWorkflowJson() {
  VekLibFactory* context = VekLibFactory::GetInstance();
  const VekRuntimeConfig* runtime = context->GetRuntimeConfig();
  if (runtime == nullptr) return "";
  const std::string redirect = runtime->GetRedirectOrigin() + "/";
  const std::string entry = runtime->GetTyxHost() + context->CreateEndpointConfig()->GetTyxAuthorizePath() +
                            "?client_id=" + Encode(runtime->GetClientId()) + "&response_type=device" +
                            "&device_id=" + Encode(context->GetIdentifierForTyxInteraction(true)) +
                            "&locale=" + Encode(CurrentLocale()) + "&redirect_uri=" + Encode(redirect);
  std::string instance;
  OSUtils::GenerateUuid(instance);
  auto size = [] { return std::make_unique<WorkflowDimensions>(800, 600); };
  // After the page the embedded browser stores the sign-in and closes: a follow-up without a page.
  auto after = std::make_shared<WorkflowEntity>(kSignInWorkflowType, "1", instance, "signin_complete", "", "",
                                                redirect, false, ABORT, nullptr, "", size(), size(), size(),
                                                nullptr);
  WorkflowEntity workflow(kSignInWorkflowType, "1", instance, "signin", entry, "", redirect, false, ABORT, nullptr,
                          "", size(), size(), size(), after);
  std::string json;
  if (!workflow.ToJsonString(json)) return "";
  return json;
}

std::optional<VekProfileAnswer> TyxProfileProvider::GetCachedProfile() {
  std::unique_ptr<IUserPrincipalMgr> principals = VekLibFactory::GetInstance()->CreateUserPrincipalManager();
  std::string kept;
  if (!principals || principals->GetUserProfileInfo(kept) != 0) return std::nullopt;
  Json::Value root;
  const bool read = ParseObject(kept, root) && root["userProfile"].isString() && root["locale"].isString();
  Wipe(kept);
  if (!read) return std::nullopt;
  // A kept profile is served only for the user it was kept for: one of another user than the
  // principal's (or without a user) is dropped.
  int principalStatus = 0;
  std::unique_ptr<UserPrincipalEntity> principal = principals->GetUserPrincipal(principalStatus);
  const bool owned =
      principalStatus == 0 && principal && IsPrincipalsProfile(root["userProfile"].asString(), *principal);
  if (!owned) {
    principals->RemoveUserProfileInfo();
    VekLog(kLogWarn, kTag, "", "%s: the kept profile is not the signed-in user's; it was dropped", "GetCachedProfile");
    return std::nullopt;
  }
  // A profile kept under another locale is still shown, but the application is told to ask again.
  const int status = root["locale"].asString() == CurrentLocale() ? 0 : 406;
  return Answer(status, "", root["userProfile"].asString(), kInitial);
}

std::optional<VekProfileAnswer> TyxProfileProvider::GetLatestProfile(std::unique_ptr<WorkflowResult> workflowResult,
                                                                     int sequenceFlag, GetProfileType type) {
  VekLibFactory* context = VekLibFactory::GetInstance();
  VekCommonLib* lib = VekCommonLib::GetInstance();
  const bool afterResult = workflowResult != nullptr;
  if (workflowResult) {
    const std::string& response = workflowResult->GetResponse();
    if (IsSignOutResult(response)) return Answer(0, "", "{}", kSignOut);
    // A finished sign-in page hands its device token over: stored unless it is the stored one already.
    std::string offered = HttpUtils::GetQueryParameterValue(response, "device_token");
    if (!offered.empty()) {
      int status = 0;
      std::unique_ptr<UserPrincipalEntity> stored = context->CreateUserPrincipalManager()->GetUserPrincipal(status);
      if (!stored || stored->GetDeviceToken() != offered) lib->ProcessAuthorizationResult(*workflowResult);
    }
    Wipe(offered);
  }

  // Noted before the principal is read: a sign-out or another sign-in from here on wins over this request.
  const uint64_t generation = lib->SignInGeneration();
  std::unique_ptr<IUserPrincipalMgr> principals = context->CreateUserPrincipalManager();
  if (!principals) return std::nullopt;
  int principalStatus = 0;
  std::unique_ptr<UserPrincipalEntity> principal = principals->GetUserPrincipal(principalStatus);
  if (principalStatus == 6 || (principalStatus == 0 && (!principal || principal->GetDeviceToken().empty()))) {
    return SignInAnswer();
  }
  if (principalStatus != 0) {
    return Answer(VekCommonLib::PrincipalReadStatus(principalStatus), "", "", kUndefined);
  }

  APIStatusResult<GetTyxAccessTokenApiResult> token = lib->TyxAccessToken(false, false);
  const int tokenStatus = token.status.value();
  std::string tokenAnswer = token.result ? token.result->accessTokenResponse : std::string();
  if (token.result) Wipe(token.result->accessTokenResponse);
  std::unique_ptr<IdentityMgtSystemConnector> connector = context->CreateTyxConnector("", "", "");
  TyxTokenResponse record;
  if (!tokenAnswer.empty()) connector->ParseTyxFetchAccessTokenResponse(tokenAnswer, record);
  Wipe(tokenAnswer);

  if (tokenStatus == 317) {
    std::string workflow;
    if (connector->CreateJumpUrlWorkflow(record.jump, record.redirectUri, workflow) != 0) workflow.clear();
    return Answer(401, workflow, "", kProvisional);
  }
  // The identity service no longer takes the device token: the user signs in again.
  if (tokenStatus == 220 || tokenStatus == 303) return SignInAnswer();
  if (tokenStatus != 0) return Answer(tokenStatus, "", "", kUndefined);
  if (record.accessToken.empty()) return Answer(214, "", "", kUndefined);

  std::string profile;
  int code = connector->FetchProfile(record.accessToken, profile, type == kProfileRefresh);
  // An answer that is not the principal's profile (empty, a page, another user's) is no answer: it is
  // neither handed out nor kept over the profile kept before, and the connector does not serve it again.
  if (code == 0 && !IsPrincipalsProfile(profile, *principal)) {
    if (!profile.empty()) {
      VekLog(kLogWarn, kTag, "", "%s: the profile answer is not the signed-in user's", "GetLatestProfile");
    }
    RemoveTyxProfileFromMap(record.accessToken);
    Wipe(profile);
    code = 42;
  }
  Wipe(record.accessToken);
  Wipe(record.refreshToken);
  if (code != 0) return Answer(static_cast<int>(VekCommonLib::ToVekStatusCode(code)), "", "", kUndefined);

  const int responseType = sequenceFlag == 0 ? kInitial : afterResult ? kSignIn : kUpdate;
  // The profile is kept and the principal set only while the principal read above is still the signed-in
  // one: a sign-out (or a sign-in) while the request was out is not undone by it.
  const bool committed = lib->CommitInSignInGeneration(generation, [&] {
    int storedStatus = 0;
    std::unique_ptr<UserPrincipalEntity> stored = principals->GetUserPrincipal(storedStatus);
    if (storedStatus != 0 || !stored || stored->GetDeviceToken() != principal->GetDeviceToken()) return false;
    Json::Value kept(Json::objectValue);
    kept["locale"] = CurrentLocale();
    kept["userProfile"] = profile;
    std::string keptText = Compact(kept);
    if (principals->SaveUserProfileInfo(keptText, context->GetIdentifierForTyxInteraction(false)) != 0) {
      VekLog(kLogWarn, kTag, "", "%s: the profile could not be kept", "GetLatestProfile");
    }
    Wipe(keptText);
    context->GetInMemoryStorage()->SetPrincipal(principal->GetDeviceToken());
    return true;
  });
  if (!committed) {
    VekLog(kLogInfo, kTag, "", "%s: the user signed out while the profile was requested", "GetLatestProfile");
    Wipe(profile);
    return SignInAnswer();
  }
  return Answer(0, "", profile, responseType);
}

}  // namespace zubro::vek::internal
