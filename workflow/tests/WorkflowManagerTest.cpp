// The front workflow's run loop on scripted tables: waiting for the page, re-runs, transitions and
// their analytics, failures through "genericError", cancellation on either event, the quitting and
// lock-releasing handlers, and what construction and destruction do.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/EventUtils.h"
#include "KivoUtils/NativeLock.h"
#include "KivoUtils/XMLParser1.h"
#include "support/ManagerRun.h"
#include "support/PrivateLockFolder.h"

using wftest::Answer;
using wftest::ManagerRun;
using wftest::PostedMessage;
using wftest::ScriptedState;
using Names = std::vector<std::string>;

namespace {

size_t Count(const Names& names, const std::string& what) {
  size_t n = 0;
  for (const auto& name : names) n += name == what;
  return n;
}

// The names from the first `from` on.
Names From(const Names& names, const std::string& from) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == from) return Names(names.begin() + static_cast<long>(i), names.end());
  }
  return {};
}

std::string Field(const std::string& data, const std::string& path) {
  KivoUtils::XMLParser1 parser;
  std::string value;
  if (parser.initWithXMLString(data)) parser.stringValueForXQuery(path, value);
  return value;
}

bool InstallerLocksFree() {
  return !KivoUtils::SystemLevelMutex::IsLocked(WorkflowManager::kBootstrapperLockId) &&
         !KivoUtils::NativeLock::IsLocked(WorkflowManager::kDezLockId, 1, KivoUtils::kLockTypeTmpFolder, nullptr,
                                          false) &&
         !KivoUtils::NativeLock::IsLocked(WorkflowManager::kZnbInstallationLockId, 1, KivoUtils::kLockTypeTmpFolder,
                                          nullptr, false);
}

// Whether the run's thread is blocked on the user-action event; the bound only guards against a hang.
bool UntilWaitingForThePage(WorkflowManager& manager) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (KivoUtils::EventUtils::WaiterCount(manager.userActionEvent) != 1) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Answer On(int32_t target, const std::string& name, const std::string& answer, bool async = true) {
  Answer a;
  a.onTarget = target;
  a.onName = name;
  a.name = answer;
  a.async = async;
  return a;
}

TEST(WorkflowManagerRun, NothingRunsBeforeUILoadedThenTheLeastRoadQuitsToThePageAndThePeer) {
  for (int32_t mode : {0, 1, 2, 4, 5, 6}) {
    SCOPED_TRACE(mode);
    ManagerRun run(mode);
    run.gateway.setActive(true);
    // The least road, whatever the mode's own table holds: start, then quit.
    run.manager->setStateTableBuilder([](WorkflowManager* m) {
      m->addState(0, &WorkflowManager::startWorkflowState, 19, 19);
      m->addState(44, &WorkflowManager::quitWorkflowState, 19, 19);
      m->stateMachine.addTransition(0, 44, -1);
    });
    run.start(false);
    // The run blocks for the page's "UILoaded" before it does anything.
    ASSERT_TRUE(UntilWaitingForThePage(*run.manager)) << "the run never waited for the page";
    EXPECT_TRUE(run.dispatcher->messages().empty());
    EXPECT_TRUE(run.analytics.transitions().empty());

    run.post("UILoaded");
    run.join();
    EXPECT_EQ(run.dispatcher->names(), (Names{"T1 UILoaded", "T0 quit", "T2 quit"}));
    EXPECT_EQ(run.manager->stateMachine.getCurrentState(), 44);
    EXPECT_FALSE(run.manager->running);
    EXPECT_FALSE(run.gateway.isActive()) << "the peer's messages are no longer delivered";
    // The peer ends on its "quit" and closes its end of the pipe: by then its messages (and that
    // close) are no longer read as a failure of the link.
    const std::vector<PostedMessage> posted = run.dispatcher->messages();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_FALSE(posted[2].peerDelivered) << "the peer was told to quit while its close still counted";
    // No enter event of 0, no leave event of 44.
    EXPECT_EQ(run.analytics.transitions(), (Names{"leave 0", "enter 44"}));
  }
}

