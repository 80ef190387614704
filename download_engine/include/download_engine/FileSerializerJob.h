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
  // After a failed write of the state file the job holds the writer's queue (in waits of
  // kFailedWriteWaitMilliseconds) until the manager has taken the error and stopped the download,
  // at most this many times.
  static constexpr uint32_t kMaxStateFileErrorHolds = 600;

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
  // What execute does next: a job that failed part-way goes on from there when it runs again.
  enum Step { STEP_WRITE, STEP_CHECK, STEP_REFETCH, STEP_DONE };
  // What follows the write: the check of a written segment, or the new download of a rejected one.
  int32_t goOn();
  // Records `bytes` for the segment when the download keeps a state file. A record that cannot be
  // written is reported as the write error, and the state file is removed.
  void recordInStateFile(uint64_t bytes);
  // True while the job waits for the manager to take a state-file error it reported.
  bool holdAfterStateFileError();

  DownloadGlobalData* session_ = nullptr;
  DataSegment* segment_ = nullptr;
  bool initialised_ = false;
  uint32_t offsetInSegment_ = 0;
  uint32_t length_ = 0;
  uint64_t fileOffset_ = 0;
  bool lastChunk_ = true;
  InternalErrorPacket packet_;
  PieceBuffer piece_;
  Step step_ = STEP_WRITE;
  bool segmentDone_ = false;
  bool stateFileFailed_ = false;
  uint32_t holds_ = 0;
};
