#pragma once
// Stops a process and waits until every thread of it has stopped. kill() returns before that: on a
// loaded machine a thread of the process may still run (and read, write or rename) for a while.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace kivo::test {

// False when the process could not be signalled or had not stopped within 60 s.
inline bool StopProcessAndWait(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int i = 0; i < 6000; ++i) {
    bool all = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      const size_t close = std::getline(stat, line) ? line.rfind(')') : std::string::npos;
      if (close != std::string::npos && close + 2 < line.size() &&
          (line[close + 2] == 'T' || line[close + 2] == 't'))
        continue;
      all = false;
      break;
    }
    if (all && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kivo::test
