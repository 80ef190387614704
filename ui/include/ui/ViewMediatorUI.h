#pragma once
// ViewMediatorUI: the mediator that shows the installer's page. This build has no page yet: run says
// so on standard output, tells the workflow "cancelClicked" and ends the run with exit code 1.
#include <cstdint>
#include <string>

#include "ui/ViewMediatorBase.h"

class ViewMediatorUI : public ViewMediatorBase {
 public:
  static constexpr int32_t kNoInterfaceExitCode = 1;

  ViewMediatorUI(MessageGateway* gateway, ConfigXml* config, int32_t mode, AnalyticsManager* analytics,
                 ESDMetaData* metaData);
  ~ViewMediatorUI() override = default;

  void run() override;
  void handleGatewayMessage(const std::string& name, const std::string& data) override;
};
