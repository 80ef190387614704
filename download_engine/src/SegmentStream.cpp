#include "download_engine/SegmentStream.h"

#include <algorithm>
#include <cstring>

#include "RIRLog.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/DownloadJob.h"
#include "download_engine/RIRClock.h"
#include "download_engine/RIRSegmentMemoryPool.h"

SegmentStream::SegmentStream(DownloadJob& job, std::vector<uint64_t> segments)
    : job_(job), segments_(segments.begin(), segments.end()) {
  job_.communicator_->acceptWholeFileForRanges(true);
  // A whole-file answer carries the bytes on disk before the first byte asked for: they must be
  // the same, or the answer is another version of the file.
  job_.communicator_->checkPassedBytes(
      [this](uint64_t offset, const uint8_t* bytes, size_t length) { return compareWithDisk(offset, bytes, length); });
}

SegmentStream::SegmentStream(DownloadJob& job, uint64_t position, bool firstAnswer)
    : job_(job), carrier_(true), open_(true), at_(position), firstAnswer_(firstAnswer) {}

SegmentStream::SegmentStream(DownloadJob& job, Run, std::vector<uint64_t> segments, uint64_t end, bool answerOpen)
    : job_(job), runEnd_(end), segments_(segments.begin(), segments.end()) {
  if (answerOpen) {
    open_ = true;
    at_ = job_.segment_->start + job_.downloaded_;
  }
}

SegmentStream::~SegmentStream() = default;

bool SegmentStream::takeNextSegment() {
  DownloadGlobalData* session = job_.session_;
  RIRSegmentMemoryPool* pool = session->getSegmentPool();
  for (;;) {
    const bool nextSegment = missing_.empty();
    if (nextSegment) {
      uint64_t index = 0;
      if (carrier_) {
        // Only a segment whose first byte is the answer's next one: the answer passes nothing. Once
        // every segment goes to it, the next one's job hands it over when a thread takes it up: the
        // answer waits for that, a while at most.
        if (!open_) return false;
        RIRClock& clock = RIRClock::current();
        RangeRefusals& refusals = session->rangeRefusals();
        const uint64_t until = clock.nowMilliseconds() + kCarrierWaitMilliseconds;
        for (;;) {
          const uint64_t seen = refusals.carrierWake.generation();
          if (refusals.takeCarried(at_, index)) break;
          if (!refusals.carrierTakesAll() || job_.isStopping() || clock.nowMilliseconds() >= until) return false;
          clock.waitMilliseconds(refusals.carrierWake, seen, kCarrierWaitSliceMilliseconds);
        }
      } else {
        if (segments_.empty()) return false;
        index = segments_.front();
        segments_.pop_front();
      }
      DataSegment* segment = pool->segmentAt(index);
      if (segment == nullptr) continue;  // written whole
      // Only what is not on disk is taken; the rest passes by, compared. No other job writes the
      // segment meanwhile: its missing ranges stay missing until this job has handed them over.
      std::vector<std::pair<uint64_t, uint64_t>> missing = segment->missingRanges();
      missing_.assign(missing.begin(), missing.end());
      index_ = index;
      if (missing_.empty()) continue;
    }
    const std::pair<uint64_t, uint64_t> range = missing_.front();
    missing_.pop_front();
    // Its last missing range not handed over yet, the writer keeps the segment.
    DataSegment* segment = pool->segmentAt(index_);
    if (segment == nullptr) {
      missing_.clear();
      continue;
    }
    job_.takeStreamRange(segment, range.first, range.second, nextSegment);
    return true;
  }
}

void SegmentStream::stopCarrying() {
  open_ = false;
  firstAnswer_ = false;
  missing_.clear();
  DownloadGlobalData* session = job_.session_;
  RIRSegmentMemoryPool* pool = session->getSegmentPool();
  for (const uint64_t index : session->rangeRefusals().closeCarrier()) {
    DataSegment* segment = pool->segmentAt(index);
    if (segment == nullptr || !session->createAndAddDownloadingJob(segment, static_cast<uint32_t>(index), 0, false))
      RIR_ERROR("failed to create a download job for segment %llu after the whole-file answer ended",
                static_cast<unsigned long long>(index));
  }
}

