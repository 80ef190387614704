#pragma once
// Small helpers of the event senders and the installer's analytics: event time stamps, event GUIDs,
// the persistent workflow id files and the source-platform text. Also the two waits of the senders
// (the request time-out and the pause before a second attempt), which tests shorten.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace KivoUtils::AnalyticsUtils {

// Which workflow id file: 0 "temp_dez_wid", 1 "temp_ins_dez_wid".
using WorkflowIdType = int32_t;

// "Mac-x86:64" on an Intel-type processor; "Mac-ARM-x86:64" when the architecture service reports
// ARM and the process is 64-bit; "NA" otherwise.
std::string GetSourcePlatform();

}  // namespace KivoUtils::AnalyticsUtils

namespace AnalyticsFramework {

// The current local time as "2021-03-04T05:06:07.089+05:30".
void getCurrentTimeStr(std::string& out);
// The same for a given moment (local time zone of the process).
std::string formatTimeStr(std::chrono::system_clock::time_point when);

// A new GUID, lower-case, 36 characters, no braces.
bool getGUIDString(std::string& out);
// Bounded copy: at most size - 1 characters, always terminated (size > 0). False for a null
// pointer; otherwise true when the source is not empty.
bool copyStr(char* destination, int size, const char* source);
// Nothing to do on this platform.
inline void initializeCOM() {}
inline void unInitializeCOM() {}

// The console user's "Application Support/Zubro/Kivo" folder (created when missing) + the id file
// of the type; any other type gives the folder itself. Empty when the folder cannot be made or
// opened: every level below the home folder is opened without following a link.
std::string getWorkflowIDfilePath(KivoUtils::AnalyticsUtils::WorkflowIdType type);
// The stored workflow id (the first 38 characters of the file), or a new "{GUID}" written to the
// file when it is missing, not a regular file, not UTF-8 text or 37 characters or shorter. When the
// folder cannot be opened that way (a link in its chain), nothing is read or written there: the
// process keeps one id of its own per type for the run. Processes read and write the file one at a
// time, under the folder's exclusive lock; one that cannot have it within a short bound leaves the
// file alone and keeps an id of its own the same way.
std::string fetchWorkflowID(KivoUtils::AnalyticsUtils::WorkflowIdType type);

// Longest workflow id file that is read; a larger file is replaced like an unreadable one.
constexpr size_t kMaxWorkflowIdFileBytes = 64 * 1024;

// The text without its first and last character (UTF-8 characters, not bytes): the workflow id
// without its braces. Empty for an empty text or a single character; a text that is not UTF-8
// loses its first and last byte.
std::string withoutFirstAndLastCharacter(const std::string& text);

// ---- Waits of the senders ----
// Seconds of the whole exchange of one request (default 30).
int32_t requestTimeoutSeconds();
void setRequestTimeoutSeconds(int32_t seconds);
// The pause before a second attempt (default: sleep 1 second). Tests install a function that
// records the pause instead; null restores the default.
using PauseFunction = void (*)(std::chrono::milliseconds pause);
void setPauseFunction(PauseFunction pause);
void pauseBeforeRetry();

}  // namespace AnalyticsFramework
