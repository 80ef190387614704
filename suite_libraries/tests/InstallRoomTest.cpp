// What an install needs on the volume of its folder, as a full volume's failure asks for it: the
// whole install, every package and the payload's copy, not the part that happened to stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "../FWIM/InstallRoom.h"
#include "support/Sandbox.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Several packages, their downloads on another volume or on the install folder's, fetched four at
// a time: the shortfall is the whole install's less what is free, counting the four largest
// downloads once all stay; what fits asks for nothing; sums that pass the largest number stop there.
TEST(InstallRoomTest, TheShortfallIsTheWholeInstallsNeedLessWhatIsFree) {
  using fwim::PackageRoom;
  struct Case {
    const char* name;
    uint64_t payload;
    std::vector<PackageRoom> packages;
    uint64_t freeBytes;
    uint64_t expected;
  } cases[] = {
      {"one package", 8192, {{16 * kMiB, 0}}, 4 * kMiB, 8192 + 12 * kMiB},
      {"every package counts, not only the one that stopped",
       8192,
       {{16 * kMiB, 0}, {1600 * 1024, 0}, {4 * kMiB, 0}},
       4 * kMiB,
       8192 + 16 * kMiB + 1600 * 1024},
      {"the same after the first package fit",
       8192,
       {{16 * kMiB, 0}, {1600 * 1024, 0}, {4 * kMiB, 0}},
       17 * kMiB,
       8192 + 1600 * 1024 + 3 * kMiB},
      {"it fits", 8192, {{1 * kMiB, 0}, {2 * kMiB, 0}}, 4 * kMiB, 0},
      {"exactly what is free", 4096, {{kMiB - 4096, 0}}, kMiB, 0},
      {"the four largest downloads beside everything unpacked",
       0,
       {{kMiB, 1 * kMiB}, {kMiB, 6 * kMiB}, {kMiB, 2 * kMiB}, {kMiB, 5 * kMiB}, {kMiB, 3 * kMiB}, {kMiB, 4 * kMiB}},
       0,
       6 * kMiB + (6 + 5 + 4 + 3) * kMiB},
      {"fewer packages than at once", 0, {{kMiB, kMiB}, {kMiB, 2 * kMiB}}, kMiB, 4 * kMiB},
      {"a sum past the largest number", 4096, {{UINT64_MAX - 100, 0}, {200, 0}}, 1000, UINT64_MAX - 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fwim::InstallBytesShort(c.payload, c.packages, 4, c.freeBytes), c.expected);
  }
}

// A payload's copy takes its own folder and each folder in it one block, each file its bytes in whole
// blocks (an empty file none); a link in it (which a copy refuses) leaves the room unknown.
TEST(InstallRoomTest, APayloadsCopyTakesItsFilesInWholeBlocksAndAFolderEach) {
  kivo::test::Sandbox sandbox;
  const std::string payload = sandbox.base() + "/payload";
  ASSERT_EQ(::mkdir(payload.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((payload + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((payload + "/sub/deeper").c_str(), 0755), 0);
  const auto write = [&](const std::string& name, size_t bytes) {
    std::ofstream(payload + "/" + name, std::ios::binary) << std::string(bytes, 'p');
  };
  write("empty", 0);
  write("one", 1);
  write("block", 4096);
  write("sub/over", 4097);
  write("sub/deeper/big", 3 * 4096 - 5);
  const int fd = ::open(payload.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    uint64_t blockSize;
    uint64_t expected;
  } cases[] = {
      // folders: the copy's own, sub, deeper; files: 0, 1, 4096, 4097, 12283 bytes
      {4096, 3 * 4096 + 0 + 4096 + 4096 + 2 * 4096 + 3 * 4096},
      {512, 3 * 512 + 0 + 512 + 4096 + 4608 + 12288},
      {65536, 3 * 65536 + 0 + 65536 + 65536 + 65536 + 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blockSize);
    uint64_t room = 0;
    EXPECT_TRUE(fwim::RoomOfFolderCopy(fd, c.blockSize, room));
    EXPECT_EQ(room, c.expected);
  }
  ASSERT_EQ(::symlink("one", (payload + "/sub/link").c_str()), 0);
  uint64_t room = 0;
  EXPECT_FALSE(fwim::RoomOfFolderCopy(fd, 4096, room));
  ::close(fd);
}

}  // namespace
