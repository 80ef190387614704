#pragma once
// Facts about the machine: the processor (HardwareUtils::CPUUtils) and the operating system
// (OSUtils): version, name, bitness, architecture, and revealing a file in the file manager.
//
// The version and whether the process runs translated on an ARM machine come from the platform
// profile; the processor and the machine name are the real Linux facts.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace KivoUtils {

namespace HardwareUtils {

class CPUUtils {
 public:
  // Adds the details it can read: "name" (processor name), "numberOfCores" (physical cores, decimal)
  // and "frequencyInGHz" (as "%.2lf"). An existing entry is overwritten; a detail that cannot be read
  // adds nothing. The logger is not used. Always true.
  static bool GetCPUDetails(std::map<std::string, std::string>& details, void* logger = nullptr);
};

}  // namespace HardwareUtils

class OSUtils {
 public:
  struct OSVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
  };

  // The value is the number of bits.
  enum OSBitness : int32_t {
    OS_BITNESS_32 = 32,
    OS_BITNESS_64 = 64,
  };

  enum OSArchitecture : int32_t {
    OS_ARCHITECTURE_X86_64 = 1,            // a native x86-64 process
    OS_ARCHITECTURE_ARM64_TRANSLATED = 2,  // an x86-64 process translated on an ARM64 machine
  };

  // The running system's version. Always true.
  static bool GetCurrentOSVersion(OSVersion& version);
  // "Mac OS " followed by the version as major.minor.patch. Always true.
  static bool GetCurrentOSName(const OSVersion& version, std::string& name);
  // major "." minor "." patch in decimal. Always true.
  static bool GetOSVersionStringFromOSVersion(const OSVersion& version, std::string& text);
  // Splits at "." (empty pieces are skipped); the first three pieces give major, minor and patch by
  // their leading digits (0 without any); missing pieces give 0. Always true.
  static bool GetOSVersionFromOSVersionString(const std::string& text, OSVersion& version);
  // -1 when a is older than b, 1 when newer, 0 when equal (major, then minor, then patch).
  static int32_t CompareOSVersion(const OSVersion& a, const OSVersion& b);
  // 32 when the machine name is exactly "i386", else 64. False, with the value unchanged, when the
  // machine name cannot be read.
  static bool GetCurrentOSBitness(OSBitness& bitness);
  // 2 when the process runs translated on an ARM64 machine, else 1. Always true.
  static bool GetCurrentOSArchitecture(OSArchitecture& architecture);

  // Shows the item in the file manager: its folder opened with the item selected. The path is made
  // into a file address first (a relative path against the current folder); false only when that is
  // impossible (empty path, or no current folder). Whether the file manager shows it is not reported.
  static bool OpenFileInFinder(const std::string& path);

  // What OpenFileInFinder calls with the file address ("file:///...", percent-encoded) and the
  // absolute path. The default asks the desktop's file manager over the session bus
  // (org.freedesktop.FileManager1.ShowItems, through /usr/bin/dbus-send) and, when no session bus
  // is there, nothing answers or the call fails, starts /usr/bin/xdg-open on the containing folder;
  // detached, without a shell, never waited for. Both tools are taken from these fixed paths (never
  // through PATH), run only as trusted files and, when root works for another user, as that user
  // (ProcessUtils::RunDetachedInTurn). Tests replace it; an empty function restores the default.
  using FileRevealer = std::function<void(const std::string& fileURL, const std::string& path)>;
  static void SetFileRevealer(FileRevealer revealer);
  // Tests name the programs that stand in for the bus tool and the opener; an empty path restores
  // the fixed one.
  static void SetRevealToolsForTesting(const std::string& busTool, const std::string& opener);
};

}  // namespace KivoUtils
