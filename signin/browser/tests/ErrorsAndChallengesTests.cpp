// Authentication challenges, the credentials dialog, navigation errors and HTTP error answers.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "signin/browser/AuthDialogStrings.h"
#include "signin/browser/VekWorkflowUtil.h"
#include "support/FakeBrowserHost.h"

namespace kivo::signin_browser::test {
namespace {

// Sends authentication challenges, navigation failures and HTTP answers straight into the browser
// object and checks what reached the fakes around it: credential dialogs, loads, error codes, the
// window size, the continued result and the log text. A test opens a WorkflowDraft, feeds in one
// event and then reads host and controller. Reactions to a failed navigation are run through the
// queue, so RunUntilIdle comes before such checks. Tests that open the browser several times put a
// new FakeController in place first, so that counts such as continued.size() start again from
// zero.
class SignInChallengeTest : public BrowserTest {};

TEST_F(SignInChallengeTest, NtlmAsksOnceAndGivesNoCredentialAfterAFailure) {
  Open(WorkflowDraft{});
  // The address carries a user name and a port, and the dialog text expected below has neither.
  // The https scheme is what adds the second sentence about secure sending.
  host.currentUrl = "https://user@intranet.kivo.test:8443/login";
  host.answer = CredentialsAnswer{true, "corp\\jo", "kskt-ntlm-pw", true};
  // The 0 says no attempt has failed yet, and the empty address makes the dialog name the host of
  // the current page.
  AuthDecision first = browser->DidReceiveAuthenticationChallenge(AuthChallenge{AuthMethod::NTLM, 0, ""});
  EXPECT_EQ(first.disposition, AuthDisposition::UseCredential);
  // ASSERT rather than EXPECT, because the next lines dereference the credential and must not run
  // when it is empty.
  ASSERT_TRUE(first.credential);
  EXPECT_EQ(first.credential->user, "corp\\jo");
  EXPECT_EQ(first.credential->password, "kskt-ntlm-pw");
  EXPECT_EQ(first.credential->persistence, CredentialPersistence::Permanent);
  ASSERT_EQ(host.dialogs.size(), 1u);
  EXPECT_EQ(host.dialogs[0].information,
            "intranet.kivo.test requires your user name and password.\r\rYour login information will be sent securely.");
  // Shown by the bundle's own dialog page.
  EXPECT_EQ(host.dialogs[0].page, VekWorkflowUtil::GetLocalResourceUrl(bundle, "authdialog", "html"));
  // The comparison above would also hold if the resource lookup returned an empty string on both
  // sides, so this line rules that out.
  EXPECT_FALSE(host.dialogs[0].page.empty());
  // A challenge from another server than the current page's (a pending navigation): the dialog names
  // the server that asks, and promises no secure sending over plain http.
  browser->DidReceiveAuthenticationChallenge(AuthChallenge{AuthMethod::NTLM, 0, "http://elsewhere.kivo.test:8080"});
  // A second dialog is right here: the failure count is still 0, and an earlier answer does not
  // stop the browser from asking again.
  ASSERT_EQ(host.dialogs.size(), 2u);
  EXPECT_EQ(host.dialogs[1].information, "elsewhere.kivo.test requires your user name and password.");
  // Takes the extra dialog away so that the later counts start from one: the failed attempt adds
  // none, the session and cancel cases add one each, which gives the 3 checked near the end.
  host.dialogs.pop_back();

  // Wrong credentials: the next challenge is answered at once, without a dialog.
  AuthDecision second = browser->DidReceiveAuthenticationChallenge(AuthChallenge{AuthMethod::Negotiate, 1, ""});
  // The disposition is UseCredential although no credential comes with it. The empty credential
  // together with continueWithoutCredential is what tells this answer from a cancelled dialog,
  // which ends in default handling.
  EXPECT_EQ(second.disposition, AuthDisposition::UseCredential);
  EXPECT_FALSE(second.credential);
  EXPECT_TRUE(second.continueWithoutCredential);
  EXPECT_EQ(host.dialogs.size(), 1u);

  // Without the check box the credential lasts for the session; cancel gives default handling.
  host.answer.remember = false;
  EXPECT_EQ(browser->DidReceiveAuthenticationChallenge(AuthChallenge{AuthMethod::NTLM, 0, ""}).credential->persistence,
            CredentialPersistence::ForSession);
  // Only ok changes. The user name and password are still in the fake answer, so this also shows
  // that they are dropped when the dialog is cancelled.
  host.answer.ok = false;
  AuthDecision cancelled = browser->DidReceiveAuthenticationChallenge(AuthChallenge{AuthMethod::NTLM, 0, ""});
  EXPECT_EQ(cancelled.disposition, AuthDisposition::PerformDefaultHandling);
  EXPECT_FALSE(cancelled.credential);

  // Other methods never ask.
  AuthDecision trust = browser->DidReceiveAuthenticationChallenge(AuthChallenge{AuthMethod::ServerTrust, 0, ""});
  EXPECT_EQ(trust.disposition, AuthDisposition::PerformDefaultHandling);
  // Server trust and the other methods share the disposition but differ in this flag: false for
  // server trust, true for Other. A change that treats both alike breaks one of the two checks.
  EXPECT_FALSE(trust.continueWithoutCredential);
  AuthDecision basic = browser->DidReceiveAuthenticationChallenge(AuthChallenge{AuthMethod::Other, 0, ""});
  EXPECT_EQ(basic.disposition, AuthDisposition::PerformDefaultHandling);
  EXPECT_TRUE(basic.continueWithoutCredential);
  EXPECT_EQ(host.dialogs.size(), 3u);
  // The pair is handed to the web view only: never to a log line.
  EXPECT_EQ(AllLogs().find("kskt-ntlm-pw"), std::string::npos) << AllLogs();
  EXPECT_EQ(AllLogs().find("corp\\jo"), std::string::npos) << AllLogs();
}

TEST_F(SignInChallengeTest, DialogTextsComeFromTheLocalesStringsFileOrTheDefaults) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char folder[] = "/tmp/kivo_browser_strings_XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  const std::string dir = folder;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the browser reads it. The %@ in the message is where the host name goes.
  std::ofstream(dir + "/de_DE.strings") << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                           "<key>titleAuthDialog</key><string>Anmeldung</string>"
                                           "<key>okButtonAuthDialog</key><integer>1</integer>"
                                           "<key>messageForHostInfoAuthDialog</key><string>%@ will Daten.</string>"
                                           "</dict></plist>";
  std::ofstream(dir + "/xx_XX.strings") << "not a property list";
  // Holds the title alone. The row with the empty locale therefore expects this title next to
  // default texts for everything else, which shows that the fallback works key by key and not file
  // by file.
  std::ofstream(dir + "/en_US.strings") << "<plist><dict><key>titleAuthDialog</key><string>From en_US</string></dict></plist>";
  Open(WorkflowDraft{});
  browser->SetAuthDialogStringsFolder(dir);
  host.currentUrl = "http://intranet.kivo.test/";
  // Each row gives a locale and the texts expected for it. Only the empty locale falls back to
  // en_US: fr_FR has no file here and gets the built-in defaults, although en_US.strings lies in
  // the same folder. A locale with path parts gets the defaults too.
  struct Case {
    std::string locale;
    std::string title;
    std::string information;
    std::string ok;
  } cases[] = {
      {"de_DE", "Anmeldung", "intranet.kivo.test will Daten.", "Ok"},  // a key that is no text: default
      {"xx_XX", "Authentication Required", "intranet.kivo.test requires your user name and password.", "Ok"},
      {"", "From en_US", "intranet.kivo.test requires your user name and password.", "Ok"},
      {"fr_FR", "Authentication Required", "intranet.kivo.test requires your user name and password.", "Ok"},  // no file
      {"../../en_US", "Authentication Required", "intranet.kivo.test requires your user name and password.", "Ok"},
  };
  for (const Case& c : cases) {
    // The locale changes while the same browser stays open, so the rows pass only if the strings
    // are looked up at each challenge and not once when the window opens.
    controller->locale = c.locale;
    browser->DidReceiveAuthenticationChallenge(AuthChallenge{AuthMethod::NTLM, 0, ""});
    // Each challenge appends a dialog, so the last one belongs to this row.
    const CredentialsDialog& dialog = host.dialogs.back();
    EXPECT_EQ(dialog.title, c.title) << c.locale;
    EXPECT_EQ(dialog.information, c.information) << c.locale;  // http: no security sentence
    EXPECT_EQ(dialog.okButton, c.ok) << c.locale;
    EXPECT_EQ(dialog.cancelButton, "Cancel");
    EXPECT_EQ(dialog.checkBoxText, "Remember this password in my keychain");
  }
  // rmdir removes only an empty directory, so the three files have to go first.
  for (const char* name : {"de_DE", "xx_XX", "en_US"}) ::unlink((dir + "/" + name + ".strings").c_str());
  ::rmdir(folder);
}

TEST_F(SignInChallengeTest, TheBundlesStringsFilesHoldEveryKey) {
  for (const char* locale : {"en_US", "fr_FR"}) {
    const auto table = LoadStringsFile(bundle + "/ui/authdialog/mac/" + locale + ".strings");
    ASSERT_TRUE(table) << locale;
    for (const char* key : {"titleAuthDialog", "messageForHostInfoAuthDialog", "messageForSecurityInfoAuthDialog",
                            "userNameLabelAuthDialog", "passwordLabelAuthDialog", "checkBoxTextAuthDialog",
                            "okButtonAuthDialog", "cancelButtonAuthDialog"}) {
      // The dialog silently uses a default text for a missing key, so a gap in a shipped file
      // would not show in use. Counting the keys makes it visible.
      EXPECT_EQ(table->count(key), 1u) << locale << " " << key;
    }
  }
  const auto en = LoadStringsFile(bundle + "/ui/authdialog/mac/en_US.strings");
  const CredentialsDialog dialog = MakeCredentialsDialog(en, "h", "HTTPS");
  // Without a table the texts come from the defaults in the code. They must equal those from
  // en_US.strings, so a change to the title or the messages has to be made in both places.
  const CredentialsDialog defaults = MakeCredentialsDialog(std::nullopt, "h", "HTTPS");
  EXPECT_EQ(dialog.information, defaults.information);
  EXPECT_EQ(dialog.title, defaults.title);
}

class SignInNavigationErrorTest : public BrowserTest {};

TEST_F(SignInNavigationErrorTest, IgnoredCodesChangeNothing) {
  Open(WorkflowDraft{});
  // Before a page is committed both codes are ignored. After that, in DidFailNavigation, only the
  // cancelled code is, as the last check of this test shows.
  browser->DidFailProvisionalNavigation(kErrorCancelled, "cancelled");
  browser->DidFailProvisionalNavigation(kErrorFrameLoadInterrupted, "interrupted");
  browser->DidFailNavigation(kErrorCancelled, "cancelled");
  // Runs whatever the calls may have posted. Without it the checks that nothing happened could
  // pass merely because the work was still waiting.
  queue.RunUntilIdle();
  EXPECT_FALSE(browser->RetryNavFailState());
  EXPECT_TRUE(host.loads.empty());
  EXPECT_TRUE(controller->request->browserErrors.empty());
  // A finished page's interrupted load is an error.
  browser->DidFailNavigation(kErrorFrameLoadInterrupted, "interrupted");
  // Read without running the queue, so the flag has to be set inside the call itself.
  EXPECT_TRUE(browser->RetryNavFailState());
}

TEST_F(SignInNavigationErrorTest, FirstErrorShowsTheNetworkPageOnceTheSecondCloses) {
  WorkflowDraft draft;
  draft.onAbort = zubro::vek::RETRY;
  Open(draft);
  // Makes step2 the last page that finished. The next address, step3, only fails, so the previous
  // workflow must end up with step2 as its entry.
  Finish("https://pages.kivo.test/step2");
  host.currentUrl = "https://pages.kivo.test/step3";
  browser->DidFailProvisionalNavigation(-1009, "offline");
  queue.RunUntilIdle();
  // The request is told 503 and not the platform's -1009. Proxy failures are reported as 103
  // instead.
  EXPECT_EQ(controller->request->browserErrors, (std::vector<int>{503}));
  EXPECT_TRUE(browser->RetryNavFailState());
  EXPECT_EQ(host.Size(), "800x325");
  ASSERT_EQ(host.loads.size(), 1u);
  // The error page is now the current workflow, with an entry address of its own, and the workflow
  // that failed has moved to PreviousWorkflow.
  EXPECT_EQ(host.loads[0], browser->CurrentWorkflow()->GetEntryUrl());
  EXPECT_NE(host.loads[0].find("/ui/index.html?application=Kivo+Test+App&locale=en_US&workflow=BROWSER_NAV_ERROR"),
            std::string::npos);
  EXPECT_EQ(browser->PreviousWorkflow()->GetEntryUrl(), "https://pages.kivo.test/step2");
  EXPECT_TRUE(Logged("failed while navigating to https://pages.kivo.test/step3 with error offline"));
  EXPECT_FALSE(browser->Closed());

  // The flag set by the first failure is still on, so this one closes the window instead of
  // loading the error page again. The failure arrives through the other callback, which shows that
  // both share that flag.
  browser->DidFailNavigation(-1009, "offline");
  queue.RunUntilIdle();
  EXPECT_TRUE(browser->Closed());
  ASSERT_EQ(controller->continued.size(), 1u);
  EXPECT_EQ(LastResponse(), "abort:://retry_request=false");
  // The result carries the identity of the workflow that was opened, not that of the error page on
  // show when the window closed.
  EXPECT_EQ(controller->continued[0].GetId(), "wf_one");
  EXPECT_EQ(controller->continued[0].GetInstanceId(), "inst-1");
}

TEST_F(SignInNavigationErrorTest, HttpErrorAnswersShowTheNetworkPage) {
  // The rows mark the edges of the rule: 399 passes and 400 does not, 401 and 407 pass because
  // they ask for authentication, and a 404 counts only when the answer is HTTP. The expected
  // policy also gives the expected error flag, since Cancel goes with the error page.
  struct Case {
    bool isHttp;
    int status;
    NavigationPolicy policy;
  } cases[] = {{true, 200, NavigationPolicy::Allow}, {true, 399, NavigationPolicy::Allow},
               {true, 401, NavigationPolicy::Allow}, {true, 407, NavigationPolicy::Allow},
               {false, 404, NavigationPolicy::Allow}, {true, 404, NavigationPolicy::Cancel},
               {true, 500, NavigationPolicy::Cancel}, {true, 400, NavigationPolicy::Cancel}};
  for (const Case& c : cases) {
    controller = std::make_shared<FakeController>();
    Open(WorkflowDraft{});
    EXPECT_EQ(browser->DecidePolicyForNavigationResponse(NavigationResponse{c.isHttp, c.status}), c.policy) << c.status;
    EXPECT_EQ(browser->RetryNavFailState(), c.policy == NavigationPolicy::Cancel) << c.status;
  }
  EXPECT_TRUE(Logged("Navigating to error screen for status code as 400"));
}

TEST_F(SignInNavigationErrorTest, ABundleWithoutThePageClosesWithThePreviousWorkflow) {
  char folder[] = "/tmp/kivo_browser_nobundle_XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  // Set before Open, so the browser looks for its pages in an empty folder.
  bundle = folder;
  Open(WorkflowDraft{});
  browser->DidFailProvisionalNavigation(-1004, "refused");
  queue.RunUntilIdle();
  // One failure is enough to close here, because there is no page to show. With a full bundle it
  // takes two.
  EXPECT_TRUE(browser->Closed());
  EXPECT_EQ(LastResponse(), "abort:://retry_request=false");
  EXPECT_EQ(controller->continued.at(0).GetId(), "wf_one");

  controller = std::make_shared<FakeController>();
  Open(WorkflowDraft{});
  browser->DidFailProvisionalNavigation(kErrorProxyAuthFailed, "proxy");
  queue.RunUntilIdle();
  EXPECT_TRUE(browser->Closed());
  EXPECT_EQ(LastResponse(), "abort:://retry_request=false");
  ::rmdir(folder);
}

TEST_F(SignInNavigationErrorTest, ProxyFailuresShowTheProxyPageOrCloseInModeOne) {
  for (int code : {kErrorProxyRefused, kErrorProxyConnectionFailed, kErrorProxyAuthFailed}) {
    SCOPED_TRACE(code);
    controller = std::make_shared<FakeController>();
    Open(WorkflowDraft{});
    // Set after Open to a size unlike the usual 800x600, so that any resizing by the proxy page
    // would show. The network-error page, by contrast, sets 800x325.
    host.window = Rect{0, 0, 900, 700};
    browser->DidFailProvisionalNavigation(code, "proxy");
    queue.RunUntilIdle();
    EXPECT_EQ(controller->request->browserErrors, (std::vector<int>{103}));
    EXPECT_EQ(browser->CurrentWorkflow()->GetId(), "PROXY_AUTH_REQUIRED");
    // A proxy failure does not count as the first network error. If it did, a later network error
    // would close the window instead of showing its page.
    EXPECT_FALSE(browser->RetryNavFailState());
    EXPECT_EQ(host.Size(), "900x700");  // keeps its size
    ASSERT_EQ(host.loads.size(), 1u);
    EXPECT_NE(host.loads[0].find("workflow=PROXY_AUTH_REQUIRED_SYSTEM_PREF"), std::string::npos);
  }
  controller = std::make_shared<FakeController>();
  controller->appMode = 1;
  WorkflowDraft draft;
  // With CONTINUE the abort response is the bare word, without the retry_request part seen in the
  // other tests.
  draft.onAbort = zubro::vek::CONTINUE;
  Open(draft);
  browser->DidFailProvisionalNavigation(kErrorProxyRefused, "proxy");
  queue.RunUntilIdle();
  EXPECT_TRUE(browser->Closed());
  EXPECT_EQ(LastResponse(), "abort::");
}

// The proxy page stands in for the workflow that hit the proxy: its close continues that workflow's
// request, whatever ends the page.
TEST_F(SignInNavigationErrorTest, TheProxyPageContinuesTheWorkflowItStandsFor) {
  // Each row is one way to reach and leave the proxy page. In the credentials row the page posts a
  // user name and a password, and the expected response keeps only workflow_completed=true, so the
  // pair must be cut out before the request continues.
  struct Case {
    const char* name;
    bool afterNetworkError;  // the proxy failure came on the network-error page's retry
    bool networkErrorAfter;  // the proxy page itself failed to load
    std::string answer;      // what the page posts; "" the close button
    std::string response;
  } cases[] = {
      {"credentials", false, false, std::string(kOrigin) + "/?workflow_completed=true&username=u&password=p",
       std::string(kOrigin) + "/?workflow_completed=true"},
      {"declined", false, false, std::string(kOrigin) + "/?workflow_completed=false",
       std::string(kOrigin) + "/?workflow_completed=false"},
      {"close button", false, false, "", "abort:://retry_request=false"},
      {"after a network error", true, false, "", "abort:://retry_request=false"},
      {"then a network error", false, true, "", "abort:://retry_request=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller = std::make_shared<FakeController>();
    WorkflowDraft draft;
    // Ids other than the usual wf_one, so that a result built from a default or from the proxy
    // page's own workflow cannot match by chance.
    draft.id = "wf_proxied";
    draft.instanceId = "inst-proxied";
    Open(draft);
    // Here the error page is already the current workflow when the proxy fails. The proxy page
    // must still lead back to wf_proxied and not to the error page it replaces.
    if (c.afterNetworkError) {
      browser->DidFailProvisionalNavigation(-1004, "refused");
      queue.RunUntilIdle();
      ASSERT_TRUE(browser->RetryNavFailState());
    }
    browser->DidFailProvisionalNavigation(kErrorProxyAuthFailed, "proxy");
    queue.RunUntilIdle();
    ASSERT_EQ(browser->CurrentWorkflow()->GetId(), "PROXY_AUTH_REQUIRED");
    // The reverse order: the error page now covers the proxy page, so the close has to reach past
    // two substitutes to find the original workflow.
    if (c.networkErrorAfter) {
      browser->DidFailProvisionalNavigation(-1004, "refused");
      queue.RunUntilIdle();
      ASSERT_TRUE(browser->RetryNavFailState());
    }
    if (c.answer.empty()) {
      host.PerformClose();
    } else {
      EXPECT_EQ(Navigate(c.answer), NavigationPolicy::Cancel);
    }
    EXPECT_TRUE(browser->Closed());
    ASSERT_EQ(controller->continued.size(), 1u);
    const WorkflowResult& result = controller->continued[0];
    // Id, instance, type and version must all come from the opened workflow, whichever substitute
    // page was on show at the end.
    EXPECT_EQ(result.GetId(), "wf_proxied");
    EXPECT_EQ(result.GetInstanceId(), "inst-proxied");
    EXPECT_EQ(result.GetType(), "EMBEDDED_BROWSER_WORKFLOW");
    EXPECT_EQ(result.GetVersion(), "2");
    EXPECT_EQ(result.GetResponse(), c.response);
  }
}

}  // namespace
}  // namespace kivo::signin_browser::test
