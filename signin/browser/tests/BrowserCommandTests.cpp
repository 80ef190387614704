// kivo_signin browser against the services stand-in, in headless Chromium: the sign-in workflow of a
// real controller, its authorize form submitted by a page script, ends under the redirect origin with
// the principal stored and the device token in no log; an entry answering 404 shows the network-error
// page, and its failing retry ends the request with "abort:://retry_request=false"; a credentials
// dialog nobody answers ends with the wait.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "support/CommandOutput.h"
#include "support/KivoServices.h"
#include "support/LogCapture.h"
#include "support/NtlmTestServer.h"
#include "support/Sandbox.h"

namespace {

constexpr const char* kClientSecret = "browser-client-secret-5d19";
constexpr const char* kLibrarySecret = "browser-library-secret-83c2";

// Submits the identity service's sign-in form, or presses the network-error page's retry button, once
// per document.
constexpr const char* kPageScript =
    "(function () {"
    "  if (window.kivoTestDone || document.readyState !== 'complete') return 0;"
    "  var form = document.getElementById('signin');"
    "  if (form) { window.kivoTestDone = 1; form.submit(); return 1; }"
    "  var retry = document.getElementById('retry');"
    "  if (retry && location.href.indexOf('workflow=BROWSER_NAV_ERROR') >= 0) {"
    "    window.kivoTestDone = 1; retry.click(); return 2; }"
    "  return 0;"
    "})()";

std::string Shell(const std::string& command) { return kivo::test::CommandOutput(command); }

class BrowserCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services = std::make_unique<kivo::test::KivoServices>(sandbox.base(), sandbox.root());
    // The sign-in page origins are the stand-in's intercept folder: the browser trusts its authority.
    redirectOrigin = services->base() + "/oobe";
    ::mkdir((sandbox.base() + "/tmp").c_str(), 0700);

    const std::string host = "127.0.0.1:" + std::to_string(services->port());
    config = sandbox.base() + "/deployment.json";
    std::ofstream out(config);
    out << "{";
    for (const char* key : {"vekIdentityHost.stage", "vekWorkflowHost.stage", "vekLogUploadHost.stage",
                            "vekIntakeHost.stage", "ingestHost.stage", "etsHost.stage"})
      out << "\"" << key << "\":\"" << host << "\",";
    for (const char* key : {"installerIdentityBaseUrl.stage", "installerDelegationBaseUrl.stage"})
      out << "\"" << key << "\":\"" << services->base() << "\",";
    out << "\"installerClientSecret.stage\":\"" << kClientSecret << "\",\"vekDefaultClientSecret\":\"" << kLibrarySecret
        << "\",\"vekRedirectOrigin\":\"" << redirectOrigin << "\",\"installerInterceptUrl\":\"" << redirectOrigin
        << "/\",\"signinInterceptOrigin\":\"" << redirectOrigin << "\"}";
    out.close();
    script = sandbox.base() + "/page-script.js";
    std::ofstream(script) << kPageScript;
  }

  // The library hands the sign-in to the controller at once when the preference asks for it.
  void EnableSyncAuth() {
    const std::string folder = sandbox.home() + "/Library/Preferences";
    ASSERT_EQ(0, ::system(("mkdir -p '" + folder + "'").c_str()));
    std::ofstream(folder + "/com.zubro.VekPrefs.plist") << "<plist><dict><key>SyncAuth</key><true/></dict></plist>";
  }

  // Runs the browser command; a command that outlives `limitS` seconds is killed ("exit=137").
  std::string Run(const std::string& what = "--sign-in", long waitMs = 120000, int limitS = 300) {
    return Shell("env KIVO_HOME=" + sandbox.home() + " KIVO_SYSTEM_ROOT=" + sandbox.root() + " TMPDIR=" +
                 sandbox.base() + "/tmp KIVO_CA_FILE=" + services->caFile() + " KIVO_MACHINE_ID_FILE=" +
                 sandbox.base() + "/machine-id timeout -s KILL " + std::to_string(limitS) + " " + KIVO_SIGNIN_TOOL +
                 " --config " + config + " browser " + what + " --headless --wait-ms " + std::to_string(waitMs) +
                 " --test-page-script " + script + " </dev/null 2>&1; echo exit=$?");
  }

  kivo::test::Sandbox sandbox;
  std::unique_ptr<kivo::test::KivoServices> services;
  std::string redirectOrigin, config, script;
};

