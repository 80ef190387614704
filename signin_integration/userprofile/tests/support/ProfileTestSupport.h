/*
 * Captures log lines in memory and redirects the sign-in settings to local services, each for the
 * lifetime of one object. Both classes change process-wide state in their constructor and undo it
 * in their destructor. They put back fixed values, not what was set before, so two overlapping
 * objects of one class would disturb each other. A logged line passes through the current
 * application context to a nested logger, which appends it under a mutex; the queries work on
 * copies of that list.
 */
#pragma once
// Helpers of the user-profile tests: the lines that reach the installer's log sink, and the
// loopback services with the deployment's sign-in keys pointed at them.
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KivoUtils/HTTPConnector.h"
#include "KivoUtils/LogEntry.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/LogSink.h"
#include "kivo/Logger.h"
#include "platform/DeploymentConfig.h"
#include "support/KivoServices.h"
#include "support/Sandbox.h"

namespace profiletest {

struct SinkLine {
  int32_t level;
  std::string component;
  std::string message;
};

// Records (level, component, message) of every line that reaches the log sink, the utility
// library's lines (the HTTP client's) included.
class SinkLines {
 public:
  SinkLines() : logger_(this) {
    context_.logger = &logger_;
    ApplicationContext::setCurrent(&context_);
    KivoUtils::SetLogger(reinterpret_cast<void*>(&logSink), nullptr);
  }
  // Both registrations end before the members are destroyed, because the current context is
  // context_ itself, whose logger pointer leads to logger_.
  ~SinkLines() {
    KivoUtils::SetLogger(nullptr, nullptr);
    ApplicationContext::setCurrent(nullptr);
  }
  // A copy would hold a logger whose owner pointer still names the source object, and the
  // registered context would remain the source's.
  SinkLines(const SinkLines&) = delete;
  SinkLines& operator=(const SinkLines&) = delete;

  // Returns a snapshot, so a caller can iterate while other threads go on logging. The other
  // queries must not take mutex_ themselves: it isn't recursive and this method locks it.
  std::vector<SinkLine> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  bool has(int32_t level, const std::string& component, const std::string& message) const {
    for (const auto& l : lines())
      if (l.level == level && l.component == component && l.message == message) return true;
    return false;
  }
  size_t countAtLevel(int32_t level, const std::string& component) const {
    size_t n = 0;
    // Each comparison adds 1 or 0, so two matches among five lines give 2.
    for (const auto& l : lines()) n += l.level == level && l.component == component;
    return n;
  }
  std::string all() const {
    std::string text;
    for (const auto& l : lines()) text += std::to_string(l.level) + " " + l.component + ": " + l.message + "\n";
    return text;
  }

 private:
  class RecordingLogger : public kivo::Logger {
   public:
    explicit RecordingLogger(SinkLines* owner) : kivo::Logger("userprofile-test-sink"), owner_(owner) {}
    void logit(int32_t level, const char*, const char*, const char* format, va_list args) override {
      char buffer[8192];
      // Text that needs more than 8191 characters is cut there, leaving room for the terminating
      // null. Formatting happens before the lock is taken, which keeps the locked part short.
      vsnprintf(buffer, sizeof buffer, format, args);
      std::lock_guard<std::mutex> guard(owner_->mutex_);
      owner_->lines_.push_back({level, component(), buffer});
    }

   private:
    SinkLines* owner_;
  };

  // Declared before logger_, so the mutex and the list exist before the logger and outlive it.
  mutable std::mutex mutex_;
  std::vector<SinkLine> lines_;
  RecordingLogger logger_;
  ApplicationContext context_;
};

// The loopback services for one test, with the identity and delegation base URLs of both
// environments pointed at them and the test's own client secrets.
class SignInServices {
 public:
  static constexpr const char* kClientSecret = "test-client-secret-5d1f";
  static constexpr const char* kWebClientSecret = "test-web-secret-93e8";

  explicit SignInServices(const kivo::test::Sandbox& sandbox)
      : services_(std::make_unique<kivo::test::KivoServices>(sandbox.base(), sandbox.root())) {
    KivoUtils::HTTPConnector::SetTrustedCAFile(services_->caFile());
    // Both environments get the same address, so a test reaches the local services whichever one
    // the code under test selects.
    for (const char* key : {DeploymentConfig::kInstallerIdentityBaseUrlProduction,
                            DeploymentConfig::kInstallerIdentityBaseUrlStage,
                            DeploymentConfig::kInstallerDelegationBaseUrlProduction,
                            DeploymentConfig::kInstallerDelegationBaseUrlStage})
      DeploymentConfig::Set(key, services_->base());
    for (const char* key : {DeploymentConfig::kInstallerClientSecretProduction,
                            DeploymentConfig::kInstallerClientSecretStage})
      DeploymentConfig::Set(key, kClientSecret);
    for (const char* key : {DeploymentConfig::kInstallerWebClientSecretProduction,
                            DeploymentConfig::kInstallerWebClientSecretStage})
      DeploymentConfig::Set(key, kWebClientSecret);
  }
  ~SignInServices() {
    services_.reset();
    KivoUtils::HTTPConnector::SetTrustedCAFile("");
    DeploymentConfig::Reset();
  }
  kivo::test::KivoServices& operator*() { return *services_; }
  kivo::test::KivoServices* operator->() { return services_.get(); }

 private:
  std::unique_ptr<kivo::test::KivoServices> services_;
};

}  // namespace profiletest
