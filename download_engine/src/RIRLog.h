#pragma once
// The engine's log calls. Every engine component logs through these; they write to the engine log
// (rirLogger) at the named level. warn and error carry an empty error id.
#include "kivo/LogLevel.h"

void rirLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define RIR_TRACE(...) rirLog(kivo::LOG_TRACE, __VA_ARGS__)
#define RIR_DEBUG(...) rirLog(kivo::LOG_DEBUG, __VA_ARGS__)
#define RIR_INFO(...) rirLog(kivo::LOG_INFO, __VA_ARGS__)
#define RIR_WARN(...) rirLog(kivo::LOG_WARN, __VA_ARGS__)
#define RIR_ERROR(...) rirLog(kivo::LOG_ERROR, __VA_ARGS__)
