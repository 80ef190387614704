#pragma once
// DownloadGlobalData: the shared state of one file download (the download session). The manager,
// the download jobs and the serializer job all work on it: preferences, job queues, output file,
// state file, segment pool, error packets and the last error, progress counters, response headers,
// per-thread activity and the client's callbacks. Two parts of it are classes of their own: the
// download's first request and the early requests (FirstRequests), and what is known of a server
// that stops honouring byte ranges, with the whole-file answer that carries refused segments
// (RangeRefusals).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/FirstRequests.h"
#include "download_engine/JobPoolContainer.h"
#include "download_engine/QRMDFileManager.h"
#include "download_engine/RIRClock.h"
#include "download_engine/RIRErrorHandler.h"
#include "download_engine/RIRFileUtil.h"
#include "download_engine/RIRGlobalSessionsContainer.h"
#include "download_engine/RIRPreference.h"
#include "download_engine/RIRSegmentMemoryPool.h"
#include "download_engine/RIRTypes.h"
#include "download_engine/RangeRefusals.h"

class DataSegment;
class DownloadJob;
class HttpCommunicator;

// Activity of one download thread (seconds of the engine clock).
struct ThreadActivity {
  std::atomic<uint64_t> startTime{0};
  std::atomic<uint64_t> lastActivityTime{0};
  std::atomic<uint64_t> endTime{0};
  int32_t unused = 0;
  std::atomic<bool> isRunning{false};
  std::atomic<uint64_t> downloadedBytes{0};
};

class DownloadGlobalData {
 public:
  static constexpr const char* kStateFileSuffix = ".qrmd";
  // Attempts to create the temporary file and to give it its length.
  static constexpr int kCreateFileTries = 3;
  static constexpr int kExtendFileTries = 4;
  // Largest file a gzip body may inflate to; a larger output fails the decompression.
  static constexpr uint64_t kMaxGunzipOutputBytes = 4ull * 1024 * 1024 * 1024;
  // The largest body of a file whose size is not known (a single stream without a size): past it
  // the download stops with an HTTP error instead of writing on until the disk is full.
  static constexpr uint64_t kMaxBodyOfUnknownSize = 4ull * 1024 * 1024 * 1024;

  DownloadGlobalData();
  ~DownloadGlobalData();
  DownloadGlobalData(const DownloadGlobalData&) = delete;
  DownloadGlobalData& operator=(const DownloadGlobalData&) = delete;

  bool initialize(const RIRInputStruct& input);
  bool isInitialised() const { return initialised_.load(); }
  bool reopenConnection();
  bool initializeFileDownload();

  RIRPreference* getRIRPreference() { return &preference_; }
  JobPoolContainer* getJobPoolContainer() { return &jobs_; }
  RIRFileUtil* getFileUtilHandler() { return &outputFile_; }
  RIRGlobalSessionsContainer* getSessionsContainer() { return &sessions_; }
  RIRSegmentMemoryPool* getSegmentPool() { return &segmentPool_; }
  QRMDFileManager* getQRMDFileManager() { return &stateFile_; }
  bool setPreference(const RIRPrefStruct& record) { return preference_.setPreference(record); }

