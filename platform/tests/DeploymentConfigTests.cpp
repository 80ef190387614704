// The deployment configuration: built-in values, a deployment file, and what a file may not change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/DeploymentConfig.h"
#include "support/Sandbox.h"

namespace {

// Runs DeploymentConfig through its static calls: a test writes JSON text with File(), hands the
// path to Load() or to the environment, and reads the outcome back with Get() and GetList(). The
// configuration is shared by the whole process, so the fixture resets it before and after each
// test to keep loaded values from leaking into the next one.
struct DeploymentConfigTest : public ::testing::Test {
  kivo::test::Sandbox sandbox;
  void SetUp() override { DeploymentConfig::Reset(); }
  void TearDown() override { DeploymentConfig::Reset(); }
  // Each call overwrites the same deployment.json, so load one text before writing the next.
  std::string File(const std::string& text) {
    const std::string path = sandbox.base() + "/deployment.json";
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(DeploymentConfigTest, FileReplacesTheKeysItNames) {
  // No secret is built in: the deployment file brings it.
  EXPECT_EQ("", DeploymentConfig::Get(DeploymentConfig::kVekDefaultClientSecret));
  // The built-in intercept URL is the redirect origin plus a slash; changing one alone breaks
  // this.
  EXPECT_EQ(DeploymentConfig::Get(DeploymentConfig::kVekRedirectOrigin) + "/",
            DeploymentConfig::Get(DeploymentConfig::kInstallerInterceptUrl));
  ASSERT_TRUE(DeploymentConfig::Load(File(R"({"vekIdentityHost.stage": "127.0.0.1:1",
                                              "list": ["a", "b"], "other": "x"})")));
  EXPECT_EQ("127.0.0.1:1", DeploymentConfig::Get(DeploymentConfig::kVekTyxHostStage));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), DeploymentConfig::GetList("list"));
  EXPECT_EQ("x", DeploymentConfig::Get("other"));
  // A plain string reads as a list of one.
  EXPECT_EQ(std::vector<std::string>{"x"}, DeploymentConfig::GetList("other"));
  EXPECT_EQ("", DeploymentConfig::Get("unknown"));
  // A key the file leaves out keeps its built-in value.
  EXPECT_FALSE(DeploymentConfig::Get(DeploymentConfig::kVekTyxHostProduction).empty());
}

TEST_F(DeploymentConfigTest, BadFilesChangeNothing) {
  // A file must be an object whose values are strings or lists of strings; one number among the
  // strings rejects it whole.
  for (const char* text : {"[1]", "not json", R"({"a": 1})", R"({"a": ["x", 2]})"}) {
    EXPECT_FALSE(DeploymentConfig::Load(File(text))) << text;
    EXPECT_EQ("", DeploymentConfig::Get("a"));
  }
  EXPECT_FALSE(DeploymentConfig::Load(sandbox.base() + "/missing.json"));
  EXPECT_FALSE(DeploymentConfig::Load(sandbox.base()));
  // The file is opened once and checked as opened: a FIFO is not waited on, and a link at the name
  // (which could be swapped in after a look by path) is not followed.
  const std::string fifo = sandbox.base() + "/fifo.json";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  EXPECT_FALSE(DeploymentConfig::Load(fifo));
  const std::string link = sandbox.base() + "/link.json";
  // The target is a valid file, so only the link itself can be the reason for the refusal.
  ASSERT_EQ(0, ::symlink(File(R"({"a": "from the link"})").c_str(), link.c_str()));
  EXPECT_FALSE(DeploymentConfig::Load(link));
  EXPECT_EQ("", DeploymentConfig::Get("a"));
}

TEST_F(DeploymentConfigTest, EnvironmentFileIsReadAtFirstUse) {
  ::setenv("KIVO_DEPLOYMENT_CONFIG", File(R"({"vekRedirectOrigin": "https://127.0.0.1:2"})").c_str(), 1);
  // SetUp reset before the variable was set; resetting again makes the Get below the first use.
  DeploymentConfig::Reset();
  EXPECT_EQ("https://127.0.0.1:2", DeploymentConfig::Get(DeploymentConfig::kVekRedirectOrigin));
  ::unsetenv("KIVO_DEPLOYMENT_CONFIG");
}

// The hook lambda captures nothing, so it reaches the lines through this static.
std::vector<std::string>& Reported() {
  static std::vector<std::string> lines;
  return lines;
}

TEST_F(DeploymentConfigTest, ReportsKeyNamesButNeverValues) {
  Reported().clear();
  DeploymentConfig::SetLogHook([](int, const char* message) { Reported().push_back(message); });
  ASSERT_TRUE(DeploymentConfig::Load(File(R"({"signinClientSecret": "very-secret-value"})")));
  EXPECT_FALSE(DeploymentConfig::Load(File("{ not json")));
  DeploymentConfig::SetLogHook(nullptr);
  std::string all;
  for (const auto& line : Reported()) all += line + "\n";
  // Shows that the hook ran; without it, the absence check below would pass on empty text.
  EXPECT_NE(std::string::npos, all.find("Deployment value signinClientSecret set from")) << all;
  EXPECT_EQ(std::string::npos, all.find("very-secret-value")) << all;
}

}  // namespace
