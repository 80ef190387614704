#pragma once
// DownloadJob: downloads the bytes of one segment (or, in single-stream mode, the whole body as a
// chain of segment-sized chunks) and hands what it receives to the serializer.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "download_engine/AnswerProof.h"
#include "download_engine/BaseJob.h"
#include "download_engine/HttpCommunicator.h"

class DataSegment;
class DownloadGlobalData;

class DownloadJob : public BaseJob {
 public:
  // Received bytes handed to the writer in pieces of at least this size while a segment downloads.
  static constexpr uint64_t kHandOverBytes = 262144;
  // Pause between two reads (unless reads run back to back).
  static constexpr uint64_t kReadPauseMilliseconds = 10;
  // The longest a whole-file answer that takes every segment waits for the next one to be handed
  // to it, in slices of kCarrierWaitSliceMilliseconds.
  static constexpr uint64_t kCarrierWaitMilliseconds = 2000;
  static constexpr uint64_t kCarrierWaitSliceMilliseconds = 10;
  // A single stream that delivers nothing for this long is given up.
  static constexpr uint64_t kSingleStreamTimeoutSeconds = 60;
  // A segment download is split for an idle thread only when at least this much of it lies beyond
  // the piece it is receiving and the range its open request asks for.
  static constexpr uint64_t kMinSplitBytes = 524288;
  // At the tail of a download (fewer jobs wait in the queue than twice the download threads), a job
  // that receives in pieces asks for its range in requests of this many bytes, or of what the link
  // brings in a few round trips where that is more (DownloadGlobalData::tailRequestBytes), so that
  // an idle thread can take over what lies beyond the open request; before, and with one download
  // thread, it asks for all of it at once. A request is never cut short for a split: no byte is
  // asked for twice.
  static constexpr uint64_t kTailRequestBytes = 2 * kHandOverBytes;
  // A job whose runs fail without getting beyond where any earlier run of it got (bytes received or
  // handed to the writer) runs again at once after the first such failure; after each further one
  // it first waits a pause that starts at kRetryPauseMilliseconds and doubles up to
  // kMaxRetryPauseMilliseconds. A server that fails every request is thus not asked again and again
  // at once; a run that gets further ends the pauses.
  static constexpr uint64_t kRetryPauseMilliseconds = 100;
  static constexpr uint64_t kMaxRetryPauseMilliseconds = 2000;
  // A pause is waited in slices of this length, so that a pause or stop of the job is not held up.
  static constexpr uint64_t kRetryPauseSliceMilliseconds = 50;
  // A part answered with the whole file (a refusal) is no failing server: the job goes back to the
  // queue at once and asks again without a pause, and no thread waits for another's answer. A
  // server that refuses every part is found out by a whole round of refusals in a row
  // (DownloadGlobalData::noteRangeRefused); one that refuses some gets fewer, larger requests
  // (DownloadGlobalData::partsRefused).
  //
  //
  // A failed answer that asks for a wait (a busy server's 503 with Retry-After) is asked for again
  // only once that wait is over (RIRErrorHandler::retryAfterWaitSeconds), the other parts going on
  // meanwhile.
  //
  // The bytes that pass by in one stream before the bytes it wants (they are on disk already) are
  // compared with the partial file as they pass: a difference is a changed file. Bytes that the
  // writer has not written yet are waited for, at most this long.
  static constexpr uint64_t kMaxWriterWaitMilliseconds = 60000;
  // The partial file is read back for that comparison in slices of at most this many bytes.
  static constexpr uint64_t kCompareSliceBytes = 65536;

  explicit DownloadJob(uint32_t jobId);
  ~DownloadJob() override;

  bool initialize(void* session, DataSegment* segment, uint64_t bytesDone);
  // Makes this job one stream over the segments listed (indices in the session's segment pool, in
  // file order): the rest of a download from a server that no longer honours byte ranges. It asks
  // once for everything from the first byte not on disk to the end of the download, and takes the
  // answer whether it is that part (206) or the whole file (200, whose bytes before the part pass
  // by). Of each segment it takes only the ranges that are not on disk (a segment downloaded in
  // parts may have several), receiving and handing them to the writer as a segment job would (a
  // client that reads whole segments gets the segment from its start); every byte on disk already,
  // and segments written whole, pass by, compared with the partial file (see compareWithDisk): each
  // byte of the file is written once, and a segment is left to the writer, which frees it, with the
  // last piece of its last missing range. What an answer proves is AnswerProof's rule: the bytes
  // taken from a whole-file answer that only a comparison proves count once that answer has been
  // compared to the end of the download, so the stream goes on reading and comparing after its
  // last segment (compareToTheEnd), and the download is not complete before. A failed run asks
  // again from where its range got to, or from the first byte not yet proved.
  bool initializeStream(void* session, std::vector<uint64_t> segments);
  int32_t execute(uint32_t threadIndex) override;
  bool forceTerminateJob() override;
  bool reset() override;

