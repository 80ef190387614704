#pragma once
// The mediators' log lines, through the installer's log sink.
#include "bootstrap/LogSink.h"

#define UILog(level, component, ...) gLogSinkFnPtr((level), gLogSubDomain, (component), "", "", __VA_ARGS__)
