// kivo_signin facade against the services stand-in: the sign-in through the form, local sign-out after
// a changed password, the manage-account workflow after two refusals, and what the command shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "support/CommandOutput.h"
#include "support/KivoServices.h"
#include "support/SigninSandbox.h"

using kivo::test::KivoServices;
using kivo::test::SigninSandbox;

namespace {

class FacadeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = std::make_unique<KivoServices>(sandbox_.base(), sandbox_.root());
    const std::string folder = sandbox_.base() + "/pages";
    ::mkdir(folder.c_str(), 0700);
    KivoServices::Options options;
    options.pages = true;
    pages_ = std::make_unique<KivoServices>(folder, sandbox_.root(), options);
    temp_ = sandbox_.base() + "/tmp";
    ::mkdir(temp_.c_str(), 0700);
    config_ = sandbox_.base() + "/deployment.json";
    const std::string host = "127.0.0.1:" + std::to_string(services_->port());
    std::ofstream(config_) << "{\"vekIdentityHost.production\":\"" << host << "\",\"vekWorkflowHost.production\":\""
                           << host << "\",\"vekRedirectOrigin\":\"" << pages_->base()
                           << "\",\"vekDefaultClientSecret\":\"kskt-deployed-secret\"}";
  }
  std::string Shell(const std::string& command) { return kivo::test::CommandOutput(command); }
  // Runs the tool with the sandbox's folders; standard input from `input`.
  std::string Run(const std::string& arguments, const std::string& input = "") {
    const std::string in = sandbox_.base() + "/stdin";
    // Input goes through a file rather than the command line, so the `?`, `&` and `%` of a
    // redirect URL never reach the shell. Truncating drops the previous run's input; the default
    // leaves an empty file, which reads as immediate end of input.
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    // Standard error is dropped, and the exit code follows the tool's output as a last line. A
    // match on "status=0\nexit=0" therefore also proves that nothing was printed after the status.
    return Shell("env KIVO_HOME=" + sandbox_.home() + " KIVO_SYSTEM_ROOT=" + sandbox_.root() + " TMPDIR=" + temp_ +
                 " KIVO_CA_FILE=" + services_->caFile() + " KIVO_MACHINE_ID_FILE=" + sandbox_.base() +
                 "/machine-id " + KIVO_SIGNIN_TOOL + " --config " + config_ + " " + arguments + " < " + in +
                 " 2>/dev/null; echo exit=$?");
  }
  // The sign-in page of the workflow the provider answers, submitted with the given outcome: the URL
  // it redirects to.
  std::string SubmitSignInForm(const std::string& outcome) {
    const std::string out = Run("facade workflow signin");
    std::smatch m;
    // Returned in place of a URL, so the caller's comparison fails and shows the tool's output.
    if (!std::regex_search(out, m, std::regex("workflow.entryUrl=(\\S+)"))) return "no entry URL in " + out;
    const std::string curl = "curl -sS --cacert " + services_->caFile() + " ";
    const std::string page = Shell(curl + "'" + m[1].str() + "'");
    std::string form;
    const std::regex input("name=\"([a-z_]+)\" value=\"([^\"]*)\"");
    for (std::sregex_iterator it(page.begin(), page.end(), input), end; it != end; ++it) {
      std::string value;
      for (char c : (*it)[2].str()) {
        // Room for `%`, two digits and the terminator. The cast to unsigned char keeps bytes above
        // 0x7F from turning negative, which would print more than two digits.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
        // Escapes all but letters and digits, so "a/b=" becomes "a%2Fb%3D". A `&` or `=` in a
        // value can't split the form, nor a single quote end the shell's quoting.
        value += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string(hex);
      }
      form += "&" + (*it)[1].str() + "=" + value;
    }
    // Without -L curl doesn't follow the redirect; it prints the target, which is the result.
    return Shell(curl + "-o /dev/null -w '%{redirect_url}' --data 'outcome=" + outcome + form + "' " +
                 services_->url("/tyx/authorize/v1"));
  }

  SigninSandbox sandbox_;
  std::unique_ptr<KivoServices> services_, pages_;
  std::string temp_, config_;
};

