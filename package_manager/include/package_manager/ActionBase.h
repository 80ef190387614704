#pragma once
// ActionBase: one action of an asset, read from an action element of the asset's manifest entry:
//
//   <action><name>extract</name><type>...</type><sequence_no>1</sequence_no>
//     <action_data><data><key>k</key><value>v</value></data>...</action_data></action>
//
// ExtractAction (name "extract") extracts a compressed asset. ActionFactory turns an action element
// into an action.
#include <cstdint>
#include <map>
#include <string>

namespace zubro::PackageDownloadManager {

class AssetBase;

enum ActionType : int32_t { kActionTypeExtract = 1 };

class ActionBase {
 public:
  // execute results.
  enum ExecuteResult : int32_t { kDone = 0, kWorking = 1, kFailed = 2 };

  // Reads the sequence number (required, not 0) and the key/value data. False when rejected.
  virtual bool initialize(const std::string& actionXML);
  virtual int32_t execute(AssetBase* asset) = 0;
  virtual long getExitCode() { return exitCode_; }
  virtual int32_t getSequenceNumber() { return sequenceNumber_; }
  virtual ~ActionBase() = default;
  ActionType getActionType() const { return actionType_; }
  const std::map<std::string, std::string>& getData() const { return data_; }

 protected:
  explicit ActionBase(ActionType type) : actionType_(type) {}
  ActionBase(const ActionBase&) = delete;
  ActionBase& operator=(const ActionBase&) = delete;

  int32_t sequenceNumber_ = 0;
  std::map<std::string, std::string> data_;
  long exitCode_ = 0;
  ActionType actionType_;
};

class ExtractAction : public ActionBase {
 public:
  // The exit code of an extraction that failed because the volume is full (ENOSPC).
  static constexpr long kExitCodeDiskFull = 28;

  ExtractAction() : ActionBase(kActionTypeExtract) {}
  // Extracts a compressed asset (0 done, 1 still working, 2 failed, exit code kExitCodeDiskFull
  // when the volume is full); any other asset fails.
  int32_t execute(AssetBase* asset) override;
  ~ExtractAction() override = default;
};

class ActionFactory {
 public:
  virtual ~ActionFactory() = default;
  // A new action for the element, owned by the caller, or null when the element is rejected.
  virtual ActionBase* create(const std::string& actionXML);
};

namespace manifest_numbers {
// The leading decimal integer of a text, as C atoi / atoll read it (leading white space, an optional
// sign, then digits; 0 when there are none), but saturating instead of overflowing.
int32_t LeadingInt(const std::string& text);
int64_t LeadingInt64(const std::string& text);
}  // namespace manifest_numbers

}  // namespace zubro::PackageDownloadManager
