// The owning descriptor: what it closes and when, what it gives up, and a close that reports its error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/UniqueFd.h"

namespace {

using kivo::platform::UniqueFd;

// Hands pipe ends to UniqueFd objects and asks the kernel which descriptor numbers are still open
// after a release, reset, move, close or end of scope. The checks use raw numbers after their
// close, so nothing may open another descriptor in between: the kernel could give out the same
// number again.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int ends[2];
    // On failure both ends stay -1, which the tests catch with ASSERT_GE before using them.
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    read = ends[0];
    write = ends[1];
  }
};

TEST(UniqueFd, ClosesWhatItHoldsAndNothingItGaveUp) {
  Pipe a, b;
  ASSERT_GE(a.read, 0);
  ASSERT_GE(b.read, 0);
  {
    UniqueFd held(a.read), given(a.write), replaced(b.read);
    EXPECT_EQ(held.get(), a.read);
    EXPECT_TRUE(held.valid());
    // After release the scope's end must leave this end open, so the test closes it by hand.
    EXPECT_EQ(given.release(), a.write);
    EXPECT_FALSE(given.valid());
    EXPECT_TRUE(replaced.reset(b.write));
    EXPECT_FALSE(IsOpen(b.read));
    EXPECT_EQ(replaced.get(), b.write);
  }
  EXPECT_FALSE(IsOpen(a.read));
  EXPECT_FALSE(IsOpen(b.write));
  EXPECT_TRUE(IsOpen(a.write));
  ::close(a.write);
}

TEST(UniqueFd, MovesHandOverTheDescriptorAndAssignmentClosesTheOldOne) {
  Pipe p;
  ASSERT_GE(p.read, 0);
  UniqueFd first(p.read);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), p.read);
  UniqueFd third(p.write);
  third = std::move(second);
  EXPECT_FALSE(IsOpen(p.write));
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(third.get(), p.read);
  third = UniqueFd();
  EXPECT_FALSE(IsOpen(p.read));
}

TEST(UniqueFd, CloseReportsTheErrorOfTheCloseAndHoldsNothingAfterwards) {
  UniqueFd none;
  EXPECT_TRUE(none.close());

  Pipe p;
  ASSERT_GE(p.read, 0);
  UniqueFd good(p.read);
  EXPECT_TRUE(good.close());
  EXPECT_FALSE(good.valid());
  EXPECT_FALSE(IsOpen(p.read));

  // A descriptor closed behind its owner's back: the owner's close fails (EBADF) and says so.
  UniqueFd gone(p.write);
  ASSERT_EQ(::close(p.write), 0);
  EXPECT_FALSE(gone.close());
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(gone.valid());
  // The failed close already emptied the owner, so this one has nothing to close and succeeds, as
  // for none above.
  EXPECT_TRUE(gone.close());

  // A duplicate, so that closing it leaves the real stderr open.
  UniqueFd replacedGone(::dup(STDERR_FILENO));
  ASSERT_TRUE(replacedGone.valid());
  ASSERT_EQ(::close(replacedGone.get()), 0);
  EXPECT_FALSE(replacedGone.reset());
}

}  // namespace
