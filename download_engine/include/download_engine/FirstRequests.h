#pragma once
// FirstRequests: the download's first request and, on a far link, the early requests of the next
// segments (DownloadGlobalData::kEarlyRequests). It owns their open answers until the jobs of their
// segments take them (or the download closes them), and whether the first answer is known, which
// the other download threads wait for before they ask (FileDownloadManager::waitForTheFirstAnswer).
//
// It judges no answer's bytes: an answer taken is judged at its first body byte by the
// communicator that takes it, as the answer to that job's own request, against the file as the
// download knows it then (AnswerProof decides what it proves). Each answer goes to one job at most,
// and that job alone writes its segments (one early request may ask for several: the job takes them
// as a run).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/RIRErrorHandler.h"

class DownloadGlobalData;
class HttpCommunicator;

class FirstRequests {
 public:
  explicit FirstRequests(DownloadGlobalData& session);
  ~FirstRequests();
  FirstRequests(const FirstRequests&) = delete;
  FirstRequests& operator=(const FirstRequests&) = delete;

  // What the answer to the first request told of the file.
  struct Answer {
    // 206 (a part: ranges are honoured) or 200 (the whole file: they are not).
    int32_t status = 0;
    uint64_t size = 0;
    std::string etag;
    std::string lastModified;
    // The wait from the request to the answer's first byte (0: not known).
    uint64_t waitMicros = 0;
    // The communicator's error when the answer carries no entity tag.
    InternalErrorPacket missingTag;
  };
  // Sends the first request: a GET of the first segment (`segmentSize` bytes) that also takes the
  // whole file. True when its answer tells the file (`out`); its open answer is then kept for the
  // job that reads it (take). False when it tells nothing the download can use (an error, an answer
  // without a length, a part that is not the one asked for: a HEAD request asks then), or when it is
  // not here within the first-answer wait: then the request stays open as the first segment's own.
  // An answer not here after the early-request wait is a far server's: the next segments' requests
  // leave meanwhile (sendEarly).
  bool ask(uint64_t segmentSize, Answer& out);
  // The open answer to the first request goes to `into` (see DownloadGlobalData::takeFirstAnswer).
  bool take(HttpCommunicator& into, bool whole, uint64_t start, uint64_t limit, uint64_t& answeredEnd);
  // The early request of the segment [start, end) goes to `into` (see
  // DownloadGlobalData::takeEarlyRequest); `fileEnd` is where the download ends.
  bool takeEarly(HttpCommunicator& into, uint64_t start, uint64_t end, uint64_t fileEnd);
  // The segments after segment `index` that its kept early request asked for too, and where its
  // range ends within the file (see DownloadGlobalData::takeEarlyRun). Asked again by a job that
  // starts its segment over, it answers the same.
  bool earlyRun(uint64_t index, std::vector<uint64_t>& segments, uint64_t& end);
  // Closes the first request's answer and the early requests that no job took.
  void drop();
  // Once the download is planned: a resumed download, one stream, or a part of the file keeps no
  // early request; the first request's answer only where it is a segment's (a part no longer than
  // the first segment), and the early requests only of segments the file has, of `segmentSize`
  // bytes as they were asked for. The segments a kept early request asks for are claimed for its
  // job (DownloadGlobalData::claimForEarlyRequest). The first answer is known then when it honours
  // its range; one not here is not waited for again.
  void keepForPlan(bool resume, bool singleStream, bool fromFirstByte, uint64_t segmentSize, uint64_t bytes);

  // ---- The first answer, which the other threads wait for ----
  void noteFirstAnswer();
  bool firstAnswerKnown() const { return firstAnswer_.load() == kFirstAnswerKnown; }
  bool claimFirstAnswer() {
    int expected = kNoFirstAnswer;
    return firstAnswer_.compare_exchange_strong(expected, kFirstAnswerTaken);
  }
  bool giveUpOnTheFirstAnswer() {
    int expected = kNoFirstAnswer;
    return firstAnswer_.compare_exchange_strong(expected, kFirstAnswerKnown) || expected == kFirstAnswerKnown;
  }
  // A new download on the same session: nothing is known of its first answer.
  void reset() { firstAnswer_.store(kNoFirstAnswer); }

 private:
  // Early requests by the first byte they ask for, with the end (exclusive) of what they ask.
  struct EarlyRequest {
    std::unique_ptr<HttpCommunicator> communicator;
    uint64_t end = 0;
  };
  // Sends the early requests of the segments after the first (segments of `segment` bytes, as many
  // in each request as earlySegments says).
  void sendEarly(uint64_t segment, std::map<uint64_t, EarlyRequest>& into);
  // The first answer asked for a wait (its Retry-After, bounded as a part's): it is waited here, in
  // slices of kServerWaitSliceMilliseconds, unless the download is closed meanwhile.
  void waitAsTheServerAsked(const HttpCommunicator& answer);
  static constexpr uint64_t kServerWaitSliceMilliseconds = 50;
  // How many segments (of `segment` bytes) early request `i` (from 1) asks for.
  uint64_t earlySegments(uint64_t i, uint64_t segment) const;

  DownloadGlobalData& session_;
  std::mutex lock_;
  std::unique_ptr<HttpCommunicator> first_;
  enum Kind { kPart, kWhole, kPending };
  Kind kind_ = kPart;
  // Where the first request's answer ends (or, not here yet, what it asked for).
  uint64_t end_ = 0;
  std::map<uint64_t, EarlyRequest> early_;
  // The segment size the early requests were asked by.
  uint64_t earlySegment_ = 0;
  // The kept early requests of several segments, by their first segment's index: where each ends
  // within the file (exclusive). The segments after the first up to there are its job's run.
  std::map<uint64_t, uint64_t> runs_;
  static constexpr int kNoFirstAnswer = 0, kFirstAnswerTaken = 1, kFirstAnswerKnown = 2;
  std::atomic<int> firstAnswer_{kNoFirstAnswer};
};
