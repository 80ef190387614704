#pragma once
// Scripted state tables for the run loop (tests and kivo_wftrace): each state posts and waits,
// returns a result (after answering 15 a given number of times), throws, or does what a shared
// handler does (take the installer's locks as the lock state does, release them, quit). Installed
// into a manager in place of the mode's tables. Handlers are plain functions, so one script is
// current per process.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class WorkflowManager;

namespace wftest {

struct ScriptedState {
  enum class Kind { Return, Wait, Throw, AcquireLocks, ReleaseLocks, Quit };

  int32_t id = 0;
  Kind kind = Kind::Return;
  // Return: the result. AcquireLocks: the result when both locks were taken (else 4).
  int32_t result = -1;
  // Return: the first runs answer 15 (having set lastResult to 15, as a retry answer does).
  int32_t runAgain = 0;
  // Wait: what is posted before waiting (nothing when the target is -1), and on which event it
  // waits (the helper event for a post to the peer unless told).
  int32_t postTarget = -1;
  std::string postName;
  std::string postData;
  bool onHelperEvent = false;
  // (result, next state)
  std::vector<std::pair<int32_t, int32_t>> transitions;

  static ScriptedState Returns(int32_t id, int32_t result, std::vector<std::pair<int32_t, int32_t>> next = {});
  static ScriptedState Waits(int32_t id, int32_t target, const std::string& name,
                             std::vector<std::pair<int32_t, int32_t>> next = {});
  static ScriptedState Throws(int32_t id);
  static ScriptedState Quits(int32_t id = 44);
};

class StateScript {
 public:
  StateScript();
  ~StateScript();
  StateScript(const StateScript&) = delete;
  StateScript& operator=(const StateScript&) = delete;

  void add(const ScriptedState& state);
  // The manager builds these states (all registered first, then the transitions) instead of its
  // mode's tables. A script without state 44 gets the quitting state.
  void install(WorkflowManager& manager);

  // The states run, in order (repetitions included).
  std::vector<int32_t> visited() const;
  // lastResult as each handler found it.
  std::vector<int32_t> lastResultsOnEntry() const;

 private:
  static int32_t Handler(WorkflowManager* manager);
  int32_t runState(WorkflowManager* manager);

  mutable std::mutex mutex_;
  std::vector<ScriptedState> states_;
  std::vector<int32_t> runs_;  // per state, how often it ran
  std::vector<int32_t> visited_;
  std::vector<int32_t> entries_;
};

}  // namespace wftest
