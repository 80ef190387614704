// The byte-range test of HttpCommunicator: whether the server answers a two-byte range with the
// part (206, two bytes long); a server that does not gets the file as one stream.
#include "download_engine/HttpCommunicator.h"

#include <curl/curl.h>
#include <errno.h>

#include <cstring>
#include <string>

#include "CurlProcess.h"
#include "HttpText.h"
#include "HttpTransfer.h"
#include "RIRLog.h"
#include "download_engine/RIRClock.h"
#include "download_engine/RIRPreference.h"

#include "download_engine/RIRErrorHandler.h"

// Asks for the last two bytes of the file and retries errors that may pass. False covers both a
// server that ignores ranges and a probe that could not be finished.
bool HttpCommunicator::checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead) {
  if (preference_ == nullptr) return false;
  bool haveStream = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    haveStream = stream_ != nullptr;
  }
  if (forceHead || !haveStream) {
    RIR_TRACE("Inside checkByteRangeAcceptanceByServer. Again making HEAD call");
    const std::string& path =
        preference_->headCallRelativePath.empty() ? preference_->serverRelativePath : preference_->headCallRelativePath;
    if (!createAndSendRequest(path, "HEAD", "", false)) return false;
  }
  std::string acceptRanges;
  getResponseHeader("Accept-Ranges", acceptRanges);
  RIR_TRACE(
      "Header Field for Accept-Ranges is %s But skipping it as it can be wrong if the Firewall/Proxy is there in "
      "network",
      acceptRanges.c_str());
  // Besides sparing a request, this keeps fileSize - 2 below from wrapping around for sizes 0 and
  // 1.
  if (fileSize <= 1) {
    RIR_TRACE("Inside checkByteRangeAcceptanceByServer. File size is 1byte. Assuming byte range is supported");
    return true;
  }

  RIRClock& clock = RIRClock::current();
  RIRErrorHandler handler;
  int retryCount = 0;
  // The probe judges the answer by its status and length itself.
  struct NoAnswerChecks {
    // The reference and the saved value are bound before the flag is switched off, so the
    // destructor puts the old setting back on every return.
    bool& flag;
    bool saved;
    ~NoAnswerChecks() { flag = saved; }
  } noChecks{checkRangeAnswers_, checkRangeAnswers_};
  checkRangeAnswers_ = false;
  const uint64_t start = clock.nowSeconds();
  for (;;) {
    uint8_t byte = 0;
    uint64_t got = 0;
    // Stays an error when initHttpDownload fails, which leads to the retry decision below.
    int result = kReadError;
    closeStream();
    // For a file of 1000 bytes this is the range 998-999, whose answer has a Content-Length of 2.
    if (initHttpDownload(fileSize - 2, fileSize - 1)) {
      const uint64_t readStart = clock.nowSeconds();
      for (;;) {
        result = downloadRemainingData(&byte, got, false, 1);
        // Waits only until the first byte, the end or an error: status and headers are known by
        // then. Polling goes on every 10 ms for up to 6 seconds, and running out of time is final,
        // not retried.
        if (!(result == HTTP_MORE_DATA_AVAILABLE && got == 0)) break;
        if (clock.nowSeconds() - readStart >= 6) {
          RIR_TRACE("Inside checkByteRangeAcceptanceByServer. Two byte call timed-out. Breaking from the loop.");
          return false;
        }
        clock.sleepMilliseconds(10);
      }
    }
    if (result == HTTP_MORE_DATA_AVAILABLE || result == kReadComplete) {
      std::string length;
      getResponseHeader("Content-Length", length);
      const std::string status = std::to_string(static_cast<unsigned long>(getResponseStatusCode()));
      // Both are compared as text, so a missing Content-Length fails like a wrong one. A 200 with
      // the whole file is a clear answer and is not retried.
      if (status == "206" && length == "2") return true;
      RIR_TRACE("Status Code: %s and Content-Length: %s does not match the criteria of byte range acceptance by server",
                status.c_str(), length.c_str());
      return false;
    }
    const InternalErrorPacket error = getCurrentError();
    if (handler.processErrorPacket(error) != ERROR_ACTION_RETRY) {
      RIR_TRACE("Unknown error occurred in 2byte call. Breaking from loop");
      return false;
    }
    RIR_TRACE(
        "Byte-Range Call: some intermittent error while fetching remote file size. Retrying now. Error code is %llu "
        "and error type is %d",
        static_cast<unsigned long long>(error.code), error.type);
    const uint64_t elapsed = clock.nowSeconds() - start;
    // Allows five tries: the count is 0 at the first failure and 4 at the fifth, which gives up.
    // The time is looked at only after a failed try, so the last one may end later than 121
    // seconds.
    if (retryCount > 3 || elapsed >= 121) {
      RIR_TRACE("Byte-Range Call: Retry Count: %d reached for byte and total time taken in seconds is %llu", retryCount,
                static_cast<unsigned long long>(elapsed));
      return false;
    }
    ++retryCount;
    clock.sleepMilliseconds(100);
  }
}
