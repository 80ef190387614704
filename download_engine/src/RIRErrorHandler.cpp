#include "download_engine/RIRErrorHandler.h"

#include <errno.h>

#include <algorithm>
#include <random>

#include "RIRLog.h"
#include "download_engine/RIRClock.h"
#include "download_engine/RIRFileUtil.h"

RIRErrorHandler::RIRErrorHandler()
    : intermittentCategories_{http_timeout_error, ERROR_HTTP_PARSE, ERROR_HTTP_INTERMITTENT,
                              ERROR_HTTP_CONNECTION_ERR} {}

ErrorAction RIRErrorHandler::countedRetry(unsigned n, const char* name) {
  if (n <= kMaxIntermittentRetries) return ERROR_ACTION_RETRY;
  RIR_INFO("Retry count overshoot for %s - %u", name, n);
  return ERROR_ACTION_PAUSE;
}

ErrorAction RIRErrorHandler::processErrorPacket(const InternalErrorPacket& packet) {
  lastError_.extendedErrorCode = packet.code;
  lastError_.message = packet.message;
  lastError_.isResumable = true;
  lastError_.action = ERROR_ACTION_PAUSE;

  const unsigned n = ++retryCounts_[packet.type];
  ErrorAction action = ERROR_ACTION_PAUSE;

  switch (packet.type) {
    case ERROR_NONE:
      lastError_.errorType = RIR_ERROR_NONE;
      action = ERROR_ACTION_NONE;
      break;
    case ERROR_FILE_SYSTEM: {
      ErrorStruct mapped;
      getErrorPktFromPlatformErrorCodes(packet.code, mapped, "");
      lastError_.errorType = mapped.errorType;
      lastError_.isResumable = mapped.isResumable;
      action = ERROR_ACTION_PAUSE;
      break;
    }
    case ERROR_ACCESS_DENIED:
      lastError_.errorType = RIR_ERROR_ACCESS_DENIED;
      break;
    case ERROR_DISK_FULL:
      lastError_.errorType = RIR_ERROR_DISK_FULL;
      break;
    case ERROR_HTTP_NOT_FOUND:
      lastError_.errorType = RIR_ERROR_FILE_NOT_FOUND;
      lastError_.isResumable = false;
      action = ERROR_ACTION_FATAL;
      break;
    case ERROR_HTTP_SERVER_UNREACHABLE:
      lastError_.errorType = RIR_ERROR_SERVER_UNREACHABLE;
      if (n <= kMaxUnreachableRetries) {
        action = ERROR_ACTION_RETRY;
      } else {
        // The counter stays: every later packet of this kind pauses until the counters are cleared.
        RIR_ERROR("Retry count overshoot for ERROR_HTTP_SERVER_UNREACHABLE - %u", n);
      }
      break;
    case ERROR_HTTP_CONNECTION_ERR:
      lastError_.errorType = RIR_ERROR_CONNECTION;
      action = countedRetry(n, "ERROR_HTTP_CONNECTION_ERR");
      break;
    case http_timeout_error:
      lastError_.errorType = RIR_ERROR_CONNECTION;
      action = countedRetry(n, "http_timeout_error");
      break;
    case ERROR_HTTP_RANGE_NOT_HONOURED:
      // The connection worked; the server answered the part with the whole file this time (or a
      // proxy its own short page). Many such answers come at once from a server that honours ranges
      // only while it has the capacity, so they are not counted here: a whole round of them in a row
      // moves the rest of the download to one stream (DownloadGlobalData::noteRangeRefused), and a
      // download that still gets nowhere ends on the manager's bounds, with this error.
      lastError_.errorType = RIR_ERROR_CONNECTION;
      action = ERROR_ACTION_RETRY;
      break;
    case ERROR_HTTP_AUTH_FAILED:
      lastError_.errorType = RIR_ERROR_AUTH_FAILED;
      lastError_.isResumable = false;
      RIR_INFO("Setting Fatal error for status code 401");
      action = ERROR_ACTION_FATAL;
      break;
    case ERROR_HTTP_PROXY_AUTH:
      lastError_.errorType = RIR_ERROR_PROXY_AUTH;
      break;
    case ERROR_HTTP_INTERMITTENT:
    case ERROR_HTTP_PARSE:
      lastError_.errorType = RIR_ERROR_SERVER;
      action = countedRetry(n, "ERROR_HTTP_INTERMITTENT");
      break;
    case http_backoff_error: {
      lastError_.errorType = RIR_ERROR_SERVER;
      if (n <= kMaxBackoffRetries) {
        std::minstd_rand random(static_cast<std::minstd_rand::result_type>(RIRClock::current().nowSeconds()));
        const uint64_t r = n == 1 ? kFirstBackoffSeconds + random() % kBackoffSpreadSeconds
                                  : kSecondBackoffSeconds + random() % (2 * kBackoffSpreadSeconds);
        lastError_.retryAfterSeconds = packet.retryAfterSeconds > r ? packet.retryAfterSeconds : r;
        lastError_.serverWaitSeconds = packet.retryAfterSeconds;
        RIR_INFO("Retrying in http_backoff_error. Retry Count- %u, Retry Val- %llu", n,
                 static_cast<unsigned long long>(lastError_.retryAfterSeconds));
        action = ERROR_ACTION_WAIT_RETRY;
      } else {
        RIR_INFO("Retry count overshoot for http_backoff_error - %u", n);
        action = ERROR_ACTION_PAUSE;
      }
      break;
    }
    case ERROR_DEAD_CONNECTIONS:
      lastError_.errorType = RIR_ERROR_CONNECTION;
      break;
    case ERROR_SEGMENT_VALIDATION_FAILURE: {
      lastError_.errorType = RIR_ERROR_SEGMENT_VALIDATION;
      const unsigned m = ++segmentRetryCounts_[packet.segmentIndex];
      if (m <= kMaxSegmentValidationRetries) {
        action = ERROR_ACTION_RETRY;
      } else {
        segmentRetryCounts_[packet.segmentIndex] = 0;
        RIR_INFO("Retry count overshoot for ERROR_SEGMENT_VALIDATION_FAILURE - %u", m);
        action = ERROR_ACTION_FATAL;
      }
      break;
    }
    default:
      lastError_.errorType = RIR_ERROR_SERVER;
      lastError_.isResumable = false;
      action = ERROR_ACTION_FATAL;
      break;
  }

  // The counted retries (connection, time-out, intermittent, parse, back-off) start again after the
  // packet that paused the download.
  if (action == ERROR_ACTION_PAUSE &&
      (packet.type == ERROR_HTTP_CONNECTION_ERR || packet.type == http_timeout_error ||
       packet.type == ERROR_HTTP_INTERMITTENT || packet.type == ERROR_HTTP_PARSE ||
       packet.type == http_backoff_error))
    retryCounts_[packet.type] = 0;

  lastError_.action = action;
  return action;
}

