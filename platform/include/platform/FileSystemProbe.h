#pragma once
// File-system facts of a folder that the install-location rules read: the mount it lies on (from
// /proc/self/mountinfo), its file-system type, whether the volume is removable (sysfs), read-only
// (statvfs), whether the folder is immutable (FS_IOC_GETFLAGS) and whether names on it distinguish
// letter case. A scripted fake stands in for it in tests.
#include <map>
#include <string>

namespace kivo::platform {

class FileSystemProbe {
 public:
  virtual ~FileSystemProbe() = default;
  // The path exists and is a folder (links followed).
  virtual bool isDirectory(const std::string& path) = 0;
  // A bundle folder ("Name.app" and the like).
  virtual bool isPackage(const std::string& path) = 0;
  // The file-system type of the mount the path lies on ("ext4", "nfs4", "fuse.sshfs"); false when
  // the path cannot be examined (statfs fails).
  virtual bool fileSystemType(const std::string& path, std::string* type) = 0;
  // False when the volume's kind cannot be read.
  virtual bool volumeKind(const std::string& path, bool* removable, bool* writable, bool* unmountable) = 0;
  // False when the folder's attributes cannot be read; a file system without the flag is not
  // immutable.
  virtual bool isImmutable(const std::string& path, bool* immutable) = 0;
  // False when the volume's flags cannot be read.
  virtual bool isReadOnlyVolume(const std::string& path, bool* readOnly) = 0;
  // False when it cannot be determined.
  virtual bool isCaseSensitive(const std::string& path, bool* caseSensitive) = 0;
  // The mount point the path lies on; false when the path cannot be examined.
  virtual bool mountPoint(const std::string& path, std::string* mountPoint) = 0;
};

// Types of network file systems.
bool IsNetworkFileSystemType(const std::string& type);

class LinuxFileSystemProbe : public FileSystemProbe {
 public:
  bool isDirectory(const std::string& path) override;
  bool isPackage(const std::string& path) override;
  bool fileSystemType(const std::string& path, std::string* type) override;
  bool volumeKind(const std::string& path, bool* removable, bool* writable, bool* unmountable) override;
  bool isImmutable(const std::string& path, bool* immutable) override;
  bool isReadOnlyVolume(const std::string& path, bool* readOnly) override;
  bool isCaseSensitive(const std::string& path, bool* caseSensitive) override;
  bool mountPoint(const std::string& path, std::string* mountPoint) override;
};

// The process's probe (a LinuxFileSystemProbe).
FileSystemProbe& SystemFileSystemProbe();

// A probe answering from a script: facts per exact path (a path without an entry takes the facts of
// its nearest scripted parent, else the defaults: a writable, fixed, case-sensitive local folder on
// "/" that is not immutable). Tests.
class ScriptedFileSystemProbe : public FileSystemProbe {
 public:
  struct Facts {
    bool exists = true;
    bool directory = true;
    bool package = false;
    bool statable = true;          // statfs works
    std::string type = "ext4";
    bool kindReadable = true;
    bool removable = false;
    bool writable = true;
    bool unmountable = false;
    bool attributesReadable = true;
    bool immutable = false;
    bool readOnlyReadable = true;
    bool readOnly = false;
    bool caseKnown = true;
    bool caseSensitive = true;
    std::string mountPoint = "/";  // empty: not found
  };
  void set(const std::string& path, const Facts& facts) { facts_[path] = facts; }
  Facts factsFor(const std::string& path) const;

  bool isDirectory(const std::string& path) override;
  bool isPackage(const std::string& path) override;
  bool fileSystemType(const std::string& path, std::string* type) override;
  bool volumeKind(const std::string& path, bool* removable, bool* writable, bool* unmountable) override;
  bool isImmutable(const std::string& path, bool* immutable) override;
  bool isReadOnlyVolume(const std::string& path, bool* readOnly) override;
  bool isCaseSensitive(const std::string& path, bool* caseSensitive) override;
  bool mountPoint(const std::string& path, std::string* mountPoint) override;

 private:
  std::map<std::string, Facts> facts_;
};

}  // namespace kivo::platform