  // The size of the file, its validators and whether the server honours byte ranges. With
  // `firstPart` (a fresh download of the whole file, freshWholeFile), the download's first request
  // is the GET of its first segment, whose answer tells all that and whose body is kept open for
  // the job that reads it (takeFirstAnswer): a part (206) goes to the first segment's job, the
  // whole file (200 with its length) to the one stream. Otherwise, and when that answer is
  // anything else, a HEAD request and a two-byte range probe tell it; an answer not here within
  // firstAnswerWaitMilliseconds stays open as the first segment's request meanwhile.
  // A first answer not here after earlyRequestWaitMicros is a far server's: the requests of the
  // next segments leave then (see kEarlyRequests), while it is awaited.
  bool retrieveRemoteFileSize(bool firstPart = false);
  // A download of the whole file that starts afresh: no partial file, no part of the file, no HEAD
  // address of the client's own, no single stream asked for.
  bool freshWholeFile();
  // The open answer to the download's first request goes to `into`. For a part (`whole` false)
  // only to the job whose range starts at the file's first byte, and for an answer that is here
  // only while it ends within `limit`, `answeredEnd` then being where it ends (where the request
  // asked it to for one not here yet); for the whole file (`whole` true) always. False when there
  // is none of that kind (it was taken, dropped, or is of the other kind).
  bool takeFirstAnswer(HttpCommunicator& into, bool whole, uint64_t start, uint64_t limit, uint64_t& answeredEnd) {
    return firstRequests_.take(into, whole, start, limit, answeredEnd);
  }
  // Closes the first request's answer, and the early requests (kEarlyRequests), that no job took.
  void dropFirstAnswer() { firstRequests_.drop(); }
  // On a far link the other segments' requests cost two round trips more once the first answer
  // has told the size (their connections, then the requests), a time that a client which asks for
  // the whole file at once spends receiving. So where the first answer is not here after
  // kEarlyRequestWaitMicros (a millisecond or less on loopback and a local network), the requests
  // of the segments after the first leave at once, each on a connection of its own: at most
  // kEarlyRequests of them, and no more than the other threads. Each asks for its segments
  // (kEarlyUnits) as the job of the first would, and its answer waits, not taken and not judged,
  // for that job (takeEarlyRequest), which judges it at its first byte as the answer to its own
  // request: the file's size, its validators and the part. A request that no job takes is closed
  // (dropFirstAnswer). What they can cost: a file smaller than the segments asked for has up to
  // kEarlyRequests requests more, each answered 416 without a byte of the file; a server that
  // answers every range with the whole file sends, on each, what it sends before the close reaches
  // it (HttpCommunicator::sendEarlyRequest: on a far link its first flight, through loopback its
  // socket buffers). Not for a download that asks for its last segments first
  // (overlappedExtraction).
  // Early request i (from 1) asks for kEarlyUnits[i - 1] times earlyRequestUnitBytes, in whole
  // segments and at least one; one of several segments is taken by the job of its first segment as
  // a run (the segments after the first are that run's from the plan on, see takeEarlyRun). Through
  // a link whose connections no window bounds, every byte asked for once the first answer is here
  // comes a round trip after the bytes asked for before it: with twelve threads the first round
  // trip asks for about 64 MiB. Where each connection carries less (a window, a server's cap per
  // connection), a request costs its connection the time of its bytes: with 2 MiB segments the
  // first eight requests of one segment each keep a file of up to 16 MiB on eight connections, and
  // none asks for more than 16 MiB, whatever the segment size (docs/tools.md gives the figures the
  // numbers were chosen by).
  static constexpr uint64_t kEarlyRequests = 11;
  static constexpr uint64_t kEarlyUnits[kEarlyRequests] = {1, 1, 1, 1, 1, 1, 1, 4, 4, 8, 8};
  static constexpr uint64_t kEarlyRequestUnitBytes = 2097152;
  // Tests whose segments are smaller set a smaller unit, to keep the layout in their segments.
  std::atomic<uint64_t> earlyRequestUnitBytes{kEarlyRequestUnitBytes};
  static constexpr uint64_t kEarlyRequestWaitMicros = 20000;
  // How often the early requests are moved on while the first answer is awaited.
  static constexpr int64_t kEarlyRequestSliceMilliseconds = 2;
  // The early request of the segment that starts at `start` and ends at `end` (the job's range)
  // goes to `into`. False when there is none, or one that asked for another range (closed then).
  bool takeEarlyRequest(HttpCommunicator& into, uint64_t start, uint64_t end) {
    return firstRequests_.takeEarly(into, start, end, downloadStartAddress.load() + bytesToDownload.load());
  }
  // The segments after segment `index` that its early request asked for as well (the run's, from
  // the plan on, in file order) and where that request's range ends within the file (exclusive).
  // False when the segment's early request asked for that segment alone, or none was kept for it.
  bool takeEarlyRun(uint64_t index, std::vector<uint64_t>& segments, uint64_t& end) {
    return firstRequests_.earlyRun(index, segments, end);
  }
  // How many early requests were sent for the download (tests).
  std::atomic<uint64_t> earlyRequestsSent{0};
  // Of those, the requests of segments the download has, once it is planned (FirstRequests::keepForPlan).
  std::atomic<uint64_t> earlyRequestsKept{0};
  bool validateFilePartDownloadPreference();
  bool validateQRMDHeaders(const std::map<std::string, std::string>& headers);
  void createQRMDHeadersMap(std::map<std::string, std::string>& out);

