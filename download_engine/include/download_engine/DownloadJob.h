#pragma once
// DownloadJob: the segment job. It downloads the bytes of its range of one segment and hands what
// it receives to the writer (the serializer), in pieces or as the whole segment. It owns its range
// (which an idle thread may split, see splitOffUpperPart), what it has received and handed over,
// and its communicator. Three parts of its work have classes of their own: the one stream or the
// carrier of several segments (SegmentStream, which sets the job's range to each range it takes),
// the single stream of a file whose size is not known (WholeBodyDownload), and the pacing of its
// runs after failures (RetryPacing). What an answer proves is AnswerProof's rule, asked by the
// communicator; the job writes only its own range, and a segment it hands over whole is the
// writer's from then on.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "download_engine/AnswerProof.h"
#include "download_engine/BaseJob.h"
#include "download_engine/HttpCommunicator.h"
#include "download_engine/RetryPacing.h"
#include "download_engine/SegmentStream.h"
#include "download_engine/WholeBodyDownload.h"

class DataSegment;
class DownloadGlobalData;

class DownloadJob : public BaseJob {
 public:
  // Received bytes handed to the writer in pieces of at least this size while a segment downloads.
  static constexpr uint64_t kHandOverBytes = 262144;
  // Pause between two reads (unless reads run back to back).
  static constexpr uint64_t kReadPauseMilliseconds = 10;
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
  // A part answered with the whole file (a refusal) is no failing server: the job goes back to the
  // queue at once and asks again without a pause (RetryPacing), and no thread waits for another's
  // answer. A server that refuses every part is found out by a whole round of refusals in a row
  // (DownloadGlobalData::noteRangeRefused); one that refuses some gets fewer, larger requests
  // (DownloadGlobalData::partsRefused).

  explicit DownloadJob(uint32_t jobId);
  ~DownloadJob() override;

  bool initialize(void* session, DataSegment* segment, uint64_t bytesDone);
  // Makes this job the one stream over the segments listed (indices in the session's segment pool,
  // in file order): the rest of a download from a server that no longer honours byte ranges
  // (SegmentStream). Each range it takes is received and handed to the writer as a segment job
  // would (a client that reads whole segments gets the segment from its start). A failed run asks
  // again from where its range got to, or from the first byte not yet proved.
  bool initializeStream(void* session, std::vector<uint64_t> segments);
  int32_t execute(uint32_t threadIndex) override;
  bool forceTerminateJob() override;
  bool reset() override;

  bool downloadAllPendingBytesForOneSegment(bool& done);
  // The single stream of a file whose size is not known (WholeBodyDownload).
  bool downloadAllPendingBytesForWholeFile(bool& done) { return wholeBody_.run(done); }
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
  friend class SegmentStream;
  friend class WholeBodyDownload;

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
  // (set here; see kTailRequestBytes). False when it could not be sent. A stream's job asks its
  // SegmentStream.
  bool openRequest(bool pieces, uint64_t& requestEnd);
  // Reads the next bytes of the job's range (at most `ask`) into `target` (a stream's job through
  // its SegmentStream).
  int readRange(uint8_t* target, uint64_t ask, uint64_t& got, bool greyspur);
  // The setting of the job's requests for a part: the file they are for, and whether they go on
  // connections of their own.
  void prepareRequests();
  // The answer to this job's first request, for the part from the file's first byte, is the whole
  // file of the same version: the job keeps it as the carrier (SegmentStream, opened with
  // RangeRefusals::openCarrier) of its own part and of the segments handed to it; its answer has got
  // to `position`. False when no carrier can be opened.
  bool becomeCarrier(uint64_t position, bool proven);
  // The carrier's run ended (`done`: nothing more came its way, else it failed or was paused):
  // the segments handed to it and not taken go back to the queue, and the job is a job of its
  // segment again, if it has one.
  void stopCarrying();
  // This job's segment, when no attempt of it received a byte, goes to the open carrier; false when
  // it cannot.
  bool handToCarrier();
  // On a far link with a connection ready, takes the segments after its own that no job has begun
  // (as many as DownloadGlobalData::runRequestBytes allows) into one request: the job becomes a run
  // (SegmentStream). False when it asks for its segment alone.
  bool formRun();
  // A job of the download's first answer or of an early request, its segment done, on a far link:
  // takes segments after those of the early requests that no job has begun into one request (a
  // run) on its connection, ready now. False when it takes none.
  bool formRunAfterTheOpeningAnswers();
  // Segments from `first` on that follow one another (after `end`, when not 0), have nothing on disk
  // and no job has begun, up to `allotted` bytes, taken for a run; `end` becomes the run's end.
  std::vector<uint64_t> claimRun(uint64_t first, uint64_t allotted, uint64_t& end);
  // Makes [from, to) of `segment` the job's range (a range of its SegmentStream); `newSegment`: the
  // pauses between failed runs start again.
  void takeStreamRange(DataSegment* segment, uint64_t from, uint64_t to, bool newSegment);
  // `position` within the job's range, down to a whole piece unless it is the range's end.
  uint64_t wholePieces(uint64_t position);
  // How far the job's runs got, for the pauses between failed runs: received in pieces, only whole
  // pieces count, so a body cut again and again within one piece is no progress though its bytes
  // are kept; a segment buffer keeps nothing of a failed run, so what it received counts too.
  uint64_t reachedSoFar();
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
  // When the job asks again after a failed run.
  RetryPacing pacing_;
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
  // A run of this job had its part answered with the whole file.
  bool refusedBefore_ = false;
  // This job took the answer to the download's first request, or an early request; it has decided
  // what it takes next (see formRunAfterTheOpeningAnswers).
  bool tookFirstAnswer_ = false;
  bool tookEarlyRequest_ = false;
  bool openingJobOver_ = false;
  // The job's answer brings several segments (the one stream, or a carrier); none: a segment job.
  std::unique_ptr<SegmentStream> stream_;
  // The single stream of a file whose size is not known.
  WholeBodyDownload wholeBody_{*this};
  std::unique_ptr<HttpCommunicator> communicator_;
};
