#pragma once
// WorkFlowBase: base of the front process's and the helper process's workflows. The application
// context creates a workflow, starts it with StartWorkflow, delivers the gateway's messages for the
// workflow with handleMessage on the caller's thread, and deletes it at the end.
#include <atomic>
#include <string>
#include <thread>

class WorkFlowBase {
 public:
  WorkFlowBase() = default;
  // Joins the workflow's thread.
  virtual ~WorkFlowBase();
  WorkFlowBase(const WorkFlowBase&) = delete;
  WorkFlowBase& operator=(const WorkFlowBase&) = delete;

  virtual void run() = 0;
  virtual void handleMessage(const std::string& name, const std::string& data) = 0;

  // True: starts run on a new thread and returns at once; throws a standard exception when the
  // thread already runs or cannot be created. False: calls run on the caller's thread.
  void StartWorkflow(bool onOwnThread);

 protected:
  // Waits for the workflow's thread to end. Subclasses call it first in their destructor, so that
  // run never outlives the members it uses.
  void joinWorkflowThread();

 private:
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> threadId_{0};
};
