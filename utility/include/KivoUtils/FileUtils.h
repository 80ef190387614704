#pragma once
// KivoUtils::FileUtils: static helpers for folders, paths and file contents.
#include <cstdint>
#include <string>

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

  // ---- Directories, copies and guarded deletion ----
};

// Scoped switch of the effective user id to the console user's (see FileUtils.cpp).
class SwitchToLoginUser {
 public:
  SwitchToLoginUser();
  ~SwitchToLoginUser();
  SwitchToLoginUser(const SwitchToLoginUser&) = delete;
  SwitchToLoginUser& operator=(const SwitchToLoginUser&) = delete;
  // False when the switch was needed and failed: the caller must not act as the console user.
  bool ok() const { return ok_; }

 private:
  int32_t savedEuid_ = -1;
  bool ok_ = true;
};

}  // namespace KivoUtils
