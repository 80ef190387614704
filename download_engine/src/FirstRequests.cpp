#include "download_engine/FirstRequests.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "RIRLog.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/HttpCommunicator.h"
#include "download_engine/RIRClock.h"

FirstRequests::FirstRequests(DownloadGlobalData& session) : session_(session) {}

FirstRequests::~FirstRequests() = default;

void FirstRequests::noteFirstAnswer() {
  if (firstAnswer_.exchange(kFirstAnswerKnown) != kFirstAnswerKnown) session_.managerWake.signal();
}

bool FirstRequests::ask(uint64_t segmentSize, Answer& out) {
  RIRGlobalSessionsContainer* sessions = session_.getSessionsContainer();
  RIRPreference* preference = session_.getRIRPreference();
  auto communicator = std::make_unique<HttpCommunicator>(sessions, preference);
  // The first segment whole: on a slow link a file of one segment then costs this one request
  // (asking less, for idle threads to share the rest, costs a round trip more than it saves).
  const uint64_t asked = segmentSize;
  if (asked == 0 || !communicator->init(sessions, preference)) return false;
  communicator->setReadSliceMilliseconds(session_.readSliceMilliseconds.load());
  if (!communicator->initFirstRequest(asked - 1)) return false;
  // Waited for as long as the other threads wait for the first answer before they ask. An answer
  // not here when a near server's would be is a far server's: the next segments' requests leave
  // meanwhile (DownloadGlobalData::kEarlyRequests), and are moved on while the first answer is
  // awaited.
  const uint64_t longest = session_.firstAnswerWaitMilliseconds.load();
  const uint64_t far = session_.earlyRequestWaitMicros.load() / 1000;
  const bool early = preference->threadCount > 1 && !preference->overlappedExtraction && far < longest;
  std::map<uint64_t, EarlyRequest> sent;
  int32_t status = communicator->waitForAnswerHeaders(early ? far : longest);
  if (early && status == HttpCommunicator::kAnswerNotYet) {
    sendEarly(asked, sent);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(longest - far);
    while (status == HttpCommunicator::kAnswerNotYet && !sessions->requestsStopped()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      status = communicator->waitForAnswerHeaders(
          static_cast<uint64_t>(std::min<int64_t>(left, DownloadGlobalData::kEarlyRequestSliceMilliseconds)));
      for (auto& [start, request] : sent) request.communicator->advanceEarlyRequest();
    }
  }
  // They are kept for the segments' jobs while the answer is a part or not here yet; any other
  // answer leaves the segments to requests made once it is known.
  if (!sent.empty() && (status == 206 || status == HttpCommunicator::kAnswerNotYet)) {
    std::lock_guard<std::mutex> lock(lock_);
    early_.swap(sent);
  }
  // A server that asked for a wait (a busy server's Retry-After) is asked nothing more, neither the
  // size nor a part, before that wait is over.
  if (status != 206 && status != 200 && status != HttpCommunicator::kAnswerNotYet) waitAsTheServerAsked(*communicator);
  if (status == HttpCommunicator::kAnswerNotYet) {
    // A server that holds the answer: the size is asked for with HEAD, and the request stays open
    // as the first segment's own (its answer is judged then, as that job's request would be).
    RIR_INFO("no answer to the first part yet; asking for the size with HEAD");
    std::lock_guard<std::mutex> lock(lock_);
    first_ = std::move(communicator);
    kind_ = kPending;
    end_ = asked;
    return false;
  }
  uint64_t size = 0, first = 0, last = 0;
  if (status == 206) {
    // The part from the first byte (checked against the request as every part is): ranges are
    // honoured, and the total is the file's size.
    if (!communicator->answeredPart(first, last, size) || first != 0 || size == 0 || last >= size || last >= asked)
      return false;
  } else if (status == 200 && communicator->tookWholeFile()) {
    // The whole file, of the length it names: the server does not honour ranges. The first
    // segment's job keeps this one answer for every segment (DownloadJob's carrier), as it keeps a
    // whole-file answer to its own first request: one stream, each byte asked for once.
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
  out = Answer{};
  out.status = status;
  out.size = size;
  uint64_t wait = 0;
  if (communicator->answerWait(wait)) out.waitMicros = std::max<uint64_t>(wait, 1);
  communicator->getResponseHeader("ETag", out.etag);
  communicator->getResponseHeader("Last-Modified", out.lastModified);
  if (out.etag.empty()) out.missingTag = communicator->getCurrentError();
  std::lock_guard<std::mutex> lock(lock_);
  first_ = std::move(communicator);
  kind_ = status == 206 ? kPart : kWhole;
  end_ = status == 206 ? last + 1 : size;
  return true;
}

bool FirstRequests::take(HttpCommunicator& into, bool whole, uint64_t start, uint64_t limit, uint64_t& answeredEnd) {
  std::unique_ptr<HttpCommunicator> taken;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!first_) return false;
    if (whole != (kind_ == kWhole)) return false;
    // A part only for the job of the range it asked for; one not answered yet asked for the first
    // segment, which the job then asks for as far as its range goes.
    if (!whole && (start != 0 || (kind_ == kPart && end_ > limit))) return false;
    taken = std::move(first_);
    answeredEnd = end_;
  }
  into.takeOpenAnswer(*taken);
  return true;
}

void FirstRequests::drop() {
  std::unique_ptr<HttpCommunicator> dropped;
  std::map<uint64_t, EarlyRequest> early;
  std::lock_guard<std::mutex> lock(lock_);
  dropped = std::move(first_);
  early.swap(early_);
}

