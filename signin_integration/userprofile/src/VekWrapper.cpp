/*
 * Holds the process-wide link between blocking profile calls and the sign-in controller's
 * callbacks. The calling thread sets waitState, resets the event and waits; a callback uses that
 * state to decide whether to store its text in workflowResults and whether to signal. Texts are
 * stored before the event is set, so a woken thread finds them. The controller is owned by
 * controller_, while callbacks reach it through callbackController_, which is emptied before a
 * controller is replaced or destroyed.
 */
#include "signin_integration/VekWrapper.h"

#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <sstream>

#include "KivoUtils/LocalizationUtils.h"
#include "ProfileLog.h"
#include "kivo/LogLevel.h"
#include "signin/foundation/logging/LogRedaction.h"
#include "platform/JsonText.h"
#include "platform/LogRedaction.h"

using KivoUtils::EventUtils;
using signin_integration_detail::ProfileLog;

namespace {

constexpr const char* kComponent = "VekWrapper";

// Atomic because the controller's threads read it in the callbacks while another thread may create
// or destroy the instance.
std::atomic<VekWrapper*>& InstanceSlot() {
  static std::atomic<VekWrapper*> slot{nullptr};
  return slot;
}

std::atomic<VekWrapper::ControllerFactory>& FactorySlot() {
  static std::atomic<VekWrapper::ControllerFactory> slot{nullptr};
  return slot;
}

std::atomic<int64_t>& InitialWaitLimitMs() {
  static std::atomic<int64_t> limit{VekWrapper::kInitialProfileWaitLimit.count()};
  return limit;
}

// Accepts strings only: {"id": 5} gives "", as does a missing member. The object check comes first
// because JsonCpp does not allow lookup by name on an array or a scalar.
std::string TextMember(const Json::Value& root, const char* name) {
  if (!root.isObject()) return {};
  const Json::Value& value = root[name];
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

// Takes effect at the next initializeVekWrapper(); null brings back MakeVekControllerApi(). The
// previous factory is returned so it can be restored.
VekWrapper::ControllerFactory VekWrapper::SetControllerFactory(ControllerFactory factory) {
  return FactorySlot().exchange(factory);
}

void VekWrapper::SetInitialWaitLimit(std::chrono::milliseconds limit) { InitialWaitLimitMs().store(limit.count()); }

VekWrapper* VekWrapper::getInstance() {
  VekWrapper* instance = InstanceSlot().load();
  if (instance == nullptr) {
    instance = new VekWrapper();
    InstanceSlot().store(instance);
  }
  return instance;
}

void VekWrapper::destroy() {
  // The pointer stays while the instance is deleted: the controller's threads, which the deletion
  // waits for, may still deliver callbacks to it; those find no controller any more.
  delete InstanceSlot().load();
  // With the slot empty, a second destroy() deletes null, which does nothing, and the next
  // getInstance() starts afresh.
  InstanceSlot().store(nullptr);
}

VekWrapper::VekWrapper() {
  ProfileLog(kivo::LOG_DEBUG, kComponent, "Inside VekWrapper");
  event = EventUtils::CreateEvnt();
}

VekWrapper::~VekWrapper() {
  try {
    ProfileLog(kivo::LOG_DEBUG, kComponent, "Inside ~VekWrapper");
    // Emptied first, so that callbacks arriving during shutdown return early and do not use a
    // controller that is being destroyed.
    callbackController_.store(nullptr);
    config_.reset();
    controller_.reset();
  } catch (...) {
  }
  // Must follow the controller's destruction: a callback that had already loaded the pointer may
  // still set the event until that shutdown has waited for it.
  EventUtils::DestroyEvent(event);
  event = nullptr;
}

bool VekWrapper::_initVekAppLibConfig(const int& environment, const std::string& appId, const std::string& appVersion,
                                      const std::string& clientId, const std::string& clientSecret,
                                      const std::string& scope) {
  ProfileLog(kivo::LOG_DEBUG, kComponent, "Inside _initVekAppLibConfig");
  auto built = std::make_unique<zubro::vek::VekAppLibConfig>();
  // The installer's texts are UTF-8 already.
  built->appId = appId;
  built->appVersion = appVersion;
  built->appExtraText.clear();
  built->clientId = clientId;
  built->clientSecret = clientSecret;
  built->scope = scope;
  built->environment = environment;
  built->appMode = 0;
  built->runMode = 0;
  config_ = std::move(built);
  if (!config_) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Failed to create config");
    return false;
  }
  return true;
}

// Builds the configuration and the controller, registers the callbacks, starts the workflows and
// waits for the first signal. False after a timeout or a refused configuration still leaves the
// controller in place for getController().
bool VekWrapper::initializeVekWrapper(const int& environment, const std::string& appId, const std::string& appVersion,
                                      const std::string& clientId, const std::string& clientSecret,
                                      const std::string& scope) {
  ProfileLog(kivo::LOG_DEBUG, kComponent, "Inside initializeVekWrapper");
  if (!_initVekAppLibConfig(environment, appId, appVersion, clientId, clientSecret, scope)) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Failed to Initialize VekWrapper");
    return false;
  }
  ControllerFactory factory = FactorySlot().load();
  callbackController_.store(nullptr);  // an earlier controller goes now
  // The new controller is built before the assignment destroys the old one; callbacks from the old
  // one meanwhile find no controller.
  controller_ = factory != nullptr ? factory(*config_) : MakeVekControllerApi(*config_);
  // Published before the callbacks are registered below; otherwise an early workflow callback
  // would find null and return without signalling.
  callbackController_.store(controller_.get());
  if (!controller_) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Failed to Initialize VekWrapper");
    return false;
  }
  // State and event are prepared before registration, since an answer may arrive as soon as the
  // callbacks are known.
  waitState.store(kWaitInitialProfile);
  EventUtils::ResetEvnt(event);
  controller_->InitializeProfileUpdates(&VekWrapper::onProfileReady, &VekWrapper::onWorkflowReady,
                                        kProfileUpdatesTimeoutMs);
  std::string locale;
  KivoUtils::LocalizationUtils::GetOSLocale(locale);
  controller_->InitializeWorkflows(zubro::vek::VekAppRuntimeConfig(locale, kApplicationName, appVersion), false);
  // A controller whose configuration failed never calls back: nothing to wait for.
  if (controller_->ConfigFailed()) {
    ProfileLog(kivo::LOG_WARN, kComponent, "The sign-in controller refused its configuration; no Vek profile");
    return false;
  }
  // An arriving workflow sets the event as well as a ready profile, so success here means that the
  // controller answered, not that a user is signed in.
  if (EventUtils::WaitforEvent(event, InitialWaitLimitMs().load()) != KivoUtils::kEventSignalled) {
    ProfileLog(kivo::LOG_WARN, kComponent, "Wait timed out while Initializing Vek profile");
    return false;
  }
  ProfileLog(kivo::LOG_INFO, kComponent, "The Vek Profile is initialized");
  return true;
}

