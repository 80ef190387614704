#pragma once
// Helpers for tests that read what the logger wrote: a settable log clock, the file's lines, and a
// line split into its eleven fields.
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "kivo/LogFileUtils.h"

namespace kivo::test {

// A log clock that stands still until moved. Times are microseconds since the epoch, read in UTC.
class FakeLogClock {
 public:
  // 2026-12-10 20:24:22.045 UTC
  static constexpr int64_t kDefaultMicros = 1796934262045000LL;

  FakeLogClock() {
    setenv("TZ", "UTC", 1);
    tzset();
    micros().store(kDefaultMicros);
    kivo::SetLogClock(&Read);
  }
  ~FakeLogClock() { kivo::SetLogClock(nullptr); }
  FakeLogClock(const FakeLogClock&) = delete;
  FakeLogClock& operator=(const FakeLogClock&) = delete;

  void set(int64_t microsSinceEpoch) { micros().store(microsSinceEpoch); }
  void advanceSeconds(int64_t seconds) { micros().fetch_add(seconds * 1000000); }
  int64_t seconds() const { return micros().load() / 1000000; }

 private:
  static std::atomic<int64_t>& micros() {
    static std::atomic<int64_t> value{kDefaultMicros};
    return value;
  }
  static void Read(struct timeval* now) {
    const int64_t m = micros().load();
    now->tv_sec = static_cast<time_t>(m / 1000000);
    now->tv_usec = static_cast<suseconds_t>(m % 1000000);
  }
};

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The eleven fields of a line: time, [level], six context texts, thread id, effective user id,
// message. The message is everything after the tenth separator, separators included.
inline std::vector<std::string> SplitLine(const std::string& line, const std::string& sep = " | ") {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (fields.size() < 10) {
    size_t at = line.find(sep, pos);
    if (at == std::string::npos) break;
    fields.push_back(line.substr(pos, at - pos));
    pos = at + sep.size();
  }
  fields.push_back(line.substr(pos));
  return fields;
}

inline std::string ThreadIdText() { return std::to_string(static_cast<int32_t>(syscall(SYS_gettid))); }
inline std::string EuidText() { return std::to_string(static_cast<unsigned>(geteuid())); }

}  // namespace kivo::test
