#include "KivoUtils/OSUtils.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <vector>

#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/StringUtils.h"
#include "platform/Profile.h"
#include "platform/Settings.h"
#include "platform/SystemFacts.h"

namespace KivoUtils {
namespace {

std::mutex gRevealerMutex;
OSUtils::FileRevealer gRevealer;

// "file://" and the path with every byte outside the unreserved set and "/" percent-encoded.
std::string FileURLForPath(const std::string& absolutePath) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : absolutePath) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0x0F]);
    }
  }
  return url;
}

// The folder that holds the item (the item's parent; "/" for "/" and for items directly below it).
std::string ContainingFolder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The desktop's file manager interface on the session bus: ShowItems opens the folder of each
// item with the item selected.
constexpr const char* kFileManagerService = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerObject = "/org/freedesktop/FileManager1";
constexpr const char* kShowItemsMethod = "org.freedesktop.FileManager1.ShowItems";
// How long the file manager may take to answer (the bus may have to start it first), and how long
// the call may take in all before the folder is opened instead.
constexpr int kShowItemsReplyMilliseconds = 10000;
constexpr int kShowItemsLimitMilliseconds = kShowItemsReplyMilliseconds + 5000;

// The tools that reveal an item: at fixed paths, never looked up through PATH (a root process would
// run whatever a folder early in PATH holds).
constexpr const char* kBusTool = "/usr/bin/dbus-send";
constexpr const char* kOpenerTool = "/usr/bin/xdg-open";
std::mutex gToolsMutex;
std::string gBusTool = kBusTool;        // what tests name in its place, else kBusTool
std::string gOpenerTool = kOpenerTool;  // what tests name in its place, else kOpenerTool

// Asks the file manager to show the item (ShowItems with the item's file address and no start-up
// id); when there is no session bus, no file manager answers or the call fails, opens the folder
// that holds the item instead. Both tools run detached, only as trusted files and, for root working
// for another user, as that user (ProcessUtils::RunDetachedInTurn).
void DefaultRevealer(const std::string& fileURL, const std::string& path) {
  std::string busTool, opener;
  {
    std::lock_guard<std::mutex> lock(gToolsMutex);
    busTool = gBusTool;
    opener = gOpenerTool;
  }
  std::vector<ProcessUtils::DetachedProgram> programs;
  // The address is percent-encoded: it holds no "," that the tool would split the array at.
  if (fileURL.find(',') == std::string::npos) {
    programs.push_back({{busTool, "--session", "--print-reply",
                         "--reply-timeout=" + std::to_string(kShowItemsReplyMilliseconds),
                         std::string("--dest=") + kFileManagerService, kFileManagerObject, kShowItemsMethod,
                         "array:string:" + fileURL, "string:"},
                        true});
  }
  programs.push_back({{opener, ContainingFolder(path)}, false});
  ProcessUtils::RunDetachedInTurn(programs, std::chrono::milliseconds(kShowItemsLimitMilliseconds));
}

}  // namespace

namespace HardwareUtils {

bool CPUUtils::GetCPUDetails(std::map<std::string, std::string>& details, void* /*logger*/) {
  kivo::platform::CpuFacts facts = kivo::platform::GetCpuFacts();
  if (!facts.name.empty()) details["name"] = facts.name;
  if (facts.coreCount) details["numberOfCores"] = std::to_string(*facts.coreCount);
  if (facts.frequencyHz) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2lf", *facts.frequencyHz / 1000000000.0);
    details["frequencyInGHz"] = text;
  }
  return true;
}

}  // namespace HardwareUtils

bool OSUtils::GetCurrentOSVersion(OSVersion& version) {
  GetOSVersionFromOSVersionString(kivo::platform::GetPlatformProfile().osVersion, version);
  return true;
}

bool OSUtils::GetCurrentOSName(const OSVersion& version, std::string& name) {
  char text[96];
  std::snprintf(text, sizeof text, "Mac OS %" PRId64 ".%" PRId64 ".%" PRId64, version.major, version.minor,
                version.patch);
  name = text;
  return true;
}

bool OSUtils::GetOSVersionStringFromOSVersion(const OSVersion& version, std::string& text) {
  text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch);
  return true;
}

bool OSUtils::GetOSVersionFromOSVersionString(const std::string& text, OSVersion& version) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size() && pieces.size() < 3) {
    size_t end = text.find('.', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  version.major = pieces.size() > 0 ? StringUtils::UTF8ToLong(pieces[0]) : 0;
  version.minor = pieces.size() > 1 ? StringUtils::UTF8ToLong(pieces[1]) : 0;
  version.patch = pieces.size() > 2 ? StringUtils::UTF8ToLong(pieces[2]) : 0;
  return true;
}

int32_t OSUtils::CompareOSVersion(const OSVersion& a, const OSVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return 0;
}

bool OSUtils::GetCurrentOSBitness(OSBitness& bitness) {
  auto machine = kivo::platform::GetMachineName();
  if (!machine) return false;
  bitness = *machine == "i386" ? OS_BITNESS_32 : OS_BITNESS_64;
  return true;
}

bool OSUtils::GetCurrentOSArchitecture(OSArchitecture& architecture) {
  architecture = kivo::platform::GetPlatformProfile().runningTranslated ? OS_ARCHITECTURE_ARM64_TRANSLATED
                                                                        : OS_ARCHITECTURE_X86_64;
  return true;
}

bool OSUtils::OpenFileInFinder(const std::string& path) {
  if (path.empty()) return false;
  std::string absolute = path;
  if (absolute.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    std::string base = cwd;
    if (base.empty() || base.back() != '/') base.push_back('/');
    absolute = base + absolute;
  }
  absolute = kivo::platform::MapSystemPath(absolute);
  FileRevealer revealer;
  {
    std::lock_guard<std::mutex> lock(gRevealerMutex);
    revealer = gRevealer;
  }
  if (!revealer) revealer = DefaultRevealer;
  revealer(FileURLForPath(absolute), absolute);
  return true;
}

void OSUtils::SetFileRevealer(FileRevealer revealer) {
  std::lock_guard<std::mutex> lock(gRevealerMutex);
  gRevealer = std::move(revealer);
}

void OSUtils::SetRevealToolsForTesting(const std::string& busTool, const std::string& opener) {
  std::lock_guard<std::mutex> lock(gToolsMutex);
  gBusTool = busTool.empty() ? kBusTool : busTool;
  gOpenerTool = opener.empty() ? kOpenerTool : opener;
}

}  // namespace KivoUtils
