#include "download_engine/FileDownloadManager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "KivoUtils/RetryPause.h"
#include "RIRLog.h"
#include "download_engine/HttpCommunicator.h"
#include "download_engine/RIRAnalyzer.h"
#include "download_engine/RIRClock.h"

FileDownloadManager::FileDownloadManager() : pool_(session_.getJobPoolContainer()) {
  session_.firstAnswerWaitMilliseconds.store(kFirstAnswerWaitMilliseconds);
  session_.deadConnectionSeconds.store(kDeadConnectionSeconds);
}

FileDownloadManager::~FileDownloadManager() { closeDownloader(); }

bool FileDownloadManager::onManagerThread() const { return managerThreadId_.load() == std::this_thread::get_id(); }

bool FileDownloadManager::lockFromManagerThread(std::unique_lock<std::mutex>& guard) {
  for (;;) {
    if (guard.try_lock()) return true;
    if (closing_.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool FileDownloadManager::lockPassFromClient(std::unique_lock<std::mutex>& guard) {
  RIRClock& clock = RIRClock::current();
  for (uint64_t waited = 0;; ++waited) {
    if (guard.try_lock()) return true;
    if (waited >= kPassWaitMilliseconds) return false;
    clock.sleepMilliseconds(1);
  }
}

double FileDownloadManager::timeSince(uint64_t startMilliseconds) const {
  return static_cast<double>(RIRClock::current().nowMilliseconds() - startMilliseconds);
}

// ---- Client operations ----

rir_status FileDownloadManager::initFileDownloader(const RIRInputStruct& input) {
  std::lock_guard<std::mutex> lock(lock_);
  if (state_.load() != DOWNLOAD_STATE_IDLE || initialised_.load()) {
    RIR_TRACE("FileDownloadManager::init : already initialized");
    return RIR_ALREADY_DONE;
  }
  if (!session_.initialize(input)) return RIR_FAILURE;
  initialised_.store(true);
  state_.store(DOWNLOAD_STATE_IDLE);
  RIR_INFO("The file to be downloaded is %s", RIRPreference::urlForLog(input.serverfullpath).c_str());
  RIR_INFO("Going to download the file at %s/%s", input.targetFolder.c_str(), input.targetFileName.c_str());
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::registerIntercept(IRirIntercept::InterceptType type, IRirIntercept* intercept) {
  session_.addRIRIntercept(type, intercept);
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::getFileSize(uint64_t& size, bool& rangesSupported) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!initialised_.load()) return RIR_NOT_INITIALIZED;
  // Asked as the download would ask: a fresh download's first part, whose open answer the download
  // then reads, so the size costs no request of its own.
  if (!session_.retrieveRemoteFileSize(session_.freshWholeFile())) return RIR_JOB_FAILURE;
  size = session_.remoteFileSize.load();
  rangesSupported = session_.rangesHonoured.load();
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::setPreference(const RIRPrefStruct& preference) {
  auto refuseWhileRunning = [this] {
    session_.setZEZErrorState(RIR_ERROR_INVALID_INPUT,
                              "download is in running state. Should be paused before any preference can be set", 0,
                              true);
    return RIR_DOWNLOAD_RUNNING;
  };
  // A running download is refused at once; a paused one may still be in a pass that began before
  // the pause, and the manager's passes go on while it is paused: the change waits for the pass.
  // The manager thread itself (a callback of its pass) already holds the pass.
  std::unique_lock<std::mutex> pass(passLock_, std::defer_lock);
  if (!onManagerThread()) {
    if (initialised_.load() && state_.load() == DOWNLOAD_STATE_DOWNLOADING) {
      std::lock_guard<std::mutex> lock(lock_);
      return refuseWhileRunning();
    }
    if (!lockPassFromClient(pass)) {
      std::lock_guard<std::mutex> lock(lock_);
      return refuseWhileRunning();
    }
  }
  std::lock_guard<std::mutex> lock(lock_);
  if (!initialised_.load()) {
    session_.setZEZErrorState(RIR_ERROR_INVALID_INPUT, "download yet not initialized", 0, true);
    return RIR_NOT_INITIALIZED;
  }
  if (state_.load() == DOWNLOAD_STATE_DOWNLOADING) return refuseWhileRunning();
  session_.setPreference(preference);
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::getLastError(ErrorStruct& error) {
  session_.getLastError(error);
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::startDownload() {
  std::lock_guard<std::mutex> lock(lock_);
  RIR_TRACE("Starting download.");
  startMilliseconds_ = RIRClock::current().nowMilliseconds();
  progressMark_ = 0;
  receivedMark_ = session_.newBytesReceived.load();
  handedOverMark_ = session_.newBytesHandedOver.load();
  stalledMilliseconds_ = 0;
  lastTickMilliseconds_ = startMilliseconds_;
  attemptsWithoutProgress_.store(0);
  boundReached_.store(BOUND_NONE);
  if (!initialised_.load()) {
    session_.setZEZErrorState(RIR_ERROR_INVALID_INPUT, "download yet not initialized", 0, true);
    return RIR_NOT_INITIALIZED;
  }
  const int32_t state = state_.load();
  if (state != DOWNLOAD_STATE_IDLE && state != DOWNLOAD_STATE_COMPLETE) {
    session_.setZEZErrorState(RIR_ERROR_INVALID_INPUT,
                              "download is in running state. Should be paused before any preference can be set", 0,
                              true);
    return RIR_ALREADY_DONE;
  }
  if (!session_.initializeFileDownload()) {
    RIR_ERROR("failed to init the global file data for downloading");
    return RIR_FAILURE;
  }
  RIRPreference* preference = session_.getRIRPreference();
  const ErrorStruct jobError{RIR_ERROR_JOB_CREATION,
                             0,
                             "Failed to create the download jobs for the current file. Some unknown error.",
                             0,
                             true,
                             ERROR_ACTION_FATAL};
  if (preference->isFreshDownload) {
    const rir_status result = createJobsForFileOnServer();
    if (result != RIR_SUCCESS) {
      session_.setLastError(jobError);
      privateClose();
      return result;
    }
  } else if (createJobsForFileOnLocalDisk() != RIR_SUCCESS) {
    // Nothing of the failed pass may remain: the fresh plan renews every segment of the pool.
    session_.getJobPoolContainer()->clearAllQueues();
    session_.bytesWritten.store(0);
    std::map<std::string, std::string> headers;
    session_.createQRMDHeadersMap(headers);
    if (!session_.getQRMDFileManager()->writeNewQRMDFile(session_.stateFilePath(), headers,
                                                         session_.bytesToDownload.load() / preference->segmentSize))
      RIR_TRACE("Failed to reset the qrmd file");
    const rir_status result = createJobsForFileOnServer();
    if (result != RIR_SUCCESS) {
      session_.setLastError(jobError);
      privateClose();
      return result;
    }
    preference->isFreshDownload = true;
  }

  serializer_ = std::make_unique<WorkerThread>();
  if (!serializer_->init(JOB_TYPE_SERIALIZATION, session_.getJobPoolContainer())) {
    RIR_ERROR("failed to init file serializer thread");
    privateClose();
    return RIR_FAILURE;
  }
  if (!serializer_->run()) {
    privateClose();
    return RIR_FAILURE;
  }
  serializer_->resume();
  RIR_TRACE("file serializer thread id is %d", 0);

  const uint64_t count = std::min<uint64_t>(preference->threadCount, segmentCount_);
  preference->threadCount = count;
  session_.createThreadActivities(static_cast<uint32_t>(count));
  RIR_TRACE("Number of downloader threads are %d", static_cast<int>(count));

  session_.callIntercepts(IRirIntercept::INTERCEPT_DOWNLOAD_STARTED, nullptr, 0);

  if (!pool_.initThreads(static_cast<uint32_t>(count))) {
    RIR_TRACE("failed to init thread pool");
    privateClose();
    return RIR_FAILURE;
  }
  if (haveThread_) {
    RIR_TRACE("FileDownloadManager::runThisThread thread is already running. Closing it first");
    closeThreadHandle();
  }
  state_.store(DOWNLOAD_STATE_DOWNLOADING);
  session_.progressState.store(DOWNLOAD_STATE_DOWNLOADING);
  if (!runThisThread()) {
    privateClose();
    return RIR_FAILURE;
  }
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::pauseDownload() {
  std::lock_guard<std::mutex> lock(lock_);
  return pauseLocked();
}

rir_status FileDownloadManager::pauseLocked() {
  if (!initialised_.load()) return RIR_NOT_INITIALIZED;
  if (state_.load() != DOWNLOAD_STATE_DOWNLOADING) {
    RIR_TRACE("RIR is not running. so, cannot pause it now");
    return RIR_NOT_DOWNLOADING;
  }
  state_.store(DOWNLOAD_STATE_PAUSING);
  pool_.pauseAllThreads();
  if (serializer_) serializer_->pause();
  state_.store(DOWNLOAD_STATE_PAUSED);
  session_.progressState.store(DOWNLOAD_STATE_PAUSED);
  session_.resetProgressIfSingleStream();
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::resumeDownload() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!initialised_.load()) return RIR_NOT_INITIALIZED;
  session_.reopenConnection();
  const int32_t state = state_.load();
  if (state != DOWNLOAD_STATE_PAUSING && state != DOWNLOAD_STATE_PAUSED) {
    RIR_TRACE("rir is not paused. So, no need to resume");
    return RIR_SUCCESS;
  }
  // A file with validators is looked at again: any of them changed is a changed file.
  if (!session_.getResponseHeader("ETag").empty() || !session_.getResponseHeader("Last-Modified").empty()) {
    AnswerProof::Version now;
    if (!fetchValidatorsFromServer(now)) return RIR_JOB_FAILURE;
    const AnswerProof::Version known{session_.getResponseHeader("ETag"), session_.getResponseHeader("Last-Modified"), 0};
    if (!AnswerProof::sameVersion(known, now)) {
      RIR_TRACE("The file's validators on the server (%s, %s) are not those the download began with (%s, %s). So, the "
                "current download is invalid.",
                now.etag.c_str(), now.lastModified.c_str(), known.etag.c_str(), known.lastModified.c_str());
      ErrorStruct error;
      session_.getLastError(error);
      error.errorType = RIR_ERROR_FILE_CHANGED;
      error.message = "The file has changed on the server. Please close this workflow and try again.";
      error.action = ERROR_ACTION_FILE_CHANGED;
      session_.setLastError(error);
      return RIR_FILE_CHANGED;
    }
  }
  state_.store(DOWNLOAD_STATE_DOWNLOADING);
  pool_.resumeAllActiveThreads();
  if (serializer_) serializer_->resume();
  session_.progressState.store(DOWNLOAD_STATE_DOWNLOADING);
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::stopDownloader() { return stopLocked(); }

rir_status FileDownloadManager::stopLocked(bool everythingWritten) {
  if (!initialised_.load()) return RIR_NOT_INITIALIZED;
  state_.store(DOWNLOAD_STATE_STOPPING);
  session_.managerWake.signal();
  // With every byte written no download thread hands the writer anything more: it ends beside
  // them instead of after them. Otherwise it stays until they have ended, to write what they hand.
  const bool writerFirst = everythingWritten && serializer_;
  if (writerFirst && !serializer_->terminate()) RIR_TRACE("Failed to terminate the file serializer thread.");
  pool_.terminateAllThreads();
  if (serializer_) {
    if (!writerFirst && !serializer_->terminate()) RIR_TRACE("Failed to terminate the file serializer thread.");
    RIR_TRACE("waiting to terminate file serializer job");
    serializer_->waitTillTerminate();
  }
  rir_status result = RIR_SUCCESS;
  // A download with everything written keeps its partial file locked until it has its final name.
  if (!session_.closeDownloadGlobalData(everythingWritten)) {
    RIR_ERROR("failed to close the download global data");
    result = RIR_JOB_FAILURE;
  }
  state_.store(DOWNLOAD_STATE_IDLE);
  session_.progressState.store(DOWNLOAD_STATE_IDLE);
  return result;
}

rir_status FileDownloadManager::closeDownloader() {
  closing_.store(true);
  // A request for the size that another thread is waiting on ends now, not when its answer or its
  // time-out comes (minutes with a server that never answers).
  session_.getSessionsContainer()->stopRequests(true);
  {
    std::lock_guard<std::mutex> lock(lock_);
    privateClose();
  }
  session_.getSessionsContainer()->stopRequests(false);
  closing_.store(false);
  return RIR_SUCCESS;
}

void FileDownloadManager::privateClose() {
  if (!initialised_.load()) return;
  const int32_t state = state_.load();
  if (state != DOWNLOAD_STATE_COMPLETE && state != DOWNLOAD_STATE_IDLE && state != DOWNLOAD_STATE_STOPPING &&
      state != DOWNLOAD_STATE_FINISHING_FAILED) {
    RIR_TRACE("download is not complete and hence stopping the download now");
    stopLocked();
  }
  pool_.terminateAllThreads();
  serializer_.reset();
  closeThreadHandle();
  session_.getSessionsContainer()->close();
  session_.releaseDownloadLock();
  state_.store(DOWNLOAD_STATE_IDLE);
  session_.progressState.store(DOWNLOAD_STATE_IDLE);
  initialised_.store(false);
}

rir_status FileDownloadManager::deleteDownloadedFile() {
  std::lock_guard<std::mutex> lock(lock_);
  deleteDownloadedFileLocked();
  return RIR_SUCCESS;
}

void FileDownloadManager::deleteDownloadedFileLocked() {
  session_.cleanupFileDownload();
  // The manager thread cannot join itself; its handle is joined by the close.
  if (!onManagerThread()) closeThreadHandle();
  state_.store(DOWNLOAD_STATE_IDLE);
}

// ---- Planning the jobs ----

rir_status FileDownloadManager::createSingleJobForIndefiniteFileSizeDownload() {
  RIRSegmentMemoryPool* pool = session_.getSegmentPool();
  DataSegment* segment = nullptr;
  if (!pool->reserveSize(1) || !pool->createAndGetSegmentFromPool(0, &segment)) {
    RIR_ERROR("failed to create a new segment");
    return RIR_JOB_FAILURE;
  }
  segment->init(0, 0, 0);
  if (!session_.createAndAddDownloadingJob(segment, 0, 0, false)) {
    pool->freeSegmentInPool(0);
    return RIR_JOB_FAILURE;
  }
  RIR_TRACE("number of segments created %d", 1);
  session_.pendingSegmentCount.store(1);
  segmentCount_ = 1;
  return RIR_SUCCESS;
}

rir_status FileDownloadManager::createJobsForFileOnServer() {
  const uint64_t n = session_.bytesToDownload.load();
  RIRPreference* preference = session_.getRIRPreference();
  if (n == 0 || preference->isSingleStreamFileDownload) return createSingleJobForIndefiniteFileSizeDownload();
  const uint64_t s = preference->segmentSize;
  const uint64_t a = session_.downloadStartAddress.load();
  RIR_TRACE("Segment Size for current session is %d", static_cast<int>(s));
  const uint64_t count = n / s;
  RIRSegmentMemoryPool* pool = session_.getSegmentPool();
  if (!pool->reserveSize(count + 1)) return RIR_JOB_FAILURE;
  rir_status result = RIR_SUCCESS;
  auto plan = [&](uint64_t i, uint64_t length, bool atFront) -> bool {
    DataSegment* segment = nullptr;
    if (!pool->createAndGetSegmentFromPool(i, &segment)) return false;
    segment->init(a + i * s, length, i);
    if (!session_.createAndAddDownloadingJob(segment, static_cast<uint32_t>(i), 0, atFront)) {
      pool->freeSegmentInPool(i);
      result = RIR_JOB_FAILURE;
    }
    return true;
  };
  for (uint64_t i = 0; i < count; ++i) {
    if (!plan(i, s, preference->overlappedExtraction && i + 5 >= count)) {
      RIR_ERROR("failed to create a new segment");
      return RIR_JOB_FAILURE;
    }
  }
  uint64_t segments = count;
  if (count * s != n) {
    if (!plan(count, n - count * s, preference->overlappedExtraction)) {
      RIR_ERROR("failed to create the last segment");
      return RIR_JOB_FAILURE;
    }
    segments = count + 1;
  }
  RIR_TRACE("number of segments created %d", static_cast<int>(segments));
  session_.pendingSegmentCount.store(static_cast<int64_t>(segments));
  segmentCount_ = segments;
  return result;
}

rir_status FileDownloadManager::createJobsForFileOnLocalDisk() {
  const uint64_t n = session_.bytesToDownload.load();
  RIRPreference* preference = session_.getRIRPreference();
  const uint64_t s = preference->segmentSize;
  const uint64_t a = session_.downloadStartAddress.load();
  const uint64_t count = n / s;
  RIRSegmentMemoryPool* pool = session_.getSegmentPool();
  QRMDFileManager* stateFile = session_.getQRMDFileManager();
  RIRFileUtil* output = session_.getFileUtilHandler();
  if (!pool->reserveSize(count + 1)) return RIR_JOB_FAILURE;
  RIR_TRACE("num of jobs to be created is %d", static_cast<int>(count));
  uint64_t jobs = 0;
  rir_status result = RIR_SUCCESS;
  const uint64_t segments = count * s < n ? count + 1 : count;
  for (uint64_t i = 0; i < segments; ++i) {
    const uint64_t length = i < count ? s : n - count * s;
    DataSegment* segment = nullptr;
    if (!pool->createAndGetSegmentFromPool(i, &segment)) {
      RIR_ERROR("failed to create a new segment");
      return RIR_JOB_FAILURE;
    }
    segment->init(a + i * s, length, i);
    uint64_t done = 0;
    if (!stateFile->getBytesDownloadedForSegment(i, done)) {
      RIR_ERROR("failed to read the record of segment %d from the qrmd file", static_cast<int>(i));
      return RIR_JOB_FAILURE;
    }
    bool complete = i < count ? done == s : (done == s || done == n || done == length);
    // A record beyond the segment cannot be trusted: the segment is fetched again.
    if (!complete && done > length) done = 0;
    // A record is trusted only as far as the partial file really reaches, and only over bytes that
    // were really written: after a power loss a record can be on the disk while the data it counts
    // never got there, which reads back as zeros (a hole in the file).
    const uint64_t reach = std::min<uint64_t>(session_.resumedFileBytes(), output->writtenUpTo(i * s));
    const uint64_t onDisk = reach > i * s ? std::min<uint64_t>(reach - i * s, length) : 0;
    if ((complete ? length : done) > onDisk) {
      RIR_INFO("segment %d: the record says %llu bytes, the partial file holds %llu of them", static_cast<int>(i),
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(onDisk));
      complete = false;
      done = onDisk;
    }
    if (complete) {
      RIR_TRACE("already downloaded bytes for segment %d is %d", static_cast<int>(i), static_cast<int>(done));
      session_.bytesWritten.fetch_add(length);
      pool->freeSegmentInPool(i);
      continue;
    }
    if (done > 0) {
      RIR_TRACE("partially downloaded bytes for segment %d is %d", static_cast<int>(i), static_cast<int>(done));
      segment->progressCount += done;
      segment->writtenFromStart = done;
      // The bytes on disk are read back only for a client that reads whole segments, or for reads
      // back to back that write the segment in one piece; otherwise the job goes on from them.
      if (session_.clientReadsSegments() || preference->greyspurDownloadEnabled()) {
        uint32_t got = 0;
        if (!segment->allocateSegmentBuffer(length) ||
            !output->readSegment(i * s, segment->buffer, static_cast<uint32_t>(done), &got) || got != done)
          return RIR_JOB_FAILURE;
      }
    }
    if (!session_.createAndAddDownloadingJob(segment, static_cast<uint32_t>(i), done, false)) {
      pool->freeSegmentInPool(i);
      result = RIR_JOB_FAILURE;
      continue;
    }
    ++jobs;
  }
  sendProgress();
  RIR_TRACE("number of jobs created when resuming from disk  are %d", static_cast<int>(jobs));
  session_.pendingSegmentCount.store(static_cast<int64_t>(jobs));
  segmentCount_ = segments;
  return result;
}

// ---- The manager thread ----

bool FileDownloadManager::runThisThread() {
  RIR_TRACE("starting the mac thread");
  const int rc = pthread_create(&thread_, nullptr, &FileDownloadManager::ThreadProc, this);
  if (rc != 0) {
    RIR_ERROR("failed to create the file download thread. Fatal Error. %d", rc);
    return false;
  }
  haveThread_ = true;
  return true;
}

void FileDownloadManager::closeThreadHandle() {
  if (!haveThread_ || onManagerThread()) return;
  if (pthread_join(thread_, nullptr) != 0) RIR_ERROR("failed to join with the current worker thread");
  haveThread_ = false;
  managerThreadId_.store(std::thread::id());
}

void* FileDownloadManager::ThreadProc(void* self) {
  static_cast<FileDownloadManager*>(self)->managerLoop();
  return nullptr;
}

void FileDownloadManager::sendProgress() {
  RIRProgressRecord record;
  record.bytesWritten = session_.bytesWritten.load();
  record.reserved = 0;
  record.state = session_.progressState.load();
  session_.callIntercepts(IRirIntercept::INTERCEPT_PROGRESS, &record, sizeof(record));
}

void FileDownloadManager::managerLoop() {
  managerThreadId_.store(std::this_thread::get_id());
  RIRAnalyzer analyzer(&session_);
  RIRClock& clock = RIRClock::current();
  RIRPreference* preference = session_.getRIRPreference();
  const uint32_t threads = pool_.getThreadCount();
  deadConnections_ = 0;
  adaptiveSamples_ = 0;
  // One thread asks first, the others once its answer is here: a server that no longer honours
  // ranges answers that first part with the whole file, and the parts the others ask for then go
  // on connections whose refused answers cost little (partsRefused), instead of a round of them
  // each costing what a server pushes into a used connection's buffers. That answer, from the
  // file's first byte, is the stream itself (DownloadJob::becomeCarrier). An honest server pays one
  // round trip.
  const uint32_t first = preference->adaptiveThreadControl ? (threads + 1) / 2 : threads;
  uint32_t active = 0;
  if (first > 1) {
    pool_.activateNextThread();
    ++active;
    waitForTheFirstAnswer();
    // On a near link the next part is asked for alone as well, and the others once its answer shows
    // whether the server honours ranges beyond the first part (see waitForTheSecondAnswer).
    if (first > 2 && secondPartAlone()) {
      pool_.activateNextThread();
      ++active;
      waitForTheSecondAnswer();
    }
    // On a far link the threads of the early requests go on at once; the others once the first
    // answer's body tells how fast the link is (see waitForTheFirstAnswersBody).
    const uint64_t early = session_.earlyRequestsSent.load();
    if (early > 0 && first > active + early) {
      for (uint64_t i = 0; i < early; ++i, ++active) pool_.activateNextThread();
      waitForTheFirstAnswersBody();
    }
  }
  if (preference->adaptiveThreadControl) {
    for (uint32_t i = active; i < first; ++i) pool_.activateNextThread();
  } else {
    pool_.activateAllThreads();
  }
  if (state_.load() == DOWNLOAD_STATE_IDLE) return;
  int tick = 0;
  uint64_t seen = session_.managerWake.generation();
  for (;;) {
    if (state_.load() == DOWNLOAD_STATE_STOPPING) break;
    // A tick, cut short only when the last segment is written or the download is stopped; `seen`
    // is read before the pass looks at either, so neither waits for the next tick.
    clock.waitMilliseconds(session_.managerWake, seen, kTickMilliseconds);
    std::unique_lock<std::mutex> pass(passLock_, std::defer_lock);
    if (!lockFromManagerThread(pass)) break;
    seen = session_.managerWake.generation();
    tick = (tick + 1) % 100;
    if (tick % 20 == 0 && initialised_.load()) sendProgress();
    if (tick == 10) sendAnalyticsDataToZEZClient();
    int32_t pausing = DOWNLOAD_STATE_PAUSING;
    if (state_.compare_exchange_strong(pausing, DOWNLOAD_STATE_PAUSED))
      session_.progressState.store(DOWNLOAD_STATE_PAUSED);
    const int32_t state = state_.load();
    if (state == DOWNLOAD_STATE_PAUSED) {
      watchProgress(false);
      pass.unlock();
      clock.sleepMilliseconds(kPausedExtraMilliseconds);
      continue;
    }
    if (state != DOWNLOAD_STATE_DOWNLOADING) break;
    bool ended = false;
    if (session_.pendingSegmentCount.load() > 0) {
      if (watchProgress(true)) {
        ErrorStruct last;
        session_.getLastError(last);
        ended = giveUp(last, BOUND_TIME);
      }
      // A changed file ends the download at once: its jobs wait for it without asking for more.
      if (!ended && (tick % 50 == 0 || session_.fileChangedOnServer.load())) ended = detectAndFixZEZErrors();
      if (!ended && session_.oneStreamWanted.load() && !session_.fileChangedOnServer.load())
        ended = switchToOneStream();
      if (tick == 20 && !ended) detectAndFixDeadConnections();
      const bool sample = preference->useAdaptiveAlgorithm ? (tick == 33 || tick == 66 || tick == 99) : tick == 50;
      // One stream is not shared among threads.
      if (!ended && sample && !preference->isSingleStreamFileDownload && !session_.inOneStream())
        takeAdaptiveActionToOptimizeDownload(analyzer);
    } else {
      completeDownload();
      ended = true;
    }
    if (ended || state_.load() == DOWNLOAD_STATE_IDLE) break;
  }
}

void FileDownloadManager::waitForTheFirstAnswer() {
  RIRClock& clock = RIRClock::current();
  const uint64_t until = clock.nowMilliseconds() + session_.firstAnswerWaitMilliseconds.load();
  for (;;) {
    const uint64_t seen = session_.managerWake.generation();
    if (session_.firstAnswerKnown()) return;
    // Given up (the download ends or stops meanwhile, or the wait is over): from now on the first
    // answer comes with others asked for. An answer being taken is noted in a moment.
    if ((state_.load() != DOWNLOAD_STATE_DOWNLOADING || session_.pendingSegmentCount.load() <= 0 ||
         clock.nowMilliseconds() >= until) &&
        session_.giveUpOnTheFirstAnswer())
      return;
    clock.waitMilliseconds(session_.managerWake, seen, kTickMilliseconds);
  }
}

void FileDownloadManager::waitForTheFirstAnswersBody() {
  RIRClock& clock = RIRClock::current();
  // Two more of the first answer's waits at most: a body that takes longer comes from a link too
  // slow for a run to be worth more than the threads' own requests.
  const uint64_t wait = std::max<uint64_t>(session_.firstAnswerWait() / 1000, kTickMilliseconds);
  const uint64_t until =
      clock.nowMilliseconds() + std::min<uint64_t>(2 * wait, session_.firstAnswerWaitMilliseconds.load());
  for (;;) {
    const uint64_t seen = session_.managerWake.generation();
    if (session_.openingJobsOver() || session_.pendingErrorPacketCount() > 0 || session_.requestsHeld() ||
        state_.load() != DOWNLOAD_STATE_DOWNLOADING || session_.pendingSegmentCount.load() <= 0 ||
        clock.nowMilliseconds() >= until)
      return;
    clock.waitMilliseconds(session_.managerWake, seen, kTickMilliseconds);
  }
}

bool FileDownloadManager::secondPartAlone() {
  RangeRefusals& refusals = session_.rangeRefusals();
  return state_.load() == DOWNLOAD_STATE_DOWNLOADING && session_.pendingSegmentCount.load() > 1 &&
         session_.earlyRequestsSent.load() == 0 && !refusals.rangesConfirmed() && !refusals.partsRefused() &&
         !session_.carried() && !session_.inOneStream() && !session_.requestsHeld();
}

void FileDownloadManager::waitForTheSecondAnswer() {
  RIRClock& clock = RIRClock::current();
  RangeRefusals& refusals = session_.rangeRefusals();
  const uint64_t until = clock.nowMilliseconds() + session_.firstAnswerWaitMilliseconds.load();
  for (;;) {
    const uint64_t seen = session_.managerWake.generation();
    // Honoured, refused (the rest goes to one stream), failed (the error handling takes it up), or
    // the download ends, stops or waited long enough.
    if (refusals.rangesConfirmed() || refusals.partsRefused() || session_.requestsHeld() ||
        session_.pendingErrorPacketCount() > 0 || state_.load() != DOWNLOAD_STATE_DOWNLOADING ||
        session_.pendingSegmentCount.load() <= 0 || clock.nowMilliseconds() >= until)
      return;
    clock.waitMilliseconds(session_.managerWake, seen, kTickMilliseconds);
  }
}

void FileDownloadManager::completeDownload() {
  RIRClock& clock = RIRClock::current();
  if (initialised_.load()) sendProgress();
  sendAnalyticsDataToZEZClient();
  {
    std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
    // A close under way stops the download itself; the partial file and its state stay.
    if (!lockFromManagerThread(guard)) return;
    // "Done" is what the partial file really holds: a file that is not the one written, or that is
    // not as long as the download, is an error, never a completed download.
    if (!session_.verifyDownloadedFile()) {
      stopLocked();
      guard.unlock();
      reportFinishingFailure();
      return;
    }
    int error = 0;
    session_.getQRMDFileManager()->close();
    if (!rirUtilities::deleteFile(session_.stateFilePath(), error))
      RIR_TRACE("[WARN]: Failed to delete the qrmd file. May be due to some unclosed handle.");
    stopLocked(true);
  }
  const RIRPreference* preference = session_.getRIRPreference();
  bool ok = false;
  if (preference->isSingleStreamFileDownload && session_.getResponseHeader("Content-Encoding") == "gzip") {
    RIR_INFO("gzip encoding received in respose header. Going to unzip...");
    ok = session_.unzipTemporaryDownloadedFile("");
  } else {
    RIR_INFO("No encoding received in respose header. Going to rename...");
    ok = session_.renameTemporaryDownloadedFile("");
    for (int attempt = 0; !ok && attempt < kRenameRetries && !closing_.load(); ++attempt) {
      session_.setLastError(ErrorStruct{});
      clock.sleepMilliseconds(kRenameRetryMilliseconds);
      RIR_INFO("Renaming the file failed... retrying attempt: (%d)", attempt);
      ok = session_.renameTemporaryDownloadedFile("");
    }
  }
  session_.releaseDownloadLock();
  if (!ok) {
    RIR_ERROR("An error has occurred while renaming the temporary named downloaded file.");
    reportFinishingFailure();
    return;
  }
  const std::string path = session_.finalFilePath();
  session_.callIntercepts(IRirIntercept::INTERCEPT_DOWNLOAD_COMPLETE, path.data(), static_cast<unsigned int>(path.size()));
  session_.progressState.store(DOWNLOAD_STATE_COMPLETE);
  state_.store(DOWNLOAD_STATE_COMPLETE);
  RIR_INFO("File download complete: %s size: %llu Bytes, Time Taken:%lf milliseconds ",
           RIRPreference::urlForLog(preference->serverFullPath).c_str(),
           static_cast<unsigned long long>(session_.bytesWritten.load()), timeSince(startMilliseconds_));
  if (initialised_.load()) sendProgress();
}

void FileDownloadManager::reportFinishingFailure() {
  session_.progressState.store(DOWNLOAD_STATE_FINISHING_FAILED);
  ErrorStruct error;
  session_.getLastError(error);
  session_.callIntercepts(IRirIntercept::INTERCEPT_ERROR, &error, sizeof(error));
  state_.store(DOWNLOAD_STATE_FINISHING_FAILED);
  if (initialised_.load()) sendProgress();
}

bool FileDownloadManager::watchProgress(bool downloading) {
  const uint64_t now = RIRClock::current().nowMilliseconds();
  const uint64_t written = session_.bytesWritten.load();
  const uint64_t received = session_.newBytesReceived.load();
  const uint64_t handedOver = session_.newBytesHandedOver.load();
  if (handedOver > handedOverMark_) {
    // New pieces on their way to the next whole segment (a slow link, or a server that cuts bodies
    // short or refuses some of the parts asked for): the attempts start again. Only whole pieces no
    // attempt handed over before count, so a server that breaks off every body before a piece is
    // whole, or at the same place, still reaches the bound.
    handedOverMark_ = handedOver;
    attemptsWithoutProgress_.store(0);
  }
  if (written > progressMark_) {
    progressMark_ = written;
    receivedMark_ = std::max(receivedMark_, received);
    stalledMilliseconds_ = 0;
    attemptsWithoutProgress_.store(0);
  } else if (received > receivedMark_) {
    // New bytes on their way to the next whole segment: a slow link, not a stalled download.
    receivedMark_ = received;
    stalledMilliseconds_ = 0;
  } else if (downloading && now > lastTickMilliseconds_) {
    // One tick counts for at most the longest wait the manager makes in one (a back-off): a clock
    // that jumps is not time spent downloading.
    stalledMilliseconds_ += std::min<uint64_t>(now - lastTickMilliseconds_, kMaxMillisecondsOfOneTick);
  }
  lastTickMilliseconds_ = now;
  return downloading && stalledMilliseconds_ > kMaxMillisecondsWithoutProgress;
}

bool FileDownloadManager::giveUp(ErrorStruct error, ProgressBound bound) {
  boundReached_.store(bound);
  RIR_ERROR("Giving up the download after %u attempts and %llu seconds without progress (bound reached: %s)",
            attemptsWithoutProgress_.load(), static_cast<unsigned long long>(stalledMilliseconds_ / 1000),
            bound == BOUND_ATTEMPTS ? "attempts" : "time");
  if (error.errorType == RIR_ERROR_NONE) {
    error.errorType = RIR_ERROR_CONNECTION;
    error.extendedErrorCode = 0;
    error.message = "The download made no progress. Either the server is not responding or the network bandwidth is "
                    "too low. Try after some time.";
  }
  error.isResumable = false;
  error.action = ERROR_ACTION_FATAL;
  return failFatally(error);
}

bool FileDownloadManager::failFatally(ErrorStruct& error) {
  {
    std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
    if (!lockFromManagerThread(guard)) return true;
    stopLocked();
  }
  RIR_TRACE("Fatal error has occurred. Error code is %llu and error type is %d",
            static_cast<unsigned long long>(error.extendedErrorCode), error.errorType);
  session_.progressState.store(DOWNLOAD_STATE_FAILED);
  session_.setLastError(error);
  session_.callIntercepts(IRirIntercept::INTERCEPT_ERROR, &error, sizeof(error));
  state_.store(DOWNLOAD_STATE_FAILED);
  return true;
}

bool FileDownloadManager::detectAndFixZEZErrors() {
  ErrorStruct error;
  int32_t type = 0;
  const ErrorAction action = session_.handleNextError(error, type);
  if (action == ERROR_ACTION_NONE) return false;
  session_.resetProgressIfSingleStream();
  // Every attempt the error handling starts again counts until the download makes progress; a
  // server that always fails the same way, or cuts every body short, is not tried for ever.
  if (action == ERROR_ACTION_RETRY || action == ERROR_ACTION_WAIT_RETRY || action == ERROR_ACTION_PAUSE) {
    watchProgress(true);
    if (attemptsWithoutProgress_.fetch_add(1) + 1 > kMaxAttemptsWithoutProgress) return giveUp(error, BOUND_ATTEMPTS);
  }
  switch (action) {
    case ERROR_ACTION_PAUSE: {
      {
        std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
        if (!lockFromManagerThread(guard)) return true;
        pauseLocked();
      }
      session_.removeErrorPacketsOfType(type);
      session_.setLastError(error);
      session_.callIntercepts(IRirIntercept::INTERCEPT_ERROR, &error, sizeof(error));
      return false;
    }
    case ERROR_ACTION_RETRY:
      RIR_INFO("some intermittent error. Retrying now. Error code is %llu and error type is %d",
               static_cast<unsigned long long>(error.extendedErrorCode), error.errorType);
      return false;
    case ERROR_ACTION_FATAL: {
      {
        std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
        if (!lockFromManagerThread(guard)) return true;
        stopLocked();
      }
      // An answer that came from another version of the file proves the change by itself.
      if (!session_.singleStreamRequested.load() &&
          (session_.fileChangedOnServer.load() || checkForBitsSwapOnServer())) {
        std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
        if (!lockFromManagerThread(guard)) return true;
        deleteDownloadedFileLocked();
        error.errorType = RIR_ERROR_FILE_CHANGED;
        error.message = "Bits have changed on the server. All files should be downloaded again now";
        error.action = ERROR_ACTION_FILE_CHANGED;
        error.isResumable = false;
      }
      session_.progressState.store(DOWNLOAD_STATE_FAILED);
      RIR_TRACE("Fatal error has occurred. Error code is %llu and error type is %d",
                static_cast<unsigned long long>(error.extendedErrorCode), error.errorType);
      session_.setLastError(error);
      session_.callIntercepts(IRirIntercept::INTERCEPT_ERROR, &error, sizeof(error));
      state_.store(DOWNLOAD_STATE_FAILED);
      return true;
    }
    case ERROR_ACTION_WAIT_RETRY: {
      // Waited in slices, so that a pause or a close is not held up by the back-off.
      RIRClock& clock = RIRClock::current();
      // A test may shorten the engine's own back-off, never the wait the server asked for.
      const uint64_t total =
          KivoUtils::RetryPauseMilliseconds(error.retryAfterSeconds * 1000, error.serverWaitSeconds * 1000);
      for (uint64_t waited = 0; waited < total && state_.load() == DOWNLOAD_STATE_DOWNLOADING && !closing_.load();
           waited += 100)
        clock.sleepMilliseconds(std::min<uint64_t>(100, total - waited));
      RIR_INFO("some intermittent error. Retrying now (after wait). Error code is %llu and error type is %d",
               static_cast<unsigned long long>(error.extendedErrorCode), error.errorType);
      if (state_.load() == DOWNLOAD_STATE_DOWNLOADING) pool_.resumeAllActiveThreads();
      return false;
    }
    default:
      return false;
  }
}

bool FileDownloadManager::settleWriter() {
  RIRClock& clock = RIRClock::current();
  JobPoolContainer* jobs = session_.getJobPoolContainer();
  for (uint64_t waited = 0; jobs->getJobsCount(JOB_TYPE_SERIALIZATION) > 0; waited += kTickMilliseconds) {
    if (waited >= kMaxWriterSettleMilliseconds || closing_.load()) return false;
    clock.sleepMilliseconds(kTickMilliseconds);
  }
  // Nothing is queued any more, and nothing is handed over while the download threads are paused:
  // once the writer is paused, the piece it was writing is on disk.
  serializer_->pause();
  for (uint64_t waited = 0; serializer_->getWorkerState() != WORKER_PAUSED; waited += kTickMilliseconds) {
    if (waited >= kMaxWriterSettleMilliseconds || closing_.load() ||
        serializer_->getWorkerState() == WORKER_TERMINATED)
      return false;
    clock.sleepMilliseconds(kTickMilliseconds);
  }
  // A write that failed went back to the queue.
  return jobs->getJobsCount(JOB_TYPE_SERIALIZATION) == 0;
}

bool FileDownloadManager::switchToOneStream() {
  if (session_.anyDownloadThreadRunning()) {
    if (!oneStreamWaitsForParts_)
      RIR_INFO("the rest of the file goes as one stream once the parts on their way have ended");
    oneStreamWaitsForParts_ = true;
    return false;
  }
  oneStreamWaitsForParts_ = false;
  bool planned = false;
  {
    std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
    if (!lockFromManagerThread(guard)) return true;
    if (state_.load() != DOWNLOAD_STATE_DOWNLOADING || !serializer_) {
      session_.keepParts();
      return false;
    }
    pool_.pauseAllThreads();
    if (settleWriter()) {
      planned = session_.startOneStream();
    } else {
      RIR_WARN("the writer did not finish the pieces it was handed; the download goes on in parts");
      session_.keepParts();
      planned = true;
    }
    serializer_->resume();
    if (planned) pool_.resumeAllActiveThreads();
  }
  if (planned) return false;
  ErrorStruct error{RIR_ERROR_JOB_CREATION, 0,
                    "Failed to create the download jobs for the current file. Some unknown error.", 0, true,
                    ERROR_ACTION_FATAL};
  return failFatally(error);
}

bool FileDownloadManager::fetchValidatorsFromServer(AnswerProof::Version& now) {
  RIRPreference* preference = session_.getRIRPreference();
  HttpCommunicator communicator(session_.getSessionsContainer(), preference);
  auto fail = [&](const char* message) {
    RIR_TRACE("%s", message);
    RIRErrorHandler handler;
    handler.processErrorPacket(communicator.getCurrentError());
    session_.takeHandlerError(handler);
    return false;
  };
  if (!communicator.init(session_.getSessionsContainer(), preference))
    return fail("fetchValidatorsFromServer: failed to init the http downloader to get the ETAG value");
  const std::string& path =
      preference->headCallRelativePath.empty() ? preference->serverRelativePath : preference->headCallRelativePath;
  if (!communicator.createAndSendRequest(path, "HEAD", "", false))
    return fail("fetchValidatorsFromServer: failed to create and send the new request to get the ETAG value");
  if (!communicator.getResponseHeader("ETag", now.etag) ||
      !communicator.getResponseHeader("Last-Modified", now.lastModified))
    return fail("fetchValidatorsFromServer: failed to get the ETAG value from the head request");
  now.size = 0;
  return true;
}

bool FileDownloadManager::sameFileOnServer() {
  AnswerProof::Version now;
  if (!fetchValidatorsFromServer(now)) return false;
  return AnswerProof::sameVersion(
      AnswerProof::Version{session_.getResponseHeader("ETag"), session_.getResponseHeader("Last-Modified"), 0}, now);
}

void FileDownloadManager::detectAndFixDeadConnections() {
  if (session_.getRIRPreference()->isSingleStreamFileDownload) return;
  const uint64_t now = RIRClock::current().nowSeconds();
  const uint64_t limit = session_.deadConnectionSeconds.load();
  for (uint32_t i = 0; i < session_.threadActivityCount(); ++i) {
    ThreadActivity* activity = session_.threadActivity(i);
    if (activity == nullptr || !activity->isRunning.load()) continue;
    const uint64_t last = activity->lastActivityTime.load();
    const uint64_t since = last != 0 ? last : activity->startTime.load();
    if (now > since && now - since > limit) {
      RIR_INFO("Canceling the job for thread %d. The thread seems to be hanged since no activity for the last %ld seconds. time reported is %ld",
               static_cast<int>(i), static_cast<long>(now - since), static_cast<long>(since));
      pool_.cancelThreadCurrentJob(i);
      ++deadConnections_;
    } else if (last != 0) {
      deadConnections_ = 0;
    }
  }
  if (deadConnections_ > kMaxDeadConnections) {
    RIR_INFO("dead connections count reached maximum limit of %d", kMaxDeadConnections);
    InternalErrorPacket packet;
    packet.type = ERROR_DEAD_CONNECTIONS;
    packet.code = 503;
    packet.message =
        "Dead connections maximum limit reached. Either the server is not responding or the network bandwidth is too "
        "low. Try after some time.";
    session_.addErrorPacket(packet);
    deadConnections_ = 0;
  }
}

void FileDownloadManager::takeAdaptiveActionToOptimizeDownload(RIRAnalyzer& analyzer) {
  const int32_t active = pool_.getActiveThreadCount();
  ++adaptiveSamples_;
  analyzer.sampleRIRState();
  analyzer.sendAnalyticsData();
  const RIRPreference* preference = session_.getRIRPreference();
  if (!preference->adaptiveThreadControl || adaptiveSamples_ <= static_cast<uint32_t>(active / 4 + 4)) return;
  bool valid = false;
  const adaptiveAction action = analyzer.calculateNextAction(valid);
  if (!valid) return;
  adaptiveSamples_ = 0;
  if (action == EXCITE) {
    if (static_cast<uint64_t>(active) < pool_.getThreadCount()) {
      RIR_INFO("incrementing the thread. now the active thread count is %d", active + 1);
      pool_.activateNextThread();
    } else {
      analyzer.setLastAction(NOP);
    }
  } else if (action == DAMP) {
    if (active > 1) {
      RIR_INFO("decrementing the thread count. now the active thread count is %d", active - 1);
      pool_.deactivateNextThread();
    } else {
      analyzer.setLastAction(NOP);
    }
  }
}

void FileDownloadManager::sendAnalyticsDataToZEZClient() {
  JobPoolContainer* jobs = session_.getJobPoolContainer();
  RIRQueueRecord queue{static_cast<int32_t>(jobs->getJobsCount(JOB_TYPE_SERIALIZATION)), pool_.getActiveThreadCount(),
                       static_cast<int32_t>(jobs->getJobsCount(JOB_TYPE_DOWNLOAD))};
  session_.callIntercepts(IRirIntercept::INTERCEPT_QUEUE_STATE, &queue, sizeof(queue));
  for (uint32_t i = 0; i < session_.threadActivityCount(); ++i) {
    ThreadActivity* activity = session_.threadActivity(i);
    RIRThreadRecord record{static_cast<int32_t>(i), pool_.getThreadState(i),
                           activity ? activity->downloadedBytes.load() : 0};
    session_.callIntercepts(IRirIntercept::INTERCEPT_THREAD_STATE, &record, sizeof(record));
  }
}
