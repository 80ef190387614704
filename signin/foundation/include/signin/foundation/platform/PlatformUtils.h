#pragma once
// The process environment, the "/tmp/" override files and time stamps of the sign-in library.
#include <sys/time.h>

#include <string>

namespace zubro::vek::internal {

class PlatformUtils {
 public:
  static bool GetEnvironmentVariable(const std::string& name, std::string& out);
  // First line of "/tmp/" + name without its line feed. The file counts only when it is a regular
  // file (not a link) owned by this user or by root: any local user can write to "/tmp/".
  static bool ReadTmpFileFirstLine(const std::string& name, std::string& out);
  static int GetTimeOfDay(timeval& out);
  // Local time "%Y-%m-%d %H-%M-%S" followed by "-" and three digits of milliseconds.
  static bool GetTimestampForFileName(std::string& out);

  // For tests: the folder that stands for "/tmp/" (empty: the real one).
  static void SetTmpFolderForTesting(const std::string& folder);
};

}  // namespace zubro::vek::internal
