#pragma once
// VekWrapper: the process-wide adapter between the installer's synchronous Vek profile and the
// callback-driven sign-in controller. It builds the controller's configuration and the controller,
// receives the controller's callbacks and turns them into an event the profile waits on, a wait
// state that says what the profile waits for, and a small map of result texts.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "KivoUtils/EventUtils.h"
#include "KivoUtils/NativeCriticalSection.h"
#include "signin/services/APIStatusResult.h"
#include "signin_integration/VekControllerApi.h"

class VekWrapper {
 public:
  // Keys of workflowResults.
  static constexpr int kSignInWorkflowKey = 0;
  static constexpr int kAccessTokenKey = 2;
  // Wait states.
  static constexpr int kWaitSignInWorkflow = 1;
  static constexpr int kWaitAccessToken = 2;
  static constexpr int kWaitProfileAfterAuthorization = 3;
  static constexpr int kWaitInitialProfile = 4;
  // The first wait is bounded: above the controller's 65 s initial profile timer, which ends the
  // first profile request in every case.
  static constexpr std::chrono::milliseconds kInitialProfileWaitLimit{120000};
  static constexpr uint32_t kProfileUpdatesTimeoutMs = 5000;
  static constexpr const char* kApplicationName = "Zubro Installer";

  // Makes the controller for a configuration (tests install a scripted one; null: the live one).
  using ControllerFactory = std::unique_ptr<VekControllerApi> (*)(const zubro::vek::VekAppLibConfig& config);
  static ControllerFactory SetControllerFactory(ControllerFactory factory);
  // The bound of initializeVekWrapper's wait for the first profile (tests shorten it).
  static void SetInitialWaitLimit(std::chrono::milliseconds limit);

  static VekWrapper* getInstance();
  static void destroy();

  bool initializeVekWrapper(const int& environment, const std::string& appId, const std::string& appVersion,
                            const std::string& clientId, const std::string& clientSecret, const std::string& scope);
  bool _initVekAppLibConfig(const int& environment, const std::string& appId, const std::string& appVersion,
                            const std::string& clientId, const std::string& clientSecret, const std::string& scope);
  VekControllerApi* getController();
  std::string getWorkflowResult(const int& key);
  bool setWorkflowResult(const int& key, const std::string& text);
  bool clearWorkflowResult(const int& key);

  // The controller's callbacks; they never throw.
  static void onProfileReady(unsigned long requestId);
  static void onWorkflowReady(unsigned long requestId);
  static void onAccessTokenReady(unsigned long requestId);

  // The configuration as built (null before initialisation).
  const zubro::vek::VekAppLibConfig* config() const { return config_.get(); }

  // Members the profile reads and writes directly, in this order.
  KivoUtils::Kivo_Event_t event = nullptr;
  std::map<int, std::string> workflowResults;  // under lock
  std::atomic<int> waitState{0};
  // Set when a workflow (not a profile) answered during the current wait; reset with the wait.
  std::atomic<bool> workflowArrived{false};

 private:
  VekWrapper();
  ~VekWrapper();
  VekWrapper(const VekWrapper&) = delete;
  VekWrapper& operator=(const VekWrapper&) = delete;

  void profileReady();
  void workflowReady(unsigned long requestId);
  void accessTokenReady(unsigned long requestId);

  std::unique_ptr<zubro::vek::VekAppLibConfig> config_;
  std::unique_ptr<VekControllerApi> controller_;
  // The controller as the callbacks see it: cleared before the controller goes. A callback that
  // has read it runs on one of the controller's threads, which the controller's destruction waits
  // for, so the controller it read stays alive until it returns.
  std::atomic<VekControllerApi*> callbackController_{nullptr};
  KivoUtils::NativeCriticalSection lock{"VEK_WRAPPER"};
};
