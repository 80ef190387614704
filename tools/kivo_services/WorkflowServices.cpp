// The sign-in workflow service group: POST "/v1/workflow/manage_account",
// "/v1/workflow/error_notification", "/v1/workflow/auth/alternate_user" and "/workflow/adhoc/v1"
// answer a workflow (JSON) naming the page of the request's kind; every answer, failures included,
// carries "x-request-id". A test switches the failure with POST /_control/workflow
// {"scenario": S}, S one of "" (answer every request), "401-once", "401-twice" (the first one or two
// requests are refused with 401, later ones answered), "204", "400", "404", "407", "500" (every
// request gets that status).
#include <json/reader.h>
#include <json/writer.h>

#include <map>

#include "Services.h"

namespace kivo::services {

namespace {

struct WorkflowState {
  std::mutex mutex;
  std::string scenario;
  uint64_t refused = 0;  // 401 answers given under "401-once" / "401-twice"
  uint64_t counter = 0;
};

WorkflowState& State() {
  static WorkflowState state;
  return state;
}

const std::map<std::string, std::string>& Kinds() {
  static const std::map<std::string, std::string> kinds = {
      {"/v1/workflow/manage_account", "manage_account"},
      {"/v1/workflow/error_notification", "error_notification"},
      {"/v1/workflow/auth/alternate_user", "alternate_user"},
      {"/workflow/adhoc/v1", "adhoc"},
  };
  return kinds;
}

void Control(const httplib::Request& request, WorkflowState& state, Reply& reply) {
  static const std::map<std::string, int> known = {{"", 0},      {"401-once", 0}, {"401-twice", 0}, {"204", 204},
                                                   {"400", 400}, {"404", 404},    {"407", 407},     {"500", 500}};
  Json::Value doc;
  if (!ParseJsonObject(request.body, doc) || !doc["scenario"].isString() || known.count(doc["scenario"].asString()) == 0) {
    return reply.text(400, "expected {\"scenario\": \"\"|\"401-once\"|\"401-twice\"|\"204\"|\"400\"|\"404\"|\"407\"|\"500\"}\n");
  }
  state.scenario = doc["scenario"].asString();
  state.refused = 0;
  reply.text(200, "workflow scenario set\n");
}

std::string Workflow(const httplib::Request& request, const std::string& kind, uint64_t n) {
  const std::string origin = "https://" + request.get_header_value("Host");
  Json::Value wf(Json::objectValue);
  wf["type"] = "EMBEDDED_BROWSER_AUTH_WORKFLOW";
  wf["version"] = "1";
  wf["instanceId"] = "wf-" + std::to_string(n);
  wf["entryUrl"] = origin + "/workflow/page/" + kind;
  wf["interceptUrl"] = origin + "/workflow/done/";
  wf["chainedWorkflow"] = false;
  wf["onAbort"] = "ABORT";
  Json::Value size(Json::objectValue);
  size["width"] = 800;
  size["height"] = 600;
  wf["initialDimensions"] = size;
  Json::StreamWriterBuilder writer;
  return Json::writeString(writer, wf);
}

}  // namespace

bool HandleWorkflowServices(const httplib::Request& request, const std::string& path, Context&, Reply& reply) {
  WorkflowState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (path == "/_control/workflow") {
    if (request.method != "POST") reply.text(405, "POST a scenario\n");
    else Control(request, state, reply);
    return true;
  }
  const auto kind = Kinds().find(path);
  if (kind == Kinds().end()) return false;
  const uint64_t n = ++state.counter;
  reply.headers.emplace_back("x-request-id", "kivo-wf-" + std::to_string(n));
  if (request.method != "POST") return reply.text(405, "POST a workflow request\n"), true;
  const std::string& s = state.scenario;
  if ((s == "401-once" && state.refused < 1) || (s == "401-twice" && state.refused < 2)) {
    ++state.refused;
    return reply.text(401, "{\"error\":\"unauthorized\"}", "application/json"), true;
  }
  if (s == "204") return reply.text(204, ""), true;
  if (s == "400" || s == "404" || s == "407" || s == "500")
    return reply.text(std::stoi(s), "{\"error\":\"scenario " + s + "\"}", "application/json"), true;
  reply.text(200, Workflow(request, kind->second, n), "application/json");
  return true;
}

}  // namespace kivo::services
