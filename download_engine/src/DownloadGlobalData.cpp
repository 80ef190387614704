#include "download_engine/DownloadGlobalData.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "RIRLog.h"
#include "download_engine/AnswerProof.h"
#include "download_engine/DownloadJob.h"
#include "download_engine/FileSerializerJob.h"
#include "download_engine/HttpCommunicator.h"
#include "download_engine/RIRClock.h"
#include "platform/FileWrites.h"

namespace {

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A partial file may be used only when it is a regular file of this user (or of the console user
// the download's files go to) with a single name (no link planted at its name, no second name
// elsewhere).
bool IsOwnRegularFile(const std::string& path, bool toConsoleUser) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         rirUtilities::isDownloadOwner(st.st_uid, toConsoleUser) && st.st_nlink == 1;
}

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

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = kivo::platform::WriteToFile(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;  // nothing written and no error: the volume takes no more
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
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
  const bool initialised = oneStream_.load()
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
  if (preference_.isSingleStreamFileDownload || oneStream_.load() || partsRefused_.load() ||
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

// ---- A server that stops honouring byte ranges ----

uint32_t DownloadGlobalData::rangeRefusalsBeforeOneStream() const {
  // A round is one part per thread that has a part to ask for: no more threads than segments
  // still to be written.
  const int64_t pending = pendingSegmentCount.load();
  const uint64_t parts = pending > 0 ? static_cast<uint64_t>(pending) : 0;
  const uint64_t round = std::min<uint64_t>({preference_.threadCount, parts, UINT32_MAX});
  return static_cast<uint32_t>(std::max<uint64_t>(round, kMinRangeRefusalsBeforeOneStream));
}

void DownloadGlobalData::noteRangeRefused() {
  partsRefused_.store(true);
  const uint32_t inARow = rangeRefusalsInARow_.fetch_add(1) + 1;
  if (inARow < rangeRefusalsBeforeOneStream() || oneStream_.load()) return;
  {
    // An open carrier is the stream already: it takes the rest.
    std::lock_guard<std::mutex> lock(carrierLock_);
    if (carrierOpen_) {
      if (!carrierTakesAll_.exchange(true))
        RIR_INFO("%u parts in a row were answered with the whole file: the rest goes to the whole-file answer "
                 "from the first byte",
                 inARow);
      return;
    }
  }
  if (oneStreamWanted.exchange(true)) return;
  RIR_INFO("%u parts in a row were answered with the whole file and no new piece arrived: the server no longer "
           "honours byte ranges, and the rest of the file comes as one stream",
           inARow);
  managerWake.signal();
}

bool DownloadGlobalData::openCarrier(uint64_t position) {
  std::lock_guard<std::mutex> lock(carrierLock_);
  if (carrierOpen_ || oneStream_.load()) return false;
  carrierOpen_ = true;
  carrierOpened_.store(true);
  carrierAt_ = position;
  handedToCarrier_.clear();
  carrierTakesAll_.store(false);
  return true;
}

void DownloadGlobalData::carrierTakesEverything() {
  std::lock_guard<std::mutex> lock(carrierLock_);
  if (carrierOpen_ && !carrierTakesAll_.exchange(true))
    RIR_INFO("the first part was answered with the whole file before any other was asked for: the rest goes to "
             "that answer");
}

bool DownloadGlobalData::handToCarrier(uint64_t index, uint64_t start) {
  {
    std::lock_guard<std::mutex> lock(carrierLock_);
    if (!carrierOpen_ || start <= carrierAt_) return false;
    handedToCarrier_[start] = index;
  }
  carrierWake.signal();
  return true;
}

bool DownloadGlobalData::takeCarried(uint64_t start, uint64_t& index) {
  std::lock_guard<std::mutex> lock(carrierLock_);
  auto it = handedToCarrier_.find(start);
  if (!carrierOpen_ || it == handedToCarrier_.end()) return false;
  index = it->second;
  handedToCarrier_.erase(it);
  carrierAt_ = start;
  return true;
}

std::vector<uint64_t> DownloadGlobalData::closeCarrier() {
  std::vector<uint64_t> left;
  bool tookAll = false;
  {
    std::lock_guard<std::mutex> lock(carrierLock_);
    for (const auto& [start, index] : handedToCarrier_) left.push_back(index);
    handedToCarrier_.clear();
    carrierOpen_ = false;
    tookAll = carrierTakesAll_.exchange(false);
  }
  // Jobs wait for the manager, which moves what is left to one stream.
  if (tookAll && !oneStream_.load() && !oneStreamWanted.exchange(true)) managerWake.signal();
  return left;
}

bool DownloadGlobalData::startOneStream() {
  // A carrier was ended with its job (the threads are paused); what was handed to it is in the
  // segments the stream takes.
  closeCarrier();
  dropFirstAnswer();
  rangeRefusalsInARow_.store(0);
  oneStreamWanted.store(false);
  std::vector<uint64_t> left;
  for (uint64_t i = 0; i < segmentPool_.slotCount(); ++i)
    if (segmentPool_.segmentAt(i) != nullptr) left.push_back(i);  // a segment written whole is gone
  if (left.empty()) return true;
  auto* job = new (std::nothrow) DownloadJob(static_cast<uint32_t>(left.front()));
  if (job == nullptr) return false;
  // Every job planned so far is done with; the stream's job belongs to the new plan.
  planGeneration.fetch_add(1);
  jobs_.clearQueue(JOB_TYPE_DOWNLOAD);
  // What a buffer held beyond the pieces on disk was on its way. The stream's job takes one buffer
  // at a time, and never waits for room that buffers of later segments hold.
  for (const uint64_t i : left) segmentPool_.segmentAt(i)->resetSegment();
  oneStream_.store(true);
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
  auto communicator = std::make_unique<HttpCommunicator>(&sessions_, &preference_);
  // The first segment whole: on a slow link a file of one segment then costs this one request
  // (asking less, for idle threads to share the rest, costs a round trip more than it saves).
  const uint64_t asked = preference_.segmentSize;
  if (asked == 0 || !communicator->init(&sessions_, &preference_)) return false;
  communicator->setReadSliceMilliseconds(readSliceMilliseconds.load());
  firstAnswerWaitMicros_.store(0);
  if (!communicator->initFirstRequest(asked - 1)) return false;
  // Waited for as long as the other threads wait for the first answer before they ask. An answer
  // not here when a near server's would be is a far server's: the next segments' requests leave
  // meanwhile (kEarlyRequests), and are moved on while the first answer is awaited.
  const uint64_t longest = firstAnswerWaitMilliseconds.load();
  const uint64_t far = earlyRequestWaitMicros.load() / 1000;
  const bool early = preference_.threadCount > 1 && !preference_.overlappedExtraction && far < longest;
  std::map<uint64_t, EarlyRequest> sent;
  int32_t status = communicator->waitForAnswerHeaders(early ? far : longest);
  if (early && status == HttpCommunicator::kAnswerNotYet) {
    sendEarlyRequests(asked, sent);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(longest - far);
    while (status == HttpCommunicator::kAnswerNotYet && !sessions_.requestsStopped()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      status = communicator->waitForAnswerHeaders(
          static_cast<uint64_t>(std::min<int64_t>(left, kEarlyRequestSliceMilliseconds)));
      for (auto& [start, request] : sent) request.communicator->advanceEarlyRequest();
    }
  }
  // They are kept for the segments' jobs while the answer is a part or not here yet; any other
  // answer leaves the segments to requests made once it is known.
  if (!sent.empty() && (status == 206 || status == HttpCommunicator::kAnswerNotYet)) {
    std::lock_guard<std::mutex> lock(firstRequestLock_);
    earlyRequests_.swap(sent);
  }
  if (status == HttpCommunicator::kAnswerNotYet) {
    // A server that holds the answer: the size is asked for with HEAD, and the request stays open
    // as the first segment's own (its answer is judged then, as that job's request would be).
    RIR_INFO("no answer to the first part yet; asking for the size with HEAD");
    std::lock_guard<std::mutex> lock(firstRequestLock_);
    firstRequest_ = std::move(communicator);
    firstRequestKind_ = kFirstRequestPending;
    firstRequestEnd_ = asked;
    return false;
  }
  uint64_t size = 0, first = 0, last = 0;
  if (status == 206) {
    // The part from the first byte (checked against the request as every part is): ranges are
    // honoured, and the total is the file's size.
    if (!communicator->answeredPart(first, last, size) || first != 0 || size == 0 || last >= size ||
        last >= asked)
      return false;
  } else if (status == 200 && communicator->tookWholeFile()) {
    // The whole file, of the length it names: the server does not honour ranges. The first
    // segment's job keeps this one answer for every segment (DownloadJob::becomeCarrier), as it
    // keeps a whole-file answer to its own first request: one stream, each byte asked for once.
    std::string length;
    communicator->getResponseHeader("Content-Length", length);
    size = std::strtoull(length.c_str(), nullptr, 10);
  } else {
    // Anything else (an error, an empty file, an answer without a length, a proxy's challenge, a
    // part that is not the one asked for) goes the way of a HEAD request.
    RIR_INFO("the answer to the first part (status %d) does not tell the file's size; asking with HEAD", status);
    return false;
  }
  if (size == 0) return false;
  uint64_t wait = 0;
  if (communicator->answerWait(wait)) firstAnswerWaitMicros_.store(std::max<uint64_t>(wait, 1));
  std::string etag, modified;
  communicator->getResponseHeader("ETag", etag);
  communicator->getResponseHeader("Last-Modified", modified);
  remoteFileSize.store(size);
  if (etag.empty()) {
    RIR_TRACE("failed to retrieve the ETAG header from the answer to the first part");
    std::lock_guard<std::mutex> lock(sessionLock_);
    errorHandler_.processErrorPacket(communicator->getCurrentError());
    ErrorStruct error;
    errorHandler_.getLastErrorPacket(error);
    setLastError(error);
  }
  setResponseHeader("ETag", etag);
  setResponseHeader("Last-Modified", modified);
  const std::string text = "The value of ETAG for the file is " + etag;
  callIntercepts(IRirIntercept::INTERCEPT_ETAG, text.data(), static_cast<unsigned int>(text.size()));
  sizeFetched = true;
  preference_.isSingleStreamFileDownload = false;
  rangesHonoured.store(status == 206);
  RIR_TRACE("the first part told the size %llu; ranges are %s", static_cast<unsigned long long>(size),
            status == 206 ? "honoured" : "not honoured");
  std::lock_guard<std::mutex> lock(firstRequestLock_);
  firstRequest_ = std::move(communicator);
  firstRequestKind_ = status == 206 ? kFirstRequestPart : kFirstRequestWhole;
  firstRequestEnd_ = status == 206 ? last + 1 : size;
  return true;
}

bool DownloadGlobalData::takeFirstAnswer(HttpCommunicator& into, bool whole, uint64_t start, uint64_t limit,
                                         uint64_t& answeredEnd) {
  std::unique_ptr<HttpCommunicator> taken;
  {
    std::lock_guard<std::mutex> lock(firstRequestLock_);
    if (!firstRequest_) return false;
    if (whole != (firstRequestKind_ == kFirstRequestWhole)) return false;
    // A part only for the job of the range it asked for; one not answered yet asked for the first
    // segment, which the job then asks for as far as its range goes.
    if (!whole && (start != 0 || (firstRequestKind_ == kFirstRequestPart && firstRequestEnd_ > limit))) return false;
    taken = std::move(firstRequest_);
    answeredEnd = firstRequestEnd_;
  }
  into.takeOpenAnswer(*taken);
  return true;
}

void DownloadGlobalData::dropFirstAnswer() {
  std::unique_ptr<HttpCommunicator> dropped;
  std::map<uint64_t, EarlyRequest> early;
  std::lock_guard<std::mutex> lock(firstRequestLock_);
  dropped = std::move(firstRequest_);
  early.swap(earlyRequests_);
}

void DownloadGlobalData::sendEarlyRequests(uint64_t segment, std::map<uint64_t, EarlyRequest>& into) {
  const uint64_t count = std::min<uint64_t>(kEarlyRequests, preference_.threadCount - 1);
  for (uint64_t i = 1; i <= count && segment <= UINT64_MAX / (i + 1); ++i) {
    auto communicator = std::make_unique<HttpCommunicator>(&sessions_, &preference_);
    if (!communicator->init(&sessions_, &preference_)) break;
    communicator->setReadSliceMilliseconds(readSliceMilliseconds.load());
    if (!communicator->sendEarlyRequest(i * segment, (i + 1) * segment - 1)) break;
    into[i * segment] = EarlyRequest{std::move(communicator), (i + 1) * segment};
    earlyRequestsSent.fetch_add(1);
  }
  RIR_INFO("no answer to the first part after %llu ms: the next %zu segments are asked for meanwhile",
           static_cast<unsigned long long>(earlyRequestWaitMicros.load() / 1000), into.size());
}

bool DownloadGlobalData::takeEarlyRequest(HttpCommunicator& into, uint64_t start, uint64_t end) {
  EarlyRequest taken;
  {
    std::lock_guard<std::mutex> lock(firstRequestLock_);
    auto it = earlyRequests_.find(start);
    if (it == earlyRequests_.end()) return false;
    taken = std::move(it->second);
    earlyRequests_.erase(it);
  }
  // The segment's range, or, for the file's last segment, a range that the file's end cuts short:
  // the answer then ends with the file. A request of more would bring bytes of other segments.
  const uint64_t fileEnd = downloadStartAddress.load() + bytesToDownload.load();
  if (!(taken.end == end || (end == fileEnd && taken.end > end))) return false;
  // One that ended before its body came (a refusal, an error, a whole-file answer closed) leaves
  // the segment to the job's own request.
  taken.communicator->advanceEarlyRequest();
  if (taken.communicator->earlyRequestEnded()) return false;
  into.takeOpenAnswer(*taken.communicator);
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

bool DownloadGlobalData::verifyDownloadedFile() {
  const std::string path = temporaryFilePath();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_dev) != outputFile_.openedDevice() ||
      static_cast<uint64_t>(st.st_ino) != outputFile_.openedInode()) {
    ErrorStruct e;
    RIRErrorHandler::getErrorPktFromPlatformErrorCodes(EACCES, e, path);
    e.action = ERROR_ACTION_FATAL;
    setLastError(e);
    RIR_ERROR("%s is no longer the file this download wrote", path.c_str());
    return false;
  }
  // A single stream's file is as long as the body that arrived whole; an earlier attempt may have
  // written further, and that tail is cut off.
  const bool wholeBody = wholeBodyNoted_.load();
  const uint64_t body = wholeBodyBytes_.load();
  if (wholeBody && static_cast<uint64_t>(st.st_size) > body) {
    RIR_INFO("cutting the partial file from %llu to the %llu bytes of the body received whole",
             static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(body));
    if (!outputFile_.setLength(body) || ::lstat(path.c_str(), &st) != 0) {
      RIRErrorHandler handler;
      handler.processErrorPacket(outputFile_.getLastError());
      takeHandlerError(handler);
      return false;
    }
  }
  // The length is known for a segmented download, and for a single stream that was not encoded.
  const std::string encoding = getResponseHeader("Content-Encoding");
  const bool known =
      wholeBody || (bytesToDownload.load() > 0 &&
                    (!preference_.isSingleStreamFileDownload || encoding.empty() || encoding == "identity"));
  const uint64_t expected = wholeBody ? body : bytesToDownload.load();
  if (known && static_cast<uint64_t>(st.st_size) != expected) {
    char message[160];
    std::snprintf(message, sizeof message, "The downloaded file holds %llu bytes instead of %llu.",
                  static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(expected));
    setLastError(ErrorStruct{RIR_ERROR_FILE_SYSTEM, static_cast<uint64_t>(st.st_size), message, 0, false,
                             ERROR_ACTION_FATAL});
    RIR_ERROR("%s", message);
    return false;
  }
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
  closeCarrier();
  carrierOpened_.store(false);
  fileChangedOnServer.store(false);
  oneStreamWanted.store(false);
  oneStream_.store(false);
  rangeRefusalsInARow_.store(0);
  partsRefused_.store(false);
  answerWaitMicros_.store(0);
  bodyBytesPerSecond_.store(0);
  firstAnswer_.store(kNoFirstAnswer);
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
  {
    std::lock_guard<std::mutex> lock(firstRequestLock_);
    // What is on disk is proved by the requests of a resumed download; one stream asks for the
    // whole file itself; a part longer than the first segment (a size query made before the
    // segment size was changed) is no segment's request.
    if (resume || preference_.isSingleStreamFileDownload ||
        (firstRequestKind_ == kFirstRequestPart &&
         firstRequestEnd_ > std::min<uint64_t>(preference_.segmentSize, bytesToDownload.load())))
      firstRequest_.reset();
    // Early requests are of the segments of a fresh download of the whole file, and only of those
    // the file has.
    if (resume || preference_.isSingleStreamFileDownload || downloadStartAddress.load() != 0) earlyRequests_.clear();
    for (auto it = earlyRequests_.begin(); it != earlyRequests_.end();)
      it = it->first >= bytesToDownload.load() ? earlyRequests_.erase(it) : std::next(it);
    // The first part's answer is here and honours its range: the other threads need not wait for
    // it. One that was not here in the time they would wait is not waited for again.
    if (firstRequest_ && firstRequestKind_ == kFirstRequestPart) noteFirstAnswer();
    if (firstRequest_ && firstRequestKind_ == kFirstRequestPending) giveUpOnTheFirstAnswer();
  }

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

// ---- Finishing ----

bool DownloadGlobalData::cleanupFileDownload() {
  int error = 0;
  RIR_TRACE("cleaning the output file");
  outputFile_.closeFile();
  stateFile_.close();
  // The files of another download that runs now are not this download's to remove.
  const std::string temporary = temporaryFilePath();
  const bool locked = downloadLock_.load() >= 0;
  if (!locked && PathExists(temporary) && IsOwnRegularFile(temporary, preference_.filesToConsoleUser)) {
    ErrorStruct before;
    getLastError(before);
    if (!takeDownloadLock(temporary)) {
      setLastError(before);
      RIR_WARN("the partial file is in use by another download; it and its state file are kept");
      return true;
    }
  }
  if (fileCreated && !rirUtilities::deleteFile(temporary, error))
    RIR_ERROR("failed to delete the output file - %s", temporary.c_str());
  if (!rirUtilities::deleteFile(stateFilePath(), error)) RIR_WARN("[WARN] failed to delete the qrmd file");
  releaseDownloadLock();
  // The folder this download made goes too, but only empty: other downloads may have put their
  // files there since (a finished file, or one that is being downloaded), and those are kept.
  if (folderCreated && ::rmdir(preference_.targetFolderPath.c_str()) != 0 && errno != ENOENT) {
    RIR_WARN("the output folder %s that this download made is kept: %s", preference_.targetFolderPath.c_str(),
             strerror(errno));
  }
  return true;
}

bool DownloadGlobalData::renameTemporaryDownloadedFile(const std::string& name) {
  const std::string folder = preference_.targetFolderPath;
  const std::string source =
      folder + (progressState.load() == 5 ? preference_.targetFileName : preference_.temporaryFileName);
  const std::string destination = folder + (name.empty() ? preference_.targetFileName : name);
  const ErrorStruct taken{RIR_ERROR_NAME_TAKEN, 0,
                          "Failed to rename the file as there is already another file with that name present", 0,
                          true, ERROR_ACTION_PAUSE};
  if (PathExists(destination)) {
    setLastError(taken);
    return false;
  }
  if (preference_.overlappedExtraction) return true;
  int error = 0;
  // Finished, the file gets the mode a new file of this process would have.
  const int locked = downloadLock_.load();
  if (locked >= 0) {
    ::fchmod(locked, rirUtilities::finishedFileMode());
  } else if (const int own = rirUtilities::openOwnRegularFile(source, O_RDONLY, error, preference_.filesToConsoleUser);
             own >= 0) {
    ::fchmod(own, rirUtilities::finishedFileMode());  // a file system without locks
    ::close(own);
  }
  error = 0;
  // Never replaces a file that appeared meanwhile: the rename refuses an existing destination.
  if (rirUtilities::renameFile(destination, source, error)) return true;
  if (error != EEXIST && rirUtilities::renameFile(destination, source, error)) return true;
  if (error == EEXIST) {
    setLastError(taken);
    return false;
  }
  RIR_ERROR("Failed to rename file %s to %s with error code %lu.", source.c_str(), destination.c_str(),
            static_cast<unsigned long>(error));
  ErrorStruct e;
  RIRErrorHandler::getErrorPktFromPlatformErrorCodes(static_cast<uint64_t>(error), e, source);
  setLastError(e);
  return false;
}

bool DownloadGlobalData::unzipTemporaryDownloadedFile(const std::string& name) {
  const std::string folder = preference_.targetFolderPath;
  const std::string source =
      folder + (progressState.load() == 5 ? preference_.targetFileName : preference_.temporaryFileName);
  const std::string destination = folder + (name.empty() ? preference_.targetFileName : name);
  int ignored = 0;
  const ErrorStruct taken{RIR_ERROR_NAME_TAKEN, 0,
                          "Failed to unzip the file as there is already another file with that name present", 0, true,
                          ERROR_ACTION_PAUSE};
  if (PathExists(destination)) {
    setLastError(taken);
    rirUtilities::deleteFile(source, ignored);
    return false;
  }

  // Inflate as a stream into a private file beside the destination, then give it the destination's
  // name without replacing anything.
  int failure = 0;  // a system error number, or -1 for damaged data or too much output
  // The client's limit on the file, when it is the lower one.
  const uint64_t clientLimit = preference_.maxFileBytes;
  const uint64_t outputLimit = clientLimit > 0 && clientLimit < gunzipLimit_ ? clientLimit : gunzipLimit_;
  bool tooLarge = false;
  int openError = 0;
  const int in = rirUtilities::openOwnRegularFile(source, O_RDONLY, openError, preference_.filesToConsoleUser);
  if (in < 0) errno = openError;
  std::string partial = destination + ".XXXXXX";
  std::vector<char> pattern(partial.begin(), partial.end());
  pattern.push_back('\0');
  const int out = in >= 0 ? ::mkostemp(pattern.data(), O_CLOEXEC) : -1;
  if (in < 0 || out < 0) failure = errno ? errno : EIO;
  partial = pattern.data();  // mkstemp's file is the user's own while it is written
  if (out >= 0 && !rirUtilities::giveToConsoleUser(out, preference_.filesToConsoleUser)) {
    failure = errno != 0 ? errno : EPERM;
  }

  if (failure == 0) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) failure = ENOMEM;
    std::vector<uint8_t> input(256 * 1024), output(256 * 1024);
    uint64_t produced = 0;
    bool ended = false;
    bool sawInput = false;
    while (failure == 0 && !ended) {
      const ssize_t n = ::read(in, input.data(), input.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = errno;
        break;
      }
      if (n == 0) {
        if (sawInput) failure = -1;  // the member was cut short
        break;
      }
      sawInput = true;
      zs.next_in = input.data();
      zs.avail_in = static_cast<uInt>(n);
      while (failure == 0 && zs.avail_in > 0 && !ended) {
        zs.next_out = output.data();
        zs.avail_out = static_cast<uInt>(output.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
          failure = -1;
          break;
        }
        const size_t have = output.size() - zs.avail_out;
        produced += have;
        if (produced > outputLimit) {
          RIR_ERROR("the gzip response inflates to more than %llu bytes", static_cast<unsigned long long>(outputLimit));
          tooLarge = true;
          failure = -1;
          break;
        }
        if (!WriteAll(out, output.data(), have)) failure = errno != 0 ? errno : EIO;
        ended = rc == Z_STREAM_END;  // bytes after the first member are ignored
      }
    }
    inflateEnd(&zs);
    if (failure == 0 && ::fsync(out) != 0) failure = errno;
    // Done, it gets the mode of any new file of the process.
    if (failure == 0 && ::fchmod(out, rirUtilities::finishedFileMode()) != 0) failure = errno;
  }
  if (out >= 0) ::close(out);
  if (in >= 0) ::close(in);
  if (failure == 0) {
    int error = 0;
    if (!rirUtilities::renameFile(destination, partial, error)) failure = error == EEXIST ? EEXIST : error;
  }
  rirUtilities::deleteFile(source, ignored);
  if (failure == 0) {
    RIR_INFO("successfully unzipped the gzip response");
    return true;
  }
  if (out >= 0) ::unlink(partial.c_str());
  RIR_ERROR("Failed in Unzipping the gzipped http response");
  if (failure == EEXIST) {
    setLastError(taken);
  } else if (failure == -1) {
    setLastError(ErrorStruct{RIR_ERROR_FILE_SYSTEM, tooLarge && outputLimit == clientLimit ? kRIRCodeFileTooLarge : 0,
                             "Failed in Unzipping the gzipped http response", 0, false, ERROR_ACTION_FATAL});
  } else {
    ErrorStruct e;
    const uint64_t code = (failure == ENOSPC || failure == EDQUOT) ? kRIRCodeDiskFull : static_cast<uint64_t>(failure);
    RIRErrorHandler::getErrorPktFromPlatformErrorCodes(code, e, destination);
    setLastError(e);
  }
  return false;
}

bool DownloadGlobalData::closeDownloadGlobalData(bool keepDownloadLock) {
  dropFirstAnswer();
  outputFile_.closeFile();
  stateFile_.close();
  if (!keepDownloadLock) releaseDownloadLock();
  jobs_.clearAllQueues();
  segmentPool_.freeAllAvailableSegment();
  initialised_.store(false);
  return true;
}
