// The suite, uninstall and update states, one at a time on the doubles (and the suite's loop over
// its products through the run loop): what each sends to the page and the peer, what it waits for,
// and what it keeps out of the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "KivoUtils/NativeLock.h"
#include "KivoUtils/XMLParser1.h"
#include "support/ManagerRun.h"
#include "support/PrivateLockFolder.h"
#include "support/AppBundles.h"
#include "support/FwpimTestSupport.h"
#include "support/Sandbox.h"

using wftest::Answer;
using wftest::ManagerRun;
using Names = std::vector<std::string>;

namespace {

// A document that does not parse gives an empty string, the same as an empty element, so a check
// against "" proves nothing about whether the document was readable. Checks on a non-empty value
// fail in that case.
std::string Field(const std::string& xml, const std::string& path) {
  KivoUtils::XMLParser1 parser;
  std::string value;
  if (parser.initWithXMLString(xml)) parser.stringValueForXQuery(path, value);
  return value;
}

// Gives every value the path selects, so callers can check order and duplicates, or only that an
// element is there whatever its text. A document that does not parse gives an empty list.
std::vector<std::string> Fields(const std::string& xml, const std::string& path) {
  KivoUtils::XMLParser1 parser;
  std::vector<std::string> values;
  if (parser.initWithXMLString(xml)) parser.stringValueListForXQuery(path, values);
  return values;
}

// The element names below the node, in order.
std::vector<std::string> ChildNames(const std::string& xml, const std::string& path) {
  KivoUtils::XMLParser1 parser;
  std::vector<std::string> names;
  if (!parser.initWithXMLString(xml)) return names;
  // The count starts at zero and the list is tested for null, so a path that selects no node ends
  // in an empty result and the caller's comparison fails instead of the test crashing.
  int32_t count = 0;
  auto list = parser.getChildrenNodeList(parser.getNodeForXQuery(path), &count);
  for (int32_t i = 0; list != nullptr && i < count; ++i) {
    std::string tag;
    if (parser.getNodeTag(parser.getNodeAtIndexFromNodeList(list, i), tag)) names.push_back(tag);
  }
  return names;
}

// On `name` to `onTarget`, post `answer` to the workflow: inside the post (as the silent mediator
// and a quick peer do; the signal is kept for the wait that follows), or a moment later.
void On(ManagerRun& run, int32_t onTarget, const std::string& name, const std::string& answer,
        const std::string& data = "", bool async = false) {
  // The other settings of an Answer, such as its delay and how often it applies, keep their
  // defaults. A test that needs them fills in an Answer itself.
  Answer a;
  a.onTarget = onTarget;
  a.onName = name;
  a.name = answer;
  a.data = data;
  a.async = async;
  run.dispatcher->answer(a);
}

// Calls the handler directly on the caller's thread, so no transition is followed and the value
// returned is the handler's own. The result is reset to -1 first: a test may run states repeatedly
// on one manager, and any other value must then come from this run.
int32_t RunState(ManagerRun& run, int32_t state, FWStateMachine::Handler handler) {
  run.manager->stateMachine.addState(state, handler);
  run.manager->stateMachine.setCurrentState(state);
  run.manager->lastResult = -1;
  return handler(run.manager.get());
}

// As RunState, failing instead of hanging when the state waits for an answer that never comes.
bool RunsWithoutWaiting(ManagerRun& run, int32_t state, FWStateMachine::Handler handler) {
  // The state runs on a second thread so that this one can give up after five seconds. The cancel
  // then releases the stuck state, and the wait after it is needed because the lambda holds
  // references to this call's arguments.
  auto done = std::async(std::launch::async, [&] { RunState(run, state, handler); });
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
  run.post("cancelClicked");
  done.wait();
  return false;
}

// The driver has no RequestInfo of its own, so any RequestInfo found in a sent message was added
// by the state under test.
const char* const kDriver = "<DriverInfo><ProductInfo><SAPCode>KSKT</SAPCode></ProductInfo></DriverInfo>";

// Asks about the lock from outside the state, so it can be called from another thread while the
// state runs as well as after the state has returned.
bool ZnbLockFree() {
  return !KivoUtils::NativeLock::IsLocked(WorkflowManager::kZnbInstallationLockId, 1, KivoUtils::kLockTypeTmpFolder,
                                          nullptr, false);
}

}  // namespace

// ---- Screens that only show and wait ----

