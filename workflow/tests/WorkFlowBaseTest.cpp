// Starting a workflow on its own thread or on the caller's, and what a second start does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/RecordingDispatcher.h"
#include "support/ScriptedGateway.h"
#include "support/SinkLines.h"
#include "workflow/WorkFlowBase.h"

namespace {

// A workflow whose run waits until released, records its thread, and may throw.
class GatedWorkflow : public WorkFlowBase {
 public:
  explicit GatedWorkflow(bool throws = false) : WorkFlowBase(nullptr), throws_(throws) {}
  ~GatedWorkflow() override {
    release();
    joinWorkflowThread();
  }
  void run() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ranOn_ = std::this_thread::get_id();
    started_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    if (throws_) throw std::runtime_error("workflow failed");
  }
  void handleMessage(const std::string&, const std::string&) override {}

  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void waitStarted() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  std::thread::id ranOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranOn_;
  }

 private:
  bool throws_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
  std::thread::id ranOn_;
};

TEST(WorkFlowBase, OwnThreadStartsOnceWhileRunningAndCallerThreadRunsInPlace) {
  wftest::SinkLines sink;
  GatedWorkflow workflow;
  workflow.StartWorkflow(true);
  workflow.waitStarted();
  EXPECT_NE(workflow.ranOn(), std::this_thread::get_id());
  EXPECT_THROW(workflow.StartWorkflow(true), std::exception);
  bool logged = false;
  for (const auto& line : sink.lines()) {
    logged |= line.level == 40 && line.component == "WorkflowBase" &&
              line.message.rfind("StartWorkflow: thread (", 0) == 0 &&
              line.message.find(") is already running") != std::string::npos;
  }
  EXPECT_TRUE(logged) << sink.all();
  // The first thread still runs and ends normally.
  EXPECT_NE(workflow.ranOn(), std::thread::id());
  workflow.release();

  GatedWorkflow inPlace;
  inPlace.release();
  inPlace.StartWorkflow(false);
  EXPECT_EQ(inPlace.ranOn(), std::this_thread::get_id());
}

// The base's run and handleMessage do nothing; posting without a gateway goes nowhere.
TEST(WorkFlowBase, BaseOperationsDoNothing) {
  {
    WorkFlowBase base(nullptr);
    base.StartWorkflow(false);
    base.handleMessage("quit", "");
    base.postMessage(0, "quit", "");
  }
  // With a gateway: run and handleMessage post nothing; a post after them is the only message.
  wftest::ScriptedGateway gateway;
  gateway.setActive(true);
  wftest::RecordingDispatcher dispatcher(gateway);
  WorkFlowBase base(&gateway);
  base.StartWorkflow(false);
  base.handleMessage("quit", "");
  base.postMessage(1, "marker", "m");
  ASSERT_TRUE(dispatcher.waitForMessage(1, "marker"));
  dispatcher.joinAnswers();
  EXPECT_EQ(dispatcher.names(), std::vector<std::string>{"T1 marker"});
}

TEST(WorkFlowBase, ExceptionOnTheWorkflowThreadDoesNotEndTheProcess) {
  GatedWorkflow workflow(true);
  workflow.StartWorkflow(true);
  workflow.waitStarted();
  workflow.release();
  // Destruction joins the thread after run threw.
}

}  // namespace