TEST(WorkflowManagerRun, ResultFifteenRunsTheStateAgainWithLastResultResetAndNoAnalytics) {
  ManagerRun run;
  ScriptedState start = ScriptedState::Returns(0, -1, {{-1, 17}});
  start.runAgain = 2;
  run.script.add(start);
  run.script.add(ScriptedState::Returns(17, 5, {{5, 44}}));
  run.start();
  run.post("UILoaded");
  run.join();
  EXPECT_EQ(run.script.visited(), (std::vector<int32_t>{0, 0, 0, 17, 44}));
  EXPECT_EQ(run.script.lastResultsOnEntry(), (std::vector<int32_t>{-1, -1, -1, -1, -1}));
  EXPECT_EQ(run.analytics.transitions(), (Names{"leave 0", "enter 17", "leave 17", "enter 44"}));
  EXPECT_EQ(run.dispatcher->names(), (Names{"T1 UILoaded", "T0 quit", "T2 quit"}));
}

// Every failure shows "genericError" 1, not resumable, and waits for the page: a cancel releases
// the locks and quits to the page and then the peer; any other answer lets the run return quietly.
TEST(WorkflowManagerRun, FailuresShowGenericErrorAndOnlyACancelQuits) {
  struct Case {
    const char* what;
    int32_t mode;
    int products;
    std::vector<ScriptedState> states;  // empty: the mode's own tables
  };
  const std::vector<Case> cases = {
      {"result without a transition", 0, 1, {ScriptedState::Returns(0, 3, {{-1, 44}})}},
      {"throwing handler", 0, 1, {ScriptedState::Returns(0, -1, {{-1, 17}}), ScriptedState::Throws(17)}},
      {"empty product list", 4, 0, {ScriptedState::Returns(0, -1, {{-1, 44}})}},
      {"mode without tables", 7, 1, {}},
  };
  for (const Case& c : cases) {
    for (bool cancel : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (cancel ? ", cancelled" : ", answered"));
      ManagerRun run(c.mode, c.products);
      for (const auto& s : c.states) run.script.add(s);
      run.dispatcher->answer(On(0, "genericError", cancel ? "cancelClicked" : "UILoaded"));
      run.start(!c.states.empty());
      run.post("UILoaded");
      run.join();

      const auto messages = run.dispatcher->messages();
      ASSERT_GE(messages.size(), 3u);
      EXPECT_EQ(messages[1].name, "genericError");
      EXPECT_EQ(Field(messages[1].data, "/messageData/errorData/errorCode"), "1");
      EXPECT_EQ(Field(messages[1].data, "/messageData/errorData/isResumable"), "false");
      const Names names = run.dispatcher->names();
      if (cancel) {
        EXPECT_EQ(From(names, "T0 genericError"),
                  (Names{"T0 genericError", "T1 cancelClicked", "T0 showQuittingScreen", "T0 quit", "T2 quit"}));
      } else {
        EXPECT_EQ(From(names, "T0 genericError"), (Names{"T0 genericError", "T1 UILoaded"}));
      }
      if (c.mode == 4 && c.products == 0) {
        EXPECT_TRUE(run.script.visited().empty()) << "no state ran";
      }
    }
  }
}