  bool addRIRIntercept(IRirIntercept::InterceptType type, IRirIntercept* intercept);
  int32_t callIntercepts(IRirIntercept::InterceptType type, const void* data, unsigned int size);

  bool createAndAddDownloadingJob(DataSegment* segment, uint32_t jobIndex, uint64_t bytesDone, bool atFront);
  bool createAndAddSerializationJob(DataSegment* segment, uint32_t jobIndex, uint64_t offsetInSegment,
                                    uint64_t length, uint64_t fileOffset, bool lastPiece);
  // The same for a piece received into a piece buffer: the job writes it from `piece` (which it
  // takes over; on failure the piece stays with the caller).
  bool createAndAddSerializationJob(DataSegment* segment, uint32_t jobIndex, uint64_t offsetInSegment,
                                    uint64_t length, uint64_t fileOffset, bool lastPiece, PieceBuffer& piece);

  // Download jobs that receive a segment in pieces list themselves while they do. A download thread
  // that finds the download queue empty then takes the upper part of the listed job with the most
  // left (see DownloadJob::splitOffUpperPart): at the tail of a download no thread idles while a
  // few others still fetch whole segments.
  void offerForSplit(DownloadJob* job);
  void withdrawFromSplit(DownloadJob* job);
  // True when a part was split off and queued.
  bool shareTailWork();

  void addErrorPacket(const InternalErrorPacket& packet);
  // Runs the packets of the lowest pending type through the error handler; 7 when none is pending.
  ErrorAction handleNextError(ErrorStruct& out, int32_t& type);
  void removeErrorPacketsOfType(int32_t type);
  size_t pendingErrorPacketCount();
  // True while a packet of `type` waits for the manager.
  bool errorPacketPending(int32_t type);

  void setZEZErrorState(int32_t type, const std::string& message, uint64_t code, bool resumable);
  void setLastError(const ErrorStruct& error);
  void getLastError(ErrorStruct& out) const;
  // Copies the error handler's last error into the last error.
  void takeHandlerError(RIRErrorHandler& handler);

  // Removes the partial file (when this download created it) and the state file, unless another
  // download holds the partial file.
  bool cleanupFileDownload();

  // True (with error -100 in the last error) when a file already has the final name.
  bool finalNameIsTaken();
  // The partial file is locked by the download that uses it, from before its state file is read or
  // replaced until the file has its final name: a second download of the same target (in this
  // process or another) is refused with error -100 while the first runs, and touches nothing of it.
  // Releasing a lock that is not held does nothing.
  void releaseDownloadLock();
  // Bytes of the partial file found when a download resumed: a state-file record is trusted only
  // as far as the file really reaches.
  uint64_t resumedFileBytes() const { return resumedFileBytes_; }
  // Before the partial file gets its final name: it is still the file this download opened, a
  // regular file, and as long as the download. False with the last error set otherwise.
  bool verifyDownloadedFile();
  // Whether a client callback reads whole segment buffers (segment checks). Without one, a
  // segment needs no buffer of its own: its bytes travel in piece buffers (PieceBufferPool) from
  // the network to the file. Clients register these callbacks before the download starts.
  bool clientReadsSegments() const { return clientReadsSegments_.load(); }
  // A ranged answer showed that the file on the server is no longer the one being downloaded.
  std::atomic<bool> fileChangedOnServer{false};

