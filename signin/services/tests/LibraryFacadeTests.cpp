// The library facade's configuration and session, the library context's logger registry and
// shutdown, and the library commands of kivo_signin.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/DeploymentConfig.h"
#include "signin/foundation/logging/Logger.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/platform/PlatformUtils.h"
#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/services/VekAppLib.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"
#include "support/Sandbox.h"

using namespace zubro::vek;
using namespace zubro::vek::internal;

namespace {

// Tests the library inside the test process, through the VekAppLib facade and the context that
// VekLibFactory holds, and then through kivo_signin as a child process. Facade, context, state and
// environment variables are shared by the whole process, so the fixture resets them around each
// test. Most steps follow one cycle: Shutdown or ReInit drops the context, the next GetInstance or
// logger lookup builds a new one, and values fixed at its birth hold until the next shutdown. The
// log files in the sandbox's home serve as a second witness of what happened. A file that cannot
// be opened reads as empty text.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Fixture that leaves no library state behind. The sandbox is a member, so it outlives TearDown
// and the log folder still exists while the library is reset.
struct LibraryTest : public ::testing::Test {
  kivo::test::Sandbox sandbox;
  void SetUp() override {
    ::unsetenv("VEK_ENVIRONMENT");
    PlatformUtils::SetTmpFolderForTesting(sandbox.base());
    DeploymentConfig::Reset();
    VekAppLib::ReInit();
  }
  // The library is reset first, while the folder and deployment overrides it ran with are still in
  // place.
  void TearDown() override {
    VekAppLib::ReInit();
    ::unsetenv("VEK_ENVIRONMENT");
    PlatformUtils::SetTmpFolderForTesting("");
    DeploymentConfig::Reset();
  }
  std::string LogFile(const std::string& name) const { return sandbox.home() + "/Library/Logs/Vek/" + name; }
  // Only the environment varies. The other values are fixed because tests look for them literally
  // in the log, or, for the secret, check that it is absent.
  static VekAppLibConfig Config(int environment) {
    VekAppLibConfig config;
    config.appId = "App";
    config.appVersion = "1.0";
    config.clientId = "kskt-client";
    config.clientSecret = "kskt-secret-value";
    config.scope = "openid";
    config.environment = environment;
    return config;
  }
};

TEST_F(LibraryTest, SetConfigChoosesTheEnvironmentOnce) {
  struct Case {
    int configured;
    const char* variable;  // VEK_ENVIRONMENT, null: unset
    int chosen;
  };
  // Codes 1 and 3 choose 1, code 4 chooses 2, and 0, 7 and -1 fall back to 5. Code 2 stays 2
  // although the variable says dev. Code 6 defers to the variable: unset gives 5, " stg " is
  // trimmed and gives 2, and the unknown "qa" gives 1.
  const Case cases[] = {{1, nullptr, 1}, {3, nullptr, 1}, {4, nullptr, 2}, {2, "dev", 2}, {0, nullptr, 5},
                        {7, nullptr, 5}, {-1, nullptr, 5}, {6, nullptr, 5}, {6, " stg ", 2}, {6, "qa", 1}};
  for (const Case& c : cases) {
    if (c.variable) ::setenv("VEK_ENVIRONMENT", c.variable, 1);
    else ::unsetenv("VEK_ENVIRONMENT");
    // Without this reset every case after the first would be refused as already configured.
    VekAppLib::ReInit();
    VekAppLib* lib = VekAppLib::GetInstance();
    EXPECT_FALSE(lib->IsConfigured());
    const auto result = lib->SetConfig(Config(c.configured));
    EXPECT_TRUE(IsVekSuccess(result.status)) << c.configured;
    ASSERT_NE(nullptr, result.result);
    // An accepted configuration reports run mode 1; a refused second one reports 0.
    EXPECT_EQ(1, result.result->runMode);
    const VekRuntimeConfig* runtime = VekLibFactory::GetInstance()->GetRuntimeConfig();
    ASSERT_NE(nullptr, runtime);
    EXPECT_EQ(c.chosen, runtime->GetEnvironment()) << c.configured << " " << (c.variable ? c.variable : "");
    EXPECT_EQ("1.27.0.12", runtime->GetLibVersion());
    EXPECT_EQ("MAC", runtime->GetOSName());
    // SetConfig alone leaves INIT_STATE. The application's runtime settings are what move the
    // library on to WORKFLOW_STATE.
    EXPECT_EQ("INIT_STATE", VekLibFactory::GetLibraryState());
  }
}

TEST_F(LibraryTest, SecondSetConfigChangesNothingAndReInitStartsAgain) {
  VekAppLib* lib = VekAppLib::GetInstance();
  EXPECT_EQ(lib, VekAppLib::GetInstance());
  ASSERT_TRUE(IsVekSuccess(lib->SetConfig(Config(2)).status));
  // The pointer is kept to show that a refused call does not even replace the object with an equal
  // one.
  const VekRuntimeConfig* first = VekLibFactory::GetInstance()->GetRuntimeConfig();
  EXPECT_TRUE(IsVekSuccess(lib->SetAppRuntimeConfig(VekAppRuntimeConfig("fr_FR", "App", "1.0"))));
  EXPECT_EQ("WORKFLOW_STATE", VekLibFactory::GetLibraryState());

  // Asks for environment 5 while 2 is in force. The refusal still carries a result, so callers
  // have to look at the status and not at whether a result is there.
  const auto again = lib->SetConfig(Config(5));
  EXPECT_EQ(make_error_code(VekStatusCode::AlreadyConfigured), again.status);
  ASSERT_NE(nullptr, again.result);
  EXPECT_EQ(0, again.result->runMode);
  EXPECT_EQ(first, VekLibFactory::GetInstance()->GetRuntimeConfig());
  EXPECT_EQ(2, first->GetEnvironment());

  // The session log is named after the application by the configuration's first lookup.
  const std::string log = Read(LogFile("VekClient_App1.0.log"));
  // One header means one logging session, and one success line means that the refused call did not
  // log a success.
  EXPECT_EQ(1u, Count(log, "-------- Initializing session logs --------")) << log;
  EXPECT_EQ(1u, Count(log, "SetConfig succeeded - SetConfig: ClientID=kskt-client, AppID=App, AppVersion=1.0, VekRunMode=1"))
      << log;
  EXPECT_NE(std::string::npos, log.find("SetConfig: OS Name=MAC, OS Version=")) << log;
  EXPECT_NE(std::string::npos, log.find("SetAppRuntimeConfig: AppLocale=fr_FR")) << log;
  EXPECT_EQ(std::string::npos, log.find("kskt-secret-value"));
  // This file would exist if anything had looked up a logger before the application's name was
  // known.
  EXPECT_FALSE(Exists(LogFile("VekClient_default.log")));

  // True says that a context was there to shut down. The facade then starts unconfigured, and the
  // new context has no runtime configuration.
  EXPECT_TRUE(VekAppLib::ReInit());
  EXPECT_FALSE(VekAppLib::GetInstance()->IsConfigured());
  EXPECT_EQ(nullptr, VekLibFactory::GetInstance()->GetRuntimeConfig());
  // A shutdown resets the state to WORKFLOW_STATE, not to INIT_STATE.
  EXPECT_EQ("WORKFLOW_STATE", VekLibFactory::GetLibraryState());
  VekLibFactory::Shutdown();
  EXPECT_FALSE(VekAppLib::ReInit());  // no context to shut down

  // The application's settings may come before the configuration and stay in the context.
  EXPECT_TRUE(IsVekSuccess(VekAppLib::GetInstance()->SetAppRuntimeConfig(VekAppRuntimeConfig("de_DE", "A", "2"))));
  ASSERT_TRUE(IsVekSuccess(VekAppLib::GetInstance()->SetConfig(Config(1)).status));
  ASSERT_NE(nullptr, VekLibFactory::GetInstance()->GetAppRuntimeConfig());
  EXPECT_EQ("de_DE", VekLibFactory::GetInstance()->GetAppRuntimeConfig()->locale);
}

TEST_F(LibraryTest, LogFileIsNamedByTheFirstLookupOfAContext) {
  // The lock covers both the lookup and the logging call, because the logger belongs to the
  // context and is freed with it. Only a bool leaves the lambda, never the pointer.
  auto lookup = [](const char* name, const char* suffix) {
    std::lock_guard<std::mutex> guard(VekLogMutex());
    Logger* logger = VekLibFactory::GetLogger("Cls", name, suffix);
    if (logger) logger->info("%s", "line");
    return logger != nullptr;
  };
  // Empty names select the default file, and that choice would hold for the rest of this context.
  EXPECT_TRUE(lookup("", ""));
  EXPECT_TRUE(Exists(LogFile("VekClient_default.log")));
  VekLibFactory::Shutdown();
  EXPECT_TRUE(lookup("App", "1.0"));
  // The second name gets a logger too, but it writes to the file the first lookup chose. That
  // makes two lines in the App1.0 file and no Other2 file.
  EXPECT_TRUE(lookup("Other", "2"));
  EXPECT_EQ(2u, Count(Read(LogFile("VekClient_App1.0.log")), "line"));
  EXPECT_EQ(1u, Count(Read(LogFile("VekClient_default.log")), "line"));  // the old context's file rests
  EXPECT_FALSE(Exists(LogFile("VekClient_Other2.log")));
  // In the shutdown state lookups return null, and the runtime settings set below no longer move
  // the state to WORKFLOW_STATE.
  VekLibFactory::EnterShutdownState();
  EXPECT_FALSE(lookup("App", "1.0"));
  VekLibFactory::GetInstance()->SetAppRuntimeConfig(std::make_unique<VekAppRuntimeConfig>("en_US", "A", "1"));
  EXPECT_EQ("SHUTDOWN_STATE", VekLibFactory::GetLibraryState());
}

TEST_F(LibraryTest, ShutdownWithoutContextChangesNothing) {
  VekLibFactory::Shutdown();
  // Otherwise a log statement in the calls below could build a context, and the Shutdown expected
  // to fail would succeed.
  VekLibFactory::EnterShutdownState();  // log statements no longer build a context
  InMemoryStorage::GetInstance()->SetPrincipal("principal-kskt");
  // With no context, Shutdown returns false and leaves both the stored principal and the state
  // alone.
  EXPECT_FALSE(VekLibFactory::Shutdown());
  EXPECT_EQ("principal-kskt", InMemoryStorage::GetInstance()->GetPrincipal());
  EXPECT_EQ("SHUTDOWN_STATE", VekLibFactory::GetLibraryState());
  // GetInstance builds a context even in the shutdown state. Shutting that one down empties the
  // in-memory storage and resets the state.
  VekLibFactory::GetInstance();
  EXPECT_TRUE(VekLibFactory::Shutdown());
  EXPECT_EQ("", InMemoryStorage::GetInstance()->GetPrincipal());
  EXPECT_EQ("WORKFLOW_STATE", VekLibFactory::GetLibraryState());
}

// Shutdown frees the context and its logger and resets the state while other threads log and read
// the device identifier: no deadlock, no use of a freed logger.
TEST_F(LibraryTest, ShutdownRacesLoggingAndContextReads) {
  const std::string idFile = sandbox.base() + "/machine-id";
  // A fixed serial gives the device identifier a source that does not depend on the machine
  // running the test.
  std::ofstream(idFile) << "serial-KSKT\n";
  OSUtils::SetMachineIdFileForTesting(idFile);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> ids{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&stop] {
      while (!stop.load()) VekLog(kLogInfo, "Racer", "", "%s", "racing line");
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      // Only non-empty identifiers count, so the final check proves that reads succeeded during
      // the shutdowns.
      if (!VekLibFactory::GetInstance()->GetDeviceId().empty()) ++ids;
      VekLibFactory::GetLibraryState();
    }
  });
  // At least 60 shutdowns, and on until the readers have run a while.
  for (int i = 0; i < 60 || (ids.load() < 20 && i < 200000); ++i) {
    std::this_thread::yield();
    VekLibFactory::Shutdown();
    // On rounds 0, 20, 40 and so on logging is barred from building a context. The reader's
    // GetInstance brings one back, and the next Shutdown that finds it lifts the state again.
    if (i % 20 == 0) VekLibFactory::EnterShutdownState();
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  // The loop may end without a context or in the shutdown state. Building one first makes the next
  // Shutdown certain to succeed and to reset the state.
  VekLibFactory::GetInstance();
  EXPECT_TRUE(VekLibFactory::Shutdown());
  EXPECT_EQ("WORKFLOW_STATE", VekLibFactory::GetLibraryState());
  EXPECT_GT(ids.load(), 0);
  // All device-id readers agree on the value.
  std::vector<std::string> seen(4);
  std::vector<std::thread> readers;
  for (size_t t = 0; t < seen.size(); ++t) {
    readers.emplace_back([&seen, t] {
      for (int i = 0; i < 200; ++i) seen[t] = VekLibFactory::GetInstance()->GetDeviceId();
    });
  }
  for (auto& reader : readers) reader.join();
  for (const auto& value : seen) EXPECT_EQ(seen[0], value);
  EXPECT_FALSE(seen[0].empty());
  // The override is process-wide and TearDown does not lift it. The checks above are all EXPECT,
  // so a failed one still gets here.
  OSUtils::SetMachineIdFileForTesting("");
}

