#pragma once
// ViewMediatorPlaceholder: the interactive runs' mediator until the page mediator handles the
// workflow's screens. Run says
// so on standard output, tells the workflow "cancelClicked" and ends the run with exit code 1.
#include <cstdint>
#include <string>

#include "ui/ViewMediatorBase.h"

class ViewMediatorPlaceholder : public ViewMediatorBase {
 public:
  static constexpr int32_t kNoInterfaceExitCode = 1;

  ViewMediatorPlaceholder(MessageGateway* gateway, ConfigXml* config, int32_t mode, AnalyticsManager* analytics,
                 ESDMetaData* metaData);
  ~ViewMediatorPlaceholder() override = default;

  void run() override;
  void handleGatewayMessage(const std::string& name, const std::string& data) override;
};
