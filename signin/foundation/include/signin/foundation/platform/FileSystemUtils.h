#pragma once
// Path texts and whole files of the sign-in library. Path operations follow the platform's path rules
// (one "/" between components, no trailing "/" except for the root). File contents are byte strings.
// Files the library writes are opened without following links and must be regular files.
#include <cstdint>
#include <string>
#include <vector>

namespace zubro::vek::internal {

class FileSystemUtils {
 public:
  // Block size of whole-file copies and reads.
  static constexpr size_t kBlockSize = 4096;

  static bool AppendPathComponent(std::string& path, const std::string& component);
  static bool RemoveLastPathComponent(std::string& path);
  static bool AppendExtension(std::string& path, const std::string& extension);
  static bool RemoveExtension(std::string& path);
  static bool ReplaceExtension(std::string& path, const std::string& extension);
  // The text after the last "." anywhere in the path; false for an empty path or one without ".".
  static bool GetExtension(const std::string& path, std::string& extension);
  static bool GetFileName(const std::string& path, std::string& name);
  static bool IsFileNameOnly(const std::string& path);
  // The last path component ("/" for the root).
  static std::string LastPathComponent(const std::string& path);

  static bool FileExists(const std::string& path);
  static bool DirectoryExists(const std::string& path);
  static bool CreateDirectoryWithIntermediates(const std::string& path);
  static bool GetFileSize(const std::string& path, int64_t& size);
  static bool GetFileModificationTime(const std::string& path, int64_t& seconds);
  // Copies the whole source (read to its end) to the destination, created 0600 or truncated; the
  // destination is never a link. With `toConsoleUser`, root working for another user gives the
  // destination to that user. False on any open, read or write error.
  static bool CopyFile(const std::string& source, const std::string& destination, bool toConsoleUser = false);
  // The same with both names relative to the open folder `folder` (or AT_FDCWD); the source must be a
  // regular file, opened without following a link.
  static bool CopyFileAt(int folder, const std::string& source, const std::string& destination,
                         bool toConsoleUser = false);
  // True when the open file is a regular file of this process's user (for root: also of the
  // console user, who gets the logs root writes for them).
  static bool IsOwnRegularFile(int fd);
  // Appends the whole file to out; false (out unchanged) when it cannot be opened or read.
  static bool ReadFile(const std::string& path, std::string& out);
  // Reads a small settings file that lies in the user's folders into `out`: only a regular file,
  // never through a link and never waiting on a FIFO, up to its end, a 0xFF byte or `limit` bytes.
  // True with `out` empty when nothing can be opened there; false when what is there is no regular
  // file or cannot be read.
  static bool ReadUserSettingsFile(const std::string& path, size_t limit, std::string& out);
  // Replaces the file's content (created 0600; never through a link, only a regular file).
  static bool WriteFile(const std::string& path, const std::string& text);
  static bool DeleteFile(const std::string& path);
  // Appends the names of the folder's regular files; always true.
  static bool ListFiles(const std::string& folder, std::vector<std::string>& names);
  static void PlatformInitialize();
};

// Owns one POSIX file descriptor.
class FileDescriptorHolder {
 public:
  FileDescriptorHolder() = default;
  explicit FileDescriptorHolder(int fd) : fd_(fd) {}
  ~FileDescriptorHolder();
  FileDescriptorHolder(const FileDescriptorHolder&) = delete;
  FileDescriptorHolder& operator=(const FileDescriptorHolder&) = delete;
  bool Close();
  int Get() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace zubro::vek::internal
