#pragma once
// The locally stored workflow pages the controller hands to the application for statuses that need the
// user (network, proxy, machine offline, ...), and the pure steps of handing a workflow over: which page
// a status gets, whether a request is shown the same page again, the page JSON, and what becomes of a
// workflow text before it is attached to a request.
//
// These are the parts of the controller's GenerateLSW, NotifyWorkflowBeforeData and NotifyWorkflow that
// need no controller state; the controller holds its locks, reads its state and calls them.
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "signin/controller/WorkflowCode.h"

namespace zubro::vek {
class WorkflowEntity;
}

namespace zubro::vekcontroller {

constexpr const char* kLocallyStoredWorkflowType = "LOCALLY_STORED_WORKFLOW";
constexpr const char* kSpinnerWorkflowType = "EMBEDDED_BROWSER_SPINNER_WORKFLOW";
constexpr const char* kSystemBrowserWorkflowType = "SYSTEM_BROWSER_WORKFLOW";
// Every page carries this instance id, unreplaced: the workflow map's entry for it always names the
// request that was shown a page last.
constexpr const char* kLocalPageInstanceId = "<guid>";

// The in-memory profile can be worked with: a profile answer was already handled (sequence 1) or the
// in-memory status is success (value 0 of the library's status category).
bool IsInMemoryProfileUsable(int profileSequence, const std::error_code& inMemoryStatus);

// The page of a library status: 102 → 1 or, usable, 2; 103 → 24 or, usable, 25; 325 → 27; 403 → 6;
// 503 → 0. Any other status (0 included, and any status of another category) has no page.
std::optional<WorkflowCode> LocalPageForStatus(const std::error_code& status, bool profileUsable);

// Whether `pageName` is shown again: the request's newest workflow has that id; or, when the newest is a
// spinner workflow of a profile request (api 0) holding three or more workflows, the one before it has.
bool IsLocalPageShownAgain(const std::string& pageName, const std::vector<std::string>& workflows, int api);

// "?workflow=<name>&locale=<locale or en_US>&application=<appName>&email=&organization=" and, when shown
// again, "&again=true". Values are written as they are: the page loader encodes them. The e-mail and
// organisation are left empty, so only the checked locale and the application's name reach the query.
std::string BuildLocalPageQuery(WorkflowCode page, const std::string& appLocale, const std::string& appName,
                                bool again);

// The page as one JSON object on one line, members in this order: chainedWorkflow, entryResourceId,
// entryQueryString, id, instanceId, interceptUrl, type, version, workflowIdCode; written as
// "{" name " : " value ", " ... "}". Every text is quoted by the JSON library, so quotes, backslashes and
// control characters in the query or the intercept URL stay inside their values.
std::string BuildLocalPageJson(WorkflowCode page, const std::string& query, const std::string& interceptUrl);

// The installer's intercept URL of the pages (deployment setting, default an https address with path "/").
std::string LocalPageInterceptUrl();

struct LocalPage {
  WorkflowCode code;
  bool again;
  std::string json;
};

// GenerateLSW without the lock and the log line: the page of `status`, shown-again test against the
// request's workflows (oldest first) and the page JSON. Nothing for a status without page.
std::optional<LocalPage> GenerateLocalPage(const std::error_code& status, bool profileUsable,
                                           const std::vector<std::string>& requestWorkflows, int api,
                                           const std::string& appLocale, const std::string& appName);

// Where NotifyWorkflowBeforeData sends a workflow: to the workflow callback (headed application), or,
// headless, to both data-ready callbacks of a profile request (result type 1), or to the request's own
// data-ready callback only.
enum class BeforeDataRoute { Workflow, ProfileData, OwnData };
BeforeDataRoute RouteWorkflowBeforeData(bool hasWorkflowCallback, int resultType);

// What NotifyWorkflow attaches to a request (its steps 4 to 6 and 9).
struct PreparedWorkflow {
  bool deliver = false;      // false: unparsable without a spinner up; dropped, no callback
  std::string text;          // the text to attach and hand over (empty: takes a spinner down)
  std::string instanceId;    // for the workflow map; empty when the text did not parse
  bool countsAsOpen = false; // raises the open-workflow count
};
// Parses `workflow`. Unparsable: logged and dropped, or, with a spinner up, replaced by the empty text.
// Parsed with an initial authentication and appMode not 1: `updateWithJumpUrl` rewrites it and the text
// becomes the rewritten workflow's JSON. A parsed workflow counts as open when no spinner is up and its
// type is not the system browser's.
PreparedWorkflow PrepareWorkflowForNotify(const std::string& workflow, bool spinnerUp, int appMode,
                                          const std::function<void(vek::WorkflowEntity&)>& updateWithJumpUrl);

// At most 80 characters of a workflow for a log line, taken after redaction.
std::string WorkflowLogExcerpt(const std::string& workflow);

}  // namespace zubro::vekcontroller