TEST(SuiteUninstallUpdateStates, ScreensPostEmptyDataAndReturnTheAnswersResult) {
  struct Case {
    int32_t mode, state;
    FWStateMachine::Handler handler;
    const char* screen;
  };
  const Case cases[] = {
      {1, 39, &WorkflowManager::showUninstallPreferences, "showUninstallPreferencesScreen"},
      {1, 32, &WorkflowManager::showUninstallFinish, "showUninstallFinishScreen"},
      {2, 41, &WorkflowManager::showNoUpdateAvailable, "showNoUpdateAvailableScreen"},
      {2, 31, &WorkflowManager::showUpdateFinish, "showUpdateFinishScreen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    ManagerRun run(c.mode);
    // RunState has set the result to -1, so the 14 expected below can only come from this answer.
    // Because the answer comes from another thread, the handler must really wait for it.
    On(run, 0, c.screen, "fwLaunchProduct", "", true);  // an answer that sets 14, from the page's thread
    EXPECT_EQ(RunState(run, c.state, c.handler), 14);
    const auto messages = run.dispatcher->messages();
    ASSERT_FALSE(messages.empty());
    // Only the first message is compared, because the answer is recorded in the same list after
    // it.
    EXPECT_EQ(messages.front().name, c.screen);
    EXPECT_EQ(messages.front().data, "");
  }
}

// ---- Suite: 38, 22, 24, 30 ----

TEST(SuiteStates, OptionsScreenOnlyWhenTheSettingSaysTrue) {
  // The setting is compared without regard to case, and any value other than "true" hides the
  // screen, "yes" and the empty string included.
  for (const auto& [setting, shown] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"TRUE", true}, {"", false}, {"yes", false}}) {
    SCOPED_TRACE(setting);
    ManagerRun run(4, 2);
    run.config.setProperty("showInstallOptions", setting);
    On(run, 0, "showSuiteOptionsScreen", "suiteOptionsContinueClicked");
    // The result is -1 either way: without the screen the state has nothing to wait for, and the
    // continue answer sets no result of its own. Only the recorded messages tell the two cases
    // apart.
    EXPECT_EQ(RunState(run, 38, &WorkflowManager::showSuiteOptions), -1);
    // Each recorded name starts with its target: T0 is the page, T1 the workflow and T2 the peer.
    // Answers posted to the workflow are therefore listed among the messages that the state sends.
    EXPECT_EQ(run.dispatcher->names(),
              shown ? (Names{"T0 showSuiteOptionsScreen", "T1 suiteOptionsContinueClicked"}) : Names{});
  }
}

TEST(SuiteStates, ConflictingProcessesOfTheSelectedProductsGoRawToThePeer) {
  auto list = [](const std::vector<std::string>& names) {
    std::string xml = "<ConflictingProcesses>";
    for (const auto& n : names) xml += "<ConflictingProcess><Name>" + n + "</Name></ConflictingProcess>";
    return xml + "</ConflictingProcesses>";
  };
  ManagerRun run(4, 5);
  auto& p = run.meta.products;
  // Five products give three names: two from the first, none from the second because it is not
  // selected, one from the third, and none from the last two, whose lists are broken or empty. A
  // broken list must not spoil the names of the others.
  p[0]->conflictingProcesses = list({"Kestrel", "Shared Helper"});
  p[1]->conflictingProcesses = list({"Unselected"});
  p[1]->isSelected = "false";
  p[2]->conflictingProcesses = list({"Shared Helper"});
  p[3]->conflictingProcesses = "<ConflictingProcesses><ConflictingProcess>";  // does not parse
  p[4]->conflictingProcesses = "";
  On(run, 2, "checkConflictingProcess", "conflictingProcessNotRunning");
  EXPECT_EQ(RunState(run, 22, &WorkflowManager::checkConflictingProcesses), -1);
  EXPECT_EQ(run.dispatcher->names(), (Names{"T2 checkConflictingProcess", "T1 conflictingProcessNotRunning"}))
      << "no page message when nothing runs";
  const std::string sent = run.dispatcher->messages().front().data;
  EXPECT_EQ(Fields(sent, "/ConflictingProcesses/ConflictingProcess/Name"),
            (std::vector<std::string>{"Kestrel", "Shared Helper", "Shared Helper"}))
      << "in product order, duplicates kept: " << sent;
  // The process list is the whole message, without the messageData element that the other commands
  // to the peer are wrapped in.
  EXPECT_EQ(sent.find("messageData"), std::string::npos);
}

// The peer finds a process running: its data goes to the page, and the page's answer ends the
// wait. The silent mediator answers inside the post with a cancel, so a silent run never waits.
TEST(SuiteStates, RunningProcessIsShownAndTheAnswerEndsTheWait) {
  const std::string running = "<messageData><processes>Kestrel</processes></messageData>";
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "page");
    ManagerRun run(4, 1);
    On(run, 2, "checkConflictingProcess", "conflictingProcessRunning", running);
    // The silent answer is posted inside the state's own post, before the state starts to wait,
    // and the page's answer arrives later from another thread. Both must end the wait.
    On(run, 0, "conflictingProcessRunning", silent ? "cancelClicked" : "retryClicked", "", !silent);
    ASSERT_TRUE(RunsWithoutWaiting(run, 22, &WorkflowManager::checkConflictingProcesses));
    const auto messages = run.dispatcher->messages();
    // The first two entries are the question to the peer and the peer's answer, so the message to
    // the page is at index 2.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[2].name, "conflictingProcessRunning");
    EXPECT_EQ(messages[2].target, 0);
    EXPECT_EQ(messages[2].data, running);
    // The state keeps the peer's data only until it has been shown, so a later run of the state
    // cannot show a stale list.
    EXPECT_TRUE(run.manager->conflictingProcessData.empty());
    // Only the silent case answers with a cancel. A retry must leave the manager uncancelled.
    EXPECT_EQ(run.manager->cancelled.load(), silent);
  }
}

