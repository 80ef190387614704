// kivo_hdiutil: creates disk image files and attaches them as read-only folders under the system
// root's "/Volumes". Attached images are listed in "/Volumes/.kivo_hdiutil.plist" under the root.
//
//   kivo_hdiutil create -srcfolder DIR [-volname NAME] [-packagedata FILE] [-ov] IMAGE
//   kivo_hdiutil attach IMAGE [-mountpoint PATH] [-readonly] [-nobrowse] [-noverify]
//                       [-noautoopen] [-noautofsck] [-quiet]
//   kivo_hdiutil detach MOUNTPOINT|DEVICE [-quiet] [-force]
//   kivo_hdiutil info [-plist]
//
// Exit status 0 on success, 1 on failure (with a message on standard error unless -quiet), 2 for wrong
// usage (an unknown command or option, an option without its value, a missing argument: named on
// standard error with the usage). --help, also after a command, prints the usage.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/ToolArguments.h"
#include "DiskImageFile.h"
#include "KivoUtils/UnzipHandler.h"
#include "diskimage/PropertyList.h"
#include "platform/Settings.h"

namespace {

using KivoUtils::plist_internal::PlistValue;
namespace hd = kivo::hdiutil;

// Set by the argument loops of create, attach and detach when they meet -quiet. It silences the
// failure messages from Fail and the line attach prints on success; usage errors are printed
// regardless.
bool gQuiet = false;

const char* kUsage =
    "usage: kivo_hdiutil create -srcfolder DIR [-volname NAME] [-packagedata FILE] [-ov] [-quiet] IMAGE\n"
    "       kivo_hdiutil attach IMAGE [-mountpoint PATH] [-readonly] [-nobrowse] [-noverify] [-noautoopen]\n"
    "                           [-noautofsck] [-quiet]\n"
    "       kivo_hdiutil detach MOUNTPOINT|DEVICE [-quiet] [-force]\n"
    "       kivo_hdiutil info [-plist]\n";

// Returns the failure status 1 itself, so a command can report and leave in one statement: return
// Fail(...). The status stays 1 when -quiet suppresses the text.
int Fail(const std::string& command, const std::string& message) {
  if (!gQuiet) fprintf(stderr, "kivo_hdiutil: %s: %s\n", command.c_str(), message.c_str());
  return 1;
}

// Wrong usage of a command: named whatever -quiet says.
int UsageError(const std::string& command, const std::string& problem) {
  return kivo_tools::UsageError("kivo_hdiutil", command + ": " + problem, kUsage);
}

// What is wrong with an argument a command does not take: an unknown option, or one operand too many.
std::string Unexpected(const std::string& arg, const std::string& operand) {
  // Reached only for an argument the caller's loop did not accept, so one without a leading dash
  // is normally a second operand, such as a second image path.
  if (!arg.empty() && arg[0] == '-') return kivo_tools::UnknownOption(arg);
  return "more than one " + operand + ": " + arg;
}

// Makes a path absolute by text alone: links are not resolved and nothing has to exist. With the
// current folder /home/a, "../b/./c//d" becomes "/home/b/c/d". Attached images are recorded and
// looked up in this form, so attach and detach must both go through it for their comparisons to
// match. An empty path stays empty.
std::string Standardize(const std::string& path) {
  std::string full = path;
  if (full.empty()) return full;
  if (full[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) full = std::string(cwd) + "/" + full;
  }
  std::vector<std::string> parts;
  std::stringstream in(full);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part == "..") {
      // A ".." at the root has nothing to drop and is ignored, so "/../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  // No parts are left for "/" or "/a/..", which both mean the root.
  return out.empty() ? "/" : out;
}

// Expects an absolute path, because each prefix is built from the root: "/a/b" makes "/a" and then
// "/a/b". Folders that exist are accepted, so it can be called again on the same path.
bool MakeFolders(const std::string& path) {
  std::string sofar;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty()) continue;
    sofar += "/" + part;
    // EEXIST also covers a file or link of that name; a file in the middle makes the next mkdir
    // fail, and the check after the loop deals with the last part.
    if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // lstat does not follow links, so a path whose last part is a link to a folder is refused.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The list of attached images, held under an exclusive lock for the life of the object.
class Registry {
 public:
  // Must succeed before images(), save() or volumes() are used. The lock is taken before the list
  // is read and kept until destruction, so a command's whole read, change and save runs without
  // another process changing the list in between.
  bool open(std::string& error) {
    volumes_ = kivo::platform::UnderSystemRoot("/Volumes");
    if (!MakeFolders(volumes_)) {
      error = "cannot create " + volumes_;
      return false;
    }
    path_ = volumes_ + "/.kivo_hdiutil.plist";
    // The lock sits on a file of its own because save() replaces the list file by a rename: a lock
    // on the list would stay with the replaced file, and the next process would lock a different
    // one.
    lockFd_ = ::open((volumes_ + "/.kivo_hdiutil.lock").c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // LOCK_EX without LOCK_NB waits, so a second command blocks here until the first one ends.
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX) != 0) {
      error = "cannot lock the list of attached images";
      return false;
    }
    // Start from an empty list, which stays in place when the list file is missing, does not parse
    // or has no "images" array.
    root_ = PlistValue::Dict();
    root_.set("images", PlistValue::Array());
    std::ifstream in(path_, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      PlistValue loaded;
      if (KivoUtils::plist_internal::ParsePropertyList(text.str(), loaded) &&
          loaded.find("images") && loaded.find("images")->type == PlistValue::Type::Array) {
        // The whole dictionary is kept, so keys other than "images" survive the next save().
        root_ = std::move(loaded);
      }
    }
    return true;
  }
  ~Registry() {
    // Closing the descriptor releases the lock; the lock file itself stays for the next run.
    if (lockFd_ >= 0) ::close(lockFd_);
  }
  // Returns the array inside root_, not a copy: changes made through it are what save() writes.
  std::vector<PlistValue>& images() {
    for (auto& [key, value] : root_.dict) {
      if (key == "images") return value.array;
    }
    root_.set("images", PlistValue::Array());
    // The key exists now, so this second call finds it and the recursion ends there.
    return images();
  }
  const PlistValue& root() const { return root_; }
  const std::string& volumes() const { return volumes_; }
  // Writes a temporary file in the same folder and renames it over the list, so a reader sees
  // either the old list or the new one, never half of it. Nothing reaches the disk until this is
  // called.
  bool save() {
    const std::string text = KivoUtils::plist_internal::WritePropertyList(root_);
    std::string temp = path_ + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    // mkstemp creates the file with mode 0600, so fchmod is needed to let other users read the
    // list. fsync comes before the rename so that the new name does not point at data not yet
    // written out.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is closed even when writing
    // failed; the rename happens only if everything before it worked.
    ok = ::close(fd) == 0 && ok && ::rename(temp.c_str(), path_.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
  }

 private:
  std::string volumes_, path_;
  int lockFd_ = -1;
  PlistValue root_;
};

// Looks only at the first entity, which is the one attach writes for each image. Returns null when
// the entity or the key is missing, so callers must test the result. The pointer leads into the
// entry and is valid only while that entry is unchanged.
const std::string* EntityField(const PlistValue& image, const char* key) {
  const PlistValue* entities = image.find("system-entities");
  if (entities == nullptr || entities->array.empty()) return nullptr;
  return entities->array.front().findString(key);
}

// Returns 0 when the whole tree is gone; otherwise the walk stops at the first entry that cannot
// be removed, and errno is left for the caller's message. FTW_PHYS in both walks keeps links from
// being followed, so a link is removed and its target is not touched.
int RemoveTree(const std::string& path) {
  // Folders were made read-only at attach time: open them up first, then remove depth first.
  nftw(path.c_str(),
       [](const char* p, const struct stat* st, int type, struct FTW*) {
         // Removing an entry needs write permission on the folder holding it, not on the entry, so
         // files can keep their modes. A folder of mode 0555 becomes 0755 here.
         if (type == FTW_D) ::chmod(p, (st->st_mode & 07777) | S_IRWXU);
         return 0;
       },
       32, FTW_PHYS);
  // FTW_DEPTH visits a folder after its contents, as remove() only takes an empty folder.
  return nftw(path.c_str(),
              [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 32,
              FTW_DEPTH | FTW_PHYS);
}

bool IsEmptyFolder(const std::string& path) {
  DIR* folder = ::opendir(path.c_str());
  // A folder that cannot be opened counts as not empty, so attach does not take it over as it is.
  if (folder == nullptr) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(folder)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(folder);
  return empty;
}

void MakeReadOnly(const std::string& path) {
  nftw(path.c_str(),
       [](const char* p, const struct stat* st, int type, struct FTW*) {
         // Clears the three write bits and keeps the rest: 0755 becomes 0555 and 0644 becomes
         // 0444. Links are skipped because chmod follows them and would change a target that may
         // lie outside the tree.
         if (type != FTW_SL) ::chmod(p, st->st_mode & 07777 & ~0222u);
         return 0;
       },
       32, FTW_DEPTH | FTW_PHYS);
}

int Create(const std::vector<std::string>& args) {
  std::string source, volumeName, packageFile, image;
  bool overwrite = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-srcfolder" || a == "-volname" || a == "-packagedata") {
      // The next argument is taken as the value whatever it looks like, even with a leading dash.
      if (i + 1 >= args.size()) return UsageError("create", kivo_tools::NeedsValue(a));
      (a == "-srcfolder" ? source : a == "-volname" ? volumeName : packageFile) = args[++i];
    } else if (a == "-ov") {
      overwrite = true;
    } else if (a == "-quiet") {
      gQuiet = true;
    } else if (!a.empty() && a[0] != '-' && image.empty()) {
      image = a;
    } else {
      return UsageError("create", Unexpected(a, "image"));
    }
  }
  if (source.empty()) return UsageError("create", kivo_tools::IsRequired("-srcfolder"));
  if (image.empty()) return UsageError("create", "an image path is missing");
  struct stat st {};
  // lstat also finds a link whose target is missing, so such a name counts as taken too.
  if (!overwrite && ::lstat(image.c_str(), &st) == 0) return Fail("create", image + " exists");
  std::string packageData;
  if (!packageFile.empty()) {
    std::ifstream in(packageFile, std::ios::binary);
    if (!in) return Fail("create", "cannot read " + packageFile);
    std::stringstream text;
    text << in.rdbuf();
    packageData = text.str();
  }
  // The default name is the last part of the source's full path: "Pics/" and "./Pics" both give
  // "Pics", and "." gives the current folder's name. For "/" it stays empty, which attach later
  // turns into "Untitled".
  if (volumeName.empty()) {
    volumeName = Standardize(source);
    volumeName = volumeName.substr(volumeName.rfind('/') + 1);
  }
  std::string error;
  if (!hd::CreateImage(source, image, volumeName, packageData, error)) return Fail("create", error);
  return 0;
}

