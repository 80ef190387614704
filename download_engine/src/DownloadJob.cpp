#include "download_engine/DownloadJob.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "RIRLog.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/HttpCommunicator.h"
#include "download_engine/PieceBufferPool.h"
#include "download_engine/RIRClock.h"
#include "download_engine/RIRErrorHandler.h"
#include "download_engine/RIRSegmentMemoryPool.h"

DownloadJob::DownloadJob(uint32_t id) : BaseJob(id) { setState(IDLE_STATE); }

DownloadJob::~DownloadJob() = default;

bool DownloadJob::initialize(void* session, DataSegment* segment, uint64_t bytesDone) {
  if (session == nullptr || segment == nullptr) {
    RIR_ERROR("DownloadJob::initialize : invalid parameters");
    return false;
  }
  session_ = static_cast<DownloadGlobalData*>(session);
  segment_ = segment;
  downloaded_ = bytesDone;
  handedOver_ = bytesDone;
  // Bytes a resumed segment had before this session are not new arrivals.
  receivedHighWater_.store(bytesDone);
  handedHighWater_ = bytesDone;
  pending_ = 0;
  begin_ = 0;
  {
    std::lock_guard<std::mutex> lock(rangeLock_);
    end_ = segment->size;
    receiving_ = 0;
  }
  part_ = false;
  forceTerminate_.store(false);
  generation_ = session_->planGeneration.load();
  communicator_ = std::make_unique<HttpCommunicator>(session_->getSessionsContainer(), session_->getRIRPreference());
  return true;
}

bool DownloadJob::initializeStream(void* session, std::vector<uint64_t> segments) {
  if (session == nullptr || segments.empty()) {
    RIR_ERROR("DownloadJob::initializeStream : invalid parameters");
    return false;
  }
  session_ = static_cast<DownloadGlobalData*>(session);
  segment_ = nullptr;
  downloaded_ = handedOver_ = pending_ = begin_ = 0;
  forceTerminate_.store(false);
  generation_ = session_->planGeneration.load();
  communicator_ = std::make_unique<HttpCommunicator>(session_->getSessionsContainer(), session_->getRIRPreference());
  stream_ = std::make_unique<SegmentStream>(*this, std::move(segments));
  return true;
}

void DownloadJob::takeStreamRange(DataSegment* segment, uint64_t from, uint64_t to, bool newSegment) {
  segment_ = segment;
  {
    std::lock_guard<std::mutex> lock(segment->partsLock);
    part_ = segment->parts != nullptr;
  }
  // A segment downloaded whole starts at its start (a buffer is filled from there); the range of a
  // segment downloaded in parts is one of its parts.
  begin_ = part_ ? from : 0;
  downloaded_ = handedOver_ = from;
  pending_ = 0;
  receivedHighWater_.store(from);
  handedHighWater_ = from;
  {
    std::lock_guard<std::mutex> lock(rangeLock_);
    end_ = to;
    receiving_ = requested_ = 0;
  }
  // A new segment: the pauses between failed runs start again.
  if (newSegment) pacing_.startOver(from);
}

std::vector<uint64_t> DownloadJob::claimRun(uint64_t first, uint64_t allotted, uint64_t& end) {
  RIRSegmentMemoryPool* pool = session_->getSegmentPool();
  std::vector<uint64_t> taken;
  uint64_t bytes = 0;
  // Segments in file order that follow one another, have nothing on disk and no job has begun. Each
  // is looked at under the pool's lock: another run may have written one and its writer freed it.
  for (uint64_t index = first; index < pool->slotCount() && bytes < allotted; ++index) {
    uint64_t start = 0, size = 0;
    if (!pool->wholeMissing(index, start, size) || (end != 0 && start != end) || !session_->claimForRun(index)) break;
    taken.push_back(index);
    bytes += size;
    end = start + size;
  }
  return taken;
}

bool DownloadJob::formRun() {
  const uint64_t allotted = session_->runRequestBytes();
  if (allotted <= segment_->size || session_->getSessionsContainer()->idleConnectionCount() == 0 ||
      !segment_->nothingOnDisk())
    return false;
  uint64_t end = segment_->start + segment_->size;
  std::vector<uint64_t> taken = claimRun(segment_->index + 1, allotted - segment_->size, end);
  if (taken.empty()) return false;
  RIR_INFO("download job (%u) asks for %zu segments more in the same request (up to %llu)", jobId, taken.size(),
           static_cast<unsigned long long>(end));
  stream_ = std::make_unique<SegmentStream>(*this, SegmentStream::Run{}, std::move(taken), end);
  return true;
}

bool DownloadJob::formRunAfterTheOpeningAnswers() {
  const uint64_t allotted = session_->runRequestBytes();
  if (allotted == 0 || session_->getSessionsContainer()->idleConnectionCount() == 0) return false;
  // The segments after those whose requests left early, from the first that no job or run took and
  // that has nothing on disk.
  RIRSegmentMemoryPool* pool = session_->getSegmentPool();
  uint64_t first = 1 + session_->earlyRequestsSent.load();
  uint64_t start = 0, size = 0;
  while (first < pool->slotCount() && (!session_->untouched(first) || !pool->wholeMissing(first, start, size))) ++first;
  uint64_t end = 0;
  std::vector<uint64_t> taken = claimRun(first, allotted, end);
  if (taken.empty()) return false;
  RIR_INFO("download job (%u) asks for %zu segments from segment %llu in one request (up to %llu)", jobId,
           taken.size(), static_cast<unsigned long long>(taken.front()), static_cast<unsigned long long>(end));
  stream_ = std::make_unique<SegmentStream>(*this, SegmentStream::Run{}, std::move(taken), end);
  return true;
}

