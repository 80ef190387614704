#pragma once
// Log lines of the embedded sign-in browser: formatted, passed through the sign-in log redaction and written to
// the sign-in library's log (component as given, empty log name and suffix). Tests may catch them.
#include <functional>
#include <string>

namespace kivo::signin_browser {

void BrowserLog(int level, const char* component, const char* errorId, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// For tests: every line goes to `sink` (after redaction) instead of the library log; an empty
// function restores the library log.
using BrowserLogSink = std::function<void(int level, const std::string& component, const std::string& message)>;
void SetBrowserLogSinkForTesting(BrowserLogSink sink);

}  // namespace kivo::signin_browser
