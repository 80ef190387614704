#include "InstallRoom.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/VolumeRoom.h"

namespace fwim {

namespace {

using kivo::platform::AddedRoom;

// The contents of the folder open as `folder`, added to `room`.
bool AddContents(int folder, uint64_t blockSize, uint64_t& room) {
  const int readFd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* dir = readFd >= 0 ? ::fdopendir(readFd) : nullptr;
  if (dir == nullptr) {
    if (readFd >= 0) ::close(readFd);
    return false;
  }
  // The duplicate shares the folder's read position: from the start, whoever read it before.
  ::rewinddir(dir);
  bool ok = true;
  while (ok) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
    } else if (S_ISREG(st.st_mode)) {
      room = AddedRoom(room, kivo::platform::RoomOfFile(static_cast<uint64_t>(st.st_size), blockSize));
    } else if (S_ISDIR(st.st_mode)) {
      room = AddedRoom(room, blockSize);
      const int sub = ::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ok = sub >= 0 && AddContents(sub, blockSize, room);
      if (sub >= 0) ::close(sub);
    } else {
      ok = false;
    }
  }
  ::closedir(dir);
  return ok;
}

}  // namespace

uint64_t InstallBytesShort(uint64_t payloadRoom, const std::vector<PackageRoom>& packages, size_t atOnce,
                           uint64_t freeBytes) {
  uint64_t needed = payloadRoom;
  std::vector<uint64_t> downloads;
  for (const PackageRoom& package : packages) {
    needed = AddedRoom(needed, package.unpacked);
    downloads.push_back(package.downloads);
  }
  std::sort(downloads.begin(), downloads.end(), std::greater<>());
  for (size_t i = 0; i < downloads.size() && i < atOnce; ++i) needed = AddedRoom(needed, downloads[i]);
  return needed > freeBytes ? needed - freeBytes : 0;
}

bool RoomOfFolderCopy(int folder, uint64_t blockSize, uint64_t& room) {
  room = blockSize;
  return folder >= 0 && AddContents(folder, blockSize, room);
}

}  // namespace fwim
