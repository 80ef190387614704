/*
 * Gives workflow codes a standard error category and reads a workflow summary from JSON text.
 * make_error_code ties a number to the category, whose message method turns it into a fixed name.
 * ParseWorkflowSummary parses the text and hands each member to ReadWorkflowSummaryMember, which
 * sorts it by JSON type and then by name.
 */
#include "signin/controller/WorkflowCode.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>

namespace zubro::vekcontroller {

const char* WorkflowCodeCategory::name() const noexcept { return "WorkflowCode"; }

std::string WorkflowCodeCategory::message(int value) const {
  switch (value) {
    case 0: return "BROWSER_NAV_ERROR";
    case 1: return "SERVER_ERROR";
    case 2: return "SERVER_ERROR_RESIDUAL";
    case 3: return "DATA_ERROR";
    case 4: return "STORAGE_ERROR";
    case 5: return "GENERIC_ERROR";
    case 6: return "MACHINE_OFFLINE";
    case 7: return "MACHINE_OFFLINE_RESIDUAL";
    case 24: return "PROXY_AUTH_REQUIRED_SYSTEM_PREF";
    case 25: return "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL";
    case 27: return "TYX_RESILIENCE_SIGNIN";
    // Numbers without a name of their own, such as 8 to 23 and 26, end here.
    default: return "UNSUPPORTED";
  }
}

const WorkflowCodeCategory& GetWorkflowCodeCategory() {
  // A single object, because std::error_code compares categories by address.
  static const WorkflowCodeCategory category;
  return category;
}

std::error_code make_error_code(WorkflowCode code) { return make_error_code(static_cast<int>(code)); }
std::error_code make_error_code(int code) { return std::error_code(code, GetWorkflowCodeCategory()); }

// False only for an "error" member with non-empty text. Unknown names, and known names with an
// unexpected type, are passed over without failing.
bool ReadWorkflowSummaryMember(WorkflowSummary& record, const Json::Value& value, const std::string& name,
                               std::string& error) {
  switch (value.type()) {
    case Json::booleanValue:
      if (name == "chainedWorkflow") record.chainedWorkflow = value.asBool();
      return true;
    case Json::stringValue: {
      const std::string text = value.asString();
      if (name == "error") {
        if (text.empty()) return true;
        error = text;
        return false;
      }
      if (name == "type") record.type = text;
      else if (name == "id") record.id = text;
      else if (name == "entryUrl") record.entryUrl = text;
      else if (name == "interceptUrl") record.interceptUrl = text;
      else if (name == "instanceId") record.instanceId = text;
      else if (name == "version") record.version = text;
      return true;
    }
    case Json::intValue:  // the reader holds every whole number up to the largest signed 64-bit one so
      // A version may come as text or as a whole number and is kept as text: 3 becomes "3".
      if (name == "version") record.version = std::to_string(value.asInt64());
      return true;
    default:
      return true;
  }
}

// Returns 0 for success and 1 for failure. The record may be partly filled on failure, so callers
// should go by the result.
int ParseWorkflowSummary(WorkflowSummary& record, const std::string& text) {
  if (text.empty()) return 1;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    // The reader raises on a document nested deeper than its stack limit.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return 1;
  } catch (const std::exception&) {
    return 1;
  }
  // An empty object is refused as well, since it would fill in nothing.
  if (!root.isObject() || root.empty()) return 1;
  bool failed = false;
  for (const std::string& name : root.getMemberNames()) {
    std::string error;
    // The loop goes on after an error member, so the other members are still read.
    if (!ReadWorkflowSummaryMember(record, root[name], name, error)) failed = true;
  }
  return failed ? 1 : 0;
}

}  // namespace zubro::vekcontroller
