#pragma once
// When the library wrote given records, read back from its log: the moments the client itself acted,
// as opposed to the moments a test server happened to see a request.
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "support/SigninSandbox.h"

namespace kivo::test {

// Milliseconds since midnight (the record's "Timestamp=" field, local time) of every record of `log`
// whose description is exactly `description`, in log order. Stamps are cut to whole milliseconds, so a
// difference of two of them may fall short of the true one by less than 1 ms. Times after a midnight
// that passes during the log keep counting up.
inline std::vector<int64_t> LogTimesOf(const std::string& log, const std::string& description) {
  static const std::regex stamp("Timestamp=[0-9]{4}-[0-9]{2}-[0-9]{2}T([0-9]{2}):([0-9]{2}):([0-9]{2}):([0-9]{3})");
  const std::string wanted = "Description=\"" + description + "\"";
  std::vector<int64_t> times;
  int64_t dayOffset = 0, last = -1;
  for (const std::string& line : SigninSandbox::Lines(log)) {
    std::smatch m;
    if (!std::regex_search(line, m, stamp)) continue;
    int64_t ms = ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 + std::stoll(m[4]);
    if (last >= 0 && ms + dayOffset < last) dayOffset += 86400000;
    ms += dayOffset;
    last = ms;
    const size_t at = line.find(wanted);
    if (at != std::string::npos && at + wanted.size() == line.size()) times.push_back(ms);
  }
  return times;
}

}  // namespace kivo::test