// The image is checked first, then the registry is locked until the function returns, so choosing
// the device number and the folder name cannot collide with another attach. The list is saved
// last, and a failure in extracting or saving removes the folder again, so a recorded image is one
// that was fully extracted.
int Attach(const std::vector<std::string>& args) {
  std::string image, mountPoint;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-mountpoint") {
      if (i + 1 >= args.size()) return UsageError("attach", kivo_tools::NeedsValue(a));
      mountPoint = args[++i];
    } else if (a == "-quiet") {
      gQuiet = true;
    } else if (a == "-readonly" || a == "-nobrowse" || a == "-noverify" || a == "-noautoopen" ||
               a == "-noautofsck") {
      // Attached images are always read-only, never opened or checked.
    } else if (!a.empty() && a[0] != '-' && image.empty()) {
      image = a;
    } else {
      return UsageError("attach", Unexpected(a, "image"));
    }
  }
  if (image.empty()) return UsageError("attach", "an image path is missing");
  const std::string imagePath = Standardize(image);
  std::string error, volumeName;
  hd::ImageLayout layout;
  if (!hd::ReadImage(imagePath, layout, volumeName, error)) return Fail("attach", error);

  Registry registry;
  if (!registry.open(error)) return Fail("attach", error);
  // The new device gets the highest number in use plus one: with /dev/kivodisk1 and /dev/kivodisk3
  // attached, the next is 4, and the gap at 2 is not filled.
  int lastDevice = 0;
  for (const auto& entry : registry.images()) {
    const std::string* path = entry.findString("image-path");
    // Compares standardized text, so the same image reached through a link or a second hard link
    // is not recognized as attached.
    if (path && *path == imagePath) return Fail("attach", imagePath + " is already attached");
    if (const std::string* dev = EntityField(entry, "dev-entry")) {
      lastDevice = std::max(lastDevice, atoi(dev->c_str() + strlen("/dev/kivodisk")));
    }
  }
  std::string target;
  if (!mountPoint.empty()) {
    target = Standardize(kivo::platform::MapSystemPath(mountPoint));
  } else {
    // The name comes from the image and must stay a single visible folder under the volumes
    // folder: a "/" or ".." would lead elsewhere, and a leading dot could meet the registry's own
    // files.
    if (volumeName.empty() || volumeName.find('/') != std::string::npos || volumeName[0] == '.') {
      volumeName = "Untitled";
    }
    target = registry.volumes() + "/" + volumeName;
    struct stat st {};
    // Tries "Pics", then "Pics 1", "Pics 2" and so on until a name is free.
    for (int n = 1; ::lstat(target.c_str(), &st) == 0; ++n) {
      target = registry.volumes() + "/" + volumeName + " " + std::to_string(n);
    }
  }
  // The mount point must be new or an empty folder.
  const size_t slash = target.rfind('/');
  // slash == 0 means a target directly under the root, such as "/Data", which is refused;
  // otherwise the parent folders are made as needed.
  if (slash == std::string::npos || slash == 0 || !MakeFolders(target.substr(0, slash))) {
    return Fail("attach", "cannot create " + target);
  }
  // An empty folder the caller made for the purpose (a real folder of the caller's, not a link) is
  // used as it is, so that its mode stays the caller's choice; any other existing one is made anew.
  struct stat existing {};
  const bool ownEmptyFolder = ::lstat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode) &&
                              existing.st_uid == ::geteuid() && IsEmptyFolder(target);
  // rmdir succeeds only on an empty folder, so a file, a link or a folder with contents ends in
  // the "in use" failure and is left alone. An mkdir error other than EEXIST fails at once.
  if (!ownEmptyFolder &&
      ::mkdir(target.c_str(), 0755) != 0 && (errno != EEXIST || ::rmdir(target.c_str()) != 0 ||
                                             ::mkdir(target.c_str(), 0755) != 0)) {
    return Fail("attach", "mount point " + target + " is in use");
  }
  char temp[] = "/tmp/kivo_hdiutil.XXXXXX";
  const int tempFd = ::mkstemp(temp);
  if (tempFd < 0) {
    ::rmdir(target.c_str());
    return Fail("attach", "cannot create a temporary file");
  }
  ::close(tempFd);
  ::unlink(temp);  // CopyPayload creates it again exclusively
  bool ok = hd::CopyPayload(imagePath, layout, temp, error);
  if (ok) {
    KivoUtils::UnzipHandler unzip;
    ok = unzip.unzip(temp, target.c_str(), false, KivoUtils::UnzipHandler::kEntryMode);
    if (!ok) error = "cannot extract " + imagePath;
  }
  ::unlink(temp);
  if (!ok) {
    RemoveTree(target);
    return Fail("attach", error);
  }
  // Has to follow the extraction, which still needs to create entries inside these folders.
  MakeReadOnly(target);

  PlistValue entity = PlistValue::Dict();
  entity.set("mount-point", PlistValue::String(target));
  entity.set("dev-entry", PlistValue::String("/dev/kivodisk" + std::to_string(lastDevice + 1)));
  PlistValue entities = PlistValue::Array();
  entities.array.push_back(std::move(entity));
  PlistValue record = PlistValue::Dict();
  record.set("image-path", PlistValue::String(imagePath));
  record.set("system-entities", std::move(entities));
  // The keys of this record are the ones EntityField, detach and info look up, so they must be
  // changed together.
  registry.images().push_back(std::move(record));
  if (!registry.save()) {
    RemoveTree(target);
    return Fail("attach", "cannot record the attached image");
  }
  if (!gQuiet) printf("/dev/kivodisk%d\t%s\n", lastDevice + 1, target.c_str());
  return 0;
}

