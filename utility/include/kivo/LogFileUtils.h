#pragma once
// Small file, folder and time helpers of the logger. They work on path texts and never log (the
// logger cannot log about itself).
#include <sys/time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kivo {

// ---- Time ----

// The clock of every log time: line times, the 900-second rollover interval, rotated names and the
// dates that pruning keeps. Null restores the system clock. For tests; set it before logging starts.
using LogClockFn = void (*)(struct timeval* now);
void SetLogClock(LogClockFn clock);

// Current time of day (seconds and microseconds) from the log clock.
bool getCurrentTime(struct timeval& now);
// Local date "%Y-%m-%d" of now plus days * 86,400 seconds; false when formatting yields nothing.
bool getOffSetDate(std::string& text, int32_t days);
// Local date and time "%Y-%m-%d %H-%M-%S" of now; false when formatting yields nothing.
bool getDatetime(std::string& text);

// ---- Texts ----

// Formats into buffer with a limit of size - 1 characters. Returns 0 and does nothing without an
// argument list; otherwise what vsnprintf returns.
int getLogMessage(char* buffer, size_t size, const char* format, va_list* args);
std::string getStringFromInt(int32_t value);

// ---- Folders ----

// Home folder of the console user (the user on whose behalf the installer runs, also in an elevated
// copy). False only when it cannot be found.
bool getUserFolder(std::string& folder);
// The user's log folder: getUserFolder + "/Library/Logs", made by makeLogFolderUnder. False when a
// step fails.
bool getTempPath(std::string& folder);
// `folder` = home + "/Library/Logs", followed by "/" and `subfolders` when those are not empty. Every
// missing folder of it is made with mode 0700, walking down from the home folder without following
// links: a link in the chain fails the call and nothing is made through it. Folders that root makes
// on behalf of the console user belong to that user. False when a step fails.
bool makeLogFolderUnder(const std::string& home, const std::string& subfolders, std::string& folder);
// The console user's log folder, found by the console user's name; created the same way.
bool getMarkerLogsPath(std::string& folder);
// Creates a folder with its missing parents, each with mode 0700. True when it exists afterwards as a
// folder (links are not followed).
bool createDirectoryPath(const std::string& path);

// ---- Path texts ----

bool changeFileExtension(std::string& path, const std::string& extension);
bool appendPath(std::string& path, const std::string& component);
bool removeLastPathComponent(std::string& path);
// True when something exists at the path and it is not a folder.
bool fileExistsAtPath(const std::string& path);
// True when a folder exists at the path.
bool folderExitsAtPath(const std::string& path);
// True when the text is a bare file name (no folder part).
bool isFileName(const std::string& text);
// Size of a regular file, taken from the file opened by openRegularForReading; false for a link (at
// the file or at any folder of its path) or anything but a regular file.
bool getFileSize(const std::string& path, int64_t& size);
bool addFileExtension(std::string& path, const std::string& extension);
// The text after the last full stop of the last component; false when there is none.
bool getFileExtension(const std::string& path, std::string& extension);
bool removeFileExtension(std::string& path);
// Empties name, then sets it to the last component of the path; false when there is none.
bool getFilePathBaseName(const std::string& path, std::string& name);
bool utilGetCurrentOSVersion(int32_t& major, int32_t& minor, int32_t& patch);

// ---- Log files ----

// Copies source to destination (created 0600, or truncated). Unless skipCheck is set, a link in place
// of the destination is removed first, and a destination with several hard links or below a linked
// folder is refused; the source is opened as openRegularForReading does, relative to the
// destination's opened folder when both lie in the same one. False when any read or write fails, so a failed copy is never taken for a good one;
// what such a copy wrote is removed again (from the destination's opened folder unless skipCheck).
bool copyContentOfFileToFile(const std::string& source, const std::string& destination, bool skipCheck);
// "<folder>/<stem>.<ext>" -> "<folder>/<stem> <%Y-%m-%d %H-%M-%S>.<ext>" with the current local time.
bool appendTimeStampToFile(std::string& path);

// Opens a folder without following a link at any component of its path (O_NOFOLLOW at every step).
// Returns a descriptor for use with the *at() calls, or -1.
int openFolderNoFollow(const std::string& folder);

// Opens a regular file for reading without following a link at any component of its path and
// without waiting on a FIFO. Returns the descriptor or -1.
int openRegularForReading(const std::string& path);

// Opens (creating with mode 0600 when missing) a log file for appending. A link in place of the file
// is removed and a fresh file made; a linked folder on the way, a file with several hard links or
// anything but a regular file is refused. A file created by root is given to the console user.
// `created` tells whether the file was new. Returns the descriptor or -1.
int openLogFileForAppend(const std::string& path, bool* created);

}  // namespace kivo
