#pragma once
// The one line a failed front run writes on standard error, silent or with its page (after the
// exit-code line on standard output, which stays as it is): why the run failed, in the words the
// page shows for the error (the installer's own dictionary), which start-up check failed where one
// did, and where the installer log is:
//
//   "<title>: <message> [<detail>] Installer log: <path>"
//
// When the run knows what caused the error (which file could not be used, and why), that sentence
// follows: "<title>: <message> [<detail>] <cause>. Installer log: <path>". A cause that makes the
// error's words beside the point (a missing library, which quitting and opening again does not
// bring back) leads the line instead.
//
// Every part of the line, the log's label and the joining of title and message included, is in the
// words of the run's language (the dictionary the page uses); English words stand only where no
// dictionary holds a text.
//
// The silent view mediator records the alert of each error message it answers; the page mediator
// records why its window cannot be shown; a start-up check's alert is recorded by the alert itself
// and the check adds its detail; main writes the line when the process ends. A run that ends with 0,
// or that is not a front run (the helper copy, or a process whose relaunched copy did the run),
// writes nothing.
#include <cstdint>
#include <string>
#include <vector>

namespace silent_failure {

// A silent front run: the line is written when it fails. Off by default.
void setSilentRun(bool silent);
bool isSilentRun();
// A front run with the page: the line is written when it fails as well. Off by default.
void setPageRun(bool page);
// Where this run's installer log is.
void setInstallerLogPath(const std::string& path);
// The caller's standard error, kept by main while the process's own goes to /dev/null (-1: none). A
// copy of the installer relaunched from a temporary folder gets it as its standard error, so that it
// can tell the caller why it failed.
void setCallerStandardError(int fd);
int callerStandardError();
// The dictionary the page would use ("en_US", "fr_FR", ...); en_US when empty or not found.
void setLocale(const std::string& locale);

// The error's words as they stand (an alert of a start-up check). A later record replaces an
// earlier one, and its detail.
void recordText(const std::string& text);
// What the recorded error's words leave out, after them on the line: which start-up check failed
// and what to do about it. Replaced by the next record of words.
void recordDetail(const std::string& detail);
// The same, for a check that found a reason of its own which the error's words do not give (a
// program outside a bundle, a code-signing tool that is refused): it leads the line, before them.
void recordDetailFirst(const std::string& detail);
// The error's words as the page would show them: the dictionary's texts of the title and message
// keys, the parameter in place of "{0}" (or after the message when appendParam is set).
void recordKeys(const std::string& titleKey, const std::string& messageKey, const std::string& param,
                bool appendParam);
// What caused the failure, in plain words ("The installer's lock file <path> cannot be used: ...").
// It follows the error's words in the line, whatever words a later record gives; a later cause
// replaces an earlier one.
void recordCause(const std::string& text);
// The same, in the words of a dictionary key whose "{n}" slots take `values` (as the page fills
// them), in the chosen locale (read again when the locale changes); `fallback` when no dictionary
// holds the key. With `leads` the cause comes first on the line, before the error's words.
void recordCauseKey(const std::string& key, const std::vector<std::string>& values, const std::string& fallback,
                    bool leads = false);
// The cause recorded last, for the alert that the error it caused shows: its words as the line gives
// them now, and whether it leads. Each recorded cause is given once; false when there is none to give.
bool takeCause(std::string& words, bool& leads);
// A run with the page that ended on a failure its person was shown (an error alert they quit from):
// its line is written although the run ends with 0, as every page run the person closes does.
void setPageRunFailed();
// recordText and recordDetail/recordDetailFirst (`leads`) in the words of a dictionary key, as
// recordCauseKey takes them.
void recordTextKey(const std::string& key, const std::vector<std::string>& values, const std::string& fallback);
void recordDetailKey(const std::string& key, const std::vector<std::string>& values, const std::string& fallback,
                     bool leads);

// The words of a dictionary key as the line gives them, now: the chosen locale's text (en_US's where
// it has none) without markup, its "{n}" slots filled with `values` (plain text, kept as it stands
// but for control characters), on one line; `fallback` when no dictionary holds the key.
std::string words(const std::string& key, const std::vector<std::string>& values, const std::string& fallback);

// Dictionary keys of the causes the line names (every dictionary holds them).
inline constexpr const char* kCauseLockHolderKey = "InstallerLockHeldBy";      // {0} pid, {1} program, {2} user
inline constexpr const char* kCauseEngineMissingKey = "InstallEngineMissing";  // {0} the library's path
inline constexpr const char* kCauseDiskShortfallKey = "DiskSpaceShortfall";    // {0} megabytes
// Dictionary keys of the line's own words.
inline constexpr const char* kLogLabelKey = "InstallerLogLabel";          // before the log's path
inline constexpr const char* kTitledWordsKey = "ErrorTitleAndMessage";    // {0} title, {1} message
inline constexpr const char* kIgnoredOptionKey = "IgnoredOption";         // {0} the option as given
inline constexpr const char* kIgnoredArgumentKey = "IgnoredArgument";     // {0} the argument's position
// Every dictionary key the line's words come from, these and those its callers name (the words of a
// window that cannot be shown, of a start-up check, of an interrupted run): every dictionary holds
// them.
inline constexpr const char* kLineKeys[] = {
    kLogLabelKey, kTitledWordsKey, kIgnoredOptionKey, kIgnoredArgumentKey, "WindowCannotBeShown", "WindowNoDisplay",
    "WindowBrowserNoAccount", "WindowBrowserProfile", "WindowBrowserNoProcess", "WindowBrowserNotStarted",
    "WindowBrowserCannotRun", "WindowBrowserMissing", "SystemErrorNoSuchFile", "SystemErrorPermissionDenied",
    "WindowBrowserEndedWithStatus", "WindowBrowserEndedBySignal", "WindowBrowserClosedPipe",
    "WindowBrowserNoAnswer", "WindowBrowserStoppedAnswering", "WindowPageServerNotStarted",
    "WindowPageServerCannotServe", "WindowPageFilesNotPrepared", "WindowBrowserEndedEarly", "WindowPageNotReady",
    "WindowNotOpened", "RunInterrupted", "UpdateInterrupted", "UninstallInterrupted", "StartupErrorDamagedBundle",
    "StartupErrorUserServedBundle", "StartupErrorNoSpace", "StartupErrorOldOS", "StartupErrorCaseSensitive",
    "StartupErrorDriverMissing", "StartupErrorDamagedMetadata", "StartupErrorNoSapCode", "StartupErrorNoVersion",
    "StartupErrorNoPlatform", "StartupErrorNotInstalled", "StartupErrorDriverMissingSilent",
    "StartupErrorNoSapCodeSilent", "StartupErrorNoVersionSilent", "StartupErrorNoPlatformSilent",
    "StartupErrorNotInstalledSilent", "StartupCheckSignature", "StartupCheckNotInBundle", "StartupCheckToolRefused",
    "StartupCheckFailed", "InstallerLockFileUnusable", kCauseLockHolderKey, kCauseEngineMissingKey,
    kCauseDiskShortfallKey, "InitErrorGeneric"};

// Forgets what was recorded (tests).
void reset();

// The message text of a dictionary key in the installer's dictionary (Contents/Resources/Dictionary
// of the installer bundle), the chosen locale first, then en_US; empty when no dictionary holds it.
std::string dictionaryMessage(const std::string& key);
// The dictionary folder read (tests point it elsewhere); empty: the installer bundle's.
void setDictionaryFolder(const std::string& folder);

// The line for a run that ended with `exitCode`, without its line feed: empty for 0 (unless a page run
// failed, setPageRunFailed) or when the run is neither a silent nor a page front run. Without a
// recorded error, the dictionary's generic error text (or a plain English sentence with the code when
// the dictionary has none).
std::string lineFor(int32_t exitCode);
// Writes lineFor(exitCode) and a line feed to the descriptor, once per process; false when there was
// nothing to write.
bool writeLine(int fd, int32_t exitCode);

// The line that names an option the installer does not know, and so ignores, in the run's language:
// "ignored option: --name".
std::string ignoredOptionLine(const std::string& name, const std::string& value);
// The line that names an argument that is no option ("--name=value"), and so is ignored, by its
// position in the argument vector (the program path is 0), never by its text: "argument 3 was ignored".
std::string ignoredArgumentLine(int32_t position);
// The option as standard error and the log name it, by the one rule of what an option may show
// (CommandLineParser::ValueMayBeShown): "--name=value" for an option the installer reads that is no
// credential, else "--name" alone; what stays passes through the logs' masking of secrets, and
// control characters of every kind (bidirectional ones, bytes that are not UTF-8) are escaped.
std::string shownOption(const std::string& name, const std::string& value);
// Writes `text` and a line feed to the descriptor; false when it was not written whole.
bool writeText(int fd, const std::string& text);

}  // namespace silent_failure
