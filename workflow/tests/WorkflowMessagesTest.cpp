// The front workflow's message catalogue: results and wakes per message, forwarding, sign-in,
// options and suite selection, the product cursor at the end of the list, and hostile data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KivoUtils/EventUtils.h"
#include "support/ManagerRun.h"

using KivoUtils::EventUtils;
using wftest::ManagerRun;
using Names = std::vector<std::string>;

namespace {

// Drives a workflow manager through messages and checks what each one leaves behind: the result,
// the wakes, the messages sent in answer, the stored options, the product list and its cursor. A
// test builds a ManagerRun with a mode, seeds the state the handler reads, sends a name with its
// data, then compares what the manager and the recorders hold. A posted message is itself
// recorded, with target 1, while answers to the page have target 0. Wakes stay pending until read,
// so the wakes of one message can be told apart only after earlier ones are drained. The zero
// timeout here makes an unset event answer false at once.
bool Signalled(KivoUtils::Kivo_Event_t event) { return EventUtils::WaitforEvent(event, 0) == KivoUtils::kEventSignalled; }

// Wraps the text unescaped, so callers can pass nested elements and also deliberately broken
// markup.
std::string Data(const std::string& inner) { return "<messageData>" + inner + "</messageData>"; }

// Consumes both events: "u" user woken, "h" helper woken, "uh" both, "" none.
std::string Wakes(WorkflowManager& m) {
  // The user event is read first, so both wakes always give "uh"; the expected strings rely on
  // that order.
  std::string woken;
  if (Signalled(m.userActionEvent)) woken += "u";
  if (Signalled(m.helperActionEvent)) woken += "h";
  return woken;
}

}  // namespace

TEST(WorkflowMessages, ResultsWakesAndForwardsPerMessage) {
  // One row is one message sent to a fresh manager. A lastResult of -1 means the message left the
  // result alone, as the ignored names at the end of the table show.
  struct Case {
    std::string name;
    std::string data;
    int32_t lastResult;
    std::string wakes;
    bool forwarded;
  };
  const std::string error = Data("<errorData><errorCode>123</errorCode></errorData>");
  const std::vector<Case> cases = {
      {"UILoaded", "", -1, "u", false},
      {"signInError", Data("<errorType>proxyError</errorType>"), 1, "u", false},
      {"signInError", Data("<errorType>browserSignInFail</errorType>"), 3, "u", false},
      {"signInError", "", 3, "u", false},
      {"browserSignInError", Data("<errorType>browserSignInFail</errorType>"), 21, "u", false},
      {"browserSignInError", Data("<errorType>proxyError</errorType>"), 3, "u", false},
      {"fwLaunchProduct", "", 14, "u", false},
      {"updateNowClicked", "", 16, "u", false},
      {"noUpdateAvailable", "", 17, "h", false},
      {"updateIsAvailable", "", 18, "h", false},
      {"locationRetryClicked", "", 15, "h", false},
      {"keepUninstallPreferencesClicked", "", -1, "u", false},
      {"removeUninstallPreferencesClicked", "", -1, "u", false},
      {"downloadOptionsContinueClicked", "", -1, "u", false},
      {"piiContinueButtonClicked", "", -1, "u", false},
      {"fwLaunchComplete", "", -1, "h", false},
      {"znbInstallComplete", "", -1, "h", false},
      {"znbUninstallComplete", "", -1, "h", false},
      {"fwCancelComplete", "", -1, "h", false},
      {"thirdPartyLaunchComplete", "", -1, "h", false},
      {"thirdPartyLaunchError", error, -1, "h", false},
      {"conflictingProcessNotRunning", "", -1, "h", false},
      {"launchedSelfFromFWBoxSuccessful", "", -1, "h", false},
      {"znbInstallError", error, -1, "", true},
      {"znbUninstallError", error, -1, "", true},
      {"fwInstallError", error, -1, "", true},
      {"fwUninstallError", error, -1, "", true},
      {"fwCheckForUpdateError", error, -1, "", true},
      {"fwLaunchError", error, -1, "", true},
      {"launchSelfError", error, -1, "", true},
      {"thirdPartyInstallError", error, -1, "", true},
      {"retryClicked", "", -1, "", false},  // no state is current: nothing happens
      // Names compare exactly.
      {"uiloaded", "", -1, "", false},
      {"CancelClicked", "", -1, "", false},
      {"fwinstallcomplete", "", -1, "", false},
      {"UILoaded ", "", -1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.data);
    ManagerRun run(0);
    // Counted after the manager is built, so lines logged during its start do not count against
    // the message.
    const size_t logLines = run.sink.lines().size();
    run.post(c.name, c.data);
    EXPECT_EQ(run.manager->lastResult, c.lastResult);
    EXPECT_EQ(Wakes(*run.manager), c.wakes);
    const auto messages = run.dispatcher->messages();
    if (c.forwarded) {
      // An assertion rather than an expectation, because messages[1] is read next; with fewer than
      // two entries the test ends here. Entry 0 is the post itself, entry 1 the copy passed to the
      // page under the same name and with the same data.
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[1].target, 0);
      EXPECT_EQ(messages[1].name, c.name);
      EXPECT_EQ(messages[1].data, c.data);
    } else {
      EXPECT_EQ(messages.size(), 1u) << "nothing posted in answer";
    }
    EXPECT_EQ(run.manager->cancelled, false);
    // Applies to the rows that neither wake nor forward: the retry without a current state and the
    // four misspelt names.
    if (c.wakes.empty() && !c.forwarded) {
      EXPECT_EQ(run.sink.lines().size(), logLines) << "ignored without a log line";
    }
  }
}

