#pragma once
// WorkFlowBase: base of the front process's and the helper process's workflows. The application
// context creates a workflow with the process's gateway, starts it with StartWorkflow, delivers the
// gateway's messages for the workflow (target 1) to handleMessage on the delivering thread, and
// deletes it at the end.
//
// Log component "WorkflowBase".
#include <cstdint>
#include <string>

#include "KivoUtils/NativeThread.h"

class MessageGateway;

class WorkFlowBase {
 public:
  explicit WorkFlowBase(MessageGateway* gateway);
  // Joins the workflow's thread when one was started and not joined yet. A derived workflow joins
  // it first in its own destructor (joinWorkflowThread), so that run never outlives its members.
  virtual ~WorkFlowBase();
  WorkFlowBase(const WorkFlowBase&) = delete;
  WorkFlowBase& operator=(const WorkFlowBase&) = delete;

  // The workflow's whole life; the base's does nothing.
  virtual void run() {}
  // One message for the workflow; `data` is its <messageData> text. The base's does nothing.
  virtual void handleMessage(const std::string& /*name*/, const std::string& /*data*/) {}

  // False: run on the calling thread. True: run on a new thread and return at once; throws
  // std::exception (after a level-40 line) when this object already holds a thread or none can be
  // started.
  void StartWorkflow(bool onNewThread);

  // Hands the message to the gateway unchanged, on this thread (0 user interface, 2 peer).
  void postMessage(int32_t target, const std::string& name, const std::string& data);

  MessageGateway* gateway;  // not owned

 protected:
  // Waits for the started thread to end (never the calling thread itself).
  void joinWorkflowThread();

  KivoUtils::NativeThread thread{false};

 private:
  static void ThreadEntry(void* workflow);
};
