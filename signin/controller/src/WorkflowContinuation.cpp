/*
 * Decides how a workflow goes on after its response, and builds the jump URL that replaces its
 * entry URL. PlanContinuation combines the API number with markers found in the response text.
 * UpdateWorkflowWithJumpUrl asks a maker function for the URL; MakeJumpUrlMaker supplies one that
 * runs CreateJumpUrl over a set of token sources. Failures on that path come back as an empty
 * string, so the caller can fall back to another URL.
 */
#include "signin/controller/WorkflowContinuation.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>

#include "signin/controller/AccessTokens.h"
#include "signin/foundation/logging/LogRedaction.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/services/VekStatusCode.h"
#include "signin/services/WorkflowEntity.h"
#include "platform/LogRedaction.h"

namespace zubro::vekcontroller {

namespace {

using vek::internal::kLogError;
using vek::internal::kLogInfo;
using vek::internal::RedactLogText;
using vek::internal::VekLog;

constexpr const char* kComponent = "VekController";

// The category is compared too, because the same number in another category means something else.
bool IsVekValue(const std::error_code& status, int value) {
  return status.category() == vek::GetVekStatusCodeCategory() && status.value() == value;
}

// The continue-token answer's jump URL when the call succeeded with an answer.
std::string JumpFrom(const vek::APIStatusResult<vek::GetTyxContinueTokenApiResult>& answer) {
  if (!IsVekValue(answer.status, 0) || !answer.result || answer.result->continueTokenResponse.empty()) return {};
  return ParseJumpUrl(answer.result->continueTokenResponse);
}

}  // namespace

// A plain text search, not a parse of the query. If both markers occur, the one for true wins.
ContinuationDecision DecideContinuation(const std::string& response) {
  if (response.find("retry_request=true") != std::string::npos) return ContinuationDecision::Retry;
  if (response.find("retry_request=false") != std::string::npos) return ContinuationDecision::Finish;
  return ContinuationDecision::Continue;
}

ContinuationPlan PlanContinuation(int api, const std::string& response) {
  ContinuationPlan plan;
  plan.decision = DecideContinuation(response);
  switch (api) {
    case 0:
    case 1:
    case 12:
      plan.controllerCallback = true;
      // A retry or finish marker rules this out: for API 0, a response with both "signout" and
      // "retry_request=true" gives Retry and no mocked sign-out.
      plan.mockedSignout =
          plan.decision == ContinuationDecision::Continue && response.find("signout") != std::string::npos;
      break;
    case 7:
      // Overrides what the response text gave, even a retry marker.
      plan.decision = ContinuationDecision::Finish;  // an asynchronous authorisation never runs again
      break;
    default:
      break;
  }
  return plan;
}

vek::WorkflowResult ContinuationWorkCopy(const ContinuationPlan& plan, const vek::WorkflowResult& result,
                                         const vek::WorkflowResult& mockedSignout) {
  return plan.mockedSignout ? mockedSignout : result;
}

// Any one of the three values is enough, but only in the library's own status category.
bool NeedsDeviceTokenCheck(const std::error_code& principalStatus) {
  return IsVekValue(principalStatus, 242) || IsVekValue(principalStatus, 218) || IsVekValue(principalStatus, 237);
}

// Returns an empty string for empty input, a failed parse, a missing "jump" and a raised exception
// alike, so callers need only one test.
std::string ParseJumpUrl(const std::string& json) {
  if (json.empty()) return {};
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) {
      VekLog(kLogError, kComponent, "", "%s: Parsing jump url was unsuccessful : %s", "ParseJumpUrl",
             RedactLogText(errors).c_str());
      return {};
    }
    // A root that is no object, or a "jump" that is no text, raises here.
    return root.get("jump", Json::Value("")).asString();
  } catch (const std::exception& e) {
    VekLog(kLogError, kComponent, "", "%s: Exception occured in parsing jump url : %s", "ParseJumpUrl",
           RedactLogText(e.what()).c_str());
    return {};
  }
}

