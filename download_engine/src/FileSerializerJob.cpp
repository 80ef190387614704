#include "download_engine/FileSerializerJob.h"

#include <mutex>

#include "RIRLog.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/QRMDFileManager.h"
#include "download_engine/RIRClock.h"
#include "download_engine/RIRSegmentMemoryPool.h"

FileSerializerJob::FileSerializerJob(uint32_t id) : BaseJob(id) { setState(IDLE_STATE); }

bool FileSerializerJob::initialize(void* session, DataSegment* segment, uint64_t fileOffset, uint32_t length,
                                   uint32_t offsetInSegment, bool lastChunk) {
  if (session == nullptr || segment == nullptr) {
    RIR_ERROR("FileSerializerJob::initialize : invalid parameters");
    initialised_ = false;
    return false;
  }
  session_ = static_cast<DownloadGlobalData*>(session);
  segment_ = segment;
  fileOffset_ = fileOffset;
  length_ = length;
  offsetInSegment_ = offsetInSegment;
  lastChunk_ = lastChunk;
  initialised_ = true;
  return true;
}

int32_t FileSerializerJob::execute(uint32_t /*threadIndex*/) {
  if (!initialised_ || segment_ == nullptr) return kJobFailed;
  setState(RUNNING_STATE);
  // A job that stopped after its write (a state-file error) goes on from where it stopped.
  if (step_ != STEP_WRITE) return goOn();
  // Only bytes inside the buffer they were received into are ever written.
  const bool inside = length_ == 0 ||
                      (piece_ ? length_ <= PieceBufferPool::kPieceBytes
                              : segment_->buffer != nullptr &&
                                    static_cast<uint64_t>(offsetInSegment_) + length_ <= segment_->bufferSize);
  const uint8_t* source = piece_ ? piece_.data() : segment_->buffer + offsetInSegment_;
  RIRFileUtil* file = session_->getFileUtilHandler();
  if (!inside || !file->writeSegment(fileOffset_, source, length_)) {
    packet_ = inside ? file->getLastError() : InternalErrorPacket{};
    if (!inside) {
      packet_.type = ERROR_FILE_SYSTEM;
      packet_.code = kRIRCodeFileFailure;
      packet_.message = "The piece to write lies outside its segment";
    }
    session_->addErrorPacket(packet_);
    RIR_ERROR("the fileS job (%u) failed to execute ", jobId);
    // The job goes back to the head of the writer's queue; a failing disk is not hammered.
    RIRClock::current().sleepMilliseconds(kFailedWriteWaitMilliseconds);
    return kJobFailed;
  }
  // On disk: the piece buffer goes back to the pool for the next piece.
  piece_.release();
  const uint64_t pieceEnd = static_cast<uint64_t>(offsetInSegment_) + length_;
  segmentDone_ = lastChunk_;
  {
    std::lock_guard<std::mutex> lock(segment_->partsLock);
    if (SegmentParts* parts = segment_->parts.get()) {
      // A segment downloaded in parts: its pieces come in any order, and its record counts only
      // the bytes on disk without a gap from its start. It is done once they reach its end,
      // whichever part's piece that was.
      const uint64_t reach = parts->add(offsetInSegment_, pieceEnd);
      if (reach > parts->recorded) {
        recordInStateFile(reach);
        parts->recorded = reach;
      }
      segmentDone_ = !parts->complete && reach >= segment_->size;
      if (segmentDone_) parts->complete = true;
    } else {
      recordInStateFile(pieceEnd);
      segment_->writtenFromStart = pieceEnd;
    }
  }
  step_ = STEP_CHECK;
  return goOn();
}

int32_t FileSerializerJob::goOn() {
  if (holdAfterStateFileError()) return kJobFailed;
  if (step_ == STEP_CHECK && segmentDone_) {
    RIRSegmentRecord record{segment_->size, segment_->index, segment_->buffer};
    const int32_t result =
        session_->callIntercepts(IRirIntercept::INTERCEPT_SEGMENT_WRITTEN, &record, sizeof(record));
    if (result == 0) {
      session_->bytesWritten.fetch_add(segment_->size);
      session_->getSegmentPool()->freeSegmentInPool(segment_->index);
      session_->segmentNoLongerPending();
      segment_ = nullptr;
    } else {
      InternalErrorPacket packet;
      packet.type = ERROR_SEGMENT_VALIDATION_FAILURE;
      packet.code = 417;
      packet.segmentIndex = segment_->index;
      session_->addErrorPacket(packet);
      RIR_ERROR("failed to validate the segment (%u)", jobId);
      segment_->resetSegment();
      {
        // The segment is fetched again whole, by one job.
        std::lock_guard<std::mutex> lock(segment_->partsLock);
        segment_->parts.reset();
        segment_->writtenFromStart = 0;
      }
      recordInStateFile(0);
      step_ = STEP_REFETCH;
      if (holdAfterStateFileError()) return kJobFailed;
    }
  }
  if (step_ == STEP_REFETCH && !session_->createAndAddDownloadingJob(segment_, jobId, 0, true))
    RIR_ERROR("failed to create a new downloading job. Fatal Error");
  step_ = STEP_DONE;
  setState(COMPLETED_STATE);
  return kJobFinished;
}

void FileSerializerJob::recordInStateFile(uint64_t bytes) {
  QRMDFileManager* stateFile = session_->getQRMDFileManager();
  if (!session_->keepsStateFile() || !stateFile->isOpen()) return;
  if (stateFile->updateQRMDSegmentData(jobId, bytes)) return;
  InternalErrorPacket packet = stateFile->getLastError();
  if (packet.type != ERROR_FILE_SYSTEM) {
    packet = InternalErrorPacket{};
    packet.type = ERROR_FILE_SYSTEM;
    packet.code = kRIRCodeFileFailure;
    packet.message = "Failed to write the qrmd file";
  }
  RIR_ERROR("the fileS job (%u) failed to record %llu bytes of its segment in the qrmd file", jobId,
            static_cast<unsigned long long>(bytes));
  // The record may now hold anything (the old count, a part of the new one): a download resumed
  // from this state file could take bytes that were never written, or were rejected, as done. It
  // is removed (which writes nothing); the download goes on, and resumes, without one.
  if (!stateFile->deleteQRMDFile()) RIR_ERROR("failed to delete the qrmd file after a failed write");
  session_->addErrorPacket(packet);
  stateFileFailed_ = true;
  holds_ = 0;
}

bool FileSerializerJob::holdAfterStateFileError() {
  if (!stateFileFailed_) return false;
  // The download stops with the write error: until the manager has taken it, nothing more is
  // written and no segment is given up as done, so the download cannot end as complete first.
  if (holds_ < kMaxStateFileErrorHolds && session_->errorPacketPending(ERROR_FILE_SYSTEM)) {
    ++holds_;
    RIRClock::current().sleepMilliseconds(kFailedWriteWaitMilliseconds);
    return true;
  }
  stateFileFailed_ = false;
  return false;
}