// "cancelClicked" while a state waits on either event wakes it: no further transition, one quit to
// the page and then one to the peer, the locks free, and analytics saw only the transitions before.
TEST(WorkflowManagerRun, CancelWhileWaitingOnEitherEventQuitsOnceAndFreesTheLocks) {
  // The installer's locks under a folder of this test's own: nobody else holds them.
  kivo::test::PrivateLockFolder locks({WorkflowManager::kBootstrapperLockId, WorkflowManager::kDezLockId,
                                       WorkflowManager::kZnbInstallationLockId});
  ASSERT_TRUE(InstallerLocksFree());
  struct Case {
    const char* what;
    int32_t target;
    const char* posted;
    int cancels;
  };
  for (const Case& c : {Case{"page screen", 0, "showMainScreen", 1}, Case{"peer command", 2, "installZNB", 1},
                        Case{"cancelled twice", 2, "installFWProduct", 2}}) {
    SCOPED_TRACE(c.what);
    ManagerRun run;
    ScriptedState locks;
    locks.id = 6;
    locks.kind = ScriptedState::Kind::AcquireLocks;
    locks.transitions = {{-1, 17}};
    run.script.add(ScriptedState::Returns(0, -1, {{-1, 6}}));
    run.script.add(locks);
    run.script.add(ScriptedState::Waits(17, c.target, c.posted, {{-1, 18}}));
    run.script.add(ScriptedState::Returns(18, -1, {{-1, 44}}));
    for (int i = 0; i < c.cancels; ++i) {
      Answer cancel = On(c.target, c.posted, "cancelClicked");
      cancel.delay = std::chrono::milliseconds(40 * (i + 1));
      run.dispatcher->answer(cancel);
    }
    run.start();
    run.post("UILoaded");
    run.join();

    EXPECT_EQ(run.script.visited(), (std::vector<int32_t>{0, 6, 17}));
    const Names names = run.dispatcher->names();
    EXPECT_EQ(Count(names, "T0 showQuittingScreen"), static_cast<size_t>(c.cancels));
    EXPECT_EQ(Count(names, "T0 quit"), 1u);
    EXPECT_EQ(Count(names, "T2 quit"), 1u);
    const Names tail = From(names, "T1 cancelClicked");
    ASSERT_GE(tail.size(), 4u);
    EXPECT_EQ(Names(tail.begin(), tail.begin() + 4),
              (Names{"T1 cancelClicked", "T0 showQuittingScreen", "T0 quit", "T2 quit"}));
    EXPECT_EQ(run.analytics.transitions(), (Names{"leave 0", "enter 6", "leave 6", "enter 17"}));
    EXPECT_TRUE(run.manager->cancelled);
    EXPECT_TRUE(InstallerLocksFree());
  }
}

// A signal given before the wait is kept: an answer inside the post (as the silent mediator gives
// it) wakes the state, with the result the answer left.
TEST(WorkflowManagerRun, AnswerGivenInsideThePostIsNotLost) {
  ManagerRun run;
  run.script.add(ScriptedState::Waits(0, 0, "showMainScreen", {{-1, 44}}));
  run.dispatcher->answer(On(0, "showMainScreen", "UILoaded", false));
  run.start();
  run.post("UILoaded");
  run.join();
  EXPECT_EQ(run.script.visited(), (std::vector<int32_t>{0, 44}));
}

TEST(WorkflowManagerRun, FailedWaitIsLoggedAtLevel50AndTakenAsASignal) {
  struct Case {
    bool helper;
    const char* line;
    size_t expected;  // the run's first wait is on the user event too
  };
  for (const Case& c : {Case{false, "Failed to wait for user action event", 2},
                        Case{true, "Failed to wait for helper action event", 1}}) {
    SCOPED_TRACE(c.line);
    ManagerRun run;
    KivoUtils::Kivo_Event_t& event = c.helper ? run.manager->helperActionEvent : run.manager->userActionEvent;
    KivoUtils::EventUtils::DestroyEvent(event);
    event = nullptr;
    run.script.add(ScriptedState::Waits(0, c.helper ? 2 : 0, "showMainScreen", {{-1, 44}}));
    run.start();
    if (c.helper) run.post("UILoaded");
    run.join();
    EXPECT_EQ(run.script.visited(), (std::vector<int32_t>{0, 44}));
    EXPECT_EQ(run.sink.count(50, "WorkflowManager", c.line), c.expected) << run.sink.all();
  }
}

