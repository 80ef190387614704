// FileUtils: disk images (through the disk-image tool) and bundle versions.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "KivoUtils/StringUtils.h"
#include "diskimage/LibraryVersion.h"
#include "diskimage/PropertyList.h"
#include "kivo/DiskImageTool.h"
#include "platform/Profile.h"
#include "platform/Settings.h"
#include "platform/StandardFolders.h"

// Works with disk images by running an external disk-image tool, and reads versions and property
// lists straight from files. RunDiskImageTool starts the tool and collects its output; the mount
// and lookup functions parse its "info -plist" listing and walk from each image to its system
// entities, mount points and devices. GetSelfDmgPath combines that listing with a comparison of
// bundle contents to find the image the running application came from. The remaining functions
// read an image's trailer, the record of a translocated bundle, or the version of a library or
// bundle. The path of the tool is shared state guarded by a mutex.
extern char** environ;

namespace kivo {
namespace {
// Guards gToolPath, which may be set on one thread while another is about to start the tool.
std::mutex gToolMutex;
std::string gToolPath;
}  // namespace

// A path set by SetDiskImageToolPath wins, then a non-empty KIVO_HDIUTIL, then a file beside the
// executable: "/opt/x/app" gives "/opt/x/kivo_hdiutil". An executable path without a slash gives
// "./kivo_hdiutil". The lock covers only the shared string, which is returned as a copy.
std::string DiskImageToolPath() {
  {
    std::lock_guard<std::mutex> lock(gToolMutex);
    if (!gToolPath.empty()) return gToolPath;
  }
  if (const char* env = getenv("KIVO_HDIUTIL"); env != nullptr && *env != '\0') return env;
  std::string exe = platform::ExecutablePath();
  const size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/kivo_hdiutil";
}

// Setting an empty path brings back the search through the environment and the executable's
// folder.
void SetDiskImageToolPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(gToolMutex);
  gToolPath = path;
}

}  // namespace kivo

