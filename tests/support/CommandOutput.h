#pragma once
// Runs a shell command line (a test's own, never outside input) and returns what it wrote to its
// standard output; the empty text when it could not be started.
#include <stdio.h>

#include <string>

namespace kivo::test {

inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace kivo::test
