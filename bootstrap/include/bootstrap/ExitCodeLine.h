#pragma once
// The exit-code line of a run on standard output: "Exit Code: ", the decimal code, ten blanks and a
// line feed, flushed. The silent view mediator writes it when it is deleted; main writes it when the
// run ends by an exception, unless the process has already written one. The line keeps the whole
// code; the process's exit status is processExitStatus(code).
#include <cstdint>

void writeExitCodeLine(int32_t code);
// True once this process has written an exit-code line.
bool exitCodeLineWritten();
// writeExitCodeLine unless the process has written one already; true when it wrote.
bool writeExitCodeLineOnce(int32_t code);
// The process's exit status for a run's code. A status keeps only the code's low eight bits, so a
// failure whose low eight bits are 0 (256, 512, -256 ...) ends with 1 instead of reading as success;
// every other code is kept as it is.
int processExitStatus(int32_t code);
