// A cancel in every state of the suite, uninstall, update and package-download tables that waits
// for the page or the peer: the run ends with one "quit" to the page and one to the peer, and the
// installer's locks are free. The states before the one under test answer as a walk would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/NativeLock.h"
#include "support/ManagerRun.h"
#include "support/PrivateLockFolder.h"
#include "support/Sandbox.h"
#include "support/ScriptedAssetDownload.h"

using wftest::Answer;
using wftest::ManagerRun;
using wftest::ScriptedAssetDownload;

namespace {

// One row of the table. Exactly one of onTarget0 and onTarget2 is filled, and it decides both
// which side sends the cancel and which message triggers it.
struct Case {
  const char* what;
  int32_t mode;
  int32_t state;                                   // runs for real
  std::map<int32_t, std::vector<int32_t>> road;    // results of the states before it
  std::string onTarget0, onTarget2;                // the message a cancel answers (one of them)
  std::map<std::string, std::string> settings;
  std::vector<std::pair<std::string, std::string>> peer;  // command -> the peer's answer
};

// True only when all three locks are free; a single one still held makes it false.
bool LocksFree() {
  using KivoUtils::NativeLock;
  return !KivoUtils::SystemLevelMutex::IsLocked(WorkflowManager::kBootstrapperLockId) &&
         !NativeLock::IsLocked(WorkflowManager::kDezLockId, 1, KivoUtils::kLockTypeTmpFolder, nullptr, false) &&
         !NativeLock::IsLocked(WorkflowManager::kZnbInstallationLockId, 1, KivoUtils::kLockTypeTmpFolder, nullptr,
                               false);
}

}  // namespace

