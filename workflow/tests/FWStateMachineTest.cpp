// The state machine: registration, exact-match transitions, and every misuse throwing without
// changing anything.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "workflow/FWStateMachine.h"

namespace {

// An arbitrary non-null address that serves purely as an identity. The handlers below store or
// ignore the pointer and never dereference it, so no real manager has to exist.
WorkflowManager* const kManager = reinterpret_cast<WorkflowManager*>(0x1000);
// Records the manager that ReturnsZero was last given; the other two handlers leave it alone.
WorkflowManager* gSeen = nullptr;

int32_t ReturnsZero(WorkflowManager* m) {
  gSeen = m;
  return 0;
}
int32_t ReturnsSeven(WorkflowManager*) { return 7; }
int32_t ReturnsMinusOne(WorkflowManager*) { return -1; }

// The machine's observable contents: current state, and the target (or "throws") of every
// (state, result) pair of a small grid.
std::string Snapshot(FWStateMachine& machine) {
  std::string text = "current=" + std::to_string(machine.getCurrentState()) + ";";
  // The probing loop moves the current state, so it is saved here and put back at the end;
  // otherwise taking a snapshot would itself change the machine.
  const int32_t saved = machine.getCurrentState();
  // Covers the four states Build registers and the ids -1, 9, 11 and 12 that the misuse cases try
  // to use without registering them.
  for (int32_t state : {-1, 0, 5, 6, 9, 10, 11, 12}) {
    text += "s" + std::to_string(state) + (machine.hasState(state) ? "+" : "-") + ":";
    // Stands outside the try blocks because setting an unregistered id must not throw; the calls
    // that follow are the ones that may.
    machine.setCurrentState(state);
    try {
      text += "run=" + std::to_string(machine.runCurrentState(kManager)) + ",";
    } catch (const std::exception&) {
      text += "run=x,";
    }
    // For the built machine, state 5 yields "s5+:run=0,x,x,6,x,": its handler returns 0 and result
    // 2 alone leads on, to state 6.
    for (int32_t result : {-1, 0, 2, 4}) {
      try {
        text += std::to_string(machine.getNextState(result)) + ",";
      } catch (const std::exception&) {
        text += "x,";
      }
    }
  }
  machine.setCurrentState(saved);
  return text;
}

// States 0, 5, 6 and 10; transitions 0 -(-1)-> 5, 5 -(2)-> 6, 6 -(4)-> 10; current state 5.
void Build(FWStateMachine& machine) {
  // States go in before transitions, since addTransition throws when either end is not registered.
  machine.addState(0, &ReturnsMinusOne);
  machine.addState(5, &ReturnsZero);
  machine.addState(6, &ReturnsSeven);
  machine.addState(10, &ReturnsMinusOne);
  machine.addTransition(0, 5, -1);
  machine.addTransition(5, 6, 2);
  machine.addTransition(6, 10, 4);
  machine.setCurrentState(5);
}

TEST(FWStateMachine, EveryMisuseThrowsAndChangesNothing) {
  struct Case {
    const char* what;
    std::function<void(FWStateMachine&)> misuse;
  };
  const std::vector<Case> cases = {
      {"null handler for a new state", [](FWStateMachine& m) { m.addState(9, nullptr); }},
      {"null handler over a registered state", [](FWStateMachine& m) { m.addState(6, nullptr); }},
      {"transition to an unregistered state", [](FWStateMachine& m) { m.addTransition(5, 11, 2); }},
      {"transition from an unregistered state", [](FWStateMachine& m) { m.addTransition(11, 5, 2); }},
      {"transition between unregistered states", [](FWStateMachine& m) { m.addTransition(11, 12, -1); }},
      {"result without a transition (no fall-back to -1)", [](FWStateMachine& m) {
         // State 0 has a transition for -1 and none for 0, so a lookup that fell back to -1 would
         // wrongly move to 5.
         m.setCurrentState(0);
         m.moveToNextState(0);
       }},
      {"state without any transitions", [](FWStateMachine& m) {
         m.setCurrentState(10);
         m.moveToNextState(-1);
       }},
      {"running with no current state", [](FWStateMachine& m) {
         m.setCurrentState(-1);
         m.runCurrentState(kManager);
       }},
      {"running a current state without a handler", [](FWStateMachine& m) {
         m.setCurrentState(9);
         m.runCurrentState(kManager);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own pair of machines, so one misuse cannot hide or cause a difference in
    // the next.
    FWStateMachine machine;
    Build(machine);
    // The cases that move the current state first compare against that position.
    FWStateMachine reference;
    Build(reference);
    EXPECT_THROW(c.misuse(machine), std::exception);
    // Four cases set the current state before their misuse. The snapshot starts with that state,
    // so the reference has to follow before the two texts can match.
    reference.setCurrentState(machine.getCurrentState());
    EXPECT_EQ(Snapshot(machine), Snapshot(reference));
  }
}

TEST(FWStateMachine, FreshAndResetMachinesHaveNoStateAndRefuseToRun) {
  FWStateMachine fresh;
  EXPECT_EQ(fresh.getCurrentState(), -1);
  EXPECT_THROW(fresh.runCurrentState(kManager), std::exception);

  FWStateMachine used;
  Build(used);
  used.reset();
  EXPECT_EQ(used.getCurrentState(), -1);
  EXPECT_FALSE(used.hasState(5));
  EXPECT_THROW(used.runCurrentState(kManager), std::exception);
  // Returning to 5 by hand shows that reset dropped the handler and the transition 5 -(2)-> 6, not
  // just the current state.
  used.setCurrentState(5);
  EXPECT_THROW(used.getNextState(2), std::exception);
  EXPECT_THROW(used.runCurrentState(kManager), std::exception);
}

TEST(FWStateMachine, TransitionsTakeResultLastAndLaterEntriesReplaceEarlierOnes) {
  FWStateMachine machine;
  machine.addState(5, &ReturnsZero);
  machine.addState(6, &ReturnsZero);
  EXPECT_THROW(machine.addTransition(5, 11, 2), std::exception);
  machine.addState(11, &ReturnsZero);
  machine.addTransition(5, 11, 2);  // from 5 to 11 on result 2
  machine.setCurrentState(5);
  EXPECT_EQ(machine.getNextState(2), 11);
  // 11 was given as the target, so it must not work as a result key.
  EXPECT_THROW(machine.getNextState(11), std::exception);

  machine.addState(10, &ReturnsZero);
  machine.addState(12, &ReturnsZero);
  machine.addTransition(6, 10, 4);
  // Repeats the pair (6, 4) with another target: no throw, and the answer changes from 10 to 12.
  machine.addTransition(6, 12, 4);
  machine.setCurrentState(6);
  EXPECT_EQ(machine.getNextState(4), 12);
  machine.moveToNextState(4);
  EXPECT_EQ(machine.getCurrentState(), 12);

  // -1 is an ordinary key: it answers -1 only.
  machine.addTransition(12, 5, -1);
  EXPECT_EQ(machine.getNextState(-1), 5);
  EXPECT_THROW(machine.getNextState(0), std::exception);
}

TEST(FWStateMachine, RunCallsTheCurrentHandlerWithTheManagerAndAddStateReplacesIt) {
  FWStateMachine machine;
  machine.addState(3, &ReturnsZero);
  machine.setCurrentState(3);
  // Cleared so that a pointer left by an earlier test cannot satisfy the check below.
  gSeen = nullptr;
  EXPECT_EQ(machine.runCurrentState(kManager), 0);
  EXPECT_EQ(gSeen, kManager);
  // Replacing the handler leaves 3 as the current state, so the next run needs no new
  // setCurrentState.
  machine.addState(3, &ReturnsSeven);
  EXPECT_EQ(machine.runCurrentState(kManager), 7);
}

}  // namespace
