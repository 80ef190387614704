// The state tables of the front workflow, one static array of states and one of transitions per
// mode. A table registers all its states (with their analytics enter and leave events) before its
// transitions. The settings that choose between rows are read once per build.
#include <iterator>

#include "bootstrap/ConfigXml.h"
#include "bootstrap/FWBSUtils.h"
#include "workflow/WorkflowManager.h"

namespace {

using WM = WorkflowManager;
// Zero cannot stand for "no event" here, because the tables use 0 as an event of its own: it is
// the leave event of state 0 in modes 0, 2, 4 and 5, and the enter event of state 28 in mode 1.
constexpr int32_t kNone = 19;  // no analytics event

// One state to register. The id is what the transition rows name in their from and to columns, so
// changing an id here means changing it in each transition table that is paired with this state
// table.
struct StateRow {
  int32_t id;
  FWStateMachine::Handler handler;
  int32_t enterEvent;
  int32_t leaveEvent;
};

// When a transition row applies.
enum class When {
  // A row carries exactly one condition, so a choice that depends on two settings needs an
  // enumerator for each combination. A new enumerator also needs its case in Conditions::holds, or
  // its rows are dropped without a message.
  Always,
  Relaunch,                     // relaunch from the installer-technology box
  NoRelaunch,
  SkipZnbLaunch,
  NoSkipZnbLaunch,
  SkipZnbLaunchAndSkipLaunch,
  SkipZnbLaunchNoSkipLaunch,
  NoSkipZnbLaunchAndSkipLaunch,
  NoSkipZnbLaunchNoSkipLaunch,
  SkipUpdateInfo,
  NoSkipUpdateInfo,
};

// The column order is from, result, to, while addTransition takes from, to, result. So {6, 4, 10}
// means that state 6 goes to state 10 on result 4, not to state 4.
struct TransitionRow {
  int32_t from;
  int32_t result;
  int32_t to;
  When when;
};

// The settings as read for one build. The defaults matter: a setting that buildModeTable does not
// read for a mode, or cannot read because there is no config, counts as false and selects the "No"
// rows.
struct Conditions {
  bool relaunch = false;
  bool skipLaunch = false;
  bool skipZnbLaunch = false;
  bool skipUpdateInfo = false;

