/*
 * Keeps the segments of a download in a table of slots, together with their buffers and a record
 * of which bytes have reached the disk. The pool owns the segments and guards the table with its
 * lock; a segment takes its buffer from the pool's shared cache and gives it back when reset. The
 * cache reuses buffers of equal size and counts those in use, so that an allocation can wait for
 * room. Written ranges are offsets from the segment's start with an exclusive end. An empty slot
 * counts as written when the pool is asked about disk progress.
 */
#include "download_engine/RIRSegmentMemoryPool.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <new>

#include "RIRLog.h"

namespace {

// Segment buffers are whole pages of their own.
uint8_t* MapBuffer(uint64_t size) {
  // mmap refuses a length of 0, so one byte is mapped instead; UnmapBuffer applies the same rule
  // to match it.
  void* p = ::mmap(nullptr, size == 0 ? 1 : size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void UnmapBuffer(uint8_t* buffer, uint64_t size) {
  if (buffer != nullptr) ::munmap(buffer, size == 0 ? 1 : size);
}

}  // namespace

DataSegment::DataSegment(uint64_t start_, uint64_t size_, uint64_t index_) { init(start_, size_, index_); }

// Only a buffer of exactly this size will do. A hit is counted as in use here; after a miss
// nothing is counted, and the caller does that once it has mapped its own buffer.
uint8_t* SegmentBufferCache::take(uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < buffers_.size(); ++i) {
    if (buffers_[i].second != size) continue;
    uint8_t* buffer = buffers_[i].first;
    // The order of the list has no meaning, so the last entry fills the gap and nothing has to
    // shift.
    buffers_[i] = buffers_.back();
    buffers_.pop_back();
    inUse_.fetch_add(1);
    return buffer;
  }
  return nullptr;
}

void SegmentBufferCache::give(uint8_t* buffer, uint64_t size) {
  if (buffer == nullptr) return;
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count drops whether the buffer is kept or unmapped, since either way it is no longer in
    // use.
    inUse_.fetch_sub(1);
    if (buffers_.size() < kMaxBuffers) {
      buffers_.emplace_back(buffer, size);
      kept = true;
    }
  }
  given_.notify_all();
  if (!kept) UnmapBuffer(buffer, size);
}

// Has three outcomes. If counted is false, the wait timed out and nothing was taken. If it is
// true, room is reserved, and a null result means the caller must map a buffer itself or return
// the room with releaseRoom.
uint8_t* SegmentBufferCache::takeWithin(uint64_t size, int64_t limit, int milliseconds, bool* counted) {
  std::unique_lock<std::mutex> lock(mutex_);
  *counted = given_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return inUse_.load() < limit; });
  if (!*counted) return nullptr;
  // Counted under the same lock as the test: with a limit of 4 and 3 in use, one waiter gets
  // through and the next sees 4 and keeps waiting.
  inUse_.fetch_add(1);
  for (size_t i = 0; i < buffers_.size(); ++i) {
    if (buffers_[i].second != size) continue;
    uint8_t* buffer = buffers_[i].first;
    buffers_[i] = buffers_.back();
    buffers_.pop_back();
    return buffer;
  }
  return nullptr;
}

void SegmentBufferCache::releaseRoom() {
  {
    // Changing the count under the mutex keeps a waiter from missing the wake-up between its test
    // and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_.fetch_sub(1);
  }
  given_.notify_all();
}

// Reserves nothing, so another thread may have used the room by the time the caller acts.
// takeWithin tests and reserves in one step.
bool SegmentBufferCache::waitForRoom(int64_t limit, int milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return given_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return inUse_.load() < limit; });
}

// Unmaps the waiting buffers only; those in use stay with their segments and stay counted.
void SegmentBufferCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [buffer, size] : buffers_) UnmapBuffer(buffer, size);
  buffers_.clear();
}

DataSegment::~DataSegment() { resetSegment(); }

