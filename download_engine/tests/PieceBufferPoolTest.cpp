/*
 * Exercises a pool of piece buffers through the handles it fills: take() gets the handle, the
 * limit on buffers and a wait in milliseconds, and returns 1 on success or 0 when the wait runs
 * out. Releasing, destroying or overwriting a handle lowers inUse(), while allocated() stays up
 * until trim().
 */
#include "download_engine/PieceBufferPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

TEST(PieceBufferPoolTest, GivenBackBuffersAreReusedMostRecentFirst) {
  // Declared before its handles, so it is destroyed after them.
  PieceBufferPool pool;
  PieceBuffer a, b;
  ASSERT_EQ(pool.take(a, 4, 0), 1);
  ASSERT_EQ(pool.take(b, 4, 0), 1);
  ASSERT_NE(a.data(), b.data());
  std::memset(a.data(), 0xA5, PieceBufferPool::kPieceBytes);  // every page is usable
  uint8_t* const first = a.data();
  uint8_t* const second = b.data();
  a.release();
  b.release();
  EXPECT_EQ(pool.inUse(), 0u);
  EXPECT_EQ(pool.allocated(), 2u) << "given back, not freed";
  PieceBuffer c;
  ASSERT_EQ(pool.take(c, 4, 0), 1);
  EXPECT_EQ(c.data(), second) << "the most recently given back buffer first";
  PieceBuffer d;
  ASSERT_EQ(pool.take(d, 4, 0), 1);
  EXPECT_EQ(d.data(), first);
  EXPECT_EQ(d.data()[PieceBufferPool::kPieceBytes - 1], 0xA5) << "the same memory, not a fresh mapping";
  EXPECT_EQ(pool.allocated(), 2u);
  EXPECT_EQ(pool.mapped(), 2u);
}

TEST(PieceBufferPoolTest, MovedAndDestroyedHandlesGiveTheirBufferBackOnce) {
  PieceBufferPool pool;
  {
    PieceBuffer a;
    ASSERT_EQ(pool.take(a, 2, 0), 1);
    PieceBuffer moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_TRUE(moved);
    PieceBuffer assigned;
    ASSERT_EQ(pool.take(assigned, 2, 0), 1);
    // Two buffers are out here; the one already in the target is returned before it adopts the
    // other, so inUse() drops from 2 to 1.
    assigned = std::move(moved);  // the buffer it held goes back
    EXPECT_EQ(pool.inUse(), 1u);
    a.release();  // empty: nothing
    EXPECT_EQ(pool.inUse(), 1u);
  }
  EXPECT_EQ(pool.inUse(), 0u);
  EXPECT_EQ(pool.allocated(), 2u);
  pool.trim();
  EXPECT_EQ(pool.allocated(), 0u);
}

TEST(PieceBufferPoolTest, TakersWaitForRoomUntilTheWriterGivesABufferBack) {
  PieceBufferPool pool;
  PieceBuffer a, b, c;
  ASSERT_EQ(pool.take(a, 2, 0), 1);
  ASSERT_EQ(pool.take(b, 2, 0), 1);
  EXPECT_EQ(pool.take(c, 2, 20), 0) << "no room within the wait";
  EXPECT_FALSE(c);
  EXPECT_EQ(pool.allocated(), 2u) << "nothing beyond the limit is made";
  // Neither result of take(), so a thread that stored nothing would fail the check.
  int got = -2;
  uint8_t* taken = nullptr;
  std::thread taker([&] {
    PieceBuffer d;
    got = pool.take(d, 2, 60000);  // a hang guard; the give-back below ends the wait
    taken = d.data();
  });
  // Read before the release, while the handle still owns the buffer.
  uint8_t* const givenBack = a.data();
  a.release();
  taker.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(taken, givenBack);
  EXPECT_EQ(pool.allocated(), 2u);
}

}  // namespace
