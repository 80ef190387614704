// kivo_signin controller: the controller built as the installer builds it, against the services
// stand-in with nobody signed in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/CommandOutput.h"
#include "support/KivoServices.h"
#include "support/Sandbox.h"

namespace {

class ControllerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = std::make_unique<kivo::test::KivoServices>(sandbox_.base(), sandbox_.root());
    config_ = sandbox_.base() + "/deployment.json";
    const std::string host = "127.0.0.1:" + std::to_string(services_->port());
    std::ofstream(config_) << "{\"vekIntakeHost.production\":\"" << host << "\",\"vekIdentityHost.production\":\""
                           << host << "\",\"vekWorkflowHost.production\":\"" << host
                           << "\",\"vekLogUploadHost.production\":\"" << host
                           << "\",\"vekDefaultClientSecret\":\"kskt-deployed-secret\"}";
    temp_ = sandbox_.base() + "/tmp";
    ::mkdir(temp_.c_str(), 0700);
  }
  std::string Run(const std::string& arguments, const std::string& input = "/dev/null") {
    const std::string command = "env KIVO_HOME=" + sandbox_.home() + " KIVO_SYSTEM_ROOT=" + sandbox_.root() +
                                " TMPDIR=" + temp_ + " KIVO_CA_FILE=" + services_->caFile() +
                                " KIVO_MACHINE_ID_FILE=" + sandbox_.base() + "/machine-id " + KIVO_SIGNIN_TOOL +
                                " --config " + config_ + " " + arguments + " < " + input + " 2>/dev/null; echo exit=$?";
    return kivo::test::CommandOutput(command);
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  kivo::test::Sandbox sandbox_;
  std::unique_ptr<kivo::test::KivoServices> services_;
  std::string config_, temp_;
};

TEST_F(ControllerCommandTest, NobodySignedInDeniesTheStartAndEndsOnTime) {
  const auto start = std::chrono::steady_clock::now();
  const std::string out = Run("controller --seconds 3");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(0u, out.find("init status=401\n")) << out;
  // The initial profile asks for a sign-in: one sign-in page, no data.
  EXPECT_EQ(1u, Count(out, "workflow ")) << out;
  EXPECT_EQ(0u, Count(out, "data ")) << out;
  EXPECT_NE(std::string::npos, out.find("exit=0\n")) << out;
  // A hang check, not a speed figure: three seconds of running and a prompt shutdown.
  EXPECT_LT(took, std::chrono::seconds(30));
}

// The script runs: a sign-in page, the device token from standard input authorised, the page finished,
// then an access token and the profile. The device token comes from the stand-in's sign-in form
// straight into the program's standard input.
class ControllerScriptTest : public ControllerCommandTest {
 protected:
  std::string RunScript(const std::string& steps) {
    const std::string script = sandbox_.base() + "/steps.txt";
    std::ofstream(script) << steps;
    const std::string token = sandbox_.base() + "/device-token.txt";
    const std::string form = "curl -sS --cacert " + services_->caFile() +
                             " -o /dev/null -w '%{redirect_url}' --data "
                             "'client_id=kskt&redirect_uri=https://127.0.0.1:9/&device_id=d1&outcome=device_token' " +
                             services_->url("/tyx/authorize/v1") + " | sed -n 's/.*device_token=//p' > " + token;
    EXPECT_EQ(0, std::system(form.c_str()));
    return Run("controller --script " + script + " --seconds 20", token);
  }
  // The lines of `out` that match `pattern`, in order, as one text.
  static std::string Matching(const std::string& out, const std::string& pattern) {
    std::string kept;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (std::regex_search(line, std::regex(pattern))) kept += line + "\n";
    return kept;
  }
};

TEST_F(ControllerScriptTest, SignsInAuthorisesContinuesAndReadsTheProfile) {
  const std::string out = RunScript("# a whole sign-in\nsignin\nauthorize\ncontinue\ntoken\nprofile\n");
  EXPECT_EQ(std::string::npos, out.find("timeout")) << out;
  EXPECT_NE(std::string::npos, out.find("exit=0\n")) << out;
  // The steps and their outcomes, in order.
  const std::string steps = Matching(out, "^(step|status|workflow) ");
  EXPECT_TRUE(std::regex_search(
      steps, std::regex("step signin request=([0-9]+)\n"
                        "workflow request=\\1 id=[^ ]+ workflowIdCode=[^ ]+\n"
                        "step authorize workflow=[^ ]+ token=present\n"
                        "status authorize status=0\n"
                        "step continue request=\\1 workflow=[^ ]+\n"
                        "status continue request=\\1 status=0\n"
                        "step token request=[0-9]+\n"
                        "status token request=[0-9]+ status=0\n"
                        "step profile request=[0-9]+\n"
                        "status profile request=[0-9]+ status=0\n")))
      << out;
  // The finished sign-in is told as data; no token reaches the output.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("step continue request=([0-9]+).*\n(callback .*\n)*callback data request=\\1 ")))
      << out;
  EXPECT_FALSE(std::regex_search(out, std::regex("eyJ[A-Za-z0-9_-]+|\\b[ar]t-[0-9]+\\b"))) << out;
}

TEST_F(ControllerScriptTest, AFailingProfileAfterTheSignInShowsTheResidualServerErrorPage) {
  // The sign-in's profile (the form user's) is answered; every later one fails with 500 (not
  // cacheable). A forced access token makes the next profile request ask the service again.
  ASSERT_TRUE(services_->postControl("/_control/identity", R"({"answers": [
      {"path": "/tyx/profile/v1", "status": 200,
       "body": "{\"userId\":\"form-user\",\"email\":\"form-user@example.test\"}", "times": 1},
      {"path": "/tyx/profile/v1", "status": 500, "body": "{\"error\":\"server_error\"}",
       "headers": {"Cache-Control": "no-store"}, "times": 0}]})"));
  const std::string out = RunScript("signin\nauthorize\ncontinue\ntoken force\nprofile\n");
  EXPECT_NE(std::string::npos, out.find("status authorize status=0\n")) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("status continue request=[0-9]+ status=0\n"))) << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex("step profile request=([0-9]+)\n(callback [^\n]*\n)*"
                      "workflow request=\\1 id=SERVER_ERROR_RESIDUAL workflowIdCode=2\n")))
      << out;
}

TEST_F(ControllerScriptTest, UnknownStepsAndAMissingTokenStopTheScript) {
  const std::string script = sandbox_.base() + "/bad.txt";
  std::ofstream(script) << "signin\nfly\nprofile\n";
  const std::string out = Run("controller --script " + script + " --seconds 20");
  EXPECT_NE(std::string::npos, out.find("error unknown step fly\nexit=1\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("step profile")) << out;
  std::ofstream(script) << "authorize\nprofile\n";
  EXPECT_NE(std::string::npos, Run("controller --script " + script).find("error authorize needs a device token"));
  EXPECT_NE(std::string::npos, Run("controller --script " + sandbox_.base() + "/none.txt").find("exit=2"));
}

TEST_F(ControllerCommandTest, WrongUsage) {
  EXPECT_NE(std::string::npos, Run("controller --seconds x").find("exit=2"));
  EXPECT_NE(std::string::npos, Run("controller --bogus 1").find("exit=2"));
}

}  // namespace