// Tries the cached access token first and a newly fetched one second. Sources that are not set are
// skipped, and an empty result means that no attempt gave a URL.
std::string CreateJumpUrl(const std::string& clientId, const std::string& target, const std::string& scope,
                          const std::string& responseType, const JumpUrlSource& source) {
  std::string jump;
  try {
    if (source.cachedAccessToken && source.continueToken) {
      const auto cached = source.cachedAccessToken();
      if (IsVekValue(cached.first, 0) && !cached.second.empty()) {
        jump = JumpFrom(source.continueToken(cached.second, clientId, target, scope, responseType, false));
      }
    }
    // Tests the URL and not the token, so the second attempt also runs when a cached token was
    // there but brought no jump URL.
    if (jump.empty() && source.accessToken && source.continueToken) {
      // Forces a fetch, so that the cached token that has just failed is not simply handed back.
      const auto fresh = source.accessToken(true, false);
      if (IsVekValue(fresh.status, 0) && fresh.result && !fresh.result->accessTokenResponse.empty()) {
        // The fetched answer still has to be parsed for its token, whereas the cached source
        // delivers the token itself.
        const std::string token = ParseAccessToken(fresh.result->accessTokenResponse);
        if (!token.empty()) {
          jump = JumpFrom(source.continueToken(token, clientId, target, scope, responseType, false));
        }
      }
    }
  } catch (const std::exception&) {
    // The try block spans both attempts, so an exception in the first also gives up the second.
    return {};  // the library logs its own failures
  }
  return jump;
}

void UpdateWorkflowWithJumpUrl(vek::WorkflowEntity& workflow, const JumpUrlMaker& createJumpUrl) {
  const std::string entryUrl = workflow.GetEntryUrl();
  const vek::InitialAuth* auth = workflow.GetInitialAuth();
  // Copied out as strings, because the workflow's auth object is reset at the end. Without one,
  // both values are empty.
  const std::string clientId = auth ? auth->GetClientId() : std::string();
  const std::string scope = auth ? auth->GetScope() : std::string();
  std::string target;
  // Encoded because the entry URL travels as the redirect target inside another request.
  vek::internal::QueryStringUtils::UrlEncodeString(entryUrl, target);
  const std::string jump = createJumpUrl ? createJumpUrl(clientId, target, scope, "token") : std::string();
  if (!jump.empty()) {
    workflow.SetEntryUrl(jump);
  } else {
    VekLog(kLogError, kComponent, "", "%s: Error creating jump url for entry URL: %s, client Id: %s, scope: %s",
           "UpdateWorkflowWithJumpUrl", kivo::platform::UrlForLog(entryUrl).c_str(), RedactLogText(clientId).c_str(),
           RedactLogText(scope).c_str());
    const std::string unauthenticated = workflow.GetUnauthenticatedEntryUrl();
    // With neither a jump URL nor an unauthenticated one, the workflow keeps the entry URL it came
    // with.
    if (!unauthenticated.empty()) {
      VekLog(kLogInfo, kComponent, "", "%s: Using unauth entry url: %s", "UpdateWorkflowWithJumpUrl",
             kivo::platform::UrlForLog(unauthenticated).c_str());
      workflow.SetEntryUrl(unauthenticated);
    }
  }
  // Done whichever URL was chosen, so the workflow goes on without its initial auth.
  workflow.SetInitialAuth(nullptr);
}

JumpUrlMaker MakeJumpUrlMaker(JumpUrlSource source) {
  // The returned function owns the sources, so it stays usable after the caller's copy is gone.
  return [source = std::move(source)](const std::string& clientId, const std::string& target, const std::string& scope,
                                      const std::string& responseType) {
    return CreateJumpUrl(clientId, target, scope, responseType, source);
  };
}

bool ShouldSendWorkflowIngest(bool profileUsable, int resultType) { return !profileUsable && resultType == 1; }

}  // namespace zubro::vekcontroller
