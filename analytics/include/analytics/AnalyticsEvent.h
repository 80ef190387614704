#pragma once
// The event records of the two event services and their wire formats: ETSEvent is written as a
// "HostedServicesEvent" XML element for the ZAD event service, IngestEvent as one JSON object of the
// ingest service's "events" array. AnalyticsData is what a sender keeps per event.
#include <json/value.h>

#include <string>
#include <utility>
#include <vector>

namespace AnalyticsFramework {

class AnalyticsEvent {
 public:
  AnalyticsEvent() = default;
  virtual ~AnalyticsEvent() = default;
  AnalyticsEvent(const AnalyticsEvent&) = delete;
  AnalyticsEvent& operator=(const AnalyticsEvent&) = delete;

  // The base writes nothing and answers false.
  virtual bool toXMLString(std::string& out);
  virtual bool toJSONString(std::string& out);

  // Removes an earlier parameter of that name and appends (name, value) at the end. False, and
  // nothing changed, when either is null.
  bool setEventAttribute(const char* name, const char* value);
  // True when a parameter of that name has a non-empty value.
  bool IsEventParamPresent(const char* name) const;

  std::vector<std::pair<std::string, std::string>> params;  // in the order last set
  std::string eventGuid;        // lower-case, 36 characters, no braces
  const char* guidKey = nullptr;  // the handle; the block belongs to the sender's event map
};

class ETSEvent : public AnalyticsEvent {
 public:
  bool toXMLString(std::string& out) override;

  std::string eventDts;
  std::string eventCode;
  std::string eventSubCode;
  std::string eventSource;
  std::string userGuid;
  std::string eventReqActionCode;
  std::string userTID;
  std::string blob;
};

class IngestEvent : public AnalyticsEvent {
 public:
  // The body of a one-event request. Always true.
  bool toJSONString(std::string& out) override;
  // Appends this event's object to `events`. Always true.
  bool addEventToEventsArray(Json::Value& events);

  std::string time;
  std::string project;
  std::string ingesttype;
  int environment = 0;  // 1 stage, anything else production
};

struct AnalyticsData {
  AnalyticsData() = default;
  ~AnalyticsData() { delete event; }
  AnalyticsData(const AnalyticsData&) = delete;
  AnalyticsData& operator=(const AnalyticsData&) = delete;

  const char* clientHandle = nullptr;  // ZAD: the client application's handle; ingest: the API key
  AnalyticsEvent* event = nullptr;     // owned
};

struct ClientAppDescriptor {
  std::string clientAppName;
  std::string clientAppVersion;
  std::string etsPrefix;
  bool toXMLString(std::string& out) const;
};

// The compact JSON text of the ingest service (one line, members in byte order of their names, a
// line feed at the end).
std::string WriteCompactJson(const Json::Value& value);

}  // namespace AnalyticsFramework