bool DownloadJob::becomeCarrier(uint64_t position, bool proven) {
  // The answer to the download's first request, made while no other was: nothing else was asked
  // for and nothing is on disk, so every byte of the file comes from this one answer (and, should
  // it break off, from a stream whose bytes before its range are compared with the disk). Without
  // validators that show its version it is kept only then.
  const bool first = session_->claimFirstAnswer();
  if ((!proven && !first) || !session_->rangeRefusals().openCarrier(segment_->start)) {
    session_->noteFirstAnswer();
    return false;
  }
  RIR_INFO("the part from the file's first byte was answered with the whole file of the same version: job (%u) "
           "keeps the answer for the parts that are refused",
           jobId);
  // The download's first answer is the file every later answer is compared with; an answer its
  // validators prove needs no comparison either.
  stream_ = std::make_unique<SegmentStream>(*this, position, first);
  {
    std::lock_guard<std::mutex> lock(rangeLock_);
    // The answer brings the whole range: nothing of it is split off.
    requested_ = end_;
  }
  // It is a part answered with the whole file too: with the refusals of the other threads' parts it
  // makes the round after which every segment goes to it.
  session_->noteRangeRefused();
  if (first) session_->rangeRefusals().carrierTakesEverything();
  // Only now may the other threads ask: their parts go to this answer.
  session_->noteFirstAnswer();
  return true;
}

void DownloadJob::stopCarrying() {
  if (!stream_ || !stream_->carrier()) return;
  // The open answer goes with the run: the connection is closed.
  cancelCommunicator();
  communicator_->init(session_->getSessionsContainer(), session_->getRIRPreference());
  stream_->stopCarrying();
  stream_.reset();
}

bool DownloadJob::handToCarrier() {
  // Only a whole segment no attempt of this job received a byte of: nothing of it is on disk or on
  // its way to the writer, and its buffer, if it has one, holds nothing the writer still reads.
  if (stream_ || segment_ == nullptr || part_ || begin_ != 0 || receivedHighWater_.load() != 0)
    return false;
  // The carrier takes one buffer at a time, when it gets there; it may take the segment as soon as
  // it is handed over, so the buffer (which holds nothing yet, and is made again should the segment
  // stay with this job) goes first.
  if (segment_->buffer != nullptr) segment_->resetSegment();
  if (!session_->rangeRefusals().handToCarrier(segment_->index, segment_->start)) return false;
  RIR_INFO("segment (%u) goes to the whole-file answer that carries the parts before it", jobId);
  segment_ = nullptr;
  return true;
}

uint64_t DownloadJob::wholePieces(uint64_t position) {
  uint64_t end = 0;
  {
    std::lock_guard<std::mutex> lock(rangeLock_);
    end = end_;
  }
  return position >= end ? position : position / kHandOverBytes * kHandOverBytes;
}

uint64_t DownloadJob::reachedSoFar() {
  const uint64_t reached = std::max(handedOver_, downloaded_);
  return receivesInPieces_ ? wholePieces(reached) : reached;
}

void DownloadJob::noteReceivedUpTo(uint64_t position) {
  // Only the job's own thread moves the mark; a split reads it.
  const uint64_t high = receivedHighWater_.load();
  if (position <= high) return;
  session_->newBytesReceived.fetch_add(position - high);
  receivedHighWater_.store(position);
}

void DownloadJob::noteHandedOverUpTo(uint64_t position) {
  if (position <= handedHighWater_) return;
  session_->newBytesHandedOver.fetch_add(position - handedHighWater_);
  handedHighWater_ = position;
  // A whole-file answer's pieces do not show that the server honours ranges.
  if (!stream_ || !stream_->carrier()) session_->rangeRefusals().noteNewPiece();
}

void DownloadJob::takePart(uint64_t begin, uint64_t end, uint64_t receivedHighWater) {
  begin_ = begin;
  downloaded_ = begin;
  handedOver_ = begin;
  receivedHighWater_.store(receivedHighWater);
  // Nothing of the part beyond the split has been handed over: the job that had it was still
  // to ask for it.
  handedHighWater_ = begin;
  {
    std::lock_guard<std::mutex> lock(rangeLock_);
    end_ = end;
  }
  part_ = true;
}

void DownloadJob::offerForSplit(bool receiving) {
  if (receiving) {
    session_->offerForSplit(this);
    return;
  }
  // Once off the list no split reaches the job any more.
  session_->withdrawFromSplit(this);
  std::lock_guard<std::mutex> lock(rangeLock_);
  receiving_ = 0;
  requested_ = 0;
}

uint64_t DownloadJob::splittableBytes() {
  std::lock_guard<std::mutex> lock(rangeLock_);
  const uint64_t from = std::max(receiving_, requested_);
  return receiving_ == 0 || end_ <= from ? 0 : end_ - from;
}

