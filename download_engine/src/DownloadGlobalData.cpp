#include "download_engine/DownloadGlobalData.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "PartialFileChecks.h"
#include "RIRLog.h"
#include "download_engine/AnswerProof.h"
#include "download_engine/DownloadJob.h"
#include "download_engine/FileSerializerJob.h"
#include "download_engine/HttpCommunicator.h"
#include "download_engine/RIRClock.h"

using partial_file::IsOwnRegularFile;
using partial_file::PathExists;

namespace {

uint64_t NumberOf(const std::map<std::string, std::string>& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end()) return 0;
  uint64_t value = 0;
  return rirUtilities::getInt64FromString(it->second.c_str(), static_cast<uint32_t>(it->second.size()), value) ? value
                                                                                                             : 0;
}

std::string TextOf(const std::map<std::string, std::string>& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

std::string Decimal(uint64_t value) {
  std::string text;
  rirUtilities::getStringFromInt64(value, text);
  return text;
}

// The Last-Modified date as the state file keeps it: a date with a control character or a
// character of the state file's own markup is not kept (empty), so it never changes the file's
// structure; a download without an entity tag and without a kept date is not resumed.
std::string StoredLastModified(const std::string& date) {
  for (const char c : date) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '<' || c == '>' || c == '@' || c == '{' || c == '|' || c == '}') return {};
  }
  return date;
}

}  // namespace

DownloadGlobalData::DownloadGlobalData() {
  jobs_.setIdleWorkSource(JOB_TYPE_DOWNLOAD, [this] { return shareTailWork(); });
}

DownloadGlobalData::~DownloadGlobalData() { closeDownloadGlobalData(); }

bool DownloadGlobalData::initialize(const RIRInputStruct& input) {
  if (!preference_.init(input)) {
    setZEZErrorState(RIR_ERROR_INVALID_INPUT, "Input parameter structure contains invalid values as preference", 0,
                     true);
    RIR_WARN("failed to init the pref of ZEZ");
    return false;
  }
  ErrorStruct error;
  if (!sessions_.init(&preference_, error)) {
    setLastError(error);
    RIR_WARN("failed to init the http session");
    return false;
  }
  initialised_.store(true);
  return true;
}

bool DownloadGlobalData::reopenConnection() { return sessions_.openHTTPConnection(); }

std::string DownloadGlobalData::temporaryFilePath() const {
  return preference_.targetFolderPath + preference_.temporaryFileName;
}
std::string DownloadGlobalData::stateFilePath() const { return temporaryFilePath() + kStateFileSuffix; }
std::string DownloadGlobalData::finalFilePath() const {
  return preference_.targetFolderPath + preference_.targetFileName;
}
bool DownloadGlobalData::keepsStateFile() const {
  return preference_.resumeEnabled && !preference_.isSingleStreamFileDownload;
}

uint64_t DownloadGlobalData::maxBuffers() const { return preference_.threadCount + kBuffersWaitingForWriter; }

uint64_t DownloadGlobalData::maxPieces() const {
  return preference_.threadCount + PieceBufferPool::kPiecesWaitingForWriter;
}

std::string DownloadGlobalData::getResponseHeader(const std::string& name) const {
  std::lock_guard<std::mutex> lock(headerLock_);
  auto it = responseHeaders_.find(name);
  return it == responseHeaders_.end() ? std::string() : it->second;
}

void DownloadGlobalData::setResponseHeader(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(headerLock_);
  responseHeaders_[name] = value;
}

// ---- Errors ----

void DownloadGlobalData::setZEZErrorState(int32_t type, const std::string& message, uint64_t code, bool resumable) {
  std::lock_guard<std::mutex> lock(errorLock_);
  lastError_.errorType = type;
  lastError_.message = message;
  lastError_.extendedErrorCode = code;
  lastError_.isResumable = resumable;
}

void DownloadGlobalData::setLastError(const ErrorStruct& error) {
  std::lock_guard<std::mutex> lock(errorLock_);
  lastError_ = error;
}

void DownloadGlobalData::getLastError(ErrorStruct& out) const {
  std::lock_guard<std::mutex> lock(errorLock_);
  out = lastError_;
}

void DownloadGlobalData::takeHandlerError(RIRErrorHandler& handler) {
  ErrorStruct error;
  handler.getLastErrorPacket(error);
  setLastError(error);
}

void DownloadGlobalData::addErrorPacket(const InternalErrorPacket& packet) {
  std::lock_guard<std::mutex> lock(sessionLock_);
  pendingErrors_[packet.type].push_back(PendingError{packet, progressReports_});
}

ErrorAction DownloadGlobalData::handleNextError(ErrorStruct& out, int32_t& type) {
  std::lock_guard<std::mutex> lock(sessionLock_);
  if (pendingErrors_.empty()) return ERROR_ACTION_NONE;
  auto it = pendingErrors_.begin();
  ErrorAction action = ERROR_ACTION_NONE;
  for (const PendingError& pending : it->second) {
    const InternalErrorPacket& packet = pending.packet;
    // Progress forgives the intermittent failures before it (resetIntermitentErrors), also those
    // that waited here for the manager meanwhile: only failures with no progress between them add
    // up to a pause, however many of them one look of the manager finds (a busy server's 503 to
    // some of the parts while the others bring pieces).
    if (errorHandler_.isIntermittentCategory(packet.type)) {
      if (pending.progressReports != lastIntermittentProgress_) errorHandler_.resetIntermitentErrors();
      lastIntermittentProgress_ = pending.progressReports;
    }
    action = errorHandler_.processErrorPacket(packet);
    errorHandler_.getLastErrorPacket(out);
    if (action == ERROR_ACTION_NONE) continue;
    type = it->first;
    if (action == ERROR_ACTION_PAUSE || action == ERROR_ACTION_FATAL) break;
  }
  pendingErrors_.erase(it);
  return action;
}