TEST(SuiteStates, NextProductIsTheNextExactlySelectedOne) {
  struct Case {
    const char* what;
    std::vector<std::string> selected;
    std::vector<int> picks;  // product index per run of state 24, -1 for 20
  };
  // In the first case the cursor starts at product 0, which is picked; after its completion
  // product 1 is passed over and 2 is picked; after the next completion nothing is left and the
  // state returns 20. In the second case only product 3 matches, because here, unlike for the
  // options setting, capitals and a trailing blank do not count as selected.
  const std::vector<Case> cases = {
      {"A, C selected, B not", {"true", "false", "true"}, {0, 2, -1}},
      {"capitals, a blank, empty", {"TRUE", "true ", "", "true"}, {3, -1}},
      {"nothing selected", {"false"}, {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerRun run(4, static_cast<int>(c.selected.size()));
    for (size_t i = 0; i < c.selected.size(); ++i) run.meta.products[i]->isSelected = c.selected[i];
    // The cursor is a plain pointer into the product vector, set by hand because no start state
    // runs here. The vector must not grow afterwards, or the pointer would dangle.
    run.manager->productCursor = run.meta.products.data();
    for (int pick : c.picks) {
      const int32_t result = RunState(run, 24, &WorkflowManager::selectNextSuiteProduct);
      if (pick < 0) {
        EXPECT_EQ(result, 20);
        // A late completion answer past the end touches nothing; 24 still says 20.
        run.post("fwInstallComplete");
        EXPECT_EQ(RunState(run, 24, &WorkflowManager::selectNextSuiteProduct), 20);
      } else {
        // 19 says that a product was picked and is now the current one; 20 says that none is left.
        EXPECT_EQ(result, 19);
        EXPECT_EQ(run.meta.currentProduct, run.meta.products[pick]);
        EXPECT_EQ(RunState(run, 24, &WorkflowManager::selectNextSuiteProduct), 19) << "the cursor stays";
        // The completion answer moves the cursor, not state 24. Running 24 again without a
        // completion therefore picks the same product.
        run.post("fwInstallComplete");  // moves the cursor one on
      }
    }
  }
}

// The suite's loop through the run loop: products A, B (not selected) and C; the install state
// commands each selected product, then the suite finish screen with its status event.
TEST(SuiteStates, SuiteLoopInstallsEachSelectedProductThenShowsTheFinishScreen) {
  ManagerRun run(4, 3);
  const char* names[] = {"A", "B", "C"};
  for (int i = 0; i < 3; ++i) {
    run.meta.products[i]->productName = names[i];
    run.meta.products[i]->conflictingProcesses =
        "<ConflictingProcesses><ConflictingProcess><Name>Shared</Name></ConflictingProcess></ConflictingProcesses>";
  }
  run.meta.products[1]->isSelected = "false";
  // A small table stands in for the full one, so that the run loop passes only through the states
  // of the suite. With B not selected the path is 0, 22, 24, 23 for A, 24, 23 for C, 24, 30, 44.
  run.manager->setStateTableBuilder([](WorkflowManager* m) {
    m->addState(0, &WorkflowManager::startWorkflowState, 19, 19);
    m->addState(22, &WorkflowManager::checkConflictingProcesses, 19, 19);
    m->addState(24, &WorkflowManager::selectNextSuiteProduct, 19, 19);
    // The product install as the peer sees it: one command per product, then its completion.
    m->addState(23, [](WorkflowManager* w) {
      // The product's name is sent as the data, so the order of the installs can be read back from
      // the recorded messages.
      w->postMessage(2, "installFWProduct", w->metaData->currentProduct->productName);
      w->waitForHelperAction();
      return static_cast<int32_t>(w->lastResult);
    }, 19, 19);
    m->addState(30, &WorkflowManager::showSuiteInstallFinish, 19, 19);
    m->addState(44, &WorkflowManager::quitWorkflowState, 19, 19);
    // Each entry is from, to and result. State 24 is the only one with two ways out: 19 leads to
    // the install and 20 to the finish screen. The way back from 23 to 24 closes the loop.
    for (auto [from, to, result] : std::vector<std::tuple<int, int, int>>{
             {0, 22, -1}, {22, 24, -1}, {24, 23, 19}, {23, 24, -1}, {24, 30, 20}, {30, 44, -1}}) {
      m->stateMachine.addTransition(from, to, result);
    }
  });
  On(run, 2, "checkConflictingProcess", "conflictingProcessNotRunning");
  Answer complete;
  complete.onTarget = 2;
  complete.onName = "installFWProduct";
  complete.name = "fwInstallComplete";
  complete.async = true;
  // The answer has to serve the installs of both A and C. If it were used up by the first, the
  // second install would wait for a completion that never comes.
  complete.times = -1;
  run.dispatcher->answer(complete);
  // Cancel on the finish screen is how the user closes it here, and it lets the loop go on to the
  // quit state.
  On(run, 0, "showSuiteInstallFinishScreen", "cancelClicked");
  run.start(false);
  run.post("UILoaded");
  run.join();
  std::vector<std::string> installs;
  for (const auto& m : run.dispatcher->messages()) {
    if (m.name == "installFWProduct") installs.push_back(m.data);
  }
  EXPECT_EQ(installs, (std::vector<std::string>{"A", "C"}));
  const Names names_ = run.dispatcher->names();
  ASSERT_GE(names_.size(), 2u);
  EXPECT_NE(std::find(names_.begin(), names_.end(), "T0 showSuiteInstallFinishScreen"), names_.end());
  // A and C both name the same process, so two entries are expected: duplicates stay, and B adds
  // nothing.
  EXPECT_EQ(Fields(run.dispatcher->messages()[1].data, "//ConflictingProcess/Name").size(), 2u);
  EXPECT_EQ(run.analytics.linesStartingWith({"suite "}), (Names{"suite 10"}));
  // The flag is set per product by its completion answer, so B, which was passed over, must stay
  // unmarked.
  EXPECT_TRUE(run.meta.products[0]->completed);
  EXPECT_FALSE(run.meta.products[1]->completed);
  EXPECT_TRUE(run.meta.products[2]->completed);
}

// ---- Uninstall: 28, 29 ----

class UninstallStates : public ::testing::Test {
 protected:
  // Built before each test body and destroyed after it, so it is in place for every lock the test
  // takes or asks about.
  kivo::test::PrivateLockFolder locks_{WorkflowManager::kZnbInstallationLockId};
};

TEST_F(UninstallStates, DriverGoesAsAnElementWithThePreferencesChoiceUnderTheLock) {
  // The peer is told the opposite of what the manager holds: keeping the preferences is sent as
  // deleteUserPreferences "false", and not keeping them as "true".
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    ManagerRun run(1);
    run.meta.currentProduct->properties.set("driverXMLData", kDriver);
    run.manager->keepUserPreferences = keep;
    // A plain bool is enough although another thread writes it, because it is read only after that
    // thread has been joined.
    bool lockedDuringCommand = false;
    // The peer answers a moment later; meanwhile the lock is read from beside the state.
    Answer a;
    a.onTarget = 2;
    a.onName = "uninstallFWProduct";
    a.name = "fwUninstallComplete";
    a.async = true;
    // The delay keeps the state waiting long enough for the probe to look at the lock while the
    // command is still unanswered.
    a.delay = std::chrono::milliseconds(500);
    run.dispatcher->answer(a);
    // The probe must start before the state, which blocks this thread until the peer answers. If
    // the command is never seen, the flag stays false and the check below fails.
    std::thread probe([&] {
      if (run.dispatcher->waitForMessage(2, "uninstallFWProduct")) lockedDuringCommand = !ZnbLockFree();
    });
    EXPECT_EQ(RunState(run, 28, &WorkflowManager::uninstallProduct), -1);
    probe.join();
    EXPECT_TRUE(lockedDuringCommand);
    const auto messages = run.dispatcher->messages();
    ASSERT_FALSE(messages.empty());
    const std::string data = messages.front().data;
    // The path goes on below driverXMLData, so it matches only if the driver was added as real
    // child elements. Escaped text would have nothing to select there.
    EXPECT_EQ(Field(data, "/messageData/driverXMLData/DriverInfo/ProductInfo/SAPCode"), "KSKT") << data;
    EXPECT_EQ(Field(data, "/messageData/driverXMLData/DriverInfo/RequestInfo/deleteUserPreferences"),
              keep ? "false" : "true");
    const Names names = run.dispatcher->names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(Names(names.begin(), names.begin() + 2), (Names{"T2 uninstallFWProduct", "T1 fwUninstallComplete"}));
    // The lock must be free again as soon as the state returns, not when the manager goes away.
    EXPECT_TRUE(ZnbLockFree());
  }
}

// A cancel while the peer uninstalls or looks for an update: the cancel command carries the data of
// the command it cancels.
TEST_F(UninstallStates, CancelDuringTheUninstallOrTheUpdateCheckSendsTheCancelWithTheSameData) {
  struct Case {
    const char* what;
    int32_t mode;
    int32_t state;
    FWStateMachine::Handler handler;
    const char* command;
    Names names;
  };
  const Case cases[] = {
      {"uninstall", 1, 28, &WorkflowManager::uninstallProduct, "uninstallFWProduct",
       {"T2 uninstallFWProduct", "T1 cancelClicked", "T0 showQuittingScreen", "T2 cancelFWProduct",
        "T1 fwCancelComplete"}},
      {"update check", 2, 12, &WorkflowManager::checkForUpdate, "getAvailableUpdate",
       {"T0 showCheckingUpdateScreen", "T2 getAvailableUpdate", "T1 cancelClicked", "T0 showQuittingScreen",
        "T2 cancelFWProduct", "T1 fwCancelComplete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerRun run(c.mode);
    run.meta.currentProduct->properties.set("driverXMLData", kDriver);
    // The cancel comes in reply to the command itself, so it is sure to arrive while the peer's
    // work is still open.
    On(run, 2, c.command, "cancelClicked", "", true);
    On(run, 2, "cancelFWProduct", "fwCancelComplete", "", true);
    RunState(run, c.state, c.handler);
    // The order matters: the page shows the quitting screen before the peer is told to cancel, and
    // the state ends only after the peer has confirmed the cancel.
    ASSERT_EQ(run.dispatcher->names(), c.names);
    const auto messages = run.dispatcher->messages();
    // The messages are looked up by name because the command's position differs: it comes first in
    // the uninstall but after the checking screen in the update check. The iterators point into
    // the local copy, which must outlive them.
    const auto sent = [&](const std::string& name) {
      return std::find_if(messages.begin(), messages.end(),
                          [&](const auto& m) { return m.target == 2 && m.name == name; });
    };
    const auto command = sent(c.command), cancel = sent("cancelFWProduct");
    ASSERT_TRUE(command != messages.end() && cancel != messages.end());
    EXPECT_EQ(cancel->data, command->data);
    EXPECT_TRUE(ZnbLockFree());
  }
}

TEST_F(UninstallStates, DesktopManagerUninstalledOnlyWhenAbsentAndNothingNeedsIt) {
  kivo::test::Sandbox sandbox;
  const std::string app = sandbox.root() + "/Applications/Utilities/Zubro Nimbrel/ZNB/Nimbrel.app";
  struct Case {
    const char* what;
    bool appPresent;
    bool productInstalled;
    Names posted;
    const char* line;
    bool folderUnknown = false;  // the Applications folder cannot be found
  };
  const Case cases[] = {
      {"application present", true, false, {}, "ZNB is present at path %s, hence we cannot uninstall Quim"},
      {"nothing installed", false, false, {"T2 uninstallZNB", "T1 znbUninstallComplete"}, nullptr},
      {"a product still needs it", false, true, {}, "Cannot uninstall Quim/NBD"},
      // Whether the application is there is unknown: it is not uninstalled.
      {"folder unknown", false, false, {}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one sandbox, so what an earlier case left in these folders is removed first.
    // Otherwise the application from the first case would still be found in the second.
    std::system(("rm -rf '" + sandbox.root() + "/Applications' '" + sandbox.root() + "/Library'").c_str());
    if (c.folderUnknown) {
      // With an ordinary file where the folder should be, the lookup fails instead of finding
      // nothing. The state must treat these two outcomes differently: absence allows the
      // uninstall, a failed lookup does not.
      std::ofstream(sandbox.root() + "/Applications") << "not a folder";
    }
    if (c.appPresent) kivo::test::MakeFolders(app);
    if (c.productInstalled) {
      // An ordinary top-level product recorded in the products database.
      fwpimtest::RecordProduct("KSKT", "2.0", "64Bit", 1, "");
    }
    ManagerRun run(1);
    On(run, 2, "uninstallZNB", "znbUninstallComplete");
    // The result is -1 whether or not the uninstall was sent, so skipping it does not count as a
    // failure and only the messages and the log show what was decided.
    EXPECT_EQ(RunState(run, 29, &WorkflowManager::uninstallDesktopManager), -1);
    EXPECT_EQ(run.dispatcher->names(), c.posted);
    const std::string log = run.sink.all();
    if (c.appPresent) {
      EXPECT_NE(log.find("ZNB is present at path " + app + ", hence we cannot uninstall Quim"), std::string::npos)
          << log;
      // The application is looked for first. When it is present the state stops there, without
      // asking whether a product still needs it.
      EXPECT_EQ(log.find("CanUninstallVorn"), std::string::npos) << "never asked: " << log;
    } else if (c.line != nullptr) {
      EXPECT_TRUE(run.sink.has(kivo::LOG_INFO, "WorkflowManager", c.line)) << log;
    }
    if (c.folderUnknown) {
      EXPECT_TRUE(run.sink.has(kivo::LOG_ERROR, "WorkflowManager",
                               "Failed to get the desktop manager's folder, hence we cannot uninstall Quim"))
          << log;
    }
  }
}

// ---- Update: 2, 12, 40, 25 ----

TEST(UpdateStates, UnelevatedHelperLaunchAndConnection) {
  struct Case {
    const char* what;
    bool launches, connects;
    Names posted;
    const char* errorCode;
    const char* resumable;
    const char* line;
  };
  // Both failures carry error code 1 and differ in the screen and in isResumable: a failed launch
  // can be resumed, a failed connection cannot.
  const Case cases[] = {
      {"connected", true, true, {}, "", "", nullptr},
      {"launch fails", false, true, {"T0 launchSelfError", "T1 retryClicked"}, "1", "true", "Failed to launch self"},
      {"pipe fails", true, false, {"T0 genericError", "T1 retryClicked"}, "1", "false", "Failed to connect over IPC."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerRun run(2);
    run.gateway.launchSelfResult = c.launches;
    run.gateway.initIPCResult = c.connects;
    On(run, 0, "launchSelfError", "retryClicked");
    On(run, 0, "genericError", "retryClicked");
    const int32_t result = RunState(run, 2, &WorkflowManager::launchSelfNotElevated);
    EXPECT_EQ(run.gateway.launchSelfCalls.load(), 1);
    EXPECT_FALSE(run.gateway.lastFromFWBox);
    EXPECT_FALSE(run.gateway.lastEditWorkflow);
    EXPECT_EQ(run.gateway.lastSourceFolder, "");
    EXPECT_EQ(run.gateway.lastPipeName, "");  // the gateway's own pipe, under a name drawn for this start
    // The connection is tried only after a successful launch, so a failed launch leaves the count
    // at 0 even though the connection would have succeeded.
    EXPECT_EQ(run.gateway.initIPCCalls.load(), c.launches ? 1 : 0);
    EXPECT_EQ(run.dispatcher->names(), c.posted);
    if (c.line != nullptr) {
      const std::string data = run.dispatcher->messages().front().data;
      EXPECT_EQ(Field(data, "/messageData/errorData/errorCode"), c.errorCode);
      EXPECT_EQ(Field(data, "/messageData/errorData/isResumable"), c.resumable);
      EXPECT_TRUE(run.sink.has(kivo::LOG_ERROR, "WorkflowManager", c.line)) << run.sink.all();
      // The page's retry makes the state ask to be run again, which is how both the launch and the
      // connection get another attempt.
      EXPECT_EQ(result, WorkflowManager::kResultRunAgain);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(run.gateway.lastMainSide);
    }
  }
}

TEST(UpdateStates, CheckSendsRequestInfoInOrderAndKeepsSecretsOutOfTheLog) {
  // The values are made up and distinctive, so that finding one in the log can only mean that it
  // was written there from this request.
  const std::string token = "eyJhbGciOiJSUzI1NiJ9.tok-secret-123.sig";
  for (const char* skip : {"", "true"}) {
    SCOPED_TRACE(skip);
    ManagerRun run(2);
    run.config.setProperty("skipUpdateInfo", skip);
    run.config.setProductInstallLanguage("fr_FR");
    run.meta.currentProduct->properties.set("driverXMLData", kDriver);
    run.manager->proxyUserName = "proxy-user";
    run.manager->proxyPassword = "proxy-Secret-9";
    run.profile.accessToken = token;
    // The update travels as escaped text inside updateInfo. Reading it undoes the escaping, so
    // &lt;DriverInfo/&gt; is stored as <DriverInfo/>.
    On(run, 2, "getAvailableUpdate", "updateIsAvailable",
       "<messageData><updateInfo>&lt;DriverInfo/&gt;</updateInfo></messageData>", true);
    EXPECT_EQ(RunState(run, 12, &WorkflowManager::checkForUpdate), 18);
    EXPECT_EQ(run.manager->updateInfo, "<DriverInfo/>");
    const Names expected = std::string(skip) == "true"
                               ? Names{"T2 getAvailableUpdate", "T1 updateIsAvailable"}
                               : Names{"T0 showCheckingUpdateScreen", "T2 getAvailableUpdate", "T1 updateIsAvailable"};
    EXPECT_EQ(run.dispatcher->names(), expected);
    // The command is always the last but one, with the peer's answer after it: index 1 of three
    // messages when the checking screen is shown, index 0 of two when it is skipped.
    const std::string data = run.dispatcher->messages()[expected.size() - 2].data;
    // The whole list is compared, so a missing, additional or reordered element fails the test.
    EXPECT_EQ(ChildNames(data, "/messageData/driverXMLData/DriverInfo/RequestInfo"),
              (std::vector<std::string>{"ProxyUserName", "ProxyPassword", "InstallLanguage", "userAuthenticationToken"}));
    // The peer must receive the real password and token. Only the log has to leave them out, so
    // both sides are checked on the same run.
    EXPECT_EQ(Field(data, "//RequestInfo/ProxyPassword"), "proxy-Secret-9");
    EXPECT_EQ(Field(data, "//RequestInfo/InstallLanguage"), "fr_FR");
    EXPECT_EQ(Field(data, "//RequestInfo/userAuthenticationToken"), token);
    EXPECT_EQ(Field(data, "/messageData/driverXMLData/DriverInfo/ProductInfo/SAPCode"), "KSKT");
    const std::string log = run.sink.all();
    EXPECT_EQ(log.find("proxy-Secret-9"), std::string::npos) << log;
    EXPECT_EQ(log.find("tok-secret-123"), std::string::npos) << log;
  }
}

// The check's error waits on the page. When the peer ends the failed check all the same (its
// answer comes after the error), that answer never takes the state to a screen of its own: the
// user's quit ends the state, and a retry asks for a new check, since the ended one has nothing
// left to retry. An engine that holds the check at its error gets the retry and answers after it.
TEST(UpdateStates, AFailedCheckWaitsForTheUsersAnswerToItsError) {
  const std::string error = "<messageData><errorData><errorCode>125</errorCode><isResumable>true</isResumable>"
                            "</errorData></messageData>";
  const std::string update = "<messageData><updateInfo>&lt;DriverInfo/&gt;</updateInfo></messageData>";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> checkAnswers;  // the peer's, to the first check
    const char* user;                                                  // the page's answer to the error
    int32_t result;
    Names tail;  // what follows the page's error
  };
  // What separates the two retries is whether the peer answered again after its error. If it did,
  // the check has ended and the retry sends a new getAvailableUpdate; if it did not, the check is
  // still held and retryFWProduct is sent.
  const Case cases[] = {
      {"no update after the error, quit",
       {{"fwInstallError", error}, {"noUpdateAvailable", ""}},
       "cancelClicked",
       -1,
       {"T1 cancelClicked", "T0 showQuittingScreen", "T2 cancelFWProduct", "T1 fwCancelComplete"}},
      {"an update after the error, quit",
       {{"fwInstallError", error}, {"updateIsAvailable", update}},
       "cancelClicked",
       -1,
       {"T1 cancelClicked", "T0 showQuittingScreen", "T2 cancelFWProduct", "T1 fwCancelComplete"}},
      {"error of the update question, quit",
       {{"fwCheckForUpdateError", error}, {"noUpdateAvailable", ""}},
       "cancelClicked",
       -1,
       {"T1 cancelClicked", "T0 showQuittingScreen", "T2 cancelFWProduct", "T1 fwCancelComplete"}},
      {"no update after the error, retry",
       {{"fwInstallError", error}, {"noUpdateAvailable", ""}},
       "retryClicked",
       18,
       {"T1 retryClicked", "T2 getAvailableUpdate", "T1 updateIsAvailable"}},
      {"the engine holds the check, retry",
       {{"fwInstallError", error}},
       "retryClicked",
       18,
       {"T1 retryClicked", "T2 retryFWProduct", "T1 updateIsAvailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerRun run(2);
    run.meta.currentProduct->properties.set("driverXMLData", kDriver);
    // These answers are posted inside the post of the command, in the order given, so the state
    // already has both the error and the later answer before the user reacts.
    for (const auto& [name, data] : c.checkAnswers) On(run, 2, "getAvailableUpdate", name, data);
    // The person answers once the check's answers have arrived.
    for (const char* shown : {"fwInstallError", "fwCheckForUpdateError"}) On(run, 0, shown, c.user, "", true);
    // After a retry the peer finds the update: in a new check, or in the held one it retried.
    On(run, 1, "retryClicked", "updateIsAvailable", update, true);
    On(run, 2, "cancelFWProduct", "fwCancelComplete", "", true);
    auto done = std::async(std::launch::async, [&] { return RunState(run, 12, &WorkflowManager::checkForUpdate); });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the state still waits: " << ::testing::PrintToString(run.dispatcher->names());
      // Without this cancel the get below would block for good. The failure has already been
      // recorded, so the test cannot pass by way of it.
      run.post("cancelClicked");
    }
    EXPECT_EQ(done.get(), c.result);
    // The error reaches the page before the peer's next answer is posted.
    const std::string shownError = c.checkAnswers.front().first;
    // For the first case this gives the checking screen, the command, fwInstallError to the
    // workflow, fwInstallError to the page, then noUpdateAvailable and the tail. The loop starts
    // at 1 because the first answer is already in the list.
    Names expected{"T0 showCheckingUpdateScreen", "T2 getAvailableUpdate", "T1 " + shownError, "T0 " + shownError};
    for (size_t i = 1; i < c.checkAnswers.size(); ++i) expected.push_back("T1 " + c.checkAnswers[i].first);
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(run.dispatcher->names(), expected);
    if (c.result != 18) {
      EXPECT_EQ(run.manager->updateInfo, "") << "the failed check's answer is not taken";
    }
  }
}

TEST(UpdateStates, UpdateScreenWaitsUnlessSkipUpdateInfo) {
  {
    // No answer is registered for the screen, so a state that waited here would run into the
    // five-second limit and fail the assertion.
    ManagerRun run(2);
    run.config.setProperty("skipUpdateInfo", "true");
    run.manager->updateInfo = "<messageData><version>2.0</version></messageData>";
    ASSERT_TRUE(RunsWithoutWaiting(run, 40, &WorkflowManager::showUpdateAvailable));
    ASSERT_EQ(run.dispatcher->names(), (Names{"T0 showUpdateAvailableScreen"}));
    EXPECT_EQ(run.dispatcher->messages().front().data, run.manager->updateInfo);
  }
  {
    ManagerRun run(2);
    // Without the setting the state waits, and the 16 comes from the user's answer, which arrives
    // from another thread.
    On(run, 0, "showUpdateAvailableScreen", "updateNowClicked", "", true);
    EXPECT_EQ(RunState(run, 40, &WorkflowManager::showUpdateAvailable), 16);
  }
}

class InstallUpdate : public ::testing::Test {
 protected:
  // Covers the whole test body, as in the uninstall tests, because the install of an update takes
  // the same lock.
  kivo::test::PrivateLockFolder locks_{WorkflowManager::kZnbInstallationLockId};
};

TEST_F(InstallUpdate, ExtendedCopyIsSentAndTheUnchangedUpdateBecomesTheDriver) {
  ManagerRun run(2);
  run.meta.currentProduct->properties.set("driverXMLData", kDriver);
  run.manager->proxyUserName = "proxy-user";
  run.manager->proxyPassword = "proxy-Secret-9";
  const std::string update = "<DriverInfo><ProductInfo><SAPCode>KSKT</SAPCode><Version>2.0</Version></ProductInfo></DriverInfo>";
  run.manager->updateInfo = update;
  On(run, 2, "installFWUpdate", "fwInstallComplete", "", true);
  EXPECT_EQ(RunState(run, 25, &WorkflowManager::installUpdate), -1);
  const Names names = run.dispatcher->names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(Names(names.begin(), names.begin() + 2), (Names{"T2 installFWUpdate", "T1 fwInstallComplete"}));
  // Here the driver is sent as escaped text, unlike in the uninstall: it is read out as one string
  // and then parsed as a document of its own.
  const std::string sent = Field(run.dispatcher->messages().front().data, "/messageData/driverXMLData");
  EXPECT_EQ(Field(sent, "/DriverInfo/RequestInfo/ProxyUserName"), "proxy-user") << sent;
  EXPECT_EQ(Field(sent, "/DriverInfo/RequestInfo/ProxyPassword"), "proxy-Secret-9");
  // Only the presence of the element is checked, since its value is not set by this test.
  EXPECT_FALSE(Fields(sent, "/DriverInfo/RequestInfo/uiDisplayLanguage").empty());
  std::string stored;
  run.meta.currentProduct->properties.get("driverXMLData", stored);
  // The stored driver must equal the update character for character. The proxy data was added to
  // the sent copy only and must not end up in the product's properties.
  EXPECT_EQ(stored, update);
  EXPECT_EQ(run.sink.all().find("proxy-Secret-9"), std::string::npos);
  EXPECT_TRUE(ZnbLockFree());
}

// The page's location retry during the install: the state cancels the peer's work, waits for its
// answer and returns 15, so that it runs again.
TEST_F(InstallUpdate, LocationRetryCancelsAndRunsTheStateAgain) {
  ManagerRun run(2);
  run.manager->updateInfo = "<DriverInfo/>";
  // The answer carries the new folder, which the state has to take over before it asks to be run
  // again.
  On(run, 2, "installFWUpdate", "locationRetryClicked",
     "<messageData><installLocation>/Applications/Other</installLocation></messageData>", true);
  On(run, 2, "cancelFWProduct", "fwCancelComplete", "", true);
  EXPECT_EQ(RunState(run, 25, &WorkflowManager::installUpdate), WorkflowManager::kResultRunAgain);
  EXPECT_EQ(run.dispatcher->names(), (Names{"T2 installFWUpdate", "T1 locationRetryClicked", "T2 cancelFWProduct",
                                            "T1 fwCancelComplete"}));
  // The new location is already in the configuration when the state returns, so the next run finds
  // it there.
  EXPECT_EQ(run.config.getProductInstallLocation(), "/Applications/Other");
  // The state gives the lock back even though it will run again, so that the next run can take it
  // afresh.
  EXPECT_TRUE(ZnbLockFree());
}
