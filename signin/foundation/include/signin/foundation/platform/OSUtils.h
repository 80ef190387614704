#pragma once
// The sign-in library's platform utilities: thread names, hashed machine and user identifiers, the
// stored-value cipher, OS facts, the user's and the maker's folders, process launch and date parsing.
// Status results: 0 success, 1 failure unless stated.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zubro::vek::internal {

class OSUtils {
 public:
  static constexpr const char* kThreadNamePrefix = "com.zubro.vek-";
  static constexpr const char* kOSName = "MAC";
  static constexpr const char* kWebKitUnknown = "WK-UNKNOWN";
  static constexpr const char* kUnknownMachine = "unknown-machine";
  static constexpr const char* kProcessOutputSeparator = "@KeyChainSeparator@";
  static constexpr const char* kSerialHashFallback =
      "5f0c3a9e7b21d4486e9a0c17b3f25d6e8a4c1b7f9e0d2a6c3b5e8f1a7d4c9b20";
  static constexpr const char* kUserGuidFallback =
      "c83e1f6a2d9b47058e3a6c1f9d2b7e40a5c8f3d16b9e2a7c4f0d8b3e6a1c5f97";
  // The application group whose container holds "licflags".
  static constexpr const char* kAppGroup = "ZUBRO.com.zubro.vekshared";

  // Renames the calling thread ("com.zubro.vek-" + name + "-" + handle, cut to the platform's 15
  // characters) and returns its previous name.
  static std::string SetThreadName(const std::string& name);
  static void RestoreThreadName(const std::string& name);

  static int GetMachineSerialHash(std::string& out);
  static int GetOSUserGuid(std::string& out);
  static int EncryptData(const std::string& input, const std::string& key, std::string& out);
  static int DecryptData(const std::string& input, const std::string& key, std::string& out);
  static int GetOSName(std::string& out);
  static int GetOSVersionNumbers(long& major, long& minor, long& patch);
  static int GetOSVersion(std::string& out);
  static int GetWebKitVersion(std::string& out);
  static int GenerateUuid(std::string& out);
  static int GetMachineName(std::string& out);
  static int IsVDI(bool& out);
  static int GetSyncAuthPreference(bool& out);
  static bool GetConsoleUserHomeFolderPath(std::string& out);
  static int ChangeOwnerToConsoleUser(const std::string& path);
  // mkdir of one folder in the user's home (an existing folder is accepted, a link is not); made by
  // root, it is given to the console user. Below the home folder the folder is reached from there
  // without following a link at any level (as platform/UserFolders.h walks it).
  static bool MakeUserFolder(const std::string& path, unsigned int mode);

  static int GetUserLogsFolderPath(std::string& out);
  static int GetLogFolderPath(std::string& out);
  // The same folders, walked from the home folder without following links, and kept open: `fd` is
  // the folder's descriptor (the caller closes it), or -1 when the walk failed. Every later open,
  // copy or removal in the folder goes relative to it, so a folder swapped for a link afterwards
  // does not move the work elsewhere. The status is that of the Get...Path calls above.
  static int OpenUserLogsFolder(std::string& out, int& fd);
  static int OpenLogFolder(std::string& out, int& fd);
  static int GetUserDataFolderPath(std::string& out);
  static int GetUserAppSupportFolderPath(std::string& out);
  static int GetCommonAppSupportFolderPath(std::string& out);
  static int GetTempFolderPath(std::string& out);
  static int GetSandboxedFolderPath(std::string& out);
  static int GetNotificationFilePath(std::string& out);

  static int CheckFileExists(const std::string& path);
  static int CheckDirectoryExists(const std::string& path);
  static int CreateDirectoryRecursive(const std::string& path);

  // Starts the executable with the arguments (no shell). With capture: waits for it, reading
  // standard output and standard error while it runs; exitCode is the number that begins the output,
  // or the one before "@KeyChainSeparator@", whose following text goes to `text`. An output that
  // does not begin with a number that fits an int (other than one that is empty) returns 1 with
  // exitCode and text unchanged. Without capture: started in its own folder with its output
  // discarded, not waited for.
  static int CreateNewProcess(const std::string& executable, const std::vector<std::string>& arguments,
                              int& exitCode, std::string& text, bool capture);
  struct ProcessOptions {
    // With capture: the most the process may write to standard output or to standard error (0: no
    // limit); beyond it the process is killed and the launch fails.
    size_t maxOutput = 0;
    // Descriptors (close-on-exec in this process) that the child receives under the same numbers.
    std::vector<int> inheritedFds;
    // Without capture: called on a background thread once the child has ended.
    std::function<void()> afterExit;
  };
  static int CreateNewProcess(const std::string& executable, const std::vector<std::string>& arguments,
                              int& exitCode, std::string& text, bool capture, const ProcessOptions& options);
  static int ParseKeychainDate(const std::string& text,
                               std::chrono::system_clock::time_point& out);

  // The file whose first line is the machine's serial number: KIVO_MACHINE_ID_FILE, else
  // "/etc/machine-id". Tests may set another one (empty: back to the default).
  static void SetMachineIdFileForTesting(const std::string& path);
  static void ResetWebKitVersionCacheForTesting();
};

}  // namespace zubro::vek::internal
