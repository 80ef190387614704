// What the process tests rely on around the runs they start: every process a run leaves behind is
// ended with the test, whatever session it moved to, and no other test's process is touched; the
// loopback port the runs use as an unreachable proxy stays refused for the whole test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "DescendantReaper.h"
#include "support/KivoServices.h"

namespace {

// A process in a session of its own whose parent has ended (as the helper tool's keeper is), started
// by a child of this process; its id, or -1. The child is collected here.
pid_t StartOrphanInItsOwnSession() {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::fork() == 0) {
      // Reports itself once it is in its session.
      ::setsid();
      const pid_t self = ::getpid();
      (void)!::write(report[1], &self, sizeof self);
      ::close(report[1]);
      for (int i = 0; i < 600; ++i) ::sleep(1);  // bounded: ten minutes at most
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t orphan = -1;
  if (child < 0 || ::read(report[0], &orphan, sizeof orphan) != static_cast<ssize_t>(sizeof orphan)) orphan = -1;
  ::close(report[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return orphan;
}

// Whether the process behind `processFd` (a pidfd) has ended, waiting up to `ms`.
bool Ended(int processFd, int ms) {
  pollfd ended{processFd, POLLIN, 0};
  return ::poll(&ended, 1, ms) == 1;
}

}  // namespace

TEST(DescendantReaper, EndsAnOrphanInASessionOfItsOwnAndLeavesOtherTestsProcessesAlone) {
  // Another test's process: started while this one adopts nothing, its parent gone, so adopted by init.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  const pid_t stranger = StartOrphanInItsOwnSession();
  ASSERT_GT(stranger, 0);
  const int strangerFd = static_cast<int>(::syscall(SYS_pidfd_open, stranger, 0));
  ASSERT_GE(strangerFd, 0);
  int orphanFd = -1;
  {
    e2e::DescendantReaper reaper;
    ASSERT_TRUE(reaper.adopting());
    const pid_t orphan = StartOrphanInItsOwnSession();
    ASSERT_GT(orphan, 0);
    orphanFd = static_cast<int>(::syscall(SYS_pidfd_open, orphan, 0));
    ASSERT_GE(orphanFd, 0);
    EXPECT_EQ(e2e::ParentOf(orphan), ::getpid()) << "adopted by the test";
    EXPECT_NE(::getsid(orphan), ::getsid(0));
    EXPECT_FALSE(e2e::IsDescendant(stranger));
  }
  EXPECT_TRUE(Ended(orphanFd, 10000)) << "the orphan outlived the reaper";
  EXPECT_FALSE(Ended(strangerFd, 0)) << "a process that is no descendant was ended";
  EXPECT_TRUE(e2e::Descendants().empty());
  ::syscall(SYS_pidfd_send_signal, strangerFd, SIGKILL, nullptr, 0);
  ::close(orphanFd);
  ::close(strangerFd);
}

TEST(RefusingLoopbackPort, StaysRefusedAndNoServerCanTakeIt) {
  const int port = kivo::test::RefusingLoopbackPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(kivo::test::RefusingLoopbackPort(), port) << "one port for the whole test";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int connectError = errno;
  EXPECT_NE(connected, 0);
  EXPECT_EQ(connectError, ECONNREFUSED);
  ::close(client);
  // A server of another test that binds the port, as servers do with SO_REUSEADDR, on the loopback
  // address or on every address, gets it refused.
  for (const in_addr_t host : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    const int on = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    address.sin_addr.s_addr = host;
    const int bound = ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int bindError = errno;
    EXPECT_NE(bound, 0) << "the port was taken";
    EXPECT_EQ(bindError, EADDRINUSE);
    ::close(server);
  }
}