VekControllerApi* VekWrapper::getController() {
  if (!controller_) ProfileLog(kivo::LOG_WARN, kComponent, "VekWrapper is not initialized, controller not present");
  return controller_.get();
}

std::string VekWrapper::getWorkflowResult(const int& key) {
  // Callbacks write the map on the controller's threads, so the text is copied out under the lock.
  // Unknown and cleared keys both read as "".
  KivoUtils::AutoAcquireCriticalSection guard(lock);
  auto found = workflowResults.find(key);
  return found != workflowResults.end() ? found->second : std::string();
}

bool VekWrapper::setWorkflowResult(const int& key, const std::string& text) {
  KivoUtils::AutoAcquireCriticalSection guard(lock);
  workflowResults[key] = text;
  return true;
}

bool VekWrapper::clearWorkflowResult(const int& key) {
  KivoUtils::AutoAcquireCriticalSection guard(lock);
  auto found = workflowResults.find(key);
  if (found == workflowResults.end()) return false;
  // The entry stays with an empty text, so clearing it again still returns true; false means the
  // key was never stored.
  found->second.clear();
  return true;
}

// ---- Callbacks ----

void VekWrapper::onProfileReady(unsigned long) {
  // The slot is read directly because getInstance() would create a new instance after destroy().
  // Exceptions end here and do not run into the controller's thread that made the call.
  try {
    if (VekWrapper* self = InstanceSlot().load()) self->profileReady();
  } catch (...) {
  }
}

void VekWrapper::onWorkflowReady(unsigned long requestId) {
  try {
    if (VekWrapper* self = InstanceSlot().load()) self->workflowReady(requestId);
  } catch (...) {
  }
}

void VekWrapper::onAccessTokenReady(unsigned long requestId) {
  try {
    if (VekWrapper* self = InstanceSlot().load()) self->accessTokenReady(requestId);
  } catch (...) {
  }
}

