/*
 * Works out what to do with sign-in answers without keeping state or carrying anything out. It
 * reads the access token from a JSON answer, turns a status and two flags into an ordered list of
 * steps, and picks which party receives a workflow callback. It also wraps a synchronous
 * authorization call, so that a missing processor and a failed one both come back as a status and
 * are logged.
 */
#include "signin/controller/AccessTokens.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>

#include "signin/foundation/logging/VekLog.h"
#include "signin/services/VekStatusCode.h"
#include "signin/services/WorkflowEntity.h"

namespace zubro::vekcontroller {

namespace {

// The category is compared too, so an equal number from another error category, such as errno 103,
// does not match.
bool IsVekValue(const std::error_code& status, int value) {
  return status.category() == vek::GetVekStatusCodeCategory() && status.value() == value;
}

}  // namespace

std::string ParseAccessToken(const std::string& json) {
  if (json.empty()) return {};
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // Malformed text makes parse return false, but jsoncpp can also throw, for instance on too deep
  // nesting. Both end as an empty token.
  try {
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) return {};
    if (!root.isObject()) return {};
    const Json::Value& token = root["access_token"];
    return token.isString() ? token.asString() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// With status 220, no text and the spinner up, the plan is TakeSpinnerDown, NotifyOwnData,
// ForceAuthCheck. With text it is ShowAnswerText, ForceAuthCheck, and the spinner gets no step.
std::vector<TyxStep> PlanTyxResult(const std::error_code& status, bool hasText, bool spinnerUp) {
  std::vector<TyxStep> steps;
  if (IsVekValue(status, 0)) {
    steps.push_back(TyxStep::NotifyOwnData);
    if (spinnerUp) steps.push_back(TyxStep::TakeSpinnerDown);
    return steps;
  }
  if (IsVekValue(status, 103)) {
    steps.push_back(TyxStep::ShowProxyPage);
    return steps;
  }
  if (hasText) {
    steps.push_back(TyxStep::ShowAnswerText);
  } else {
    if (spinnerUp) steps.push_back(TyxStep::TakeSpinnerDown);
    steps.push_back(TyxStep::NotifyOwnData);
  }
  if (IsVekValue(status, 220) || IsVekValue(status, 218)) steps.push_back(TyxStep::ForceAuthCheck);
  return steps;
}

CallbackOwner TyxWorkflowCallbackOwner(bool spinnerUp, bool requestHasWorkflowCallback) {
  if (spinnerUp) return CallbackOwner::Spinner;
  return requestHasWorkflowCallback ? CallbackOwner::Request : CallbackOwner::Controller;
}

// The preference is the reverse of the one above: the controller's callback wins here, and the
// request is the fallback.
CallbackOwner ProfileWorkflowCallbackOwner(bool spinnerUp, bool controllerHasWorkflowCallback) {
  if (spinnerUp) return CallbackOwner::Spinner;
  return controllerHasWorkflowCallback ? CallbackOwner::Controller : CallbackOwner::Request;
}

vek::APIStatusResult<vek::ProcessAuthResultApiResult> ProcessAuthorizationResultSync(
    const AuthorizationProcessor& process, const vek::WorkflowResult& result) {
  vek::APIStatusResult<vek::ProcessAuthResultApiResult> answer;
  if (process) answer = process(result);
  else answer.status = vek::make_error_code(vek::VekStatusCode::GenericFailure);
  if (!IsVekValue(answer.status, 0)) {
    vek::internal::VekLog(vek::internal::kLogError, "VekController", "", "%s: Failed Process Authorization(sync): %d",
                          "ProcessAuthorizationResultSync", answer.status.value());
  }
  return answer;
}

}  // namespace zubro::vekcontroller
