#pragma once
// RangeRefusals: what the download knows of a server that stops honouring byte ranges. It owns the
// row of parts answered with the whole file (200) instead of the part, whether any part was, the
// whole-file answer that carries refused segments (the carrier, read by its DownloadJob's
// SegmentStream) and the segments handed to it, and whether the rest of the download goes as one
// stream. It moves no byte: it tells the jobs where a segment goes (to the carrier, or, once the
// manager has planned it, to the one stream) and wakes the manager when the download must change.
//
// Which answers prove the file is AnswerProof's rule, asked by the communicator that reads them;
// each segment has one writer: a segment handed to the carrier is the carrier's alone, and one the
// carrier did not take goes back to a job of its own when the carrier closes.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "download_engine/RIRClock.h"

class HttpCommunicator;

class RangeRefusals {
 public:
  // Refusals of a range in a row, with no new piece of the file reaching the writer between them,
  // after which the rest of the download goes as one stream: one for each download thread (a whole
  // round of requests refused), and at least this many.
  static constexpr uint32_t kMinRangeRefusalsBeforeOneStream = 3;

  // `oneStreamWanted` is the session's flag that asks the manager for the move; `managerWake` wakes
  // it.
  RangeRefusals(std::atomic<bool>& oneStreamWanted, RIRWakeEvent& managerWake);
  ~RangeRefusals();
  RangeRefusals(const RangeRefusals&) = delete;
  RangeRefusals& operator=(const RangeRefusals&) = delete;

  // A new download on the same session.
  void reset();

  // A download job's part was answered with the whole file. `round` is how many refusals in a row
  // make a round (see DownloadGlobalData::rangeRefusalsBeforeOneStream); at the bound, the open
  // carrier takes everything, or the manager is asked for one stream.
  void noteRefused(uint32_t round);
  // A download job's part was answered with the whole file itself (200, the file's length): the
  // server no longer honours ranges. No job asks for a part any more: the open carrier takes
  // everything, or the manager is asked for one stream at once. (An answer that is not the whole
  // file, a proxy's page, counts in the row of refusals instead.)
  void noteWholeFileRefused();
  // Keeps `answer`, a refused whole-file answer held open (HttpCommunicator::keepRefusedWholeFile),
  // for the one stream, which takes it instead of asking again (takeKeptWholeFile): it brings the
  // file from its first byte. Only the first is kept, and none while a carrier is open or the
  // download goes as one stream already; false when it is not kept (closed with `answer`).
  bool keepWholeFile(std::unique_ptr<HttpCommunicator> answer);
  // The kept whole-file answer, if any (the caller takes it over).
  std::unique_ptr<HttpCommunicator> takeKeptWholeFile();
  bool holdsWholeFile();
  // Closes the kept answer.
  void dropKeptWholeFile();
  // The server honoured a part other than the download's first (its bytes arrived): until then
  // every part may be refused, and new connections are opened so that a refusal costs little
  // (HttpCommunicator::limitNewConnections).
  void noteHonoured() {
    if (!honoured_.load(std::memory_order_relaxed) && !honoured_.exchange(true)) managerWake_.signal();
  }
  bool rangesConfirmed() const { return honoured_.load(); }
  // A piece of the file reached the writer for the first time: the row of refusals is broken.
  void noteNewPiece() { inARow_.store(0); }
  uint32_t inARow() const { return inARow_.load(); }
  bool partsRefused() const { return partsRefused_.load(); }
  // The download could not be moved to one stream now: the refusals in a row count from none again,
  // and a kept whole-file answer is closed.
  void keepParts() {
    inARow_.store(0);
    dropKeptWholeFile();
  }

  // ---- The carrier ----
  // Opens the carrier at `position` (the first byte of its own segment); false when one is open or
  // the download goes as one stream.
  bool openCarrier(uint64_t position);
  // The open carrier takes every segment from now on.
  void carrierTakesEverything();
  // A segment that no byte of has been taken (`index`, starting at `start`) goes to the carrier;
  // false when none is open or it has reached the segment already.
  bool handToCarrier(uint64_t index, uint64_t start);
  // The carrier takes the segment that starts at `start`, if one was handed to it.
  bool takeCarried(uint64_t start, uint64_t& index);
  // The carrier ends; the segments handed to it and not taken are returned (in file order). When it
  // was to take every segment, the rest of the download goes as one stream (oneStreamWanted).
  std::vector<uint64_t> closeCarrier();
  // Signalled when a segment is handed to the carrier.
  RIRWakeEvent carrierWake;
  bool carried() const { return carrierOpened_.load(); }
  bool carrierTakesAll() const { return carrierTakesAll_.load(); }

  // ---- One stream ----
  // The manager plans the rest of the download as one stream (DownloadGlobalData::startOneStream):
  // the carrier, if one is open, closes, and the wish is taken up.
  void prepareOneStream();
  // The rest of the download goes as one stream from now on.
  void markOneStream() { oneStream_.store(true); }
  bool inOneStream() const { return oneStream_.load(); }

 private:
  std::atomic<bool>& oneStreamWanted_;
  RIRWakeEvent& managerWake_;
  std::atomic<uint32_t> inARow_{0};
  std::atomic<bool> honoured_{false};
  std::atomic<bool> partsRefused_{false};
  std::mutex carrierLock_;
  bool carrierOpen_ = false;
  // Start of the segment the carrier takes now; segments handed to it, by start.
  uint64_t carrierAt_ = 0;
  std::map<uint64_t, uint64_t> handedToCarrier_;
  std::atomic<bool> carrierTakesAll_{false};
  std::atomic<bool> carrierOpened_{false};
  std::atomic<bool> oneStream_{false};
  std::mutex keptLock_;
  std::unique_ptr<HttpCommunicator> keptWholeFile_;
};
