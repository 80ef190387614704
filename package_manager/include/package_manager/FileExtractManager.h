#pragma once
// FileExtractManager: extraction of a ZIP while it downloads (workflow type 3).
//
// The engine client tells it which segments of the partial file ("<name>.qrmdownload") are on disk.
// Its thread waits for the file's last segments, opens the ZIP once its central directory is on
// disk, reads the entry list and hands each entry whose bytes are all on disk (local header, name,
// extra field, data and data descriptor) to one of three unzip threads, which extract it into the
// workflow's extraction folder. An entry that fails is tried once more; a second failure fails the
// extraction. Entries and links that would leave the extraction folder are refused, and so is a
// central directory that ends before the number of entries the archive declares. Once the download
// has ended, an extraction still waiting for segments fails.
//
// Status: 0 idle, 1 cancelled, 2 extracting, 3 done, 4 failed.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/UnzipHandler.h"

namespace zubro::PackageDownloadManager {

class AssetDownloadManager;

// One file entry of the archive.
struct LocalFileInfo {
  uint64_t zipPosition = 0;       // place in the central directory (UnzipHandler::gotoFile)
  uint64_t fileNumber = 0;        // number in the archive
  uint64_t localHeaderOffset = 0;
  uint64_t compressedSize = 0;
  bool dataDescriptor = false;    // general-purpose flag bit 3
  int64_t endSegment = -1;        // segment of the entry's last byte; -1 until its local header is read
  bool extracted = false;
  bool queued = false;
};

// A queue of entries for one unzip thread; a null entry is the end marker.
class ObjectQueue {
 public:
  void push(LocalFileInfo* info);
  // False when empty.
  bool pop(LocalFileInfo*& info);

 private:
  std::mutex mutex_;
  std::deque<LocalFileInfo*> items_;
};

class FileExtractManager {
 public:
  enum Status : int32_t { kIdle = 0, kCancelled = 1, kExtracting = 2, kDone = 3, kFailed = 4 };
  static constexpr uint32_t kDefaultSegmentSize = 2097152;
  static constexpr int kUnzipThreads = 3;
  static constexpr const char* kPartialSuffix = ".qrmdownload";

  explicit FileExtractManager(AssetDownloadManager* manager) : manager_(manager) {}
  // Cancels and waits for the threads.
  virtual ~FileExtractManager();
  FileExtractManager(const FileExtractManager&) = delete;
  FileExtractManager& operator=(const FileExtractManager&) = delete;

  // Stops a running extraction, then forgets everything (status 0).
  void reset();
  void initialize(const std::string& assetURL, const std::string& folder, const std::string& fileName);
  // Takes the extraction folder, decoding mode, file size and segment size from the workflow and
  // starts the extractor thread (status 2). False when it cannot start (status 4).
  bool startManager();
  void closeExtractor() { status_.store(kCancelled); }
  // Engine writer thread.
  void addSegmentInfo(int64_t segmentIndex);
  // The download has ended: every segment it wrote has been announced. An extraction that still
  // waits for segments fails instead of waiting for ever.
  void setDownloadComplete();
  bool checkAllSegmentsInRange(int64_t first, int64_t last);

  int32_t getStatus() const { return status_.load(); }
  uint64_t getExtractedBytes() const { return extractedBytes_.load(); }
  // Passes the dispatcher has made over the entries that wait for their segments.
  uint64_t getDispatchPasses() const { return dispatchPasses_.load(); }

  // What startManager takes from the workflow; tests may set it directly and call startThread.
  struct Job {
    std::string partialPath;
    std::string destination;
    uint64_t totalSize = 0;
    uint32_t segmentSize = kDefaultSegmentSize;
    int32_t unzipMode = -1;
  };
  bool startThread(const Job& job);
  // The segment of the last byte of a file of `total` bytes (0 for an empty file).
  static int64_t LastSegment(uint64_t total, uint32_t segmentSize);

 protected:
  virtual bool createThread();

 private:
  void threadProc();
  // Lists the archive's file entries, checks every entry's name and returns them all in
  // `entryNames`; makes nothing on disk.
  bool populateFileList(KivoUtils::UnzipHandler& handler, std::vector<std::pair<std::string, uint64_t>>& folderModes,
                        std::vector<std::string>& entryNames);
  // Makes the folders of the entries named, inside the destination.
  bool createEntryFolders(KivoUtils::UnzipHandler& handler, const std::vector<std::string>& entryNames);
  // Reads the entry's local header from the partial file once its bytes are on disk and sets its
  // end segment; false while they are not.
  bool resolveEndSegment(LocalFileInfo& info);
  void dispatch(std::vector<ObjectQueue>& queues);
  void unzipThreadProc(ObjectQueue& queue);
  static KivoUtils::ZLibCallbackAction unzipCallback(KivoUtils::ZLibCBData* data);
  void setFailed();
  bool stopped() const;
  void joinThread();
  void clearFileList();

  AssetDownloadManager* manager_;
  std::atomic<int32_t> status_{kIdle};
  std::atomic<bool> downloadComplete_{false};
  std::atomic<uint64_t> extractedBytes_{0};
  std::atomic<uint64_t> dispatchPasses_{0};
  std::mutex segmentsMutex_;
  std::set<int64_t> writtenSegments_;
  std::map<int64_t, std::pair<bool, std::vector<LocalFileInfo*>>> fileList_;
  std::string assetURL_, folder_, fileName_;
  Job job_;
  std::thread thread_;
  int partialFd_ = -1;
};

}  // namespace zubro::PackageDownloadManager
