/*
 * Stands in for the sign-in library behind the VekLibraryEntry interface, so that controller tests
 * run on chosen status codes. A test and the entry share one Script through a shared_ptr: the test
 * sets answers and hold flags, and the entry reads them and notes calls under the script's mutex.
 * A profile query records itself and notifies, waits while its hold flag is set, and only then
 * picks up its answer. A test can therefore await the call, change the answer and let it go with
 * Release. Storage is not scripted: it is the process-wide InMemoryStorage.
 */
#pragma once
// A scripted library entry for the controller's tests: answers from a script the test holds, records
// every call, and can hold the profile queries until the test (or a cancel) releases them.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signin/controller/VekLibraryEntry.h"
#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/services/VekStatusCode.h"

namespace zubro::vekcontroller::test {

// Value 0 makes an error_code that tests false, meaning no error; any other value tests true.
inline std::error_code Code(int value) { return {value, zubro::vek::GetVekStatusCodeCategory()}; }

using LatestAnswer = zubro::vek::APIStatusResult<zubro::vek::internal::GetVekProfileResultInternal>;
using CachedAnswer = zubro::vek::APIStatusResult<zubro::vek::GetVekProfileResult>;

// A latest-profile answer: status, workflow JSON, identity-profile JSON, response type.
inline LatestAnswer Latest(int status, const std::string& workflow = "", const std::string& userProfile = "",
                           int responseType = 1) {
  // The same status goes into the inner profile and the outer result, so the two agree. A failing
  // status such as 401 still carries a non-null result object.
  auto profile = std::make_shared<zubro::vek::GetVekProfileResult>(workflow, zubro::vek::VekProfile(userProfile),
                                                                   Code(status));
  return {Code(status), std::make_shared<zubro::vek::internal::GetVekProfileResultInternal>(responseType, profile)};
}

inline CachedAnswer Cached(int status, const std::string& userProfile = "") {
  return {Code(status),
          std::make_shared<zubro::vek::GetVekProfileResult>("", zubro::vek::VekProfile(userProfile), Code(status))};
}

struct LatestCall {
  std::string workflowId;  // "" when no workflow result was given
  int sequence;
  int type;
  std::string threadName;  // the name of the thread that asked
};

// The entry reads and writes these fields on the controller's threads, so a test that touches them
// while calls may be running must hold the mutex or use the locking methods below.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;

  // SetConfig and ReInit.
  int setConfigStatus = 0;
  int setConfigRunMode = 1;
  bool reinitAnswer = true;
  int reinitCalls = 0;
  int setConfigCalls = 0;
  std::vector<std::string> runtimeLocales;

  // The cached profile; held while holdCached is true.
  CachedAnswer cached = Cached(404);
  bool holdCached = false;
  int cachedCalls = 0;

  // Latest profile: the answer (by default a 401 with no workflow); held while holdLatest is true.
  std::function<LatestAnswer(const LatestCall&)> latest = [](const LatestCall&) { return Latest(401); };
  bool holdLatest = false;
  std::vector<LatestCall> latestCalls;

  // The stored principal.
  int principalStatus = 503;
  std::string principalToken;

  // Set by CancelAllRequests, and neither Script nor ScriptedEntry sets it back: after one cancel,
  // holdCached and holdLatest no longer hold any query.
  bool cancelled = false;

  // Token invalidations asked for, and the jump URL a continue token answers with ("" answers none).
  int tokenInvalidations = 0;
  std::string jumpUrl;