// Records a written range and returns how many bytes are on disk without a gap from offset 0. With
// 0-100 and 200-300 stored, adding 100-200 leaves the single range 0-300 and returns 300. An empty
// range changes nothing.
uint64_t SegmentParts::add(uint64_t from, uint64_t to) {
  if (to > from) {
    // Joins the ranges it overlaps or touches.
    auto it = written.upper_bound(from);
    // Stored ranges never touch each other, so only the one just before can reach "from".
    if (it != written.begin() && std::prev(it)->second >= from) {
      --it;
      from = it->first;
    }
    while (it != written.end() && it->first <= to) {
      to = std::max(to, it->second);
      it = written.erase(it);
    }
    written.emplace(from, to);
  }
  auto first = written.find(0);
  return first == written.end() ? 0 : first->second;
}

// Gives the segment a new position and forgets its disk record; the buffer is not touched.
void DataSegment::init(uint64_t start_, uint64_t size_, uint64_t index_) {
  {
    std::lock_guard<std::mutex> lock(partsLock);
    parts.reset();
    writtenFromStart = 0;
  }
  start = start_;
  size = size_;
  index = index_;
  // The end is inclusive: start 100 and size 50 give 149. An empty segment gets 0, which avoids an
  // underflow when it starts at 0.
  end = size_ == 0 ? 0 : start_ + size_ - 1;
}

// A segment that already has a buffer keeps it, whatever size is wanted. Zero means the segment's
// own size.
bool DataSegment::allocateSegmentBuffer(uint64_t wanted) {
  if (buffer != nullptr) return true;
  if (wanted == 0) wanted = size;
  uint8_t* memory = bufferCache && wanted > 0 ? bufferCache->take(wanted) : nullptr;
  if (memory == nullptr && wanted <= kMaxBufferSize) {
    memory = MapBuffer(wanted);
    // A newly mapped buffer has to be counted because resetSegment will pass it to give, which
    // subtracts one. A zero-size buffer bypasses the cache both ways.
    if (memory != nullptr && bufferCache && wanted > 0) bufferCache->handedOut();
  }
  if (memory == nullptr) {
    RIR_ERROR("failed to allocate memory for segment buffer of size - %llu", static_cast<unsigned long long>(wanted));
    return false;
  }
  buffer = memory;
  bufferSize = wanted;
  return true;
}

// Returns 1 when the segment has a buffer, 0 when no room came free in time, and -1 when
// allocation failed.
int DataSegment::allocateSegmentBufferWithin(int64_t limit, int milliseconds) {
  if (buffer != nullptr) return 1;
  if (bufferCache == nullptr || size == 0 || size > kMaxBufferSize) return allocateSegmentBuffer(size) ? 1 : -1;
  bool counted = false;
  uint8_t* memory = bufferCache->takeWithin(size, limit, milliseconds, &counted);
  if (!counted) return 0;
  if (memory == nullptr) memory = MapBuffer(size);
  if (memory == nullptr) {
    // takeWithin has already counted this buffer; without giving the room back, each failure would
    // lower the usable limit by one.
    bufferCache->releaseRoom();
    RIR_ERROR("failed to allocate memory for segment buffer of size - %llu", static_cast<unsigned long long>(size));
    return -1;
  }
  buffer = memory;
  bufferSize = size;
  return 1;
}

uint64_t DataSegment::bytesOnDiskFromStart() {
  std::lock_guard<std::mutex> lock(partsLock);
  if (!parts) return writtenFromStart;
  auto first = parts->written.find(0);
  return first == parts->written.end() ? 0 : first->second;
}

bool DataSegment::onDisk(uint64_t from, uint64_t to) {
  if (to <= from) return true;
  std::lock_guard<std::mutex> lock(partsLock);
  if (!parts) return writtenFromStart >= to;
  // Joined ranges mean that one single range must cover the whole request. With 0-100 and 200-300
  // stored, 50-150 starts inside the first but ends beyond it, so the answer is false.
  auto it = parts->written.upper_bound(from);
  return it != parts->written.begin() && std::prev(it)->second >= to;
}