TEST_F(BrowserCommandTest, SignInFormEndsUnderTheRedirectOriginAndA404EntryEndsThroughTheErrorPage) {
  {
    SCOPED_TRACE("an entry answering 404: the network-error page, then the failing retry ends the request");
    ASSERT_TRUE(services->postControl("/_control/identity",
                                      R"({"answers": [{"path": "/tyx/authorize/v1", "status": 404, "times": 0}]})"));
    const std::string out = Run();
    EXPECT_NE(out.find("workflow=signin type=EMBEDDED_BROWSER_AUTH_WORKFLOW\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("page=file://[^\n]*/ui/index\\.html\\?[^\n]*workflow=BROWSER_NAV_ERROR")))
        << out;
    EXPECT_NE(out.find("result=abort:://retry_request=false\n"), std::string::npos) << out;
    // The request ended with the sign-in answer it had (401: a workflow is required).
    EXPECT_NE(out.find("status=401\nprincipal=absent\nexit=0"), std::string::npos) << out;
    EXPECT_EQ(services->requestsFor("/tyx/authorize/v1").size(), 2u);  // the entry, then the retry
    ASSERT_TRUE(services->postControl("/_control/identity", R"({"answers": []})"));
  }
  {
    SCOPED_TRACE("the authorize form submitted: signed in");
    EnableSyncAuth();
    const std::string out = Run();
    EXPECT_NE(out.find("workflow=signin type=EMBEDDED_BROWSER_AUTH_WORKFLOW\n"), std::string::npos) << out;
    EXPECT_NE(out.find("result=" + redirectOrigin + "/"), std::string::npos) << out;
    EXPECT_NE(out.find("status=0\nprincipal=stored\nexit=0"), std::string::npos) << out;
    // The form's answer went to the redirect origin, and the device grant followed.
    bool redirected = false;
    for (const auto& r : services->requests())
      redirected = redirected || (r.path == "/oobe/" && r.query.find("device_token=") != std::string::npos);
    EXPECT_TRUE(redirected);
    bool granted = false;
    for (const auto& r : services->requestsFor("/tyx/token/v1")) granted = granted || r.body.find("grant_type=device") != std::string::npos;
    EXPECT_TRUE(granted);

    // The device token (a JSON web token) and the secrets are in no log: the tool's output, the
    // library's log and the stand-ins' logs.
    const std::string logs = Shell("find '" + sandbox.home() + "' -type f -exec cat {} + 2>/dev/null") + out;
    EXPECT_NE(logs.find("started loading"), std::string::npos);  // the browser's lines are there
    const std::string standIn = kivo::test::ReadAll(services->logPath());
    for (const std::string& text : {logs, standIn}) {
      for (const char* pattern : {"eyJ[A-Za-z0-9_-]+\\.eyJ", "device_token=[^*&\"\\s]"}) {
        std::smatch found;
        EXPECT_FALSE(std::regex_search(text, found, std::regex(pattern)))
            << text.substr(std::max<long>(0, found.position(0) - 300), 400);
      }
      EXPECT_EQ(text.find(kClientSecret), std::string::npos);
      EXPECT_EQ(text.find(kLibrarySecret), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// A workflow of no request of the controller, from a file: it ends under its own intercept address.
TEST_F(BrowserCommandTest, AWorkflowFromAFileEndsUnderItsInterceptAddress) {
  const std::string file = sandbox.base() + "/workflow.json";
  std::ofstream(file) << "{\"type\": \"EMBEDDED_BROWSER_WORKFLOW\", \"version\": \"1\", \"id\": \"finish\", "
                      << "\"instanceId\": \"wf-file-1\", \"onAbort\": \"ABORT\", \"entryUrl\": \""
                      << services->url("/signin/finish/token") << "\", \"interceptUrl\": \"" << services->url("/oobe/")
                      << "\"}";
  const std::string out = Run("--workflow " + file);
  EXPECT_NE(out.find("workflow=finish type=EMBEDDED_BROWSER_WORKFLOW\n"), std::string::npos) << out;
  // The address's token is masked in the output.
  EXPECT_NE(out.find("result=" + services->url("/oobe/") + "?device_token=***&x=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("principal=absent\nexit=0"), std::string::npos) << out;
}

}  // namespace

namespace {

// An entry page asking for NTLM, its credentials dialog never answered: when the wait ends the dialog
// ends as cancelled and the window closes (its result "abort::"), well within the wait and the close's
// own 10 seconds.
TEST_F(BrowserCommandTest, AnUnansweredCredentialsDialogEndsWhenTheWaitEnds) {
  kivo::signin_browser::test::NtlmTestServer server("kskt-dialog-pass");
  const std::string file = sandbox.base() + "/workflow-ntlm.json";
  std::ofstream(file) << "{\"type\": \"EMBEDDED_BROWSER_WORKFLOW\", \"version\": \"1\", \"id\": \"ntlm\", "
                      << "\"instanceId\": \"wf-ntlm-1\", \"onAbort\": \"ABORT\", \"entryUrl\": \"" << server.Url()
                      << "\", \"interceptUrl\": \"" << services->url("/oobe/") << "\"}";
  const std::string out = Run("--workflow " + file, 3000, 60);
  EXPECT_NE(out.find("the wait ended; closing the window"), std::string::npos) << out;
  EXPECT_NE(out.find("result=abort::"), std::string::npos) << out;
  EXPECT_NE(out.find("principal=absent\nexit=0"), std::string::npos) << out;
  EXPECT_TRUE(server.Attempts().empty());
}

}  // namespace
