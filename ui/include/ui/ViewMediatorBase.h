#pragma once
// ViewMediatorBase: base of the two view mediators between the workflow and the user. It holds the
// run's exit code, which the application context reads after run has returned.
#include <atomic>
#include <cstdint>
#include <string>

class ViewMediatorBase {
 public:
  ViewMediatorBase() = default;
  virtual ~ViewMediatorBase() = default;
  ViewMediatorBase(const ViewMediatorBase&) = delete;
  ViewMediatorBase& operator=(const ViewMediatorBase&) = delete;

  virtual void run() = 0;
  virtual void handleGatewayMessage(const std::string& name, const std::string& data) = 0;

  int32_t getExitCode() const { return exitCode_.load(); }

 protected:
  std::atomic<int32_t> exitCode_{0};
};
