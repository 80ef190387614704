#include "download_engine/RangeRefusals.h"

#include "RIRLog.h"
#include "download_engine/HttpCommunicator.h"

RangeRefusals::RangeRefusals(std::atomic<bool>& oneStreamWanted, RIRWakeEvent& managerWake)
    : oneStreamWanted_(oneStreamWanted), managerWake_(managerWake) {}

RangeRefusals::~RangeRefusals() = default;

void RangeRefusals::reset() {
  dropKeptWholeFile();
  closeCarrier();
  carrierOpened_.store(false);
  oneStream_.store(false);
  inARow_.store(0);
  partsRefused_.store(false);
  honoured_.store(false);
}

void RangeRefusals::noteRefused(uint32_t round) {
  partsRefused_.store(true);
  const uint32_t inARow = inARow_.fetch_add(1) + 1;
  if (inARow < round || oneStream_.load()) return;
  {
    // An open carrier is the stream already: it takes the rest.
    std::lock_guard<std::mutex> lock(carrierLock_);
    if (carrierOpen_) {
      if (!carrierTakesAll_.exchange(true))
        RIR_INFO(
            "%u parts in a row were answered with the whole file: the rest goes to the whole-file answer "
            "from the first byte",
            inARow);
      return;
    }
  }
  if (oneStreamWanted_.exchange(true)) return;
  RIR_INFO(
      "%u parts in a row were answered with the whole file and no new piece arrived: the server no longer "
      "honours byte ranges, and the rest of the file comes as one stream",
      inARow);
  managerWake_.signal();
}

void RangeRefusals::noteWholeFileRefused() {
  // Requests are held (the carrier takes everything, or one stream is wanted) before the refusal is
  // known as such: whoever sees it finds no request to be sent any more.
  struct Refused {
    std::atomic<bool>& refused;
    ~Refused() { refused.store(true); }
  } refused{partsRefused_};
  if (oneStream_.load()) return;
  {
    // An open carrier is the stream already: it takes the rest.
    std::lock_guard<std::mutex> lock(carrierLock_);
    if (carrierOpen_) {
      if (!carrierTakesAll_.exchange(true))
        RIR_INFO("a part was answered with the whole file: the rest goes to the whole-file answer from the first "
                 "byte");
      return;
    }
  }
  if (oneStreamWanted_.exchange(true)) return;
  RIR_INFO("a part was answered with the whole file: the server no longer honours byte ranges, and the rest of the "
           "file comes as one stream");
  managerWake_.signal();
}

bool RangeRefusals::keepWholeFile(std::unique_ptr<HttpCommunicator> answer) {
  {
    std::lock_guard<std::mutex> lock(carrierLock_);
    if (carrierOpen_ || oneStream_.load()) return false;
  }
  std::lock_guard<std::mutex> lock(keptLock_);
  if (keptWholeFile_) return false;
  keptWholeFile_ = std::move(answer);
  return true;
}

std::unique_ptr<HttpCommunicator> RangeRefusals::takeKeptWholeFile() {
  std::lock_guard<std::mutex> lock(keptLock_);
  return std::move(keptWholeFile_);
}

bool RangeRefusals::holdsWholeFile() {
  std::lock_guard<std::mutex> lock(keptLock_);
  return keptWholeFile_ != nullptr;
}

void RangeRefusals::dropKeptWholeFile() {
  std::unique_ptr<HttpCommunicator> dropped = takeKeptWholeFile();
}

bool RangeRefusals::openCarrier(uint64_t position) {
  std::lock_guard<std::mutex> lock(carrierLock_);
  if (carrierOpen_ || oneStream_.load()) return false;
  carrierOpen_ = true;
  carrierOpened_.store(true);
  carrierAt_ = position;
  handedToCarrier_.clear();
  carrierTakesAll_.store(false);
  return true;
}

void RangeRefusals::carrierTakesEverything() {
  std::lock_guard<std::mutex> lock(carrierLock_);
  if (carrierOpen_ && !carrierTakesAll_.exchange(true))
    RIR_INFO(
        "the first part was answered with the whole file before any other was asked for: the rest goes to "
        "that answer");
}

bool RangeRefusals::handToCarrier(uint64_t index, uint64_t start) {
  {
    std::lock_guard<std::mutex> lock(carrierLock_);
    if (!carrierOpen_ || start <= carrierAt_) return false;
    handedToCarrier_[start] = index;
  }
  carrierWake.signal();
  return true;
}

bool RangeRefusals::takeCarried(uint64_t start, uint64_t& index) {
  std::lock_guard<std::mutex> lock(carrierLock_);
  auto it = handedToCarrier_.find(start);
  if (!carrierOpen_ || it == handedToCarrier_.end()) return false;
  index = it->second;
  handedToCarrier_.erase(it);
  carrierAt_ = start;
  return true;
}

std::vector<uint64_t> RangeRefusals::closeCarrier() {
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
  if (tookAll && !oneStream_.load() && !oneStreamWanted_.exchange(true)) managerWake_.signal();
  return left;
}

void RangeRefusals::prepareOneStream() {
  closeCarrier();
  inARow_.store(0);
  oneStreamWanted_.store(false);
}
