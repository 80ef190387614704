#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/FileWrites.h"
#include "support/Sandbox.h"

namespace kp = kivo::platform;

namespace {

off_t SizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

}  // namespace

// A fault lets its allowance through (a write that crosses it is cut short, as on a volume that
// fills up), then fails every write with its error; once it ends, writes go through again.
TEST(PlatformFileWrites, AFaultFillsTheDiskAfterItsAllowanceAndEndsWithItsScope) {
  kivo::test::Sandbox sandbox;
  const std::string path = sandbox.base() + "/out.bin";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string bytes(16, 'x');
  struct Case {
    int error;
    uint64_t allowed;
    ssize_t first, second;  // results of two writes of 16 bytes
  } cases[] = {
      {ENOSPC, 0, -1, -1},
      {EDQUOT, 10, 10, -1},
      {ENOSPC, 20, 16, 4},
      {EIO, 32, 16, 16},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    kp::ScopedWriteFault fault(c.error, c.allowed);
    errno = 0;
    EXPECT_EQ(kp::WriteToFile(fd, bytes.data(), bytes.size()), c.first) << c.allowed;
    if (c.first < 0) {
      EXPECT_EQ(errno, c.error);
    }
    errno = 0;
    EXPECT_EQ(kp::WriteToFileAt(fd, bytes.data(), bytes.size(), 100), c.second) << c.allowed;
    if (c.second < 0) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(fault.failedWrites(), static_cast<uint64_t>((c.first < 0) + (c.second < 0))) << c.allowed;
  }
  // No fault: both calls are the system's.
  EXPECT_EQ(kp::WriteToFileAt(fd, bytes.data(), bytes.size(), 0), 16);
  EXPECT_EQ(kp::WriteToFile(fd, bytes.data(), 0), 0);
  EXPECT_GE(SizeOf(fd), 16);
  ::close(fd);
}

// A fault for one file fails only the writes to the file at its path, also through a descriptor
// opened before the fault; the writes to other files go through and are not counted.
TEST(PlatformFileWrites, AFaultForOneFileLeavesTheOthersAlone) {
  kivo::test::Sandbox sandbox;
  const std::string target = sandbox.base() + "/state.bin";
  const std::string other = sandbox.base() + "/data.bin";
  const int targetFd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const int otherFd = ::open(other.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(targetFd, 0);
  ASSERT_GE(otherFd, 0);
  const std::string bytes(16, 'x');
  {
    kp::ScopedWriteFault fault(EIO, 4, target);
    EXPECT_EQ(kp::WriteToFileAt(otherFd, bytes.data(), bytes.size(), 0), 16);
    EXPECT_EQ(kp::WriteToFileAt(targetFd, bytes.data(), bytes.size(), 0), 4) << "its allowance";
    errno = 0;
    EXPECT_EQ(kp::WriteToFile(targetFd, bytes.data(), bytes.size()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(kp::WriteToFile(otherFd, bytes.data(), bytes.size()), 16);
    EXPECT_EQ(fault.failedWrites(), 1u);
    // Another file put at the path is the one the fault is for.
    ASSERT_EQ(::rename(other.c_str(), target.c_str()), 0);
    EXPECT_EQ(kp::WriteToFile(otherFd, bytes.data(), bytes.size()), -1);
    EXPECT_EQ(kp::WriteToFile(targetFd, bytes.data(), bytes.size()), 16);
    EXPECT_EQ(fault.failedWrites(), 2u);
  }
  EXPECT_EQ(kp::WriteToFile(otherFd, bytes.data(), bytes.size()), 16);
  ::close(targetFd);
  ::close(otherFd);
}

TEST(PlatformFileWrites, OnlyNoSpaceAndAFullQuotaAreAFullDisk) {
  EXPECT_TRUE(kp::IsDiskFullError(ENOSPC));
  EXPECT_TRUE(kp::IsDiskFullError(EDQUOT));
  EXPECT_FALSE(kp::IsDiskFullError(EIO));
  EXPECT_FALSE(kp::IsDiskFullError(EFBIG));
  EXPECT_FALSE(kp::IsDiskFullError(0));
}

// A watch sees the descriptor of every write through the seam, before the write and beside a fault,
// and nothing once it ends.
TEST(PlatformFileWrites, AWatchSeesEveryWrittenDescriptorWhileItLives) {
  kivo::test::Sandbox sandbox;
  const int fd = ::open((sandbox.base() + "/watched.bin").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string bytes(8, 'w');
  std::vector<int> seen;
  std::vector<off_t> sizes;
  {
    kp::ScopedWriteWatch watch([&](int written) {
      seen.push_back(written);
      sizes.push_back(SizeOf(written));
    });
    EXPECT_EQ(kp::WriteToFile(fd, bytes.data(), bytes.size()), 8);
    kp::ScopedWriteFault fault(EIO, 0);
    EXPECT_EQ(kp::WriteToFileAt(fd, bytes.data(), bytes.size(), 100), -1);
  }
  EXPECT_EQ(kp::WriteToFile(fd, bytes.data(), bytes.size()), 8);
  EXPECT_EQ(seen, (std::vector<int>{fd, fd}));
  EXPECT_EQ(sizes, (std::vector<off_t>{0, 8})) << "called before each write";
  ::close(fd);
}
