#pragma once
// KivoUtils::FileUtils: static helpers for folders, paths and file contents.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KivoUtils/StringUtils.h"

namespace KivoUtils {

class FileUtils {
 public:
  // Folder kinds of GetDirectoryPath. The numbers are the interface: callers pass numbers.
  // Valid kinds: 0, 2, 3, 9, 10, 11, 13, 14, 16 to 45. Invalid: 1, 4 to 8, 12, 15, above 45.
  using PathType = int32_t;

  // ---- Folder kinds ----
  // Maps a folder kind to an absolute folder path. On failure `path` is left as passed. Logs nothing.
  static bool GetDirectoryPath(PathType kind, std::string& path, void* logger = nullptr);

  // ---- File paths and contents ----
  // Every operation is static and keeps no state. `logger` is an optional kivo::Logger* for the
  // call; only RenamePathToPath logs. Out arguments change only as each operation states.

  // Joins one component to `path` ("/a" + "b" -> "/a/b"; the component's leading '/' are skipped).
  // False, and nothing changed, when either is empty. Resolves no "." or "..".
  static bool AppendPath(std::string& path, const std::string& component, void* logger = nullptr);
  // Replaces `path` by its parent (dirname of a copy). False only for an empty text.
  static bool GetParentDirectory(std::string& path);
  // `name` becomes the text after the last '/'; a path without '/' leaves `name` as it was.
  static bool GetFileNameFromPath(const std::string& path, std::string& name, void* logger = nullptr);
  // Backslashes become '/', then the path is standardised: "~" expanded, "//", "/./" and a
  // trailing '/' reduced, ".." resolved in absolute paths. Always true.
  static bool ConvertPathToOSPath(std::string& path);
  // realpath(3): on success `absolute` is the resolved path; on failure a copy of `path`.
  static bool getAbsoluteFilePath(const std::string& path, std::string& absolute);
  static bool SetWorkingDirectory(const std::string& path);
  // Everything from the last '.' of the whole text on is replaced by `extension` (given with its dot).
  static std::string RenameExtension(const std::string& path, const std::string& extension);
  // The first of folder/name, folder/stem(1).ext, folder/stem(2).ext ... that does not exist.
  static std::string GetUniquifiedFileInDirectory(const std::string& folder, const std::string& name);
  // Whether an item exists at the path; a symbolic link is followed (a dangling one does not exist).
  static bool PathExists(const std::string& path, void* logger = nullptr);
  // As above; `isDirectory` is true exactly when the item exists and is a folder.
  static bool PathExists(const std::string& path, bool& isDirectory, void* logger = nullptr);
  // Size of the item itself (a link is not followed). `size` is 0 on failure.
  static bool GetFileSize(const std::string& path, uint64_t& size);
  // Link codes: 0 none, 1 the path is a symbolic link, 2 a folder above it is one (with
  // checkParents), 3 the path has more than one hard link (with checkHardLinks).
  static int CheckFileType(const std::string& path, bool checkParents, bool checkHardLinks);
  // True when nothing exists at the path (PathExists); otherwise remove(3) of the path.
  static bool DeleteFileAtPath(const std::string& path, bool unused = false, void* logger = nullptr);
  // Writes all bytes of `content` atomically: a new temporary file in the same folder, flushed to
  // disk, then renamed over the path. Unless skipLinkTest, a linked parent folder refuses the write
  // and a link at the path itself is removed first.
  static bool CreateFileWithContentAtPath(const std::string& path, const std::string& content,
                                          void* logger = nullptr, bool skipLinkTest = false);
  // Writes a file below the console user's home folder (kind 9) for that user, all bytes atomically
  // as above: its missing folders are made as CreateUserDirectoryAtPath makes them (with
  // `folderMode`), the folder is reached from the home folder without following a link and the file
  // is written and renamed in that very folder, and a file that root writes on the user's behalf
  // belongs to the user. A link at the path itself is replaced, never written through; a folder there
  // is removed with its contents first (links inside removed, never followed). False for a
  // path outside the home folder or with a link in the folder chain below it.
  static bool CreateUserFileWithContentAtPath(const std::string& path, const std::string& content,
                                              uint32_t folderMode);
  // Reads a whole text file (UTF-8, or UTF-16/32 with a byte-order mark) into `content` as UTF-8,
  // up to its first NUL. On failure `content` is untouched.
  static bool LoadContentOfFileAtPath(const std::string& path, std::string& content,
                                      void* logger = nullptr);
  // The bytes of a regular file of at most `maxBytes` bytes, as they are: a FIFO, a device, a folder
  // or a larger file gives false at once, without waiting and without reading it. Without
  // `followLink` a link at the path itself is refused as well (the folders above may be links).
  // On failure `bytes` is untouched and errno tells why: that of stat, open or read, EINVAL for a
  // file that is not a regular file, EFBIG for one larger than `maxBytes`.
  static bool ReadRegularFileAtPath(const std::string& path, std::string& bytes, uint64_t maxBytes,
                                    bool followLink = true);
  // As LoadContentOfFileAtPath, for a regular file of at most `maxBytes` bytes only, read as
  // ReadRegularFileAtPath reads it.
  static bool LoadContentOfRegularFileAtPath(const std::string& path, std::string& content, uint64_t maxBytes,
                                             bool followLink = true);
  // Does nothing; always true.
  static bool FlushFileBuffers(const std::string& path);
  // rename(2); a failure is logged at error level.
  static bool RenamePathToPath(const std::string& from, const std::string& to, bool unused = false,
                               void* logger = nullptr);
  // Appends to `paths` the files below `folder` whose names end with the extension (a leading '.'
  // is added when missing); with `recursive` also those in subfolders. Always true.
  static bool GetFilePathsWithExtensionAtPath(const std::string& folder, const std::string& extension,
                                              std::vector<std::string>& paths, bool recursive,
                                              void* logger = nullptr);

