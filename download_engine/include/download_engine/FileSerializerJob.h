#pragma once
// FileSerializerJob: writes one chunk of a segment's buffer (or the piece buffer it was received
// into) to its place in the partial output file, records the progress in the state file and, for a
// segment's last chunk, asks the client to check the written segment.
#include <cstdint>

#include "download_engine/BaseJob.h"
#include "download_engine/PieceBufferPool.h"
#include "download_engine/RIRErrorHandler.h"

class DataSegment;
class DownloadGlobalData;

class FileSerializerJob : public BaseJob {
 public:
  // Wait after a failed write before the job goes back to its queue.
  static constexpr uint64_t kFailedWriteWaitMilliseconds = 100;

  explicit FileSerializerJob(uint32_t jobId);

  bool initialize(void* session, DataSegment* segment, uint64_t fileOffset, uint32_t length,
                  uint32_t offsetInSegment, bool lastChunk);
  int32_t execute(uint32_t threadIndex) override;
  bool forceTerminateJob() override { return true; }
  bool reset() override { return true; }

  uint64_t fileOffset() const { return fileOffset_; }
  uint32_t length() const { return length_; }
  uint32_t offsetInSegment() const { return offsetInSegment_; }
  bool isLastChunk() const { return lastChunk_; }
  // The chunk's bytes are the first `length` bytes of `piece`, not a part of the segment's buffer.
  // The job holds the piece until it is written (also across failed writes) and then gives it back.
  void setPiece(PieceBuffer piece) { piece_ = std::move(piece); }
  PieceBuffer takePiece() { return std::move(piece_); }
  bool hasPiece() const { return static_cast<bool>(piece_); }

 private:
  DownloadGlobalData* session_ = nullptr;
  DataSegment* segment_ = nullptr;
  bool initialised_ = false;
  uint32_t offsetInSegment_ = 0;
  uint32_t length_ = 0;
  uint64_t fileOffset_ = 0;
  bool lastChunk_ = true;
  InternalErrorPacket packet_;
  PieceBuffer piece_;
};
