#pragma once
// What an install takes on the volume of its folder, so that a full volume's failure can ask for
// what the whole install needs there: the copy of its payload, every package unpacked, and the
// packages' downloads while they are held (when the temporary folder lies on that volume). Room is
// counted as the volume counts it: a file's bytes in whole blocks, a folder one block.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fwim {

// What one package takes on the install folder's volume, in whole blocks of it.
struct PackageRoom {
  uint64_t unpacked = 0;   // its files, which stay
  uint64_t downloads = 0;  // its downloaded files, held until its fetch ends (0: on another volume)
};

// How many bytes more than `freeBytes` (what the volume has free with nothing of the install on it)
// the install needs: `payloadRoom` for its payload's copy, and `packages` fetched `atOnce` at a time,
// whose files all stay while at most `atOnce` of them hold their downloads at any moment (at worst
// the largest ones). 0 when it fits. Sums stop at the largest number.
uint64_t InstallBytesShort(uint64_t payloadRoom, const std::vector<PackageRoom>& packages, size_t atOnce,
                           uint64_t freeBytes);

// The room a copy of the folder open as `folder` takes on a volume of `blockSize`-byte blocks: the
// copy's own folder and each folder in it one block, each file its bytes in whole blocks. False when
// a part cannot be read or is neither a file nor a folder (a copy refuses those).
bool RoomOfFolderCopy(int folder, uint64_t blockSize, uint64_t& room);

}  // namespace fwim
