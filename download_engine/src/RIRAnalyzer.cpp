/*
 * Measures how fast a download receives bytes and advises whether to excite it, damp it or leave
 * it alone. Sampling turns the session's byte counter into a speed, then into a windowed average
 * and the variance of those averages. A decision compares the newest average with the one kept
 * from the last accepted decision and also depends on the action remembered then, so samples must
 * come first. A long serialization queue overrides the speed.
 */
#include "download_engine/RIRAnalyzer.h"

#include "RIRLog.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/RIRClock.h"

RIRAnalyzer::RIRAnalyzer(DownloadGlobalData* session) : session_(session) {}

const char* RIRAnalyzer::getStringVal(int32_t action) {
  switch (action) {
    case DAMP:
      return "DAMP";
    case NOP:
      return "NOP";
    case EXCITE:
      return "EXCITE";
    case PROBE_EXCITE:
      return "PROBE_EXCITE";
    case PROBE_DAMP:
      return "PROBE_DAMP";
    default:
      return "NOP";
  }
}

void RIRAnalyzer::sampleRIRState() {
  ringIndex_ = (ringIndex_ + 1) % kRingSize;
  if (sampleCount_ <= kRingSize - 1) ++sampleCount_;
  sampleDownloadSpeed(sampleCount_);
}

void RIRAnalyzer::sampleDownloadSpeed(int32_t n) {
  if (n <= 0) return;
  const uint64_t bytes = session_ ? session_->totalBytesReceived.load() : 0;
  const uint64_t now = RIRClock::current().nowSeconds();
  uint64_t speed = 0;
  if (lastSampleTime_ == 0) {
    lastSampleTime_ = now;
    lastByteCount_ = bytes;
  } else if (now != lastSampleTime_) {
    // Bytes per second divided by 1000: 5,000,000 bytes over 2 seconds give 2500. A sample within
    // the same second stores 0 and keeps the old baseline, so its bytes count in a later one.
    speed = (bytes - lastByteCount_) / (now - lastSampleTime_) / 1000;
    lastSampleTime_ = now;
    lastByteCount_ = bytes;
  }
  const uint64_t count = static_cast<uint64_t>(n);
  speedSum_ = speedSum_ - speedRing_[ringIndex_] + speed;
  speedRing_[ringIndex_] = speed;
  currentAverage_ = speedSum_ / count;

  const uint64_t old = averageRing_[ringIndex_];
  averageSum_ = averageSum_ - old + currentAverage_;
  squaresSum_ = squaresSum_ - old * old + currentAverage_ * currentAverage_;
  averageRing_[ringIndex_] = currentAverage_;
  meanOfAverages_ = averageSum_ / count;
  meanOfSquares_ = squaresSum_ / count;
  variance_ = meanOfSquares_ - meanOfAverages_ * meanOfAverages_;
}

adaptiveAction RIRAnalyzer::calculateNextAction(bool& valid) {
  valid = false;
  decisionValid_ = false;
  componentAction_ = NOP;
  const uint64_t queued = session_ ? session_->getJobPoolContainer()->getJobsCount(JOB_TYPE_SERIALIZATION) : 0;
  queueAction_ = queued < kLongSerializationQueue ? NOP : DAMP;
  if (queueAction_ == DAMP) {
    // Remembered so that the next speed decision starts from DAMP; the reference speed stays
    // untouched.
    lastAction_ = DAMP;
    valid = true;
    return DAMP;
  }
  bool decision = false;
  const adaptiveAction action = getActionWithRespectToDownloadSpeed(decision);
  valid = decisionValid_;
  return valid ? action : NOP;
}

adaptiveAction RIRAnalyzer::getActionWithRespectToDownloadSpeed(bool& decisionValid) {
  const uint64_t k = static_cast<uint64_t>(static_cast<double>(meanOfAverages_) * 0.1);
  // Speeds must be steady: with a mean of 1000, k is 100 and a variance above 10000 rejects the
  // decision, leaving the last action and the reference as they were.
  if (variance_ > k * k) {
    decisionValid = false;
    decisionValid_ = false;
    return NOP;
  }
  decisionValid = true;
  decisionValid_ = true;
  const bool probing = lastAction_ == PROBE_EXCITE || lastAction_ == PROBE_DAMP;
  const double factor = probing ? 0.05 : 0.1;
  // With a reference of 1000, 899 or less is a fall and 1101 or more a rise; after a probe the
  // neutral band narrows to 950 to 1050.
  const uint64_t d = static_cast<uint64_t>(static_cast<double>(referenceSpeed_) * factor);
  const uint64_t c = currentAverage_;
  adaptiveAction result = NOP;
  adaptiveAction next = lastAction_;

  if (c + d < referenceSpeed_) {
    stabilityCount_ = 0;
    divergence_ = "negative Divergence";
    // A fall reverses the direction of the last step; a probe that led to it is undone and NOP is
    // remembered.
    switch (lastAction_) {
      case DAMP:
        result = next = EXCITE;
        break;
      case NOP:
      case EXCITE:
        result = next = DAMP;
        break;
      case PROBE_EXCITE:
        result = DAMP;
        next = NOP;
        break;
      case PROBE_DAMP:
        result = EXCITE;
        next = NOP;
        break;
    }
  } else if (referenceSpeed_ + d < c) {
    stabilityCount_ = 0;
    divergence_ = "Positive Divergence";
    result = next = (lastAction_ == DAMP || lastAction_ == PROBE_DAMP) ? DAMP : EXCITE;
  } else {
    if (lastAction_ == NOP) {
      ++stabilityCount_;
      RIR_TRACE("the stability count is %d", stabilityCount_);
    } else {
      stabilityCount_ = 0;
    }
    divergence_ = "Equal Divergence";
    switch (lastAction_) {
      case DAMP:
        result = next = DAMP;
        break;
      case NOP:
        // The first equal reading after NOP waits and the second starts a probe. probeState_ is 3
        // after an exciting probe, so the next one damps.
        if (stabilityCount_ < 2) {
          result = next = NOP;
        } else if (probeState_ == 3) {
          result = DAMP;
          next = PROBE_DAMP;
          probeState_ = 4;
          RIR_TRACE("probe damping the system - %d", stabilityCount_);
          stabilityCount_ = 0;
        } else {
          result = EXCITE;
          next = PROBE_EXCITE;
          probeState_ = 3;
          RIR_TRACE("probe exciting the system - %d", stabilityCount_);
          stabilityCount_ = 0;
        }
        break;
      case EXCITE:
        result = next = NOP;
        break;
      case PROBE_EXCITE:
        result = DAMP;
        next = NOP;
        break;
      case PROBE_DAMP:
        result = next = DAMP;
        break;
    }
  }
  // What is remembered can differ from what is returned: a probe returns EXCITE but is stored as
  // PROBE_EXCITE, so the following call can judge its effect.
  lastAction_ = next;
  referenceSpeed_ = c;
  speedAction_ = next;
  return result;
}

RIRAnalyzerRecord RIRAnalyzer::record() const {
  // The divergence text points into this object's string, so a record must be used before the next
  // decision changes it.
  return RIRAnalyzerRecord{currentAverage_,
                           referenceSpeed_,
                           variance_,
                           getStringVal(speedAction_),
                           getStringVal(componentAction_),
                           getStringVal(queueAction_),
                           divergence_.c_str(),
                           decisionValid_};
}

void RIRAnalyzer::sendAnalyticsData() {
  if (session_ == nullptr) return;
  const RIRAnalyzerRecord r = record();
  session_->callIntercepts(IRirIntercept::INTERCEPT_ADAPTIVE_STATE, &r, sizeof(r));
}