std::vector<std::pair<uint64_t, uint64_t>> DataSegment::missingRanges() {
  std::vector<std::pair<uint64_t, uint64_t>> missing;
  std::lock_guard<std::mutex> lock(partsLock);
  if (!parts) {
    if (writtenFromStart < size) missing.emplace_back(writtenFromStart, size);
    return missing;
  }
  // Walks the ranges in order and collects the gaps. For size 400 with 0-100 and 200-300 written,
  // the result is 100-200 and 300-400.
  uint64_t at = 0;
  for (const auto& [from, to] : parts->written) {
    if (from >= size) break;
    if (from > at) missing.emplace_back(at, from);
    at = std::max(at, to);
  }
  if (at < size) missing.emplace_back(at, size);
  return missing;
}

bool DataSegment::nothingOnDisk() {
  const std::vector<std::pair<uint64_t, uint64_t>> missing = missingRanges();
  // A segment of size 0 has no missing range, so the answer for it is false.
  return missing.size() == 1 && missing.front().first == 0 && missing.front().second == size;
}

void DataSegment::resetSegmentInfo() {
  progressCount = 0;
  progressFlag = false;
}

// Can be repeated: after the first call the buffer is null and its size 0, so the destructor finds
// nothing left to release.
void DataSegment::resetSegment() {
  resetSegmentInfo();
  if (bufferCache && bufferSize > 0)
    bufferCache->give(buffer, bufferSize);
  else
    UnmapBuffer(buffer, bufferSize);
  buffer = nullptr;
  bufferSize = 0;
}

RIRSegmentMemoryPool::RIRSegmentMemoryPool() { lock_.init(); }

RIRSegmentMemoryPool::~RIRSegmentMemoryPool() {
  freeAllAvailableSegment();
  lock_.deleteLock();
}

// The caller holds lock_. The segments go first because resetting them puts their buffers into the
// cache, which is then emptied.
void RIRSegmentMemoryPool::freeAllLocked() {
  for (uint64_t i = 0; i < count_; ++i) {
    if (slots_[i] != nullptr) {
      slots_[i]->resetSegment();
      delete slots_[i];
    }
  }
  delete[] slots_;
  slots_ = nullptr;
  count_ = 0;
  buffers_.clear();
  pieces_.trim();
}

bool RIRSegmentMemoryPool::reserveSize(uint64_t count) {
  RIRLockGuard guard(lock_);
  // The old contents go before the new count is checked, so a refused or failed reservation leaves
  // an empty pool.
  freeAllLocked();
  if (count == 0) return true;
  DataSegment** slots = count <= kMaxSlots ? new (std::nothrow) DataSegment*[count]() : nullptr;
  if (slots == nullptr) {
    RIR_ERROR("failed to allocate memory of size (%llu) in the segment Pool", static_cast<unsigned long long>(count));
    return false;
  }
  slots_ = slots;
  count_ = count;
  return true;
}

// Grows the table and never shrinks it; on failure the old table stays as it was. Only the
// pointers are copied, so segments handed out earlier keep their addresses.
bool RIRSegmentMemoryPool::createNewPoolLocked(uint64_t count) {
  if (count < count_ || count > kMaxSlots) return false;
  if (count == count_) return true;
  DataSegment** slots = new (std::nothrow) DataSegment*[count]();
  if (slots == nullptr) return false;
  for (uint64_t i = 0; i < count_; ++i) slots[i] = slots_[i];
  delete[] slots_;
  slots_ = slots;
  count_ = count;
  return true;
}

bool RIRSegmentMemoryPool::createNewPool(uint64_t count) {
  RIRLockGuard guard(lock_);
  return createNewPoolLocked(count);
}

bool RIRSegmentMemoryPool::createAndGetLocked(uint64_t index, DataSegment** out) {
  if (index >= count_) {
    RIR_ERROR("createAndGetSegmentFromPool : index (%llu) out of bound (%llu)", static_cast<unsigned long long>(index),
              static_cast<unsigned long long>(count_));
    return false;
  }
  if (out == nullptr) {
    RIR_ERROR("createAndGetSegmentFromPool: null param");
    return false;
  }
  // Made before the old segment is deleted, so a failed allocation leaves the slot as it was. The
  // pool keeps ownership of the segment it hands out.
  auto* segment = new (std::nothrow) DataSegment(0, 0, 0);
  if (segment == nullptr) return false;
  segment->bufferCache = &buffers_;
  if (slots_[index] != nullptr) {
    slots_[index]->resetSegment();
    delete slots_[index];
  }
  slots_[index] = segment;
  *out = segment;
  return true;
}

