#pragma once
// The room files take on a volume, counted as a file system counts it: a file's data in whole
// blocks, a folder as one block. What a "not enough space" failure asks its user to free is worked
// out in these terms, so that freeing it is enough.
#include <cstdint>

namespace kivo::platform {

// The volume of the open file or folder `fd`: the bytes free to this user and the size of the
// blocks its files' data are counted in. False when the volume cannot be asked.
bool SpaceOfVolume(int fd, uint64_t& freeBytes, uint64_t& blockSize);

// The room a file of `bytes` bytes takes on a volume of `blockSize`-byte blocks: its bytes rounded up
// to whole blocks (a block size of 0 counts bytes). Stops at the largest number.
uint64_t RoomOfFile(uint64_t bytes, uint64_t blockSize);

// `a` + `b`, stopping at the largest number.
uint64_t AddedRoom(uint64_t a, uint64_t b);

}  // namespace kivo::platform
