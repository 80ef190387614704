/*
 * Gives a request its neutral default answers and a one-place, mutex-guarded slot for handing a
 * pending workflow result between threads.
 */
#include "signin/controller/Request.h"

namespace zubro::vekcontroller {

bool Request::HandleCustomAction(std::shared_ptr<VekController>, const std::string&) { return false; }

bool Request::GetUrlOnWindowClose(std::string&) { return false; }

void Request::OnBrowserError(int) {}

bool Request::ShouldHideSpinner(const std::string& url) { return url.find("/tyx/jump/") == std::string::npos; }

// Moving out empties the slot, so one caller gets the result and the next gets null.
std::unique_ptr<zubro::vek::WorkflowResult> Request::TakePendingWorkflowResult() {
  std::lock_guard<std::mutex> guard(pendingLock_);
  return std::move(pendingWorkflowResult_);
}

// A result not yet taken is replaced and destroyed.
void Request::SetPendingWorkflowResult(std::unique_ptr<zubro::vek::WorkflowResult> result) {
  std::lock_guard<std::mutex> guard(pendingLock_);
  pendingWorkflowResult_ = std::move(result);
}

bool Request::HasPendingWorkflowResult() {
  std::lock_guard<std::mutex> guard(pendingLock_);
  return pendingWorkflowResult_ != nullptr;
}

}  // namespace zubro::vekcontroller
