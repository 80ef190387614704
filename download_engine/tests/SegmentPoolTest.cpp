/*
 * Checks the segment pool from its smallest part up: a segment's address range and buffer, the
 * joining of written byte ranges, the slots that hold segments, and the cache that recycles their
 * buffers. Data flows in one order: reserveSize makes the slots, a create call puts a segment in
 * one, init gives it its range, and allocateSegmentBuffer takes a buffer for that size. Freeing or
 * resetting a segment lowers the pool's count of buffers in use and lets a later segment of equal
 * size take the memory.
 */
#include "download_engine/RIRSegmentMemoryPool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <vector>

#include "support/Sandbox.h"

namespace {

class SegmentPoolTest : public ::testing::Test {
 protected:
  // Declared before the pool, so it is set up first and outlives it.
  kivo::test::Sandbox sandbox;
  RIRSegmentMemoryPool pool;
};

TEST_F(SegmentPoolTest, SegmentEnds) {
  // The end is inclusive: 2097152 + 2097152 - 1 = 4194303. An empty segment at 0 must give 0, not
  // wrap around to the largest value.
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
  // One byte over the limit is refused, and the pointer stays null.
  DataSegment big(0, DataSegment::kMaxBufferSize + 1, 0);
  EXPECT_FALSE(big.allocateSegmentBuffer());
  EXPECT_EQ(big.buffer, nullptr);
}

TEST_F(SegmentPoolTest, APartlyWrittenSegmentReachesOnlyAsFarAsItsBytesRunFromTheStart) {
  struct Case {
    const char* name;
    // Half-open ranges: {0, 4} and {4, 8} touch and reach 8, while {5, 5} holds nothing.
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    std::vector<uint64_t> reach;  // after each piece
  } cases[] = {
      {"in order", {{0, 4}, {4, 8}}, {4, 8}},
      {"upper part first", {{8, 12}, {4, 8}, {0, 4}}, {0, 0, 12}},
      {"a gap stays a gap", {{0, 4}, {8, 12}, {12, 16}}, {4, 4, 4}},
      {"written again", {{0, 4}, {4, 8}, {0, 4}, {0, 2}}, {4, 8, 8, 8}},
      {"overlapping ranges join", {{2, 6}, {5, 9}, {0, 3}}, {0, 0, 9}},
      {"nothing", {{5, 5}}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One object takes all pieces of a case. In "upper part first" the reach stays 0 until {0, 4}
    // supplies the start, then jumps to 12 across the ranges already stored.
    SegmentParts parts;
    for (size_t i = 0; i < c.pieces.size(); ++i)
      EXPECT_EQ(parts.add(c.pieces[i].first, c.pieces[i].second), c.reach[i]) << "piece " << i;
  }
}

TEST_F(SegmentPoolTest, ReserveFreesWhatWasThere) {
  ASSERT_TRUE(pool.reserveSize(3));
  DataSegment* s = nullptr;
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(1, &s));
  s->init(10, 10, 1);
  ASSERT_TRUE(s->allocateSegmentBuffer());
  // Reserving again drops the segment in slot 1, so s must not be read from here on.
  ASSERT_TRUE(pool.reserveSize(2));
  EXPECT_EQ(pool.slotCount(), 2u);
  EXPECT_EQ(pool.segmentAt(1), nullptr);
  EXPECT_TRUE(pool.freeSegmentInPool(0)) << "an empty slot frees fine";
  EXPECT_FALSE(pool.freeSegmentInPool(2));
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(2, &s));
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(0, nullptr));
  // A refused reservation still empties the pool: the two slots from before are gone.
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
    // A fresh pool per case, so growth in one does not carry into the next.
    RIRSegmentMemoryPool p;
    ASSERT_TRUE(p.reserveSize(k.slots));
    DataSegment* kept = nullptr;
    if (k.slots > 0) {
      ASSERT_TRUE(p.createAndGetSegmentFromPool(0, &kept));
    }
    DataSegment* s = nullptr;
    // Growth doubles once per call: from 4 slots, index 5 fits into 8, but index 9 fails and
    // leaves the pool at 8. Zero slots double to zero.
    EXPECT_EQ(p.createNextSegmentInPool(k.index, &s), k.ok);
    EXPECT_EQ(p.slotCount(), k.after);
    // Index 0 is left out, as there the call asks for the very slot that holds kept.
    if (k.slots > 0 && k.index != 0) {
      EXPECT_EQ(p.segmentAt(0), kept) << "growth keeps the segments in their slots";
    }
  }
}

TEST_F(SegmentPoolTest, BuffersAreCountedAndReused) {
  RIRSegmentMemoryPool p;
  ASSERT_TRUE(p.reserveSize(3));
  DataSegment *a = nullptr, *b = nullptr;
  ASSERT_TRUE(p.createAndGetSegmentFromPool(0, &a));
  ASSERT_TRUE(p.createAndGetSegmentFromPool(1, &b));
  a->init(0, 65536, 0);
  b->init(65536, 65536, 1);
  ASSERT_TRUE(a->allocateSegmentBuffer());
  ASSERT_TRUE(b->allocateSegmentBuffer());
  EXPECT_EQ(p.buffersInUse(), 2);
  // Saved now, because a must not be read once its slot is freed.
  uint8_t* given = a->buffer;
  ASSERT_TRUE(p.freeSegmentInPool(0));  // the written segment gives its buffer back
  EXPECT_EQ(p.buffersInUse(), 1);
  DataSegment* c = nullptr;
  ASSERT_TRUE(p.createAndGetSegmentFromPool(2, &c));
  c->init(131072, 65536, 2);
  ASSERT_TRUE(c->allocateSegmentBuffer());
  EXPECT_EQ(c->buffer, given) << "a buffer of the same size is reused";
  EXPECT_EQ(p.buffersInUse(), 2);
  b->resetSegment();  // a rejected segment gives its buffer back too
  EXPECT_EQ(p.buffersInUse(), 1);
  // Slot 1 still holds b, whose buffer is already back; only c's may be counted, so the result is
  // 0 and not -1.
  p.freeAllAvailableSegment();
  EXPECT_EQ(p.buffersInUse(), 0);
}

TEST(SegmentBufferCacheTest, KeepsAtMostItsLimit) {
  SegmentBufferCache cache;
  std::vector<uint8_t*> buffers;
  for (size_t i = 0; i < SegmentBufferCache::kMaxBuffers + 3; ++i) {
    // The cache unmaps what it does not keep, so its buffers are mappings of their own.
    void* mapped = ::mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    buffers.push_back(static_cast<uint8_t*>(mapped));
    // Balances the give below, which lowers the count, so inUse ends at 0.
    cache.handedOut();
  }
  for (uint8_t* b : buffers) cache.give(b, 16);  // the last three are deleted
  EXPECT_EQ(cache.inUse(), 0);
  EXPECT_EQ(cache.take(32), nullptr) << "only the same size is reused";
  size_t kept = 0;
  while (uint8_t* b = cache.take(16)) {
    ++kept;
    cache.give(b, 17);  // goes back under another size; not taken again as 16
  }
  EXPECT_EQ(kept, SegmentBufferCache::kMaxBuffers);
}

}  // namespace