  // ---- A server that stops honouring byte ranges (RangeRefusals) ----
  static constexpr uint32_t kMinRangeRefusalsBeforeOneStream = RangeRefusals::kMinRangeRefusalsBeforeOneStream;
  RangeRefusals& rangeRefusals() { return refusals_; }
  // Refusals of a range (the whole file, 200, for a part) in a row after which the rest of the
  // download goes as one stream: one for each download thread that has a part to ask for (a whole
  // round of requests refused), and at least kMinRangeRefusalsBeforeOneStream. A server that
  // refuses some parts only (while it lacks the capacity, or a proxy's odd page) keeps the parallel
  // download: the pieces of the parts it honours break the row.
  uint32_t rangeRefusalsBeforeOneStream() const;
  // A download job's part was answered with the whole file; at the bound, oneStreamWanted is set
  // and the manager woken (or an open carrier takes everything).
  void noteRangeRefused() { refusals_.noteRefused(rangeRefusalsBeforeOneStream()); }
  // Some part of this download was answered with the whole file (or a page): every later request
  // may be too, and each refusal costs what its server sent before the connection closed (about
  // what the connection's buffers hold). Download jobs then ask for their whole range at once
  // instead of in tail requests (DownloadJob::kTailRequestBytes): fewer requests, fewer refusals.
  bool partsRefused() const { return refusals_.partsRefused(); }
  // What a request costs on this link, from the last answer a job timed: the wait for its first
  // byte and the rate its body came at. A request at the tail of a download (see
  // DownloadJob::kTailRequestBytes) asks for at least what the link brings in
  // kTailRequestRoundTrips of those waits, so that the waits cost the download at most a fifth of
  // its time; on a link where waits are short next to the bodies that stays kTailRequestBytes.
  static constexpr uint64_t kTailRequestRoundTrips = 4;
  void noteAnswerTiming(uint64_t waitMicros, uint64_t bodyMicros, uint64_t bodyBytes);
  // The least a request at the tail asks for (at least `floor`); UINT64_MAX: everything left.
  // Before any answer was timed, the wait for the download's first answer is all that is known of
  // the link: where it took kSlowLinkWaitMicros or more (a far server; on loopback and a local
  // network it takes a millisecond or less), a request asks for everything left, since each
  // further request would cost that wait again, and an idle thread's split a new connection too;
  // otherwise `floor`.
  static constexpr uint64_t kSlowLinkWaitMicros = 80000;
  uint64_t tailRequestBytes(uint64_t floor) const;
  // ---- Runs: several segments in one request on a far link ----
  // On a far link each request costs a round trip before its first byte, and a new connection one
  // more. A job whose connection is ready (an idle one is kept) then asks for its segment and the
  // segments after it that no job has begun, in one request (a run, read by its SegmentStream), as
  // many as the link brings in kRunRoundTrips waits for an answer: what it brings before a new
  // connection could bring its first byte, and no more than its share of the segments still to be
  // written (see runRequestBytes). On a near link, and before an answer was timed, none.
  static constexpr uint64_t kRunRoundTrips = 2;
  uint64_t runRequestBytes() const;
  // Whether an answer's body has been timed (noteAnswerTiming).
  bool answerTimed() const { return answerWaitMicros_.load() != 0; }
  // A job of the opening answers (the first answer's, or an early request's kept for the plan) has
  // decided what it takes after its segment (a run, on a far link): once all of them have, the
  // manager's wait for them ends (FileDownloadManager::waitForTheFirstAnswersBody).
  void noteOpeningJobOver() {
    openingJobsOver_.fetch_add(1);
    managerWake.signal();
  }
  bool openingJobsOver() const { return openingJobsOver_.load() >= 1 + earlyRequestsKept.load(); }
  // The wait for the download's first answer (0: not known).
  uint64_t firstAnswerWait() const { return firstAnswerWaitMicros_.load(); }
  // A job begins work on segment `index` (its own first request): false when a run took the segment
  // first; the job then ends without a request (the run writes the segment).
  bool beginSegment(uint64_t index);
  // A run takes segment `index`: false when a job has begun it, or another run took it.
  bool claimForRun(uint64_t index);
  // The plan keeps an early request for segments first..last: the first is its job's (no run
  // takes it), the others that job's run's (their own jobs end without a request).
  void claimForEarlyRequest(uint64_t first, uint64_t last);
  // Neither a job nor a run has taken segment `index` yet.
  bool untouched(uint64_t index);
  // A download job's part was answered with the whole file, which `refusing` holds open
  // (HttpCommunicator::keepRefusedWholeFile): the answer is kept for the one stream
  // (RangeRefusals::keepWholeFile), and the rest of the download goes as one stream at once.
  void noteWholeFileRefused(HttpCommunicator& refusing);
  // The one stream takes the kept whole-file answer, if there is one, as the answer to its request
  // for the bytes first..last; false when there is none.
  bool takeKeptWholeFile(HttpCommunicator& into, uint64_t firstByte, uint64_t lastByte);
  // A whole-file answer carried refused segments in this download (RangeRefusals' carrier).
  bool carried() const { return refusals_.carried(); }
  // Every segment not yet asked for goes to the open carrier (a whole round was refused); jobs that
  // cannot go to it (parts of a split segment) send no request meanwhile (requestsHeld).
  bool carrierTakesAll() const { return refusals_.carrierTakesAll(); }

