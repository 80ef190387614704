#pragma once
// Error packets of the engine's components and the handler that turns them into the client's
// ErrorStruct with an action (retry, wait and retry, pause, stop), counting retries per category
// and per segment.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "download_engine/RIRTypes.h"

enum InternalErrorTypes : int32_t {
  ERROR_NONE = 0,
  ERROR_FILE_SYSTEM = 1,
  ERROR_ACCESS_DENIED = 2,
  ERROR_DISK_FULL = 3,
  ERROR_HTTP_GENERIC = 5,
  ERROR_HTTP_NOT_FOUND = 6,
  ERROR_HTTP_SERVER_UNREACHABLE = 7,
  ERROR_HTTP_CONNECTION_ERR = 8,
  http_timeout_error = 9,
  ERROR_HTTP_AUTH_FAILED = 10,
  ERROR_HTTP_PROXY_AUTH = 11,
  ERROR_HTTP_INTERMITTENT = 12,
  http_backoff_error = 13,
  ERROR_HTTP_PARSE = 14,
  ERROR_HTTP_REDIRECT_LOOP = 15,
  ERROR_DEAD_CONNECTIONS = 16,
  ERROR_HTTP_OTHER = 17,
  ERROR_SEGMENT_VALIDATION_FAILURE = 18,
  ERROR_STREAM_STATE = 19,
  // A ranged request answered with the whole file (200), or with a short page that is not the file
  // either: the server did not honour the range this time. Not a failing connection, nor a changed
  // file: the part is asked for again (a whole round of such answers in a row moves the rest of the
  // download to one stream), bounded by the download's bounds on attempts and time without progress.
  ERROR_HTTP_RANGE_NOT_HONOURED = 20,
};

// One failure as a component reports it.
struct InternalErrorPacket {
  int32_t type = ERROR_NONE;       // an InternalErrorTypes value
  uint64_t code = 0;               // HTTP status, platform error number or engine code
  uint64_t retryAfterSeconds = 0;  // the server's Retry-After for a back-off
  std::string message;
  uint64_t reserved = 0;
  uint64_t segmentIndex = 0;  // read for ERROR_SEGMENT_VALIDATION_FAILURE
};

// Engine codes of file failures (the `code` of an ERROR_FILE_SYSTEM packet).
constexpr uint64_t kRIRCodeDiskFull = 10020;
constexpr uint64_t kRIRCodeFileFailure = 10030;

class RIRErrorHandler {
 public:
  // Retries before a connection-type error pauses the download (the next packet pauses).
  static constexpr unsigned kMaxIntermittentRetries = 12;
  static constexpr unsigned kMaxUnreachableRetries = 12;
  // Back-offs waited out before the next one pauses: the first waits kFirstBackoffSeconds and up to
  // kBackoffSpreadSeconds - 1 more, the second kSecondBackoffSeconds and up to twice that spread
  // more (or what the server's Retry-After asks, when that is longer).
  static constexpr unsigned kMaxBackoffRetries = 2;
  static constexpr uint64_t kFirstBackoffSeconds = 10;
  static constexpr uint64_t kSecondBackoffSeconds = 30;
  static constexpr uint64_t kBackoffSpreadSeconds = 5;
  // The longest wait of that table (its second back-off).
  static constexpr uint64_t kLongestBackoffSeconds = kSecondBackoffSeconds + 2 * kBackoffSpreadSeconds - 1;
  // Downloads of one rejected segment before the download stops.
  static constexpr unsigned kMaxSegmentValidationRetries = 10;

  RIRErrorHandler();

  // Turns a packet into the last error and returns its ErrorAction.
  ErrorAction processErrorPacket(const InternalErrorPacket& packet);
  void getLastErrorPacket(ErrorStruct& out) const { out = lastError_; }
  // Clears the per-category counters (the per-segment counters stay).
  void resetErrorStates();
  // Forgets the counters of the intermittent categories (progress was made).
  void resetIntermitentErrors();
  // Whether `category` is one of those progress forgives.
  bool isIntermittentCategory(int32_t category) const;
  static bool IsErrorCategoryFatal(int32_t category);
  // How long a download in segments waits before it asks again for a part that was answered with a
  // retried status and a Retry-After of `retryAfterSeconds` (a busy server, 503): what it asks, at
  // most the longest wait of the back-off table (kLongestBackoffSeconds).
  static uint64_t retryAfterWaitSeconds(uint64_t retryAfterSeconds) {
    return retryAfterSeconds < kLongestBackoffSeconds ? retryAfterSeconds : kLongestBackoffSeconds;
  }
  // Fills errorType, extendedErrorCode, message, isResumable and action (0) for a platform error
  // number (or engine code 10020/10030) met at `path`.
  static void getErrorPktFromPlatformErrorCodes(uint64_t platformCode, ErrorStruct& out,
                                                const std::string& path);
  // The message of a full disk met at `path`: "The disk is full to create file at:" + path.
  static std::string diskFullMessage(const std::string& path);
  // 10020 when the volume of `path` lacks room for `bytesNeeded` (and the space query worked),
  // else 10030. The exception text is not read.
  static uint64_t mapMacExceptionIntoFileHandleZEZErrorCodes(const std::string& path,
                                                             const std::string& exceptionText,
                                                             uint64_t bytesNeeded);

  // Counters, for inspection.
  unsigned categoryCount(int32_t category) const;
  unsigned segmentCount(uint64_t segmentIndex) const;

 private:
  ErrorAction countedRetry(unsigned n, const char* name);

  ErrorStruct lastError_;
  std::map<int32_t, unsigned> retryCounts_;
  std::map<uint64_t, unsigned> segmentRetryCounts_;
  std::vector<int32_t> intermittentCategories_;
};
