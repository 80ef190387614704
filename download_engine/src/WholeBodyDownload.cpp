#include "download_engine/WholeBodyDownload.h"

#include <string>

#include "RIRLog.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/DownloadJob.h"
#include "download_engine/HttpCommunicator.h"
#include "download_engine/RIRClock.h"
#include "download_engine/RIRSegmentMemoryPool.h"

bool WholeBodyDownload::run(bool& done) {
  DownloadJob& job = job_;
  done = false;
  RIR_INFO("Inside downloadAllPendingBytesForWholeFile API");
  job.receivesInPieces_ = false;
  job.reset();
  RIRPreference* preference = job.session_->getRIRPreference();
  RIRClock& clock = RIRClock::current();
  if (!job.communicator_->initIndefiniteHttpDownload()) {
    if (!job.forceTerminate_.load()) job.handCommunicatorError();
    RIR_ERROR("failed to init the http downloader for download job(%u)", job.jobId);
    return false;
  }
  job.session_->setDownloadThreadActivity(job.threadIndex_);
  const uint64_t chunkSize = preference->segmentSize;
  auto interrupted = [&job] {
    const int32_t s = job.getState();
    return s == PAUSE_REQUESTED_STATE || s == IDLE_STATE || s == STOP_REQUESTED_STATE || s == STOPPED_STATE;
  };
  // A chunk not handed to the writer when this attempt ends is dropped with its buffer: the next
  // attempt starts the body over, and a buffer kept here would count against the room it waits for.
  struct DropUnhandedChunk {
    DownloadJob* job;
    bool& done;
    ~DropUnhandedChunk() {
      if (done || job->segment_ == nullptr) return;
      job->session_->getSegmentPool()->freeSegmentInPool(job->segment_->index);
      job->segment_ = nullptr;
    }
  } dropUnhanded{&job, done};
  DataSegment* chunk = nullptr;
  if (!job.session_->waitForBufferRoom(interrupted)) return true;
  if (!job.createNewSegment(job.handedOver_, nextChunkIndex_++, chunkSize, &chunk)) return false;
  job.segment_ = chunk;
  uint64_t lastData = clock.nowSeconds();
  if (job.isStopping()) return true;

  // Hands the current chunk (its first `pending_` bytes) to the job's writer.
  auto handOver = [&]() -> bool {
    // Counted before it is queued, so that the writer never takes the count to zero early.
    job.session_->pendingSegmentCount.fetch_add(1);
    if (!job.session_->createAndAddSerializationJob(job.segment_, static_cast<uint32_t>(job.segment_->index), 0,
                                                    job.pending_, job.handedOver_, true)) {
      job.session_->segmentNoLongerPending();
      return false;
    }
    job.segment_ = nullptr;
    job.session_->updateThreadDownloadWork(job.threadIndex_, job.pending_);
    job.handedOver_ += job.pending_;
    job.pending_ = 0;
    job.downloaded_ = 0;
    job.noteHandedOverUpTo(job.handedOver_);
    return true;
  };

  uint64_t remaining = chunkSize;
  bool failed = false;
  while (!failed && !done) {
    const int32_t s = job.getState();
    if (s == PAUSE_REQUESTED_STATE || s == IDLE_STATE) break;
    const bool greyspur = preference->greyspurDownloadEnabled();
    job.communicator_->setMinimumReadMilliseconds(greyspur ? 0 : static_cast<int>(DownloadJob::kReadPauseMilliseconds));
    uint64_t got = 0;
    const int result =
        job.communicator_->downloadRemainingData(job.segment_->buffer + job.downloaded_, got, false, remaining);
    if (got > remaining) got = remaining;
    job.session_->setDownloadThreadActivity(job.threadIndex_);
    if (got > 0) {
      lastData = clock.nowSeconds();
      job.session_->totalBytesReceived.fetch_add(got);
    } else if (result != HttpCommunicator::kReadError && clock.nowSeconds() - lastData >= kSingleStreamTimeoutSeconds) {
      RIR_ERROR("Inside downloadAllPendingBytesForWholeFile. Single stream call timed-out.");
      InternalErrorPacket packet;
      packet.type = http_timeout_error;
      packet.code = 60;
      packet.message = "Either the server is not responding or the network bandwidth is too low. Try after some time.";
      job.failureType_ = packet.type;
      job.session_->addErrorPacket(packet);
      failed = true;
      break;
    }
    if (result == HttpCommunicator::kReadError || result == HttpCommunicator::kReadNotInitialised) {
      failed = true;
      if (!job.forceTerminate_.load() && job.getState() != PAUSE_REQUESTED_STATE) {
        job.handCommunicatorError();
        RIR_ERROR("fatal error in downloading by job (%u)", job.jobId);
      }
      break;
    }
    job.pending_ += got;
    job.downloaded_ += got;
    remaining -= got;
    job.noteReceivedUpTo(job.handedOver_ + job.downloaded_);
    {
      // A body longer than the file it stands for (an answer that never ends, or another file) is
      // not written on for ever: past the file's size it is an error.
      const uint64_t expected = job.session_->bytesToDownload.load();
      std::string encoding;
      if (expected > 0) job.communicator_->getResponseHeader("Content-Encoding", encoding);
      const bool identity = encoding.empty() || encoding == "identity";
      uint64_t limit = expected > 0 && identity ? expected : job.session_->unknownSizeBodyLimit();
      // The client's own limit holds whatever size the server announces. An encoded body counts
      // against it too: gzip never inflates to much less than its own size.
      const uint64_t clientLimit = preference->maxFileBytes;
      const bool clientLimitFirst = clientLimit > 0 && clientLimit < limit;
      if (clientLimitFirst) limit = clientLimit;
      if (job.handedOver_ + job.pending_ > limit) {
        job.reportOverlongBody(job.handedOver_ + job.pending_, limit, clientLimitFirst);
        failed = true;
        break;
      }
    }
    if (result == HttpCommunicator::HTTP_MORE_DATA_AVAILABLE) {
      if (remaining > 0) {
        if (job.isStopping()) break;
        continue;
      }
      if (!job.callPostDownloadIntercept(job.segment_)) {
        failed = true;
        break;
      }
      if (!handOver()) {
        RIR_ERROR("failed to create a partial serialization job");
        failed = true;
        break;
      }
      if (!job.session_->waitForBufferRoom(interrupted)) break;
      if (!job.createNewSegment(job.handedOver_, nextChunkIndex_++, chunkSize, &chunk)) {
        failed = true;
        break;
      }
      job.segment_ = chunk;
      remaining = chunkSize;
    } else {
      // The body is complete; the last chunk holds what really arrived.
      std::string encoding;
      job.communicator_->getResponseHeader("Content-Encoding", encoding);
      const uint64_t expected = job.session_->bytesToDownload.load();
      if (expected > 0 && (encoding.empty() || encoding == "identity") && job.handedOver_ + job.pending_ < expected) {
        job.reportDroppedConnection(job.handedOver_ + job.pending_, expected);
        failed = true;
        break;
      }
      job.segment_->init(job.segment_->start, job.pending_, job.segment_->index);
      if (!job.callPostDownloadIntercept(job.segment_)) {
        failed = true;
        break;
      }
      std::string etag;
      job.communicator_->getResponseHeader("ETag", etag);
      if (!handOver()) {
        RIR_ERROR("failed to create the last chunk serialization job");
        failed = true;
        break;
      }
      job.session_->setResponseHeader("ETag", etag);
      job.session_->setResponseHeader("Content-Encoding", encoding);
      // Everything handed to the writer is the whole body.
      job.session_->noteWholeBody(job.handedOver_);
      done = true;
    }
    if (job.isStopping()) break;
  }
  if (done) job.session_->segmentNoLongerPending();
  return !failed;
}
