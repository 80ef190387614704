#pragma once
// A request of the sign-in controller: its number, callbacks, kind, run counters, the workflows shown
// for it and the task that starts one run of its body. TypedRequest adds the results of one kind.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "signin/services/APIStatusResult.h"
#include "signin/services/WorkflowEntity.h"

namespace zubro::vekcontroller {

class VekController;

// A data-ready or workflow-ready callback; it gets the request's number. Callbacks run on the request's
// thread while the controller holds its profile lock, and a request finished by its continuation tells
// its data-ready callbacks while the non-recursive VekControllerMutex is held. So a callback only records
// the number and reads results and workflows by number (the request map's getters): it must not create a
// request (that takes VekControllerMutex) nor call what takes the profile lock (GetCurrentUserGuid,
// GetCurrentUserId, GetInMemoryResult); work of that kind goes to another thread.
using RequestCallback = std::function<void(unsigned long)>;
using RequestTask = std::function<std::shared_future<void>()>;

// Which controller operation made a request.
enum RequestDataAPI : int {
  kApiSignIn = 0,         // sign-in, the initial profile timer, the initial profile
  kApiGetProfile = 1,     // GetProfile with callbacks, local sign-out
  kApiAccessToken = 2,    // GetTyxAccessToken
  kApiProcessAuth = 7,    // ProcessAuthorizationResult
  kApiRefreshProfile = 12 // the scheduled refresh
};

// Result kinds of the typed requests.
enum RequestResultType : int { kResultProfile = 1, kResultAccessToken = 2, kResultProcessAuth = 6 };

template <typename T>
struct ResultTypeOf;
template <>
struct ResultTypeOf<zubro::vek::GetVekProfileResult> {
  static constexpr int value = kResultProfile;
};
template <>
struct ResultTypeOf<zubro::vek::GetTyxAccessTokenApiResult> {
  static constexpr int value = kResultAccessToken;
};
template <>
struct ResultTypeOf<zubro::vek::ProcessAuthResultApiResult> {
  static constexpr int value = kResultProcessAuth;
};

class Request {
 public:
  Request(int resultType, unsigned long requestId, RequestCallback dataReady, RequestCallback workflowReady, int api,
          RequestTask task)
      : resultType(resultType), requestId(requestId), dataReadyCallback(std::move(dataReady)),
        workflowReadyCallback(std::move(workflowReady)), api(api), task(std::move(task)) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Hooks of the embedded browser; no request of the controller handles them.
  virtual bool HandleCustomAction(std::shared_ptr<VekController> controller, const std::string& url);
  virtual bool GetUrlOnWindowClose(std::string& url);
  virtual void OnBrowserError(int code);
  // True unless the address contains "/tyx/jump/" (case-sensitive): the spinner stays on jump pages.
  virtual bool ShouldHideSpinner(const std::string& url);
  virtual ~Request() = default;

  // The browser's result handed to the next run (moved out by that run); guarded by a lock of its own.
  std::unique_ptr<zubro::vek::WorkflowResult> TakePendingWorkflowResult();
  void SetPendingWorkflowResult(std::unique_ptr<zubro::vek::WorkflowResult> result);
  bool HasPendingWorkflowResult();

  const int resultType;
  const unsigned long requestId;
  const RequestCallback dataReadyCallback;
  const RequestCallback workflowReadyCallback;
  RequestCallback spinnerCallback;  // set by the post-spinner continuation before its run
  std::atomic<bool> spinnerUp{false};
  std::atomic<bool> notifyDataReady{true};
  const int api;
  std::atomic<uint32_t> executeCount{0};
  std::atomic<uint32_t> dataNotifyCount{0};
  std::atomic<uint32_t> resultReadCount{0};
  std::atomic<uint32_t> workflowNotifyCount{0};
  std::atomic<uint32_t> workflowReadCount{0};
  // Oldest first; appended to and read under the request map's request lock.
  std::list<std::string> workflows;
  const RequestTask task;
  // The latest run; replaced and read under the request map's request lock.
  std::shared_future<void> taskFuture;

 private:
  std::mutex pendingLock_;
  std::unique_ptr<zubro::vek::WorkflowResult> pendingWorkflowResult_;
};

template <typename R>
class TypedRequest;

template <typename T>
class TypedRequest<zubro::vek::APIStatusResult<T>> : public Request {
 public:
  TypedRequest(unsigned long requestId, RequestCallback dataReady, RequestCallback workflowReady, int api,
               RequestTask task)
      : Request(ResultTypeOf<T>::value, requestId, std::move(dataReady), std::move(workflowReady), api,
                std::move(task)) {}
  ~TypedRequest() override = default;

  // In the order the request body added them; guarded by the request map's request lock.
  std::list<std::shared_ptr<zubro::vek::APIStatusResult<T>>> results;
};

using ProfileRequest = TypedRequest<zubro::vek::APIStatusResult<zubro::vek::GetVekProfileResult>>;

}  // namespace zubro::vekcontroller