void FirstRequests::keepForPlan(bool resume, bool singleStream, bool fromFirstByte, uint64_t segmentSize,
                                uint64_t bytes) {
  std::lock_guard<std::mutex> lock(lock_);
  // What is on disk is proved by the requests of a resumed download; one stream asks for the
  // whole file itself; a part longer than the first segment (a size query made before the
  // segment size was changed) is no segment's request.
  if (resume || singleStream || (kind_ == kPart && end_ > std::min(segmentSize, bytes))) first_.reset();
  // Early requests are of the segments of a fresh download of the whole file, as they were asked
  // for, and only of those the file has.
  if (resume || singleStream || !fromFirstByte || segmentSize != earlySegment_ || segmentSize == 0) early_.clear();
  for (auto it = early_.begin(); it != early_.end();) it = it->first >= bytes ? early_.erase(it) : std::next(it);
  session_.earlyRequestsKept.store(early_.size());
  // Each kept request's segments are its job's from now on: no run takes the first, and those
  // after it (a request of several) are that job's run, whether or not the request's answer is
  // taken in the end (the job then asks for them itself).
  runs_.clear();
  for (const auto& [start, request] : early_) {
    const uint64_t end = std::min(request.end, bytes);
    const uint64_t first = start / segmentSize, last = (end - 1) / segmentSize;
    session_.claimForEarlyRequest(first, last);
    if (last > first) runs_[first] = end;
  }
  // The first part's answer is here and honours its range: the other threads need not wait for
  // it. One that was not here in the time they would wait is not waited for again.
  if (first_ && kind_ == kPart) noteFirstAnswer();
  if (first_ && kind_ == kPending) giveUpOnTheFirstAnswer();
}

void FirstRequests::sendEarly(uint64_t segment, std::map<uint64_t, EarlyRequest>& into) {
  RIRGlobalSessionsContainer* sessions = session_.getSessionsContainer();
  RIRPreference* preference = session_.getRIRPreference();
  const uint64_t count = std::min<uint64_t>(DownloadGlobalData::kEarlyRequests, preference->threadCount - 1);
  {
    std::lock_guard<std::mutex> lock(lock_);
    earlySegment_ = segment;
  }
  // In segments: where the next request starts.
  uint64_t at = 1;
  for (uint64_t i = 1; i <= count; ++i) {
    const uint64_t segments = earlySegments(i, segment);
    if (at + segments > UINT64_MAX / segment) break;
    const uint64_t start = at * segment, end = (at + segments) * segment;
    auto communicator = std::make_unique<HttpCommunicator>(sessions, preference);
    if (!communicator->init(sessions, preference)) break;
    communicator->setReadSliceMilliseconds(session_.readSliceMilliseconds.load());
    if (!communicator->sendEarlyRequest(start, end - 1)) break;
    into[start] = EarlyRequest{std::move(communicator), end};
    session_.earlyRequestsSent.fetch_add(1);
    at += segments;
  }
  RIR_INFO("no answer to the first part after %llu ms: the next %llu segments are asked for meanwhile, in %zu "
           "requests",
           static_cast<unsigned long long>(session_.earlyRequestWaitMicros.load() / 1000),
           static_cast<unsigned long long>(at - 1), into.size());
}

void FirstRequests::waitAsTheServerAsked(const HttpCommunicator& answer) {
  // The communicator judged the answer: its error carries the wait the answer asked for.
  const uint64_t seconds = answer.getCurrentError().retryAfterSeconds;
  if (seconds == 0) return;
  const uint64_t wait = RIRErrorHandler::retryAfterWaitSeconds(seconds) * 1000;
  RIR_INFO("the first answer asks for a wait of %llu s: nothing more is asked before it is over",
           static_cast<unsigned long long>(seconds));
  RIRClock& clock = RIRClock::current();
  const uint64_t until = clock.nowMilliseconds() + wait;
  RIRGlobalSessionsContainer* sessions = session_.getSessionsContainer();
  for (uint64_t now = clock.nowMilliseconds(); now < until && !sessions->requestsStopped(); now = clock.nowMilliseconds())
    clock.sleepMilliseconds(std::min<uint64_t>(kServerWaitSliceMilliseconds, until - now));
}

uint64_t FirstRequests::earlySegments(uint64_t i, uint64_t segment) const {
  if (i < 1 || i > DownloadGlobalData::kEarlyRequests || segment == 0) return 1;
  const uint64_t unit = session_.earlyRequestUnitBytes.load();
  const uint64_t units = DownloadGlobalData::kEarlyUnits[i - 1];
  if (unit > UINT64_MAX / units) return 1;
  return std::max<uint64_t>(units * unit / segment, 1);
}

bool FirstRequests::earlyRun(uint64_t index, std::vector<uint64_t>& segments, uint64_t& end) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = runs_.find(index);
  if (it == runs_.end()) return false;
  end = it->second;
  segments.clear();
  for (uint64_t next = index + 1; next * earlySegment_ < end; ++next) segments.push_back(next);
  return true;
}

bool FirstRequests::takeEarly(HttpCommunicator& into, uint64_t start, uint64_t end, uint64_t fileEnd) {
  EarlyRequest taken;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = early_.find(start);
    if (it == early_.end()) return false;
    taken = std::move(it->second);
    early_.erase(it);
  }
  // The segment's range, or, for the file's last segment, a range that the file's end cuts short:
  // the answer then ends with the file. A request of more would bring bytes of other segments.
  if (!(taken.end == end || (end == fileEnd && taken.end > end))) return false;
  // One that ended before its body came (a refusal, an error, a whole-file answer closed) leaves
  // the segment to the job's own request.
  taken.communicator->advanceEarlyRequest();
  if (taken.communicator->earlyRequestEnded()) return false;
  into.takeOpenAnswer(*taken.communicator);
  return true;
}
