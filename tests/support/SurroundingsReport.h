#pragma once
// The test peer's report of what a started program was started with ("ipc_test_peer surroundings
// <file>"): its session and terminal, user and group ids and groups, working folder, ignored signals, descriptors and
// environment.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

// The test peer program the build made.
inline std::string SurroundingsProgram() {
  const char* env = std::getenv("KIVO_BINARY_DIR");
  return (env != nullptr && *env != '\0' ? std::string(env) : std::string(KIVO_BINARY_DIR)) +
         "/tools/ipc_test_peer/ipc_test_peer";
}

struct Surroundings {
  std::map<std::string, std::string> facts;      // "pid", "sid", "tty", "ttyerrno", "uid", "gid", "groups", "cwd", ...
  std::map<std::string, std::string> variables;  // its environment
  std::vector<std::string> descriptors;          // "fd <n> <target>", a pipe's or socket's inode left out
  std::string text;                              // the report as written

  bool empty() const { return text.empty(); }
  std::string fact(const std::string& name) const {
    const auto found = facts.find(name);
    return found == facts.end() ? std::string() : found->second;
  }
};

// The report at `path`, waited for up to `bound` (the peer renames it into place whole: it may be
// started detached); empty when none came.
inline Surroundings ReadSurroundings(const std::string& path, std::chrono::seconds bound = std::chrono::seconds(60)) {
  Surroundings report;
  for (const auto deadline = std::chrono::steady_clock::now() + bound;;) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      report.text = text.str();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return report;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream lines(report.text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("fd ", 0) == 0) {
      report.descriptors.push_back(line.substr(0, line.find('[')));  // "pipe:[n]": "pipe:"
    } else if (line.rfind("env ", 0) == 0 && line.find('=') != std::string::npos) {
      report.variables[line.substr(4, line.find('=') - 4)] = line.substr(line.find('=') + 1);
    } else if (const size_t space = line.find(' '); space != std::string::npos) {
      report.facts[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return report;
}

}  // namespace kivo::test