TEST(WorkflowMessages, SignInErrorsDisableAnalyticsExceptProxyAndBrowserFailures) {
  // The exempt type depends on the message: proxyError spares analytics for signInError but
  // disables them for browserSignInError. An empty type counts as any other failure.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"signInError", "proxyError", false},
      {"signInError", "other", true},
      {"browserSignInError", "browserSignInFail", false},
      {"browserSignInError", "proxyError", true},
      {"browserSignInError", "", true},
  };
  for (const auto& [name, type, disabled] : cases) {
    ManagerRun run(0);
    run.post(name, Data("<errorType>" + type + "</errorType>"));
    // The whole list is compared, so a second "enabled 0" from one message would fail too.
    EXPECT_EQ(run.analytics.linesStartingWith({"enabled "}), disabled ? Names{"enabled 0"} : Names{}) << name << type;
  }
}

// The sign-in screen waits with the online result (2); a sign-in the profile completes keeps it and
// sends the sign-in event, one the profile refuses (an exchange answered 400 or without a device
// token, a token that does not persist) takes the sign-in-failed result (3) and sends no event.
TEST(WorkflowMessages, SignInCompleteIsASuccessOnlyWhenTheProfileSignsIn) {
  struct Case {
    std::string name;
    std::string data;
    std::string call;  // what the profile is asked
  };
  // In the last row the data is not XML, so the code reads as empty. The profile is still asked,
  // with nothing after the space, and its answer alone decides the outcome.
  const std::vector<Case> cases = {
      {"signInComplete", Data("<deviceToken>dt-1</deviceToken>"), "initWithDeviceToken dt-1"},
      {"browserSignInComplete", Data("<code>ac-1</code>"), "signInWithAuthCode ac-1"},
      {"browserSignInComplete", "not xml", "signInWithAuthCode "},
  };
  for (const Case& c : cases) {
    for (bool accepted : {true, false}) {
      SCOPED_TRACE(c.name + " " + c.data + (accepted ? " accepted" : " refused"));
      ManagerRun run(0);
      run.profile.signInResult = accepted;
      // No screen runs here, so the waiting result is set by hand. An accepted sign-in must leave
      // this 2 in place; a refused one must replace it with 3.
      run.manager->lastResult = 2;
      run.post(c.name, c.data);
      EXPECT_EQ(Wakes(*run.manager), "u");
      EXPECT_EQ(run.manager->lastResult, accepted ? 2 : 3);
      EXPECT_EQ(run.profile.calls().back(), c.call);
      EXPECT_EQ(run.analytics.linesStartingWith({"event "}), accepted ? Names{"event 2"} : Names{});
      EXPECT_EQ(run.analytics.linesStartingWith({"enabled "}), accepted ? Names{} : Names{"enabled 0"});
      EXPECT_EQ(run.dispatcher->messages().size(), 1u) << "nothing posted in answer";
    }
  }
}