bool RIRSegmentMemoryPool::createAndGetSegmentFromPool(uint64_t index, DataSegment** out) {
  RIRLockGuard guard(lock_);
  return createAndGetLocked(index, out);
}

bool RIRSegmentMemoryPool::createNextSegmentInPool(uint64_t index, DataSegment** out) {
  // The single-stream job is the only one adding slots while it runs; the lock still guards the
  // slot table against the writer thread freeing other slots.
  RIRLockGuard guard(lock_);
  if (index >= count_) {
    // One call doubles the table once: with 8 slots, index 8 grows it to 16, while index 16 is
    // still out of bounds and fails below. An empty table stays empty, so reserveSize has to come
    // first.
    uint64_t doubled = count_ * 2;
    if (doubled > kMaxSlots) doubled = kMaxSlots;
    if (doubled > count_ && !createNewPoolLocked(doubled)) return false;
  }
  if (index >= count_) {
    RIR_ERROR("too big index for a basic pool");
    return false;
  }
  if (out == nullptr) {
    RIR_ERROR("createNextSegmentInPool: null param");
    return false;
  }
  return createAndGetLocked(index, out);
}

// Freeing an empty slot succeeds too. The slot must become null, as the disk queries below read
// that as a finished segment.
bool RIRSegmentMemoryPool::freeSegmentInPool(uint64_t index) {
  RIRLockGuard guard(lock_);
  if (index >= count_) {
    RIR_ERROR("freeSegmentInPool : index (%llu) out of bound (%llu)", static_cast<unsigned long long>(index),
              static_cast<unsigned long long>(count_));
    return false;
  }
  if (slots_[index] != nullptr) {
    slots_[index]->resetSegment();
    delete slots_[index];
    slots_[index] = nullptr;
  }
  return true;
}

void RIRSegmentMemoryPool::freeAllAvailableSegment() {
  RIRLockGuard guard(lock_);
  freeAllLocked();
}

uint64_t RIRSegmentMemoryPool::slotCount() const {
  RIRLockGuard guard(lock_);
  return count_;
}

// The lock ends with this call, so the pointer is valid only until the slot is freed or filled
// again.
DataSegment* RIRSegmentMemoryPool::segmentAt(uint64_t index) const {
  RIRLockGuard guard(lock_);
  return index < count_ ? slots_[index] : nullptr;
}

uint64_t RIRSegmentMemoryPool::bytesOnDiskFromStartOf(uint64_t index) const {
  RIRLockGuard guard(lock_);
  if (index >= count_) return 0;
  DataSegment* segment = slots_[index];
  // The largest value stands for an empty slot, so it passes any comparison with a segment's size;
  // an index out of range gives 0.
  return segment == nullptr ? UINT64_MAX : segment->bytesOnDiskFromStart();
}

// Reports a segment of which no byte is on disk. start and size are set only when the result is
// true.
bool RIRSegmentMemoryPool::wholeMissing(uint64_t index, uint64_t& start, uint64_t& size) const {
  RIRLockGuard guard(lock_);
  if (index >= count_ || slots_[index] == nullptr) return false;
  DataSegment* segment = slots_[index];
  if (!segment->nothingOnDisk()) return false;
  start = segment->start;
  size = segment->size;
  return true;
}

bool RIRSegmentMemoryPool::bytesOnDisk(uint64_t index, uint64_t from, uint64_t to) const {
  // Held during the query as well, so the writer thread cannot free the segment in between. The
  // segment's partsLock is taken inside this lock, and that order must be kept.
  RIRLockGuard guard(lock_);
  if (index >= count_) return false;
  DataSegment* segment = slots_[index];
  return segment == nullptr || segment->onDisk(from, to);
}
