/*
 * Stores the formatted log lines of KivoUtils in one list that the whole process shares, guarded
 * by a mutex so that several threads may log during a test. Creating an object empties the list
 * before it installs the recorder, and destroying it removes the recorder, so two objects must not
 * overlap.
 */
#pragma once
// Captures the utility library's log lines for one test: routes KivoUtils::SetLogger to a function
// that records (level, component, message) and restores "no logging" afterwards.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "KivoUtils/LogEntry.h"

namespace kivo::test {

struct LogLine {
  int32_t level;
  std::string component;
  std::string message;
};

class CapturedLog {
 public:
  CapturedLog() {
    clear();
    KivoUtils::SetLogger(reinterpret_cast<void*>(&Record), nullptr);
  }
  ~CapturedLog() { KivoUtils::SetLogger(nullptr, nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Returns a copy made under the mutex. The other readers go through it and must not hold the
  // mutex themselves, since it is not recursive.
  std::vector<LogLine> all() const {
    std::lock_guard<std::mutex> lock(mutex());
    return lines();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : all()) out.push_back(l.message);
    return out;
  }
  bool contains(const std::string& needle) const {
    for (const auto& l : all())
      if (l.message.find(needle) != std::string::npos) return true;
    return false;
  }
  // Every line as "<component>: <message>\n", in order.
  std::string text() const {
    std::string out;
    for (const auto& l : all()) out += l.component + ": " + l.message + "\n";
    return out;
  }

 private:
  // The logger is a plain function without an object, so its state has to be static.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<LogLine>& lines() {
    static std::vector<LogLine> store;
    return store;
  }
  static int64_t Record(int32_t level, const char*, const char* component, const char*, const char*,
                        const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 4095 characters and the closing zero.
    char buffer[4096];
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(mutex());
    lines().push_back({level, component ? component : "", buffer});
    return 0;
  }
};

}  // namespace kivo::test