  // Decides whether a row enters the state machine at all. For example, with skipZnbLaunch false
  // and skipLaunch true, NoSkipZnbLaunch and NoSkipZnbLaunchAndSkipLaunch hold, while the other
  // three combined conditions do not.
  bool holds(When when) const {
    switch (when) {
      case When::Always: return true;
      case When::Relaunch: return relaunch;
      case When::NoRelaunch: return !relaunch;
      case When::SkipZnbLaunch: return skipZnbLaunch;
      case When::NoSkipZnbLaunch: return !skipZnbLaunch;
      case When::SkipZnbLaunchAndSkipLaunch: return skipZnbLaunch && skipLaunch;
      case When::SkipZnbLaunchNoSkipLaunch: return skipZnbLaunch && !skipLaunch;
      case When::NoSkipZnbLaunchAndSkipLaunch: return !skipZnbLaunch && skipLaunch;
      case When::NoSkipZnbLaunchNoSkipLaunch: return !skipZnbLaunch && !skipLaunch;
      case When::SkipUpdateInfo: return skipUpdateInfo;
      case When::NoSkipUpdateInfo: return !skipUpdateInfo;
    }
    // Reached only for a value without a case above; such a row is left out. The switch has no
    // default, so a compiler that checks enum switches can point out an enumerator that was
    // forgotten.
    return false;
  }
};

// ---- Mode 0, product install (mode 5 differs only in the handler of state 18) ----

#define KIVO_INSTALL_STATES(installZnbHandler)                                                       \
  {0, &WM::startWorkflowState, kNone, 0}, {1, &WM::launchElevatedHelper, kNone, kNone},             \
      {3, &WM::relaunchFromFWBox, kNone, kNone}, {4, &WM::readProxyCredentials, kNone, kNone},      \
      {5, &WM::checkNetwork, kNone, kNone}, {6, &WM::acquireInstallerLocks, kNone, kNone},          \
      {10, &WM::showLockError, kNone, kNone}, {11, &WM::checkSignedIn, kNone, kNone},               \
      {14, &WM::showTyxSignIn, kNone, kNone}, {43, &WM::showBrowserTyxSignIn, 1, kNone},            \
      {20, &WM::fetchFeatures, kNone, kNone}, {15, &WM::checkConsent, kNone, kNone},                \
      {16, &WM::showConsentScreen, kNone, kNone}, {17, &WM::enterMainScreen, kNone, kNone},         \
      {38, &WM::showInstallOptions, kNone, kNone}, {18, installZnbHandler, 3, 5},                   \
      {19, &WM::persistSignIn, kNone, kNone}, {21, &WM::readInstallPreferences, kNone, kNone},      \
      {23, &WM::installProduct, 8, 9}, {30, &WM::showInstallFinish, kNone, kNone},                  \
      {34, &WM::launchDesktopManager, kNone, kNone}, {35, &WM::launchProduct, kNone, kNone},        \
      {37, &WM::releaseLocksState, kNone, kNone}, {44, &WM::quitWorkflowState, 10, kNone}

// The macro takes only the handler of state 18, so a change to any other state inside it reaches
// mode 0 and mode 5 together.
const StateRow kMode0States[] = {KIVO_INSTALL_STATES(&WM::installZnb)};
const StateRow kMode5States[] = {KIVO_INSTALL_STATES(&WM::downloadAndInstallDesktopManager)};
#undef KIVO_INSTALL_STATES

// State 5 goes to sign-in on result 2 and straight to the options in state 38 on result 3. A
// sign-in that ends with 3, which handleMessage sets for a refused or failed one, also leads to
// 38, so the install goes on without it; result 21 moves from the browser sign-in 43 to state 14.
// The locks are released in 37, before the product install in 23. With skipZnbLaunch false and
// skipLaunch true the end runs 23, 34, 30, 44; with both true it runs 23, 30, 44; with both false
// 23, 34, 35, 44.
const TransitionRow kMode0Transitions[] = {
    {0, -1, 1, When::Always},
    {1, -1, 6, When::Always},
    {6, 4, 10, When::Always},
    {6, -1, 4, When::Always},
    {4, -1, 5, When::Always},
    {5, 2, 11, When::Always},
    {5, 3, 38, When::Always},
    {11, 6, 43, When::Always},
    {11, 7, 20, When::Always},
    {43, 3, 38, When::Always},
    {43, 21, 14, When::Always},
    {43, 2, 20, When::Always},
    {14, 2, 20, When::Always},
    {14, 3, 38, When::Always},
    {20, -1, 15, When::Always},
    {15, 8, 16, When::Always},
    {15, 9, 38, When::Always},
    {16, -1, 38, When::Always},
    {38, -1, 17, When::Always},
    {17, -1, 18, When::Always},
    {18, -1, 3, When::Relaunch},
    {3, -1, 37, When::Relaunch},
    {18, -1, 37, When::NoRelaunch},
    {37, -1, 19, When::Always},
    {19, -1, 21, When::Always},
    {21, -1, 23, When::Always},
    {23, -1, 34, When::NoSkipZnbLaunch},
    {34, -1, 30, When::NoSkipZnbLaunchAndSkipLaunch},
    {34, -1, 35, When::NoSkipZnbLaunchNoSkipLaunch},
    {23, -1, 30, When::SkipZnbLaunchAndSkipLaunch},
    {23, -1, 35, When::SkipZnbLaunchNoSkipLaunch},
    {30, 14, 35, When::Always},
    {30, -1, 44, When::Always},
    {35, -1, 44, When::Always},
};

// ---- Mode 4, suite install ----

const StateRow kMode4States[] = {
    {0, &WM::startWorkflowState, kNone, 0},       {1, &WM::launchElevatedHelper, kNone, kNone},
    {3, &WM::relaunchFromFWBox, kNone, kNone},    {4, &WM::readProxyCredentials, kNone, kNone},
    {5, &WM::checkNetwork, kNone, kNone},         {6, &WM::acquireInstallerLocks, kNone, kNone},
    {10, &WM::showLockError, kNone, kNone},       {11, &WM::checkSignedIn, kNone, kNone},
    {14, &WM::showTyxSignIn, kNone, kNone},       {43, &WM::showBrowserTyxSignIn, 1, kNone},
    {20, &WM::fetchFeatures, kNone, kNone},       {15, &WM::checkConsent, kNone, kNone},
    {16, &WM::showConsentScreen, kNone, kNone},   {17, &WM::enterMainScreen, kNone, kNone},
    {38, &WM::showSuiteOptions, kNone, kNone},    {18, &WM::installZnb, 3, 5},
    {19, &WM::persistSignIn, kNone, kNone},       {21, &WM::readInstallPreferences, kNone, kNone},
    {23, &WM::installProduct, 8, 9},              {30, &WM::showSuiteInstallFinish, kNone, kNone},
    {34, &WM::launchDesktopManager, kNone, kNone}, {35, &WM::launchProduct, kNone, kNone},
    {37, &WM::releaseLocksState, kNone, kNone},   {44, &WM::quitWorkflowState, 10, kNone},
    {22, &WM::checkConflictingProcesses, kNone, kNone}, {24, &WM::selectNextSuiteProduct, kNone, kNone},
};

// The same road as mode 0 up to state 21, then a loop over the suite: state 24 answers 19 to
// install a product in 23, which returns to 24, and answers 20 when the loop is to end. Two
// products thus give 24, 23, 24, 23, 24 and then the finish. The end passes through 34 only when
// skipZnbLaunch is false, and both ways meet in the finish screen 30, where result 14 still leads
// to a launch in 35.
const TransitionRow kMode4Transitions[] = {
    {0, -1, 1, When::Always},
    {1, -1, 6, When::Always},
    {6, 4, 10, When::Always},
    {6, -1, 4, When::Always},
    {4, -1, 5, When::Always},
    {5, 2, 11, When::Always},
    {5, 3, 38, When::Always},
    {11, 6, 43, When::Always},
    {11, 7, 20, When::Always},
    {43, 3, 38, When::Always},
    {43, 21, 14, When::Always},
    {43, 2, 20, When::Always},
    {14, 2, 20, When::Always},
    {14, 3, 38, When::Always},
    {20, -1, 15, When::Always},
    {15, 8, 16, When::Always},
    {15, 9, 38, When::Always},
    {16, -1, 38, When::Always},
    {38, -1, 17, When::Always},
    {17, -1, 18, When::Always},
    {18, -1, 3, When::Relaunch},
    {3, -1, 37, When::Relaunch},
    {18, -1, 37, When::NoRelaunch},
    {37, -1, 19, When::Always},
    {19, -1, 21, When::Always},
    {21, -1, 22, When::Always},
    {22, -1, 24, When::Always},
    {24, 19, 23, When::Always},
    {23, -1, 24, When::Always},
    {24, 20, 30, When::SkipZnbLaunch},
    {24, 20, 34, When::NoSkipZnbLaunch},
    {34, -1, 30, When::NoSkipZnbLaunch},
    {30, 14, 35, When::Always},
    {30, -1, 44, When::Always},
    {35, -1, 44, When::Always},
};

// ---- Mode 1, uninstall ----

const StateRow kMode1States[] = {
    {0, &WM::startWorkflowState, kNone, kNone},   {1, &WM::launchElevatedHelper, kNone, kNone},
    {4, &WM::readProxyCredentials, kNone, kNone}, {5, &WM::checkNetwork, kNone, kNone},
    {6, &WM::acquireInstallerLocks, kNone, kNone}, {10, &WM::showLockError, kNone, kNone},
    {11, &WM::checkSignedIn, kNone, kNone},       {17, &WM::enterMainScreen, kNone, kNone},
    {39, &WM::showUninstallPreferences, kNone, kNone}, {28, &WM::uninstallProduct, 0, 10},
    {29, &WM::uninstallDesktopManager, kNone, kNone}, {32, &WM::showUninstallFinish, kNone, kNone},
    {37, &WM::releaseLocksState, kNone, kNone},   {44, &WM::quitWorkflowState, kNone, kNone},
};

// No row depends on a setting. The sign-in check never changes the route: results 6 and 7 of state
// 11 both lead to 17, and result 3 of state 5 goes there directly. Unlike the install modes, the
// locks are kept through the uninstall and its finish screen and released in 37, just before the
// quit.
const TransitionRow kMode1Transitions[] = {
    {0, -1, 1, When::Always},   {1, -1, 6, When::Always},   {6, 4, 10, When::Always},
    {6, -1, 4, When::Always},   {4, -1, 5, When::Always},   {5, 2, 11, When::Always},
    {5, 3, 17, When::Always},   {11, 6, 17, When::Always},  {11, 7, 17, When::Always},
    {17, -1, 39, When::Always}, {39, -1, 28, When::Always}, {28, -1, 29, When::Always},
    {29, -1, 32, When::Always}, {32, -1, 37, When::Always}, {37, -1, 44, When::Always},
};

// ---- Mode 2, update ----

const StateRow kMode2States[] = {
    {0, &WM::startWorkflowState, kNone, 0},        {1, &WM::launchElevatedHelper, kNone, kNone},
    {2, &WM::launchSelfNotElevated, kNone, kNone}, {4, &WM::readProxyCredentials, kNone, kNone},
    {5, &WM::checkNetwork, kNone, kNone},          {6, &WM::acquireInstallerLocks, kNone, kNone},
    {10, &WM::showLockError, kNone, kNone},        {11, &WM::checkSignedIn, kNone, kNone},
    {14, &WM::showTyxSignIn, kNone, kNone},        {43, &WM::showBrowserTyxSignIn, 1, kNone},
    {19, &WM::persistSignIn, kNone, kNone},        {20, &WM::fetchFeatures, kNone, kNone},
    {12, &WM::checkForUpdate, 13, kNone},          {40, &WM::showUpdateAvailable, 14, kNone},
    {41, &WM::showNoUpdateAvailable, 15, kNone},   {17, &WM::enterMainScreen, kNone, kNone},
    {25, &WM::installUpdate, 8, 9},                {31, &WM::showUpdateFinish, kNone, kNone},
    {34, &WM::launchDesktopManager, kNone, kNone}, {35, &WM::launchProduct, kNone, kNone},
    {37, &WM::releaseLocksState, kNone, kNone},    {44, &WM::quitWorkflowState, 10, kNone},
};

// The setting skipUpdateInfo decides when state 1 launches the elevated helper. When it is true,
// the run goes 0, 1, 6 and later from 40 straight to 17. When it is false, it goes 0, 2, 6, and
// state 1 comes only after the user chose to update: 40 on result 16, then 1, then 17. State 1
// therefore has two rows with different targets, and their conditions must stay opposite. A
// sign-in that ends with result 3 returns to the network check in 5, and a new sign-in passes 37
// and 19 before 20, which a user already signed in reaches directly from 11.
const TransitionRow kMode2Transitions[] = {
    {0, -1, 1, When::SkipUpdateInfo},
    {0, -1, 2, When::NoSkipUpdateInfo},
    {1, -1, 6, When::SkipUpdateInfo},
    {2, -1, 6, When::NoSkipUpdateInfo},
    {6, 4, 10, When::Always},
    {6, -1, 4, When::Always},
    {4, -1, 5, When::Always},
    {5, 2, 11, When::Always},
    {11, 6, 43, When::Always},
    {11, 7, 20, When::Always},
    {43, 2, 37, When::Always},
    {43, 3, 5, When::Always},
    {43, 21, 14, When::Always},
    {14, 2, 37, When::Always},
    {14, 3, 5, When::Always},
    {37, -1, 19, When::Always},
    {19, -1, 20, When::Always},
    {20, -1, 12, When::Always},
    {12, 17, 41, When::Always},
    {12, 18, 40, When::Always},
    {41, -1, 44, When::Always},
    {40, 16, 1, When::NoSkipUpdateInfo},
    {1, -1, 17, When::NoSkipUpdateInfo},
    {40, -1, 17, When::SkipUpdateInfo},
    {17, -1, 25, When::Always},
    {25, -1, 34, When::NoSkipZnbLaunch},
    {34, -1, 31, When::NoSkipZnbLaunch},
    {25, -1, 31, When::SkipZnbLaunch},
    {31, 14, 35, When::Always},
    {31, -1, 44, When::Always},
    {35, -1, 44, When::Always},
};

// ---- Mode 6, package download: no helper process, no lock ----

const StateRow kMode6States[] = {
    {0, &WM::startWorkflowState, kNone, kNone},  {4, &WM::readProxyCredentials, kNone, kNone},
    {5, &WM::checkNetwork, kNone, kNone},        {19, &WM::persistSignIn, kNone, kNone},
    {26, &WM::checkPackageExpiry, kNone, kNone}, {38, &WM::showDownloadOptions, kNone, kNone},
    {17, &WM::enterMainScreen, kNone, kNone},    {42, &WM::checkDiskSpace, kNone, kNone},
    {27, &WM::downloadPackage, kNone, kNone},    {33, &WM::showDownloadFinish, kNone, kNone},
    {44, &WM::quitWorkflowState, kNone, kNone},
};

// A single line without branches: 0, 4, 5, 19, 26, 38, 17, 42, 27, 33, 44. State 5 has a row for
// result 2 only.
const TransitionRow kMode6Transitions[] = {
    {0, -1, 4, When::Always},   {4, -1, 5, When::Always},   {5, 2, 19, When::Always},
    {19, -1, 26, When::Always}, {26, -1, 38, When::Always}, {38, -1, 17, When::Always},
    {17, -1, 42, When::Always}, {42, -1, 27, When::Always}, {27, -1, 33, When::Always},
    {33, -1, 44, When::Always},
};

// A view of one mode's arrays. It owns nothing; the pointers stay valid because the arrays have
// static storage.
struct ModeTable {
  const StateRow* states;
  size_t stateCount;
  const TransitionRow* transitions;
  size_t transitionCount;
};

// Takes the arrays by reference so that their lengths are deduced. Adding or removing a row needs
// no count to be kept in step, and a plain pointer does not compile here.
template <size_t S, size_t T>
constexpr ModeTable Table(const StateRow (&states)[S], const TransitionRow (&transitions)[T]) {
  return {states, S, transitions, T};
}

// Null states for a mode without a table.
ModeTable TableOf(int32_t mode) {
  switch (mode) {
    case 0: return Table(kMode0States, kMode0Transitions);
    case 1: return Table(kMode1States, kMode1Transitions);
    case 2: return Table(kMode2States, kMode2Transitions);
    case 4: return Table(kMode4States, kMode4Transitions);
    // Mode 5 runs over mode 0's transitions, so its states must keep the ids that those rows name.
    case 5: return Table(kMode5States, kMode0Transitions);
    case 6: return Table(kMode6States, kMode6Transitions);
    // Mode 3 and any unknown number end here. Both callers test the null states pointer and not
    // the counts.
    default: return {nullptr, 0, nullptr, 0};
  }
}

}  // namespace