  // The rest of the download is to go as one stream; the manager moves it there (see
  // startOneStream) and clears this, also when it could not.
  std::atomic<bool> oneStreamWanted{false};
  // The rest of the download goes as one stream.
  bool inOneStream() const { return refusals_.inOneStream(); }
  // The download could not be moved to one stream now: it goes on in parts, and the refusals in a
  // row count from none again.
  void keepParts() {
    refusals_.keepParts();
    oneStreamWanted.store(false);
  }
  // Download jobs send no new request while this holds (they park their threads and wait for the
  // manager): the file changed on the server, or the download is being moved to one stream (by the
  // manager, or by an open carrier).
  bool requestsHeld() const {
    return fileChangedOnServer.load() || oneStreamWanted.load() || refusals_.carrierTakesAll();
  }
  // Moves the rest of the download to one stream. Called by the manager while no download job
  // runs and once the writer has written every piece handed to it, so that what is on disk is
  // known segment by segment: every queued download job goes (a job a thread still holds ends
  // without a request when it runs, see planGeneration), segment buffers are given back, and one
  // job takes every segment not yet written, in file order (DownloadJob::initializeStream). The
  // state file goes on recording each segment. False when the stream's job could not be made (no
  // memory); the download cannot go on then.
  bool startOneStream();
  // Jobs planned before the plan last changed end at once, without a request, when they run.
  std::atomic<uint64_t> planGeneration{0};
  // A single stream received its body whole, `bytes` long. Every attempt writes from the file's
  // first byte, so one that failed may have written beyond the end of this body: the partial file
  // is cut to it before it gets its final name.
  void noteWholeBody(uint64_t bytes) {
    wholeBodyBytes_.store(bytes);
    wholeBodyNoted_.store(true);
  }

  // Creates `count` thread-activity entries marked not running (before the threads start).
  void createThreadActivities(uint32_t count);
  uint32_t threadActivityCount() const { return static_cast<uint32_t>(activities_.size()); }
  ThreadActivity* threadActivity(uint32_t index);
  void setDownloadThreadStartTime(uint32_t index);
  void setDownloadThreadActivity(uint32_t index);
  void setDownloadThreadEndTime(uint32_t index);
  void updateThreadDownloadWork(uint32_t index, uint64_t bytes);
  // A download thread is in a run of its job: receiving an answer, or about to ask for one (a run
  // asks for nothing while requests are held, see requestsHeld).
  bool anyDownloadThreadRunning() const;

  void resetProgressIfSingleStream();
  bool renameTemporaryDownloadedFile(const std::string& name);
  bool unzipTemporaryDownloadedFile(const std::string& name);
  // Closes the files of the download; with `keepDownloadLock` the partial file stays locked (for
  // the rename that finishes the download).
  bool closeDownloadGlobalData(bool keepDownloadLock = false);

  // Paths of this download.
  std::string temporaryFilePath() const;
  std::string stateFilePath() const;
  std::string finalFilePath() const;
  // Whether the serializer records progress in the state file.
  bool keepsStateFile() const;

  std::string getResponseHeader(const std::string& name) const;
  void setResponseHeader(const std::string& name, const std::string& value);

  // Progress record fields.
  std::atomic<uint64_t> bytesWritten{0};
  std::atomic<int32_t> progressState{3};

