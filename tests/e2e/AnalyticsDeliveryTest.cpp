// A silent installer run reports its workflow to the analytics services: the stand-in receives the
// events of the run's state transitions, one ZAD request per event and ingest batches, with the
// silent view type.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <fstream>
#include <memory>

#include "InstallerBundle.h"
#include "support/KivoServices.h"
#include "support/PrivateLockFolder.h"
#include "support/Sandbox.h"

namespace {

TEST(AnalyticsDeliveryTest, SilentProductRunDeliversTheWorkflowEvents) {
  kivo::test::PrivateLockFolder locks{36875944, 1133816989, 19791198};  // locks of its own
  kivo::test::Sandbox sandbox;
  kivo::test::KivoServices services(sandbox.base(), sandbox.root());
  e2e::PlaceInstallEngine(sandbox.root());
  const std::string bundle =
      e2e::AssembleFixtureBundle(sandbox.base() + "/dist", "product", KIVO_ZUBROPIM_LIBRARY);
  // The bundle's own deployment values, with every analytics host pointed at the stand-in.
  Json::Value values;
  {
    std::ifstream in(bundle + "/Contents/Resources/deployment.json");
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &values, nullptr));
  }
  for (const char* key : {"etsHost.development", "etsHost.qa", "etsHost.stage", "etsHost.production",
                          "ingestHost.stage", "ingestHost.production"})
    values[key] = "127.0.0.1:" + std::to_string(services.port());
  // Nothing else leaves the loopback either: the reachability page and the catalogue are the stand-in's.
  values["reachabilityURL"] = services.base() + "/";
  values["rezServiceHost.production"] = "127.0.0.1:" + std::to_string(services.port());
  for (const auto& [key, value] : e2e::SignInKeysAt("127.0.0.1:" + std::to_string(services.port()))) values[key] = value;
  const std::string deployment = sandbox.base() + "/deployment.json";
  std::ofstream(deployment, std::ios::trunc) << values.toStyledString();
  const e2e::ProcessResult result = e2e::Run(bundle + "/Contents/MacOS/Install", {"--silent=1"},
                                             {{"KIVO_SYSTEM_ROOT", sandbox.root()},
                                              {"KIVO_HOME", sandbox.home()},
                                              {"KIVO_DEPLOYMENT_CONFIG", deployment},
                                              {"KIVO_CA_FILE", services.caFile()},
                                              // The same launch, without its pause of 5 s after it.
                                              {"KIVO_TEST_LAUNCH_PAUSE_MS", "10"}});
  EXPECT_EQ(result.status, 0);

  const auto zad = services.requestsFor("/hsmessaging/rest");
  const auto ingest = services.requestsFor("/ingest/");
  ASSERT_FALSE(zad.empty()) << "the workflow reported nothing that reached the event service";
  for (const auto& post : zad) EXPECT_EQ(post.answer, 200);
  // The run's start is reported when it leaves its first state.
  EXPECT_NE(zad.front().body.find("<eventCode>FWESD_INSTALL_START</eventCode>"), std::string::npos);
  size_t ingestEvents = 0;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (const auto& post : ingest) {
    EXPECT_EQ(post.header("x-api-key"), "tpw-lnx-gateway");
    Json::Value body;
    ASSERT_TRUE(reader->parse(post.body.data(), post.body.data() + post.body.size(), &body, nullptr));
    for (const auto& event : body["events"]) {
      EXPECT_EQ(event["data"]["ui.view_type"].asString(), "silent");
      ++ingestEvents;
    }
  }
  EXPECT_EQ(ingestEvents, zad.size());

  // The intake key travels in the ingest address's query; the run's log keeps the lines without it.
  const std::string log = e2e::InstallerLogText(sandbox.home());
  EXPECT_NE(log.find("api_key=***"), std::string::npos) << "no ingest address was logged";
  EXPECT_EQ(log.find("tpw-lnx-gateway"), std::string::npos);
}

}  // namespace
