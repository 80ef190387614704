// The log-collection service of the sign-in library:
//   POST /vlogs/v1                 takes one log file as the body; records its size, its Content-Type
//                                  and whether an "X-Api-Key" and a bearer token came; answers 204.
//   POST /_control/logcollection   {"scenario": S}: S one of "200", "201", "204", "413", "500" (every
//                                  upload gets that status) or "none" (no answer until the client gives
//                                  up or the server stops); "" is the default, 204. Clears the record.
//   GET  /_control/logcollection   the record: a JSON array of {"size", "contentType", "apiKey",
//                                  "bearer", "answer"}, one per upload, in arrival order ("answer" 0:
//                                  none given).
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <set>
#include <thread>

#include "Services.h"

namespace kivo::services {

namespace {

struct LogCollectionState {
  std::mutex mutex;
  std::string scenario;
  Json::Value uploads{Json::arrayValue};
};

LogCollectionState& State() {
  static LogCollectionState state;
  return state;
}

void Control(const httplib::Request& request, LogCollectionState& state, Reply& reply) {
  if (request.method == "GET") {
    Json::StreamWriterBuilder writer;
    return reply.text(200, Json::writeString(writer, state.uploads), "application/json");
  }
  if (request.method != "POST") return reply.text(405, "GET the record or POST a scenario\n");
  static const std::set<std::string> known = {"", "200", "201", "204", "413", "500", "none"};
  Json::Value doc;
  if (!ParseJsonObject(request.body, doc) || !doc["scenario"].isString() || known.count(doc["scenario"].asString()) == 0) {
    return reply.text(400, "expected {\"scenario\": \"\"|\"200\"|\"201\"|\"204\"|\"413\"|\"500\"|\"none\"}\n");
  }
  state.scenario = doc["scenario"].asString();
  state.uploads = Json::Value(Json::arrayValue);
  reply.text(200, "log collection scenario set\n");
}

bool HasBearerToken(const std::string& authorization) {
  return authorization.size() > 7 && authorization.compare(0, 7, "Bearer ") == 0;
}

}  // namespace

bool HandleLogCollectionServices(const httplib::Request& request, const std::string& path, Context& context,
                                 Reply& reply) {
  LogCollectionState& state = State();
  if (path == "/_control/logcollection") {
    std::lock_guard<std::mutex> lock(state.mutex);
    Control(request, state, reply);
    return true;
  }
  if (path != "/vlogs/v1") return false;
  if (request.method != "POST") return reply.text(405, "POST a log file\n"), true;
  std::string scenario;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    scenario = state.scenario;
    const int answer = scenario.empty() ? 204 : scenario == "none" ? 0 : std::stoi(scenario);
    Json::Value entry(Json::objectValue);
    entry["size"] = static_cast<Json::UInt64>(request.body.size());
    entry["contentType"] = request.get_header_value("Content-Type");
    entry["apiKey"] = request.has_header("X-Api-Key") && !request.get_header_value("X-Api-Key").empty();
    entry["bearer"] = HasBearerToken(request.get_header_value("Authorization"));
    entry["answer"] = answer;
    state.uploads.append(entry);
  }
  if (scenario == "none") {
    // No answer: hold the request until the server stops (at most ten minutes).
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < end && !(context.stopping != nullptr && context.stopping->load()))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return reply.text(503, "stopping\n"), true;
  }
  const int status = scenario.empty() ? 204 : std::stoi(scenario);
  reply.text(status, status == 204 ? "" : "{\"status\":" + std::to_string(status) + "}", "application/json");
  return true;
}

}  // namespace kivo::services
