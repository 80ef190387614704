/*
 * Chooses a locally stored page for a status and writes it as workflow JSON, and, on a separate
 * path, readies a workflow text for notification. GenerateLocalPage drives the first path: the
 * status gives a page code, the request's earlier workflows tell whether that page is being
 * repeated, and both go into the query string that the JSON carries. PrepareWorkflowForNotify
 * parses its text and answers with what to deliver, if anything. No state is kept between calls.
 */
#include "signin/controller/WorkflowPages.h"

#include <json/value.h>
#include <json/writer.h>

#include "platform/DeploymentConfig.h"
#include "platform/LogRedaction.h"
#include "signin/foundation/logging/LogRedaction.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/services/VekStatusCode.h"
#include "signin/services/WorkflowEntity.h"

namespace zubro::vekcontroller {

namespace {

using vek::internal::kLogDebug;
using vek::internal::kLogError;
using vek::internal::RedactLogText;
using vek::internal::VekLog;

constexpr const char* kComponent = "VekController";

// Error categories compare by identity, so an equal number from another category, such as an errno
// of 103, is not taken for a Vek status.
bool IsVekStatus(const std::error_code& status) { return status.category() == vek::GetVekStatusCodeCategory(); }

// One JSON string as the JSON library writes it, quotes included; everything outside ASCII escaped, so
// that even bytes that are no UTF-8 leave a valid JSON text.
std::string Quoted(const std::string& text) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = false;
  return Json::writeString(builder, Json::Value(text));
}

std::string PageName(WorkflowCode code) { return GetWorkflowCodeCategory().message(static_cast<int>(code)); }

// The record holds what was read also when a member failed; only the id and the type are looked at.
WorkflowSummary SummaryOf(const std::string& text) {
  WorkflowSummary summary;
  ParseWorkflowSummary(summary, text);
  return summary;
}

}  // namespace

// A sequence of 1 is enough whatever the status; any other needs a Vek status of 0. A
// default-constructed error_code also has value 0, but in the system category, so it does not
// count.
bool IsInMemoryProfileUsable(int profileSequence, const std::error_code& inMemoryStatus) {
  return profileSequence == 1 || (IsVekStatus(inMemoryStatus) && inMemoryStatus.value() == 0);
}

// Only 102 and 103 look at the profile flag. No value means that the status has no local page, and
// GenerateLocalPage then builds nothing.
std::optional<WorkflowCode> LocalPageForStatus(const std::error_code& status, bool profileUsable) {
  if (!IsVekStatus(status)) return std::nullopt;
  switch (status.value()) {
    case 102: return profileUsable ? WorkflowCode::SERVER_ERROR_RESIDUAL : WorkflowCode::SERVER_ERROR;
    case 103:
      return profileUsable ? WorkflowCode::PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL
                           : WorkflowCode::PROXY_AUTH_REQUIRED_SYSTEM_PREF;
    case 325: return WorkflowCode::TYX_RESILIENCE_SIGNIN;
    case 403: return WorkflowCode::MACHINE_OFFLINE;
    case 503: return WorkflowCode::BROWSER_NAV_ERROR;
    default: return std::nullopt;
  }
}

bool IsLocalPageShownAgain(const std::string& pageName, const std::vector<std::string>& workflows, int api) {
  if (workflows.empty()) return false;
  const WorkflowSummary last = SummaryOf(workflows.back());
  if (last.id == pageName) return true;
  // A spinner on top hides the page before it: for api 0, [A, SERVER_ERROR, spinner] compares
  // SERVER_ERROR. With only [SERVER_ERROR, spinner] the size check fails and the answer is false.
  if (last.type == kSpinnerWorkflowType && api == 0 && workflows.size() >= 3) {
    return SummaryOf(workflows[workflows.size() - 2]).id == pageName;
  }
  return false;
}

// For SERVER_ERROR_RESIDUAL, an empty locale and an application kv, the result is
// ?workflow=SERVER_ERROR_RESIDUAL&locale=en_US&application=kv&email=&organization= and, on a
// repeat, &again=true at the end.
std::string BuildLocalPageQuery(WorkflowCode page, const std::string& appLocale, const std::string& appName,
                                bool again) {
  std::string query = "?workflow=" + PageName(page);
  query += "&locale=" + (appLocale.empty() ? std::string("en_US") : appLocale);
  query += "&application=" + appName;
  query += "&email=";
  query += "&organization=";
  if (again) query += "&again=true";
  return query;
}