void RIRErrorHandler::resetErrorStates() { retryCounts_.clear(); }

void RIRErrorHandler::resetIntermitentErrors() {
  for (int32_t category : intermittentCategories_) {
    auto it = retryCounts_.find(category);
    if (it == retryCounts_.end()) continue;
    RIR_INFO("resetting intermitent error %d from to %u to 0", category, it->second);
    retryCounts_.erase(it);
  }
}

bool RIRErrorHandler::isIntermittentCategory(int32_t category) const {
  return std::find(intermittentCategories_.begin(), intermittentCategories_.end(), category) !=
         intermittentCategories_.end();
}

bool RIRErrorHandler::IsErrorCategoryFatal(int32_t category) {
  return category == 4 || category == ERROR_HTTP_GENERIC || category == ERROR_HTTP_NOT_FOUND ||
         category == ERROR_HTTP_AUTH_FAILED;
}

void RIRErrorHandler::getErrorPktFromPlatformErrorCodes(uint64_t platformCode, ErrorStruct& out,
                                                        const std::string& path) {
  out.extendedErrorCode = platformCode;
  out.action = ERROR_ACTION_PAUSE;
  switch (platformCode) {
    // Access denied: no permission, an operation not permitted, a read-only volume.
    case EACCES:
    case EPERM:
    case EROFS:
      out.errorType = RIR_ERROR_ACCESS_DENIED;
      out.message = "Access is denied to read or write the file (or directory) at the given location: " + path;
      out.isResumable = true;
      break;
    // An invalid or unavailable path: a name too long, a file where a folder should be (or the
    // reverse), a link loop, a missing device.
    case ENAMETOOLONG:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENXIO:
    case ENODEV:
      out.errorType = RIR_ERROR_INVALID_PATH;
      out.message =
          "The path used is invalid or unavailable and hence operation is not permitted at this path:" + path;
      out.isResumable = true;
      break;
    // Disk full: the engine's own code, no space left, the user's quota used up.
    case kRIRCodeDiskFull:
    case ENOSPC:
    case EDQUOT:
      out.errorType = RIR_ERROR_DISK_FULL;
      out.message = diskFullMessage(path);
      out.isResumable = true;
      break;
    default:
      out.errorType = RIR_ERROR_FILE_SYSTEM;
      out.message = "There is some error in handling the file system.";
      out.isResumable = false;
      break;
  }
}

std::string RIRErrorHandler::diskFullMessage(const std::string& path) {
  return "The disk is full to create file at:" + path;
}

uint64_t RIRErrorHandler::mapMacExceptionIntoFileHandleZEZErrorCodes(const std::string& path,
                                                                     const std::string& /*exceptionText*/,
                                                                     uint64_t bytesNeeded) {
  uint64_t available = 0;
  const int quota = rirUtilities::util_getAvailableQuotaSize(path, available);
  if (quota == -1) return kRIRCodeFileFailure;  // the space query failed
  if (quota == 1 && bytesNeeded >= available) return kRIRCodeDiskFull;
  uint64_t freeBytes = 0;
  if (!rirUtilities::utilGetFreeSpace(path, freeBytes)) return kRIRCodeFileFailure;
  if (bytesNeeded < freeBytes) {
    RIR_TRACE("some exception has come");
    return kRIRCodeFileFailure;
  }
  return kRIRCodeDiskFull;
}

unsigned RIRErrorHandler::categoryCount(int32_t category) const {
  auto it = retryCounts_.find(category);
  return it == retryCounts_.end() ? 0 : it->second;
}

unsigned RIRErrorHandler::segmentCount(uint64_t segmentIndex) const {
  auto it = segmentRetryCounts_.find(segmentIndex);
  return it == segmentRetryCounts_.end() ? 0 : it->second;
}
