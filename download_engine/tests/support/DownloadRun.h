#pragma once
// One download through the engine's flat interface for the end-to-end tests, with a callback
// recorder that checks every segment the engine hands out against the expected file content.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "download_engine/RIRFileDownloadHandle.h"

namespace kivo::test {

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class Recorder : public IRirIntercept {
 public:
  int32_t execute(InterceptType type, const void* data, unsigned int size) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++counts[type];
    int32_t answer = 0;
    switch (type) {
      case INTERCEPT_ETAG:
      case INTERCEPT_DOWNLOAD_COMPLETE:
        texts[type].push_back(std::string(static_cast<const char*>(data), size));
        if (size == 0 || data == nullptr) ADD_FAILURE() << "text callback without text";
        break;
      case INTERCEPT_PROGRESS: {
        EXPECT_EQ(size, sizeof(RIRProgressRecord));
        progress.push_back(*static_cast<const RIRProgressRecord*>(data));
        break;
      }
      case INTERCEPT_ERROR:
        EXPECT_EQ(size, sizeof(ErrorStruct));
        errors.push_back(*static_cast<const ErrorStruct*>(data));
        break;
      case INTERCEPT_VALIDATE_SEGMENT:
      case INTERCEPT_SEGMENT_WRITTEN: {
        EXPECT_EQ(size, sizeof(RIRSegmentRecord));
        const auto* r = static_cast<const RIRSegmentRecord*>(data);
        checkSegment(*r);
        auto& list = type == INTERCEPT_VALIDATE_SEGMENT ? validated : written;
        list.push_back(r->index);
        if (type == INTERCEPT_SEGMENT_WRITTEN && onWritten) onWritten(*r);
        auto& reject = type == INTERCEPT_VALIDATE_SEGMENT ? rejectValidationOnce : rejectWriteOnce;
        if (reject.erase(r->index)) answer = 1;
        break;
      }
      default:
        break;
    }
    if (type == INTERCEPT_DOWNLOAD_COMPLETE || type == INTERCEPT_ERROR) {
      finished = true;
      cv.notify_all();
    }
    return answer;
  }

  // Waits (in real time) until the download completed or reported an error.
  bool waitFinished(int seconds = 60) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return finished; });
  }
  void rearm() {
    std::lock_guard<std::mutex> lock(mutex);
    finished = false;
  }
  uint64_t lastProgressBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return progress.empty() ? 0 : progress.back().bytesWritten;
  }
  // The state of the latest progress record, -1 before the first.
  int32_t lastProgressState() {
    std::lock_guard<std::mutex> lock(mutex);
    return progress.empty() ? -1 : static_cast<int32_t>(progress.back().state);
  }
  int count(InterceptType type) {
    std::lock_guard<std::mutex> lock(mutex);
    return counts[type];
  }

  void checkSegment(const RIRSegmentRecord& r) {
    if (expected.empty() || singleStream) return;
    const uint64_t offset = base + r.index * segmentSize;
    if (offset + r.size > expected.size() || r.buffer == nullptr ||
        expected.compare(offset, r.size, reinterpret_cast<const char*>(r.buffer), r.size) != 0) {
      ++badSegments;
    }
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  std::map<int, int> counts;
  std::map<int, std::vector<std::string>> texts;
  std::vector<RIRProgressRecord> progress;
  std::vector<ErrorStruct> errors;
  std::vector<uint64_t> validated, written;
  std::set<uint64_t> rejectValidationOnce, rejectWriteOnce;
  // Runs on the writer thread for every written segment (before the engine takes it as done).
  std::function<void(const RIRSegmentRecord&)> onWritten;
  // What the segments must hold: segment i is expected[base + i * segmentSize ...].
  std::string expected;
  uint64_t base = 0;
  uint64_t segmentSize = 0;
  bool singleStream = false;
  int badSegments = 0;
};

// A library reference and one handle with the recorder registered for every callback kind; without
// `segmentChecks`, for every kind but the two that read whole segments (the engine then carries
// the bytes in piece buffers instead of a buffer per segment).
class DownloadRun {
 public:
  // The segment size of the engine's tests.
  static constexpr uint64_t kTestSegmentBytes = 262144;
  explicit DownloadRun(bool segmentChecks = true) {
    EXPECT_EQ(createRIRLibRef(ref), RIR_SUCCESS);
    EXPECT_EQ(createFileDownloader(ref, handle), RIR_SUCCESS);
    // The test servers are on loopback: however long a loaded machine or a sanitizer makes their
    // first answer wait, they are no far server (a test of one says so).
    if (handle != nullptr) {
      handle->manager()->session().slowLinkWaitMicros.store(UINT64_MAX);
      handle->manager()->session().earlyRequestWaitMicros.store(UINT64_MAX);
      // A test of a far server lays its early requests out in the tests' segments, as a download
      // of 2 MiB segments does in its own.
      handle->manager()->session().earlyRequestUnitBytes.store(kTestSegmentBytes);
    }
    for (int kind : {1, 2, 3, 4, 6, 7, 8, 9, 10, 11}) {
      const bool readsSegments =
          kind == IRirIntercept::INTERCEPT_VALIDATE_SEGMENT || kind == IRirIntercept::INTERCEPT_SEGMENT_WRITTEN;
      if (segmentChecks || !readsSegments)
        handle->registerIntercept(static_cast<IRirIntercept::InterceptType>(kind), &recorder);
    }
  }
  ~DownloadRun() {
    close();
    closeRIRLibRef(ref);
  }
  DownloadRun(const DownloadRun&) = delete;
  DownloadRun& operator=(const DownloadRun&) = delete;

  rir_status start(const RIRInputStruct& input) {
    recorder.segmentSize = input.preferences.segmentSize;
    recorder.base = input.preferences.startAddress;
    const rir_status init = handle->initFileDownloader(input);
    if (init != RIR_SUCCESS) return init;
    return handle->startDownload();
  }
  void close() {
    if (handle) closeFileDownloader(handle);
  }
  ErrorStruct lastError() {
    ErrorStruct e;
    handle->getLastError(e);
    return e;
  }
  int32_t state() { return handle->manager()->getState(); }

  RIRLibraryStruct* ref = nullptr;
  RIRFileDownloadHandle* handle = nullptr;
  Recorder recorder;
};

}  // namespace kivo::test
