/*
 * Lends out memory blocks of one fixed size and keeps returned ones for reuse. A take waits until
 * fewer blocks than its limit are lent, then reuses a kept block or maps a new one; releasing a
 * PieceBuffer gives its block back and wakes a waiter. One mutex guards the counts and the kept
 * list.
 */
#include "download_engine/PieceBufferPool.h"

#include <sys/mman.h>

#include <chrono>

#include "RIRLog.h"

namespace {

// Whole pages of their own: pieces are written to the file from page-aligned memory.
uint8_t* MapPiece() {
  void* p = ::mmap(nullptr, PieceBufferPool::kPieceBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void UnmapPiece(uint8_t* data) {
  if (data != nullptr) ::munmap(data, PieceBufferPool::kPieceBytes);
}

}  // namespace

PieceBuffer& PieceBuffer::operator=(PieceBuffer&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = other.pool_;
    data_ = other.data_;
    other.pool_ = nullptr;
    other.data_ = nullptr;
  }
  return *this;
}

void PieceBuffer::release() {
  if (data_ != nullptr && pool_ != nullptr) pool_->give(data_);
  pool_ = nullptr;
  data_ = nullptr;
}

// Unmaps the kept blocks only. A lent one still points at this pool, so it must be released before
// the pool goes.
PieceBufferPool::~PieceBufferPool() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint8_t* data : kept_) UnmapPiece(data);
  kept_.clear();
}

// Returns 1 with a buffer, 0 when the wait ran out and -1 when mapping failed; `out` is then
// empty, as its old buffer is given back first.
int PieceBufferPool::take(PieceBuffer& out, uint64_t limit, int milliseconds) {
  out.release();
  if (limit == 0) limit = 1;
  uint8_t* data = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!given_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return inUse_ < limit; })) return 0;
    // Counted before the mapping: with a limit of 4 and 3 lent, this makes 4 and the next take
    // waits.
    ++inUse_;
    if (!kept_.empty()) {
      data = kept_.back();
      kept_.pop_back();
    }
  }
  // A new buffer is mapped outside the lock; the room is counted already.
  const bool fresh = data == nullptr;
  if (fresh) data = MapPiece();
  if (data == nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --inUse_;
    }
    given_.notify_one();
    RIR_ERROR("failed to allocate memory for segment buffer of size - %llu",
              static_cast<unsigned long long>(kPieceBytes));
    return -1;
  }
  if (fresh) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++mapped_;
  }
  out.pool_ = this;
  out.data_ = data;
  return 1;
}

void PieceBufferPool::give(uint8_t* data) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --inUse_;
    kept_.push_back(data);
  }
  given_.notify_one();
}

uint64_t PieceBufferPool::inUse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inUse_;
}

uint64_t PieceBufferPool::mapped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mapped_;
}

uint64_t PieceBufferPool::allocated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inUse_ + kept_.size();
}

// The list is swapped out under the lock and unmapped outside it; mapped_ is not lowered, as it
// counts mappings made.
void PieceBufferPool::trim() {
  std::vector<uint8_t*> freed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    freed.swap(kept_);
  }
  for (uint8_t* data : freed) UnmapPiece(data);
}