int Detach(const std::vector<std::string>& args) {
  std::string what;
  for (const auto& a : args) {
    if (a == "-quiet") {
      gQuiet = true;
    } else if (a == "-force") {
    } else if (!a.empty() && a[0] != '-' && what.empty()) {
      what = a;
    } else {
      return UsageError("detach", Unexpected(a, "mount point or device"));
    }
  }
  if (what.empty()) return UsageError("detach", "a mount point or device is missing");
  // The operand is tried both ways: as a path, mapped and standardized just as attach did with
  // -mountpoint, and as typed against the device name. So "/dev/kivodisk2" matches by device, and
  // a trailing slash on a mount point does no harm.
  const std::string asPath = Standardize(kivo::platform::MapSystemPath(what));
  std::string error;
  Registry registry;
  if (!registry.open(error)) return Fail("detach", error);
  auto& images = registry.images();
  for (auto it = images.begin(); it != images.end(); ++it) {
    const std::string* mount = EntityField(*it, "mount-point");
    const std::string* dev = EntityField(*it, "dev-entry");
    if (!((mount && *mount == asPath) || (dev && *dev == what))) continue;
    // Only a folder this tool attached is ever removed.
    const std::string target = mount ? *mount : "";
    // Guards against a list entry whose mount point is missing, is the root or is the volumes
    // folder itself, since the whole tree below it would be deleted.
    if (target.empty() || target == "/" || target == registry.volumes()) {
      return Fail("detach", "refusing to remove " + target);
    }
    struct stat st {};
    // If the folder is already gone, or something other than a folder stands there, nothing is
    // removed and only the entry is dropped, so a stale record can still be cleared.
    if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && RemoveTree(target) != 0) {
      return Fail("detach", "cannot remove " + target + ": " + strerror(errno));
    }
    // erase invalidates the iterator and the mount and dev pointers, so the function must return
    // without continuing the loop.
    images.erase(it);
    if (!registry.save()) return Fail("detach", "cannot update the list of attached images");
    return 0;
  }
  return Fail("detach", what + " is not attached");
}

