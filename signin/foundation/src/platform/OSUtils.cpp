/*
 * Answers questions about the machine, the console user and the standard folders, and starts
 * helper programs, turning their captured output into a status and a text. Functions returning int
 * use 0 for success, and results go into reference arguments. Folders in the user's home are
 * reached from the home folder level by level; the Open functions hand out a descriptor, and the
 * matching path functions wrap them and close it. The machine id override and the cached WebKit
 * version are shared by the whole process under one mutex.
 */
#include "signin/foundation/platform/OSUtils.h"

// This has to come before the Crypto++ header, which declares the name CryptoPP::Weak used in Rc4
// only when it is defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/arc4.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <libgen.h>

#include "platform/ConsoleUser.h"
#include "platform/Profile.h"
#include "platform/ProgramStart.h"
#include "platform/Settings.h"
#include "platform/StandardFolders.h"
#include "platform/TrustedFile.h"
#include "platform/UserFolders.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/foundation/storage/HashGenerator.h"

extern char** environ;

namespace zubro::vek::internal {

namespace {

constexpr const char* kTag = "OSUtils";
// The platform keeps thread names to 15 characters.
constexpr size_t kThreadNameLimit = 15;

// The mutex and the two strings below are allocated once and never freed, so they stay usable for
// threads still running while the process exits. The strings may be touched only with this lock
// held.
std::mutex& StateLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::string& MachineIdFile() {
  static std::string* path = new std::string;
  return *path;
}
std::string& WebKitCache() {
  static std::string* cache = new std::string;
  return *cache;
}

// Without a console user, or with one whose home is unknown, the process's own home stands in. The
// result can still be empty, which GetConsoleUserHomeFolderPath reports as failure.
std::string ConsoleUserHome() {
  if (auto user = kivo::platform::GetConsoleUser(); user && !user->home.empty()) return user->home;
  return kivo::platform::CurrentHomeFolder();
}

// A folder that root has just made in the user's home belongs to the console user.
void GiveNewFolderToConsoleUser(const std::string& path) {
  // Only root makes folders that end up with the wrong owner; for any other user the new folder
  // already belongs to this process's user.
  if (::geteuid() != 0) return;
  auto user = kivo::platform::GetConsoleUser();
  if (!user || user->uid == 0) return;
  // The owner is changed through a descriptor of a real folder, so a link put in its place is not
  // followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (::fchown(fd, user->uid, user->gid) != 0) {
    // Left to root; the folder still works for this process.
  }
  ::close(fd);
}

// The status at the start of a helper's answer: white space, an optional sign and decimal digits
// that fit an int; what follows them does not matter. An answer of nothing (or white space only)
// before which no separator stands reads as 0: the helper wrote nothing. False for anything else.
bool ReadLeadingStatus(const std::string& text, bool beforeSeparator, int& status) {
  // For example " -12 ok" skips the blank, takes the sign, reads 12 and stops at the next blank,
  // giving -12; "+" and "ok" have no digits and are refused.
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at == text.size()) {
    status = 0;
    return !beforeSeparator;
  }
  bool negative = false;
  if (text[at] == '+' || text[at] == '-') negative = text[at++] == '-';
  const size_t digits = at;
  long long value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    // One more than INT_MAX is let through because it is the magnitude of INT_MIN; the range check
    // below accepts it only with a minus. Leaving at the first larger value also keeps a long run
    // of digits from overflowing.
    if (value > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (at == digits) return false;
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return false;
  status = static_cast<int>(value);
  return true;
}

// mkdir that accepts an existing folder (but not a link or a file in its place).
bool MakeFolder(const std::string& path, mode_t mode) {
  // A folder in the console user's home is reached from the home folder without following a link
  // at any level, so no folder above it can lead the mkdir elsewhere.
  std::string home = ConsoleUserHome();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The character after the prefix must be a slash, or a sibling would match: with the home
  // "/home/u1", the path "/home/u12/x" has a "2" there. The home folder itself is not longer than
  // the prefix and takes the plain mkdir below.
  if (home.size() > 1 && home[0] == '/' && path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
      path[home.size()] == '/') {
    return kivo::platform::MakeUserFolderPath(home, path, mode);
  }
  // Only the last level is made here, so the parent must exist, and the umask narrows the mode.
  if (::mkdir(path.c_str(), mode) == 0) {
    GiveNewFolderToConsoleUser(path);
    return true;
  }
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The string value of a key in the top-level dictionary of an XML property list; the node of the
// value (null when absent).
const tinyxml2::XMLElement* PlistValue(const tinyxml2::XMLDocument& doc, const char* key) {
  const tinyxml2::XMLElement* plist = doc.FirstChildElement("plist");
  const tinyxml2::XMLElement* dict = plist ? plist->FirstChildElement("dict") : nullptr;
  if (dict == nullptr) return nullptr;
  // In a property list dictionary keys and values are siblings in turn, so the value is the
  // element after the matching key. Only this level is searched; keys inside a nested dictionary
  // are not found.
  for (const tinyxml2::XMLElement* e = dict->FirstChildElement(); e; e = e->NextSiblingElement()) {
    if (std::strcmp(e->Name(), "key") == 0 && e->GetText() && std::strcmp(e->GetText(), key) == 0) {
      return e->NextSiblingElement();
    }
  }
  return nullptr;
}

bool LoadPlist(const std::string& path, tinyxml2::XMLDocument& doc) {
  std::string text;
  if (!FileSystemUtils::ReadFile(path, text)) return false;
  return doc.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS;
}

// RC4 combines the data with a key stream by exclusive or, so the same call encrypts and decrypts
// and the length stays the same. The result is built apart: on failure out is untouched, and input
// and out may be the same string.
int Rc4(const std::string& input, const std::string& key, std::string& out) {
  if (key.empty()) return 1;
  try {
    CryptoPP::Weak::ARC4 cipher(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    std::string result(input.size(), '\0');
    cipher.ProcessData(reinterpret_cast<unsigned char*>(result.data()),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
    out = std::move(result);
    return 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace

// An empty path ends the override and brings back the normal lookup in GetMachineSerialHash.
void OSUtils::SetMachineIdFileForTesting(const std::string& path) {
  std::lock_guard<std::mutex> guard(StateLock());
  MachineIdFile() = path;
}

void OSUtils::ResetWebKitVersionCacheForTesting() {
  std::lock_guard<std::mutex> guard(StateLock());
  WebKitCache().clear();
}

// Returns the previous name, which the caller hands to RestoreThreadName when its work is done.
std::string OSUtils::SetThreadName(const std::string& name) {
  char previous[65] = {0};
  ::pthread_getname_np(::pthread_self(), previous, sizeof previous);
  std::ostringstream handle;
  handle << reinterpret_cast<const void*>(::pthread_self());
  std::string full = kThreadNamePrefix + (name.empty() ? handle.str() : name + "-" + handle.str());
  // pthread_setname_np refuses a name that is too long instead of cutting it, so it is cut here.
  // The handle stands last and is the first part to be lost.
  if (full.size() > kThreadNameLimit) full.resize(kThreadNameLimit);
  ::pthread_setname_np(::pthread_self(), full.c_str());
  return previous;
}

void OSUtils::RestoreThreadName(const std::string& name) {
  std::string cut = name.substr(0, kThreadNameLimit);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

// The file is chosen in order: the test override, the environment variable if it is not empty,
// then /etc/machine-id. The status is 0 even when the fallback is given, so callers cannot tell
// the two apart by it.
int OSUtils::GetMachineSerialHash(std::string& out) {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    // Copied so that the lock is not held while the file is read.
    path = MachineIdFile();
  }
  if (path.empty()) {
    const char* env = std::getenv("KIVO_MACHINE_ID_FILE");
    path = env && *env ? env : "/etc/machine-id";
  }
  std::string content;
  std::string serial;
  if (FileSystemUtils::ReadFile(path, content)) {
    serial = content.substr(0, content.find('\n'));
    // Dropping trailing blanks and the carriage return gives the same hash whether the line ends
    // in "\n" or "\r\n".
    while (!serial.empty() && (serial.back() == ' ' || serial.back() == '\r' || serial.back() == '\t')) {
      serial.pop_back();
    }
  }
  std::string hash;
  if (serial.empty() || !HashGenerator().GenerateHash(kHashSha256, serial, hash)) {
    out = kSerialHashFallback;
  } else {
    out = hash;
  }
  return 0;
}

// The value is a hash over the user's name followed by the machine's hash, so it changes when
// either does. Without a named console user the fallback is returned as a success.
int OSUtils::GetOSUserGuid(std::string& out) {
  auto user = kivo::platform::GetConsoleUser();
  if (!user || user->name.empty()) {
    out = kUserGuidFallback;
    return 0;
  }
  std::string serialHash;
  GetMachineSerialHash(serialHash);
  std::string hash;
  if (!HashGenerator().GenerateHash(kHashSha256, user->name + serialHash, hash)) return 1;
  out = hash;
  return 0;
}

int OSUtils::EncryptData(const std::string& input, const std::string& key, std::string& out) {
  return Rc4(input, key, out);
}

int OSUtils::DecryptData(const std::string& input, const std::string& key, std::string& out) {
  return Rc4(input, key, out);
}

int OSUtils::GetOSName(std::string& out) {
  out = kOSName;
  return 0;
}

// Up to three numbers are read and missing ones stay 0: "22.04" gives 22, 4 and 0. Parsing ends at
// the first character after a number that is not a point, so "14.2-x" gives 14, 2 and 0. On
// failure the outputs are untouched.
int OSUtils::GetOSVersionNumbers(long& major, long& minor, long& patch) {
  const std::string version = kivo::platform::GetPlatformProfile().osVersion;
  long parts[3] = {0, 0, 0};
  int count = 0;
  const char* p = version.c_str();
  while (count < 3 && *p) {
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    const long value = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || value < 0) return 1;
    parts[count++] = value;
    p = end;
    if (*p == '.') ++p;
    else break;
  }
  if (count == 0) return 1;
  major = parts[0];
  minor = parts[1];
  patch = parts[2];
  return 0;
}

// Rebuilt from the numbers, so the text has three parts and no leading zeros: "22.04" becomes
// "22.4.0".
int OSUtils::GetOSVersion(std::string& out) {
  long major = 0, minor = 0, patch = 0;
  if (GetOSVersionNumbers(major, minor, patch) != 0) return 1;
  char text[96];
  std::snprintf(text, sizeof text, "%ld.%ld.%ld", major, minor, patch);
  out = text;
  return 0;
}

int OSUtils::GetWebKitVersion(std::string& out) {
  // Held over the file read too, so threads asking at the same moment wait and then share one
  // result.
  std::lock_guard<std::mutex> guard(StateLock());
  std::string& cache = WebKitCache();
  if (cache.empty()) {
    tinyxml2::XMLDocument doc;
    const std::string plist =
        kivo::platform::MapSystemPath("/System/Library/Frameworks/WebKit.framework/Resources/Info.plist");
    if (LoadPlist(plist, doc)) {
      // The first key with a non-empty string value wins; the second is consulted only if that one
      // is absent, empty or of another type.
      for (const char* key : {"CFBundleVersion", "CFBundleGetInfoString"}) {
        const tinyxml2::XMLElement* value = PlistValue(doc, key);
        if (value && std::strcmp(value->Name(), "string") == 0 && value->GetText() && *value->GetText()) {
          cache = std::string("WK-") + value->GetText();
          break;
        }
      }
    }
    // The fallback goes into the cache like a version that was found.
    if (cache.empty()) cache = kWebKitUnknown;
  }
  out = cache;
  return 0;
}

int OSUtils::GenerateUuid(std::string& out) {
  unsigned char bytes[16];
  std::ifstream random("/dev/urandom", std::ios::binary);
  // If the device cannot deliver all 16 bytes, every byte is drawn anew from random_device.
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  // The top four bits of byte 6 become the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: 0xAB turns into 0x4B in the first and 0xFF into 0xBF in the second.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  // Room for 32 hex digits, 4 hyphens and the closing zero.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  out = text;
  return 0;
}

int OSUtils::GetMachineName(std::string& out) {
  // Set first, so a caller that ignores the 255 still gets a name to show.
  out = kUnknownMachine;
  char name[256] = {0};
  // gethostname may leave a cut name without a closing zero; the last byte, kept out of its reach,
  // supplies one.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return 255;
  out = name;
  return 0;
}

int OSUtils::IsVDI(bool& out) {
  out = false;
  return 0;
}

// A status of 1 means there is no usable setting, while 0 with false means it was set to false.
// out is false in both cases, so only the status tells them apart.
int OSUtils::GetSyncAuthPreference(bool& out) {
  out = false;
  static constexpr const char* kPreferences = "/Library/Preferences/com.zubro.VekPrefs.plist";
  // Without a home folder of its own the process user's preferences are the machine's, which lie
  // under the system root like every other machine folder.
  const std::string home = kivo::platform::CurrentHomeFolder();
  const std::string path =
      home.empty() || home == "/" ? kivo::platform::MapSystemPath(kPreferences) : home + kPreferences;
  tinyxml2::XMLDocument doc;
  if (!LoadPlist(path, doc)) return 1;
  const tinyxml2::XMLElement* value = PlistValue(doc, "SyncAuth");
  if (value == nullptr) return 1;
  // A boolean in a property list is the name of the element itself and has no text, hence the
  // comparison of names. An integer counts as true unless it is 0.
  if (std::strcmp(value->Name(), "true") == 0) {
    out = true;
  } else if (std::strcmp(value->Name(), "false") == 0) {
    out = false;
  } else if (std::strcmp(value->Name(), "integer") == 0 && value->GetText()) {
    out = std::atol(value->GetText()) != 0;
  } else {
    return 1;
  }
  return 0;
}

bool OSUtils::GetConsoleUserHomeFolderPath(std::string& out) {
  const std::string home = ConsoleUserHome();
  if (home.empty()) return false;
  out = home;
  return true;
}

bool OSUtils::MakeUserFolder(const std::string& path, unsigned int mode) {
  return MakeFolder(path, static_cast<mode_t>(mode));
}

int OSUtils::ChangeOwnerToConsoleUser(const std::string& path) {
  auto user = kivo::platform::GetConsoleUser();
  if (!user) return 1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 1;
  // A group of -1 leaves the group as it is; only the owner changes.
  const int rc = ::fchown(fd, user->uid, static_cast<gid_t>(-1));
  ::close(fd);
  return rc == 0 ? 0 : 1;
}

int OSUtils::GetUserLogsFolderPath(std::string& out) {
  int fd = -1;
  const int status = OpenUserLogsFolder(out, fd);
  if (fd >= 0) ::close(fd);
  return status;
}

int OSUtils::GetLogFolderPath(std::string& out) {
  int fd = -1;
  const int status = OpenLogFolder(out, fd);
  // The close depends on the descriptor, not on the status: OpenLogFolder can fail after it has
  // opened the folder.
  if (fd >= 0) ::close(fd);
  return status;
}

namespace {

// Walks from the console user's home to `relative` without following a link at any level (a user
// can swap a folder of their home for a link at any moment), making what is missing; the folder's
// path and descriptor.
bool OpenHomeFolder(const std::string& home, const std::string& relative, std::string& out, int& fd) {
  fd = kivo::platform::OpenUserFolders(home, relative, 0700);
  if (fd < 0) return false;
  // The root is dropped from the front, or "/" and "Library/Logs" would give "//Library/Logs".
  out = (home == "/" ? std::string() : home) + "/" + relative;
  return true;
}

}  // namespace

// On success the caller owns fd. It starts as -1, so it can be tested after a failure as well.
int OSUtils::OpenUserLogsFolder(std::string& out, int& fd) {
  fd = -1;
  std::string home;
  if (!GetConsoleUserHomeFolderPath(home)) return 1;
  return OpenHomeFolder(home, "Library/Logs", out, fd) ? 0 : 1;
}

// Also fails when there is no console user or the owner cannot be changed; fd is then open already
// and the caller still has to close it.
int OSUtils::OpenLogFolder(std::string& out, int& fd) {
  fd = -1;
  std::string home;
  if (!GetConsoleUserHomeFolderPath(home) || !OpenHomeFolder(home, "Library/Logs/Vek", out, fd)) return 1;
  // The log folder belongs to the console user, also one that root made earlier.
  auto user = kivo::platform::GetConsoleUser();
  if (!user) return 1;
  return ::fchown(fd, user->uid, static_cast<gid_t>(-1)) == 0 ? 0 : 1;
}

// Asking for the path also makes the folder if it is missing. The descriptor serves only that walk
// and is closed at once.
int OSUtils::GetUserDataFolderPath(std::string& out) {
  std::string home, folder;
  int fd = -1;
  if (!GetConsoleUserHomeFolderPath(home) || !OpenHomeFolder(home, "Library/Vek", folder, fd)) return 1;
  ::close(fd);
  out = folder;
  return 0;
}

// Only puts the text together and makes no folder, unlike GetUserDataFolderPath;
// FileLocations::GetSSOCheckFilePaths creates it itself before use.
int OSUtils::GetUserAppSupportFolderPath(std::string& out) {
  std::string home;
  if (!GetConsoleUserHomeFolderPath(home)) return 1;
  out = home + "/Library/Application Support";
  return 0;
}

int OSUtils::GetCommonAppSupportFolderPath(std::string& out) {
  // The closing slash is part of the result: FileLocations appends file and folder names to it
  // directly.
  out = kivo::platform::UnderSystemRoot("/Library/Application Support") + "/Zubro/";
  return 0;
}

int OSUtils::GetTempFolderPath(std::string& out) {
  const char* tmp = std::getenv("TMPDIR");
  out = tmp && *tmp ? tmp : "/tmp/";
  // Callers can append a name directly: "/var/tmp" becomes "/var/tmp/". Whether the folder exists
  // is not checked.
  if (out.back() != '/') out += '/';
  return 0;
}

int OSUtils::GetSandboxedFolderPath(std::string& out) {
  // Both walks go from the home folder without following a link at any level, making what is
  // missing for the console user: a container swapped for a link leads nowhere.
  std::string home, container, flags;
  int fd = -1;
  const std::string group = std::string("Library/Group Containers/") + kAppGroup;
  if (!GetConsoleUserHomeFolderPath(home) || !OpenHomeFolder(home, group, container, fd)) {
    VekLog(kLogError, "GetSandboxedFolderPath", "", "%s: Failed in creating app group folder in mac",
           "GetSandboxedFolderPath");
    return 1;
  }
  ::close(fd);
  if (!OpenHomeFolder(home, group + "/licflags", flags, fd)) {
    VekLog(kLogError, "GetSandboxedFolderPath", "", "%s: Failed in creating licflags folder in mac",
           "GetSandboxedFolderPath");
    return 1;
  }
  ::close(fd);
  // Written only after both walks succeed, so a failure leaves the caller's text alone.
  out = flags;
  return 0;
}

// Makes the folders on the way but not the file itself, so a path that comes back may name a file
// that does not exist.
int OSUtils::GetNotificationFilePath(std::string& out) {
  std::string folder;
  if (GetSandboxedFolderPath(folder) != 0 || folder.empty()) return 1;
  out = folder + "/.zubrolicnotificationV2";
  return 0;
}

// 0 means the file exists, the reverse of the bool it is made from.
int OSUtils::CheckFileExists(const std::string& path) { return FileSystemUtils::FileExists(path) ? 0 : 1; }

int OSUtils::CheckDirectoryExists(const std::string& path) {
  return FileSystemUtils::DirectoryExists(path) ? 0 : 1;
}

int OSUtils::CreateDirectoryRecursive(const std::string& path) {
  if (path.empty()) return 1;
  std::string copy = path;
  // dirname may modify its argument, so it works on a copy; path is still needed whole below.
  std::string parent = ::dirname(copy.data());
  int remembered = 1;
  if (parent != path && !FileSystemUtils::DirectoryExists(parent)) remembered = CreateDirectoryRecursive(parent);
  if (!FileSystemUtils::DirectoryExists(path) && ::mkdir(path.c_str(), 0775) != 0 && remembered != 0) {
    return remembered;
  }
  // The umask narrows the mode given to mkdir: with 022, 0775 becomes 0755. The chmod restores the
  // full mode, and applies it to a folder that already existed too.
  const bool ok = ::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)) == 0 &&
                  ::chmod(path.c_str(), 0775) == 0;
  return ok ? 0 : 1;
}

int OSUtils::CreateNewProcess(const std::string& executable, const std::vector<std::string>& arguments,
                              int& exitCode, std::string& text, bool capture) {
  return CreateNewProcess(executable, arguments, exitCode, text, capture, ProcessOptions{});
}

// With capture the call waits for the program to end and splits its output into exitCode and text;
// exitCode is the number the program printed, not its exit status. Without capture it returns once
// the program has started and leaves both untouched.
int OSUtils::CreateNewProcess(const std::string& executable, const std::vector<std::string>& arguments,
                              int& exitCode, std::string& text, bool capture, const ProcessOptions& options) {
  // Only a trusted file runs (platform/TrustedFile.h), and what runs is the descriptor checked.
  const kivo::platform::TrustedFile program = kivo::platform::OpenTrustedFile(executable);
  if (!program.ok()) {
    VekLog(kLogError, kTag, "", "%s: the program is refused: %s", "CreateNewProcess", program.reason().c_str());
    return 1;
  }
  // The entries point into executable and arguments without copying, so those strings must stay
  // unchanged until the program has been started. The null ends the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The program gets its standard streams and the descriptors it is handed, and nothing else of this
  // process's.
  kivo::platform::ProgramLaunch launch;
  launch.programFd = program.fd();
  launch.argv = argv.data();
  launch.envp = environ;
  launch.handOn = options.inheritedFds;
  // -1 marks an end that was not made, so when the second pipe fails only the ends of the first
  // are closed.
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (capture) {
    // O_CLOEXEC keeps the ends out of programs other threads start meanwhile; a stray copy of a
    // write end would hold the stream open and keep the loop below waiting.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
      for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return 1;
    }
    launch.streams[1] = outPipe[1];
    launch.streams[2] = errPipe[1];
  } else {
    launch.streams[1] = launch.streams[2] = kivo::platform::ProgramLaunch::kNullStream;
    launch.folder = executable;
    FileSystemUtils::RemoveLastPathComponent(launch.folder);
  }
  int startError = 0;
  const pid_t pid = kivo::platform::StartProgram(launch, startError);
  const int rc = pid < 0 ? startError : 0;
  if (!capture) {
    // A program that did not start is reported here, and afterExit is not called for it.
    if (rc != 0) return 1;
    // Reap it in the background so that it leaves no zombie behind.
    std::thread([pid, afterExit = options.afterExit] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // Runs on this detached thread and from its own copy, as the caller and its options may be
      // gone by now.
      if (afterExit) afterExit();
    }).detach();
    return 0;
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The write ends are closed by this point whatever the outcome: while this process held them,
  // the reads below would never see the end of the streams.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return 1;
  }
  // Drain both pipes while the child runs: a child that fills one pipe would otherwise never end.
  std::string output, errors;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool tooMuch = false;
  char buffer[65536];
  while (open > 0 && !tooMuch) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a pipe closed without data reports POLLHUP,
      // and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::string& sink = i == 0 ? output : errors;
        sink.append(buffer, static_cast<size_t>(n));
        // The limit holds for each stream separately, and 0 means none. It is tested after
        // appending, so a string can pass it by up to one buffer.
        if (options.maxOutput != 0 && sink.size() > options.maxOutput) tooMuch = true;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream no longer wakes the loop while the
        // other goes on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  // Must come before the wait, which could otherwise last as long as the program does. The child
  // is not reaped yet, so the number still belongs to it.
  if (tooMuch) ::kill(pid, SIGKILL);
  int status = 0;
  // The wait only clears away the ended child; its exit status is not evaluated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (tooMuch) {
    VekLog(kLogError, kTag, "", "%s: process output exceeds the limit", "CreateNewProcess");
    return 1;
  }

