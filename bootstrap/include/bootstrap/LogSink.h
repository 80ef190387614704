#pragma once
// logSink: the process's one log function. The installer's own code calls it through
// gLogSinkFnPtr with gLogSubDomain (always "") as sub-domain; the utility library reaches it through
// KivoUtils::SetLogger. It writes one line through the application context's logger, or nothing
// while there is no context or no logger.
#include <cstdarg>
#include <cstdint>

#include "kivo/LogLevel.h"

// (level, sub-domain, component, ignored text, tag, format, ...) -> always 0.
// Line fields: sub-domain as given, component as given, extra 1 = tag, extra 2 = sub-domain.
int64_t logSink(int32_t level, const char* subDomain, const char* component, const char* ignored,
                const char* tag, const char* format, ...) __attribute__((format(printf, 6, 7)));

// The same with an argument list, for the installer's own logging helpers.
int64_t logSinkV(int32_t level, const char* subDomain, const char* component, const char* tag,
                 const char* format, va_list args);

using LogSinkFn = int64_t (*)(int32_t, const char*, const char*, const char*, const char*, const char*, ...);

// Always holds logSink.
extern LogSinkFn const gLogSinkFnPtr;
// Always the empty text.
extern const char* const gLogSubDomain;