bool SegmentStream::waitUntilWritten(uint64_t index, uint64_t from, uint64_t to) {
  RIRSegmentMemoryPool* pool = job_.session_->getSegmentPool();
  RIRClock& clock = RIRClock::current();
  for (uint64_t waited = 0;; waited += DownloadGlobalData::kBufferWaitSliceMilliseconds) {
    if (pool->bytesOnDisk(index, from, to)) return true;
    if (waited >= kMaxWriterWaitMilliseconds || job_.getState() != RUNNING_STATE || job_.forceTerminate_.load())
      return false;
    clock.sleepMilliseconds(DownloadGlobalData::kBufferWaitSliceMilliseconds);
  }
}

// The open answer's bytes that passed by were not those on disk (another version of the file), or the
// disk's could not be read back: the answer is refused with that cause and the stream ends.
void SegmentStream::refusePassedBytes(HttpCommunicator::PassedBytes same) {
  HttpCommunicator& communicator = *job_.communicator_;
  InternalErrorPacket error;
  const bool changed = same == HttpCommunicator::PassedBytes::kDifferent;
  error.type = changed ? ERROR_HTTP_GENERIC : ERROR_FILE_SYSTEM;
  error.code = changed ? static_cast<uint64_t>(communicator.getResponseStatusCode()) : kRIRCodeFileFailure;
  error.message = changed ? "The file has changed on the server." : "The partial file could not be read back.";
  communicator.refuseOpenAnswer(error, changed);
  open_ = false;
}

HttpCommunicator::PassedBytes SegmentStream::compareWithDisk(uint64_t offset, const uint8_t* bytes, size_t length) {
  using PassedBytes = HttpCommunicator::PassedBytes;
  DownloadGlobalData* session = job_.session_;
  const uint64_t start = session->downloadStartAddress.load();
  const uint64_t end = start + session->bytesToDownload.load();
  const uint64_t segmentSize = session->getRIRPreference()->segmentSize;
  if (segmentSize == 0) return PassedBytes::kUnreadable;
  RIRFileUtil* file = session->getFileUtilHandler();
  // Bytes of the remote file before or after the download's own are not on disk.
  uint64_t at = std::max(offset, start);
  const uint64_t to = std::min<uint64_t>(offset + length, end);
  while (at < to) {
    const uint64_t index = (at - start) / segmentSize;
    const uint64_t segmentStart = start + index * segmentSize;
    const uint64_t slice = std::min<uint64_t>({to, segmentStart + segmentSize, at + kCompareSliceBytes}) - at;
    if (!waitUntilWritten(index, at - segmentStart, at + slice - segmentStart)) {
      RIR_ERROR("download job (%u): the writer has not written the bytes at %llu that the answer passes", job_.jobId,
                static_cast<unsigned long long>(at));
      return PassedBytes::kUnreadable;
    }
    compareBuffer_.resize(static_cast<size_t>(slice));
    uint32_t got = 0;
    if (!file->readSegment(at - start, compareBuffer_.data(), static_cast<uint32_t>(slice), &got) || got != slice) {
      RIR_ERROR("download job (%u): the partial file could not be read back at %llu", job_.jobId,
                static_cast<unsigned long long>(at - start));
      return PassedBytes::kUnreadable;
    }
    if (std::memcmp(compareBuffer_.data(), bytes + (at - offset), static_cast<size_t>(slice)) != 0) {
      RIR_ERROR("The answer's bytes at %llu differ from those on disk: the file has changed on the server",
                static_cast<unsigned long long>(at));
      return PassedBytes::kDifferent;
    }
    at += slice;
  }
  return PassedBytes::kSame;
}

