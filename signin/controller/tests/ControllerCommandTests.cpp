// kivo_signin controller: the controller built as the installer builds it, against the services
// stand-in with nobody signed in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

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
  std::string Run(const std::string& arguments) {
    const std::string command = "env KIVO_HOME=" + sandbox_.home() + " KIVO_SYSTEM_ROOT=" + sandbox_.root() +
                                " TMPDIR=" + temp_ + " KIVO_CA_FILE=" + services_->caFile() +
                                " KIVO_MACHINE_ID_FILE=" + sandbox_.base() + "/machine-id " + KIVO_SIGNIN_TOOL +
                                " --config " + config_ + " " + arguments + " < /dev/null 2>/dev/null; echo exit=$?";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pipe != nullptr) ::pclose(pipe);
    return out;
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
  EXPECT_NE(std::string::npos, out.find("exit=0\n")) << out;
  // A hang check, not a speed figure: three seconds of running and a prompt shutdown.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(ControllerCommandTest, WrongUsage) {
  EXPECT_NE(std::string::npos, Run("controller --seconds x").find("exit=2"));
  EXPECT_NE(std::string::npos, Run("controller --bogus 1").find("exit=2"));
}

}  // namespace
