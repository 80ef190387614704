#pragma once
// DataSegment (one byte range of the remote file with its own buffer) and RIRSegmentMemoryPool, the
// session's indexed table of segments.
#include <cstdint>

#include "download_engine/RIRFileUtil.h"

class DataSegment {
 public:
  // Largest segment buffer (the largest segment size a preference allows).
  static constexpr uint64_t kMaxBufferSize = 4194304;

  DataSegment(uint64_t start = 0, uint64_t size = 0, uint64_t index = 0);
  ~DataSegment();
  DataSegment(const DataSegment&) = delete;
  DataSegment& operator=(const DataSegment&) = delete;

  // Sets start, size, index and end; the buffer is kept.
  void init(uint64_t start, uint64_t size, uint64_t index);
  // Allocates `size` bytes (0: the segment's size) unless a buffer exists; false when the memory
  // cannot be had or the size is above kMaxBufferSize.
  bool allocateSegmentBuffer(uint64_t size = 0);
  void resetSegmentInfo();
  void resetSegment();

  uint64_t size = 0;
  uint64_t index = 0;
  uint8_t* buffer = nullptr;
  uint64_t bufferSize = 0;
  uint64_t start = 0;
  uint64_t end = 0;  // start + size - 1, or 0 for size 0
  uint64_t progressCount = 0;
  bool progressFlag = false;
};

class RIRSegmentMemoryPool {
 public:
  // Most slots a pool holds: a file of 1 TiB in segments of the smallest size.
  static constexpr uint64_t kMaxSlots = 1ull << 24;

  RIRSegmentMemoryPool();
  ~RIRSegmentMemoryPool();
  RIRSegmentMemoryPool(const RIRSegmentMemoryPool&) = delete;
  RIRSegmentMemoryPool& operator=(const RIRSegmentMemoryPool&) = delete;

  bool reserveSize(uint64_t count);
  bool createNewPool(uint64_t count);
  bool createAndGetSegmentFromPool(uint64_t index, DataSegment** out);
  bool createNextSegmentInPool(uint64_t index, DataSegment** out);
  bool freeSegmentInPool(uint64_t index);
  void freeAllAvailableSegment();
  uint64_t slotCount() const;
  // The segment in a slot, or null.
  DataSegment* segmentAt(uint64_t index) const;

 private:
  bool createNewPoolLocked(uint64_t count);
  bool createAndGetLocked(uint64_t index, DataSegment** out);
  void freeAllLocked();

  uint64_t count_ = 0;
  DataSegment** slots_ = nullptr;
  mutable RIRLock lock_;
};
