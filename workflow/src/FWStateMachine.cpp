/*
 * Drives a workflow from a table of numbered states. States are added first, since a transition is
 * accepted only between known states; runCurrentState then calls the current handler, and the
 * result passed to moveToNextState selects the successor. Missing entries throw, and reset returns
 * to -1, which cannot run.
 */
#include "workflow/FWStateMachine.h"

#include <exception>

void FWStateMachine::addState(int32_t stateId, Handler handler) {
  if (handler == nullptr) throw std::exception();
  handlers[stateId] = handler;
}

void FWStateMachine::addTransition(int32_t fromState, int32_t toState, int32_t result) {
  if (!hasState(fromState) || !hasState(toState)) throw std::exception();
  transitions[fromState][result] = toState;
}

int32_t FWStateMachine::getNextState(int32_t result) const {
  const auto state = transitions.find(currentState.load());
  if (state == transitions.end()) throw std::exception();
  // Exact match only.
  const auto target = state->second.find(result);
  if (target == state->second.end()) throw std::exception();
  return target->second;
}

// The lookup throws before the store, so an unmatched result leaves the current state unchanged.
void FWStateMachine::moveToNextState(int32_t result) { currentState.store(getNextState(result)); }

int32_t FWStateMachine::runCurrentState(WorkflowManager* manager) {
  const int32_t state = currentState.load();
  if (state == -1) throw std::exception();
  const auto handler = handlers.find(state);
  if (handler == handlers.end()) throw std::exception();
  return handler->second(manager);
}

void FWStateMachine::reset() {
  currentState.store(-1);
  handlers.clear();
  transitions.clear();
}
