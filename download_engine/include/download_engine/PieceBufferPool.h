#pragma once
// PieceBufferPool: the buffers that carry a segment's bytes from the network to the file when no
// client reads whole segments. A download job receives into one piece buffer, hands it to the
// writer with the piece's serializer job and takes the next; the writer writes the piece from that
// same buffer at its offset and gives the buffer back. Buffers are kept and reused while the pool
// lives (they are never handed back to the system between pieces, so their pages are not faulted
// in again), and the number in use is bounded: a job that finds none waits for the writer.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class PieceBufferPool;

// One piece buffer taken from a pool; it goes back to the pool when released or destroyed.
class PieceBuffer {
 public:
  PieceBuffer() = default;
  ~PieceBuffer() { release(); }
  PieceBuffer(PieceBuffer&& other) noexcept : pool_(other.pool_), data_(other.data_) {
    other.pool_ = nullptr;
    other.data_ = nullptr;
  }
  PieceBuffer& operator=(PieceBuffer&& other) noexcept;
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;

  uint8_t* data() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Gives the buffer back to its pool now (nothing when empty).
  void release();

 private:
  friend class PieceBufferPool;
  PieceBufferPool* pool_ = nullptr;
  uint8_t* data_ = nullptr;
};

class PieceBufferPool {
 public:
  // Bytes of one piece buffer: the size of the pieces a download job hands to the writer.
  static constexpr uint64_t kPieceBytes = 262144;
  // Pieces that may wait for the writer besides the one each download thread fills: a few
  // milliseconds of writing, so the network never waits for a writer that keeps up.
  static constexpr uint64_t kPiecesWaitingForWriter = 16;

  PieceBufferPool() = default;
  // Frees the kept buffers. Every taken piece must have been given back before.
  ~PieceBufferPool();
  PieceBufferPool(const PieceBufferPool&) = delete;
  PieceBufferPool& operator=(const PieceBufferPool&) = delete;

  // Takes a buffer once fewer than `limit` are in use, waiting at most `milliseconds` for one to
  // come back: 1 taken (a kept buffer when there is one), 0 none came free in time, -1 no memory.
  int take(PieceBuffer& out, uint64_t limit, int milliseconds);
  // Buffers taken and not given back.
  uint64_t inUse() const;
  // Buffers made so far and not freed (in use and kept).
  uint64_t allocated() const;
  // Buffers made over the pool's life (a reused buffer counts once).
  uint64_t mapped() const;
  // Frees the kept buffers; those in use are kept once given back.
  void trim();

 private:
  friend class PieceBuffer;
  void give(uint8_t* data);

  mutable std::mutex mutex_;
  std::condition_variable given_;
  std::vector<uint8_t*> kept_;  // most recently given back last: taken first, still warm
  uint64_t inUse_ = 0;
  uint64_t mapped_ = 0;
};