void DownloadGlobalData::removeErrorPacketsOfType(int32_t type) {
  std::lock_guard<std::mutex> lock(sessionLock_);
  pendingErrors_.erase(type);
}

bool DownloadGlobalData::errorPacketPending(int32_t type) {
  std::lock_guard<std::mutex> lock(sessionLock_);
  auto it = pendingErrors_.find(type);
  return it != pendingErrors_.end() && !it->second.empty();
}

size_t DownloadGlobalData::pendingErrorPacketCount() {
  std::lock_guard<std::mutex> lock(sessionLock_);
  size_t count = 0;
  for (const auto& [type, list] : pendingErrors_) count += list.size();
  return count;
}

// ---- Callbacks ----

bool DownloadGlobalData::addRIRIntercept(IRirIntercept::InterceptType type, IRirIntercept* intercept) {
  if (intercept == nullptr) {
    setZEZErrorState(RIR_ERROR_INVALID_INPUT, "target object is null", 0, true);
    RIR_WARN("DownloadGlobalData::addRIRIntercept : invalid param. intercept is null");
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(callbackLock_);
  intercepts_[type].push_back(intercept);
  if (type == IRirIntercept::INTERCEPT_VALIDATE_SEGMENT || type == IRirIntercept::INTERCEPT_SEGMENT_WRITTEN)
    clientReadsSegments_.store(true);
  return true;
}

int32_t DownloadGlobalData::callIntercepts(IRirIntercept::InterceptType type, const void* data, unsigned int size) {
  std::lock_guard<std::recursive_mutex> lock(callbackLock_);
  int32_t result = 0;
  auto it = intercepts_.find(type);
  if (it == intercepts_.end()) return result;
  for (IRirIntercept* intercept : it->second) {
    result = intercept->execute(type, data, size);
    if (result == RIR_INTERCEPT_STOP) break;
  }
  return result;
}

// ---- Jobs ----

bool DownloadGlobalData::createAndAddDownloadingJob(DataSegment* segment, uint32_t jobIndex, uint64_t bytesDone,
                                                    bool atFront) {
  if (segment == nullptr) {
    RIR_TRACE("JobPoolContainer::createAndAddDownloadingJob : invalid param");
    return false;
  }
  auto* job = new (std::nothrow) DownloadJob(jobIndex);
  if (job == nullptr) return false;
  // Once the download goes as one stream, a segment fetched again (its check failed) goes by a
  // stream of its own: the server no longer honours ranges.
  const bool initialised = refusals_.inOneStream()
                               ? job->initializeStream(this, std::vector<uint64_t>{segment->index})
                               : job->initialize(this, segment, bytesDone);
  if (!initialised) {
    delete job;
    return false;
  }
  const bool queued =
      atFront ? jobs_.enqueueJobAtFront(job, JOB_TYPE_DOWNLOAD) : jobs_.enqueueJob(job, JOB_TYPE_DOWNLOAD);
  if (!queued) delete job;
  return queued;
}

bool DownloadGlobalData::createAndAddSerializationJob(DataSegment* segment, uint32_t jobIndex,
                                                      uint64_t offsetInSegment, uint64_t length,
                                                      uint64_t fileOffset, bool lastPiece) {
  PieceBuffer none;
  return createAndAddSerializationJob(segment, jobIndex, offsetInSegment, length, fileOffset, lastPiece, none);
}

bool DownloadGlobalData::createAndAddSerializationJob(DataSegment* segment, uint32_t jobIndex,
                                                      uint64_t offsetInSegment, uint64_t length,
                                                      uint64_t fileOffset, bool lastPiece, PieceBuffer& piece) {
  if (segment == nullptr) {
    RIR_TRACE("JobPoolContainer::createAndAddSerializationJob : invalid param");
    return false;
  }
  if (length > UINT32_MAX || offsetInSegment > UINT32_MAX) return false;
  if (piece && length > PieceBufferPool::kPieceBytes) return false;
  auto* job = new (std::nothrow) FileSerializerJob(jobIndex);
  if (job == nullptr) return false;
  if (!job->initialize(this, segment, fileOffset, static_cast<uint32_t>(length),
                       static_cast<uint32_t>(offsetInSegment), lastPiece)) {
    delete job;
    return false;
  }
  if (piece) job->setPiece(std::move(piece));
  // The writer is woken for the last piece of a segment, which the end of the download may wait for;
  // the pieces before it are taken up in the writer's next look, several at a time.
  if (!jobs_.enqueueJob(job, JOB_TYPE_SERIALIZATION, lastPiece)) {
    piece = job->takePiece();
    delete job;
    return false;
  }
  return true;
}

void DownloadGlobalData::offerForSplit(DownloadJob* job) {
  std::lock_guard<std::mutex> lock(splitLock_);
  splittable_.push_back(job);
}

void DownloadGlobalData::withdrawFromSplit(DownloadJob* job) {
  std::lock_guard<std::mutex> lock(splitLock_);
  splittable_.erase(std::remove(splittable_.begin(), splittable_.end(), job), splittable_.end());
}

bool DownloadGlobalData::shareTailWork() {
  // A server that refused a part may refuse the split-off one too, at the cost of what is on its
  // way: no split there.
  if (preference_.isSingleStreamFileDownload || refusals_.inOneStream() || refusals_.partsRefused() ||
      jobs_.getJobsCount(JOB_TYPE_DOWNLOAD) > 0)
    return false;
  // A listed job stays alive while it is listed: it leaves the list (under this lock) before it ends.
  std::lock_guard<std::mutex> lock(splitLock_);
  DownloadJob* widest = nullptr;
  uint64_t most = 0;
  for (DownloadJob* job : splittable_) {
    const uint64_t left = job->splittableBytes();
    if (left > most) {
      most = left;
      widest = job;
    }
  }
  return widest != nullptr && widest->splitOffUpperPart();
}

// ---- What a request costs on the link ----

void DownloadGlobalData::noteAnswerTiming(uint64_t waitMicros, uint64_t bodyMicros, uint64_t bodyBytes) {
  // A body too short to time says nothing of the rate.
  if (bodyBytes < DownloadJob::kHandOverBytes) return;
  answerWaitMicros_.store(std::max<uint64_t>(waitMicros, 1));
  // A body that came within a millisecond came faster than can be told.
  bodyBytesPerSecond_.store(bodyMicros < 1000 ? UINT64_MAX : bodyBytes * 1000000 / bodyMicros);
}

uint64_t DownloadGlobalData::tailRequestBytes(uint64_t floor) const {
  const uint64_t wait = answerWaitMicros_.load(), rate = bodyBytesPerSecond_.load();
  if (wait == 0 || rate == 0) return firstAnswerWaitMicros_.load() >= slowLinkWaitMicros.load() ? UINT64_MAX : floor;
  if (rate == UINT64_MAX) return UINT64_MAX;
  const long double bytes = static_cast<long double>(rate) * static_cast<long double>(wait) / 1e6L *
                            static_cast<long double>(kTailRequestRoundTrips);
  return bytes >= static_cast<long double>(UINT64_MAX / 2) ? UINT64_MAX
                                                            : std::max<uint64_t>(floor, static_cast<uint64_t>(bytes));
}

uint64_t DownloadGlobalData::runRequestBytes() const {
  if (firstAnswerWaitMicros_.load() < slowLinkWaitMicros.load()) return 0;
  const uint64_t wait = answerWaitMicros_.load(), rate = bodyBytesPerSecond_.load();
  if (wait == 0 || rate == 0) return 0;
  // What the link brings in kRunRoundTrips waits, but no more than a share of the segments still to
  // be written among the connections open to the server from the start (the first request's and the
  // early requests'), or among the threads: one connection alone may carry less than the link (a
  // window per connection, a server's cap per connection), and the connections ready now need not
  // leave segments to threads that would open new ones.
  const int64_t pending = pendingSegmentCount.load();
  const uint64_t early = earlyRequestsKept.load();
  const uint64_t sharers = early > 0 ? 1 + early : std::max<uint64_t>(preference_.threadCount, 1);
  const long double share = static_cast<long double>(pending > 0 ? pending : 0) *
                            static_cast<long double>(preference_.segmentSize) / static_cast<long double>(sharers);
  const long double reach = rate == UINT64_MAX ? share
                                               : static_cast<long double>(rate) * static_cast<long double>(wait) /
                                                     1e6L * static_cast<long double>(kRunRoundTrips);
  const long double bytes = std::min(reach, share);
  return bytes >= static_cast<long double>(UINT64_MAX / 2) ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

bool DownloadGlobalData::beginSegment(uint64_t index) {
  std::lock_guard<std::mutex> lock(claimsLock_);
  if (index >= claims_.size()) claims_.resize(index + 1, kUntouched);
  if (claims_[index] == kInARun) return false;
  claims_[index] = kBegun;
  return true;
}

bool DownloadGlobalData::untouched(uint64_t index) {
  std::lock_guard<std::mutex> lock(claimsLock_);
  return index >= claims_.size() || claims_[index] == kUntouched;
}

bool DownloadGlobalData::claimForRun(uint64_t index) {
  std::lock_guard<std::mutex> lock(claimsLock_);
  if (index >= claims_.size()) claims_.resize(index + 1, kUntouched);
  if (claims_[index] != kUntouched) return false;
  claims_[index] = kInARun;
  return true;
}

void DownloadGlobalData::claimForEarlyRequest(uint64_t first, uint64_t last) {
  std::lock_guard<std::mutex> lock(claimsLock_);
  if (last >= claims_.size()) claims_.resize(last + 1, kUntouched);
  claims_[first] = kBegun;
  for (uint64_t index = first + 1; index <= last; ++index) claims_[index] = kInARun;
}

// ---- A server that stops honouring byte ranges ----

uint32_t DownloadGlobalData::rangeRefusalsBeforeOneStream() const {
  // A round is one part per thread that has a part to ask for: no more threads than segments
  // still to be written.
  const int64_t pending = pendingSegmentCount.load();
  const uint64_t parts = pending > 0 ? static_cast<uint64_t>(pending) : 0;
  const uint64_t round = std::min<uint64_t>({preference_.threadCount, parts, UINT32_MAX});
  return static_cast<uint32_t>(std::max<uint64_t>(round, kMinRangeRefusalsBeforeOneStream));
}


void DownloadGlobalData::noteWholeFileRefused(HttpCommunicator& refusing) {
  if (refusing.holdsRefusedWholeFile()) {
    auto kept = std::make_unique<HttpCommunicator>(&sessions_, &preference_);
    kept->init(&sessions_, &preference_);
    kept->takeOpenAnswer(refusing);
    if (refusals_.keepWholeFile(std::move(kept)))
      RIR_INFO("the whole-file answer is kept for the rest of the download");
  }
  refusals_.noteWholeFileRefused();
}

bool DownloadGlobalData::takeKeptWholeFile(HttpCommunicator& into, uint64_t firstByte, uint64_t lastByte) {
  std::unique_ptr<HttpCommunicator> kept = refusals_.takeKeptWholeFile();
  return kept && into.takeRefusedWholeFile(*kept, firstByte, lastByte);
}

bool DownloadGlobalData::startOneStream() {
  // A carrier was ended with its job (the threads are paused); what was handed to it is in the
  // segments the stream takes.
  refusals_.prepareOneStream();
  dropFirstAnswer();
  std::vector<uint64_t> left;
  for (uint64_t i = 0; i < segmentPool_.slotCount(); ++i)
    if (segmentPool_.segmentAt(i) != nullptr) left.push_back(i);  // a segment written whole is gone
  if (left.empty()) {
    refusals_.dropKeptWholeFile();
    return true;
  }
  auto* job = new (std::nothrow) DownloadJob(static_cast<uint32_t>(left.front()));
  if (job == nullptr) return false;
  // Every job planned so far is done with; the stream's job belongs to the new plan.
  planGeneration.fetch_add(1);
  jobs_.clearQueue(JOB_TYPE_DOWNLOAD);
  // What a buffer held beyond the pieces on disk was on its way. The stream's job takes one buffer
  // at a time, and never waits for room that buffers of later segments hold.
  for (const uint64_t i : left) segmentPool_.segmentAt(i)->resetSegment();
  refusals_.markOneStream();
  if (!job->initializeStream(this, left) || !jobs_.enqueueJobAtFront(job, JOB_TYPE_DOWNLOAD)) {
    delete job;
    return false;
  }
  RIR_INFO("one stream takes the %zu segments not yet written, from segment %llu on", left.size(),
           static_cast<unsigned long long>(left.front()));
  return true;
}

// ---- Thread activity ----

void DownloadGlobalData::createThreadActivities(uint32_t count) {
  activities_.clear();
  for (uint32_t i = 0; i < count; ++i) activities_.push_back(std::make_unique<ThreadActivity>());
}

ThreadActivity* DownloadGlobalData::threadActivity(uint32_t index) {
  return index < activities_.size() ? activities_[index].get() : nullptr;
}

void DownloadGlobalData::setDownloadThreadStartTime(uint32_t index) {
  if (ThreadActivity* a = threadActivity(index)) {
    a->startTime.store(RIRClock::current().nowSeconds());
    a->lastActivityTime.store(0);
    a->isRunning.store(true);
  }
}

void DownloadGlobalData::setDownloadThreadActivity(uint32_t index) {
  if (ThreadActivity* a = threadActivity(index)) a->lastActivityTime.store(RIRClock::current().nowSeconds());
}

void DownloadGlobalData::setDownloadThreadEndTime(uint32_t index) {
  if (ThreadActivity* a = threadActivity(index)) {
    a->endTime.store(RIRClock::current().nowSeconds());
    a->isRunning.store(false);
  }
}

bool DownloadGlobalData::anyDownloadThreadRunning() const {
  for (const auto& activity : activities_)
    if (activity->isRunning.load()) return true;
  return false;
}

void DownloadGlobalData::updateThreadDownloadWork(uint32_t index, uint64_t bytes) {
  if (ThreadActivity* a = threadActivity(index)) a->downloadedBytes.fetch_add(bytes);
  if (!singleStreamRequested.load()) {
    std::lock_guard<std::mutex> lock(sessionLock_);
    errorHandler_.resetIntermitentErrors();
    ++progressReports_;
  }
}

void DownloadGlobalData::resetProgressIfSingleStream() {
  if (preference_.isSingleStreamFileDownload) bytesWritten.store(0);
}

// ---- Preparing a download ----

bool DownloadGlobalData::freshWholeFile() {
  return !preference_.singleStream && preference_.headCallRelativePath.empty() && preference_.startAddress == 0 &&
         preference_.bytesToDownload == 0 && !PathExists(temporaryFilePath());
}

bool DownloadGlobalData::askForTheFirstPart() {
  firstAnswerWaitMicros_.store(0);
  sessions_.setFarLink(false);
  FirstRequests::Answer answer;
  if (!firstRequests_.ask(preference_.segmentSize, answer)) return false;
  if (answer.waitMicros > 0) firstAnswerWaitMicros_.store(answer.waitMicros);
  sessions_.setFarLink(answer.waitMicros >= slowLinkWaitMicros.load());
  remoteFileSize.store(answer.size);
  if (answer.etag.empty()) {
    RIR_TRACE("failed to retrieve the ETAG header from the answer to the first part");
    std::lock_guard<std::mutex> lock(sessionLock_);
    errorHandler_.processErrorPacket(answer.missingTag);
    ErrorStruct error;
    errorHandler_.getLastErrorPacket(error);
    setLastError(error);
  }
  setResponseHeader("ETag", answer.etag);
  setResponseHeader("Last-Modified", answer.lastModified);
  const std::string text = "The value of ETAG for the file is " + answer.etag;
  callIntercepts(IRirIntercept::INTERCEPT_ETAG, text.data(), static_cast<unsigned int>(text.size()));
  sizeFetched = true;
  preference_.isSingleStreamFileDownload = false;
  rangesHonoured.store(answer.status == 206);
  RIR_TRACE("the first part told the size %llu; ranges are %s", static_cast<unsigned long long>(answer.size),
            answer.status == 206 ? "honoured" : "not honoured");
  return true;
}

bool DownloadGlobalData::sizeRequestStopped() {
  RIR_INFO("the request for the file's size was stopped: the download is being closed");
  return false;
}

bool DownloadGlobalData::retrieveRemoteFileSize(bool firstPart) {
  if (sizeFetched) return true;
  if (firstPart && askForTheFirstPart()) return true;
  if (sessions_.requestsStopped()) return sizeRequestStopped();
  RIRClock& clock = RIRClock::current();
  RIRErrorHandler localHandler;
  HttpCommunicator communicator(&sessions_, &preference_);
  if (!communicator.init(&sessions_, &preference_)) {
    localHandler.processErrorPacket(communicator.getCurrentError());
    takeHandlerError(localHandler);
    RIR_ERROR("failed to init the http downloader to get file Size");
    return false;
  }
  const uint64_t start = clock.nowSeconds();
  for (int tries = 1;; ++tries) {
    uint64_t size = 0;
    if (communicator.getRemoteFileSize(size)) {
      remoteFileSize.store(size);
      std::string etag;
      communicator.getResponseHeader("ETag", etag);
      if (etag.empty()) {
        RIR_TRACE("failed to retrieve the ETAG header from the head request");
        std::lock_guard<std::mutex> lock(sessionLock_);
        errorHandler_.processErrorPacket(communicator.getCurrentError());
        ErrorStruct error;
        errorHandler_.getLastErrorPacket(error);
        setLastError(error);
      }
      setResponseHeader("ETag", etag);
      std::string modified;
      communicator.getResponseHeader("Last-Modified", modified);
      setResponseHeader("Last-Modified", modified);
      const std::string text = "The value of ETAG for the file is " + etag;
      callIntercepts(IRirIntercept::INTERCEPT_ETAG, text.data(), static_cast<unsigned int>(text.size()));
      sizeFetched = true;
      if (size == 0) {
        RIR_TRACE("Zero file size obtained from server. Changing to single stream");
        preference_.isSingleStreamFileDownload = true;
      } else {
        // The probe asks, as every ranged request does once the validators are known, only for a part
        // of this version (If-Range): a server with another one answers with the whole file.
        communicator.setExpectedFile(etag, modified, size);
        preference_.isSingleStreamFileDownload = !communicator.checkByteRangeAcceptanceByServer(size, false);
        rangesHonoured.store(!preference_.isSingleStreamFileDownload);
        RIR_TRACE("Inside retrieveRemoteFileSize. checkByteRangeAcceptanceByServer is completed . Setting isSingleStreamFileDownload preference to %d",
                  preference_.isSingleStreamFileDownload ? 1 : 0);
      }
      return true;
    }
    if (sessions_.requestsStopped()) return sizeRequestStopped();
    const InternalErrorPacket error = communicator.getCurrentError();
    ErrorStruct localError;
    const ErrorAction action = localHandler.processErrorPacket(error);
    localHandler.getLastErrorPacket(localError);
    if (action != ERROR_ACTION_RETRY) {
      setLastError(localError);
      break;
    }
    RIR_INFO("some intermittent error while fetching remote file size. Retrying now. Error code is %llu and error type is %d",
             static_cast<unsigned long long>(error.code), error.type);
    clock.sleepMilliseconds(100);
    const uint64_t elapsed = clock.nowSeconds() - start;
    if (tries >= 5 || elapsed > 120) {
      localError.action = ERROR_ACTION_PAUSE;
      setLastError(localError);
      RIR_INFO("Retry Count: %d reached for retriving file size and total time taken in seconds is %llu", tries,
               static_cast<unsigned long long>(elapsed));
      break;
    }
  }
  RIR_TRACE("failed to retrieve the server file Size");
  std::lock_guard<std::mutex> lock(sessionLock_);
  errorHandler_.processErrorPacket(communicator.getCurrentError());
  ErrorStruct error;
  errorHandler_.getLastErrorPacket(error);
  setLastError(error);
  return false;
}

bool DownloadGlobalData::validateFilePartDownloadPreference() {
  const uint64_t s = preference_.startAddress;
  uint64_t b = preference_.bytesToDownload;
  const uint64_t f = remoteFileSize.load();
  RIR_TRACE("Validating preference for startAddress=%llu and bytesToDownload=%llu for fileSize=%llu",
            static_cast<unsigned long long>(s), static_cast<unsigned long long>(b), static_cast<unsigned long long>(f));
  if (s == 0 && b == 0) {
    downloadStartAddress.store(0);
    bytesToDownload.store(f);
    return true;
  }
  if (!preference_.isSingleStreamFileDownload) {
    if (s < f) {
      if (b == 0) b = f - s;
      if (b <= f - s) {
        downloadStartAddress.store(s);
        bytesToDownload.store(b);
        return true;
      }
    }
    setZEZErrorState(RIR_ERROR_INVALID_INPUT, "File Part to be downloaded doesn't falls in the range of File size", 0,
                     true);
    return false;
  }
  if (s == 0 && b == f) {
    downloadStartAddress.store(0);
    bytesToDownload.store(b);
    return true;
  }
  RIR_INFO("File part download is not supported by the server");
  setZEZErrorState(RIR_ERROR_FILE_PART_UNSUPPORTED, "File part download is not supported by the server", 0, true);
  return false;
}

bool DownloadGlobalData::validateQRMDHeaders(const std::map<std::string, std::string>& headers) {
  // Only a strong entity tag names one version of the file byte for byte; a weak one (W/"...") may
  // stay while the bytes change. Without a strong tag the file's Last-Modified date tells its
  // versions apart: the partial file is of the current version only when a date was kept. Either
  // way every validator kept must be the same now (AnswerProof::sameVersion): a date that changed
  // under the same strong tag is another version too.
  const AnswerProof::Version stored{TextOf(headers, "ETAG"), TextOf(headers, "LAST_MODIFIED"), 0};
  const AnswerProof::Version now{getResponseHeader("ETag"), StoredLastModified(getResponseHeader("Last-Modified")), 0};
  const bool named = AnswerProof::isStrongTag(stored.etag) || !stored.lastModified.empty();
  if (!named || !AnswerProof::sameVersion(stored, now) ||
      TextOf(headers, "SERVER_PATH") != RIRPreference::urlForStateFile(preference_.serverFullPath)) {
    RIR_TRACE("Either ETAG value or server URL is changed from the last download. Hence download will resume from start again");
    return false;
  }
  if (NumberOf(headers, "FILE_SIZE") != remoteFileSize.load()) {
    RIR_TRACE("File size has changed. Restarting the download");
    return false;
  }
  if (NumberOf(headers, "SEGMENT_SIZE") != preference_.segmentSize) {
    RIR_TRACE("segment size has changed. Restarting the download");
    return false;
  }
  if (NumberOf(headers, "NO_Of_BYTES_TO_DOWNLOAD") != bytesToDownload.load()) {
    RIR_TRACE("NoOfBytesToDownload has changed. Restarting the download");
    return false;
  }
  if (NumberOf(headers, "DOWNLOAD_START_ADDRESS") != downloadStartAddress.load()) {
    RIR_TRACE("start address of downloading has changed now. Restarting the download");
    return false;
  }
  return true;
}

void DownloadGlobalData::createQRMDHeadersMap(std::map<std::string, std::string>& out) {
  out.clear();
  out["FILE_SIZE"] = Decimal(remoteFileSize.load());
  out["SEGMENT_SIZE"] = Decimal(preference_.segmentSize);
  out["ETAG"] = getResponseHeader("ETag");
  out["LAST_MODIFIED"] = StoredLastModified(getResponseHeader("Last-Modified"));
  // The URL without any user information it may carry.
  out["SERVER_PATH"] = RIRPreference::urlForStateFile(preference_.serverFullPath);
  out["DOWNLOAD_START_ADDRESS"] = Decimal(downloadStartAddress.load());
  out["NO_Of_BYTES_TO_DOWNLOAD"] = Decimal(bytesToDownload.load());
}

bool DownloadGlobalData::openStateFileForResume(uint64_t k) {
  const std::string path = stateFilePath();
  auto discard = [&](const char* message) {
    RIR_WARN("%s", message);
    stateFile_.close();
    int error = 0;
    rirUtilities::deleteFile(path, error);
    return false;
  };
  if (!stateFile_.init(path)) return discard("failed to init qrmd file in write mode.");
  // A file whose header block does not start where k records end was cut or written for another
  // segment count: its records cannot be trusted.
  if (!stateFile_.validateQRMDFile() || !stateFile_.validateLayout(k))
    return discard("qrmd file is not valid. And download should begin from beginning.");
  std::map<std::string, std::string> headers;
  if (!stateFile_.readHeaders(headers)) return discard("Failed to get the headers from the qrmd file.");
  if (!validateQRMDHeaders(headers))
    return discard("Headers are invalid in QRMD file. The download would resume from start now.");
  return true;
}

bool DownloadGlobalData::trimResumedFile() {
  uint64_t size = 0;
  const uint64_t wanted = bytesToDownload.load();
  if (!outputFile_.fileSize(size) || (size != wanted && !outputFile_.setLength(wanted))) {
    RIRErrorHandler handler;
    handler.processErrorPacket(outputFile_.getLastError());
    takeHandlerError(handler);
    outputFile_.closeFile();
    return false;
  }
  if (size < wanted)
    RIR_INFO("the partial file holds %llu of %llu bytes; segments beyond it are downloaded again",
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(wanted));
  resumedFileBytes_ = size;
  return true;
}

bool DownloadGlobalData::writeFreshStateFile(uint64_t k) {
  std::map<std::string, std::string> headers;
  createQRMDHeadersMap(headers);
  if (!stateFile_.writeNewQRMDFile(stateFilePath(), headers, k)) {
    RIR_ERROR("Failed to write the qrmd headers in the file");
    return false;
  }
  return true;
}

void DownloadGlobalData::setFileInUseError() {
  setLastError(ErrorStruct{RIR_ERROR_NAME_TAKEN, EBUSY, "The file is in use by another download", 0, false,
                           ERROR_ACTION_FATAL});
  RIR_ERROR("%s is in use by another download; this one leaves it alone", temporaryFilePath().c_str());
}

bool DownloadGlobalData::takeDownloadLock(const std::string& temporary) {
  releaseDownloadLock();  // a download started again on this handle locks the file anew
  int error = 0;
  const int fd = rirUtilities::openOwnRegularFile(temporary, O_RDONLY, error, preference_.filesToConsoleUser);
  if (fd < 0) {
    ErrorStruct e;
    RIRErrorHandler::getErrorPktFromPlatformErrorCodes(static_cast<uint64_t>(error), e, temporary);
    setLastError(e);
    RIR_ERROR("failed to open %s to lock it (%d)", temporary.c_str(), error);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int lockError = errno;
    ::close(fd);
    if (lockError == EWOULDBLOCK) {
      setFileInUseError();
      return false;
    }
    // A file system without locks: the download goes on as it did before locks were taken.
    RIR_WARN("the partial file %s cannot be locked (%s); it is used unlocked", temporary.c_str(), strerror(lockError));
    return true;
  }
  // The lock is on the file that was opened: another download may have given it its final name (or
  // removed it) between the open and the lock.
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::lstat(temporary.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    ::close(fd);
    setFileInUseError();
    return false;
  }
  // Nobody else's while it is written (another user who may read it could also lock it): a partial
  // file left readable by an earlier version is closed to others too.
  if ((held.st_mode & 077) != 0) ::fchmod(fd, held.st_mode & 0700);
  downloadLock_.store(fd);
  return true;
}

void DownloadGlobalData::releaseDownloadLock() {
  const int fd = downloadLock_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool DownloadGlobalData::finalNameIsTaken() {
  if (!PathExists(finalFilePath())) return false;
  const bool gunzip = preference_.singleStream && preference_.acceptGzip;
  setLastError(ErrorStruct{RIR_ERROR_NAME_TAKEN, 0,
                           gunzip ? "Failed to unzip the file as there is already another file with that name present"
                                  : "Failed to rename the file as there is already another file with that name present",
                           0, true, ERROR_ACTION_PAUSE});
  RIR_ERROR("%s exists already; nothing is downloaded", finalFilePath().c_str());
  return true;
}

bool DownloadGlobalData::initializeFileDownload() {
  if (!initialised_.load()) {
    RIR_WARN("DownloadGlobalData::initializeFileDownload : not initialized");
    return false;
  }
  // The final name is looked at before any byte is fetched: a taken name would only be found once
  // the whole file was downloaded.
  if (finalNameIsTaken()) return false;
  refusals_.reset();
  {
    std::lock_guard<std::mutex> lock(claimsLock_);
    claims_.clear();
  }
  openingJobsOver_.store(0);
  earlyRequestsKept.store(0);
  fileChangedOnServer.store(false);
  oneStreamWanted.store(false);
  answerWaitMicros_.store(0);
  bodyBytesPerSecond_.store(0);
  firstRequests_.reset();
  wholeBodyNoted_.store(false);
  wholeBodyBytes_.store(0);
  RIRClock& clock = RIRClock::current();
  if (preference_.singleStream) {
    singleStreamRequested.store(true);
    remoteFileSize.store(0);
    preference_.isSingleStreamFileDownload = true;
    setResponseHeader("ETag", "");
    if (preference_.acceptGzip) {
      preference_.addCustomHTTPHeader("Accept-Encoding", "gzip");
      RIR_INFO("Preference: Preference is set for adding compression header");
    }
    RIR_INFO("Preference: Client has set the preference for single stream download");
  } else {
    // A fresh download of the whole file asks for its first part at once (unless a size query
    // did); a resumed one (whose partial file is there) and a part of the file ask for the size
    // first.
    const bool firstPart = freshWholeFile();
    if (!firstPart) dropFirstAnswer();
    if (!retrieveRemoteFileSize(firstPart)) return false;
  }
  if (preference_.noRetryOnSpecificHttpErrors) {
    preference_.effectiveNoRetryOnSpecificHttpErrors = true;
    RIR_INFO("Preference: Client has set the preference for No Retrial on Specific HTTP Errors");
  }
  if (preference_.maxRetryAfterSeconds != 0 && preference_.maxRetryAfterSeconds != 60) {
    preference_.effectiveMaxRetryAfterSeconds = preference_.maxRetryAfterSeconds;
    RIR_INFO("Preference: Client has set the preference for Max Retrial Value for Retry-After header handling. Val = %lu",
             static_cast<unsigned long>(preference_.maxRetryAfterSeconds));
  }
  if (!validateFilePartDownloadPreference()) return false;

  const std::string temporary = temporaryFilePath();
  const std::string statePath = stateFilePath();
  const uint64_t k = bytesToDownload.load() / preference_.segmentSize;
  folderCreated = false;
  outputFile_.setFilesToConsoleUser(preference_.filesToConsoleUser);
  stateFile_.setFilesToConsoleUser(preference_.filesToConsoleUser);
  // A download that does not start leaves the partial file to whichever download comes next.
  struct UnlockUnlessStarted {
    DownloadGlobalData* self;
    bool started = false;
    ~UnlockUnlessStarted() {
      if (!started) self->releaseDownloadLock();
    }
  } unlockUnlessStarted{this};

  // Whatever is at the partial file's name must be a file of this download: a link or a foreign
  // file there is never opened, written or removed.
  const bool temporaryExists = PathExists(temporary);
  if (temporaryExists && !IsOwnRegularFile(temporary, preference_.filesToConsoleUser)) {
    ErrorStruct e;
    RIRErrorHandler::getErrorPktFromPlatformErrorCodes(EACCES, e, temporary);
    setLastError(e);
    RIR_ERROR("%s is not a regular file of this user; the download does not use it", temporary.c_str());
    return false;
  }
  // The partial file (and with it the state file) belongs to one download at a time: it is locked
  // before the state file is read, kept or removed.
  if (temporaryExists && !takeDownloadLock(temporary)) return false;

  bool resume = false;
  resumedFileBytes_ = 0;
  if (preference_.resumeEnabled && !preference_.isSingleStreamFileDownload && PathExists(statePath) &&
      temporaryExists) {
    resume = openStateFileForResume(k);
  }
  preference_.isFreshDownload = !resume;
  firstRequests_.keepForPlan(resume, preference_.isSingleStreamFileDownload, downloadStartAddress.load() == 0,
                              preference_.segmentSize, bytesToDownload.load());

  if (!resume) {
    stateFile_.close();
    // The partial file is given the download's length without its blocks being taken, so a full
    // volume would show only once the writes fail; a download that cannot fit is refused before
    // the file, its segments or its jobs are made.
    // Only a volume known to be too small refuses it: a free space that cannot be read leaves the
    // writes to tell.
    const uint64_t needed = bytesToDownload.load();
    uint64_t freeBytes = 0;
    if (needed > 0 && rirUtilities::utilGetFreeSpace(temporary, freeBytes) && needed >= freeBytes) {
      ErrorStruct e;
      RIRErrorHandler::getErrorPktFromPlatformErrorCodes(kRIRCodeDiskFull, e, temporary);
      setLastError(e);
      RIR_ERROR("not enough space on the disk for the %llu bytes of %s", static_cast<unsigned long long>(needed),
                temporary.c_str());
      return false;
    }
    const std::string folder = preference_.targetFolderPath;
    if (!folder.empty() && !rirUtilities::isDirectoryPresent(folder)) {
      int error = 0;
      if (!rirUtilities::createDirectory(folder, error)) {
        ErrorStruct e;
        RIRErrorHandler::getErrorPktFromPlatformErrorCodes(static_cast<uint64_t>(error), e, folder);
        setLastError(e);
        RIR_ERROR("failed to create a dir - %s on local disk.", folder.c_str());
        return false;
      }
      folderCreated = true;
    }
    fileCreated = false;
    if (!temporaryExists) {
      static const uint64_t kWaitBefore[kCreateFileTries] = {0, 500, 1000};
      int error = 0;
      bool created = false;
      for (int attempt = 0; attempt < kCreateFileTries && !created; ++attempt) {
        if (kWaitBefore[attempt]) clock.sleepMilliseconds(kWaitBefore[attempt]);
        created = rirUtilities::createFile(temporary, error, preference_.filesToConsoleUser);
        if (!created) RIR_WARN("Failed to create a file on local disk at %s. Try count: %d.", temporary.c_str(), attempt + 1);
      }
      if (!created) {
        ErrorStruct e;
        RIRErrorHandler::getErrorPktFromPlatformErrorCodes(static_cast<uint64_t>(error), e, temporary);
        setLastError(e);
        RIR_ERROR("failed to create a file on local disk at %s.", temporary.c_str());
        return false;
      }
      fileCreated = true;
      if (!takeDownloadLock(temporary)) return false;
    }
    int error = 0;
    bool extended = false;
    for (int attempt = 1; attempt <= kExtendFileTries && !extended; ++attempt) {
      extended =
          rirUtilities::extendFileSize(temporary, error, bytesToDownload.load(), preference_.filesToConsoleUser);
      if (!extended) clock.sleepMilliseconds(500ull * static_cast<uint64_t>(attempt));
    }
    if (!extended) {
      ErrorStruct e;
      RIRErrorHandler::getErrorPktFromPlatformErrorCodes(static_cast<uint64_t>(error), e, temporary);
      setLastError(e);
      int ignored = 0;
      rirUtilities::deleteFile(temporary, ignored);
      RIR_ERROR("failed to extend the file size of %s upto %llu.", temporary.c_str(),
                static_cast<unsigned long long>(bytesToDownload.load()));
      return false;
    }
    if (!preference_.isSingleStreamFileDownload && preference_.resumeEnabled) {
      // A state file that cannot be written costs only the resumability.
      int ignored = 0;
      rirUtilities::deleteFile(statePath, ignored);
      if (!writeFreshStateFile(k)) RIR_ERROR("failed to create a file (%s) on local disk.", statePath.c_str());
    }
  }

  if (!outputFile_.init(temporary)) {
    RIRErrorHandler handler;
    handler.processErrorPacket(outputFile_.getLastError());
    takeHandlerError(handler);
    RIR_TRACE("failed to init the file handle for the output file");
    return false;
  }
  // What is written is the file that is locked.
  const int lockFd = downloadLock_.load();
  struct stat held;
  if (lockFd >= 0 &&
      (::fstat(lockFd, &held) != 0 || static_cast<uint64_t>(held.st_dev) != outputFile_.openedDevice() ||
       static_cast<uint64_t>(held.st_ino) != outputFile_.openedInode())) {
    outputFile_.closeFile();
    setFileInUseError();
    return false;
  }
  if (resume && !trimResumedFile()) return false;
  unlockUnlessStarted.started = true;
  bytesWritten.store(0);
  progressState.store(3);
  std::lock_guard<std::mutex> lock(sessionLock_);
  errorHandler_.resetErrorStates();
  return true;
}

bool DownloadGlobalData::closeDownloadGlobalData(bool keepDownloadLock) {
  dropFirstAnswer();
  refusals_.dropKeptWholeFile();
  outputFile_.closeFile();
  stateFile_.close();
  if (!keepDownloadLock) releaseDownloadLock();
  jobs_.clearAllQueues();
  segmentPool_.freeAllAvailableSegment();
  initialised_.store(false);
  return true;
}