bool DownloadJob::splitOffUpperPart() {
  std::lock_guard<std::mutex> lock(rangeLock_);
  // The job keeps the piece it receives, all its open request asks for (a request cut short would
  // have its server send on past the split what the new part asks for again) and what lies up to
  // the split point; the split point is a piece boundary, so both parts hand whole aligned pieces
  // to the writer.
  const uint64_t from = std::max(receiving_, requested_);
  if (receiving_ == 0 || end_ < from + kMinSplitBytes || getState() != RUNNING_STATE || segment_ == nullptr)
    return false;
  const uint64_t at = from + (end_ - from) / 2 / kHandOverBytes * kHandOverBytes;
  if (at % kHandOverBytes != 0 || at <= from || at >= end_) return false;
  auto* upper = new (std::nothrow) DownloadJob(jobId);
  if (upper == nullptr) return false;
  if (!upper->initialize(session_, segment_, at)) {
    delete upper;
    return false;
  }
  // Bytes of the upper part that an attempt of this job received already were counted then.
  upper->takePart(at, end_, std::min(end_, std::max(at, receivedHighWater_.load())));
  {
    std::lock_guard<std::mutex> parts(segment_->partsLock);
    if (!segment_->parts) {
      auto* made = new (std::nothrow) SegmentParts;
      if (made == nullptr) {
        delete upper;
        return false;
      }
      segment_->parts.reset(made);
      // What is on disk already (and recorded) is where the segment's run starts from.
      made->recorded = segment_->writtenFromStart;
      made->add(0, segment_->writtenFromStart);
    }
  }
  const uint64_t whole = end_;
  end_ = at;
  if (!session_->getJobPoolContainer()->enqueueJobAtFront(upper, JOB_TYPE_DOWNLOAD)) {
    end_ = whole;
    delete upper;
    return false;
  }
  part_ = true;
  RIR_INFO("segment (%u): bytes %llu to %llu go to another download thread", jobId, static_cast<unsigned long long>(at),
           static_cast<unsigned long long>(whole));
  return true;
}

bool DownloadJob::openRequest(bool pieces, uint64_t& requestEnd) {
  if (stream_) return stream_->openRequest(requestEnd);
  // The download's first request asked for the part from the file's first byte: its open answer is
  // this job's first request. A whole-file answer brings the whole segment (and makes the job the
  // carrier of every segment, see becomeCarrier).
  if (!part_ && downloaded_ == 0 && segment_->start == 0) {
    uint64_t answered = 0;
    std::lock_guard<std::mutex> lock(rangeLock_);
    if (session_->takeFirstAnswer(*communicator_, false, segment_->start, end_, answered) ||
        session_->takeFirstAnswer(*communicator_, true, 0, 0, answered)) {
      tookFirstAnswer_ = true;
      requestEnd = std::min(answered, end_);
      requested_ = requestEnd;
      return true;
    }
  }
  // A segment whose request left early, while the download's first answer was awaited on a far
  // link (DownloadGlobalData::kEarlyRequests): that request is this job's, for its whole range.
  // One that asked for the segments after it as well makes them this job's run, whose request it
  // is; where it cannot be taken, the run asks for them itself.
  if (!part_ && downloaded_ == 0 && segment_->start != 0) {
    std::vector<uint64_t> segments;
    uint64_t end = 0;
    if (session_->takeEarlyRun(segment_->index, segments, end)) {
      const bool taken = session_->takeEarlyRequest(*communicator_, segment_->start, end);
      tookEarlyRequest_ = tookEarlyRequest_ || taken;
      RIR_INFO("download job (%u) takes %zu segments more from the request that left early for them (up to %llu)%s",
               jobId, segments.size(), static_cast<unsigned long long>(end), taken ? "" : ", asked for again");
      stream_ = std::make_unique<SegmentStream>(*this, SegmentStream::Run{}, std::move(segments), end, taken);
      return stream_->openRequest(requestEnd);
    }
  }
  if (!part_ && downloaded_ == 0 && segment_->start != 0) {
    std::lock_guard<std::mutex> lock(rangeLock_);
    if (session_->takeEarlyRequest(*communicator_, segment_->start, segment_->start + end_)) {
      tookEarlyRequest_ = true;
      requestEnd = end_;
      requested_ = requestEnd;
      return true;
    }
  }
  // On a far link, with a connection ready, the segments after this one that no job has begun come
  // in the same request (a run).
  if (!part_ && downloaded_ == 0 && formRun()) return stream_->openRequest(requestEnd);
  // At the tail of the download a job in pieces asks for its range bit by bit: an idle thread can
  // then take over what lies beyond the open request without a byte being asked for twice. Not
  // from a server that has refused a part: there every request may be refused too, at the cost of
  // what is on its way.
  // With one download thread there is no other to take anything over. A request asks for at least
  // what the link brings in a few of its round trips (DownloadGlobalData::tailRequestBytes): on a
  // slow link each request costs a round trip, which a small one would not pay for.
  const uint64_t threads = std::max<uint64_t>(session_->getRIRPreference()->threadCount, 1);
  const bool tail = pieces && threads > 1 && !session_->partsRefused() &&
                    session_->getJobPoolContainer()->getJobsCount(JOB_TYPE_DOWNLOAD) < 2 * threads;
  const uint64_t ask = tail ? session_->tailRequestBytes(kTailRequestBytes) : UINT64_MAX;
  {
    std::lock_guard<std::mutex> lock(rangeLock_);
    requestEnd = end_;
    if (tail && downloaded_ < end_ && ask < end_ - downloaded_) {
      const uint64_t bounded = (downloaded_ + ask) / kHandOverBytes * kHandOverBytes;
      if (bounded > downloaded_ && bounded < end_) requestEnd = bounded;
    }
    requested_ = requestEnd;
  }
  return communicator_->initHttpDownload(segment_->start + downloaded_, segment_->start + requestEnd - 1);
}

