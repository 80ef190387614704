#include "workflow/WorkFlowBase.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <system_error>

#include "bootstrap/LogSink.h"

namespace {
constexpr const char* kComponent = "WorkFlowBase";
}

WorkFlowBase::~WorkFlowBase() { joinWorkflowThread(); }

void WorkFlowBase::joinWorkflowThread() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void WorkFlowBase::StartWorkflow(bool onOwnThread) {
  if (!onOwnThread) {
    run();
    return;
  }
  if (running_) {
    gLogSinkFnPtr(kivo::LOG_WARN, gLogSubDomain, kComponent, "", "",
                  "StartWorkflow: thread (%d) is already running", threadId_.load());
    throw std::runtime_error("StartWorkflow: thread is already running");
  }
  // A thread that ran before and has ended is collected first.
  joinWorkflowThread();
  running_ = true;
  try {
    thread_ = std::thread([this] {
      threadId_ = static_cast<int>(syscall(SYS_gettid));
      // An exception must not end the process from this thread.
      try {
        run();
      } catch (const std::exception& e) {
        gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, kComponent, "", "",
                      "Workflow thread ended with an exception: %s", e.what());
      } catch (...) {
        gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, kComponent, "", "",
                      "Workflow thread ended with an exception.");
      }
      running_ = false;
    });
  } catch (const std::system_error&) {
    running_ = false;
    gLogSinkFnPtr(kivo::LOG_WARN, gLogSubDomain, kComponent, "", "", "failed to create a new worker thread.");
    throw std::runtime_error("failed to create a new worker thread.");
  }
}
