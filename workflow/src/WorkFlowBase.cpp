/*
 * Runs a workflow's `run()` on the caller's thread or on one native thread of its own, and passes
 * its messages to the gateway. StartWorkflow makes the thread, ThreadEntry runs on it and keeps
 * exceptions in, and joinWorkflowThread waits for it to end.
 */
#include "workflow/WorkFlowBase.h"

#include <pthread.h>

#include <cstdint>
#include <exception>

#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"

namespace {
constexpr const char* kComponent = "WorkflowBase";
}

WorkFlowBase::WorkFlowBase(MessageGateway* messageGateway) : gateway(messageGateway) {}

// By now a derived class's members are gone, so a subclass whose `run()` uses them must call
// joinWorkflowThread in its own destructor, as WorkFlowHelper does.
WorkFlowBase::~WorkFlowBase() { joinWorkflowThread(); }

void WorkFlowBase::joinWorkflowThread() {
  const auto handle = thread.getHandle();
  if (!handle) return;
  if (pthread_equal(*handle, pthread_self())) {
    // Deleted from its own thread: nobody can join it, so its resources go back when it ends.
    pthread_detach(*handle);
    return;
  }
  int error = 0;
  thread.waitForFinish(&error, false);
}

void WorkFlowBase::ThreadEntry(void* workflow) {
  // Nothing may leave the thread's entry: an exception here would end the process.
  try {
    static_cast<WorkFlowBase*>(workflow)->run();
  } catch (const std::exception& e) {
    gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, kComponent, "", "",
                  "Workflow thread ended with an exception: %s", e.what());
  } catch (...) {
    gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, kComponent, "", "", "Workflow thread ended with an exception.");
  }
}

void WorkFlowBase::StartWorkflow(bool onNewThread) {
  if (!onNewThread) {
    run();
    return;
  }
  // A second start throws and leaves the held handle as it is, since joinWorkflowThread needs it
  // to find the first thread.
  if (const auto handle = thread.getHandle()) {
    gLogSinkFnPtr(kivo::LOG_WARN, gLogSubDomain, kComponent, "", "", "StartWorkflow: thread (%d) is already running",
                  static_cast<int>(static_cast<uintptr_t>(*handle)));
    throw std::exception();
  }
  pthread_t created{};
  if (!thread.createNativeThread(&WorkFlowBase::ThreadEntry, this, &created) || !thread.getHandle()) {
    gLogSinkFnPtr(kivo::LOG_WARN, gLogSubDomain, kComponent, "", "", "failed to create a new worker thread.");
    throw std::exception();
  }
}

// Without a gateway the message is dropped silently.
void WorkFlowBase::postMessage(int32_t target, const std::string& name, const std::string& data) {
  if (gateway != nullptr) gateway->postMessage(target, name, data);
}
