#pragma once
// Recording analytics: stands in for the AnalyticsManager behind bootstrap/AnalyticsServices.h in
// programs that do not link analytics (the workflow tests, kivo_wftrace). The manager pointer the
// workflow receives is the recorder itself (manager()); every call is kept as one line of text:
//   "profile", "enabled 0", "proxy", "register <state> <position> <event>",
//   "leave <state>" / "enter <state>" (state transitions), "event <id>", "error <id> <type> <code> <retryable 0/1>",
//   "progress <id> <value>", "consent <id> <label>", "options <id>", "suite <id>",
//   "common <name> <ingest name> <value>", "shutdown".
#include <mutex>
#include <string>
#include <vector>

class AnalyticsManager;
class IUserProfileWrapper;

namespace wftest {

class RecordingAnalytics {
 public:
  RecordingAnalytics() = default;
  RecordingAnalytics(const RecordingAnalytics&) = delete;
  RecordingAnalytics& operator=(const RecordingAnalytics&) = delete;

  AnalyticsManager* manager() { return reinterpret_cast<AnalyticsManager*>(this); }
  static RecordingAnalytics* from(AnalyticsManager* manager) { return reinterpret_cast<RecordingAnalytics*>(manager); }

  void record(const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  // Only the lines that begin with one of the prefixes, in order.
  std::vector<std::string> linesStartingWith(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      for (const auto& prefix : prefixes) {
        if (line.rfind(prefix, 0) == 0) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }
  // State transitions only ("leave N", "enter N").
  std::vector<std::string> transitions() const { return linesStartingWith({"leave ", "enter "}); }

  IUserProfileWrapper* profile = nullptr;  // the last setUserProfile
  bool enabled = true;
  // What sendStateTransitionEvent and sendEvent answer.
  bool sendResult = true;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace wftest