void VekWrapper::profileReady() {
  ProfileLog(kivo::LOG_INFO, kComponent, "Profile ready callback received");
  const int state = waitState.load();
  // The access token wait is left out: a profile update during that request must not wake the
  // caller before accessTokenReady() has stored the token.
  if (state == kWaitSignInWorkflow || state == kWaitProfileAfterAuthorization || state == kWaitInitialProfile) {
    EventUtils::SetEvnt(event);
  }
}

void VekWrapper::workflowReady(unsigned long requestId) {
  VekControllerApi* controller = callbackController_.load();
  if (controller == nullptr) {
    ProfileLog(kivo::LOG_WARN, kComponent, "VekWrapper is not initialized, controller not present");
    ProfileLog(kivo::LOG_INFO, kComponent, "Inside Vek Workflow ready callback, controller doesn't exist");
    return;
  }
  // Read once, so the whole callback works with one state even if another wait begins meanwhile.
  const int state = waitState.load();
  ProfileLog(kivo::LOG_INFO, kComponent, "Workflow ready callback received for active Vek Response: %d", state);
  const std::string workflow = controller->GetWorkflow(requestId);
  if (workflow.empty()) {
    ProfileLog(kivo::LOG_INFO, kComponent, "Empty Workflow received in Vek workflow callback");
    // Even an empty or unreadable workflow ends the wait; the caller would otherwise sit out its
    // whole limit.
    EventUtils::SetEvnt(event);
    return;
  }
  // Raised before parsing and before the event is set, so the thread woken after authorization
  // sees that a workflow came, even one that cannot be parsed.
  workflowArrived.store(true);
  // The workflow's addresses carry the client's and the device's ids and the return address in their
  // queries: logged as every address is, without their values.
  ProfileLog(kivo::LOG_INFO, kComponent, "Workflow Received: %s", kivo::platform::AddressesForLog(workflow).c_str());
  Json::Value root;
  if (!kivo::platform::ParseJsonText(workflow, root)) {
    ProfileLog(kivo::LOG_INFO, kComponent, "Could not parse the workflow");
    EventUtils::SetEvnt(event);
    return;
  }
  const std::string id = TextMember(root, "id");
  const std::string entryUrl = TextMember(root, "entryUrl");
  // Kept only when the sign-in page was asked for. A workflow arriving in another wait must not
  // replace the stored one, whose ids authDeviceTokenAndGetUserProfile() sends back.
  if (state == kWaitSignInWorkflow) {
    if (!entryUrl.empty()) {
      ProfileLog(kivo::LOG_INFO, kComponent, "Added the loginUrl workflow result to the map");
      setWorkflowResult(kSignInWorkflowKey, workflow);
    } else {
      ProfileLog(kivo::LOG_INFO, kComponent, "Empty url received from Vek");
    }
  }
  // These two ids only add a log line; the wait ends as for other workflows.
  if (id == "PROXY_AUTH_REQUIRED_SYSTEM_PREF" || id == "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL") {
    ProfileLog(kivo::LOG_INFO, kComponent, "Inside Workflow ready callback, proxy auth required: %s for Vek Response: %d",
               id.c_str(), state);
  }
  EventUtils::SetEvnt(event);
}

void VekWrapper::accessTokenReady(unsigned long requestId) {
  ProfileLog(kivo::LOG_INFO, kComponent, "Access token ready callback received");
  VekControllerApi* controller = callbackController_.load();
  if (controller == nullptr) {
    ProfileLog(kivo::LOG_WARN, kComponent, "VekWrapper is not initialized, controller not present");
    ProfileLog(kivo::LOG_INFO, kComponent, "Inside Vek AccessToken ready callback, controller doesn't exist");
    return;
  }
  const VekControllerApi::AccessTokenResult result = controller->GetTyxAccessToken(requestId);
  // The state is checked so that a late answer, such as one to a token request that timed out,
  // neither overwrites the map nor ends a different wait.
  if (result.result && waitState.load() == kWaitAccessToken) {
    const std::string& text = result.result->accessTokenResponse;
    ProfileLog(kivo::LOG_INFO, kComponent, "Response of access token ready callback from Vek: %s",
               zubro::vek::internal::RedactLogText(text).c_str());
    setWorkflowResult(kAccessTokenKey, text);
    EventUtils::SetEvnt(event);
    return;
  }
  // The event is not set here, so a pending token wait goes on until a workflow callback signals
  // or its limit passes.
  ProfileLog(kivo::LOG_INFO, kComponent, "Empty Tyx Access token received");
}
