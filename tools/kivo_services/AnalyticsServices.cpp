// Analytics intake:
//   POST /hsmessaging/rest[?env=...]  the ZAD event service: an XML "eventList" with one event;
//                                     answers <EventListAck><EventAck eventGuid="..."/></EventListAck>
//                                     with the posted event's GUID (the scenario's eventAck changes it).
//   POST /ingest/?api_key=K           the ingest service: a JSON object with an "events" array; the
//                                     key must be given both as "api_key" and as "x-api-key".
//   POST /ingest                      the sign-in library's intake: a JSON object with an "events"
//                                     array and an "X-Api-Key" header; refusals carry
//                                     {"error-response":{"message":...}}. Scenario rules on "/ingest"
//                                     give other answers (a 400 body, 500, a stall).
#include <json/reader.h>
#include <json/value.h>

#include <memory>

#include "Services.h"

namespace kivo::services {

namespace {

// The text of the first <eventGuid> element of the posted event; empty when there is none.
std::string PostedGuid(const std::string& body) {
  const std::string open = "<eventGuid>", close = "</eventGuid>";
  const size_t start = body.find(open);
  if (start == std::string::npos) return {};
  const size_t end = body.find(close, start + open.size());
  if (end == std::string::npos) return {};
  return body.substr(start + open.size(), end - start - open.size());
}

// A GUID text is echoed only when it is made of GUID characters.
bool IsGuidText(const std::string& text) {
  return !text.empty() && text.size() <= 64 &&
         text.find_first_not_of("0123456789abcdefABCDEF-{}") == std::string::npos;
}

void AnswerEvent(const httplib::Request& request, Context& context, Reply& reply) {
  if (request.method != "POST") return reply.text(405, "POST an event list\n");
  const std::string guid = PostedGuid(request.body);
  if (request.body.find("<eventList>") == std::string::npos || !IsGuidText(guid))
    return reply.text(400, "no event list with an event GUID\n");
  const std::string mode = context.eventAck();
  if (mode == "none") return reply.text(200, "", "text/xml");
  if (mode == "malformed") return reply.text(200, "<EventListAck><EventAck eventGuid=\"" + guid, "text/xml");
  std::string acknowledged = guid;
  if (mode == "wrong") acknowledged = "00000000-0000-4000-8000-000000000000";
  std::string ack = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EventListAck><EventAck eventGuid=\"" +
                    acknowledged + "\"/>";
  if (mode == "huge") ack += "<Padding>" + std::string(4 * 1024 * 1024, 'x') + "</Padding>";
  ack += "</EventListAck>\n";
  reply.text(200, ack, "text/xml");
}

void AnswerIngest(const httplib::Request& request, Reply& reply) {
  if (request.method != "POST") return reply.text(405, "POST events\n");
  const std::string key = request.has_param("api_key") ? request.get_param_value("api_key") : "";
  if (key.empty() || request.get_header_value("x-api-key") != key) return reply.text(403, "api key refused\n");
  Json::Value root;
  if (!ParseJsonObject(request.body, root) || !root["events"].isArray())
    return reply.text(400, "no events array\n");
  reply.text(200, "{\"accepted\":" + std::to_string(root["events"].size()) + "}\n", "application/json");
}

void AnswerLibraryIngest(const httplib::Request& request, Reply& reply) {
  auto refuse = [&reply](int status, const std::string& message) {
    reply.text(status, "{\"error-response\":{\"message\":\"" + message + "\"}}\n", "application/json");
  };
  if (request.method != "POST") return refuse(405, "POST events");
  if (request.get_header_value("X-Api-Key").empty()) return refuse(403, "api key missing");
  Json::Value root;
  if (!ParseJsonObject(request.body, root) || !root["events"].isArray())
    return refuse(400, "no events array");
  reply.text(200, "{\"accepted\":" + std::to_string(root["events"].size()) + "}\n", "application/json");
}

}  // namespace

bool HandleAnalyticsServices(const httplib::Request& request, const std::string& path, Context& context,
                             Reply& reply) {
  if (path == "/hsmessaging/rest") {
    AnswerEvent(request, context, reply);
    return true;
  }
  if (path == "/ingest/") {
    AnswerIngest(request, reply);
    return true;
  }
  if (path == "/ingest") {
    AnswerLibraryIngest(request, reply);
    return true;
  }
  return false;
}

}  // namespace kivo::services
