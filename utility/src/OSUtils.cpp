#include "KivoUtils/OSUtils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "KivoUtils/StringUtils.h"
#include "platform/Profile.h"
#include "platform/Settings.h"
#include "platform/SystemFacts.h"

extern char** environ;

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

// The executable's path by the PATH search; empty when there is none.
std::string FindExecutable(const char* name) {
  const char* pathVar = std::getenv("PATH");
  std::string dirs = (pathVar && *pathVar) ? pathVar : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return {};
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

// A session bus to call: its address is given, or the user's bus socket is there.
bool SessionBusPresent() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::vector<char*> Pointers(std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs `first` and, unless it ends with status 0 within kShowItemsLimitMilliseconds, `fallback`
// (either may be empty: it is skipped). Both run detached from this process (a grandchild in a
// session of its own, standard streams on /dev/null, none of the installer's other open files); the
// intermediate child is reaped here, so no zombie stays behind. No shell is involved.
void SpawnDetached(std::vector<std::string> first, std::vector<std::string> fallback) {
  if (first.empty() && fallback.empty()) return;
  // Everything the children need is made before fork: they call async-signal-safe functions only.
  const std::vector<char*> firstArgv = Pointers(first);
  const std::vector<char*> fallbackArgv = Pointers(fallback);

  pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();
      int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (devnull >= 0) {
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
      }
      ::close_range(3, ~0U, 0);
      if (!first.empty()) {
        pid_t call = ::fork();
        if (call == 0) {
          ::execve(firstArgv[0], firstArgv.data(), environ);
          ::_exit(127);
        }
        int status = 1;
        if (call > 0) {
          const struct timespec step {0, 20 * 1000 * 1000};
          bool ended = false;
          for (int waited = 0; waited < kShowItemsLimitMilliseconds && !ended; waited += 20) {
            const pid_t r = ::waitpid(call, &status, WNOHANG);
            if (r == call) ended = true;
            else if (r < 0 && errno != EINTR) break;
            else ::nanosleep(&step, nullptr);
          }
          if (!ended) {
            ::kill(call, SIGKILL);
            while (::waitpid(call, &status, 0) < 0 && errno == EINTR) {
            }
            status = 1;
          }
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ::_exit(0);
      }
      if (!fallback.empty()) ::execve(fallbackArgv[0], fallbackArgv.data(), environ);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// Asks the file manager to show the item (ShowItems with the item's file address and no start-up
// id); when there is no session bus, no file manager answers or the call fails, opens the folder
// that holds the item instead.
void DefaultRevealer(const std::string& fileURL, const std::string& path) {
  std::vector<std::string> showItems;
  const std::string busTool = FindExecutable("dbus-send");
  // The address is percent-encoded: it holds no "," that the tool would split the array at.
  if (!busTool.empty() && SessionBusPresent() && fileURL.find(',') == std::string::npos) {
    showItems = {busTool,
                 "--session",
                 "--print-reply",
                 "--reply-timeout=" + std::to_string(kShowItemsReplyMilliseconds),
                 std::string("--dest=") + kFileManagerService,
                 kFileManagerObject,
                 kShowItemsMethod,
                 "array:string:" + fileURL,
                 "string:"};
  }
  std::vector<std::string> openFolder;
  const std::string opener = FindExecutable("xdg-open");
  if (!opener.empty()) openFolder = {opener, ContainingFolder(path)};
  SpawnDetached(std::move(showItems), std::move(openFolder));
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

}  // namespace KivoUtils
