#pragma once
// Captures the utility library's log lines for one test: routes KivoUtils::SetLogger to a function
// that records (level, component, message) and restores "no logging" afterwards.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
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
    lines().clear();
    KivoUtils::SetLogger(reinterpret_cast<void*>(&Record), nullptr);
  }
  ~CapturedLog() { KivoUtils::SetLogger(nullptr, nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  const std::vector<LogLine>& all() const { return lines(); }
  void clear() { lines().clear(); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.message);
    return out;
  }
  bool contains(const std::string& needle) const {
    for (const auto& l : lines())
      if (l.message.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  static std::vector<LogLine>& lines() {
    static std::vector<LogLine> store;
    return store;
  }
  static int64_t Record(int32_t level, const char*, const char* component, const char*, const char*,
                        const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[4096];
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    lines().push_back({level, component ? component : "", buffer});
    return 0;
  }
};

}  // namespace kivo::test
