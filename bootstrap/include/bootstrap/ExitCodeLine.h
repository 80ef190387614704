#pragma once
// The exit-code line of a run on standard output: "Exit Code: ", the decimal code, ten blanks and a
// line feed, flushed. The silent view mediator writes it when it is deleted; main writes it when the
// run ends by an exception, unless the process has already written one.
#include <cstdint>

void writeExitCodeLine(int32_t code);
// True once this process has written an exit-code line.
bool exitCodeLineWritten();
// writeExitCodeLine unless the process has written one already; true when it wrote.
bool writeExitCodeLineOnce(int32_t code);