  bool downloadAllPendingBytesForOneSegment(bool& done);
  bool downloadAllPendingBytesForWholeFile(bool& done);
  // One stream over segments (see initializeStream): each segment in turn.
  bool downloadSegmentsInOneStream(bool& done);
  bool callPostDownloadIntercept(DataSegment* segment);
  bool createNewSegment(uint64_t start, uint64_t index, uint64_t size, DataSegment** out);

  uint64_t downloadedBytes() const { return downloaded_; }

  // Bytes of this job's range beyond the piece it is receiving and its open request (0 while it
  // receives none).
  uint64_t splittableBytes();
  // Splits the upper part of this job's range, beyond its open request, off into a new job for the
  // same segment, queued at the front of the download queue; this job then ends where that part
  // begins. False (and nothing changed) when too little is left or the job is not receiving.
  bool splitOffUpperPart();

 private:
  void handCommunicatorError();
  void cancelCommunicator();
  // A body that ended before all asked-for bytes arrived: reported as a dropped connection.
  void reportDroppedConnection(uint64_t received, uint64_t expected);
  // A body that went on past the file's size, or past the client's maxFileBytes (`clientLimit`, then
  // with the extended code kRIRCodeFileTooLarge, and the job ends in ERROR_STATE): reported as an
  // HTTP error that stops the download.
  void reportOverlongBody(uint64_t received, uint64_t expected, bool clientLimit);
  bool isStopping() const;
  // Sends the request for the next bytes of the job's range, from `downloaded_` to `requestEnd`
  // (set here; see kTailRequestBytes). False when it could not be sent. A stream job sends one
  // only when its answer is not open any more (or has gone past the bytes it wants).
  bool openRequest(bool pieces, uint64_t& requestEnd);
  // Reads the next bytes of the job's range (at most `ask`) into `target`. A stream job's answer
  // goes on past the segment: the segment's range ends there as a body would (kReadComplete), and
  // bytes before the range (on disk already) pass by, read into `target`, compared with the disk
  // and reported as none.
  int readRange(uint8_t* target, uint64_t ask, uint64_t& got, bool greyspur);
  // Makes the next range of the stream that is not on disk the job's range (of its segment); false
  // when none is left. A carrier takes only a segment handed to it that starts where its answer has
  // got to.
  bool takeNextStreamSegment();
  // Opens the stream's answer for the bytes from `from` (or from the first byte not proved yet,
  // when that comes first) to the end of the download, unless the open one comes to them.
  bool openStreamFrom(uint64_t from);
  // The stream has taken every range; bytes it took are not proved yet (see initializeStream): it
  // reads on to the end of the download, comparing every byte with the partial file. `done` once
  // everything is proved.
  bool compareToTheEnd(bool& done);
  // Notes what `length` bytes of the stream's answer up to `position` (its offset in the remote
  // file) proved (AnswerProof): taken for the file, or passed by, compared.
  void noteProof(bool taken, uint64_t position, uint64_t length);
  // The setting of the job's requests for a part: the file they are for, and whether they go on
  // connections of their own.
  void prepareRequests();
  // The answer to this job's first request, for the part from the file's first byte, is the whole
  // file of the same version: the job keeps it as the carrier (DownloadGlobalData::openCarrier) of
  // its own part and of the segments handed to it; its answer has got to `position`. False when no
  // carrier can be opened.
  bool becomeCarrier(uint64_t position, bool proven);
  // The carrier's run ended (`done`: nothing more came its way, else it failed or was paused):
  // the segments handed to it and not taken go back to the queue, and the job is a job of its
  // segment again, if it has one.
  void stopCarrying();
  // This job's segment, when no attempt of it received a byte, goes to the open carrier; false when
  // it cannot.
  bool handToCarrier();
  // `position` within the job's range, down to a whole piece unless it is the range's end.
  uint64_t wholePieces(uint64_t position);
  // How far the job's runs got, for the pauses between failed runs: received in pieces, only whole
  // pieces count, so a body cut again and again within one piece is no progress though its bytes
  // are kept; a segment buffer keeps nothing of a failed run, so what it received counts too.
  uint64_t reachedSoFar();
  // Waits the pause that the failures in a row without progress call for (see
  // kRetryPauseMilliseconds). False when the job was paused, stopped or terminated meanwhile.
  bool pauseBeforeRetry();
  // Compares bytes of the remote file at `offset` that a stream passes by with the partial file
  // (only the download's own bytes; each is on disk, or on its way to the writer, which it waits
  // for).
  HttpCommunicator::PassedBytes compareWithDisk(uint64_t offset, const uint8_t* bytes, size_t length);
  void refusePassedBytes(HttpCommunicator::PassedBytes same);
  // Waits until bytes [from, to) of segment `index` are on disk (see kMaxWriterWaitMilliseconds).
  // False when the time ran out or the job was paused, stopped or terminated.
  bool waitUntilWritten(uint64_t index, uint64_t from, uint64_t to);
  // Counts, in the session's newBytesReceived, the bytes of this job's range up to `position` (from
  // the start of its segment or stream) that no earlier attempt of the job received.
  void noteReceivedUpTo(uint64_t position);
  // Counts, in the session's newBytesHandedOver, the bytes up to `position` (as above) that this
  // job has handed to the writer and no earlier attempt of it had.
  void noteHandedOverUpTo(uint64_t position);