  // ---- Directories, copies and guarded deletion ----
  // The path itself when it exists, else the nearest existing folder above it ("" for "").
  static std::string GetExistentParentDirectory(std::string path);
  // Creates the folder and every missing folder above it. With setPermissions the new folders get
  // the owner and group of the nearest existing folder and the bits 0775. True when the folder
  // exists afterwards.
  static bool CreateDirectoryAtPathEx(const std::string& path, void* logger = nullptr,
                                      bool setPermissions = false);
  static bool CreateDirectoryAtPath(const std::string& path, bool setPermissions,
                                    void* logger = nullptr);
  // Creates the folder of a kind; `path` receives it. A folder in the console user's home folder
  // is made as CreateUserDirectoryAtPath makes it, with the bits 0755.
  static bool CreateDirectoryAtPath(PathType kind, std::string& path, bool setPermissions);
  // Creates a folder below the console user's home folder (kind 9) with its missing parents, for
  // that user: the chain below the home folder is walked without following links (a link in it
  // fails the call and nothing is made through it), each new folder gets exactly `mode`, and a
  // folder made by root on the user's behalf belongs to the user. False for a path outside the
  // home folder.
  static bool CreateUserDirectoryAtPath(const std::string& path, uint32_t mode);
  // Whose the items a copy makes are. kSource: the source's owner and group, handed on where the
  // process may (a privileged one, as a system copy tool does). kProcess: this process's user,
  // whoever owns the source, and the permission bits without set-user-id, set-group-id or sticky:
  // for what a privileged process copies for its own use, which the source's owner must not be able
  // to change afterwards; there an existing folder merged into keeps its owner.
  enum class CopyOwner { kSource, kProcess };
  // Copies a file, a symbolic link (as a link) or a folder with its contents, keeping modes and
  // extended attributes, and owners as kSource says. The destination must not exist; with
  // overwrite an existing destination file is removed first. Missing folders above the destination
  // are created.
  static bool CopyFileFromSourceToDestination(const std::string& source,
                                              const std::string& destination, bool overwrite,
                                              bool unused1 = false, bool unused2 = false,
                                              void* logger = nullptr);
  // As above, the items made belonging to whom `owner` says.
  static bool CopyFileFromSourceToDestination(const std::string& source,
                                              const std::string& destination, bool overwrite,
                                              CopyOwner owner, void* logger = nullptr);
  // Copies the bytes of the open file `in`, from its current offset to its end, to the open file
  // `out` at its current offset. False when a read or write fails.
  static bool CopyOpenFile(int in, int out);
  // As above, but no more than `maxBytes` bytes (the rest of a longer file is left out). `stop`, when
  // given, is asked with `context` before each block (of at most a MiB): when it answers true the
  // copy ends there, false.
  static bool CopyOpenFile(int in, int out, uint64_t maxBytes, bool (*stop)(void* context) = nullptr,
                           void* context = nullptr);
  // Copies the source into the folder under the source's own file name.
  static bool CopyFileToDirectory(const std::string& source, const std::string& folder,
                                  bool overwrite, bool unused1 = false, bool unused2 = false,
                                  void* logger = nullptr);
  // Copies the contents of one folder into another (created when missing), merging with what is
  // there and replacing files of the same name. Files, folders and links are copied; FIFOs, devices
  // and sockets are left out. A link at the source folder's own path is refused, never followed.
  // Owners as kSource says.
  static bool utilCopySrcFolderToDstFolder(const std::string& sourceFolder,
                                           const std::string& destinationFolder,
                                           bool unused1 = false, bool unused2 = false);
  // As above, the items made belonging to whom `owner` says.
  static bool utilCopySrcFolderToDstFolder(const std::string& sourceFolder,
                                           const std::string& destinationFolder, CopyOwner owner);
  // True when the path is the mount point of a volume ("/" included).
  static bool IsVolumeRoot(const std::string& path, void* logger = nullptr);
  // True for a volume root, one of the protected system folders and the console user's home
  // folder. The path is normalised first (trailing '/', ".", "..", links above the last component).
  static bool IsOSSpecialPath(const std::string& path, void* logger = nullptr);
  // Deletes a folder (or a file, or a link itself) with everything below it, never following a
  // symbolic link. Without recursive a non-empty folder is refused; with checkSpecial a special
  // path (IsOSSpecialPath) is refused. `unusedList` and `unused` are not used.
  static bool DeleteDirectoryAtPath(const std::string& path,
                                    const std::vector<std::string>& unusedList, bool recursive,
                                    bool unused, void* logger, bool logSuccess, bool checkSpecial);
  static bool DeleteDirectoryAtPath(const std::string& path, bool recursive, bool unused,
                                    void* logger, bool logSuccess, bool checkSpecial);

