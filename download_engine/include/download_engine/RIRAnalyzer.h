#pragma once
// RIRAnalyzer: decides from the measured download speed whether the download should run with one
// download thread more or one less. Speeds are in thousands of bytes per second; all arithmetic is
// unsigned integer arithmetic.
#include <cstdint>
#include <string>

class DownloadGlobalData;

enum adaptiveAction : int32_t {
  DAMP = 0,
  NOP = 1,
  EXCITE = 2,
  PROBE_EXCITE = 3,
  PROBE_DAMP = 4,
};

// Passed with INTERCEPT_ADAPTIVE_STATE. The texts are valid during the callback.
struct RIRAnalyzerRecord {
  uint64_t currentAverageSpeed;
  uint64_t referenceSpeed;
  uint64_t variance;
  const char* speedAction;
  const char* componentAction;
  const char* queueAction;
  const char* divergence;
  bool decisionValid;
};

class RIRAnalyzer {
 public:
  static constexpr int32_t kRingSize = 8;
  // A serialization queue of this many jobs or more means the disk cannot keep up.
  static constexpr uint64_t kLongSerializationQueue = 501;

  explicit RIRAnalyzer(DownloadGlobalData* session);

  void sampleRIRState();
  void sampleDownloadSpeed(int32_t n);
  adaptiveAction calculateNextAction(bool& valid);
  adaptiveAction getActionWithRespectToDownloadSpeed(bool& decisionValid);
  void setLastAction(adaptiveAction action) { lastAction_ = action; }
  void sendAnalyticsData();
  static const char* getStringVal(int32_t action);

  // Inspection.
  adaptiveAction lastAction() const { return lastAction_; }
  uint64_t currentAverageSpeed() const { return currentAverage_; }
  uint64_t referenceSpeed() const { return referenceSpeed_; }
  uint64_t variance() const { return variance_; }
  uint64_t meanOfAverages() const { return meanOfAverages_; }
  int32_t sampleCount() const { return sampleCount_; }
  int32_t stabilityCount() const { return stabilityCount_; }
  int32_t probeState() const { return probeState_; }
  uint64_t lastSampleTime() const { return lastSampleTime_; }
  const std::string& divergence() const { return divergence_; }
  adaptiveAction queueAction() const { return queueAction_; }
  RIRAnalyzerRecord record() const;

 private:
  DownloadGlobalData* session_;
  adaptiveAction lastAction_ = EXCITE;
  int32_t ringIndex_ = 7;
  int32_t sampleCount_ = 0;
  adaptiveAction speedAction_ = NOP;
  adaptiveAction componentAction_ = NOP;
  adaptiveAction queueAction_ = NOP;
  uint64_t speedRing_[kRingSize] = {0};
  uint64_t averageRing_[kRingSize] = {0};
  uint64_t lastSampleTime_ = 0;
  std::string divergence_;
  bool decisionValid_ = false;
  uint64_t lastByteCount_ = 0;
  uint64_t speedSum_ = 0;
  uint64_t currentAverage_ = 0;
  uint64_t averageSum_ = 0;
  uint64_t squaresSum_ = 0;
  uint64_t meanOfAverages_ = 0;
  uint64_t meanOfSquares_ = 0;
  uint64_t variance_ = 0;
  uint64_t referenceSpeed_ = 0;
  int32_t stabilityCount_ = 0;
  int32_t probeState_ = 3;
};