TEST(CancelWhileWaiting, EveryWaitingStateEndsWithOneQuitEachWayAndFreeLocks) {
  kivo::test::PrivateLockFolder locks{WorkflowManager::kBootstrapperLockId, WorkflowManager::kDezLockId,
                                      WorkflowManager::kZnbInstallationLockId};
  kivo::test::Sandbox sandbox;  // state 29 looks for the desktop manager under the root
  // The peer's reply to a cancel. It is given to the three rows whose cancel interrupts a product
  // uninstall, an update check or an update install.
  const std::pair<std::string, std::string> cancelDone{"cancelFWProduct", "fwCancelComplete"};
  const std::vector<Case> cases = {
      {"uninstall preferences", 1, 39, {{5, {2}}, {11, {6}}}, "showUninstallPreferencesScreen", "", {}, {}},
      {"uninstall", 1, 28, {{5, {2}}, {11, {6}}}, "", "uninstallFWProduct", {}, {cancelDone}},
      {"desktop manager uninstall", 1, 29, {{5, {2}}, {11, {6}}}, "", "uninstallZNB", {}, {}},
      {"uninstall finish", 1, 32, {{5, {2}}, {11, {6}}}, "showUninstallFinishScreen", "", {}, {}},
      {"unelevated helper fails", 2, 2, {}, "launchSelfError", "", {}, {}},
      {"update check", 2, 12, {{5, {2}}, {11, {7}}}, "", "getAvailableUpdate", {}, {cancelDone}},
      {"update available", 2, 40, {{5, {2}}, {11, {7}}, {12, {18}}}, "showUpdateAvailableScreen", "", {}, {}},
      {"no update", 2, 41, {{5, {2}}, {11, {7}}, {12, {17}}}, "showNoUpdateAvailableScreen", "", {}, {}},
      {"update install", 2, 25, {{5, {2}}, {11, {7}}, {12, {18}}, {40, {16}}}, "", "installFWUpdate", {},
       {cancelDone}},
      {"update finish", 2, 31, {{5, {2}}, {11, {7}}, {12, {18}}, {40, {16}}}, "showUpdateFinishScreen", "", {}, {}},
      {"suite options", 4, 38, {{5, {3}}}, "showSuiteOptionsScreen", "", {{"showInstallOptions", "true"}}, {}},
      {"conflicting processes, the peer", 4, 22, {{5, {3}}}, "", "checkConflictingProcess", {}, {}},
      {"conflicting processes, the page", 4, 22, {{5, {3}}}, "conflictingProcessRunning", "", {},
       {{"checkConflictingProcess", "conflictingProcessRunning"}}},
      {"suite finish", 4, 30, {{5, {3}}, {24, {20}}}, "showSuiteInstallFinishScreen", "", {}, {}},
      {"package expired", 6, 26, {{5, {2}}}, "showPackageExpiredScreen", "", {}, {}},
      {"download options", 6, 38, {{5, {2}}}, "showDownloadOptionScreen", "", {}, {}},
      {"no room", 6, 42, {{5, {2}}}, "downloadPackageError", "", {}, {}},
      {"downloading", 6, 27, {{5, {2}}}, "updateProgress", "", {}, {}},
      {"download error on screen", 6, 27, {{5, {2}}}, "downloadPackageError", "", {{"failing", "1"}}, {}},
      {"download finish", 6, 33, {{5, {2}}}, "showDownloadFinishScreen", "", {}, {}},
  };
  // The states that receive a placeholder result. A state missing from this list and from a row's
  // road gets none, so a new state has to be added here.
  const std::vector<int32_t> built = {1, 2, 3, 4, 5, 6, 10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 22, 24, 25, 26,
                                      27, 28, 29, 30, 31, 32, 33, 38, 39, 40, 41, 42, 43};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedAssetDownload download;
    download.steps = {ScriptedAssetDownload::Running(5)};
    // "failing" is a switch of this test: it replaces the running download with a failed one, so
    // that state 27 shows its error message. Like the other settings it is also written to the
    // configuration below.
    if (c.settings.count("failing")) download.steps = {ScriptedAssetDownload::Failed(-50, true, 2)};
    ManagerRun run(c.mode, c.mode == 6 ? 0 : 2);
    for (const auto& [key, value] : c.settings) run.config.setProperty(key, value);
    if (c.mode == 6) {
      run.meta.packageInfo = new GantPackageInfo();
      // The values steer mode 6 to the state under test: an expiry of 0 for the expired package in
      // state 26, and a huge file size for the lack of room in state 42. The other rows get values
      // that trigger neither.
      run.meta.packageInfo->expiryTimestamp = c.state == 26 ? "0" : "4102444800000";
      run.meta.packageInfo->downloadFileSize = c.state == 42 ? "900000000000000000" : "1";
      run.meta.packageInfo->downloadFileName = "pkg.dmg";
      run.config.setProductDownloadLocation(sandbox.base());
      // Each requested sleep becomes one millisecond, so the waits do not slow the test.
      run.manager->sleepMilliseconds = [](int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    }
    // Makes the launch fail, so that state 2 sends launchSelfError, the message this row cancels
    // on.
    if (c.mode == 2 && c.state == 2) run.gateway.launchSelfResult = false;
    std::map<int32_t, std::vector<int32_t>> results = c.road;
    for (int32_t id : built) {
      // emplace does not overwrite, so results from the road win over the default. In the "no
      // update" row state 12 keeps 17, while state 28 gets -1. The state under test is left out so
      // that its real code runs.
      if (id != c.state) results.emplace(id, std::vector<int32_t>{-1});
    }
    run.manager->setPlaceholderResults(results);
    Answer cancel;
    // Target 0 is the page and target 2 is the peer. A row with a page message is cancelled from
    // the page, otherwise the peer's command triggers the cancel.
    cancel.onTarget = c.onTarget0.empty() ? 2 : 0;
    cancel.onName = c.onTarget0.empty() ? c.onTarget2 : c.onTarget0;
    cancel.name = "cancelClicked";
    cancel.async = true;
    run.dispatcher->answer(cancel);
    // Replies that bring the run to the cancel or finish it. In the page row for conflicting
    // processes, the peer first reports a conflict, which leads to the page message that the
    // cancel answers.
    for (const auto& [command, reply] : c.peer) {
      Answer a;
      a.onTarget = 2;
      a.onName = command;
      a.name = reply;
      a.data = "<messageData><processes>Kestrel</processes></messageData>";
      a.async = true;
      run.dispatcher->answer(a);
    }
    // All answers are registered before the start, since the run may send its first messages at
    // once.
    run.start(false);
    run.post("UILoaded");
    // Joining first means the recorded messages and the final state are read after the run has
    // ended.
    run.join();
    const auto names = run.dispatcher->names();
    // An exact count catches a missing "quit" as well as a second one, on either side.
    EXPECT_EQ(std::count(names.begin(), names.end(), "T0 quit"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "T2 quit"), 1);
    // The machine must still be in the cancelled state, which shows that the cancel did not lead
    // on to a further state.
    EXPECT_EQ(run.manager->stateMachine.getCurrentState(), c.state);
    EXPECT_TRUE(LocksFree());
    // No download thread may be left behind, in any mode.
    EXPECT_FALSE(run.manager->downloadThread.getHandle());
    if (c.mode == 6) {
      // Opening the target must fail: a cancelled download leaves no file under its final name in
      // the chosen folder.
      std::ifstream none(sandbox.base() + "/pkg.dmg");
      EXPECT_FALSE(none.good());
    }
  }
}