TEST(WorkflowMessages, OptionsStoreNonEmptyValuesButARetriedLocationEvenWhenEmpty) {
  ManagerRun run(0);
  // Old values are seeded so that a kept value and an overwritten one can be told apart: the empty
  // location below must leave /Applications/Old, while de_DE replaces fr_FR.
  run.config.setProductInstallLocation("/Applications/Old");
  run.config.setProductInstallLanguage("fr_FR");
  run.post("installOptionsContinueClicked", Data("<installLocation></installLocation><installLanguage>de_DE</installLanguage>"));
  EXPECT_EQ(run.config.getProductInstallLocation(), "/Applications/Old");
  EXPECT_EQ(run.config.getProductInstallLanguage(), "de_DE");
  EXPECT_EQ(run.analytics.linesStartingWith({"options "}), Names{"options 16"});
  run.post("downloadOptionsContinueClicked", Data("<downloadLocation>/Users/Shared/Pkg</downloadLocation>"));
  EXPECT_EQ(run.config.getProductDownloadLocation(), "/Users/Shared/Pkg");
  // Here the element is absent rather than empty, and the folder stored by the message before must
  // survive.
  run.post("downloadOptionsContinueClicked", Data(""));
  EXPECT_EQ(run.config.getProductDownloadLocation(), "/Users/Shared/Pkg");
  // The data has no installLocation at all, yet the stored /Applications/Old is cleared: a retried
  // location is stored as read, without the non-empty check of the options messages.
  run.post("locationRetryClicked", Data("<other/>"));
  EXPECT_EQ(run.config.getProductInstallLocation(), "");
}

TEST(WorkflowMessages, UpdateInfoAndConflictingProcessData) {
  ManagerRun run(2);
  run.manager->updateInfo = "<old/>";
  run.post("updateIsAvailable", Data("<other>x</other>"));
  EXPECT_EQ(run.manager->updateInfo, "<old/>") << "kept when absent";
  run.post("updateIsAvailable", Data("<updateInfo>5.1.0</updateInfo>"));
  EXPECT_EQ(run.manager->updateInfo, "5.1.0");
  run.post("updateIsAvailable", Data("<updateInfo/>"));
  EXPECT_EQ(run.manager->updateInfo, "") << "present but empty";
  const std::string processes = Data("<process>KSKT Helper</process>");
  run.post("conflictingProcessRunning", processes);
  // The complete data is kept, messageData element included, not just the process name inside it.
  EXPECT_EQ(run.manager->conflictingProcessData, processes);
  // The events are read only here, so the answer covers all the posts of this test together: none
  // of them woke the user.
  EXPECT_EQ(Wakes(*run.manager), "h");
}

TEST(WorkflowMessages, CancelPostsTheQuittingScreenAndWakesBoth) {
  ManagerRun run(0);
  run.post("cancelClicked");
  EXPECT_TRUE(run.manager->cancelled);
  // The list is exact and ordered: the click itself, then a single answer to the page.
  EXPECT_EQ(run.dispatcher->names(), (Names{"T1 cancelClicked", "T0 showQuittingScreen"}));
  EXPECT_EQ(Wakes(*run.manager), "uh");
}

