/*
 * Prints the exit code line on standard output, records that it was printed, and turns a code into
 * a process status.
 */
#include "bootstrap/ExitCodeLine.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<bool> gWritten{false};
}

void writeExitCodeLine(int32_t code) {
  std::fprintf(stdout, "Exit Code: %d          \n", static_cast<int>(code));
  std::fflush(stdout);
  gWritten.store(true);
}

bool exitCodeLineWritten() { return gWritten.load(); }

bool writeExitCodeLineOnce(int32_t code) {
  if (gWritten.load()) return false;
  writeExitCodeLine(code);
  return true;
}

int processExitStatus(int32_t code) {
  // Exit statuses keep the low eight bits, so 256 would read as success; it becomes 1.
  if (code != 0 && (static_cast<uint32_t>(code) & 0xffu) == 0) return 1;
  return code;
}
