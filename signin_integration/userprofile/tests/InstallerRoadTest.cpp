// kivo_signin installer-road against the services stand-in: the installer's sign-in through the
// wrapper and the sign-in controller ends signed in, with the services asked in the installer's order
// and no token, code or secret in any log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/CommandOutput.h"
#include "support/KivoServices.h"
#include "support/LogCapture.h"
#include "support/Sandbox.h"

namespace {

constexpr const char* kClientSecret = "road-client-secret-61a7";
constexpr const char* kWebClientSecret = "road-web-secret-0c44";
constexpr const char* kLibrarySecret = "road-library-secret-7e21";

std::string Shell(const std::string& command) { return kivo::test::CommandOutput(command); }

std::string ReadFolder(const std::string& folder) {
  return Shell("find '" + folder + "' -type f -exec cat {} + 2>/dev/null");
}

// The stand-ins (services and the page origin) and a deployment configuration pointing at them.
class InstallerRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string pagesFolder = sandbox.base() + "/pages";
    ::mkdir(pagesFolder.c_str(), 0700);
    kivo::test::KivoServices::Options options;
    options.pages = true;
    pagesStandIn = std::make_unique<kivo::test::KivoServices>(pagesFolder, sandbox.root(), options);
    temp = sandbox.base() + "/tmp";
    ::mkdir(temp.c_str(), 0700);
    const kivo::test::KivoServices& pages = *pagesStandIn;
    const std::string host = "127.0.0.1:" + std::to_string(services.port());
    config = sandbox.base() + "/deployment.json";
    std::ofstream out(config);
    out << "{";
    for (const char* key : {"vekIdentityHost.stage", "vekWorkflowHost.stage", "vekLogUploadHost.stage",
                            "vekIntakeHost.stage", "ingestHost.stage", "etsHost.stage"})
      out << "\"" << key << "\":\"" << host << "\",";
    for (const char* key : {"installerIdentityBaseUrl.stage", "installerDelegationBaseUrl.stage"})
      out << "\"" << key << "\":\"" << services.base() << "\",";
    out << "\"installerClientSecret.stage\":\"" << kClientSecret << "\",\"installerWebClientSecret.stage\":\""
        << kWebClientSecret << "\",\"vekDefaultClientSecret\":\"" << kLibrarySecret << "\",\"vekRedirectOrigin\":\""
        << pages.base() << "\",\"installerInterceptUrl\":\"" << pages.base() << "/\"}";
  }
  // One run of the installer's sign-in; its output and exit code.
  std::string run() {
    return Shell("env KIVO_HOME=" + sandbox.home() + " KIVO_SYSTEM_ROOT=" + sandbox.root() + " TMPDIR=" + temp +
                 " KIVO_CA_FILE=" + services.caFile() + " KIVO_MACHINE_ID_FILE=" + sandbox.base() + "/machine-id " +
                 KIVO_SIGNIN_TOOL + " --config " + config + " installer-road --environment STAGE --wait-ms 20000" +
                 " </dev/null 2>&1; echo exit=$?");
  }

  kivo::test::Sandbox sandbox;
  kivo::test::KivoServices services{sandbox.base(), sandbox.root()};
  std::unique_ptr<kivo::test::KivoServices> pagesStandIn;
  std::string temp, config;
};

