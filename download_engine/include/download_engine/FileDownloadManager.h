#pragma once
// FileDownloadManager: runs one file download behind a RIRFileDownloadHandle. It owns the download
// session, the pool of download threads, the serializer thread and its own manager thread, which
// drives the download with a 10 ms tick: progress and statistics callbacks, error handling,
// dead-connection repair, adaptive thread control and the final rename.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download_engine/AnswerProof.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/RIRThreadPool.h"
#include "download_engine/RIRTypes.h"
#include "download_engine/WorkerThread.h"

class RIRAnalyzer;

enum DownloadState : int32_t {
  DOWNLOAD_STATE_PAUSING = 0,
  DOWNLOAD_STATE_PAUSED = 1,
  DOWNLOAD_STATE_STOPPING = 2,
  DOWNLOAD_STATE_IDLE = 3,
  DOWNLOAD_STATE_DOWNLOADING = 4,
  DOWNLOAD_STATE_COMPLETE = 5,
  DOWNLOAD_STATE_FINISHING_FAILED = 6,
  DOWNLOAD_STATE_FAILED = 7,
};

class FileDownloadManager {
 public:
  static constexpr uint64_t kTickMilliseconds = 10;
  static constexpr uint64_t kPausedExtraMilliseconds = 100;
  // The longest the other threads wait for the answer to the first thread's request.
  static constexpr uint64_t kFirstAnswerWaitMilliseconds = 10000;
  // A running download thread without activity for longer than this has a dead connection.
  static constexpr uint64_t kDeadConnectionSeconds = 100;
  // Dead connections counted before the download is paused with an error.
  static constexpr int32_t kMaxDeadConnections = 100;
  // Renames tried again after a failed one, 1 s apart.
  static constexpr int kRenameRetries = 5;
  static constexpr uint64_t kRenameRetryMilliseconds = 1000;
  // Bounds of one download without progress: the attempts the error handling starts again
  // (retries, waits and pauses that the client resumes) without a byte written beyond the most ever
  // written, whole segment or piece (a piece handed to the writer for the first time), and the time
  // spent downloading without that and without a byte of the file received for the first time.
  // Past either the download stops with a fatal error of the last error's type (a connection error,
  // -45, when there was none).
  static constexpr uint32_t kMaxAttemptsWithoutProgress = 40;
  static constexpr uint64_t kMaxMillisecondsWithoutProgress = 900000;
  // The most one manager tick adds to the time without progress (a back-off waits up to 39 s).
  static constexpr uint64_t kMaxMillisecondsOfOneTick = 60000;
  // Before the rest of a download goes as one stream (DownloadGlobalData::startOneStream), the
  // writer writes what was handed to it; a writer that has not done so within this long (a failing
  // disk) leaves the download as it was.
  static constexpr uint64_t kMaxWriterSettleMilliseconds = 60000;
  // Which of the two bounds above ended a download (none while it goes on, or when something else
  // ended it).
  enum ProgressBound : int32_t { BOUND_NONE = 0, BOUND_ATTEMPTS = 1, BOUND_TIME = 2 };

  FileDownloadManager();
  ~FileDownloadManager();
  FileDownloadManager(const FileDownloadManager&) = delete;
  FileDownloadManager& operator=(const FileDownloadManager&) = delete;

  rir_status initFileDownloader(const RIRInputStruct& input);
  rir_status startDownload();
  rir_status pauseDownload();
  rir_status resumeDownload();
  rir_status closeDownloader();
  rir_status stopDownloader();
  rir_status setPreference(const RIRPrefStruct& preference);
  rir_status getFileSize(uint64_t& size, bool& rangesSupported);
  rir_status registerIntercept(IRirIntercept::InterceptType type, IRirIntercept* intercept);
  rir_status getLastError(ErrorStruct& error);
  rir_status deleteDownloadedFile();

  int32_t getState() const { return state_.load(); }
  const RIRPreference& getRIRPreference() { return *session_.getRIRPreference(); }
  DownloadGlobalData& session() { return session_; }
  RIRThreadPool& threadPool() { return pool_; }
  int32_t deadConnectionCount() const { return deadConnections_; }
  uint32_t attemptsWithoutProgress() const { return attemptsWithoutProgress_.load(); }
  ProgressBound progressBoundReached() const { return static_cast<ProgressBound>(boundReached_.load()); }

  // Runs one dead-connection check now (the manager thread runs it once a second).
  void detectAndFixDeadConnections();

