#pragma once
// A sandbox home, the service stand-in on a free port with every analytics host pointed at it, and
// a recorded (not slept) retry pause. The request time-out and the limit of the sending at stop stay
// generous for a loaded machine; a test of either shortens it.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <mutex>
#include <vector>

#include "KivoUtils/HTTPConnector.h"
#include "analytics/AnalyticsFrameworkUtils.h"
#include "analytics/EventDispatch.h"
#include "analytics/EventServices.h"
#include "platform/DeploymentConfig.h"
#include "support/KivoServices.h"
#include "support/Sandbox.h"

namespace kivo::test {

class AnalyticsServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    services = std::make_unique<KivoServices>(sandbox.base(), sandbox.root());
    services->trustInThisProcess();
    KivoUtils::HTTPConnector::SetTrustedCAFile(services->caFile());  // each test makes its own authority
    const std::string host = "127.0.0.1:" + std::to_string(services->port());
    for (const char* key : {DeploymentConfig::kETSHostDevelopment, DeploymentConfig::kETSHostQA,
                            DeploymentConfig::kETSHostStage, DeploymentConfig::kETSHostProduction,
                            DeploymentConfig::kIngestHostStage, DeploymentConfig::kIngestHostProduction})
      DeploymentConfig::Set(key, host);
    Pauses().clear();
    AnalyticsFramework::setPauseFunction(&RecordPause);
    AnalyticsFramework::setRequestTimeoutSeconds(kRequestTimeoutSeconds);
    AnalyticsFramework::AsynchEventProcessor::SetStopDrainLimitForTesting(std::chrono::seconds(kStopDrainLimitSeconds));
  }
  void TearDown() override {
    etsShutDown();
    ingestShutDown();
    AnalyticsFramework::setPauseFunction(nullptr);
    AnalyticsFramework::setRequestTimeoutSeconds(30);
    AnalyticsFramework::AsynchEventProcessor::SetStopDrainLimitForTesting({});
    services.reset();
    DeploymentConfig::Reset();
  }

  static constexpr int kRequestTimeoutSeconds = 20;
  static constexpr int kStopDrainLimitSeconds = 600;

  static std::vector<int64_t>& Pauses() {
    static std::vector<int64_t> pauses;
    return pauses;
  }
  static void RecordPause(std::chrono::milliseconds pause) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    Pauses().push_back(pause.count());
  }

  std::vector<LoggedRequest> zadPosts() const { return services->requestsFor("/hsmessaging/rest"); }
  std::vector<LoggedRequest> ingestPosts() const { return services->requestsFor("/ingest/"); }

  static Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
    return value;
  }

  Sandbox sandbox;
  std::unique_ptr<KivoServices> services;
};

}  // namespace kivo::test
