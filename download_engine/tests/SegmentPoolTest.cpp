#include "download_engine/RIRSegmentMemoryPool.h"

#include <gtest/gtest.h>

#include "support/Sandbox.h"

namespace {

class SegmentPoolTest : public ::testing::Test {
 protected:
  kivo::test::Sandbox sandbox;
  RIRSegmentMemoryPool pool;
};

TEST_F(SegmentPoolTest, SegmentEnds) {
  EXPECT_EQ(DataSegment(0, 0, 0).end, 0u);
  EXPECT_EQ(DataSegment(100, 1, 0).end, 100u);
  EXPECT_EQ(DataSegment(2097152, 2097152, 1).end, 4194303u);
}

TEST_F(SegmentPoolTest, BuffersAreKeptAndLimited) {
  DataSegment s(0, 1000, 0);
  ASSERT_TRUE(s.allocateSegmentBuffer());
  uint8_t* buffer = s.buffer;
  s.init(5, 2000, 1);
  EXPECT_TRUE(s.allocateSegmentBuffer(2000));
  EXPECT_EQ(s.buffer, buffer) << "an existing buffer is kept";
  s.resetSegment();
  EXPECT_EQ(s.buffer, nullptr);
  DataSegment big(0, DataSegment::kMaxBufferSize + 1, 0);
  EXPECT_FALSE(big.allocateSegmentBuffer());
  EXPECT_EQ(big.buffer, nullptr);
}

TEST_F(SegmentPoolTest, ReserveFreesWhatWasThere) {
  ASSERT_TRUE(pool.reserveSize(3));
  DataSegment* s = nullptr;
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(1, &s));
  s->init(10, 10, 1);
  ASSERT_TRUE(s->allocateSegmentBuffer());
  ASSERT_TRUE(pool.reserveSize(2));
  EXPECT_EQ(pool.slotCount(), 2u);
  EXPECT_EQ(pool.segmentAt(1), nullptr);
  EXPECT_TRUE(pool.freeSegmentInPool(0)) << "an empty slot frees fine";
  EXPECT_FALSE(pool.freeSegmentInPool(2));
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(2, &s));
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(0, nullptr));
  EXPECT_FALSE(pool.reserveSize(RIRSegmentMemoryPool::kMaxSlots + 1));
  EXPECT_EQ(pool.slotCount(), 0u);
}

TEST_F(SegmentPoolTest, SingleStreamGrowthDoubles) {
  struct Case {
    uint64_t slots;
    uint64_t index;
    bool ok;
    uint64_t after;
  } cases[] = {
      {4, 5, true, 8}, {4, 9, false, 8}, {1, 0, true, 1}, {1, 1, true, 2}, {2, 2, true, 4}, {0, 0, false, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.slots << " slots, index " << k.index);
    RIRSegmentMemoryPool p;
    ASSERT_TRUE(p.reserveSize(k.slots));
    DataSegment* kept = nullptr;
    if (k.slots > 0) {
      ASSERT_TRUE(p.createAndGetSegmentFromPool(0, &kept));
    }
    DataSegment* s = nullptr;
    EXPECT_EQ(p.createNextSegmentInPool(k.index, &s), k.ok);
    EXPECT_EQ(p.slotCount(), k.after);
    if (k.slots > 0 && k.index != 0) {
      EXPECT_EQ(p.segmentAt(0), kept) << "growth keeps the segments in their slots";
    }
  }
}

}  // namespace
