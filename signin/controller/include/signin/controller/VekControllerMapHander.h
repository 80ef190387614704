#pragma once
// The controller's request map: hands out request numbers (from 1), keeps every request until the
// controller ends, starts runs of a request's task, stores the results that runs produce and answers
// lookups by request number and by workflow id.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "signin/controller/Request.h"
#include "signin/services/VekStatusCode.h"

namespace zubro::vekcontroller {

class VekControllerMapHander {
 public:
  VekControllerMapHander();
  ~VekControllerMapHander();
  VekControllerMapHander(const VekControllerMapHander&) = delete;
  VekControllerMapHander& operator=(const VekControllerMapHander&) = delete;

  // 1, 2, 3, ...
  unsigned long GetNextRequestId();

  // Stores a new typed request under `requestId`; an entry that already has this number stays and is
  // returned.
  template <typename T>
  std::shared_ptr<Request> AddRequest(unsigned long requestId, const RequestCallback& dataReady,
                                      const RequestCallback& workflowReady, int api, const RequestTask& task) {
    auto request = std::make_shared<TypedRequest<zubro::vek::APIStatusResult<T>>>(requestId, dataReady,
                                                                                  workflowReady, api, task);
    std::lock_guard<std::mutex> guard(requestLock_);
    auto inserted = requests_.emplace(requestId, request);
    return inserted.first->second;
  }

  std::shared_ptr<Request> GetRequest(unsigned long requestId);

  // Starts one run: raises executeCount, then calls the task and keeps its future. Nothing happens for
  // a null request or one without task.
  void ExecuteRequest(const std::shared_ptr<Request>& request);
  // Starts every request that never ran, in increasing number order.
  void ExecutePendingRequests();

  // Appends a result to the request's results; logs and throws std::runtime_error when there is no
  // such request or it holds results of another kind.
  template <typename T>
  std::shared_ptr<Request> AddResult(unsigned long requestId, std::shared_ptr<zubro::vek::APIStatusResult<T>> result) {
    std::shared_ptr<Request> request = GetRequest(requestId);
    if (request && request->resultType == ResultTypeOf<T>::value) {
      auto* typed = static_cast<TypedRequest<zubro::vek::APIStatusResult<T>>*>(request.get());
      std::lock_guard<std::mutex> guard(requestLock_);
      typed->results.push_back(std::move(result));
      return request;
    }
    LogAddResultFailure(requestId);
    throw std::runtime_error("Trying to insert result but no map entry or trying to insert invalid ResultType");
  }

  // The request's latest result (shared, never removed); the shared "pending" record (status 1) while
  // it has none, the shared "unknown" record (status 7) for a number never handed out. Logs and throws
  // std::runtime_error for a request of another result kind.
  template <typename T>
  std::shared_ptr<zubro::vek::APIStatusResult<T>> GetResult(unsigned long requestId) {
    static const auto pending = std::make_shared<zubro::vek::APIStatusResult<T>>(
        zubro::vek::APIStatusResult<T>{std::error_code(1, zubro::vek::GetVekStatusCodeCategory()), nullptr});
    static const auto unknown = std::make_shared<zubro::vek::APIStatusResult<T>>(
        zubro::vek::APIStatusResult<T>{std::error_code(7, zubro::vek::GetVekStatusCodeCategory()), nullptr});
    std::shared_ptr<Request> request = GetRequest(requestId);
    if (!request) return unknown;
    if (request->resultType != ResultTypeOf<T>::value) {
      LogGetResultFailure(request->resultType);
      throw std::runtime_error("Trying to retrieve Request of invalid ResultType");
    }
    auto* typed = static_cast<TypedRequest<zubro::vek::APIStatusResult<T>>*>(request.get());
    std::lock_guard<std::mutex> guard(requestLock_);
    if (typed->results.empty()) return pending;
    ++request->resultReadCount;
    return typed->results.back();
  }

  // Records which request a shown workflow belongs to (a later record of the same id wins); an empty
  // id records nothing.
  void AddWorkflowId(const std::string& workflowId, unsigned long requestId);
  // 0 when the id was never recorded.
  unsigned long GetRequestIdForWorkflowId(const std::string& workflowId);
  // Appends a workflow JSON text to the request's workflows (under the request lock).
  void AppendWorkflow(const std::shared_ptr<Request>& request, const std::string& workflow);
  // A copy of the request's workflows, oldest first (under the request lock); counts as no read.
  std::vector<std::string> CopyWorkflows(const std::shared_ptr<Request>& request);
  // The request's latest workflow JSON; empty when it has none or does not exist.
  std::string GetWorkflow(unsigned long requestId);

  // Waits until the latest run of every stored request has ended.
  void WaitForAllRequests();

  size_t Size();

 private:
  static void LogAddResultFailure(unsigned long requestId);
  static void LogGetResultFailure(int resultType);
  // Joins runs that have ended (their threads are gone; only the shared state stays with the request).
  void ReapFinishedRuns();

  std::mutex workflowLock_;
  std::unordered_map<std::string, unsigned long> workflowMap_;
  std::atomic<unsigned long> nextRequestId_{1};
  std::mutex requestLock_;
  std::unordered_map<unsigned long, std::shared_ptr<Request>> requests_;
  // Runs started and not yet joined; guarded by requestLock_.
  std::deque<std::shared_future<void>> liveRuns_;
};

}  // namespace zubro::vekcontroller