int DownloadJob::readRange(uint8_t* target, uint64_t ask, uint64_t& got, bool greyspur) {
  got = 0;
  if (stream_) return stream_->read(target, ask, got);
  return greyspur ? communicator_->downloadRemainingDataWithSize(target, got, false, ask,
                                                                 session_->getRIRPreference()->chunkSize)
                  : communicator_->downloadRemainingData(target, got, false, ask);
}

bool DownloadJob::isStopping() const {
  const int32_t s = getState();
  return s == STOP_REQUESTED_STATE || s == STOPPED_STATE;
}

void DownloadJob::handCommunicatorError() {
  InternalErrorPacket packet = communicator_->getCurrentError();
  if (communicator_->fileChanged()) {
    // Known to the session before the packet is looked at: the download stops as a changed file,
    // and no job sends another request meanwhile (each would only get the changed file again).
    session_->fileChangedOnServer.store(true);
    session_->managerWake.signal();
  } else if (packet.type == ERROR_HTTP_RANGE_NOT_HONOURED && (!stream_ || stream_->run())) {
    refusedBefore_ = true;
    // The whole file for a part: the server no longer honours ranges, and no job asks for another
    // part (one stream takes the rest, from this answer). Any other refusal counts in a row.
    if (communicator_->holdsRefusedWholeFile())
      session_->noteWholeFileRefused(*communicator_);
    else
      session_->noteRangeRefused();
  }
  // A busy server's answer that asks for a wait: the part is asked for again once it is over (a
  // single stream's back-off is the manager's).
  if (packet.retryAfterSeconds > 0 && packet.type != http_backoff_error)
    pacing_.serverAskedToWait(packet.retryAfterSeconds);
  failureType_ = packet.type;
  session_->addErrorPacket(packet);
}

void DownloadJob::cancelCommunicator() {
  if (communicator_) communicator_->cancelCurrentDownload();
}

void DownloadJob::reportDroppedConnection(uint64_t received, uint64_t expected) {
  RIR_INFO("the body for job (%u) ended after %llu of %llu bytes. Treating it as a dropped connection", jobId,
           static_cast<unsigned long long>(received), static_cast<unsigned long long>(expected));
  InternalErrorPacket packet;
  packet.type = ERROR_HTTP_CONNECTION_ERR;
  packet.code = 0;
  packet.message = "Connection Dropped";
  failureType_ = packet.type;
  session_->addErrorPacket(packet);
}

void DownloadJob::reportOverlongBody(uint64_t received, uint64_t expected, bool clientLimit) {
  RIR_ERROR("the body for job (%u) went past the %llu bytes of the file (%llu received). Giving it up", jobId,
            static_cast<unsigned long long>(expected), static_cast<unsigned long long>(received));
  InternalErrorPacket packet;
  packet.type = ERROR_HTTP_OTHER;
  passedClientLimit_ = clientLimit;
  packet.code = clientLimit ? kRIRCodeFileTooLarge : 200;
  packet.message = clientLimit ? "The file is larger than the download allows" : "The server sent more bytes than the file has";
  failureType_ = packet.type;
  session_->addErrorPacket(packet);
}

bool DownloadJob::forceTerminateJob() {
  const int32_t s = getState();
  if (s == STOPPED_STATE || s == COMPLETED_STATE) {
    setState(STOPPED_STATE);
    return true;
  }
  RIR_INFO("forcing to terminate the download job (%u)", jobId);
  forceTerminate_.store(true);
  cancelCommunicator();
  setState(STOP_REQUESTED_STATE);
  return true;
}

bool DownloadJob::reset() {
  // A job that receives in pieces keeps the pieces it handed to the writer (they are on disk, or
  // queued for it ahead of any later piece of the segment) and goes on after them. A job that
  // fills a segment buffer starts over at the start of its range.
  if (!receivesInPieces_) handedOver_ = begin_;
  downloaded_ = handedOver_;
  pending_ = 0;
  if (segment_ != nullptr) segment_->resetSegmentInfo();
  forceTerminate_.store(false);
  return true;
}

bool DownloadJob::createNewSegment(uint64_t start, uint64_t index, uint64_t size, DataSegment** out) {
  DataSegment* segment = nullptr;
  if (!session_->getSegmentPool()->createNextSegmentInPool(index, &segment)) {
    RIR_ERROR("DownloadJob::getNewSegment : failed to create a new segment");
    return false;
  }
  segment->init(start, size, index);
  if (!segment->allocateSegmentBuffer(size)) return false;
  *out = segment;
  return true;
}

bool DownloadJob::callPostDownloadIntercept(DataSegment* segment) {
  RIRSegmentRecord record{segment->size, segment->index, segment->buffer};
  const int32_t result =
      session_->callIntercepts(IRirIntercept::INTERCEPT_VALIDATE_SEGMENT, &record, sizeof(record));
  if (result == 0) return true;
  InternalErrorPacket packet;
  packet.type = ERROR_SEGMENT_VALIDATION_FAILURE;
  packet.code = 417;
  packet.segmentIndex = segment->index;
  failureType_ = packet.type;
  session_->addErrorPacket(packet);
  RIR_ERROR("download job: failed to validate the segment (%llu)", static_cast<unsigned long long>(segment->index));
  segment->resetSegmentInfo();
  return false;
}

