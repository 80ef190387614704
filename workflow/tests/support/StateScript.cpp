/*
 * Plays a table of scripted states through a real WorkflowManager. The static factories build the
 * entries, add stores them, and install hands the manager a builder that registers one shared
 * handler for every state. When the run loop calls that handler, it finds the current script
 * through a process-wide pointer and the entry through the state machine's current id. Each run is
 * logged under the mutex before the entry's action is carried out.
 */
#include "support/StateScript.h"

#include <atomic>
#include <stdexcept>

#include "KivoUtils/EventUtils.h"
#include "workflow/WorkflowManager.h"

namespace wftest {
namespace {
std::atomic<StateScript*> gScript{nullptr};
}

ScriptedState ScriptedState::Returns(int32_t id, int32_t result, std::vector<std::pair<int32_t, int32_t>> next) {
  ScriptedState s;
  s.id = id;
  s.kind = Kind::Return;
  s.result = result;
  s.transitions = std::move(next);
  return s;
}

ScriptedState ScriptedState::Waits(int32_t id, int32_t target, const std::string& name,
                                   std::vector<std::pair<int32_t, int32_t>> next) {
  ScriptedState s;
  s.id = id;
  s.kind = Kind::Wait;
  s.postTarget = target;
  s.postName = name;
  // Target 2 waits on the helper event; any other target, -1 included, waits on the user event.
  s.onHelperEvent = target == 2;
  s.transitions = std::move(next);
  return s;
}

ScriptedState ScriptedState::Throws(int32_t id) {
  ScriptedState s;
  s.id = id;
  s.kind = Kind::Throw;
  return s;
}

ScriptedState ScriptedState::Quits(int32_t id) {
  ScriptedState s;
  s.id = id;
  s.kind = Kind::Quit;
  return s;
}

StateScript::StateScript() { gScript = this; }

StateScript::~StateScript() {
  StateScript* self = this;
  // Clears the pointer only if it still names this script, so destroying an older script leaves a
  // newer one current.
  gScript.compare_exchange_strong(self, nullptr);
}

void StateScript::add(const ScriptedState& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_.push_back(state);
  // Kept parallel to states_: the same index gives a state's run count.
  runs_.push_back(0);
}

void StateScript::install(WorkflowManager& manager) {
  bool hasQuit = false;
  for (const auto& s : states_) hasQuit |= s.id == 44;
  // add locks mutex_ itself, so it must not be called with that mutex held.
  if (!hasQuit) add(ScriptedState::Quits());
  // The builder captures this, so the script must outlive any table build.
  manager.setStateTableBuilder([this](WorkflowManager* m) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& s : states_) m->addState(s.id, &StateScript::Handler, 19, 19);
    for (const auto& s : states_) {
      for (const auto& [result, next] : s.transitions) m->stateMachine.addTransition(s.id, next, result);
    }
  });
}

std::vector<int32_t> StateScript::visited() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return visited_;
}

std::vector<int32_t> StateScript::lastResultsOnEntry() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

int32_t StateScript::Handler(WorkflowManager* manager) {
  StateScript* script = gScript.load();
  if (script == nullptr) throw std::runtime_error("no state script");
  return script->runState(manager);
}

int32_t StateScript::runState(WorkflowManager* m) {
  const int32_t id = m->stateMachine.getCurrentState();
  ScriptedState state;
  int32_t run = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t at = 0;
    while (at < states_.size() && states_[at].id != id) ++at;
    // With duplicate ids, the first entry added is the one that runs.
    if (at == states_.size()) throw std::runtime_error("state not in the script");
    state = states_[at];
    run = runs_[at]++;
    visited_.push_back(id);
    entries_.push_back(m->lastResult.load());
  }
  // The lock is released by now, so a blocked wait does not hold up visited().
  switch (state.kind) {
    case ScriptedState::Kind::Return:
      // With runAgain 2, runs 0 and 1 answer run-again and run 2 returns the result; the count
      // never resets, so later visits return it at once.
      if (run < state.runAgain) {
        m->lastResult = WorkflowManager::kResultRunAgain;
        return WorkflowManager::kResultRunAgain;
      }
      return state.result;
    case ScriptedState::Kind::Wait:
      if (state.postTarget >= 0) m->postMessage(state.postTarget, state.postName, state.postData);
      if (state.onHelperEvent) {
        m->waitForHelperAction();
      } else {
        m->waitForUserAction();
      }
      return m->lastResult;
    case ScriptedState::Kind::Throw:
      throw std::runtime_error("scripted failure");
    case ScriptedState::Kind::AcquireLocks: {
      const bool bootstrapper = m->bootstrapperLock.acquireLock();
      // The second lock is tried only once the first is held.
      const bool dez = bootstrapper && m->dezLock.acquireLock();
      return bootstrapper && dez ? state.result : 4;
    }
    case ScriptedState::Kind::ReleaseLocks:
      return m->releaseLocks();
    case ScriptedState::Kind::Quit:
      return m->quitWorkflow();
  }
  return -1;
}

}  // namespace wftest
