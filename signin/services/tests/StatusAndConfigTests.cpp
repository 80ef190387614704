// Status codes, endpoint tables, environment discovery, the runtime configuration and the context.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "platform/DeploymentConfig.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/platform/PlatformUtils.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"
#include "support/Sandbox.h"

using namespace zubro::vek;
using namespace zubro::vek::internal;

namespace {

// Values without a text of their own fall back to "Unhandled Error", whether negative (-1) or
// lying between known codes (13, 247).
TEST(VekStatusCodeTest, TextsAndCategory) {
  struct Case {
    int value;
    const char* text;
  };
  const Case cases[] = {{0, "Success"}, {5, "Invalid Param"}, {108, "HTTP SSL Failure"},
                        {301, "TYX Error : Access Denied"}, {326, "TYX Error : Too many TYX Client Request"},
                        {503, "Generic Failure"}, {13, "Unhandled Error"}, {247, "Unhandled Error"},
                        {324, "Unhandled Error"}, {-1, "Unhandled Error"}};
  for (const Case& c : cases) EXPECT_EQ(c.text, GetVekStatusCodeCategory().message(c.value)) << c.value;
  EXPECT_STREQ("VekStatusCode", GetVekStatusCodeCategory().name());
  const std::error_code success = make_error_code(VekStatusCode::Success);
  // Compiles only while the enum is registered as an error code enum, which is what permits this
  // direct conversion.
  EXPECT_EQ(success, std::error_code(VekStatusCode::Success));
  // Error codes compare by category as well as value, so a 0 from the system category is a
  // different code.
  EXPECT_NE(success, std::error_code(0, std::system_category()));
  // A result's status before an operation sets it is no success.
  EXPECT_TRUE(IsVekSuccess(success));
  // A default error_code has value 0 in the system category. IsVekSuccess must therefore look at
  // the category too, or an unset result would pass as success.
  EXPECT_FALSE(IsVekSuccess(std::error_code()));
  EXPECT_FALSE(IsVekSuccess(make_error_code(VekStatusCode::AlreadyConfigured)));
  EXPECT_EQ("Success", success.message());
}

// Both conversions are many-to-one: 25, 32, 33, 42 and -1 all become 503. Neighbours need not stay
// in order either, as 38 gives 323 but 39 gives 322, so arithmetic can't replace the table.
TEST(VekStatusCodeTest, ConnectorAndWorkflowConversions) {
  const int connector[][2] = {{0, 0},     {1, 5},     {3, 301},  {11, 104}, {18, 317}, {25, 503},
                              {31, 314},  {32, 503},  {33, 503}, {34, 318}, {38, 323}, {39, 322},
                              {40, 324},  {41, 326},  {42, 503}, {-1, 503}};
  for (const auto& c : connector) {
    EXPECT_EQ(c[1], static_cast<int>(VekCommonLib::ToVekStatusCode(c[0]))) << c[0];
  }
  // 14 and 16 share 236, and 30 gives the generic 503.
  const int workflow[][2] = {{0, 0}, {1, 229}, {9, 235}, {14, 236}, {16, 236}, {27, 102}, {29, 501}, {30, 503}};
  for (const auto& c : workflow) {
    EXPECT_EQ(c[1], static_cast<int>(VekCommonLib::WorkflowStatusToVekStatusCode(c[0]))) << c[0];
  }
  // A result made from a status alone must still answer its getters, with empty strings for
  // workflow and profile.
  GetVekProfileResult onlyStatus(make_error_code(VekStatusCode::ProfileDenied));
  EXPECT_EQ("", onlyStatus.GetWorkflow());
  EXPECT_EQ("", onlyStatus.GetProfile().GetUserProfile());
  EXPECT_EQ(404, onlyStatus.GetProfileStatus().value());
}

// Isolates environment discovery from the machine: the temporary folder points into the sandbox,
// and variable and deployment entries are cleared both before and after each test.
struct EnvironmentTest : public ::testing::Test {
  kivo::test::Sandbox sandbox;
  void SetUp() override {
    ::unsetenv("VEK_ENVIRONMENT");
    PlatformUtils::SetTmpFolderForTesting(sandbox.base());
    DeploymentConfig::Reset();
  }
  void TearDown() override {
    ::unsetenv("VEK_ENVIRONMENT");
    PlatformUtils::SetTmpFolderForTesting("");
    DeploymentConfig::Reset();
  }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the caller goes on.
  void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
};

// A source counts only if something is left after trimming: with "   " in the variable, "STAGE\n"
// in the file decides and gives 2. A source that does count ends the search even if its word is
// not recognised, so "test" gives 5.
TEST_F(EnvironmentTest, DiscoveryTakesTheFirstSourceWithAValue) {
  struct Case {
    const char* variable;  // null: unset
    const char* tmpFile;   // null: absent
    bool found;
    // The row with "DEV\r\n" yields 5, not 1, although "STAGE\n" yields 2: the line feed alone is
    // tolerated, the carriage return is not.
    int environment;
  };
  const Case cases[] = {
      {" stg ", nullptr, true, 2}, {"dev", nullptr, true, 1},  {"Production", nullptr, true, 5},
      {"test", nullptr, true, 5},  {"QA", nullptr, true, 1},   {"ppd", nullptr, true, 2},
      {"   ", "STAGE\n", true, 2}, {"", "dev", true, 1},       {nullptr, "DEV\r\n", true, 5},
      {nullptr, nullptr, false, -7},
  };
  // Each row sets or clears the variable and removes the file first, so nothing carries over from
  // the row before.
  for (const Case& c : cases) {
    if (c.variable) ::setenv("VEK_ENVIRONMENT", c.variable, 1);
    else ::unsetenv("VEK_ENVIRONMENT");
    ::unlink((sandbox.base() + "/VEK_ENVIRONMENT").c_str());
    if (c.tmpFile) Write(sandbox.base() + "/VEK_ENVIRONMENT", c.tmpFile);
    // -7 is no environment code; finding it unchanged proves that a failed search leaves the
    // output alone.
    int environment = -7;
    EXPECT_EQ(c.found, DiscoverEnvironment(environment)) << (c.variable ? c.variable : "unset");
    EXPECT_EQ(c.environment, environment) << (c.variable ? c.variable : "unset");
  }
  // The maker's support file is the last source.
  const std::string support = sandbox.root() + "/Library/Application Support/Zubro";
  // The quotes are needed because the path contains a space.
  ASSERT_EQ(0, ::system(("mkdir -p '" + support + "'").c_str()));
  // The last row left the variable unset and the temporary file absent, so this file is the only
  // source that can answer.
  Write(support + "/VEK_ENVIRONMENT", "stage\n");
  int environment = 0;
  EXPECT_TRUE(DiscoverEnvironment(environment));
  EXPECT_EQ(2, environment);
}

// The link's target holds a valid "dev", so a refusal can only come from the link itself, not from
// the content.
TEST_F(EnvironmentTest, TmpFileOfAnotherOwnerOrALinkIsIgnored) {
  const std::string real = sandbox.base() + "/real";
  Write(real, "dev\n");
  ASSERT_EQ(0, ::symlink(real.c_str(), (sandbox.base() + "/VEK_ENVIRONMENT").c_str()));
  int environment = 0;
  EXPECT_FALSE(DiscoverEnvironment(environment));
  // Giving a file to another user needs root, so this half is skipped for ordinary accounts.
  if (::geteuid() == 0) {
    // A file that another user placed in the shared folder does not count either.
    ::unlink((sandbox.base() + "/VEK_ENVIRONMENT").c_str());
    Write(sandbox.base() + "/VEK_ENVIRONMENT", "dev\n");
    ASSERT_EQ(0, ::chown((sandbox.base() + "/VEK_ENVIRONMENT").c_str(), 65534, 65534));
    EXPECT_FALSE(DiscoverEnvironment(environment));
    // Handing the same file back makes it count again, which shows that ownership alone caused the
    // refusal.
    ASSERT_EQ(0, ::chown((sandbox.base() + "/VEK_ENVIRONMENT").c_str(), 0, 0));
    EXPECT_TRUE(DiscoverEnvironment(environment));
    EXPECT_EQ(1, environment);
  }
}

// Normalisation folds 3 into 1 and 4 into 2, and sends whatever lies outside 1 to 5 to production,
// 5.
TEST_F(EnvironmentTest, NormalisationAndTables) {
  const int codes[][2] = {{1, 1}, {2, 2}, {3, 1}, {4, 2}, {5, 5}, {0, 5}, {6, 5}, {7, 5}, {-1, 5}};
  for (const auto& c : codes) EXPECT_EQ(c[1], NormalizeEnvironment(c[0])) << c[0];

  ZubroEndpointConfig production;
  EXPECT_EQ(5, production.GetEnvironment());
  EXPECT_EQ("https://" + DeploymentConfig::Get(DeploymentConfig::kVekTyxHostProduction), production.GetTyxHost());
  // The constructor does not normalise: 3 would fold into 1, yet qa keeps empty addresses below.
  ZubroEndpointConfig development(1), stage(2), qa(3);
  // Development and stage share the TYX host and the ingest address but have different workflow
  // hosts.
  EXPECT_EQ(stage.GetTyxHost(), development.GetTyxHost());
  EXPECT_EQ(stage.GetIngestUrl(), development.GetIngestUrl());
  EXPECT_NE(stage.GetWorkflowServiceHost(), development.GetWorkflowServiceHost());
  EXPECT_NE(production.GetTyxHost(), stage.GetTyxHost());
  EXPECT_EQ("", qa.GetTyxHost());
  EXPECT_EQ("", qa.GetIngestUrl());
  EXPECT_TRUE(std::regex_match(production.GetIngestUrl(), std::regex("https://[^/]+/ingest")));
  EXPECT_EQ("/tyx/token/v1", production.GetTyxTokenPath());
  EXPECT_EQ("/vlogs/v1", production.GetLogCollectionPath());
  // The stage object already exists at this point and still returns the new name, so the path is
  // looked up on each call.
  DeploymentConfig::Set(DeploymentConfig::kVekLogCollectionServiceName, "kskt-logs");
  EXPECT_EQ("/kskt-logs/v1", stage.GetLogCollectionPath());
  // Deployments point the tables at loopback.
  DeploymentConfig::Set(DeploymentConfig::kVekTyxHostStage, "127.0.0.1:4443");
  DeploymentConfig::Set(DeploymentConfig::kVekIngestUrlStage, "127.0.0.1:4444");
  // Environment 1 picks up the stage entry set above. Entries hold only host and port; the scheme
  // and "/ingest" are added around them.
  EXPECT_EQ("https://127.0.0.1:4443", ZubroEndpointConfig(1).GetTyxHost());
  EXPECT_EQ("https://127.0.0.1:4444/ingest", ZubroEndpointConfig(2).GetIngestUrl());
}

// Client id, secret and scope are treated as one unit, while the addresses follow from the
// environment number.
TEST_F(EnvironmentTest, RuntimeConfigDefaultsAndUserAgent) {
  VekRuntimeConfig given("cid", "csecret", "openid", "KSKT", "2.0", "", "1.27.0.12", "MAC", "10.15.7", 5);
  EXPECT_EQ("cid", given.GetClientId());
  EXPECT_EQ("csecret", given.GetClientSecret());
  // The pattern is needed because the agent string ends in a timestamp with milliseconds and a
  // numeric zone offset.
  EXPECT_TRUE(std::regex_match(
      given.GetUserAgent(),
      std::regex("Vek Client/1\\.27\\.0\\.12 \\(MAC/10\\.15\\.7\\) \\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                 "[0-9]{2}\\.[0-9]{3}[+-][0-9]{4}\\]")))
      << given.GetUserAgent();
  // One value missing: the whole triple comes from the deployment.
  DeploymentConfig::Set(DeploymentConfig::kVekDefaultClientSecret, "3a6c91d0-e25b-4f88-b07c-1d4e6f2a95b8");
  // Only the scope is empty, yet the given "cid" and "csecret" are dropped too, so credentials
  // from two sources never mix.
  VekRuntimeConfig partial("cid", "csecret", "", "KSKT", "2.0", "", "1.27.0.12", "MAC", "10.15.7", 2);
  EXPECT_EQ(DeploymentConfig::Get(DeploymentConfig::kVekDefaultClientId), partial.GetClientId());
  EXPECT_EQ("3a6c91d0-e25b-4f88-b07c-1d4e6f2a95b8", partial.GetClientSecret());
  EXPECT_EQ("openid,ZubroID", partial.GetScope());
  EXPECT_EQ(ZubroEndpointConfig(2).GetTyxHost(), partial.GetTyxHost());
  EXPECT_EQ(ZubroEndpointConfig(2).GetIngestUrl(), partial.GetIngestUrl());
  // No defaults for an unknown environment: the given values stay, the addresses are empty.
  VekRuntimeConfig unknown("", "s", "", "A", "1", "", "1.27.0.12", "MAC", "1.0.0", 9);
  EXPECT_EQ("", unknown.GetClientId());
  EXPECT_EQ("s", unknown.GetClientSecret());
  EXPECT_EQ("", unknown.GetTyxHost());
}

// Walks one library instance through its states. It has no fixture, so it shuts down leftovers at
// the start and cleans up by itself at the end.
TEST(LibraryContextTest, ContextFactsAndStates) {
  kivo::test::Sandbox sandbox;
  VekLibFactory::Shutdown();
  const std::string idFile = sandbox.base() + "/machine-id";
  std::ofstream(idFile) << "serial-KSKT\n";
  // Set before the instance is created, so the device id comes from this file whenever it is
  // computed.
  OSUtils::SetMachineIdFileForTesting(idFile);
  VekLibFactory* context = VekLibFactory::GetInstance();
  EXPECT_EQ(context, VekLibFactory::GetInstance());
  EXPECT_EQ(nullptr, context->GetRuntimeConfig());
  // Without a runtime configuration the endpoint tables default to production. Casting to a
  // reference throws on a wrong type, so the test fails instead of using a null pointer.
  EXPECT_EQ(5, dynamic_cast<ZubroEndpointConfig&>(*context->CreateEndpointConfig()).GetEnvironment());
  EXPECT_FALSE(context->IsVDI());
  EXPECT_FALSE(context->GetSyncAuth());
  EXPECT_FALSE(context->GetMachineName().empty());
  std::string serial;
  OSUtils::GetMachineSerialHash(serial);
  // Compared with a separately computed hash, so the test does not pin the hash format.
  EXPECT_EQ(serial, context->GetDeviceId());
  // 36 hex digits and dashes, a dot, then exactly 13 digits.
  EXPECT_TRUE(std::regex_match(context->GetSessionId(), std::regex("[0-9a-f-]{36}\\.[0-9]{13}")));

  context->SetRuntimeConfig(std::make_unique<VekRuntimeConfig>("c", "s", "o", "A", "2", "", "1.27.0.12", "MAC",
                                                               "10.15.7", 2));
  EXPECT_EQ("INIT_STATE", VekLibFactory::GetLibraryState());
  EXPECT_EQ(2, dynamic_cast<ZubroEndpointConfig&>(*context->CreateEndpointConfig()).GetEnvironment());
  // The application configuration is what moves the state on from INIT_STATE.
  context->SetAppRuntimeConfig(std::make_unique<VekAppRuntimeConfig>("en_US", "App", "1"));
  EXPECT_EQ("WORKFLOW_STATE", VekLibFactory::GetLibraryState());
  EXPECT_EQ("en_US", context->GetAppRuntimeConfig()->locale);
  VekLibFactory::EnterShutdownState();
  // Once shutdown has been entered, a new application configuration must not bring the state back
  // to WORKFLOW_STATE.
  context->SetAppRuntimeConfig(std::make_unique<VekAppRuntimeConfig>("en_US", "App", "1"));
  EXPECT_EQ("SHUTDOWN_STATE", VekLibFactory::GetLibraryState());

  ASSERT_TRUE(VekLibFactory::Shutdown());
  // The second call finds no instance to shut down and says so with false.
  EXPECT_FALSE(VekLibFactory::Shutdown());
  // Asks for the instance again instead of using context, which belongs to the one just shut down.
  EXPECT_EQ(nullptr, VekLibFactory::GetInstance()->GetRuntimeConfig());
  VekLibFactory::EnterShutdownState();  // works once more after re-initialisation
  EXPECT_EQ("SHUTDOWN_STATE", VekLibFactory::GetLibraryState());
  VekLibFactory::Shutdown();
  OSUtils::SetMachineIdFileForTesting("");
}

}  // namespace
