#pragma once
// DataSegment (one byte range of the remote file with its own buffer) and RIRSegmentMemoryPool, the
// session's indexed table of segments.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "download_engine/PieceBufferPool.h"
#include "download_engine/RIRFileUtil.h"

// Segment buffers that were given back, kept for the next segments of the same download: reusing
// them spares the page faults and unmaps of a fresh large allocation per segment. Bounded.
class SegmentBufferCache {
 public:
  static constexpr size_t kMaxBuffers = 32;

  ~SegmentBufferCache() { clear(); }
  // A kept buffer of exactly `size` bytes, or null.
  uint8_t* take(uint64_t size);
  // Keeps the buffer, or deletes it when the cache is full.
  void give(uint8_t* buffer, uint64_t size);
  void clear();
  // Buffers handed out and not given back.
  int64_t inUse() const { return inUse_.load(); }
  void handedOut() { inUse_.fetch_add(1); }
  // Waits at most `milliseconds` until fewer than `limit` buffers are in use; true when they are.
  bool waitForRoom(int64_t limit, int milliseconds);
  // As take(), once fewer than `limit` buffers are in use (waiting at most `milliseconds`); the
  // buffer is counted as in use at once, so threads racing for the last room never overshoot.
  // *counted tells whether room was found; the result is null then when no kept buffer fits (the
  // caller allocates one, already counted, or gives the room back with releaseRoom()).
  uint8_t* takeWithin(uint64_t size, int64_t limit, int milliseconds, bool* counted);
  // A counted room that got no buffer.
  void releaseRoom();

 private:
  std::condition_variable given_;
  std::mutex mutex_;
  std::vector<std::pair<uint8_t*, uint64_t>> buffers_;
  std::atomic<int64_t> inUse_{0};
};

// The bytes of a segment that is downloaded in parts (its tail shared among download threads):
// which ranges of it are on disk. Its state-file record is the run of them from the segment's start.
struct SegmentParts {
  // Ranges on disk, start -> end (relative to the segment), never touching one another.
  std::map<uint64_t, uint64_t> written;
  // What the state file records for the segment.
  uint64_t recorded = 0;
  // The segment was taken as complete (the run from its start reached its end).
  bool complete = false;

  // Adds [from, to) and returns how far the bytes on disk reach without a gap from the start.
  uint64_t add(uint64_t from, uint64_t to);
};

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
  // allocateSegmentBuffer() of the segment's size once fewer than `limit` buffers of the cache are
  // in use: 1 allocated, 0 no room within `milliseconds`, -1 no memory.
  int allocateSegmentBufferWithin(int64_t limit, int milliseconds);
  void resetSegmentInfo();
  void resetSegment();
  // Bytes on disk without a gap from the segment's start, as its state-file record counts them.
  uint64_t bytesOnDiskFromStart();
  // Whether every byte of [from, to) (relative to the segment) is on disk: within the run from its
  // start, or, for a segment downloaded in parts, within one of the ranges its parts wrote.
  bool onDisk(uint64_t from, uint64_t to);
  // The ranges of the segment that are not on disk, in order (relative to the segment).
  std::vector<std::pair<uint64_t, uint64_t>> missingRanges();
  // Nothing of the segment is on disk.
  bool nothingOnDisk();

  uint64_t size = 0;
  uint64_t index = 0;
  uint8_t* buffer = nullptr;
  uint64_t bufferSize = 0;
  uint64_t start = 0;
  uint64_t end = 0;  // start + size - 1, or 0 for size 0
  uint64_t progressCount = 0;
  bool progressFlag = false;
  // Where the buffer comes from and goes back to (none: plain allocation).
  SegmentBufferCache* bufferCache = nullptr;

  // Guards `parts` and `writtenFromStart` (the writer and a download thread that splits the segment).
  std::mutex partsLock;
  // Set once the segment is downloaded in parts; the writer then tracks its ranges on disk.
  std::unique_ptr<SegmentParts> parts;
  // Bytes on disk from the segment's start as the writer last recorded them (or as a resumed
  // download found them), while the segment is downloaded whole.
  uint64_t writtenFromStart = 0;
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
  // Segment buffers in use (being downloaded or waiting for the writer).
  int64_t buffersInUse() const { return buffers_.inUse(); }
  bool waitForBufferRoom(int64_t limit, int milliseconds) { return buffers_.waitForRoom(limit, milliseconds); }
  // The piece buffers of segments downloaded without a buffer of their own (no client reads whole
  // segments).
  PieceBufferPool& pieceBuffers() { return pieces_; }
  // The segment in a slot, or null.
  DataSegment* segmentAt(uint64_t index) const;
  // Bytes on disk without a gap from the start of the segment in a slot (its
  // DataSegment::bytesOnDiskFromStart), read under the pool's lock so that the writer cannot free
  // the segment meanwhile; UINT64_MAX for an empty slot (its segment was written whole), 0 past the last slot.
  uint64_t bytesOnDiskFromStartOf(uint64_t index) const;
  // Whether bytes [from, to) of the segment in a slot are on disk (DataSegment::onDisk), read under
  // the pool's lock; true for an empty slot (its segment was written whole), false past the last.
  bool bytesOnDisk(uint64_t index, uint64_t from, uint64_t to) const;
  // The bounds of the segment in a slot when nothing of it is on disk, read under the pool's lock
  // (the writer may free a finished segment meanwhile); false for an empty slot, one past the last,
  // or a segment with bytes on disk.
  bool wholeMissing(uint64_t index, uint64_t& start, uint64_t& size) const;

 private:
  bool createNewPoolLocked(uint64_t count);
  bool createAndGetLocked(uint64_t index, DataSegment** out);
  void freeAllLocked();

  uint64_t count_ = 0;
  DataSegment** slots_ = nullptr;
  mutable RIRLock lock_;
  SegmentBufferCache buffers_;
  PieceBufferPool pieces_;
};