namespace KivoUtils {
namespace {

using plist_internal::PlistValue;

constexpr const char* kClass = "FileUtils";
// The trailer is the last 512 bytes of an image. At the two field positions it holds the offset
// and the length of the embedded property list, each as a 64-bit big-endian number.
constexpr size_t kTrailerSize = 512;
constexpr size_t kPlistOffsetField = 216;
constexpr size_t kPlistLengthField = 224;
// Largest property list read from an image; the tool's listing is bounded the same way.
constexpr uint64_t kMaxEmbeddedDataSize = 64ull << 20;
constexpr size_t kMaxToolOutput = 16u << 20;
constexpr int kMaxCompareDepth = 128;

// Runs the disk-image tool with `args` and waits for it. Standard output (and standard error when
// `mergeStderr`) is collected in `output` when given. Returns the exit status, or -1 when the tool
// could not be started or did not exit normally.
int RunDiskImageTool(const std::vector<std::string>& args, std::string* output, bool mergeStderr) {
  const std::string tool = kivo::DiskImageToolPath();
  std::vector<std::string> envText;
  for (char** e = environ; e && *e; ++e) {
    // The compared prefix, with its "=", is 17 characters long. An inherited value is dropped so
    // that the one added below is the only one; with two in the environment the tool could pick up
    // the old one.
    if (strncmp(*e, "KIVO_SYSTEM_ROOT=", 17) != 0) envText.emplace_back(*e);
  }
  envText.push_back("KIVO_SYSTEM_ROOT=" + kivo::platform::GetSettings().systemRoot);
  // These pointers lead into the strings of `envText`, so that vector must not change from here
  // until the tool is started. The same holds for `argv` and `argText`.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{tool};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // Both pipe ends are close-on-exec, so a process started by another thread does not inherit
  // them. The copies made by dup2 for the tool's descriptors 1 and 2 lose that flag and stay open.
  if (output != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (output != nullptr && mergeStderr) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Actions run in the order they were added, so this must stay last: closing earlier would take
  // away the pipe end that the dup2 steps copy.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing else of ours
  pid_t pid = -1;
  // posix_spawn takes the path as given and does not search PATH for it.
  const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go before reading starts, or the loop below would wait
  // for an end of file that cannot come.
  if (output != nullptr) ::close(pipeFds[1]);
  if (rc != 0) {
    if (output != nullptr) ::close(pipeFds[0]);
    return -1;
  }
  if (output != nullptr) {
    // Read to the end first, so that a large listing cannot block the tool on a full pipe.
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // The bound is tested before appending, so `output` can pass kMaxToolOutput by less than one
      // 64 KiB block. Further data is read and dropped, which lets the tool finish writing.
      if (output->size() < kMaxToolOutput) output->append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
  }
  int status = 0;
  // Waiting also removes the finished child; an interrupted wait is simply repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A tool ended by a signal has no exit status and counts as -1, the same as one that did not
  // start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Absolute, without ".", "..", repeated or trailing "/" (the text alone; links are not resolved).
std::string StandardizePath(const std::string& path) {
  // For example "/a/./b//../c/" becomes "/a/c", and ".." at the root is dropped. An empty path
  // stays empty and does not become the current folder.
  std::string full = path;
  if (full.empty()) return full;
  if (full[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) full = std::string(cwd) + "/" + full;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // `start` may equal the length once, which handles an empty last part; after it `start` is one
  // past the length and the loop ends.
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}


// "/a/b/" gives "b" and a name without a slash is returned whole, while "/" gives an empty string.
std::string LastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The tool's listing of attached images, parsed; false when it cannot be had.
bool AttachedImages(PlistValue& root, bool mergeStderr, int* status = nullptr) {
  std::string output;
  const int rc = RunDiskImageTool({"info", "-plist"}, &output, mergeStderr);
  // The exit status is handed out before the result is judged, so a caller can see it when the
  // listing is refused too.
  if (status != nullptr) *status = rc;
  if (rc != 0 || output.empty()) return false;
  return plist_internal::ParsePropertyList(output, root) && root.type == PlistValue::Type::Dict;
}

bool OlderThan1012() {
  int major = 0, minor = 0;
  // "10.11.6" reads as 10 and 11 and counts as older. "11" leaves the minor number 0 but is newer
  // through its major number, and a version that does not start with a number is taken as not
  // older.
  if (sscanf(kivo::platform::GetPlatformProfile().osVersion.c_str(), "%d.%d", &major, &minor) < 1) {
    return false;
  }
  return major < 10 || (major == 10 && minor < 12);
}

// Appends from the descriptor's current offset. After an error `out` may hold part of the data, so
// callers have to look at the result.
bool ReadAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Whether two items have equal contents: same type, same bytes, same link targets, and folders
// with the same names holding equal items.
bool ContentsEqual(const std::string& a, const std::string& b, int depth = 0) {
  // Folders nested deeper than kMaxCompareDepth count as different, which bounds the recursion.
  if (depth > kMaxCompareDepth) return false;
  if (a == b) return true;
  struct stat sa {}, sb {};
  // lstat looks at a link itself, so links are compared by their targets and never followed into
  // other folders.
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return false;
  if (S_ISLNK(sa.st_mode)) {
    char ta[4096], tb[4096];
    const ssize_t na = ::readlink(a.c_str(), ta, sizeof ta);
    const ssize_t nb = ::readlink(b.c_str(), tb, sizeof tb);
    // readlink adds no terminating NUL, hence the comparison by length.
    return na >= 0 && na == nb && memcmp(ta, tb, static_cast<size_t>(na)) == 0;
  }
  if (S_ISREG(sa.st_mode)) {
    if (sa.st_size != sb.st_size) return false;
    // Two names of one file on the same device need no reading.
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    const int fa = ::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int fb = ::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool equal = fa >= 0 && fb >= 0;
    std::vector<char> ba(65536), bb(65536);
    while (equal) {
      const ssize_t na = ::read(fa, ba.data(), ba.size());
      ssize_t nb = 0;
      // A read may return fewer bytes than asked, so the second file is read until it matches the
      // first file's count. If it ends early, `nb` stays smaller and the files differ.
      while (nb < na) {
        const ssize_t r = ::read(fb, bb.data() + nb, static_cast<size_t>(na - nb));
        if (r <= 0) break;
        nb += r;
      }
      // `na` is tested for an error first, because a negative count must not reach memcmp as a
      // size. At the end of the first file both counts are 0 and `equal` stays true.
      if (na < 0 || nb != na || memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) {
        equal = false;
      }
      if (na <= 0) break;
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return equal;
  }
  // Devices, pipes and sockets count as different and are not opened.
  if (!S_ISDIR(sa.st_mode)) return false;
  auto names = [](const std::string& dir, std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    }
    ::closedir(d);
    // readdir gives names in no fixed order; sorting lets the two lists be compared directly.
    std::sort(out.begin(), out.end());
    return true;
  };
  std::vector<std::string> na, nb;
  if (!names(a, na) || !names(b, nb) || na != nb) return false;
  for (const auto& n : na) {
    if (!ContentsEqual(a + "/" + n, b + "/" + n, depth + 1)) return false;
  }
  return true;
}

// The first byte is the most significant: six zero bytes followed by 01 02 give 258.
uint64_t BigEndian64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Tries to attach the image read-only at the mount point. If that fails, the tool's listing is
// searched for the same image already attached, and its existing mount point is returned with
// `mountedHere` false, so that the caller can tell the two cases apart.
bool FileUtils::MountDmgAtPath(const std::string& dmgPath, const std::string& mountPoint,
                               std::string& mountedPath, bool /*unused*/, bool& mountedHere,
                               void* logger) {
  const std::string target = kivo::platform::MapSystemPath(mountPoint);
  const int rc = RunDiskImageTool({"attach", dmgPath, "-noverify", "-noautoopen", "-nobrowse",
                                   "-noautofsck", "-readonly", "-quiet", "-mountpoint", target},
                                  nullptr, false);
  if (rc == 0) {
    mountedPath = target;
    mountedHere = true;
    return !mountedPath.empty();
  }
  LogMessage(logger, kClass, kivo::LOG_ERROR,
             "NOTE Failed to mount the package dmg. checking if already mounted...");
  // Cleared so that the final return depends only on what the listing yields.
  mountedPath.clear();
  std::string output;
  if (RunDiskImageTool({"info", "-plist"}, &output, false) != 0) {
    LogMessage(logger, kClass, kivo::LOG_ERROR,
               "Error Failed to find the already mounted location ....");
    return false;
  }
  PlistValue root;
  if (!plist_internal::ParsePropertyList(output, root) || root.type != PlistValue::Type::Dict) {
    return false;
  }
  const PlistValue* images = root.find("images");
  if (images == nullptr || images->type != PlistValue::Type::Array) return false;
  const std::string wanted = StandardizePath(dmgPath);
  for (const auto& image : images->array) {
    if (image.type != PlistValue::Type::Dict) continue;
    const std::string* path = image.findString("image-path");
    // Both paths are brought to one form first, so "/a/../b.dmg" matches "/b.dmg". Links are not
    // resolved, so an image attached through another link is not found.
    if (path == nullptr || StandardizePath(*path) != wanted) continue;
    const PlistValue* entities = image.find("system-entities");
    if (entities == nullptr || entities->type != PlistValue::Type::Array) return false;
    for (const auto& entity : entities->array) {
      if (entity.type != PlistValue::Type::Dict) continue;
      // An image can list several entities and some have no mount point; the first one that has it
      // is taken.
      if (const std::string* mount = entity.findString("mount-point")) {
        mountedPath = *mount;
        mountedHere = false;
        break;
      }
    }
    break;  // only the first matching image is examined
  }
  return !mountedPath.empty();
}

bool FileUtils::UnmountDmgAtPath(const std::string& mountPath, void* logger) {
  if (RunDiskImageTool({"detach", mountPath, "-quiet"}, nullptr, false) == 0) return true;
  LogMessage(logger, kClass, kivo::LOG_ERROR, "Error Failed to unmount");
  return false;
}

// Accepts either a mount point or a device entry and compares it exactly as the tool prints it, so
// a trailing slash prevents a match. `dmgPath` is written only when an image is found.
bool FileUtils::GetDmgPathFromMountPath(const std::string& mountPathOrDevice, std::string& dmgPath) {
  if (mountPathOrDevice.empty()) return false;
  LogMessage(nullptr, kClass, kivo::LOG_INFO, "DMGMount path is %s ", mountPathOrDevice.c_str());
  PlistValue root;
  if (!AttachedImages(root, true)) return false;
  const PlistValue* images = root.find("images");
  if (images == nullptr || images->type != PlistValue::Type::Array) return false;
  for (const auto& image : images->array) {
    if (image.type != PlistValue::Type::Dict) continue;
    const PlistValue* entities = image.find("system-entities");
    if (entities == nullptr || entities->type != PlistValue::Type::Array) continue;
    for (const auto& entity : entities->array) {
      if (entity.type != PlistValue::Type::Dict) continue;
      const std::string* mount = entity.findString("mount-point");
      const std::string* device = entity.findString("dev-entry");
      if ((mount && *mount == mountPathOrDevice) || (device && *device == mountPathOrDevice)) {
        const std::string* path = image.findString("image-path");
        if (path == nullptr) continue;
        dmgPath = *path;
        return true;
      }
    }
  }
  return false;
}

namespace {

// The translocation record of the bundle at `path` (percent-encoded), when the bundle lies directly
// in a private folder of root's or of this process's user, whose record is a regular file of that
// owner's that nobody else may write.
// False when there is no such record; `text` then stays empty.
bool ReadTranslocationRecord(const std::string& path, std::string& text) {
  constexpr size_t kMaxRecordBytes = 4096;
  std::string location = path;
  // Decoding turns "%20" back into a space, since the folder is opened by its real name. The
  // decoded path must be absolute.
  if (!StringUtils::GetURLDecodedString(location) || location.empty() || location[0] != '/') return false;
  while (location.size() > 1 && location.back() == '/') location.pop_back();
  const size_t slash = location.rfind('/');
  // The root folder itself has no last component and is refused.
  if (slash == std::string::npos || slash + 1 >= location.size()) return false;
  const std::string folder = slash == 0 ? "/" : location.substr(0, slash);
  // The folder is checked and the record opened through this one descriptor, so replacing the
  // folder's name in between cannot swap in another folder.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st {};
  // Root's folder, or one of this process's own user (a relaunch copy's): either way one that no
  // other user may enter, so only its owner can have written the record.
  const auto ownedHere = [](uid_t owner) { return owner == 0 || owner == ::geteuid(); };
  // The mask 077 covers all rights of group and others: mode 0700 passes, while 0750 leaves 050
  // and fails.
  const bool privateFolder = ::fstat(dir, &st) == 0 && ownedHere(st.st_uid) && (st.st_mode & 077) == 0;
  // O_NONBLOCK keeps the open from waiting when the name belongs to a pipe; the S_ISREG test below
  // then refuses it.
  const int record = privateFolder ? ::openat(dir, FileUtils::kTranslocationRecordName,
                                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                   : -1;
  ::close(dir);
  if (record < 0) return false;
  // The mask 022 looks only at write rights of group and others: mode 0644 passes, while 0664
  // leaves 020 and fails.
  const bool trusted = ::fstat(record, &st) == 0 && S_ISREG(st.st_mode) && ownedHere(st.st_uid) &&
                       (st.st_mode & 022) == 0 && static_cast<uint64_t>(st.st_size) <= kMaxRecordBytes;
  if (trusted) {
    // One byte more than the limit shows a record that grew after fstat: reading 4097 bytes leaves
    // `text` empty, and GetMountPathForTranslocatedApp refuses an empty text.
    char buf[kMaxRecordBytes + 1];
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(record, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == sizeof buf) break;
    }
    if (got <= kMaxRecordBytes) text.assign(buf, got);
  }
  ::close(record);
  return trusted;
}

}  // namespace

bool FileUtils::GetMountPathForTranslocatedApp(const std::string& path, std::string& originalPath) {
  // Translocation exists from 10.12 on.
  if (OlderThan1012()) return false;
  std::string text;
  if (!ReadTranslocationRecord(path, text)) {
    LogMessage(nullptr, kClass, kivo::LOG_INFO, "Specified path %s is not translocated", path.c_str());
    return false;
  }
  LogMessage(nullptr, kClass, kivo::LOG_INFO, "Specified path %s is translocated", path.c_str());
  // The explicit length 3 is needed to include the NUL among the searched characters. A record
  // must be one absolute path, so even a newline at its end is refused.
  if (text.empty() || text[0] != '/' || text.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
    return false;
  // The path is encoded again because callers pass and receive percent-encoded paths here.
  if (!StringUtils::GetURLEncodedString(text)) return false;
  originalPath = text;
  LogMessage(nullptr, kClass, kivo::LOG_INFO, "Original path for translocated path is %s", originalPath.c_str());
  return true;
}

// Before 10.12 the volume is told from the application's path. On later systems the running copy
// can lie elsewhere, so each volume is searched for an item of the same name with equal contents.
bool FileUtils::GetSelfDmgPath(const std::string& sourceFolder, std::string& dmgPath,
                               std::string& volumePath) {
  const std::string bundlePath = kivo::platform::MainBundlePath();
  std::string appPath = bundlePath;
  LogMessage(nullptr, kClass, kivo::LOG_INFO, "getSelfDmgPath sourcePathValue: %s appPath: %s ",
             sourceFolder.c_str(), appPath.c_str());
  if (!sourceFolder.empty()) {
    // With a source folder the bundle is looked for there, under the running bundle's own name.
    appPath = sourceFolder;
    FileUtils::AppendPath(appPath, LastComponent(bundlePath));
  }
  const std::string volumes = kivo::platform::UnderSystemRoot("/Volumes");
  const std::string volumesPrefix = volumes + "/";
  const bool old = OlderThan1012();
  if (appPath.rfind(volumes, 0) != 0 && old) {
    dmgPath.clear();
    return false;
  }
  // The mounted volumes: the folders of "/Volumes"; those the disk-image tool attached are
  // removable.
  std::vector<std::string> mounted;
  if (DIR* d = ::opendir(volumes.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string v = volumesPrefix + e->d_name;
      struct stat st {};
      // lstat leaves out links, so a volume that is only linked from this folder is not a
      // candidate.
      if (::lstat(v.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mounted.push_back(v);
    }
    ::closedir(d);
  }
  // Sorting makes the choice repeatable when more than one volume holds an equal bundle, since the
  // first match decides.
  std::sort(mounted.begin(), mounted.end());
  for (const auto& v : mounted) {
    // The closing slash stops "/Volumes/App" from matching a path under "/Volumes/App 2".
    const std::string vSlash = v.back() == '/' ? v : v + "/";
    if (v.rfind(volumesPrefix, 0) != 0) continue;
    const bool holds = old ? appPath.rfind(vSlash, 0) == 0
                           : ContentsEqual(appPath, vSlash + LastComponent(appPath));
    if (!holds) continue;
    bool removable = false;
    PlistValue root;
    if (AttachedImages(root, true)) {
      if (const PlistValue* images = root.find("images")) {
        for (const auto& image : images->array) {
          const PlistValue* entities = image.find("system-entities");
          if (entities == nullptr) continue;
          for (const auto& entity : entities->array) {
            const std::string* mount = entity.findString("mount-point");
            // A volume counts as removable only if the tool lists its mount point; an equal copy
            // on an ordinary disk does not.
            if (mount && StandardizePath(*mount) == StandardizePath(v)) removable = true;
          }
        }
      }
    }
    if (removable) {
      volumePath = v;
      if (GetDmgPathFromMountPath(v, dmgPath)) return true;
    }
    // The search ends at the first volume that holds the bundle, even when no image belongs to it.
    dmgPath.clear();
    return false;
  }
  dmgPath.clear();
  return false;
}

// Finds the property list through the trailer at the end of the image and copies it out. `data`
// changes only after the whole list was read.
bool FileUtils::GetEmbeddedDataFromDMG(const std::string& dmgPath, std::string& data) {
  LogMessage(nullptr, kClass, kivo::LOG_INFO, "Mounted DMG path : %s", dmgPath.c_str());
  const int fd = ::open(dmgPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LogMessage(nullptr, kClass, kivo::LOG_ERROR, "Unable to read DMG file from path: %s",
               dmgPath.c_str());
    return false;
  }
  bool ok = false;
  struct stat st {};
  unsigned char trailer[kTrailerSize];
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) >= kTrailerSize &&
      ::pread(fd, trailer, kTrailerSize, st.st_size - static_cast<off_t>(kTrailerSize)) ==
          static_cast<ssize_t>(kTrailerSize)) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t offset = BigEndian64(trailer + kPlistOffsetField);
    const uint64_t length = BigEndian64(trailer + kPlistLengthField);
    // Testing the offset first keeps `size - offset` from wrapping, and comparing that way avoids
    // the sum of two numbers taken from the file. With size 1000, offset 900 and length 200, only
    // 100 bytes remain and the list is refused.
    if (offset <= size && length <= size - offset && length <= kMaxEmbeddedDataSize) {
      std::string bytes(static_cast<size_t>(length), '\0');
      size_t got = 0;
      while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        // An early end or an error leaves `got` short, and the partial list is then dropped.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got == bytes.size()) {
        data.assign(bytes.c_str());  // up to the first NUL byte
        ok = true;
      }
    }
  }
  ::close(fd);
  return ok;
}

bool FileUtils::GetDynamicLibraryVersion(const std::string& libraryPath,
                                         StringUtils::PackageVersion& version, void* logger) {
  std::string text;
  // `version` is left alone when no version text can be read from the library.
  if (!diskimage_internal::ReadLibraryBundleVersion(libraryPath, text, logger)) return false;
  StringUtils::GetPackageVersionFromPackageVersionString(text, version);
  return true;
}

bool FileUtils::GetUniversalDynamicLibraryVersion(const std::string& libraryPath,
                                                  StringUtils::PackageVersion& version,
                                                  void* logger) {
  std::string text;
  if (!diskimage_internal::ReadUniversalLibraryBundleVersion(libraryPath, text, logger)) {
    return false;
  }
  StringUtils::GetPackageVersionFromPackageVersionString(text, version);
  return true;
}

// The bundle path is taken by value because AppendPath extends it in place. `version` is written
// only when the property list parses and holds the short version string.
bool FileUtils::getApplicationVersion(std::string bundlePath, std::string& version) {
  if (!FileUtils::AppendPath(bundlePath, "/Contents/Info.plist")) return false;
  const int fd = ::open(bundlePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string xml;
  struct stat st {};
  // The tests run from left to right, so the type and size are known before anything is read. The
  // result is kept in `read` so that the descriptor is closed on both outcomes.
  const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    static_cast<uint64_t>(st.st_size) <= kMaxEmbeddedDataSize && ReadAll(fd, xml);
  ::close(fd);
  PlistValue root;
  if (!read || !plist_internal::ParsePropertyList(xml, root)) return false;
  const std::string* text = root.findString("CFBundleShortVersionString");
  if (text == nullptr) return false;
  version = *text;
  return true;
}

}  // namespace KivoUtils
