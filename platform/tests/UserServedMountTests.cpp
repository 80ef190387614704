// Who serves a mount, from this process's mount table: FUSE mounts are a user's process's, by their
// filesystem type alone, whatever their mount points, sources or options say; a mount the table
// does not name once is not told.
#include <gtest/gtest.h>

#include <string>

#include "platform/UserServedMount.h"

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
