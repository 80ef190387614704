/*
 * Computes a volume's free space and the room files take in whole blocks, stopping at UINT64_MAX
 * instead of wrapping.
 */
#include "platform/VolumeRoom.h"

#include <sys/statvfs.h>

namespace kivo::platform {

bool SpaceOfVolume(int fd, uint64_t& freeBytes, uint64_t& blockSize) {
  struct statvfs volume {};
  if (fd < 0 || ::fstatvfs(fd, &volume) != 0) return false;
  blockSize = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
  // Leaves out the blocks reserved for privileged users.
  const uint64_t blocks = volume.f_bavail;
  freeBytes = blockSize != 0 && blocks > UINT64_MAX / blockSize ? UINT64_MAX : blocks * blockSize;
  return true;
}

uint64_t RoomOfFile(uint64_t bytes, uint64_t blockSize) {
  if (blockSize <= 1) return bytes;
  // 5000 bytes in blocks of 4096 make 1 + 1 = 2 blocks, so 8192 bytes.
  const uint64_t blocks = bytes / blockSize + (bytes % blockSize != 0 ? 1 : 0);
  return blocks > UINT64_MAX / blockSize ? UINT64_MAX : blocks * blockSize;
}

uint64_t AddedRoom(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace kivo::platform
