/*
 * Keeps the controller's requests by id, together with the workflow ids that lead back to them,
 * and tracks the runs of their tasks. ExecuteRequest starts a run, stores its future in the
 * request and in a list of live runs, and then removes runs that have ended. requestLock_ guards
 * the requests, their workflow texts and the live runs, while workflowLock_ guards the workflow
 * ids; the methods here do not hold both at once. Tasks are started and waited for outside the
 * locks, because a running task calls back into these lookups. Destruction waits for the runs.
 */
#include "signin/controller/VekControllerMapHander.h"

#include <algorithm>
#include <chrono>

#include "signin/foundation/logging/VekLog.h"

namespace zubro::vekcontroller {

using zubro::vek::internal::VekLog;

namespace {
constexpr const char* kComponent = "VekControllerMapHander";
}

VekControllerMapHander::VekControllerMapHander() {
  workflowMap_.max_load_factor(1.0f);
  requests_.max_load_factor(1.0f);
}

// Runs that are still going may use this map, so its members must not be destroyed before they
// end.
VekControllerMapHander::~VekControllerMapHander() { WaitForAllRequests(); }

unsigned long VekControllerMapHander::GetNextRequestId() { return nextRequestId_.fetch_add(1); }

// The returned shared pointer keeps the request alive after the lock is released. An unknown id
// gives null.
std::shared_ptr<Request> VekControllerMapHander::GetRequest(unsigned long requestId) {
  std::lock_guard<std::mutex> guard(requestLock_);
  auto it = requests_.find(requestId);
  return it == requests_.end() ? nullptr : it->second;
}

// Starts one more run of the request's task. A null request or one without a task is ignored.
void VekControllerMapHander::ExecuteRequest(const std::shared_ptr<Request>& request) {
  if (!request || !request->task) return;
  VekLog(zubro::vek::internal::kLogDebug, kComponent, "", "%s: Request id: %lu api: %d count: %d spinner?: %s",
         "ExecuteRequest", request->requestId, request->api, static_cast<int>(request->executeCount.load()),
         request->spinnerUp.load() ? "yes" : "no");
  // Raised before the task starts, so a task sees 1 on its first run and 2 on its second and can
  // choose its phase by that.
  ++request->executeCount;
  std::shared_future<void> run = request->task();
  std::shared_future<void> previous;
  {
    // Taken after the task has been started, not around it: the run may ask this map for its
    // request, which needs the same lock.
    std::lock_guard<std::mutex> guard(requestLock_);
    previous = std::move(request->taskFuture);
    request->taskFuture = run;
    // A future without state is left out, because waiting on it is undefined.
    if (run.valid()) liveRuns_.push_back(run);
  }
  // `previous` is still referenced by liveRuns_ while its run goes on, so letting it go never waits.
  ReapFinishedRuns();
}

void VekControllerMapHander::ReapFinishedRuns() {
  // Runs end roughly in the order they started: take ended runs from the front and stop at the first
  // that still goes, so that each call looks at few runs however many are alive.
  std::vector<std::shared_future<void>> finished;
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    while (!liveRuns_.empty() &&
           liveRuns_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      // Moved out under the lock and released after it, so the final join and the release of the
      // shared state do not block other users of the map. With runs A, B and C, where A still goes
      // on and B has ended, nothing is taken until A ends.
      finished.push_back(std::move(liveRuns_.front()));
      liveRuns_.pop_front();
    }
  }
  // These runs have set their result: the wait only joins a thread that is leaving.
  for (auto& run : finished) run.wait();
}

// Starts the requests that have not run yet, lowest id first. The work goes on a snapshot, since
// ExecuteRequest takes requestLock_ itself.
void VekControllerMapHander::ExecutePendingRequests() {
  std::vector<std::shared_ptr<Request>> snapshot;
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    snapshot.reserve(requests_.size());
    for (const auto& entry : requests_) snapshot.push_back(entry.second);
  }
  // The hash map has no useful order; sorting by id gives the order in which the ids were handed
  // out.
  std::sort(snapshot.begin(), snapshot.end(),
            [](const auto& a, const auto& b) { return a->requestId < b->requestId; });
  for (const auto& request : snapshot) {
    if (request->executeCount.load() == 0) ExecuteRequest(request);
  }
}

void VekControllerMapHander::LogAddResultFailure(unsigned long requestId) {
  VekLog(zubro::vek::internal::kLogError, kComponent, "", "%s: Fatal Error - No map entry or bad result type for request %d",
         "AddResult", static_cast<int>(requestId));
}

void VekControllerMapHander::LogGetResultFailure(int resultType) {
  VekLog(zubro::vek::internal::kLogError, kComponent, "",
         "%s: Fatal Error - Trying to retrieve Request of invalid ResultType %d", "GetResult", resultType);
}

// An empty id is ignored, and an id that is already known is pointed at the newer request.
void VekControllerMapHander::AddWorkflowId(const std::string& workflowId, unsigned long requestId) {
  if (workflowId.empty()) return;
  std::lock_guard<std::mutex> guard(workflowLock_);
  workflowMap_[workflowId] = requestId;
}

// Returns 0 when the workflow id is unknown.
unsigned long VekControllerMapHander::GetRequestIdForWorkflowId(const std::string& workflowId) {
  std::lock_guard<std::mutex> guard(workflowLock_);
  auto it = workflowMap_.find(workflowId);
  return it == workflowMap_.end() ? 0 : it->second;
}

void VekControllerMapHander::AppendWorkflow(const std::shared_ptr<Request>& request, const std::string& workflow) {
  if (!request) return;
  std::lock_guard<std::mutex> guard(requestLock_);
  request->workflows.push_back(workflow);
}

std::vector<std::string> VekControllerMapHander::CopyWorkflows(const std::shared_ptr<Request>& request) {
  if (!request) return {};
  std::lock_guard<std::mutex> guard(requestLock_);
  return std::vector<std::string>(request->workflows.begin(), request->workflows.end());
}

// Returns the last appended text and counts the read. GetRequest locks and releases requestLock_
// before it is taken again here, as the mutex is not recursive.
std::string VekControllerMapHander::GetWorkflow(unsigned long requestId) {
  std::shared_ptr<Request> request = GetRequest(requestId);
  if (!request) return std::string();
  std::lock_guard<std::mutex> guard(requestLock_);
  if (request->workflows.empty()) return std::string();
  ++request->workflowReadCount;
  return request->workflows.back();
}

// Waits for the runs known at the time of the snapshot; a run started later is not waited for. It
// must not be called from within a run, which would then wait for its own end.
void VekControllerMapHander::WaitForAllRequests() {
  std::vector<std::shared_future<void>> runs;
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    runs.reserve(requests_.size() + liveRuns_.size());
    for (const auto& entry : requests_) {
      if (entry.second->taskFuture.valid()) runs.push_back(entry.second->taskFuture);
    }
    for (const auto& run : liveRuns_) runs.push_back(run);
  }
  for (auto& run : runs) run.wait();
  std::lock_guard<std::mutex> guard(requestLock_);
  // The whole list is searched here, not just its front, because runs may have ended in a
  // different order from their start.
  liveRuns_.erase(std::remove_if(liveRuns_.begin(), liveRuns_.end(),
                                 [](const std::shared_future<void>& run) {
                                   return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                                 }),
                  liveRuns_.end());
}

size_t VekControllerMapHander::Size() {
  std::lock_guard<std::mutex> guard(requestLock_);
  return requests_.size();
}

}  // namespace zubro::vekcontroller
