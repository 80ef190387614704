#pragma once
// RIRPreference: the engine's validated copy of the client's preferences, with everything derived
// from the input record (parsed URL, target and temporary names, User-Agent and referer) and the
// flags the download session sets while it prepares and runs the download.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download_engine/RIRGlobalSessionsContainer.h"
#include "download_engine/RIRTypes.h"

class RIRPreference : public RIRPrefStruct {
 public:
  static constexpr uint64_t kMinSegmentSize = 65536;
  static constexpr uint64_t kMaxSegmentSize = 4194304;
  static constexpr uint64_t kDefaultThreadCount = 12;
  static constexpr uint64_t kMaxThreadCount = 15;
  static constexpr uint64_t kAdaptiveDefaultThreadCount = 40;
  static constexpr uint64_t kAdaptiveMaxThreadCount = 50;
  static constexpr const char* kTemporarySuffix = ".qrmdownload";
  static constexpr const char* kDefaultClientName = "Nimbrel";
  static constexpr const char* kDefaultReferer = "Zubro.referer";

  RIRPreference();

  // Clamps and copies the record; always true.
  bool setPreference(const RIRPrefStruct& record);
  bool validateAndSetServerPath(const std::string& url);
  bool validateAndSetServerPathForHeadCall(const std::string& url);
  bool init(const RIRInputStruct& input);
  bool constructCustomHTTPHeaders();
  // The header list for the HTTP layer, in name order; null when there is none.
  std::vector<HTTPHeader>* getCustomHTTPHeaders() { return customHeaders_.get(); }
  const std::vector<HTTPHeader>* getCustomHTTPHeaders() const { return customHeaders_.get(); }
  // The URL for log lines: scheme, host, port and path; user information, parameter values and
  // the fragment masked.
  static std::string urlForLog(const std::string& url);
  // The URL with any user information before the host replaced by "****", as the state file
  // records it to recognise the download it resumes.
  static std::string urlForStateFile(const std::string& url);

  // Appends one header to the list, creating the list when there is none.
  void addCustomHTTPHeader(const std::string& name, const std::string& value);

  // useGreyspurDownload as the HTTP layer sees it: it may switch it off from any thread.
  bool greyspurDownloadEnabled() const { return useGreyspurDownload && !greyspurSwitchedOff_.load(); }
  void switchOffGreyspurDownload() { greyspurSwitchedOff_.store(true); }

  std::string targetFolderPath;
  std::string temporaryFileName;
  std::string targetFileName;
  std::string serverFullPath;
  std::string serverName;
  std::string serverRelativePath;
  std::string serverFullPathForHeadCall;
  std::string headCallRelativePath;
  std::string clientName;
  std::string referer;
  uint64_t port = 0;
  int32_t isSecure = 0;
  bool resumeEnabled = true;
  bool adaptiveThreadControl = true;
  bool reservedFlag = false;
  bool isSingleStreamFileDownload = false;
  bool isFreshDownload = true;
  bool effectiveNoRetryOnSpecificHttpErrors = false;
  uint64_t effectiveMaxRetryAfterSeconds = 60;

 private:
  std::unique_ptr<std::vector<HTTPHeader>> customHeaders_;
  std::atomic<bool> greyspurSwitchedOff_{false};
};
