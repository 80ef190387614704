#pragma once
// SegmentStream: one answer of the server that brings several segments in file order, read by one
// DownloadJob. It is
// - the one stream: the rest of a download from a server that no longer honours byte ranges
//   (DownloadGlobalData::startOneStream). It asks once for everything from the first byte not on
//   disk to the end of the download and takes the answer whether it is that part (206) or the whole
//   file (200, whose bytes before the part pass by). Of each segment it takes only the ranges that
//   are not on disk (a segment downloaded in parts may have several); every byte on disk already,
//   and segments written whole, pass by, compared with the partial file (compareWithDisk).
// - the carrier: the first part of the download, from the file's first byte, answered with the
//   whole file whose validators show the version being downloaded (or the answer to the download's
//   first request, before any other was made), is not refused: its job keeps the answer. It takes
//   its own part, then, in file order, each segment that was refused meanwhile and lies ahead of
//   it, as long as they follow one another; a segment refused while a carrier is open goes to it
//   instead of being asked for again (RangeRefusals::handToCarrier), and once a whole round of
//   parts was refused, every segment not yet asked for goes to it too. So the whole-file answer is
//   the stream itself.
// - a run: on a far link, a segment job whose connection is ready asks for its segment and the
//   segments after it that no job has begun, in one request for exactly those bytes
//   (DownloadGlobalData::runRequestBytes). Its answer is a part (206), judged as any part; the run
//   takes the segments in turn from it, as the one stream does.
//
// It owns the stream's answer (where it has got to in the remote file), the segments and missing
// ranges still to take, and the bookkeeping of what the answer proved. Which bytes an answer proves
// is AnswerProof's rule: bytes taken from a whole-file answer that only a comparison proves count
// once that answer has been compared to the end of the download (compareToTheEnd), and the download
// is not complete before. Each byte of the file is written once, by the job: a range is handed to
// the writer as a segment job hands its own (the job's range, set here), and a segment is left to
// the writer, which frees it, with the last piece of its last missing range.
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "download_engine/AnswerProof.h"
#include "download_engine/HttpCommunicator.h"

class DownloadJob;

class SegmentStream {
 public:
  // The longest a carrier that takes every segment waits for the next one to be handed to it, in
  // slices of kCarrierWaitSliceMilliseconds.
  static constexpr uint64_t kCarrierWaitMilliseconds = 2000;
  static constexpr uint64_t kCarrierWaitSliceMilliseconds = 10;
  // Bytes that the writer has not written yet are waited for, at most this long, before a passing
  // byte is compared with them.
  static constexpr uint64_t kMaxWriterWaitMilliseconds = 60000;
  // The partial file is read back for that comparison in slices of at most this many bytes.
  static constexpr uint64_t kCompareSliceBytes = 65536;

  // The one stream over `segments` (indices in the session's segment pool, in file order).
  SegmentStream(DownloadJob& job, std::vector<uint64_t> segments);
  // The carrier: the job's first answer is the whole file, and has got to `position` of it.
  // `firstAnswer`: it answered the download's first request while nothing else was asked for, so
  // what it brings is compared with nothing.
  SegmentStream(DownloadJob& job, uint64_t position, bool firstAnswer);
  // A run: the job's own segment, then `segments` (taken for it, in file order), asked for up to
  // `end` (exclusive, an offset in the remote file). `answerOpen`: the job's communicator holds the
  // answer to a request for exactly those bytes already (an early request's), which comes to them.
  struct Run {};
  SegmentStream(DownloadJob& job, Run, std::vector<uint64_t> segments, uint64_t end, bool answerOpen = false);
  ~SegmentStream();
  SegmentStream(const SegmentStream&) = delete;
  SegmentStream& operator=(const SegmentStream&) = delete;

  bool carrier() const { return carrier_; }
  bool run() const { return runEnd_ != 0; }
  // Downloads the ranges in turn (the job's range first, if it has one); `done` once every range
  // is taken and proved.
  bool takeAll(bool& done);
  // Sends the request for the job's range, unless the open answer comes to it. False when it could
  // not be sent (a carrier asks for nothing: false once its answer has ended or gone past the
  // range).
  bool openRequest(uint64_t& requestEnd);
  // Reads the next bytes of the job's range (at most `ask`) into `target`. The answer goes on past
  // the segment: the range ends there as a body would (kReadComplete), and bytes before the range
  // (on disk already) pass by, read into `target`, compared with the disk and reported as none.
  int read(uint8_t* target, uint64_t ask, uint64_t& got);
  // The carrier's run ended: the segments handed to it and not taken go back to the queue as jobs of
  // their own.
  void stopCarrying();
  // The open answer is given up (a pause or failure of the job's run).
  void answerClosed() { open_ = false; }

 private:
  // Makes the next range of the stream that is not on disk the job's range (of its segment); false
  // when none is left. A carrier takes only a segment handed to it that starts where its answer has
  // got to.
  bool takeNextSegment();
  // Opens the stream's answer for the bytes from `from` (or from the first byte not proved yet,
  // when that comes first) to the end of the download, unless the open one comes to them.
  bool openFrom(uint64_t from);
  // The stream has taken every range; bytes it took are not proved yet: it reads on to the end of
  // the download, comparing every byte with the partial file. `done` once everything is proved.
  bool compareToTheEnd(bool& done);
  // Notes what `length` bytes of the answer up to `position` (its offset in the remote file)
  // proved (AnswerProof): taken for the file, or passed by, compared.
  void noteProof(bool taken, uint64_t position, uint64_t length);
  // Compares bytes of the remote file at `offset` that the answer passes by with the partial file
  // (only the download's own bytes; each is on disk, or on its way to the writer, which it waits
  // for).
  HttpCommunicator::PassedBytes compareWithDisk(uint64_t offset, const uint8_t* bytes, size_t length);
  void refusePassedBytes(HttpCommunicator::PassedBytes same);
  // Waits until bytes [from, to) of segment `index` are on disk (see kMaxWriterWaitMilliseconds).
  bool waitUntilWritten(uint64_t index, uint64_t from, uint64_t to);

  DownloadJob& job_;
  // This answer is a carrier of refused segments (see above), else the one stream or a run.
  bool carrier_ = false;
  // A run's end (exclusive, in the remote file); 0: not a run.
  uint64_t runEnd_ = 0;
  // The one stream's segments still to take.
  std::deque<uint64_t> segments_;
  // Whether the answer is open, and the offset in the remote file of its next byte.
  bool open_ = false;
  uint64_t at_ = 0;
  // The segment whose missing ranges the stream takes, and those of them still to take after the
  // job's range (relative to the segment, in order).
  uint64_t index_ = 0;
  std::deque<std::pair<uint64_t, uint64_t>> missing_;
  // Bytes taken from answers that only a comparison proves, not proved yet; while there are any,
  // the download counts one more pending segment (heldForProof_), so it cannot complete.
  UnprovedBytes unproved_;
  bool heldForProof_ = false;
  // The answer is the download's first, kept whole while nothing else was asked for: what it brings
  // is compared with nothing (AnswerProof).
  bool firstAnswer_ = false;
  // What compareWithDisk reads back.
  std::vector<uint8_t> compareBuffer_;
};