// Products are selected by SAP code, platform and codex version; one without a node keeps its
// selection; the weights are computed again for all.
TEST(WorkflowMessages, SuiteSelectionByProductKey) {
  ManagerRun run(4, 3);
  const char* codes[] = {"KSKT", "ZPLM", "QRVA"};
  for (int i = 0; i < 3; ++i) {
    ESDProductInfo* p = run.meta.products[static_cast<size_t>(i)];
    p->sapCode = codes[i];
    p->platform = "osx10-64";
    p->codexVersion = "3.1";
    // Equal sizes make the expected weights easy to derive: with two of three products selected,
    // each gets 100 / (100 + 100) = 0.5.
    p->installSize = "100";
  }
  // Starts deselected so that the message has to turn it on; the product whose node does not match
  // must simply stay "true".
  run.meta.products[2]->isSelected = "false";
  // A node is named sapCode-platform-codexVersion, and the platform has a hyphen of its own, so
  // KSKT-osx10-64-3.1 has three hyphens. The repeated KSKT node carries the opposite value to show
  // which one wins, the ZPLM node differs only in its version, and the XML comment in the QRVA
  // node must not be taken for its first element.
  run.post("suiteOptionsContinueClicked",
           Data("<installLocation>/Applications/Suite</installLocation><productDetails>"
                "<KSKT-osx10-64-3.1><isSelected>false</isSelected></KSKT-osx10-64-3.1>"
                "<KSKT-osx10-64-3.1><isSelected>true</isSelected></KSKT-osx10-64-3.1>"
                "<ZPLM-osx10-64-3.0><isSelected>false</isSelected></ZPLM-osx10-64-3.0>"
                "<QRVA-osx10-64-3.1><!-- chosen --><isSelected>true</isSelected></QRVA-osx10-64-3.1>"
                "</productDetails>"));
  EXPECT_EQ(run.meta.products[0]->isSelected, "false") << "the first matching node counts";
  EXPECT_EQ(run.meta.products[1]->isSelected, "true") << "another codex version is another product";
  EXPECT_EQ(run.meta.products[2]->isSelected, "true");
  // Would be 1.0 if the weights had been computed before QRVA was selected, since ZPLM would then
  // be the only selected product.
  EXPECT_FLOAT_EQ(run.meta.products[1]->installWeight, 0.5f);
  EXPECT_FLOAT_EQ(run.meta.products[2]->installWeight, 0.5f);
  EXPECT_EQ(run.config.getProductInstallLocation(), "/Applications/Suite");
  EXPECT_EQ(Wakes(*run.manager), "u");
  EXPECT_EQ(run.analytics.linesStartingWith({"options "}), Names{"options 16"});
}

// "advance" marks the current product and moves on, but never past the end: a duplicate or late
// completion or skip touches no product and moves nothing, and still wakes the state.
TEST(WorkflowMessages, AdvanceStopsAtTheEndOfTheProductList) {
  ManagerRun run(4, 2);
  // The cursor is a pointer into the vector's own storage, so the vector must not grow while it is
  // in use. With two products, begin + 2 is one past the last: a valid position to compare with,
  // but not to dereference.
  ESDProductInfo** begin = run.meta.products.data();
  run.manager->productCursor = begin;
  run.post("fwInstallComplete");
  EXPECT_TRUE(run.meta.products[0]->completed);
  EXPECT_EQ(run.manager->productCursor, begin + 1);
  run.post("skipClicked");
  EXPECT_TRUE(run.meta.products[1]->skipped);
  // A skip moves the cursor just as a completion does, but sets only its own flag.
  EXPECT_FALSE(run.meta.products[1]->completed);
  EXPECT_EQ(run.manager->productCursor, begin + 2);
  for (const char* late : {"fwInstallComplete", "skipClicked", "fwUninstallComplete", "thirdPartyInstallComplete"}) {
    SCOPED_TRACE(late);
    // Drains the wakes of the message before, so that the "h" below can only come from the late
    // one.
    Wakes(*run.manager);
    run.post(late);
    EXPECT_EQ(run.manager->productCursor, begin + 2);
    // These are the two flags still unset from the first pass, so a late message that marked a
    // product again would show here.
    EXPECT_FALSE(run.meta.products[0]->skipped);
    EXPECT_FALSE(run.meta.products[1]->completed);
    EXPECT_EQ(Wakes(*run.manager), "h");
  }
  // Package download mode has no cursor at all.
  ManagerRun download(6, 0);
  download.post("fwInstallComplete");
  download.post("skipClicked");
  EXPECT_EQ(download.manager->productCursor, nullptr);
}