TEST_F(LibraryTest, IdentifierForIdentityServiceIsStablePerContext) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  const std::string first = VekLibFactory::GetInstance()->GetIdentifierForTyxInteraction(true);
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  EXPECT_EQ(first, VekLibFactory::GetInstance()->GetIdentifierForTyxInteraction(true));
  // The argument makes no difference while no identifier is stored: both forms give the context's
  // own.
  EXPECT_EQ(first, VekLibFactory::GetInstance()->GetIdentifierForTyxInteraction(false));  // nothing stored
  VekLibFactory::Shutdown();
  // A new context generates a new identifier.
  EXPECT_NE(first, VekLibFactory::GetInstance()->GetIdentifierForTyxInteraction(true));
}

// The preference is read when a context is born: later changes count from the next context on, and a
// missing file is not looked for again.
TEST_F(LibraryTest, SyncAuthIsReadOncePerContext) {
  const std::string folder = sandbox.home() + "/Library/Preferences";
  ASSERT_EQ(0, ::system(("mkdir -p '" + folder + "'").c_str()));
  const std::string file = folder + "/com.zubro.VekPrefs.plist";
  // The value becomes an element name, as property lists write booleans: "true" gives <true/>.
  // Each call replaces the whole file.
  auto write = [&](const char* value) {
    std::ofstream(file, std::ios::trunc) << "<plist><dict><key>SyncAuth</key><" << value << "/></dict></plist>";
  };
  // Drops any context left from the set-up, so that the next one is born while the file is still
  // missing.
  VekLibFactory::Shutdown();
  EXPECT_FALSE(VekLibFactory::GetInstance()->GetSyncAuth());  // no file yet
  write("true");
  EXPECT_FALSE(VekLibFactory::GetInstance()->GetSyncAuth());
  VekLibFactory::Shutdown();
  EXPECT_TRUE(VekLibFactory::GetInstance()->GetSyncAuth());
  write("false");
  EXPECT_TRUE(VekLibFactory::GetInstance()->GetSyncAuth());
  VekLibFactory::Shutdown();
  EXPECT_FALSE(VekLibFactory::GetInstance()->GetSyncAuth());
}

