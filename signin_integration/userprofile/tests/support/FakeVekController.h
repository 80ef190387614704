#pragma once
// A scripted sign-in controller for the Vek profile and its adapter: it records the calls it gets
// and answers through the adapter's callbacks on threads of its own, as the controller does.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "signin/services/VekStatusCode.h"
#include "signin_integration/VekControllerApi.h"
#include "signin_integration/VekWrapper.h"

namespace profiletest {

inline std::error_code VekCode(int value) { return {value, zubro::vek::GetVekStatusCodeCategory()}; }

// What the controller answers; the test fills it before the profile starts.
struct VekControllerScript {
  bool configFailed = false;
  bool answerInitialProfile = true;           // the data callback after InitializeWorkflows
  std::optional<std::string> signInWorkflow;  // handed to the workflow callback; none: no callback
  int authorizationStatus = 0;
  bool profileAfterContinuation = true;       // the data callback after ContinueRequestAfterWorkflow
  // Handed to the workflow callback after ContinueRequestAfterWorkflow (a sign-in page again when the
  // identity service refused the device token); none: no workflow callback.
  std::optional<std::string> workflowAfterContinuation;
  std::optional<std::string> tokenAnswer;     // handed to the access-token callback; none: no callback
  std::string userGuid;
  std::string deviceId = "device-1";
  std::string tyxDeviceId = "tyx-device-1";
  int deviceIdStatus = 0;
  std::string proxyUser, proxyPassword;
  int proxyStatus = 0;
  bool throwOnGuid = false;
  bool throwOnDeviceId = false;
};

// What it was asked, in order.
struct VekControllerRecord {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::optional<zubro::vek::VekAppLibConfig> config;
  std::optional<zubro::vek::VekAppRuntimeConfig> runtime;
  bool startRecurringChecks = true;
  uint32_t profileUpdatesTimeoutMs = 0;
  std::vector<zubro::vek::WorkflowResult> results;  // authorisation, then continuation
  void add(const std::string& call) {
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(call);
  }
  size_t count(const std::string& call) {
    std::lock_guard<std::mutex> guard(mutex);
    size_t n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }
};

class FakeVekController : public VekControllerApi {
 public:
  FakeVekController(VekControllerScript& script, VekControllerRecord& record) : script_(script), record_(record) {}
  ~FakeVekController() override {
    if (onDestroy) onDestroy();
    for (auto& t : threads_) t.join();
  }

  // Runs first in the destructor, before the controller's threads are joined.
  std::function<void()> onDestroy;
  // Runs work on a thread of the controller's own, which the destruction joins.
  void runOnControllerThread(std::function<void()> work) { later(std::move(work)); }