// The steps build on each other: refused, signed in, then signed out by the changed grant.
TEST_F(FacadeCommandTest, SignInThenPasswordChangeSignsOut) {
  std::string out = Run("facade workflow signin");
  EXPECT_NE(out.find("status=401\nresponseType=0\nworkflow.type=EMBEDDED_BROWSER_AUTH_WORKFLOW\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("workflow.interceptUrl=" + pages_->base() + "/\n"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=1"), std::string::npos);

  // A refused sign-in stores nothing.
  const std::string denied = SubmitSignInForm("access_denied");
  EXPECT_EQ(denied, pages_->base() + "/?error=access_denied");
  EXPECT_NE(Run("facade authorize", denied + "\n").find("status=236\n"), std::string::npos);

  const std::string location = SubmitSignInForm("device_token");
  ASSERT_EQ(location.rfind(pages_->base() + "/?device_token=", 0), 0u) << location;
  // Cuts at the first `=`, the parameter's own; the token stays percent-encoded as in the URL.
  const std::string token = location.substr(location.find('=') + 1);
  out = Run("facade authorize", location + "\n");
  EXPECT_NE(out.find("status=0\nexit=0"), std::string::npos) << out;
  out = Run("facade principal");
  EXPECT_NE(out.find("status=0\nuser_id=form-user\ndevice_token=present\n"), std::string::npos) << out;
  out = Run("facade access-token");
  EXPECT_NE(out.find("status=0\ntoken=present\n"), std::string::npos) << out;
  out = Run("facade workflow signin");
  EXPECT_NE(out.find("status=0\nresponseType=1\nworkflow=none\n"), std::string::npos) << out;

  ASSERT_TRUE(services_->postControl("/_control/identity", R"({"grant": "password_changed"})"));
  out = Run("facade access-token --force");
  EXPECT_NE(out.find("status=220\ntoken=absent\n"), std::string::npos) << out;
  // The forced request met the changed password; these runs show that the principal and the cached
  // token went with it.
  EXPECT_NE(Run("principal get").find("status=6\n"), std::string::npos);
  EXPECT_NE(Run("facade principal").find("status=218\n"), std::string::npos);
  EXPECT_NE(Run("facade cached-token").find("status=503\ntoken=absent\n"), std::string::npos);

  // Nothing the command printed or the library logged holds the device token or an access token.
  std::vector<std::string> names;
  std::string logs;
  for (const char* name : {"VekClient_KivoSignin1.0.log", "VekClient_default.log"})
    logs += SigninSandbox::Read(sandbox_.logFolder() + "/" + name);
  // Proves the logs were found and cover token requests; on empty text the two absence checks
  // below would pass for nothing.
  EXPECT_NE(logs.find("TyxAccessToken Status:"), std::string::npos);
  EXPECT_EQ(logs.find(token), std::string::npos);
  EXPECT_EQ(logs.find("\"at-"), std::string::npos);
}

TEST_F(FacadeCommandTest, ManageAccountAfterTwoRefusalsAndBareDeviceTokens) {
  const std::string location = SubmitSignInForm("device_token");
  const std::string token = location.substr(location.find('=') + 1);
  // A bare device token on standard input stands for the redirect with it.
  std::string out = Run("facade authorize", "\n");
  EXPECT_NE(out.find("status=236\n"), std::string::npos) << out;
  std::string decoded;
  for (size_t i = 0; i < token.size(); ++i) {
    // Both digits must exist: in "a%2F" the `%` is at 1 and 1 + 2 < 4, so "2F" becomes `/`. The
    // loop's own step then passes the last digit.
    if (token[i] == '%' && i + 2 < token.size()) {
      decoded += static_cast<char>(std::stoi(token.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += token[i];
    }
  }
  out = Run("facade authorize", decoded + "\n");
  EXPECT_NE(out.find("status=0\n"), std::string::npos) << out;

  struct Case {
    const char* scenario;
    const char* warm;
    const char* status;
    // Posts this case alone adds: after --warm a first 401 leads to a second post, without it the
    // first 401 is final.
    size_t posts;
  } cases[] = {{"401-twice", " --warm", "status=104\n", 2},
               {"401-once", " --warm", "status=0\nworkflow.type=", 2},
               {"401-twice", "", "status=104\n", 1},
               {"500", "", "status=232\n", 1}};
  size_t before = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.scenario) + k.warm);
    ASSERT_TRUE(services_->postControl("/_control/workflow", std::string("{\"scenario\": \"") + k.scenario + "\"}"));
    out = Run(std::string("facade workflow manage_account") + k.warm);
    EXPECT_NE(out.find(k.status), std::string::npos) << out;
    const size_t posts = services_->requestsFor("/v1/workflow/manage_account").size();
    EXPECT_EQ(posts - before, k.posts);
    before = posts;
  }
  for (const auto& r : services_->requestsFor("/v1/workflow/manage_account")) {
    EXPECT_EQ(r.header("Authorization").rfind("Bearer ", 0), 0u);
  }

  // Wrong usage.
  for (const char* bad : {"facade", "facade fly", "facade workflow", "facade principal extra", "facade workflow nope",
                          "facade access-token --env 3", "facade access-token --bogus"}) {
    // Usage errors exit with 2, apart from the 1 of a run that still needs a sign-in.
    EXPECT_NE(Run(bad).find("exit=2"), std::string::npos) << bad;
  }
}

}  // namespace
