// The event records and their wire formats: the ZAD event's XML, the ingest event's JSON, the client
// application descriptor, and how parameters are set and replaced.
#include <gtest/gtest.h>

#include "analytics/AnalyticsEvent.h"

namespace AnalyticsFramework {
namespace {

// Setting a name again drops its old entry and appends the new one, so params holds one entry per
// name, ordered by the latest call.
TEST(EventRecordsTest, ParametersKeepTheOrderOfTheirLastSetting) {
  IngestEvent event;
  EXPECT_TRUE(event.setEventAttribute("A", "1"));
  EXPECT_TRUE(event.setEventAttribute("B", "2"));
  EXPECT_TRUE(event.setEventAttribute("A", "3"));
  EXPECT_TRUE(event.setEventAttribute("", ""));  // empty names and values are accepted
  // A null name or value is refused with false and leaves params alone, which is why "C" is
  // missing from the expected list below.
  EXPECT_FALSE(event.setEventAttribute(nullptr, "x"));
  EXPECT_FALSE(event.setEventAttribute("C", nullptr));
  // Traced: A=1, then B=2 gives {A, B}; A=3 removes the first entry and appends, giving {B, A};
  // the empty pair comes last.
  const std::vector<std::pair<std::string, std::string>> expected = {{"B", "2"}, {"A", "3"}, {"", ""}};
  EXPECT_EQ(event.params, expected);

  // Presence means a non-empty value: a parameter set to "" is reported just like one that was
  // never set, so false does not prove that the name is unused.
  event.setEventAttribute("Empty", "");
  EXPECT_TRUE(event.IsEventParamPresent("A"));
  EXPECT_FALSE(event.IsEventParamPresent("Empty"));
  EXPECT_FALSE(event.IsEventParamPresent("Missing"));
  EXPECT_FALSE(event.IsEventParamPresent(nullptr));
}

TEST(EventRecordsTest, BaseRecordWritesNoFormat) {
  ETSEvent ets;
  IngestEvent ingest;
  // Both calls share this string, so a write by either unsupported format would show in the last
  // check.
  std::string out = "unchanged";
  EXPECT_FALSE(ets.toJSONString(out));
  EXPECT_FALSE(ingest.toXMLString(out));
  EXPECT_EQ(out, "unchanged");
}

TEST(EventRecordsTest, ZadEventXmlFollowsTheFieldOrder) {
  ETSEvent event;
  event.eventGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  event.eventDts = "2021-03-04T05:06:07.089+05:30";
  event.eventCode = "FWESD_INSTALL_START";
  event.eventSubCode = "NULL_SUB_CODE";
  event.eventSource = "FWESD.FWESD_client.5.6.0.788";
  event.userGuid = "U1";
  // In element text <, > and & are escaped, while the double quotes in B's value below stay as
  // they are.
  event.blob = "b<&>";
  event.setEventAttribute("A", "1");
  event.setEventAttribute("B", "x & \"y\"");
  event.setEventAttribute("A", "2");
  std::string xml;
  ASSERT_TRUE(event.toXMLString(xml));
  // The caller's parameters come first, B before the reset A. The event.* entries follow, filled
  // from eventGuid, eventDts and userGuid. The whole text is compared, so a change of indentation
  // or order fails here.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<HostedServicesEvent>\n"
      "  <eventGuid>0f8fad5b-d9cb-469f-a165-70867728950e</eventGuid>\n"
      "  <eventDts>2021-03-04T05:06:07.089+05:30</eventDts>\n"
      "  <eventCode>FWESD_INSTALL_START</eventCode>\n"
      "  <eventSubCode>NULL_SUB_CODE</eventSubCode>\n"
      "  <eventSource>FWESD.FWESD_client.5.6.0.788</eventSource>\n"
      "  <userGuid>U1</userGuid>\n"
      "  <blob>b&lt;&amp;&gt;</blob>\n"
      "  <eventParamData>\n"
      "    <eventParam name=\"B\">x &amp; \"y\"</eventParam>\n"
      "    <eventParam name=\"A\">2</eventParam>\n"
      "    <eventParam name=\"event.guid\">0f8fad5b-d9cb-469f-a165-70867728950e</eventParam>\n"
      "    <eventParam name=\"event.dts_end\">2021-03-04T05:06:07.089+05:30</eventParam>\n"
      "    <eventParam name=\"event.user_guid\">U1</eventParam>\n"
      "  </eventParamData>\n"
      "</HostedServicesEvent>\n";
  EXPECT_EQ(xml, expected);
}

// An empty field drops its own element and also the parameter derived from it: with only the GUID
// and code set, event.guid appears but event.dts_end and event.user_guid do not.
TEST(EventRecordsTest, ZadEventLeavesEmptyFieldsOut) {
  ETSEvent event;
  event.eventGuid = "g";
  event.eventCode = "C";
  std::string xml;
  ASSERT_TRUE(event.toXMLString(xml));
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<HostedServicesEvent>\n"
            "  <eventGuid>g</eventGuid>\n"
            "  <eventCode>C</eventCode>\n"
            "  <eventParamData>\n"
            "    <eventParam name=\"event.guid\">g</eventParam>\n"
            "  </eventParamData>\n"
            "</HostedServicesEvent>\n");
  // No GUID at all: eventParamData is still written.
  ETSEvent bare;
  // The string still holds the previous document, but that one has an opening eventParamData tag,
  // so only this call can produce the self-closed form.
  ASSERT_TRUE(bare.toXMLString(xml));
  EXPECT_NE(xml.find("<eventParamData/>"), std::string::npos) << xml;
}

TEST(EventRecordsTest, IngestEventJsonIsCompactAndSorted) {
  IngestEvent event;
  event.eventGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // This one value appears three times in the output: as time, event.dts_start and event.dts_end.
  event.time = "2021-03-04T05:06:07.089+05:30";
  event.project = "fwbs";
  event.ingesttype = "pellura";
  event.environment = 2;
  event.setEventAttribute("z.last", "\xC3\xA9");  // é
  event.setEventAttribute("a.first", "1");
  std::string json;
  ASSERT_TRUE(event.toJSONString(json));
  EXPECT_EQ(json,
            "{\"events\":[{\"data\":{\"a.first\":\"1\",\"event.dts_end\":\"2021-03-04T05:06:07.089+05:30\","
            "\"event.dts_start\":\"2021-03-04T05:06:07.089+05:30\",\"event.guid\":"
            "\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"z.last\":\"\\u00e9\"},\"environment\":\"PROD\","
            "\"ingesttype\":\"pellura\",\"project\":\"fwbs\",\"time\":\"2021-03-04T05:06:07.089+05:30\"}]}\n");
}

TEST(EventRecordsTest, IngestEnvironmentAndReplacedFixedMembers) {
  struct Case {
    int environment;
    const char* text;
  } cases[] = {{1, "STAGE"}, {2, "PROD"}, {0, "PROD"}, {7, "PROD"}};
  for (const auto& c : cases) {
    IngestEvent event;
    event.environment = c.environment;
    event.eventGuid = "own";
    // A parameter set by the caller wins over the member derived from the record's field, so the
    // data holds "given" and not "own".
    event.setEventAttribute("event.guid", "given");
    // The event is appended to the array passed in, so each case starts with a fresh one to find
    // its event at index 0.
    Json::Value events(Json::arrayValue);
    EXPECT_TRUE(event.addEventToEventsArray(events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["environment"].asString(), c.text);
    EXPECT_EQ(events[0]["data"]["event.guid"].asString(), "given");
  }
}

// Unlike the event XML, an empty field is kept here as a self-closed element, as the empty version
// shows.
TEST(EventRecordsTest, ClientAppDescriptorWritesEveryField) {
  ClientAppDescriptor descriptor{"FWESD_client", "", "FWESD"};
  std::string xml;
  ASSERT_TRUE(descriptor.toXMLString(xml));
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ClientAppDescriptor>\n"
            "  <clientAppName>FWESD_client</clientAppName>\n"
            "  <clientAppVersion/>\n"
            "  <etsPrefix>FWESD</etsPrefix>\n"
            "</ClientAppDescriptor>\n");
}

}  // namespace
}  // namespace AnalyticsFramework
