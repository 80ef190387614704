// The state sequences of the workflow types, the overall progress weights and the executor.
#include <gtest/gtest.h>

#include <vector>

#include "package_manager/AssetDownloadManager.h"
#include "package_manager/WorkflowStates.h"

using namespace zubro::PackageDownloadManager;

namespace {

// Types without a sequence, such as 7 and -1, still generate successfully and yield an empty list,
// while a null manager makes generateWorkflow return false.
TEST(WorkflowSequencesTest, EachTypeHasItsSequence) {
  struct Case {
    int32_t type;
    std::vector<int32_t> sequence;
  } cases[] = {
      {0, {0, 1, 2, 3, 6, 9, 10}},
      {1, {6, 8, 10}},
      {2, {1, 2, 3, 4, 6, 9, 10}},
      {3, {1, 2, 3, 4, 5, 6, 7, 9, 10}},
      {7, {}},
      {-1, {}},
  };
  for (const Case& c : cases) {
    AssetDownloadManager manager;
    manager.getAssetGlobalData().assetInfo.workflowType = c.type;
    VEZWorkflowGenerator generator;
    ASSERT_TRUE(generator.generateWorkflow(&manager));
    EXPECT_EQ(generator.getStateMachineForExecution(), c.sequence) << c.type;
  }
  VEZWorkflowGenerator generator;
  EXPECT_FALSE(generator.generateWorkflow(nullptr));
}

// Records the states handed to execute in call order and ignores the untyped argument, so the
// whole walk can be compared at the end.
class CountingManager : public WorkflowManagerBase {
 public:
  void execute(int32_t state, void*) override { states.push_back(state); }
  std::vector<int32_t> states;
};

TEST(StateExecutorTest, WalksForwardOnlyAndReportsTheEnd) {
  AssetDownloadManager manager;
  manager.getAssetGlobalData().assetInfo.workflowType = 1;
  VEZWorkflowGenerator generator;
  generator.generateWorkflow(&manager);
  StateExecutor executor(&generator);
  CountingManager states;
  // A null manager gives 0 and leaves the position alone: the loop below still finds 6 first.
  EXPECT_EQ(executor.execute(nullptr, nullptr), 0);
  int32_t state = -1;
  for (int32_t expected : {6, 8, 10}) {
    ASSERT_EQ(executor.getCurrentState(state), 0);
    EXPECT_EQ(state, expected);
    EXPECT_EQ(executor.execute(&states, nullptr), 0);
    // One execute and one move together advance by exactly one state, 6 to 8 to 10, even when the
    // output is negative.
    executor.moveToNextStateForOutput(-5);
  }
  EXPECT_EQ(executor.getCurrentState(state), 1);
  EXPECT_EQ(executor.execute(&states, nullptr), 1);
  EXPECT_EQ(states.states, (std::vector<int32_t>{6, 8, 10}));
  generator.generateWorkflow(&manager);
  EXPECT_EQ(executor.execute(&states, nullptr), 1) << "a new sequence does not reset the position";
}

// The expected values imply shares: for type 0, state 0 has 5, state 2 has 5, state 6 has 70 and
// state 9 has 20. State 6 at 50 gives 10 + 35 = 45; a later 20 would give 24, so 45 stays.
// Fractions are cut, so half of 5 counts as 2. A complete state counts in full whatever its
// percent, as with 99 for type 3.
TEST(WorkflowProgressTest, StatesWeighTheirShareAndThePercentageNeverFalls) {
  struct Step {
    int32_t state, percent;
    bool complete;
    int32_t expected;
  };
  struct Case {
    int32_t type;
    std::vector<Step> steps;
  } cases[] = {
      {0, {{0, 50, false, 2}, {0, 0, true, 5}, {2, 100, true, 10}, {3, 0, true, 10}, {6, 50, false, 45},
           {6, 20, false, 45}, {6, 0, true, 80}, {9, 0, true, 100}}},
      {1, {{6, 0, false, 0}, {6, 50, false, 50}, {6, 49, false, 50}, {8, 100, true, 50}, {6, 0, true, 100}}},
      {2, {{2, 0, true, 5}, {6, 50, false, 52}, {6, 100, true, 100}, {9, 100, true, 100}}},
      {3, {{2, 100, true, 5}, {6, 99, true, 100}}},
      {9, {{6, 100, true, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The steps of a case share one object, so their order matters; a new case starts from zero.
    AssetGlobalData data;
    data.assetInfo.workflowType = c.type;
    for (const Step& s : c.steps) {
      data.updateProgressForState(s.state, s.percent, s.complete);
      EXPECT_EQ(data.copyProgress().percentage, s.expected) << "state " << s.state << " at " << s.percent;
    }
  }
}

}  // namespace