int Info(const std::vector<std::string>& args) {
  bool asPlist = false;
  for (const auto& a : args) {
    if (a != "-plist") return UsageError("info", a[0] == '-' ? kivo_tools::UnknownOption(a) : "unexpected argument " + a);
    asPlist = true;
  }
  std::string error;
  Registry registry;
  // Listing takes the same exclusive lock, so info waits for an attach or detach in progress and
  // shows its finished result.
  if (!registry.open(error)) return Fail("info", error);
  if (asPlist) {
    fputs(KivoUtils::plist_internal::WritePropertyList(registry.root()).c_str(), stdout);
    return 0;
  }
  for (auto& image : registry.images()) {
    const std::string* path = image.findString("image-path");
    const std::string* mount = EntityField(image, "mount-point");
    const std::string* dev = EntityField(image, "dev-entry");
    // Fields missing from an entry are printed as empty text, which keeps two lines per image.
    printf("image-path : %s\n%s\t%s\n", path ? path->c_str() : "", dev ? dev->c_str() : "",
           mount ? mount->c_str() : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kivo_tools::UsageError("kivo_hdiutil", "a command is needed (create, attach, detach or info)", kUsage);
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  // "--help" as the command or among its arguments.
  if (kivo_tools::IsHelp(command)) return kivo_tools::Help(kUsage);
  // Checked before any command runs, so help given anywhere among the arguments wins and nothing
  // is created, attached or removed.
  for (const auto& a : args) {
    if (kivo_tools::IsHelp(a)) return kivo_tools::Help(kUsage);
  }
  ::umask(022);
  // With the umask just set to 022, the folders made with mode 0755 get exactly that mode,
  // whatever umask the caller had.
  if (command == "create") return Create(args);
  if (command == "attach") return Attach(args);
  if (command == "detach") return Detach(args);
  if (command == "info") return Info(args);
  return kivo_tools::UsageError("kivo_hdiutil",
                                 command[0] == '-' ? kivo_tools::UnknownOption(command) : kivo_tools::UnknownCommand(command),
                                 kUsage);
}
