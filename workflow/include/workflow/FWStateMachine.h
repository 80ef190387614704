#pragma once
// FWStateMachine: the front workflow's table-driven state machine. A table from state id to
// handler, a table from (state id, result) to the next state id, and the current state (-1: none).
//
// Every misuse throws a plain std::exception and leaves the machine as it was: a null handler, a
// transition from or to an unregistered state, running with no current state or with a current
// state that has no handler, and a result without a transition. A result is an ordinary key: there
// is no fall-back from an unknown result to the -1 entry.
//
// Built and driven by the workflow thread only; getCurrentState may be read from other threads.
#include <atomic>
#include <cstdint>
#include <map>

class WorkflowManager;

class FWStateMachine {
 public:
  // A state's handler: takes the manager, returns the state's result.
  using Handler = int32_t (*)(WorkflowManager*);

  FWStateMachine() = default;
  virtual ~FWStateMachine() = default;
  FWStateMachine(const FWStateMachine&) = delete;
  FWStateMachine& operator=(const FWStateMachine&) = delete;

  // Stores (or replaces) the handler of the state.
  void addState(int32_t stateId, Handler handler);
  // (from, to, result): the result comes last. Both states must be registered. Replaces an earlier
  // target of the same (from, result).
  void addTransition(int32_t fromState, int32_t toState, int32_t result);
  // The target of `result` in the current state's transitions.
  int32_t getNextState(int32_t result) const;
  void moveToNextState(int32_t result);
  int32_t getCurrentState() const { return currentState.load(); }
  void setCurrentState(int32_t stateId) { currentState.store(stateId); }
  // Calls the current state's handler with the manager and returns its result.
  int32_t runCurrentState(WorkflowManager* manager);
  // No state, no tables.
  void reset();

  bool hasState(int32_t stateId) const { return handlers.count(stateId) != 0; }

 private:
  std::atomic<int32_t> currentState{-1};
  std::map<int32_t, Handler> handlers;
  std::map<int32_t, std::map<int32_t, int32_t>> transitions;
};