int32_t DownloadJob::execute(uint32_t threadIndex) {
  // A stop asked for before the job started is honoured at once.
  int32_t expected = STOP_REQUESTED_STATE;
  if (state.compare_exchange_strong(expected, STOPPED_STATE)) return kJobCancelled;
  // Planned before the download went another way (its segment is another job's now): it ends
  // without touching it.
  if (generation_ != session_->planGeneration.load()) {
    RIR_INFO("download job (%u) belongs to an earlier plan of the download; it ends", jobId);
    setState(COMPLETED_STATE);
    return kJobFinished;
  }
  setState(RUNNING_STATE);
  // A run of another job took the segment before this job began it: that run writes it, and the
  // writer may have freed the segment already (the job's id is its segment's index).
  if (!stream_ && !part_ && segment_ != nullptr && !session_->beginSegment(jobId)) {
    RIR_INFO("segment (%u) is taken by another job's request for several segments; its job ends", jobId);
    setState(COMPLETED_STATE);
    return kJobFinished;
  }
  // An answer carries the file from its first byte: a segment that was refused before (or, once the
  // server no longer honours ranges, any segment not yet asked for) goes to it without a request.
  if ((refusedBefore_ || session_->carrierTakesAll()) && handToCarrier()) {
    setState(COMPLETED_STATE);
    return kJobFinished;
  }
  forceTerminate_.store(false);
  failureType_ = -1;
  passedClientLimit_ = false;
  parked_ = false;
  if (stream_) stream_->answerClosed();
  threadIndex_ = threadIndex;
  RIRPreference* preference = session_->getRIRPreference();
  if (!communicator_->init(session_->getSessionsContainer(), preference)) handCommunicatorError();
  communicator_->setReadSliceMilliseconds(session_->readSliceMilliseconds.load());
  const bool singleStream =
      !stream_ && (preference->isSingleStreamFileDownload || segment_ == nullptr || segment_->size == 0);
  const uint64_t startAddress = session_->downloadStartAddress.load();

  if (!stream_ && !singleStream && downloaded_ >= segment_->size) {
    RIR_INFO("segment (%u)is already downloaded. marking it complete", jobId);
    setState(STOPPED_STATE);
    if (segment_->start >= startAddress && segment_->buffer != nullptr &&
        session_->createAndAddSerializationJob(segment_, jobId, 0, segment_->size, segment_->start - startAddress,
                                               true)) {
      return kJobFinished;
    }
    RIR_ERROR("failed to create a serialization job");
    downloaded_ = 0;
    segment_->resetSegmentInfo();
    cancelCommunicator();
    return kJobFailed;
  }

  // The wait comes before the thread counts as downloading: a pause is not a dead connection. A
  // job paused or stopped while it waits goes no further than the checks below.
  const bool goOn =
      pacing_.pauseBeforeRetry(jobId, [this] { return getState() != RUNNING_STATE || forceTerminate_.load(); });
  pacing_.runStarts(reachedSoFar());
  bool done = false;
  if (goOn && session_->requestsHeld()) {
    parked_ = true;
  } else if (goOn) {
    session_->setDownloadThreadStartTime(threadIndex);
    if (stream_) {
      stream_->takeAll(done);
    } else if (singleStream) {
      downloadAllPendingBytesForWholeFile(done);
    } else {
      downloadAllPendingBytesForOneSegment(done);
      // The jobs of the opening answers (the first answer's and the early requests'), on a far
      // link, take the segments after the early requests' in runs on their connections, ready now;
      // only then do the other threads go on (they would need new connections).
      if ((tookFirstAnswer_ || tookEarlyRequest_) && !openingJobOver_) {
        if (done && !stream_) formRunAfterTheOpeningAnswers();
        openingJobOver_ = true;
        session_->noteOpeningJobOver();
      }
      // Its part was answered with the whole file, or it asked for a run: the answer goes on with
      // the segments handed to it or taken for it.
      if (done && stream_) stream_->takeAll(done);
    }
    session_->setDownloadThreadEndTime(threadIndex);
  }

  if (stream_ && stream_->carrier()) {
    stopCarrying();
    // Between two segments: the job has nothing left of its own.
    if (segment_ == nullptr) done = true;
  }
  if (done) {
    setState(COMPLETED_STATE);
    return kJobFinished;
  }
  const int32_t s = getState();
  if (s == PAUSE_REQUESTED_STATE || s == IDLE_STATE) {
    RIR_INFO("the download job (%u) is PAUSED", jobId);
    setState(STOPPED_STATE);
    cancelCommunicator();
    return kJobInterrupted;
  }
  if (s == STOP_REQUESTED_STATE) {
    setState(STOPPED_STATE);
    RIR_INFO("the download job (%u) is cancelled", jobId);
    cancelCommunicator();
    return kJobCancelled;
  }
  if (parked_) {
    // The session holds requests: the job's thread waits, paused, for the manager, which stops
    // the download (a changed file) or moves it to one stream and resumes the threads.
    RIR_INFO("the download job (%u) waits for the manager before it asks for more", jobId);
    cancelCommunicator();
    setState(PAUSED_STATE);
    return kJobInterrupted;
  }
  // A part answered with the whole file while an earlier answer of the whole file is open: that
  // answer brings it, without another request.
  if (failureType_ == ERROR_HTTP_RANGE_NOT_HONOURED && handToCarrier()) {
    cancelCommunicator();
    setState(COMPLETED_STATE);
    return kJobFinished;
  }
  setState(STOPPED_STATE);
  pacing_.runFailed(reachedSoFar(), failureType_ == ERROR_HTTP_RANGE_NOT_HONOURED);
  const InternalErrorPacket error = communicator_->getCurrentError();
  const int32_t type = failureType_ >= 0 ? failureType_ : error.type;
  if (error.code == 12007 || error.code == 12029)
    RIR_TRACE("the download job (%u) failed to execute. The job state is STOPPED_STATE ", jobId);
  else
    RIR_ERROR("the download job (%u) failed to execute. The job state is STOPPED_STATE ", jobId);
  if (RIRErrorHandler::IsErrorCategoryFatal(type) || passedClientLimit_) {
    setState(ERROR_STATE);
    RIR_ERROR("the download job (%u) failed to execute. The job state is ERROR_STATE ", jobId);
  }
  if (type != http_backoff_error) {
    cancelCommunicator();
    return kJobFailed;
  }
  setState(PAUSED_STATE);
  RIR_INFO("the download job (%u) failed to execute. The job state is PAUSED_STATE ", jobId);
  cancelCommunicator();
  return kJobInterrupted;
}