TEST_F(InstallerRoad, SignsInThroughTheControllerAgainstTheStandIn) {
  // One run signs in with the authorize form's code and then finds the user signed in.
  const std::string out = run();
  EXPECT_NE(out.find("environment=STAGE\nsigned_in=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sign_in_url=https://"), std::string::npos) << out;
  EXPECT_NE(out.find("web_sso_urls=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("code=present\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sign_in_with_auth_code=1\nsigned_in=1\nuserId=code-user\nemail=code-user@example.test\n"
                     "access_token=present\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  // The sign-in is kept: an installer started again finds the user signed in at once.
  const std::string again = run();
  EXPECT_NE(again.find("environment=STAGE\nsigned_in=1\n"), std::string::npos) << again;
  EXPECT_NE(again.find("signed_in=1\nuserId=code-user\nemail=code-user@example.test\n"), std::string::npos) << again;
  EXPECT_NE(again.find("exit=0"), std::string::npos) << again;

  // The installer's order: the delegation URLs, the code exchanged for a device token, the device
  // grant of the library, the profile.
  std::vector<std::string> steps;
  std::vector<std::string> bodies;
  for (const auto& r : services.requests()) {
    if (r.path == "/darq/delegation/browser/v1/urls") steps.push_back("delegation");
    if (r.path == "/tyx/token/v1" && r.body.find("grant_type=bearer_authorization_code_device") != std::string::npos)
      steps.push_back("code exchange");
    if (r.path == "/tyx/token/v1" && r.body.find("grant_type=device") != std::string::npos) steps.push_back("device grant");
    if (r.path == "/tyx/profile/v1") steps.push_back("profile");
    bodies.push_back(r.body);
  }
  const std::vector<std::string> order{"delegation", "code exchange", "device grant", "profile"};
  size_t next = 0;
  for (const auto& s : steps)
    if (next < order.size() && s == order[next]) ++next;
  EXPECT_EQ(next, order.size()) << ::testing::PrintToString(steps);

  // No log holds a secret, the code or a token the services issued.
  const std::string logs = ReadFolder(sandbox.home()) + "\n" + out + again;
  const std::string servicesLog = kivo::test::ReadAll(services.logPath());
  // The library's log of the runs is among them.
  EXPECT_NE(logs.find("GetCurrentUserGuid: invoked"), std::string::npos);
  EXPECT_NE(servicesLog.find("bearer_authorization_code_device"), std::string::npos);
  for (const std::string& secret : {std::string(kClientSecret), std::string(kWebClientSecret), std::string(kLibrarySecret)}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    EXPECT_EQ(servicesLog.find(secret), std::string::npos) << secret;
  }
  // The code, the access and refresh tokens and device tokens (JSON web tokens) the services issued.
  for (const char* pattern : {"code=code-[0-9]", "\\b[ar]t-[0-9]+\\b", "eyJ[A-Za-z0-9_-]+\\.eyJ"}) {
    EXPECT_FALSE(std::regex_search(logs, std::regex(pattern))) << pattern;
    EXPECT_FALSE(std::regex_search(servicesLog, std::regex(pattern))) << pattern;
  }
  // Addresses are logged and shown without their query values: the sign-in address's client, device
  // and redirect among them (the output's "device_id=present" tells only that there is one).
  std::smatch value;
  EXPECT_FALSE(std::regex_search(logs, value,
                                 std::regex("(client_id|device_id|redirect_uri)=(?!present\\n|absent\\n)[^*&\\s]")))
      << value.str();
  EXPECT_TRUE(std::regex_search(out, std::regex("sign_in_url=https://[^?\\s]*\\?client_id=\\*\\*\\*&"))) << out;
}

}  // namespace

namespace {

// The code exchange gives a device token that the identity service then refuses at every device
// grant: the sign-in is not reported as done, and nobody is signed in.
TEST_F(InstallerRoad, ADeviceTokenTheServiceRefusesIsNoSignIn) {
  const std::string payload = "{\"id\":\"x\",\"user_id\":\"other-user\",\"device_id\":\"zz\",\"client_id\":\"other\"}";
  std::string encoded = Shell("printf '%s' '" + payload + "' | base64 -w0 | tr '+/' '-_' | tr -d '=\\n'");
  const std::string token = "eyJhbGciOiJub25lIn0." + encoded + ".c2ln";
  ASSERT_TRUE(services.postControl(
      "/_control/identity",
      "{\"answers\":[{\"path\":\"/tyx/token/v1\",\"status\":200,\"body\":\"{\\\"device_token\\\":\\\"" + token +
          "\\\"}\",\"times\":1},{\"path\":\"/tyx/token/v1\",\"status\":400,\"error\":\"invalid_grant\",\"times\":0}]}"));
  const std::string out = run();
  EXPECT_NE(out.find("code=present\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sign_in_with_auth_code=0\nsigned_in=0\nuserId=\n"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
  // The device token was offered to the identity service (and refused) before the answer.
  size_t grants = 0;
  for (const auto& r : services.requests())
    grants += r.path == "/tyx/token/v1" && r.body.find("grant_type=device") != std::string::npos;
  EXPECT_GE(grants, 1u);
}

}  // namespace