  std::atomic<bool> singleStreamRequested{false};
  std::atomic<uint64_t> remoteFileSize{0};
  std::atomic<uint64_t> downloadStartAddress{0};
  std::atomic<uint64_t> bytesToDownload{0};
  std::atomic<int64_t> pendingSegmentCount{0};
  // Wakes the manager thread before its tick ends: the last pending segment written, or a stop.
  RIRWakeEvent managerWake;
  // Takes one from pendingSegmentCount; the last one wakes the manager.
  void segmentNoLongerPending() {
    if (pendingSegmentCount.fetch_sub(1) == 1) managerWake.signal();
  }
  // The first request of the download has its answer, or failed to get one: the other threads may
  // ask (FileDownloadManager::waitForTheFirstAnswer).
  void noteFirstAnswer() { firstRequests_.noteFirstAnswer(); }
  bool firstAnswerKnown() const { return firstRequests_.firstAnswerKnown(); }
  // Takes the first answer for the caller, which keeps it (SegmentStream::becomeCarrier) and notes
  // it once that is set up: true when no answer was noted or taken before, and the manager had not
  // given up waiting.
  bool claimFirstAnswer() { return firstRequests_.claimFirstAnswer(); }
  // The manager gives up waiting: true unless the answer is being taken (noted in a moment then).
  bool giveUpOnTheFirstAnswer() { return firstRequests_.giveUpOnTheFirstAnswer(); }
  std::atomic<uint64_t> totalBytesReceived{0};
  // Bytes of the file received for the first time, whichever attempt brought them: bytes that a
  // restarted segment or stream receives again are not counted twice. A slow download that is still
  // receiving new bytes makes progress by this count before it has a whole segment written.
  std::atomic<uint64_t> newBytesReceived{0};
  // Bytes of the file handed to the writer for the first time, counted the same way: whole pieces
  // that a failed attempt no longer costs. A download that keeps handing over new pieces makes
  // progress by this count before it has a whole segment written.
  std::atomic<uint64_t> newBytesHandedOver{0};

  bool folderCreated = false;
  bool fileCreated = true;
  bool sizeFetched = false;
  // The server honours byte ranges, as the size query found (the first part's answer or the probe).
  std::atomic<bool> rangesHonoured{false};

  // Segment buffers that may be in memory besides one per download thread: segments that wait for
  // the writer (a whole segment is written at once, in a few milliseconds). A download job that finds
  // no room waits for the writer.
  static constexpr uint64_t kBuffersWaitingForWriter = 1;
  // A job waiting for buffer room looks at its own state this often.
  static constexpr int kBufferWaitSliceMilliseconds = 20;
  // Waits until one more segment buffer may be taken, or `stop` says to give up; false then.
  template <typename Stop>
  bool waitForBufferRoom(Stop stop);
  uint64_t maxBuffers() const;
  // Piece buffers in use at most: one per download thread and the pieces waiting for the writer.
  uint64_t maxPieces() const;
  // Takes a piece buffer once one is free, asking `stop` between waits: 1 taken, 0 stopped, -1 no
  // memory.
  template <typename Stop>
  int takePieceBuffer(PieceBuffer& out, Stop stop);

  // Length of one read slice of the download jobs' HTTP reads (tests shorten it).
  std::atomic<int> readSliceMilliseconds{1000};
  // The longest the other download threads wait for the answer to the download's first request
  // (FileDownloadManager::kFirstAnswerWaitMilliseconds; tests shorten it).
  std::atomic<uint64_t> firstAnswerWaitMilliseconds{10000};
  // The first answer's wait from which the link counts as slow (kSlowLinkWaitMicros; see
  // tailRequestBytes). Tests of a loopback server raise it: a sanitizer's slowness makes no far
  // server.
  std::atomic<uint64_t> slowLinkWaitMicros{kSlowLinkWaitMicros};
  // The first answer's wait after which the early requests leave (kEarlyRequestWaitMicros; see
  // kEarlyRequests). Tests of a loopback server raise it, as slowLinkWaitMicros.
  std::atomic<uint64_t> earlyRequestWaitMicros{kEarlyRequestWaitMicros};
  // How long a running download thread may go without activity before its connection counts as
  // dead (FileDownloadManager::kDeadConnectionSeconds; tests that hold a request open lengthen it).
  std::atomic<uint64_t> deadConnectionSeconds{100};

  // For tests: lowers the gunzip output limit (0 restores kMaxGunzipOutputBytes).
  void setGunzipOutputLimit(uint64_t bytes) { gunzipLimit_ = bytes ? bytes : kMaxGunzipOutputBytes; }
  // The limit of a body of unknown size; tests lower it (0 restores kMaxBodyOfUnknownSize).
  uint64_t unknownSizeBodyLimit() const { return unknownSizeLimit_.load(); }
  void setUnknownSizeBodyLimit(uint64_t bytes) { unknownSizeLimit_.store(bytes ? bytes : kMaxBodyOfUnknownSize); }

