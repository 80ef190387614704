#pragma once
// Codes of the locally stored sign-in workflow pages (network, server, storage and proxy problems),
// carried as error codes of their own category whose texts are the page names; and the controller's
// light reader of a workflow JSON text.
#include <string>
#include <system_error>

namespace Json {
class Value;
}

namespace zubro::vekcontroller {

enum class WorkflowCode : int {
  BROWSER_NAV_ERROR = 0,
  SERVER_ERROR = 1,
  SERVER_ERROR_RESIDUAL = 2,
  DATA_ERROR = 3,
  STORAGE_ERROR = 4,
  GENERIC_ERROR = 5,
  MACHINE_OFFLINE = 6,
  MACHINE_OFFLINE_RESIDUAL = 7,
  PROXY_AUTH_REQUIRED_SYSTEM_PREF = 24,
  PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL = 25,
  TYX_RESILIENCE_SIGNIN = 27,
};

class WorkflowCodeCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  // The page name of the value; "UNSUPPORTED" for any other value.
  std::string message(int value) const override;
};

const WorkflowCodeCategory& GetWorkflowCodeCategory();
std::error_code make_error_code(WorkflowCode code);
std::error_code make_error_code(int code);

// What the controller looks at of a workflow it has shown.
struct WorkflowSummary {
  std::string type;
  std::string version;
  std::string id;
  std::string instanceId;
  std::string entryUrl;
  std::string interceptUrl;
  bool chainedWorkflow = false;
};

// 0 when the text is a JSON object with at least one member and no member reports an error, else 1.
// Every member is visited; the record keeps what was read, also on failure. Members are taken only
// when their JSON type fits (no conversions).
int ParseWorkflowSummary(WorkflowSummary& record, const std::string& text);
// False only for an "error" member holding a non-empty string (stored in `error`).
bool ReadWorkflowSummaryMember(WorkflowSummary& record, const Json::Value& value, const std::string& name,
                               std::string& error);

}  // namespace zubro::vekcontroller

namespace std {
template <>
struct is_error_code_enum<zubro::vekcontroller::WorkflowCode> : true_type {};
}  // namespace std