void SegmentStream::noteProof(bool taken, uint64_t position, uint64_t length) {
  if (length == 0) return;
  DownloadGlobalData* session = job_.session_;
  const uint64_t end = session->downloadStartAddress.load() + session->bytesToDownload.load();
  switch (job_.communicator_->answerProof()) {
    case AnswerProof::kOtherVersion:
      return;  // refused before it gives a byte
    case AnswerProof::kByValidators:
      // It was asked for from the first byte not proved: it has passed or given every one before.
      unproved_.passedByProvedAnswer(position);
      break;
    case AnswerProof::kByComparison:
      if (taken && !firstAnswer_) unproved_.took(position - length, position);
      // At the end of the download the answer has passed every byte on disk, compared, and given
      // the rest: everything is proved.
      if (position >= end) unproved_.clear();
      break;
  }
  if (!unproved_.empty() && !heldForProof_) {
    heldForProof_ = true;
    session->pendingSegmentCount.fetch_add(1);
  } else if (unproved_.empty() && heldForProof_) {
    heldForProof_ = false;
    session->segmentNoLongerPending();
  }
}

bool SegmentStream::openRequest(uint64_t& requestEnd) {
  {
    std::lock_guard<std::mutex> lock(job_.rangeLock_);
    requestEnd = job_.end_;
    job_.requested_ = job_.end_;
  }
  const uint64_t from = job_.segment_->start + job_.downloaded_;
  if (carrier_ && !(open_ && at_ == from)) {
    // A carrier asks for nothing: its answer has ended or gone past the bytes wanted.
    InternalErrorPacket error;
    error.type = ERROR_HTTP_CONNECTION_ERR;
    error.message = "Connection Dropped";
    job_.communicator_->refuseOpenAnswer(error, false);
    open_ = false;
    return false;
  }
  return openFrom(from);
}

bool SegmentStream::openFrom(uint64_t from) {
  if (open_ && at_ <= from) return true;  // the open answer comes to it
  DownloadGlobalData* session = job_.session_;
  HttpCommunicator& communicator = *job_.communicator_;
  // Bytes taken from an answer not proved yet pass by the new one, compared.
  if (!unproved_.empty()) from = std::min(from, unproved_.from());
  if (open_) {
    // An answer already past the bytes wanted is given up for a new one.
    open_ = false;
    job_.cancelCommunicator();
    communicator.init(session->getSessionsContainer(), session->getRIRPreference());
    communicator.setReadSliceMilliseconds(session->readSliceMilliseconds.load());
  }
  const uint64_t last =
      runEnd_ != 0 ? runEnd_ - 1 : session->downloadStartAddress.load() + session->bytesToDownload.load() - 1;
  at_ = from;
  if (runEnd_ != 0) {
    open_ = communicator.initHttpDownload(from, last);
    return open_;
  }
  // A part answered with the whole file was kept for the stream: it is the stream's answer, without
  // a request (what it brings before `from` passes by, compared).
  if (session->takeKeptWholeFile(communicator, from, last)) {
    RIR_INFO("download job (%u): the one stream takes the whole-file answer kept for it, from %llu", job_.jobId,
             static_cast<unsigned long long>(from));
    open_ = true;
    return true;
  }
  open_ = communicator.initHttpDownload(from, last);
  return open_;
}

int SegmentStream::read(uint8_t* target, uint64_t ask, uint64_t& got) {
  got = 0;
  const uint64_t from = job_.segment_->start + job_.downloaded_;
  uint64_t read = 0;
  const uint64_t passing = at_ < from ? std::min(ask, from - at_) : ask;
  int result = job_.communicator_->downloadRemainingData(target, read, false, passing);
  if (read > passing) read = passing;
  if (result != HttpCommunicator::HTTP_MORE_DATA_AVAILABLE) open_ = false;
  if (at_ < from) {
    // Bytes on disk already, or of a segment written whole: they pass by, compared with the disk.
    const HttpCommunicator::PassedBytes same =
        read > 0 ? compareWithDisk(at_, target, static_cast<size_t>(read)) : HttpCommunicator::PassedBytes::kSame;
    if (same != HttpCommunicator::PassedBytes::kSame) {
      refusePassedBytes(same);
      return HttpCommunicator::kReadError;
    }
    at_ += read;
    noteProof(false, at_, read);
    if (read > 0) job_.session_->setDownloadThreadActivity(job_.threadIndex_);
    return result;
  }
  at_ += read;
  got = read;
  noteProof(true, at_, read);
  // The segment ends here; the answer goes on with the next one.
  uint64_t end = 0;
  {
    std::lock_guard<std::mutex> lock(job_.rangeLock_);
    end = job_.end_;
  }
  if (result == HttpCommunicator::HTTP_MORE_DATA_AVAILABLE && job_.downloaded_ + got >= end)
    result = HttpCommunicator::kReadComplete;
  return result;
}