  bool ConfigFailed() const override { return script_.configFailed; }
  void InitializeProfileUpdates(Callback dataReady, Callback workflowReady, uint32_t timeoutMs) override {
    record_.add("InitializeProfileUpdates");
    record_.profileUpdatesTimeoutMs = timeoutMs;
    dataReady_ = std::move(dataReady);
    workflowReady_ = std::move(workflowReady);
  }
  void InitializeWorkflows(const zubro::vek::VekAppRuntimeConfig& runtime, bool startRecurringChecks) override {
    record_.add("InitializeWorkflows");
    record_.runtime = runtime;
    record_.startRecurringChecks = startRecurringChecks;
    if (script_.answerInitialProfile && !script_.configFailed) later([this] { dataReady_(1); });
  }
  unsigned long SignInWithoutSpinner() override {
    record_.add("SignInWithoutSpinner");
    const unsigned long number = next();
    if (script_.signInWorkflow) {
      setWorkflow(number, *script_.signInWorkflow);
      later([this, number] { workflowReady_(number); });
    }
    return number;
  }
  AuthorizationResult ProcessAuthorizationResultSync(const zubro::vek::WorkflowResult& result) override {
    record_.add("ProcessAuthorizationResultSync");
    record_.results.push_back(result);
    return {VekCode(script_.authorizationStatus), nullptr};
  }
  void ContinueRequestAfterWorkflow(const zubro::vek::WorkflowResult& result) override {
    record_.add("ContinueRequestAfterWorkflow");
    record_.results.push_back(result);
    // A workflow comes before the data, as the controller notifies them.
    const bool workflow = script_.workflowAfterContinuation.has_value();
    const unsigned long number = workflow ? next() : 0;
    if (workflow) setWorkflow(number, *script_.workflowAfterContinuation);
    const bool data = script_.profileAfterContinuation;
    if (workflow || data) {
      later([this, number, workflow, data] {
        if (workflow) workflowReady_(number);
        if (data) dataReady_(2);
      });
    }
  }
  unsigned long GetTyxAccessToken(Callback dataReady, Callback, bool forceRefresh) override {
    record_.add(std::string("GetTyxAccessToken force=") + (forceRefresh ? "1" : "0"));
    const unsigned long number = next();
    if (script_.tokenAnswer) {
      setToken(number, *script_.tokenAnswer);
      later([dataReady, number] { dataReady(number); });
    }
    return number;
  }
  AccessTokenResult GetTyxAccessToken(unsigned long requestId) override {
    std::lock_guard<std::mutex> guard(mapMutex_);
    auto found = tokens_.find(requestId);
    if (found == tokens_.end()) return {VekCode(7), nullptr};
    return {VekCode(0), std::make_shared<zubro::vek::GetTyxAccessTokenApiResult>(found->second, "")};
  }
  std::string GetWorkflow(unsigned long requestId) override {
    std::lock_guard<std::mutex> guard(mapMutex_);
    auto found = workflows_.find(requestId);
    return found != workflows_.end() ? found->second : std::string();
  }
  std::string GetCurrentUserGuid() override {
    record_.add("GetCurrentUserGuid");
    if (script_.throwOnGuid) throw std::runtime_error("scripted");
    return script_.userGuid;
  }
  std::pair<std::error_code, std::string> GetDeviceId() override {
    record_.add("GetDeviceId");
    if (script_.throwOnDeviceId) throw std::runtime_error("scripted");
    return {VekCode(script_.deviceIdStatus), script_.deviceId};
  }
  std::pair<std::error_code, std::string> GetTyxDeviceID() override {
    record_.add("GetTyxDeviceID");
    return {VekCode(script_.deviceIdStatus), script_.tyxDeviceId};
  }
  std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool persist) override {
    record_.add("SetProxyCredentials " + user + " " + password + (persist ? " 1" : " 0"));
    return VekCode(script_.proxyStatus);
  }
  ProxyResult GetProxyCredentials() override {
    record_.add("GetProxyCredentials");
    return {VekCode(script_.proxyStatus),
            std::make_shared<zubro::vek::GetProxyCredentialsApiResult>(script_.proxyUser, script_.proxyPassword)};
  }

  // Workflows of requests made by the test itself (the adapter's callback reads them by number).
  void setWorkflow(unsigned long number, const std::string& workflow) {
    std::lock_guard<std::mutex> guard(mapMutex_);
    workflows_[number] = workflow;
  }
  void setToken(unsigned long number, const std::string& answer) {
    std::lock_guard<std::mutex> guard(mapMutex_);
    tokens_[number] = answer;
  }

 private:
  template <typename F>
  void later(F f) {
    threads_.emplace_back(std::move(f));
  }
  unsigned long next() { return ++lastNumber_; }

  VekControllerScript& script_;
  VekControllerRecord& record_;
  Callback dataReady_, workflowReady_;
  unsigned long lastNumber_ = 100;
  std::mutex mapMutex_;
  std::map<unsigned long, std::string> workflows_, tokens_;
  std::vector<std::thread> threads_;
};

// Installs the scripted controller and short waits for one test; the adapter is destroyed at the end.
class ScriptedVekController {
 public:
  ScriptedVekController() {
    current() = this;
    previous_ = VekWrapper::SetControllerFactory(&Make);
    VekWrapper::SetInitialWaitLimit(std::chrono::milliseconds(5000));
  }
  ~ScriptedVekController() {
    VekWrapper::destroy();
    VekWrapper::SetControllerFactory(previous_);
    VekWrapper::SetInitialWaitLimit(VekWrapper::kInitialProfileWaitLimit);
    current() = nullptr;
  }
  ScriptedVekController(const ScriptedVekController&) = delete;
  ScriptedVekController& operator=(const ScriptedVekController&) = delete;

  VekControllerScript script;
  VekControllerRecord record;
  FakeVekController* controller = nullptr;

 private:
  static ScriptedVekController*& current() {
    static ScriptedVekController* instance = nullptr;
    return instance;
  }
  static std::unique_ptr<VekControllerApi> Make(const zubro::vek::VekAppLibConfig& config) {
    ScriptedVekController* self = current();
    self->record.config = config;
    auto made = std::make_unique<FakeVekController>(self->script, self->record);
    self->controller = made.get();
    return made;
  }
  VekWrapper::ControllerFactory previous_ = nullptr;
};

}  // namespace profiletest