  // The flags change under the mutex so that a query cannot miss the wake-up between testing its
  // condition and going to sleep. The fixture calls this before it destroys the controller, so
  // that no query stays held.
  void Release() {
    std::lock_guard<std::mutex> guard(mutex);
    holdCached = false;
    holdLatest = false;
    changed.notify_all();
  }
  size_t LatestCalls() {
    std::lock_guard<std::mutex> guard(mutex);
    return latestCalls.size();
  }
  std::vector<LatestCall> Calls() {
    std::lock_guard<std::mutex> guard(mutex);
    return latestCalls;
  }
  // Real-time wait for a condition on the script, under its lock.
  bool Await(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The condition runs with the mutex held, so it must read the fields directly; calling
    // LatestCalls() or Calls() from it would lock the same non-recursive mutex twice. Profile
    // queries, Release and CancelAllRequests notify. A change to another counter, such as
    // reinitCalls, is noticed at the next of those or when the limit ends.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
};

class ScriptedEntry : public VekLibraryEntry {
 public:
  explicit ScriptedEntry(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  zubro::vek::APIStatusResult<zubro::vek::internal::SetConfigResultInternal> SetConfig(
      const zubro::vek::VekAppLibConfig&) override {
    std::lock_guard<std::mutex> guard(script_->mutex);
    ++script_->setConfigCalls;
    return {Code(script_->setConfigStatus),
            std::make_shared<zubro::vek::internal::SetConfigResultInternal>(script_->setConfigRunMode)};
  }
  std::error_code SetAppRuntimeConfig(const zubro::vek::VekAppRuntimeConfig& config) override {
    std::lock_guard<std::mutex> guard(script_->mutex);
    script_->runtimeLocales.push_back(config.locale);
    return Code(0);
  }
  bool ReInit() override {
    std::lock_guard<std::mutex> guard(script_->mutex);
    ++script_->reinitCalls;
    return script_->reinitAnswer;
  }
  zubro::vek::internal::InMemoryStorage* GetInMemoryStorage() override {
    // The same singleton the fixture resets around each test, so what is stored here outlives the
    // entry.
    return zubro::vek::internal::InMemoryStorage::GetInstance();
  }
  CachedAnswer GetCachedVekProfile() override {
    std::unique_lock<std::mutex> lock(script_->mutex);
    ++script_->cachedCalls;
    script_->changed.notify_all();
    // A cancel ends the wait but does not alter the answer. The cached profile is read after the
    // wait, so one set during the hold is the one returned.
    script_->changed.wait(lock, [this] { return !script_->holdCached || script_->cancelled; });
    return script_->cached;
  }
  LatestAnswer GetLatestVekProfile(std::unique_ptr<zubro::vek::WorkflowResult> workflowResult,
                                   const int& sequenceFlag, const zubro::vek::internal::GetProfileType& type) override {
    // The name has to be read here, on the calling thread, to show which controller thread made
    // the query.
    char name[32] = {0};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    LatestCall call{workflowResult ? workflowResult->GetId() : std::string(), sequenceFlag, static_cast<int>(type),
                    name};
    std::function<LatestAnswer(const LatestCall&)> answer;
    {
      std::unique_lock<std::mutex> lock(script_->mutex);
      // Recorded before the wait, so that a test can see a query that is still held: with
      // holdLatest true, the size goes from 0 to 1 while the caller stays blocked.
      script_->latestCalls.push_back(call);
      script_->changed.notify_all();
      script_->changed.wait(lock, [this] { return !script_->holdLatest || script_->cancelled; });
      answer = script_->latest;
    }
    // Runs on a copy and without the lock, so the answer function may itself call Calls() or
    // LatestCalls(), and a test may replace `latest` meanwhile.
    return answer(call);
  }
  zubro::vek::APIStatusResult<zubro::vek::GetPrincipalApiResult> GetPrincipal() override {
    std::lock_guard<std::mutex> guard(script_->mutex);
    // The default 503 takes this branch, so principalToken has an effect only once a test sets the
    // status to 0.
    if (script_->principalStatus != 0) return {Code(script_->principalStatus), nullptr};
    return {Code(0), std::make_shared<zubro::vek::GetPrincipalApiResult>("ident", script_->principalToken, "user", "")};
  }
  bool HandleTokenInvalidation() override {
    std::lock_guard<std::mutex> guard(script_->mutex);
    ++script_->tokenInvalidations;
    return true;
  }
  std::pair<std::error_code, std::string> TyxCachedAccessToken() override { return {Code(0), "cached-access-token"}; }
  zubro::vek::APIStatusResult<zubro::vek::GetTyxAccessTokenApiResult> TyxAccessToken(bool, bool) override {
    return {Code(102), nullptr};
  }
  zubro::vek::APIStatusResult<zubro::vek::GetTyxContinueTokenApiResult> TyxContinueToken(
      const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
      bool) override {
    std::lock_guard<std::mutex> guard(script_->mutex);
    if (script_->jumpUrl.empty()) return {Code(102), nullptr};
    // The URL is put into the JSON unescaped, so it must hold no quote or backslash. A jumpUrl of
    // j-1 gives {"jump":"j-1"}.
    return {Code(0), std::make_shared<zubro::vek::GetTyxContinueTokenApiResult>(
                         "{\"jump\":\"" + script_->jumpUrl + "\"}", "")};
  }
  void CancelAllRequests() override {
    std::lock_guard<std::mutex> guard(script_->mutex);
    script_->cancelled = true;
    script_->changed.notify_all();
  }

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace zubro::vekcontroller::test