bool SegmentStream::compareToTheEnd(bool& done) {
  done = false;
  DownloadGlobalData* session = job_.session_;
  HttpCommunicator& communicator = *job_.communicator_;
  const uint64_t end = session->downloadStartAddress.load() + session->bytesToDownload.load();
  RIR_INFO(
      "download job (%u): the bytes from %llu were taken from a whole-file answer without validators that name "
      "the file's version; it is compared to the end of the download before they count",
      job_.jobId, static_cast<unsigned long long>(unproved_.from()));
  job_.prepareRequests();
  communicator.setMinimumReadMilliseconds(0);
  std::vector<uint8_t> passing(static_cast<size_t>(kCompareSliceBytes));
  while (!unproved_.empty()) {
    const int32_t s = job_.getState();
    if (s == PAUSE_REQUESTED_STATE || s == IDLE_STATE || job_.isStopping()) return true;
    // The open answer reads on (it took those bytes, or was asked for from the first of them);
    // another is asked for from the first byte not proved.
    if (!open_) {
      if (session->requestsHeld()) {
        job_.parked_ = true;
        return true;
      }
      if (!openFrom(unproved_.from())) {
        if (!job_.forceTerminate_.load()) job_.handCommunicatorError();
        RIR_ERROR("compareToTheEnd: failed to init the http downloader for job(%u)", job_.jobId);
        return false;
      }
    }
    const uint64_t ask = std::min<uint64_t>(kCompareSliceBytes, end > at_ ? end - at_ : 0);
    uint64_t read = 0;
    const int result = communicator.downloadRemainingData(passing.data(), read, false, ask);
    if (read > ask) read = ask;
    if (result != HttpCommunicator::HTTP_MORE_DATA_AVAILABLE) open_ = false;
    if (result == HttpCommunicator::kReadError || result == HttpCommunicator::kReadNotInitialised) {
      if (!job_.forceTerminate_.load() && job_.getState() != PAUSE_REQUESTED_STATE) job_.handCommunicatorError();
      return false;
    }
    if (read > 0) {
      const HttpCommunicator::PassedBytes same = compareWithDisk(at_, passing.data(), static_cast<size_t>(read));
      if (same != HttpCommunicator::PassedBytes::kSame) {
        refusePassedBytes(same);
        if (!job_.forceTerminate_.load()) job_.handCommunicatorError();
        return false;
      }
      at_ += read;
      session->setDownloadThreadActivity(job_.threadIndex_);
      noteProof(false, at_, read);
    }
    if (result == HttpCommunicator::kReadComplete && !unproved_.empty()) {
      // The answer ended before the end of the download.
      job_.reportDroppedConnection(at_, end);
      return false;
    }
  }
  done = true;
  return true;
}

bool SegmentStream::takeAll(bool& done) {
  done = false;
  for (;;) {
    if (job_.segment_ == nullptr && !takeNextSegment()) {
      // Every range is taken; bytes not proved yet are, by reading on to the end.
      if (!unproved_.empty() && !carrier_) return compareToTheEnd(done);
      done = true;
      return true;
    }
    bool segmentDone = false;
    if (!job_.downloadAllPendingBytesForOneSegment(segmentDone)) return false;
    // Paused, stopped or parked: the next run goes on with this segment.
    if (!segmentDone) return true;
    if (job_.isStopping() || job_.getState() != RUNNING_STATE) return true;
  }
}