bool DownloadJob::downloadAllPendingBytesForOneSegment(bool& done) {
  done = false;
  RIRPreference* preference = session_->getRIRPreference();
  const uint64_t startAddress = session_->downloadStartAddress.load();
  auto interrupted = [this] {
    const int32_t s = getState();
    return s == PAUSE_REQUESTED_STATE || s == IDLE_STATE || s == STOP_REQUESTED_STATE || s == STOPPED_STATE;
  };
  // Without a client that reads whole segments, a segment needs no buffer of its own: its bytes
  // are received into piece buffers, and each piece is written from the buffer it arrived in.
  // Reads back to back keep the whole segment, as does a segment that has its buffer already
  // (read back from the file when a download resumed).
  const bool pieces = !preference->greyspurDownloadEnabled() && !session_->clientReadsSegments() &&
                      segment_->buffer == nullptr;
  receivesInPieces_ = pieces;
  PieceBuffer piece;
  if (pieces) {
    // Only what was handed to the writer is kept: bytes an earlier attempt received beyond it
    // went with its piece buffer and are fetched again (a run that fails hands over what it
    // received first, so those are only the bytes of an interrupted one).
    downloaded_ = handedOver_;
    pending_ = 0;
    const int got = session_->takePieceBuffer(piece, interrupted);
    if (got < 0) return false;
    if (got == 0) return true;
  } else if (segment_->buffer == nullptr) {
    // Bytes received earlier are not in memory: the segment starts over.
    if (downloaded_ > 0) {
      downloaded_ = 0;
      handedOver_ = 0;
      pending_ = 0;
    }
    // The writer is behind: no new buffer until it catches up.
    const int64_t limit = static_cast<int64_t>(session_->maxBuffers());
    for (;;) {
      const int got = segment_->allocateSegmentBufferWithin(limit, DownloadGlobalData::kBufferWaitSliceMilliseconds);
      if (got < 0) return false;
      if (got > 0) break;
      if (interrupted()) return true;
    }
  }
  prepareRequests();
  // The part from the file's first byte, of which no byte was received yet, may be answered with
  // the whole file: kept (becomeCarrier) when its validators prove it, which they can where the
  // file has a strong ETag or a date (AnswerProof).
  const bool proven = AnswerProof::isStrongTag(session_->getResponseHeader("ETag")) ||
                      !session_->getResponseHeader("Last-Modified").empty();
  // Without them, only the answer to the first request of a download that starts afresh (not
  // resumed: nothing on disk).
  const bool firstOfAll = preference->isFreshDownload && !session_->firstAnswerKnown() &&
                          session_->totalBytesReceived.load() == 0;
  const bool mayCarry = !stream_ && !part_ && begin_ == 0 && segment_->start == 0 &&
                        receivedHighWater_.load() == 0 && (proven || firstOfAll);
  if (!stream_) communicator_->acceptWholeFileForRanges(mayCarry, proven);
  // A carrier goes on while the rest waits for it; it stops for a changed file or the manager.
  const bool carrier = stream_ && stream_->carrier();
  if (carrier ? session_->fileChangedOnServer.load() || session_->oneStreamWanted.load() : session_->requestsHeld()) {
    parked_ = true;
    return true;
  }
  // The end of the range the open request asks for.
  uint64_t requestEnd = 0;
  if (!openRequest(pieces, requestEnd)) {
    session_->noteFirstAnswer();
    if (!forceTerminate_.load()) handCommunicatorError();
    RIR_ERROR("downloadAllPendingBytesForOneSegment: failed to init the http downloader for job(%u)", jobId);
    return false;
  }
  if (!pieces && !segment_->allocateSegmentBuffer(segment_->size)) return false;
  if (isStopping()) return true;
  // Received in pieces, the rest of the range may be split off for a thread that has nothing to do
  // (at the tail of the download): the job is listed for that while it receives.
  struct SplitOffer {
    DownloadJob* job;
    bool listed;
    ~SplitOffer() {
      if (listed) job->offerForSplit(false);
    }
  } splitOffer{this, pieces && !stream_};
  if (splitOffer.listed) offerForSplit(true);
  const uint32_t index = static_cast<uint32_t>(segment_->index);
  bool failed = false;
  while (!failed && !done) {
    const int32_t s = getState();
    if (s == PAUSE_REQUESTED_STATE || s == IDLE_STATE) break;
    const bool greyspur = !pieces && preference->greyspurDownloadEnabled();
    // Paced reads: one read per kReadPauseMilliseconds, which takes in everything that arrived. The
    // first read of an answer that may be kept whole returns with its first bytes: whether it is
    // the whole file is known at once, before the other threads' refusals and requests asked again
    // make a round.
    const bool firstOfCarrier = mayCarry && !stream_ && receivedHighWater_.load() == 0;
    // On a far link a read takes what arrived and returns: the bytes come in bursts a round trip
    // apart, and a paused read would only delay the end of the answer, and with it the next request.
    const bool far = session_->firstAnswerWait() >= session_->slowLinkWaitMicros.load();
    communicator_->setMinimumReadMilliseconds(greyspur || firstOfCarrier || far
                                                  ? 0
                                                  : static_cast<int>(kReadPauseMilliseconds));
    // A piece ends on a multiple of kHandOverBytes within the segment (or at the end of the job's
    // range): whole, aligned blocks of the file are written, never parts of a page. A split moves
    // the range's end only beyond the piece being received and the open request.
    uint64_t end = 0;
    uint64_t pieceEnd = 0;
    bool part = false;
    {
      std::lock_guard<std::mutex> lock(rangeLock_);
      end = end_;
      part = part_;
      pieceEnd = std::min<uint64_t>({end, requestEnd, (handedOver_ / kHandOverBytes + 1) * kHandOverBytes});
      if (pieces) receiving_ = pieceEnd;
    }
    if (pieces && !piece) {
      const int got = session_->takePieceBuffer(piece, interrupted);
      if (got < 0) {
        failed = true;
        break;
      }
      if (got == 0) break;
    }
    uint8_t* target = pieces ? piece.data() + (downloaded_ - handedOver_) : segment_->buffer + downloaded_;
    // With every byte of the request here, a read of nothing waits for the end of the answer. The
    // first read of an answer that may be kept whole takes no more than one receive.
    uint64_t ask = (pieces ? pieceEnd : requestEnd) - downloaded_;
    if (firstOfCarrier) ask = std::min<uint64_t>(ask, HttpCommunicator::kReceiveBufferSize);
    uint64_t got = 0;
    int result = readRange(target, ask, got, greyspur);
    if (got > ask) got = ask;
    // An answer that ended tells the other jobs what a request costs on this link.
    uint64_t waitMicros = 0, bodyMicros = 0, bodyBytes = 0;
    if (result == HttpCommunicator::kReadComplete &&
        communicator_->takeAnswerTiming(waitMicros, bodyMicros, bodyBytes))
      session_->noteAnswerTiming(waitMicros, bodyMicros, bodyBytes);
    if (mayCarry && !stream_ && got > 0 && result == HttpCommunicator::HTTP_MORE_DATA_AVAILABLE &&
        communicator_->tookWholeFile()) {
      if (becomeCarrier(segment_->start + downloaded_ + got, proven)) {
        requestEnd = end;
        if (splitOffer.listed) {
          offerForSplit(false);
          splitOffer.listed = false;
        }
      } else {
        // Another answer carries the file already, or this one does not show its version and
        // other parts were asked for: it is refused as any whole-file answer.
        InternalErrorPacket error;
        error.type = ERROR_HTTP_RANGE_NOT_HONOURED;
        error.code = 200;
        error.message = "The server did not answer with the requested byte range.";
        communicator_->refuseOpenAnswer(error, false);
        got = 0;
        result = HttpCommunicator::kReadError;
      }
    }
    const bool readFailed = result == HttpCommunicator::kReadError || result == HttpCommunicator::kReadNotInitialised;
    // The answer is known (the part honoured, kept whole or refused) once its first bytes are here
    // or it failed: the other threads may ask.
    if (got > 0 || result != HttpCommunicator::HTTP_MORE_DATA_AVAILABLE) session_->noteFirstAnswer();
    // What arrived of an answer before its transfer broke off (not an answer refused) is the
    // part's own: received in pieces, it is handed to the writer below, so the next attempt asks on
    // after it. A segment buffer starts over.
    const bool keepWhatArrived = readFailed && pieces && communicator_->transferBrokeOff() &&
                                 !forceTerminate_.load() && getState() != PAUSE_REQUESTED_STATE;
    if (readFailed && !keepWhatArrived) got = 0;
    if (got > 0) {
      session_->setDownloadThreadActivity(threadIndex_);
      session_->totalBytesReceived.fetch_add(got);
      if (!stream_ && (segment_->start != 0 || begin_ != 0)) session_->rangeRefusals().noteHonoured();
    }
    if (readFailed && !keepWhatArrived) {
      failed = true;
      if (!forceTerminate_.load() && getState() != PAUSE_REQUESTED_STATE) {
        RIR_ERROR("error in downloading by job (%u)", jobId);
        handCommunicatorError();
      }
      break;
    }
    downloaded_ += got;
    pending_ += got;
    noteReceivedUpTo(downloaded_);
    // An answer is taken only once its body has ended: one that goes on past the range asked for
    // is not the part asked for, and the communicator refuses it as soon as a byte more arrives,
    // however late it comes.
    const bool ended = result == HttpCommunicator::kReadComplete;
    // The job's range (the segment, or the job's part of it) is complete: its last byte is here,
    // also when the transfer broke off right after it (then it is the range's last piece all the
    // same, and the writer may free the segment once it is written).
    const bool complete = (ended || keepWhatArrived) && downloaded_ >= end;
    // The body ended (or the transfer broke off) before the request's range was complete: the
    // connection dropped.
    const bool dropped = !complete && (readFailed || (ended && downloaded_ < requestEnd));
    // The request is answered, and the job's range goes on after it.
    const bool nextRequest = ended && !dropped && !complete;
    // Received in pieces, what arrived of a body that then ended or broke off is handed over
    // before the drop is reported (a piece cut short too: the state file records any length), so
    // the next attempt asks on after it and a cut costs only the bytes that were on their way. The
    // last piece of a request waits for the end of the answer.
    if ((!ended && !readFailed && downloaded_ < requestEnd) || (pieces && (dropped || nextRequest))) {
      uint64_t handOver = 0;
      if (pieces)
        handOver = downloaded_ == pieceEnd || dropped ? downloaded_ - handedOver_ : 0;
      else if (!greyspur && downloaded_ / kHandOverBytes * kHandOverBytes >= handedOver_ + kHandOverBytes)
        handOver = downloaded_ / kHandOverBytes * kHandOverBytes - handedOver_;
      if (handOver > 0) {
        const uint64_t fileOffset = segment_->start + handedOver_ - startAddress;
        const bool queued =
            segment_->start >= startAddress &&
            (pieces ? session_->createAndAddSerializationJob(segment_, index, handedOver_, handOver, fileOffset,
                                                             false, piece)
                    : session_->createAndAddSerializationJob(segment_, index, handedOver_, handOver, fileOffset,
                                                             false));
        if (!queued) {
          RIR_ERROR("failed to create a partial serialization job for download job(%u)", jobId);
          failed = true;
          break;
        }
        session_->updateThreadDownloadWork(threadIndex_, handOver);
        handedOver_ += handOver;
        pending_ -= handOver;
        // Progress of the download is counted in whole pieces: a server that cuts every body
        // within one piece still lets nothing progress.
        noteHandedOverUpTo(wholePieces(handedOver_));
      }
    }
    if (dropped) {
      // Nothing of the missing part is written; the rest of the range is fetched again.
      if (readFailed) {
        RIR_ERROR("error in downloading by job (%u) after %llu bytes of its range", jobId,
                  static_cast<unsigned long long>(downloaded_));
        handCommunicatorError();
      } else {
        reportDroppedConnection(downloaded_, requestEnd);
      }
      failed = true;
      break;
    } else if (complete) {
      done = true;
      // A split segment is checked as a whole by the writer once all its parts are on disk (a
      // client that checks segments gets no split ones).
      if (!part && !callPostDownloadIntercept(segment_)) {
        done = false;
        failed = true;
        break;
      }
      // Only bytes that were received (or read back from the file) are handed over.
      const uint64_t from = greyspur ? 0 : handedOver_;
      const uint64_t length = greyspur ? downloaded_ : pending_;
      const uint64_t forgive = pending_;
      const bool queued =
          segment_->start >= startAddress &&
          (pieces ? session_->createAndAddSerializationJob(segment_, index, from, length,
                                                           segment_->start + from - startAddress, true, piece)
                  : session_->createAndAddSerializationJob(segment_, index, from, length,
                                                           segment_->start + from - startAddress, true));
      if (!queued) {
        RIR_ERROR("failed to create the last chunk serialization job for download job(%u)", jobId);
        done = false;
        failed = true;
        break;
      }
      // The writer owns the segment from here on.
      segment_ = nullptr;
      session_->updateThreadDownloadWork(threadIndex_, forgive);
      noteHandedOverUpTo(from + length);
      break;
    } else if (nextRequest) {
      if (isStopping()) break;
      if (session_->requestsHeld()) {
        parked_ = true;
        break;
      }
      if (!openRequest(pieces, requestEnd)) {
        if (!forceTerminate_.load()) handCommunicatorError();
        RIR_ERROR("downloadAllPendingBytesForOneSegment: failed to init the http downloader for job(%u)", jobId);
        failed = true;
        break;
      }
    }
    if (isStopping()) break;
  }
  return !failed;
}

void DownloadJob::prepareRequests() {
  communicator_->setExpectedFile(session_->getResponseHeader("ETag"), session_->getResponseHeader("Last-Modified"),
                                 session_->remoteFileSize.load());
  // Once the server has refused a part, any request may be refused too: each goes on a new
  // connection, whose refused answer costs only its first flight.
  communicator_->useFreshConnections(session_->partsRefused());
  // A part answered with the whole file is kept open for the one stream that then takes the rest.
  communicator_->keepRefusedWholeFile(!stream_ || stream_->run());
  // Until the server has honoured a part beyond the first, any part may be refused: a new
  // connection then announces small segments, so that the server sends little before the refusal.
  communicator_->limitNewConnections(!session_->rangeRefusals().rangesConfirmed());
}
