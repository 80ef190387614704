#include "package_manager/FileExtractManager.h"

namespace zubro::PackageDownloadManager {

void FileExtractManager::reset() {
  {
    std::lock_guard<std::mutex> lock(segmentsMutex_);
    writtenSegments_.clear();
  }
  status_.store(kIdle);
  extractedBytes_.store(0);
}

void FileExtractManager::initialize(const std::string& assetURL, const std::string& folder,
                                    const std::string& fileName) {
  reset();
  assetURL_ = assetURL;
  folder_ = folder;
  fileName_ = fileName;
}

// Extraction while downloading is not available: the extractor fails at once, so the workflow
// finishes with COMPLETE_EXTRACTION_FAILED instead of waiting for it.
bool FileExtractManager::startManager() {
  status_.store(kFailed);
  return false;
}

void FileExtractManager::addSegmentInfo(int64_t segmentIndex) {
  std::lock_guard<std::mutex> lock(segmentsMutex_);
  writtenSegments_.insert(segmentIndex);
}

bool FileExtractManager::checkAllSegmentsInRange(int64_t first, int64_t last) {
  std::lock_guard<std::mutex> lock(segmentsMutex_);
  for (int64_t i = first; i <= last; ++i)
    if (writtenSegments_.count(i) == 0) return false;
  return true;
}

}  // namespace zubro::PackageDownloadManager