  // Makes this job download [begin, end) of its segment: the upper part of a split.
  void takePart(uint64_t begin, uint64_t end, uint64_t receivedHighWater);
  // Enters (or leaves) the session's list of jobs whose range can be split.
  void offerForSplit(bool receiving);

  std::atomic<bool> forceTerminate_{false};
  uint32_t threadIndex_ = 0;
  DownloadGlobalData* session_ = nullptr;
  DataSegment* segment_ = nullptr;
  uint64_t downloaded_ = 0;
  uint64_t pending_ = 0;
  uint64_t handedOver_ = 0;
  // The farthest position any attempt of this job received up to (see noteReceivedUpTo).
  std::atomic<uint64_t> receivedHighWater_{0};
  // The farthest position any attempt of this job handed to the writer up to (only the job's own
  // thread, or its maker before it is queued, moves it).
  uint64_t handedHighWater_ = 0;
  // This job's range of its segment: it starts again at `begin_` and ends at `end_` (the segment's
  // size unless the range was split). `end_`, `receiving_` (the end of the piece being received,
  // 0 while none is) and `requested_` (the end of the range the open request asks for) are
  // guarded by `rangeLock_`; a split moves `end_` only beyond both.
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
  uint64_t receiving_ = 0;
  uint64_t requested_ = 0;
  std::mutex rangeLock_;
  // The segment is downloaded in parts, this job's range being one of them.
  bool part_ = false;
  // The last attempt received the segment in piece buffers, each handed to the writer once full
  // (see reset()).
  bool receivesInPieces_ = false;
  // Single stream: index of the next chunk. It keeps counting across attempts, so a chunk still
  // waiting for the writer is never replaced in the pool by a chunk of a later attempt.
  uint64_t nextChunkIndex_ = 0;
  // The farthest any run of this job received or handed bytes over to, and how many runs in a row
  // failed without getting beyond it (see kRetryPauseMilliseconds).
  uint64_t furthestReached_ = 0;
  uint32_t failuresWithoutProgress_ = 0;
  // Category of the packet this run handed to the session (-1: none; the communicator's counts).
  int32_t failureType_ = -1;
  // This run stopped at the client's maxFileBytes: the job is not run again, since every attempt
  // would only fetch the same bytes up to the limit before the session stops the download.
  bool passedClientLimit_ = false;
  // This run stopped before a request because the session holds requests (requestsHeld): the
  // job's thread parks until the manager resumes it.
  bool parked_ = false;
  // The session's plan the job belongs to (DownloadGlobalData::planGeneration).
  uint64_t generation_ = 0;
  // One stream over segments (see initializeStream): the segments still to take, whether its
  // answer is open, and the offset in the remote file of the answer's next byte.
  bool stream_ = false;
  // This job's answer carries refused segments (see becomeCarrier); it is a stream then too.
  bool carrier_ = false;
  // A run of this job had its part answered with the whole file.
  bool refusedBefore_ = false;
  std::deque<uint64_t> streamSegments_;
  bool streamOpen_ = false;
  uint64_t streamAt_ = 0;
  // The segment whose missing ranges the stream takes, and those of them still to take after the
  // job's range (relative to the segment, in order).
  uint64_t streamIndex_ = 0;
  std::deque<std::pair<uint64_t, uint64_t>> missing_;
  // Bytes the stream took from answers that only a comparison proves, not proved yet; while there
  // are any, the download counts one more pending segment (heldForProof_), so it cannot complete.
  UnprovedBytes unproved_;
  bool heldForProof_ = false;
  // This job's answer is the download's first, kept whole while nothing else was asked for: what it
  // brings is compared with nothing (AnswerProof).
  bool firstAnswer_ = false;
  // A failed answer asked for a wait (Retry-After): the next run asks no sooner than this (engine
  // clock, milliseconds; 0: no wait).
  uint64_t retryNotBefore_ = 0;
  // What compareWithDisk reads back.
  std::vector<uint8_t> compareBuffer_;
  std::unique_ptr<HttpCommunicator> communicator_;
};
