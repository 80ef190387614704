/*
 * Turns event records into the text that is sent. Parameters gather in the shared params list; the
 * XML form then writes the record's own fields first and that list after them, while the JSON form
 * puts the list inside a "data" object. Building the JSON object is separate from wrapping it, so
 * one event can go alone or several can be collected in one array. Writing leaves the record
 * unchanged, so it can be repeated.
 */
#include "analytics/AnalyticsEvent.h"

#include <json/writer.h>

#include <cstring>
#include <memory>

#include "KivoUtils/XMLParser1.h"

namespace AnalyticsFramework {

bool AnalyticsEvent::toXMLString(std::string&) { return false; }
bool AnalyticsEvent::toJSONString(std::string&) { return false; }

bool AnalyticsEvent::setEventAttribute(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return false;
  // Erasing before appending keeps one entry per name and moves it to the end: a=1, b=2, then a=3
  // gives b=2, a=3. Stopping at the first match also avoids using the iterator that erase
  // invalidated.
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (it->first == name) {
      params.erase(it);
      break;
    }
  }
  params.emplace_back(name, value);
  return true;
}

bool AnalyticsEvent::IsEventParamPresent(const char* name) const {
  if (name == nullptr) return false;
  for (const auto& [n, v] : params)
    if (n == name) return !v.empty();
  return false;
}

namespace {

bool AddChild(KivoUtils::XMLParser1& xml, void* parent, const char* name, const std::string& value) {
  // An empty field is left out and counts as success, so optional fields don't fail the whole
  // event.
  return value.empty() || xml.addChildToNode(name, value, parent);
}

bool AddParam(KivoUtils::XMLParser1& xml, void* parent, const std::string& name, const std::string& value) {
  void* param = nullptr;
  // Unlike the fields, a parameter with an empty value still gets its element.
  return xml.addChildToNode("eventParam", value, parent, param) && xml.addAttributeToNode(param, "name", name);
}

}  // namespace

bool ETSEvent::toXMLString(std::string& out) {
  KivoUtils::XMLParser1 xml;
  void* root = nullptr;
  if (!xml.initWithXMLString("<HostedServicesEvent/>") || !xml.getRootNode(root) || root == nullptr) return false;
  const std::pair<const char*, const std::string*> fields[] = {
      {"eventGuid", &eventGuid}, {"eventDts", &eventDts},         {"eventCode", &eventCode},
      {"eventSubCode", &eventSubCode}, {"eventSource", &eventSource}, {"userGuid", &userGuid},
      {"eventReqActionCode", &eventReqActionCode}, {"userTID", &userTID}, {"blob", &blob}};
  for (const auto& [name, value] : fields)
    if (!AddChild(xml, root, name, *value)) return false;
  void* paramData = nullptr;
  if (!xml.addChildToNode("eventParamData", "", root, paramData) || paramData == nullptr) return false;
  for (const auto& [name, value] : params)
    if (!AddParam(xml, paramData, name, value)) return false;
  // These repeat the record's own fields as parameters, after the caller's, and are skipped when
  // empty.
  if (!eventGuid.empty() && !AddParam(xml, paramData, "event.guid", eventGuid)) return false;
  if (!eventDts.empty() && !AddParam(xml, paramData, "event.dts_end", eventDts)) return false;
  if (!userGuid.empty() && !AddParam(xml, paramData, "event.user_guid", userGuid)) return false;
  // Built aside, so a failure at any step leaves the caller's text untouched.
  std::string text;
  if (!xml.getXMLString(text)) return false;
  out = std::move(text);
  return true;
}

bool ClientAppDescriptor::toXMLString(std::string& out) const {
  KivoUtils::XMLParser1 xml;
  void* root = nullptr;
  if (!xml.initWithXMLString("<ClientAppDescriptor/>") || !xml.getRootNode(root) || root == nullptr) return false;
  if (!xml.addChildToNode("clientAppName", clientAppName, root) ||
      !xml.addChildToNode("clientAppVersion", clientAppVersion, root) ||
      !xml.addChildToNode("etsPrefix", etsPrefix, root))
    return false;
  std::string text;
  if (!xml.getXMLString(text)) return false;
  out = std::move(text);
  return true;
}

bool IngestEvent::addEventToEventsArray(Json::Value& events) {
  Json::Value event(Json::objectValue);
  event["time"] = time;
  event["project"] = project;
  event["environment"] = environment == 1 ? "STAGE" : "PROD";
  event["ingesttype"] = ingesttype;
  Json::Value data(Json::objectValue);
  data["event.guid"] = eventGuid;
  // An event is a single moment, so start and end are the same time.
  data["event.dts_start"] = time;
  data["event.dts_end"] = time;
  // Runs after the built-in members, so a parameter named "event.dts_end" replaces the value set
  // above.
  for (const auto& [name, value] : params) data[name] = value;
  event["data"] = std::move(data);
  events.append(std::move(event));
  return true;
}

bool IngestEvent::toJSONString(std::string& out) {
  Json::Value events(Json::arrayValue);
  addEventToEventsArray(events);
  Json::Value body(Json::objectValue);
  body["events"] = std::move(events);
  out = WriteCompactJson(body);
  return true;
}

std::string WriteCompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  return Json::writeString(builder, value) + "\n";
}

}  // namespace AnalyticsFramework