// Looks only at the argument, not at the manager's own mode, and registers nothing, so it can be
// asked about any mode at any time.
bool WorkflowManager::isModeComplete(int32_t runMode) { return TableOf(runMode).states != nullptr; }

// Turns the table of the current mode into registered states and transitions. False means that the
// mode has no table, and nothing has been registered then.
bool WorkflowManager::buildModeTable() {
  const ModeTable table = TableOf(mode);
  if (table.states == nullptr) return false;
  // Each setting once per build; mode 4 always ends on its finish screen and never reads skipLaunch.
  Conditions conditions;
  // Read for every mode, although only the tables of modes 0, 4 and 5 have rows that ask for it.
  conditions.relaunch = FWBSUtils::isLaunchFromFWBoxRequired();
  if (config != nullptr) {
    if (mode == 0 || mode == 5) conditions.skipLaunch = config->isSkipLaunch();
    // Modes 1 and 6 are left out because none of their rows asks about this setting.
    if (mode != 1 && mode != 6) conditions.skipZnbLaunch = config->isSkipZnbLaunch();
    if (mode == 2) conditions.skipUpdateInfo = config->isSkipUpdateInfo();
  }
  for (size_t i = 0; i < table.stateCount; ++i) {
    const StateRow& s = table.states[i];
    addState(s.id, s.handler, s.enterEvent, s.leaveEvent);
  }
  for (size_t i = 0; i < table.transitionCount; ++i) {
    const TransitionRow& t = table.transitions[i];
    // Rows whose condition fails are never added, so the settings are fixed into the machine here
    // and a later change of the config does not alter the route. The target goes before the result
    // in this call, the reverse of the row's order.
    if (conditions.holds(t.when)) stateMachine.addTransition(t.from, t.to, t.result);
  }
  return true;
}
