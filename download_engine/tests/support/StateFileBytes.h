#pragma once
// What a download's state file says is still missing, for resumption tests.
#include <algorithm>
#include <cstdint>
#include <string>

#include "download_engine/QRMDFileManager.h"

namespace enginetest {

// Bytes the state file records as not yet written (the whole size when it cannot be read).
inline uint64_t MissingBytes(const std::string& statePath, uint64_t size, uint64_t segment) {
  QRMDFileManager state;
  if (!state.init(statePath)) return size;
  uint64_t missing = 0;
  const uint64_t k = size / segment;
  for (uint64_t i = 0; i * segment < size; ++i) {
    const uint64_t length = i < k ? segment : size - k * segment;
    uint64_t done = 0;
    state.getBytesDownloadedForSegment(i, done);
    missing += length - std::min(done, length);
  }
  return missing;
}

}  // namespace enginetest