// ---- kivo_signin ----

struct ToolResult {
  // Stays -1 when the command cannot be started, and is also -1 when it did not end by a normal
  // exit.
  int status = -1;
  std::string out;
};

// `environment` is a run of shell assignments put before the command, and `input` is the path of a
// file, not the text itself. Standard error is merged into `out`, so checks that a text is absent
// cover both streams.
ToolResult Tool(const std::string& arguments, const std::string& environment = "", const std::string& input = "") {
  const std::string command = environment + " " + std::string(KIVO_SIGNIN_TOOL) + " " + arguments + " 2>&1" +
                              (input.empty() ? " </dev/null" : " < " + input);
  ToolResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  // The output is read to its end first, so the child cannot block on a full pipe. pclose then
  // waits for it and returns a wait status that has to be decoded.
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST_F(LibraryTest, ToolPrintsStatusTextsEnvironmentsAndWorkflows) {
  const std::string env = "KIVO_HOME='" + sandbox.home() + "' KIVO_SYSTEM_ROOT='" + sandbox.root() + "'";
  const std::pair<const char*, const char*> texts[] = {
      {"324", "Unhandled Error\n"}, {"0", "Success\n"}, {"317", "TYX Error : Jump url handling required\n"}};
  for (const auto& t : texts) EXPECT_EQ(t.second, Tool(std::string("status-text ") + t.first, env).out);
  // An argument that is no number ends with exit code 2; a workflow that is not accepted, further
  // down, ends with 1.
  EXPECT_EQ(2, Tool("status-text x", env).status);

  // The tool trims the variable and ignores its case, and a blank value counts as unset: ' stg '
  // gives 2, DEV gives 1, ' ' gives 5.
  const std::pair<const char*, const char*> environments[] = {
      {"VEK_ENVIRONMENT=' stg '", "2\n"}, {"VEK_ENVIRONMENT=DEV", "1\n"}, {"VEK_ENVIRONMENT=' '", "5\n"}};
  for (const auto& e : environments) EXPECT_EQ(e.second, Tool("env", env + " " + e.first).out) << e.first;
  // An explicit code wins: 4 gives 2 although the variable alone would give 1.
  EXPECT_EQ("2\n", Tool("env --code 4", env + " VEK_ENVIRONMENT=dev").out);

  const std::string input = sandbox.base() + "/workflow.json";
  // A sparse workflow shows the normalizing: "retry" comes back in upper case, "token" appears
  // although the input lacks it, and the absent dimensions are written as null.
  std::ofstream(input) << R"({"onAbort":"retry","initialAuth":{"clientId":"c","scope":"s"}})";
  const ToolResult normalized = Tool("workflow-normalize", env, input);
  EXPECT_EQ(0, normalized.status);
  EXPECT_NE(std::string::npos, normalized.out.find("\"RETRY\"")) << normalized.out;
  EXPECT_NE(std::string::npos, normalized.out.find("\"token\"")) << normalized.out;
  EXPECT_TRUE(std::regex_search(normalized.out, std::regex("\"initialDimensions\" : null"))) << normalized.out;
  // An object where text belongs makes the whole workflow unacceptable.
  std::ofstream(input, std::ios::trunc) << R"({"type": {}})";
  EXPECT_EQ(1, Tool("workflow-normalize", env, input).status);
}

TEST_F(LibraryTest, ToolShowsTheRuntimeConfigurationButNoSecret) {
  const std::string deployment = sandbox.base() + "/deployment.json";
  // Only the stage host is given. Code 4 chooses environment 2, which uses it, so the address
  // printed below shows that code and host lookup agree.
  std::ofstream(deployment) << R"({"vekDefaultClientSecret": "kskt-deployed-secret",
                                   "vekIdentityHost.stage": "127.0.0.1:1"})";
  const std::string env = "KIVO_HOME='" + sandbox.home() + "' KIVO_SYSTEM_ROOT='" + sandbox.root() +
                          "' KIVO_DEPLOYMENT_CONFIG='" + deployment + "'";
  const ToolResult shown = Tool("runtime-config --code 4 --app-id App --app-version 1.0", env);
  EXPECT_EQ(0, shown.status) << shown.out;
  EXPECT_NE(std::string::npos, shown.out.find("environment=2\n")) << shown.out;
  // The secret came from the deployment file, and the tool prints only that one is set.
  EXPECT_NE(std::string::npos, shown.out.find("clientSecret=<set>\n")) << shown.out;
  EXPECT_NE(std::string::npos, shown.out.find("identityHost=https://127.0.0.1:1\n")) << shown.out;
  EXPECT_NE(std::string::npos, shown.out.find("scope=openid,ZubroID\n")) << shown.out;
  EXPECT_TRUE(std::regex_search(shown.out, std::regex("userAgent=Vek Client/1\\.27\\.0\\.12 \\(MAC/[0-9.]+\\) \\[")))
      << shown.out;
  EXPECT_EQ(std::string::npos, shown.out.find("kskt-deployed-secret"));
  // The child writes into the same sandbox home, so the fixture's path finds its log. Looking for
  // the session header first matters: a missing file would read as empty text and pass the secret
  // check unnoticed.
  const std::string log = Read(LogFile("VekClient_App1.0.log"));
  EXPECT_NE(std::string::npos, log.find("Initializing session logs"));
  EXPECT_EQ(std::string::npos, log.find("kskt-deployed-secret"));
}

}  // namespace
