#include "ui/ViewMediatorSilent.h"

#include <cstdio>

#include "bootstrap/AnalyticsServices.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"

namespace {
constexpr const char* kComponent = "ViewMediatorSilent";
}

ViewMediatorSilent::ViewMediatorSilent(MessageGateway* gateway, ConfigXml* configXml, int32_t mode,
                                       AnalyticsManager* analytics, ESDMetaData* metadata)
    : gateway_(gateway), configXml_(configXml), mode_(mode), analytics_(analytics), metadata_(metadata) {}

ViewMediatorSilent::~ViewMediatorSilent() {
  std::fprintf(stdout, "Exit Code: %d          \n", static_cast<int>(exitCode_.load()));
  std::fflush(stdout);
}

void ViewMediatorSilent::run() {
  // Nothing to load: the workflow may start at once.
  if (gateway_ != nullptr) gateway_->postMessage(MessageGateway::kTargetWorkflow, "UILoaded", "");
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return quit_; });
  gLogSinkFnPtr(kivo::LOG_INFO, gLogSubDomain, kComponent, "", "", "Silent run ended with exit code %d.",
                static_cast<int>(exitCode_.load()));
}

void ViewMediatorSilent::handleGatewayMessage(const std::string& name, const std::string& /*data*/) {
  if (name != "quit") {
    gLogSinkFnPtr(kivo::LOG_INFO, gLogSubDomain, kComponent, "", "", "Message '%s' is not handled.",
                  name.c_str());
    return;
  }
  // Sends whatever the analytics senders still hold before the run ends.
  analyticsShutDown(analytics_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  done_.notify_all();
}