// Data the page or the peer should never send: nothing crashes, values read as empty or as the
// leading number, and the cursor stays inside the list.
TEST(WorkflowMessages, HostileDataNeverCrashesAnyHandler) {
  // 5000 opened and never closed elements, to take a parser far down in nesting. The list uses
  // them both with and without a closing messageData.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  // The numbers include one beyond 64 bits and the smallest 32-bit value. The entity b expands to
  // six times eight characters, the user name is 4 MiB long, and the explicit length on the string
  // with the zero byte keeps the text after that byte.
  const std::vector<std::string> hostile = {
      "",
      "not xml at all",
      "<messageData>",
      "<messageData><progressPercentage>12abc</progressPercentage></messageData>",
      Data("<progressPercentage>-5</progressPercentage>"),
      Data("<progressPercentage>NaN</progressPercentage>"),
      Data("<progressPercentage>99999999999999999999</progressPercentage>"),
      Data("<progressPercentage>-2147483648</progressPercentage>"),
      Data("<progressPercentage>  +7</progressPercentage>"),
      "<messageData>" + deep,
      Data(deep),
      Data("<userName>" + std::string(4 << 20, 'x') + "</userName>"),
      "<!DOCTYPE m [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]><messageData><code>&b;</code></messageData>",
      Data("<productDetails><KSKT-osx10-64-1.0><isSelected/></KSKT-osx10-64-1.0><x-y-z/></productDetails>"),
      Data("<SapCode>KSKT</SapCode><CodexVersion>1.0</CodexVersion><Platform>win64</Platform>"),
      std::string("<messageData>\0<a/></messageData>", 30),
      Data("<![CDATA[<installLocation>/etc</installLocation>]]>"),
  };
  const std::vector<std::string> names = {
      "UILoaded", "proxyAlertLoginButtonClicked", "signInComplete", "browserSignInComplete", "signInError",
      "browserSignInError", "installOptionsContinueClicked", "suiteOptionsContinueClicked",
      "downloadOptionsContinueClicked", "znbInstallError", "fwInstallError", "fwInstallProgress",
      "fwInstallComplete", "fwUninstallComplete", "thirdPartyInstallComplete", "skipClicked",
      "keepUninstallPreferencesClicked", "fwLaunchComplete", "fwLaunchProduct", "suiteProductLaunchClicked",
      "znbInstallProgress", "znbInstallComplete", "locationRetryClicked", "retryClicked", "cancelClicked",
      "updateNowClicked", "noUpdateAvailable", "updateIsAvailable", "thirdPartyInstallError",
      "thirdPartyLaunchError", "conflictingProcessRunning", "launchedSelfFromFWBoxSuccessful"};
  for (int32_t mode : {0, 1, 4, 5}) {
    // One run per mode takes all 17 data strings with all 32 names, 544 messages, without a reset.
    // Errors, cancels and cursor moves from earlier messages therefore still apply to later ones.
    ManagerRun run(mode, 2);
    for (ESDProductInfo* p : run.meta.products) {
      p->sapCode = "KSKT";
      p->codexVersion = "1.0";
      p->platform = "osx10-64";
    }
    ESDProductInfo** begin = run.meta.products.data();
    // Completions and skips work through the cursor, progress through currentProduct, so both are
    // set to reach the handlers' real work.
    run.manager->productCursor = begin;
    run.meta.currentProduct = run.meta.products[0];
    for (const std::string& data : hostile) {
      for (const std::string& name : names) {
        // Cut to 60 characters so that a failure does not print the 4 MiB string.
        SCOPED_TRACE("mode " + std::to_string(mode) + " " + name + " " + data.substr(0, 60));
        run.manager->handleMessage(name, data);
        EXPECT_GE(run.manager->productCursor, begin);
        // Inclusive, because the end position is where the cursor rests once both products are
        // done.
        EXPECT_LE(run.manager->productCursor, begin + 2);
      }
    }
  }
}

TEST(WorkflowMessages, ProgressPercentagesReadTheLeadingNumber) {
  struct Case {
    const char* text;
    int32_t progress;
  };
  // Parsing stops at the first character that does not fit: "12abc" gives 12 and "  42.9" gives
  // 42, with no rounding. Text without a leading number gives 0, and a negative value is not
  // clamped.
  const Case cases[] = {{"12abc", 12}, {"-5", -5}, {"NaN", 0}, {"", 0}, {"  42.9", 42}};
  for (const Case& c : cases) {
    ManagerRun run(1);  // in the uninstall mode a product's progress is the reported value
    run.meta.currentProduct = run.meta.products[0];
    run.post("fwInstallProgress", Data(std::string("<progressPercentage>") + c.text + "</progressPercentage>"));
    EXPECT_EQ(run.meta.products[0]->progress, c.progress) << c.text;
    // The page is told even when the text held no number.
    EXPECT_TRUE(run.dispatcher->waitForMessage(0, "updateProgress")) << c.text;
  }
}