 private:
  rir_status createJobsForFileOnServer();
  rir_status createJobsForFileOnLocalDisk();
  rir_status createSingleJobForIndefiniteFileSizeDownload();
  // The file's validators as a HEAD request finds them now (size 0).
  bool fetchValidatorsFromServer(AnswerProof::Version& now);
  // Whether the file on the server is still the one the download began with (AnswerProof): false
  // also when it cannot be asked.
  bool sameFileOnServer();
  bool runThisThread();
  void closeThreadHandle();
  static void* ThreadProc(void* self);
  void managerLoop();
  // Waits, at most kFirstAnswerWaitMilliseconds, until the first request has its answer (or the
  // download ends or stops meanwhile).
  void waitForTheFirstAnswer();
  // Whether the next part is asked for alone after the first answer: on a near link (no early
  // requests were sent), while no part beyond the first was honoured or refused. A server that
  // honours the first range and then answers every part with the whole file is then found out by
  // one refused part, whose answer is the one stream (RangeRefusals::keepWholeFile), where a round
  // of parts asked for at once would each be refused, each costing what the server pushes into a
  // new connection's buffers before the refusal (up to about a megabyte through a loaded loopback).
  // On a near link the wait costs one answer's first byte; on a far one the early requests are out
  // already.
  bool secondPartAlone();
  // Waits, at most kFirstAnswerWaitMilliseconds, until the second part's answer honours its range
  // or is refused, a part failed, or the download ends or stops.
  void waitForTheSecondAnswer();
  // On a far link (early requests were sent), after the first answer: waits until the jobs of the
  // first answer and of the early requests have their segments and have decided what they take
  // next, at most two more of the first answer's waits. Their connections ready, they ask for what
  // the link brings in the time a new connection needs for its first byte, each its share (runs of
  // segments, DownloadJob::formRunAfterTheOpeningAnswers), before threads that would need new
  // connections take those segments.
  void waitForTheFirstAnswersBody();
  void sendAnalyticsDataToZEZClient();
  // True when the error ended the download (or a close is under way).
  bool detectAndFixZEZErrors();
  // Notes progress and the time spent downloading since the last tick; true when the download has
  // gone on for too long without progress.
  bool watchProgress(bool downloading);
  // Stops the download for good with `error` (made fatal and not resumable) and tells the client.
  bool giveUp(ErrorStruct error, ProgressBound bound);
  // Ends a fatal error: stops, reports the error to the client and fails the download.
  bool failFatally(ErrorStruct& error);
  bool checkForBitsSwapOnServer() { return !sameFileOnServer(); }
  // Moves the rest of the download to one stream (DownloadGlobalData::oneStreamWanted): the
  // download threads are paused, the writer writes what it was handed, the session plans the
  // stream and the threads go on. The parts still on their way are answers the server honoured,
  // and no job asks for another meanwhile (requestsHeld): the move waits, tick by tick, until
  // they have ended, so that the stream asks for none of their bytes again (a part that brings
  // nothing for deadConnectionSeconds is ended as a dead connection). True when the download
  // failed for want of the stream's job.
  bool switchToOneStream();
  // Waits until the writer has written every piece queued for it, and pauses it; false when it
  // has not within kMaxWriterSettleMilliseconds.
  bool settleWriter();
  void takeAdaptiveActionToOptimizeDownload(RIRAnalyzer& analyzer);
  double timeSince(uint64_t startMilliseconds) const;
  void completeDownload();
  // Finishing failed (state 6): the error record goes to the client.
  void reportFinishingFailure();
  void sendProgress();
  rir_status pauseLocked();
  // `everythingWritten`: the download is complete (its file verified).
  rir_status stopLocked(bool everythingWritten = false);
  void deleteDownloadedFileLocked();
  void privateClose();
  // The manager thread takes the manager lock (or the pass lock) only while no close is under way:
  // a close holds the manager lock while it joins the manager thread, so waiting for it there (or
  // for a change of preferences that holds the pass lock and waits for the manager lock) would
  // never end.
  bool lockFromManagerThread(std::unique_lock<std::mutex>& guard);
  // Takes the pass lock for a client thread, waiting at most kPassWaitMilliseconds (a pass can call
  // the client, which may hold a lock of its own while it changes preferences).
  bool lockPassFromClient(std::unique_lock<std::mutex>& guard);
  static constexpr uint64_t kPassWaitMilliseconds = 10000;
  bool onManagerThread() const;

  pthread_t thread_{};
  bool haveThread_ = false;
  std::atomic<std::thread::id> managerThreadId_{};
  std::atomic<bool> initialised_{false};
  std::mutex lock_;
  // Held by the manager thread for each pass of its loop (not while it waits for the next one),
  // which reads the preferences; a change of preferences takes it, so that no pass reads them while
  // they change. Taken before `lock_` where both are held.
  std::mutex passLock_;
  std::atomic<bool> closing_{false};
  int32_t deadConnections_ = 0;
  // The move to one stream waits for the parts on their way (switchToOneStream).
  bool oneStreamWaitsForParts_ = false;
  uint32_t adaptiveSamples_ = 0;
  // Progress watch (manager thread; the count and the bound reached are read by tests).
  uint64_t progressMark_ = 0;
  uint64_t receivedMark_ = 0;
  uint64_t handedOverMark_ = 0;
  uint64_t stalledMilliseconds_ = 0;
  uint64_t lastTickMilliseconds_ = 0;
  std::atomic<uint32_t> attemptsWithoutProgress_{0};
  std::atomic<int32_t> boundReached_{BOUND_NONE};
  DownloadGlobalData session_;
  RIRThreadPool pool_;
  std::unique_ptr<WorkerThread> serializer_;
  uint64_t startMilliseconds_ = 0;
  std::atomic<int32_t> state_{DOWNLOAD_STATE_IDLE};
  uint64_t segmentCount_ = 0;
};
