#pragma once
// Real Linux facts about the machine and the user: the processor, the machine name, the user's locale
// and preferred languages, and the mounted volumes.
//
// Each fact has a pure form (text or environment in, fact out) and a live form that reads the system.
// Tests fix the live forms with SetSystemFactsOverride (or ScopedSystemFactsOverride), so that nothing
// depends on the machine the tests run on.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

// ---- Processor ----

// Longest processor name kept; longer names are cut.
constexpr size_t kMaxCpuNameLength = 1000;

struct CpuFacts {
  std::string name;                    // empty when unknown
  std::optional<int32_t> coreCount;    // physical cores
  std::optional<double> frequencyHz;   // clock rate of the first processor
};

// Reads the text of /proc/cpuinfo. Name: the first "model name", else "Hardware", else "cpu model",
// else "uarch" value. Cores: the number of distinct ("physical id", "core id") pairs; without them the
// first "cpu cores" value; without that the number of "processor" entries. Frequency: the first
// "cpu MHz" value. Facts that the text does not hold stay empty.
CpuFacts ParseCpuInfo(std::string_view cpuInfoText);

// The facts of this machine (/proc/cpuinfo; an unreadable file gives no facts).
CpuFacts GetCpuFacts();

// The machine name of the system identification (uname), such as "x86_64"; nothing when uname fails.
std::optional<std::string> GetMachineName();

// ---- Locale and preferred languages ----

struct LocaleFacts {
  // The user's locale as language and region joined by "_" (for example "en_GB"); nothing when the
  // environment names none (unset, empty, "C" or "POSIX").
  std::optional<std::string> locale;
  // The user's languages, best first, as language tags ("en-GB", "fr", "sr-Latn-RS").
  std::vector<std::string> preferredLanguages;
};

using Environment = std::map<std::string, std::string>;

// A POSIX locale name ("fr_FR.UTF-8@euro") as a language tag ("fr-FR"). The code set is dropped; the
// modifiers "latin" and "cyrillic" become the scripts Latn and Cyrl, others are dropped. Nothing for
// "C", "POSIX" (with or without code set), empty names and names whose language is not 2 to 8 ASCII
// letters or whose region is not ASCII letters and digits.
std::optional<std::string> PosixLocaleToLanguageTag(std::string_view posixName);

// The facts from an environment. The locale is the first of LC_ALL, LC_MESSAGES and LANG that is set
// and not empty, as language "_" region (a locale naming none, such as "C", gives nothing). The
// preferred languages are the usable entries of LANGUAGE (a ":"-separated list) in order; when LANGUAGE
// gives none, the locale alone.
LocaleFacts LocaleFactsFromEnvironment(const Environment& environment);

// The facts of this process's environment.
LocaleFacts GetLocaleFacts();

// ---- Mounted volumes ----

struct MountedVolume {
  int64_t mountId = 0;
  int64_t parentId = 0;
  uint32_t deviceMajor = 0;
  uint32_t deviceMinor = 0;
  std::string root;            // the folder of the file system mounted here
  std::string mountPoint;
  std::string mountOptions;
  std::string fileSystemType;  // "ext4", "vfat", ...
  std::string source;          // device or source name
  std::string superOptions;
};

// Reads the text of /proc/self/mountinfo, in its order (later mounts over the same folder come later).
// Octal escapes ("\040" for a blank) are decoded. Lines that do not have the documented shape are
// skipped.
std::vector<MountedVolume> ParseMountInfo(std::string_view mountInfoText);

// The volumes mounted in this process's view (empty when /proc/self/mountinfo cannot be read).
std::vector<MountedVolume> GetMountedVolumes();

// The volume whose mount point holds the absolute path, compared by path components without looking at
// the file system (resolve links first where that matters). When several mounts hold it, the one with
// the longest mount point, and of those the last mounted, wins. Null when none does (relative paths).
const MountedVolume* FindVolumeContaining(const std::vector<MountedVolume>& volumes,
                                          std::string_view absolutePath);

// ---- Test overrides ----

// What the live forms read instead of the system. Each fact that is set replaces its source.
struct SystemFactsOverride {
  std::optional<std::string> cpuInfoText;
  // Inner nothing: uname fails.
  std::optional<std::optional<std::string>> machineName;
  std::optional<Environment> environment;
  std::optional<std::string> mountInfoText;
};

// Replaces the process-wide override (an empty override reads the system again).
void SetSystemFactsOverride(const SystemFactsOverride& override);
SystemFactsOverride GetSystemFactsOverride();

// Sets an override for its lifetime and restores the previous one after.
class ScopedSystemFactsOverride {
 public:
  explicit ScopedSystemFactsOverride(const SystemFactsOverride& override)
      : previous_(GetSystemFactsOverride()) {
    SetSystemFactsOverride(override);
  }
  ~ScopedSystemFactsOverride() { SetSystemFactsOverride(previous_); }
  ScopedSystemFactsOverride(const ScopedSystemFactsOverride&) = delete;
  ScopedSystemFactsOverride& operator=(const ScopedSystemFactsOverride&) = delete;

 private:
  SystemFactsOverride previous_;
};

}  // namespace kivo::platform
