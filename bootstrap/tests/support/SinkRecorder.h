/*
 * Catches formatted log output in memory so that a test can query it. Construction makes the
 * recorder's context current and hooks logSink into KivoUtils; the nested logger then appends to a
 * list that the query methods copy under the same mutex.
 */
#pragma once
// Records the lines that reach the installer's log sink during one test: an application context
// record whose logger keeps (level, component, message) instead of writing a file.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "KivoUtils/LogEntry.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/LogSink.h"
#include "kivo/Logger.h"

namespace kivo::test {

struct SinkLine {
  int32_t level;
  std::string component;
  std::string message;
};

class SinkRecorder {
 public:
  SinkRecorder() : logger_(this) {
    context_.logger = &logger_;
    ApplicationContext::setCurrent(&context_);
    KivoUtils::SetLogger(reinterpret_cast<void*>(&logSink), nullptr);
  }
  // Both hooks are set to null, not to what was there before, so recorders must not overlap. The
  // members are still alive while this body runs.
  ~SinkRecorder() {
    KivoUtils::SetLogger(nullptr, nullptr);
    ApplicationContext::setCurrent(nullptr);
  }
  SinkRecorder(const SinkRecorder&) = delete;
  SinkRecorder& operator=(const SinkRecorder&) = delete;

  // Returns a copy, so callers loop over it without holding the lock while other threads go on
  // logging.
  std::vector<SinkLine> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  // Searches the message text only; a match in the component name does not count.
  bool contains(const std::string& needle) const {
    for (const auto& l : lines()) {
      if (l.message.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  bool containsLine(int32_t level, const std::string& component, const std::string& message) const {
    for (const auto& l : lines()) {
      if (l.level == level && l.component == component && l.message == message) return true;
    }
    return false;
  }
  // Every recorded message joined, for "never appears" checks.
  std::string all() const {
    std::string text;
    for (const auto& l : lines()) text += l.component + ": " + l.message + "\n";
    return text;
  }

 private:
  class RecordingLogger : public kivo::Logger {
   public:
    explicit RecordingLogger(SinkRecorder* owner) : kivo::Logger("test-sink-recorder"), owner_(owner) {}
    void logit(int32_t level, const char*, const char*, const char* format, va_list args) override {
      // A longer message is cut to 8191 characters plus the terminator.
      char buffer[8192];
      vsnprintf(buffer, sizeof buffer, format, args);
      std::lock_guard<std::mutex> guard(owner_->mutex_);
      owner_->lines_.push_back({level, component(), buffer});
    }

   private:
    SinkRecorder* owner_;
  };

  // Declared before the logger that uses them, so the mutex and the list are destroyed after it.
  mutable std::mutex mutex_;
  std::vector<SinkLine> lines_;
  RecordingLogger logger_;
  ApplicationContext context_;
};

}  // namespace kivo::test