  // ---- Disk images and bundle versions ----
  // Disk images are attached and detached by the disk-image tool (kivo/DiskImageTool.h); mount
  // points are real paths ("/Volumes/..." lies under the system root).

  // Attaches the image read-only at the mount point; when that fails, finds where the image is
  // already attached. True when a mounted path was found; mountedHere tells whether this call
  // attached it. `unused` is not read.
  static bool MountDmgAtPath(const std::string& dmgPath, const std::string& mountPoint,
                             std::string& mountedPath, bool unused, bool& mountedHere,
                             void* logger = nullptr);
  // Detaches the image attached at the mount path.
  static bool UnmountDmgAtPath(const std::string& mountPath, void* logger = nullptr);
  // The image attached at a mount point or device entry.
  static bool GetDmgPathFromMountPath(const std::string& mountPathOrDevice, std::string& dmgPath);
  // The location a translocated application was moved from. `path` and `originalPath` are
  // percent-encoded (GetURLEncodedString). The translocations on this platform are the temporary
  // copies of the installer: the privileged helper tool's (a verified copy run from a folder of
  // root's) and the relaunch copy of an update or uninstall run (in a folder of the user who runs
  // it). Each records the bundle's original location in its folder's file kTranslocationRecordName.
  // True only for a bundle directly in such a folder (owned by root or by this process's user, no
  // access for group and others, not a link) whose record is a regular file of the same kind of
  // owner that no one else may write, holding one absolute path. Otherwise false, and callers use
  // the path they have.
  static bool GetMountPathForTranslocatedApp(const std::string& path, std::string& originalPath);
  static constexpr const char* kTranslocationRecordName = ".translocated-from";
  // The image, and the volume, from which the running installer was started.
  static bool GetSelfDmgPath(const std::string& sourceFolder, std::string& dmgPath,
                             std::string& volumePath);
  // The image's XML property list, found through its 512-byte trailer.
  static bool GetEmbeddedDataFromDMG(const std::string& dmgPath, std::string& data);
  // "CFBundleVersion" of a library's "__info_plist" section (Mach-O, or ELF for the stand-ins).
  static bool GetDynamicLibraryVersion(const std::string& libraryPath,
                                       StringUtils::PackageVersion& version,
                                       void* logger = nullptr);
  static bool GetUniversalDynamicLibraryVersion(const std::string& libraryPath,
                                                StringUtils::PackageVersion& version,
                                                void* logger = nullptr);
  // "CFBundleShortVersionString" of the bundle's Contents/Info.plist.
  static bool getApplicationVersion(std::string bundlePath, std::string& version);
};

// Scoped switch of the effective user id to the console user's, for the calling thread alone: the
// process's other threads keep their own ids meanwhile. A root process also takes the user's
// effective group id and supplementary groups for the scope. Everything is set back at the scope's
// end. Switches are made one at a time.
class SwitchToLoginUser {
 public:
  SwitchToLoginUser();
  ~SwitchToLoginUser();
  SwitchToLoginUser(const SwitchToLoginUser&) = delete;
  SwitchToLoginUser& operator=(const SwitchToLoginUser&) = delete;
  // False when the switch was needed and failed (nothing is switched then): the caller must not act
  // as the console user.
  bool ok() const { return ok_; }

 private:
  int32_t savedEuid_ = -1;            // -1: the user id was not switched
  int64_t savedEgid_ = -1;            // -1: the groups were not switched
  std::vector<gid_t> savedGroups_;
  bool ok_ = true;
};

// The installer's lock files are opened and made with the process's own ids, never while another
// thread acts as the console user (the effective user id is process-wide): for its lifetime an
// OwnUserForLockFiles keeps new console-user scopes from starting, after waiting (up to 30 s) for
// those that run to end. Scopes that switch to the console user enter and leave through the two
// static functions.
class OwnUserForLockFiles {
 public:
  OwnUserForLockFiles();
  ~OwnUserForLockFiles();
  OwnUserForLockFiles(const OwnUserForLockFiles&) = delete;
  OwnUserForLockFiles& operator=(const OwnUserForLockFiles&) = delete;

  static void EnterConsoleUserScope();
  static void LeaveConsoleUserScope();
  // Lock-file opens now waiting for console-user scopes to end (for tests).
  static int WaitingOpensForTesting();
};

// Holds off every SwitchToLoginUser of the process for its lifetime: the program starts and the
// rights judged under it never overlap a folder lookup made as the console user. Nests on one thread.
class KeepOwnUser {
 public:
  KeepOwnUser();
  ~KeepOwnUser();
  KeepOwnUser(const KeepOwnUser&) = delete;
  KeepOwnUser& operator=(const KeepOwnUser&) = delete;
};

}  // namespace KivoUtils
