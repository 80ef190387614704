#pragma once
// FileExtractManager: extraction of a ZIP while it downloads (workflow type 3). It learns from the
// engine client which segments are on disk. This version keeps the segment notices and the status;
// it starts no extraction, so a started extractor reports failure at once.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace zubro::PackageDownloadManager {

class AssetDownloadManager;

class FileExtractManager {
 public:
  enum Status : int32_t { kIdle = 0, kCancelled = 1, kExtracting = 2, kDone = 3, kFailed = 4 };

  explicit FileExtractManager(AssetDownloadManager* manager) : manager_(manager) {}
  virtual ~FileExtractManager() = default;
  FileExtractManager(const FileExtractManager&) = delete;
  FileExtractManager& operator=(const FileExtractManager&) = delete;

  void reset();
  void initialize(const std::string& assetURL, const std::string& folder, const std::string& fileName);
  bool startManager();
  void closeExtractor() { status_.store(kCancelled); }
  // Engine writer thread.
  void addSegmentInfo(int64_t segmentIndex);
  bool checkAllSegmentsInRange(int64_t first, int64_t last);

  int32_t getStatus() const { return status_.load(); }
  uint64_t getExtractedBytes() const { return extractedBytes_.load(); }

 private:
  AssetDownloadManager* manager_;
  std::atomic<int32_t> status_{kIdle};
  std::atomic<uint64_t> extractedBytes_{0};
  std::mutex segmentsMutex_;
  std::set<int64_t> writtenSegments_;
  std::string assetURL_, folder_, fileName_;
};

}  // namespace zubro::PackageDownloadManager
