#pragma once
// Records the lines that reach the installer's log sink during one test: an application context
// whose logger keeps (level, component, message) instead of writing a file.
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "KivoUtils/LogEntry.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/LogSink.h"
#include "kivo/Logger.h"

namespace wftest {

struct SinkLine {
  int32_t level;
  std::string component;
  std::string message;
};

class SinkLines {
 public:
  SinkLines() : logger_(this) {
    context_.logger = &logger_;
    ApplicationContext::setCurrent(&context_);
    KivoUtils::SetLogger(reinterpret_cast<void*>(&logSink), nullptr);
  }
  ~SinkLines() {
    KivoUtils::SetLogger(nullptr, nullptr);
    ApplicationContext::setCurrent(nullptr);
  }
  SinkLines(const SinkLines&) = delete;
  SinkLines& operator=(const SinkLines&) = delete;

  std::vector<SinkLine> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  size_t count(int32_t level, const std::string& component, const std::string& message) const {
    size_t n = 0;
    for (const auto& l : lines()) n += (l.level == level && l.component == component && l.message == message);
    return n;
  }
  bool has(int32_t level, const std::string& component, const std::string& message) const {
    return count(level, component, message) > 0;
  }
  // Runs for every line after it was recorded, on the logging thread, with no lock of the recorder
  // held. Set before the lines of interest are logged.
  std::function<void(const SinkLine&)> onLine;

  std::string all() const {
    std::string text;
    for (const auto& l : lines()) text += std::to_string(l.level) + " " + l.component + ": " + l.message + "\n";
    return text;
  }

 private:
  class RecordingLogger : public kivo::Logger {
   public:
    explicit RecordingLogger(SinkLines* owner) : kivo::Logger("workflow-test-sink"), owner_(owner) {}
    void logit(int32_t level, const char*, const char*, const char* format, va_list args) override {
      char buffer[8192];
      vsnprintf(buffer, sizeof buffer, format, args);
      const SinkLine line{level, component(), buffer};
      {
        std::lock_guard<std::mutex> guard(owner_->mutex_);
        owner_->lines_.push_back(line);
      }
      if (owner_->onLine) owner_->onLine(line);
    }

   private:
    SinkLines* owner_;
  };

  mutable std::mutex mutex_;
  std::vector<SinkLine> lines_;
  RecordingLogger logger_;
  ApplicationContext context_;
};

}  // namespace wftest
