#pragma once
// One front workflow on doubles for a test: settings, metadata with one product, a scripted gateway
// with a recording dispatcher, recording analytics, a scripted profile and a state script. The run
// is started in place on a thread of the test's own (start), so that the test can wait for run to
// return (join); a run still going at the end is cancelled and joined first.
#include <memory>
#include <thread>

#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "support/RecordingAnalytics.h"
#include "support/RecordingDispatcher.h"
#include "support/ScriptedGateway.h"
#include "support/ScriptedProfile.h"
#include "support/SinkLines.h"
#include "support/StateScript.h"
#include "workflow/WorkflowManager.h"

namespace wftest {

class ManagerRun {
 public:
  explicit ManagerRun(int32_t mode = 0, int products = 1, bool withAnalytics = true) {
    for (int i = 0; i < products; ++i) meta.addProduct()->productName = "Product " + std::to_string(i + 1);
    dispatcher = std::make_unique<RecordingDispatcher>(gateway);
    manager = std::make_unique<WorkflowManager>(&config, mode, &gateway,
                                                withAnalytics ? analytics.manager() : nullptr, &meta);
    dispatcher->setWorkflow(manager.get());
  }
  ~ManagerRun() {
    if (runner.joinable()) {
      gateway.postMessage(MessageGateway::kTargetWorkflow, "cancelClicked", "");
      runner.join();
    }
    dispatcher->joinAnswers();
    manager.reset();
    dispatcher.reset();
  }

  // Installs the script (when it has states) and runs the workflow in place on the runner thread.
  void start(bool useScript = true) {
    if (useScript) script.install(*manager);
    runner = std::thread([this] { manager->StartWorkflow(false); });
  }
  void join() {
    if (runner.joinable()) runner.join();
    dispatcher->joinAnswers();
  }
  void post(const std::string& name, const std::string& data = "") {
    gateway.postMessage(MessageGateway::kTargetWorkflow, name, data);
  }

  SinkLines sink;
  ConfigXml config;
  ESDMetaData meta{&config};
  ScriptedGateway gateway;
  RecordingAnalytics analytics;
  ScriptedProfile profile;
  ScriptedProfile::Installation profileInstalled{&profile};
  StateScript script;
  std::unique_ptr<RecordingDispatcher> dispatcher;
  std::unique_ptr<WorkflowManager> manager;
  std::thread runner;
};

}  // namespace wftest