std::string BuildLocalPageJson(WorkflowCode page, const std::string& query, const std::string& interceptUrl) {
  const int code = static_cast<int>(page);
  std::string json = "{";
  json += "\"chainedWorkflow\" : false, ";
  json += "\"entryResourceId\" : " + Quoted("") + ", ";
  json += "\"entryQueryString\" : " + Quoted(query) + ", ";
  json += "\"id\" : " + Quoted(PageName(page)) + ", ";
  json += "\"instanceId\" : " + Quoted(kLocalPageInstanceId) + ", ";
  json += "\"interceptUrl\" : " + Quoted(interceptUrl) + ", ";
  json += "\"type\" : " + Quoted(kLocallyStoredWorkflowType) + ", ";
  json += "\"version\" : 1, ";
  json += "\"workflowIdCode\" : " + std::to_string(code);
  json += "}";
  return json;
}

std::string LocalPageInterceptUrl() { return DeploymentConfig::Get(DeploymentConfig::kInstallerInterceptUrl); }

std::optional<LocalPage> GenerateLocalPage(const std::error_code& status, bool profileUsable,
                                           const std::vector<std::string>& requestWorkflows, int api,
                                           const std::string& appLocale, const std::string& appName) {
  const std::optional<WorkflowCode> code = LocalPageForStatus(status, profileUsable);
  if (!code) return std::nullopt;
  // The repeat flag has to be known before the JSON is built, because the query inside it carries
  // the flag; json therefore starts empty and is filled next.
  LocalPage page{*code, IsLocalPageShownAgain(PageName(*code), requestWorkflows, api), std::string()};
  page.json = BuildLocalPageJson(*code, BuildLocalPageQuery(*code, appLocale, appName, page.again),
                                 LocalPageInterceptUrl());
  return page;
}

BeforeDataRoute RouteWorkflowBeforeData(bool hasWorkflowCallback, int resultType) {
  if (hasWorkflowCallback) return BeforeDataRoute::Workflow;
  return resultType == 1 ? BeforeDataRoute::ProfileData : BeforeDataRoute::OwnData;
}

PreparedWorkflow PrepareWorkflowForNotify(const std::string& workflow, bool spinnerUp, int appMode,
                                          const std::function<void(vek::WorkflowEntity&)>& updateWithJumpUrl) {
  PreparedWorkflow prepared;
  bool ok = false;
  std::unique_ptr<vek::WorkflowEntity> entity;
  try {
    entity = vek::WorkflowEntity::FromJsonString(workflow, ok);
  } catch (const std::exception&) {
    ok = false;
  }
  // A throw, a false ok and a null entity are handled alike, so entity can be dereferenced below.
  if (!ok || !entity) {
    VekLog(kLogError, kComponent, "", "%s: Workflow could not be deserialised : %s", "NotifyWorkflow",
           RedactLogText(workflow).c_str());
    if (!spinnerUp) {
      VekLog(kLogDebug, kComponent, "", "%s:  Workflow could not be deserialised : Discard wf", "NotifyWorkflow");
      return prepared;
    }
    VekLog(kLogDebug, kComponent, "", "%s:  Workflow could not be deserialised : Bring down spinner",
           "NotifyWorkflow");
    // Delivered without setting text or instanceId: the notification itself is what brings the
    // spinner down.
    prepared.deliver = true;
    return prepared;
  }
  prepared.deliver = true;
  prepared.text = workflow;
  // The callback changes the entity, not the string, so the text has to be written anew. If that
  // fails, the text received is still delivered.
  if (appMode != 1 && entity->HasInitialAuth() && updateWithJumpUrl) {
    updateWithJumpUrl(*entity);
    std::string rewritten;
    if (entity->ToJsonString(rewritten)) prepared.text = rewritten;
  }
  prepared.instanceId = entity->GetInstanceId();
  prepared.countsAsOpen = !spinnerUp && entity->GetType() != kSystemBrowserWorkflowType;
  return prepared;
}

// The addresses it holds are written as every logged address is.
std::string WorkflowLogExcerpt(const std::string& workflow) {
  // Rewriting comes before the cut, since an address cut at 80 characters might no longer be
  // recognised as one.
  return kivo::platform::AddressesForLog(workflow).substr(0, 80);
}

}  // namespace zubro::vekcontroller
