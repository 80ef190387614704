// Who serves a mount, from this process's mount table: FUSE mounts are a user's process's, by their
// filesystem type alone, whatever their mount points, sources or options say; a mount the table
// does not name once is not told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/ReachWithoutAsking.h"
#include "platform/UserServedMount.h"
#include "support/PrivateMountNamespace.h"
#include "support/Sandbox.h"
#include "support/SilentFuseServer.h"

namespace kp = kivo::platform;

TEST(UserServedMount, TellsFuseMountsByTheirTypeInTheMountTable) {
  // Mount 40 of every case is the one asked about.
  const std::string root = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  struct Case {
    const char* what;
    std::string lines;
    kp::MountServer server;
  } cases[] = {
      {"a FUSE mount", "40 22 0:40 / /home/u/x rw,nosuid - fuse /dev/fuse rw,user_id=1000\n",
       kp::MountServer::UserProcess},
      {"a FUSE mount with a subtype", "40 22 0:40 / /media/x rw - fuse.sshfs u@host:/ rw,user_id=1000\n",
       kp::MountServer::UserProcess},
      {"a FUSE mount over a block device", "40 22 8:17 / /media/usb rw - fuseblk /dev/sdb1 rw,allow_other\n",
       kp::MountServer::UserProcess},
      {"a FUSE mount whose point reads like another line's fields",
       "40 22 0:40 / /home/u/a\\040-\\040ext4\\040x rw shared:7 - fuse.kivo\\040 - ext4 rw\n",
       kp::MountServer::UserProcess},
      {"the kernel's filesystem of FUSE connections", "40 21 0:41 / /sys/fs/fuse/connections rw - fusectl fusectl rw\n",
       kp::MountServer::Kernel},
      {"a local filesystem named like FUSE", "40 22 7:0 / /home/u/fuse rw master:3 - ext4 /dev/loop0 rw\n",
       kp::MountServer::Kernel},
      {"a mount the table does not name", "41 22 0:40 / /home/u/x rw - fuse /dev/fuse rw\n",
       kp::MountServer::Unknown},
      {"a mount the table names twice",
       "40 22 0:40 / /home/u/x rw - fuse /dev/fuse rw\n40 22 7:0 / /home/u/x rw - ext4 /dev/loop0 rw\n",
       kp::MountServer::Unknown},
      {"a mount named twice, the second line forged to say the kernel's",
       "40 22 7:0 / /home/u/x rw - ext4 /dev/loop0 rw\n40 22 0:40 / /home/u/x rw - fuse /dev/fuse rw\n",
       kp::MountServer::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kp::ServerOfMountIn(root + c.lines, 40), c.server);
  }
  EXPECT_EQ(kp::ServerOfMountIn(root, 22), kp::MountServer::Kernel);
}

// The kernel gives a mount's number to the next mount once it is gone: a user can unmount a
// filesystem the kernel serves from a device of theirs (a stick, an image), met once on the way, and
// mount a server of their own, which then bears the same number. Who serves it is read again for
// the new mount (another device), never taken from what was read for the old one. A bind mount of a
// folder on this machine's disk stands for the user's device here.
TEST(UserServedMount, AsRootAMountNumberGivenToAUsersServerIsNotTakenForTheKernelsMountBeforeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  kivo::test::Sandbox sandbox;
  const std::string point = sandbox.base() + "/media";
  const std::string disk = sandbox.base() + "/disk";
  ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  bool mounted = false, sameNumber = false;
  const bool entered = kivo::test::InPrivateMountNamespace([&] {
    if (::mount(disk.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    kp::ReachWithoutAsking reach;
    struct stat st {};
    uint64_t kernelMount = 0;
    std::string why;
    ASSERT_TRUE(kp::LookWithoutAsking(AT_FDCWD, point, st, kernelMount));
    ASSERT_TRUE(reach.mayAsk(kernelMount, st, point, why)) << why;
    ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0);

    kivo::test::SilentFuseServer server;
    if (!server.mount(point)) return;
    mounted = true;
    uint64_t userMount = 0;
    ASSERT_TRUE(kp::LookWithoutAsking(AT_FDCWD, point, st, userMount));
    sameNumber = userMount == kernelMount;
    EXPECT_FALSE(reach.mayAsk(userMount, st, point, why));
    EXPECT_NE(why.find("a user's process serves (FUSE)"), std::string::npos) << why;
    EXPECT_TRUE(server.asked().empty()) << "the server was asked";
    server.stop();
  });
  if (!entered || !mounted) GTEST_SKIP() << "no private mount namespace, bind mount or FUSE here";
  if (!sameNumber) GTEST_SKIP() << "the kernel gave the server's mount another number";
}
