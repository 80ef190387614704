#pragma once
// ViewMediatorSilent: the mediator of a silent run. run tells the workflow "UILoaded" and returns
// when the workflow says "quit"; the destructor writes "Exit Code: ", the exit code, ten blanks and
// a line feed to standard output.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "ui/ViewMediatorBase.h"

class MessageGateway;
class ConfigXml;
class AnalyticsManager;
class ESDMetaData;

class ViewMediatorSilent : public ViewMediatorBase {
 public:
  ViewMediatorSilent(MessageGateway* gateway, ConfigXml* configXml, int32_t mode,
                     AnalyticsManager* analytics, ESDMetaData* metadata);
  ~ViewMediatorSilent() override;

  void run() override;
  // Called on the poster's thread (the workflow's).
  void handleGatewayMessage(const std::string& name, const std::string& data) override;

 private:
  MessageGateway* gateway_;
  ConfigXml* configXml_;
  int32_t mode_;
  AnalyticsManager* analytics_;
  ESDMetaData* metadata_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool quit_ = false;
};