 private:
  bool openStateFileForResume(uint64_t k);
  // Notes how far the resumed partial file reaches and gives it the download's length again.
  bool trimResumedFile();
  bool writeFreshStateFile(uint64_t k);
  // Opens the partial file and locks it without waiting. False with the last error set: -100 when
  // another download holds it (or it is no longer the file at its name), else the open's error.
  bool takeDownloadLock(const std::string& temporary);
  void setFileInUseError();

  JobPoolContainer jobs_;
  RIRPreference preference_;
  std::recursive_mutex callbackLock_;
  std::map<int32_t, std::vector<IRirIntercept*>> intercepts_;
  RIRFileUtil outputFile_;
  std::atomic<bool> initialised_{false};
  RIRGlobalSessionsContainer sessions_;
  RIRErrorHandler errorHandler_;
  mutable std::mutex errorLock_;
  ErrorStruct lastError_;
  std::mutex sessionLock_;  // pending packets and retry counters
  // A packet waiting for the manager, with the count of progress reports (updateThreadDownloadWork)
  // made before it.
  struct PendingError {
    InternalErrorPacket packet;
    uint64_t progressReports = 0;
  };
  std::map<int32_t, std::vector<PendingError>> pendingErrors_;
  uint64_t progressReports_ = 0;
  // The progress count of the last intermittent packet handled.
  uint64_t lastIntermittentProgress_ = 0;
  QRMDFileManager stateFile_;
  RIRSegmentMemoryPool segmentPool_;
  mutable std::mutex headerLock_;
  std::map<std::string, std::string> responseHeaders_;
  std::vector<std::unique_ptr<ThreadActivity>> activities_;
  uint64_t gunzipLimit_ = kMaxGunzipOutputBytes;
  std::atomic<uint64_t> unknownSizeLimit_{kMaxBodyOfUnknownSize};
  uint64_t resumedFileBytes_ = 0;
  std::atomic<bool> wholeBodyNoted_{false};
  std::atomic<uint64_t> wholeBodyBytes_{0};
  std::atomic<bool> clientReadsSegments_{false};
  std::mutex splitLock_;
  std::vector<DownloadJob*> splittable_;
  // Per segment: begun by its job, or taken by a run (see beginSegment).
  enum SegmentClaim : uint8_t { kUntouched = 0, kBegun = 1, kInARun = 2 };
  std::mutex claimsLock_;
  std::vector<uint8_t> claims_;
  std::atomic<uint64_t> openingJobsOver_{0};
  // The descriptor that holds the partial file's lock (-1: none).
  std::atomic<int> downloadLock_{-1};
  // The download's first request (see retrieveRemoteFileSize).
  bool askForTheFirstPart();
  // The size request ended because the download is being closed: false, with a line in the log.
  bool sizeRequestStopped();
  // The link's last timed answer (see noteAnswerTiming): 0 while none was timed.
  std::atomic<uint64_t> answerWaitMicros_{0};
  std::atomic<uint64_t> bodyBytesPerSecond_{0};
  // The wait for the download's first answer (see tailRequestBytes): 0 while not known.
  std::atomic<uint64_t> firstAnswerWaitMicros_{0};
  FirstRequests firstRequests_{*this};
  RangeRefusals refusals_{oneStreamWanted, managerWake};
};

template <typename Stop>
bool DownloadGlobalData::waitForBufferRoom(Stop stop) {
  const int64_t limit = static_cast<int64_t>(maxBuffers());
  while (!segmentPool_.waitForBufferRoom(limit, kBufferWaitSliceMilliseconds)) {
    if (stop()) return false;
  }
  return true;
}

template <typename Stop>
int DownloadGlobalData::takePieceBuffer(PieceBuffer& out, Stop stop) {
  const uint64_t limit = maxPieces();
  for (;;) {
    const int got = segmentPool_.pieceBuffers().take(out, limit, kBufferWaitSliceMilliseconds);
    if (got != 0) return got;
    if (stop()) return 0;
  }
}
