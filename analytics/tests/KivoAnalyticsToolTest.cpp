// kivo_analytics against the service stand-in: a suite-mode run's request bodies match the golden
// files (GUIDs, times and the processor name masked), and the view type follows the silent switch.
// KIVO_UPDATE_GOLDEN=1 rewrites the golden files from the current output.
#include <gtest/gtest.h>
#include <json/writer.h>
#include <stdlib.h>

#include <fstream>
#include <regex>

#include "support/AnalyticsServiceFixture.h"

namespace kivo::test {
namespace {

std::string Mask(std::string text) {
  text = std::regex_replace(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<guid>");
  text = std::regex_replace(text, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"), "<GUID>");
  text = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)"), "<time>");
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KivoAnalyticsToolTest : public AnalyticsServiceFixture {
 protected:
  // Runs the program with the stand-in's hosts and authority, in the sandbox's home.
  int run(std::vector<std::string> args) {
    const std::string deployment = sandbox.base() + "/deployment.json";
    const std::string host = "127.0.0.1:" + std::to_string(services->port());
    std::ofstream(deployment, std::ios::trunc)
        << "{\"etsHost.production\":\"" << host << "\",\"ingestHost.production\":\"" << host << "\"}";
    ::setenv("KIVO_DEPLOYMENT_CONFIG", deployment.c_str(), 1);
    ::setenv("KIVO_CA_FILE", services->caFile().c_str(), 1);
    ::setenv("KIVO_HOME", sandbox.home().c_str(), 1);
    ::setenv("KIVO_SYSTEM_ROOT", sandbox.root().c_str(), 1);
    args.insert(args.begin(), KIVO_ANALYTICS_TOOL);
    const int status = RunQuietly(args);
    ::unsetenv("KIVO_DEPLOYMENT_CONFIG");
    return status;
  }
  static std::string fixture(const char* name) { return std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/" + name; }
  // One masked event object per line, in the order the stand-in received them.
  std::string ingestLines() const {
    std::string out;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    for (const auto& post : ingestPosts()) {
      const Json::Value body = ParseJson(post.body);
      for (Json::Value event : body["events"]) {
        // The processor's name, and whether the machine reports one at all, differ between machines.
        event["data"]["source.device"] = "<cpu>";
        out += Mask(Json::writeString(writer, event)) + "\n";
      }
    }
    return out;
  }
  std::string zadBodies() const {
    std::string out;
    for (const auto& post : zadPosts()) out += Mask(post.body) + "----\n";
    return out;
  }
  static void Compare(const std::string& actual, const std::string& goldenName) {
    const std::string path = std::string(KIVO_SOURCE_DIR) + "/analytics/tests/golden/" + goldenName;
    if (const char* update = getenv("KIVO_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
    }
    EXPECT_EQ(actual, ReadFile(path)) << goldenName;
  }
};

TEST_F(KivoAnalyticsToolTest, SuiteRunMatchesTheGoldenBodies) {
  ASSERT_EQ(run({"--mode", "4", "--fixture", fixture("suite"), "--silent", "--profile", "KUSER1", "event:0",
                 "options:16", "event:8", "error:11:DownloadError:42:disk full:true:37", "suite:10", "event:13"}),
            0);
  const auto zad = zadPosts();
  ASSERT_EQ(zad.size(), 5u);  // id 13 has no event in suite mode
  for (const auto& post : zad) EXPECT_EQ(post.header("Content-Type"), "text/xml");
  Compare(zadBodies(), "suite_mode_zad.golden");
  Compare(ingestLines(), "suite_mode_ingest.golden");
}

TEST_F(KivoAnalyticsToolTest, ViewTypeFollowsTheSilentSwitch) {
  ASSERT_EQ(run({"--mode", "0", "--fixture", fixture("product"), "event:0"}), 0);
  ASSERT_EQ(run({"--mode", "0", "--fixture", fixture("product"), "--silent", "event:0"}), 0);
  std::vector<std::string> views;
  for (const auto& post : ingestPosts()) {
    const Json::Value body = ParseJson(post.body);
    for (const auto& event : body["events"]) views.push_back(event["data"]["ui.view_type"].asString());
  }
  EXPECT_EQ(views, (std::vector<std::string>{"ui", "silent"}));
  EXPECT_EQ(zadPosts().size(), 2u);
}

}  // namespace
}  // namespace kivo::test