  // Output that is not UTF-8 counts as empty.
  if (!TextUtils::IsValidUtf8(output)) output.clear();
  if (!TextUtils::IsValidUtf8(errors)) errors.clear();
  // What the program wrote to its error stream is logged and does not change the result.
  if (!errors.empty()) {
    VekLog(kLogError, kTag, "", "%s: Error from process: %s", "CreateNewProcess", errors.c_str());
  }
  // The answer is the status, then optionally the separator and the result text. An answer that
  // does not begin with a status (after white space) is no answer: never read as a success.
  const size_t separator = output.find(kProcessOutputSeparator);
  int answered = 0;
  if (!ReadLeadingStatus(separator == std::string::npos ? output : output.substr(0, separator),
                         separator != std::string::npos, answered)) {
    VekLog(kLogError, kTag, "", "%s: the process answered without a status", "CreateNewProcess");
    return 1;
  }
  // Set only once the answer has been understood, so each failure above leaves the caller's value
  // as it was.
  exitCode = answered;
  if (separator != std::string::npos) {
    const std::string after = output.substr(separator + std::strlen(kProcessOutputSeparator));
    // An empty result, or one starting with a line break, leaves text as the caller passed it; a
    // reused string has to be cleared before the call.
    if (after.empty() || after.front() != '\n') text = after;
  }
  return 0;
}

int OSUtils::ParseKeychainDate(const std::string& text, std::chrono::system_clock::time_point& out) {
  // The layout is fixed: four digits for the year, then two each for month, day, hour, minute and
  // second, 14 in all. Anything after them is ignored.
  if (text.size() < 14) return 1;
  auto field = [&](size_t at, size_t length) { return std::atoi(text.substr(at, length).c_str()); };
  struct tm parts {};
  // struct tm counts years from 1900 and months from 0, so "2000" is stored as 100 and month "01"
  // as 0.
  parts.tm_year = field(0, 4) - 1900;
  parts.tm_mon = field(4, 2) - 1;
  parts.tm_mday = field(6, 2);
  parts.tm_hour = field(8, 2);
  parts.tm_min = field(10, 2);
  parts.tm_sec = field(12, 2);
  // The text is UTC.
  const time_t instant = ::timegm(&parts);
  out = std::chrono::system_clock::from_time_t(instant);
  return 0;
}

}  // namespace zubro::vek::internal