TEST(WorkflowManagerRun, ProductCursorStartsAtTheFirstProductExceptInPackageDownloadMode) {
  for (int32_t mode : {0, 1, 2, 4, 5, 6}) {
    SCOPED_TRACE(mode);
    ManagerRun run(mode, mode == 6 ? 0 : 2);
    if (mode != 6) run.meta.currentProduct = run.meta.products[1];
    // The shortest road: the cursor is the run loop's, whatever the mode's table holds.
    run.manager->setStateTableBuilder([](WorkflowManager* m) {
      m->addState(0, &WorkflowManager::startWorkflowState, 19, 19);
      m->addState(44, &WorkflowManager::quitWorkflowState, 19, 19);
      m->stateMachine.addTransition(0, 44, -1);
    });
    run.start(false);
    run.post("UILoaded");
    run.join();
    if (mode == 6) {
      EXPECT_EQ(run.manager->productCursor, nullptr);
    } else {
      ASSERT_NE(run.manager->productCursor, nullptr);
      EXPECT_EQ(*run.manager->productCursor, run.meta.products[0]);
      EXPECT_EQ(run.meta.currentProduct, run.meta.products[0]);
    }
    EXPECT_EQ(run.manager->stateMachine.getCurrentState(), 44);
  }
}

TEST(WorkflowManager, ConstructionInitialisesTheProfileAndHandsItToAnalytics) {
  ManagerRun run;
  run.config.setProperty("environment", "STAGE");
  run.meta.signInWorkflowType = 1;
  WorkflowManager manager(&run.config, 0, &run.gateway, run.analytics.manager(), &run.meta);
  const auto calls = run.profile.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "init 1 STAGE");
  EXPECT_EQ(run.analytics.profile, manager.profile.get());
}

TEST(WorkflowManager, WithoutASignInIntegrationNobodyIsSignedIn) {
  wftest::ScriptedGateway gateway;
  ConfigXml config;
  ESDMetaData meta(&config);
  WorkflowManager manager(&config, 0, &gateway, nullptr, &meta);
  ASSERT_NE(manager.profile, nullptr);
  EXPECT_FALSE(manager.profile->isUserSignedIn());
  EXPECT_FALSE(manager.profile->signInWithAuthCode("code"));
}

TEST(WorkflowManager, StateTransitionsAreReportedUntilCancelledAndNeverWithoutAnalytics) {
  ManagerRun run;
  EXPECT_TRUE(run.manager->reportStateTransition(17, 0));
  EXPECT_TRUE(run.sink.has(20, "WorkflowManager", "Sent state transition event with current state: 17, current state pos: 0."));
  run.manager->cancelled = true;
  EXPECT_TRUE(run.manager->reportStateTransition(17, 1));
  EXPECT_EQ(run.analytics.transitions(), (Names{"enter 17"}));

  ManagerRun silent(0, 1, false);
  EXPECT_TRUE(silent.manager->reportStateTransition(17, 0));
  EXPECT_FALSE(silent.sink.has(20, "WorkflowManager",
                               "Sent state transition event with current state: 17, current state pos: 0."));
}

TEST(WorkflowManager, ReleasingLocksThatAreNotHeldSucceedsQuietly) {
  ManagerRun run;
  EXPECT_EQ(run.manager->releaseLocks(), -1);
  EXPECT_EQ(run.sink.count(50, "WorkflowManager", "Failed to release bootstrapper lock"), 0u);
  EXPECT_EQ(run.sink.count(50, "WorkflowManager", "Failed to release dez lock"), 0u);
}

// Deleting the manager wakes a run that still waits (for the page, or for the peer inside a state)
// and joins it: the run ends through the cancel path before the events go.
TEST(WorkflowManager, DestructionWakesAWaitingRunAndJoinsIt) {
  for (bool inState : {false, true}) {
    SCOPED_TRACE(inState ? "waiting for the peer" : "waiting for the page");
    ManagerRun run;
    run.script.add(ScriptedState::Waits(0, 2, "installZNB", {{-1, 44}}));
    run.script.install(*run.manager);
    run.manager->StartWorkflow(true);
    if (inState) {
      run.post("UILoaded");
      ASSERT_TRUE(run.dispatcher->waitForMessage(2, "installZNB"));
    }
    run.manager.reset();
    const Names names = run.dispatcher->names();
    EXPECT_EQ(Count(names, "T0 quit"), 1u);
    EXPECT_EQ(Count(names, "T2 quit"), 1u);
    EXPECT_EQ(run.script.visited(), inState ? std::vector<int32_t>{0} : std::vector<int32_t>{});
  }
}

}  // namespace