// The engine may report 100 % and still fail (its last steps, its record): the page gets no 100 %
// from the engine's report, only from the product's completion. A failure after the engine's 100
// leaves the bar where it was; a success ends on 100 % once.
TEST(WorkflowMessages, OnlyTheProductsCompletionBringsTheBarTo100) {
  // Collects, in order, the progress values sent to the page. The 10 is the length of
  // "<progress>": in "<progress>65</progress>" the value starts 10 characters after the match and
  // runs to the next '<', giving "65". An update without the element becomes "?", so it fails the
  // comparison instead of vanishing.
  const auto progressToPage = [](ManagerRun& run) {
    Names values;
    for (const auto& m : run.dispatcher->messages()) {
      if (m.target != 0 || m.name != "updateProgress") continue;
      const size_t at = m.data.find("<progress>");
      values.push_back(at == std::string::npos ? "?" : m.data.substr(at + 10, m.data.find('<', at + 10) - at - 10));
    }
    return values;
  };
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "failing" : "succeeding");
    ManagerRun run(0, 1);
    ESDProductInfo** begin = run.meta.products.data();
    run.manager->productCursor = begin;
    run.meta.currentProduct = run.meta.products[0];
    for (const char* percent : {"50.000000", "100.000000"}) {
      run.post("fwInstallProgress", Data(std::string("<progressPercentage>") + percent + "</progressPercentage>"));
    }
    if (fails) {
      run.post("fwInstallError", Data("<errorData><errorCode>120</errorCode></errorData>"));
      run.post("fwInstallComplete");  // the engine's end of its action, after its error
      // The 65 answers the engine's 50; its 100 adds no entry, and neither does the completion,
      // which comes while the error is still waiting.
      EXPECT_EQ(progressToPage(run), (Names{"65"}));
    } else {
      run.post("fwInstallComplete");
      // The same two reports, but the completion now adds the single 100.
      EXPECT_EQ(progressToPage(run), (Names{"65", "100"}));
    }
  }
}

// A product's error waits on the page for the user's answer: a completion of the product meanwhile
// neither marks it done, nor reports its progress complete, nor wakes the state (which would go on
// to the finish screen). Once the user retries or skips, or the peer has answered the command's
// cancel, a completion counts again.
TEST(WorkflowMessages, ACompletionIsNotTakenWhileTheProductsErrorWaitsForTheUser) {
  struct Case {
    const char* error;
    const char* completion;
    const char* closing;  // the user's answer, or the peer's answer that ends the command
    bool closingAdvances;
  };
  const Case cases[] = {
      {"fwInstallError", "fwInstallComplete", "retryClicked", false},
      {"fwInstallError", "fwInstallComplete", "skipClicked", true},
      {"fwInstallError", "fwInstallComplete", "locationRetryClicked", false},
      {"fwInstallError", "fwInstallComplete", "fwCancelComplete", false},
      {"fwUninstallError", "fwUninstallComplete", "retryClicked", false},
      {"fwUninstallError", "fwUninstallComplete", "skipClicked", true},
  };
  const std::string error = Data("<errorData><errorCode>120</errorCode></errorData>");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.error) + " " + c.closing);
    // Two products, so that after a skip there is still one left for the second completion to
    // mark.
    ManagerRun run(0, 2);
    ESDProductInfo** begin = run.meta.products.data();
    run.manager->productCursor = begin;
    run.meta.currentProduct = run.meta.products[0];
    run.post(c.error, error);
    run.post(c.completion);
    EXPECT_FALSE(run.meta.products[0]->completed);
    EXPECT_EQ(run.manager->productCursor, begin);
    // Covers both posts: the error is only forwarded, and the completion after it must not wake
    // anything either.
    EXPECT_EQ(Wakes(*run.manager), "");
    Names toPage;
    for (const auto& m : run.dispatcher->messages()) {
      if (m.target == 0) toPage.push_back(m.name);
    }
    EXPECT_EQ(toPage, Names{c.error}) << "only the error reaches the page, no progress of 100";

    run.post(c.closing);
    // Discards the wakes of the closing message, so the last check sees those of the completion
    // alone.
    Wakes(*run.manager);
    // After a skip the cursor is on the second product, so the completion marks that one and ends
    // at begin + 2. After the other closings it is still on the first, which is now marked, ending
    // at begin + 1.
    ESDProductInfo** const next = begin + (c.closingAdvances ? 1 : 0);
    EXPECT_EQ(run.manager->productCursor, next);
    run.post(c.completion);
    EXPECT_TRUE((*next)->completed);
    EXPECT_EQ(run.manager->productCursor, next + 1);
    EXPECT_EQ(Wakes(*run.manager), "h");
  }
}
