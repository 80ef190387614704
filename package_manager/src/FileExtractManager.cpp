#include "package_manager/FileExtractManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "KivoUtils/FileUtils.h"
#include "package_manager/AssetDownloadManager.h"

namespace zubro::PackageDownloadManager {
namespace {

constexpr auto kWaitForLastSegments = std::chrono::milliseconds(100);
constexpr auto kWaitForCentralDirectory = std::chrono::milliseconds(10);
constexpr auto kDispatchInterval = std::chrono::milliseconds(10);
constexpr auto kIdleUnzipThread = std::chrono::milliseconds(10);
constexpr auto kRetryPause = std::chrono::milliseconds(100);

constexpr uint64_t kLocalHeaderSize = 30;
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
// Largest data descriptor: signature, CRC and two 64-bit sizes.
constexpr uint64_t kMaxDataDescriptorSize = 24;

uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A relative name that stays inside the extraction folder.
bool StaysInside(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

void Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace

// ---- Queue ----

void ObjectQueue::push(LocalFileInfo* info) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(info);
}

bool ObjectQueue::pop(LocalFileInfo*& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.empty()) return false;
  info = items_.front();
  items_.pop_front();
  return true;
}

// ---- Extractor ----

FileExtractManager::~FileExtractManager() {
  status_.store(kCancelled);
  joinThread();
  clearFileList();
}

void FileExtractManager::joinThread() {
  if (thread_.joinable()) thread_.join();
}

void FileExtractManager::clearFileList() {
  for (auto& group : fileList_)
    for (LocalFileInfo* info : group.second.second) delete info;
  fileList_.clear();
}

void FileExtractManager::reset() {
  // A thread of an earlier start stops before its state goes.
  if (thread_.joinable()) {
    status_.store(kCancelled);
    joinThread();
  }
  {
    std::lock_guard<std::mutex> lock(segmentsMutex_);
    writtenSegments_.clear();
  }
  clearFileList();
  status_.store(kIdle);
  downloadComplete_.store(false);
  extractedBytes_.store(0);
  job_ = Job();
}

void FileExtractManager::initialize(const std::string& assetURL, const std::string& folder,
                                    const std::string& fileName) {
  reset();
  assetURL_ = assetURL;
  folder_ = folder;
  fileName_ = fileName;
}

int64_t FileExtractManager::LastSegment(uint64_t total, uint32_t segmentSize) {
  if (total == 0 || segmentSize == 0) return 0;
  return static_cast<int64_t>((total - 1) / segmentSize);
}

bool FileExtractManager::startManager() {
  Job job;
  job.partialPath = folder_;
  KivoUtils::FileUtils::AppendPath(job.partialPath, fileName_ + kPartialSuffix);
  if (manager_ != nullptr) {
    AssetGlobalData& data = manager_->getAssetGlobalData();
    job.destination = data.assetInfo.extractionLocation;
    job.unzipMode = data.assetInfo.unzipMode;
    job.totalSize = data.copyProgress().totalSize;
    // The engine cuts the file into the validation data's segments; the arithmetic follows them.
    if (data.validator != nullptr && data.validator->getSegmentSize() != 0)
      job.segmentSize = data.validator->getSegmentSize();
  }
  return startThread(job);
}

bool FileExtractManager::startThread(const Job& job) {
  if (thread_.joinable()) {
    status_.store(kCancelled);
    joinThread();
  }
  job_ = job;
  if (job_.segmentSize == 0) job_.segmentSize = kDefaultSegmentSize;
  // Extracting from here on, so that the workflow never mistakes the moment before the thread runs
  // for an extractor that ended.
  status_.store(kExtracting);
  if (job_.destination.empty() || job_.totalSize == 0 || !createThread()) {
    status_.store(kFailed);
    return false;
  }
  return true;
}

bool FileExtractManager::createThread() {
  try {
    thread_ = std::thread([this] { threadProc(); });
  } catch (...) {
    return false;
  }
  return true;
}

void FileExtractManager::setDownloadComplete() { downloadComplete_.store(true); }

void FileExtractManager::addSegmentInfo(int64_t segmentIndex) {
  std::lock_guard<std::mutex> lock(segmentsMutex_);
  writtenSegments_.insert(segmentIndex);
}

bool FileExtractManager::checkAllSegmentsInRange(int64_t first, int64_t last) {
  if (last < first) return true;
  std::lock_guard<std::mutex> lock(segmentsMutex_);
  auto it = writtenSegments_.find(first);
  for (int64_t i = first; i <= last; ++i, ++it)
    if (it == writtenSegments_.end() || *it != i) return false;
  return true;
}

void FileExtractManager::setFailed() {
  int32_t expected = kExtracting;
  status_.compare_exchange_strong(expected, kFailed);
}

bool FileExtractManager::stopped() const {
  const int32_t status = status_.load();
  return status == kCancelled || status == kDone || status == kFailed;
}

KivoUtils::ZLibCallbackAction FileExtractManager::unzipCallback(KivoUtils::ZLibCBData* data) {
  if (data == nullptr || data->userData == nullptr) return KivoUtils::ZLIB_CB_CONTINUE;
  auto* self = static_cast<FileExtractManager*>(data->userData);
  if (data->state == 2) self->extractedBytes_.fetch_add(data->bytes);
  return KivoUtils::ZLIB_CB_CONTINUE;
}

void FileExtractManager::threadProc() {
  const uint32_t segmentSize = job_.segmentSize;
  const int64_t last = LastSegment(job_.totalSize, segmentSize);
  KivoUtils::UnzipHandler handler(nullptr);
  handler.compressionMode = job_.unzipMode;
  bool opened = false, centralReady = false, listReady = false;
  while (!stopped()) {
    // Read before the segments are looked at: the engine announces every segment it writes before
    // it reports the download complete, so a segment missing then never comes.
    const bool downloadComplete = downloadComplete_.load();
    // The end of the central directory lies in the last segment or reaches into the one before.
    if (!checkAllSegmentsInRange(last, last) || (last >= 1 && !checkAllSegmentsInRange(last - 1, last - 1))) {
      if (downloadComplete) {
        setFailed();
        break;
      }
      Sleep(kWaitForLastSegments);
      continue;
    }
    if (!opened) {
      opened = handler.openZip2(job_.partialPath.c_str());
      centralReady = false;
    }
    if (opened && !centralReady) {
      const int64_t central = static_cast<int64_t>(handler.getcentralOffset() / segmentSize);
      if (checkAllSegmentsInRange(std::min(central, last), last)) centralReady = true;
    }
    if (!centralReady) {
      // With every byte on disk, a file that still does not open as a ZIP never will; nor does one
      // whose download ended without the segments it waits for.
      if (downloadComplete || checkAllSegmentsInRange(0, last)) {
        setFailed();
        break;
      }
      Sleep(kWaitForCentralDirectory);
      continue;
    }
    std::vector<std::pair<std::string, uint64_t>> folderModes;
    if (!listReady) {
      // An archive that declares more than the destination's volume has free is refused before a
      // byte is written, as a whole extraction refuses it: a small archive must not fill the volume.
      // As there, the destination itself is made first (its volume is the one checked), the
      // entries' folders only once the archive fits.
      std::vector<std::string> entryNames;
      const char* destination = job_.destination.c_str();
      if (!populateFileList(handler, folderModes, entryNames) ||
          (!entryNames.empty() && !handler.createFolder(destination)) || !handler.declaredSizeFitsIn(destination) ||
          !createEntryFolders(handler, entryNames)) {
        setFailed();
        break;
      }
      listReady = true;
    }
    partialFd_ = ::open(job_.partialPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (partialFd_ < 0) {
      setFailed();
      break;
    }
    std::vector<ObjectQueue> queues(kUnzipThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kUnzipThreads; ++i) threads.emplace_back([this, &queues, i] { unzipThreadProc(queues[i]); });
    handler.setCallback(&FileExtractManager::unzipCallback, this);
    dispatch(queues);
    for (ObjectQueue& queue : queues) queue.push(nullptr);
    for (std::thread& thread : threads) thread.join();
    ::close(partialFd_);
    partialFd_ = -1;
    if (stopped()) break;
    // Folder modes last, so that a read-only folder still received its files. Each folder is
    // reached from the destination without following a link; "./" leaves the destination's mode.
    for (const auto& [name, mode] : folderModes) handler.setEntryFolderAttribute(job_.destination.c_str(), name, mode);
    handler.handleSymlinks();
    int32_t expected = kExtracting;
    status_.compare_exchange_strong(expected, kDone);
  }
  handler.closeZip();
}

bool FileExtractManager::populateFileList(KivoUtils::UnzipHandler& handler,
                                          std::vector<std::pair<std::string, uint64_t>>& folderModes,
                                          std::vector<std::string>& entryNames) {
  const uint32_t segmentSize = job_.segmentSize;
  uint64_t declared = 0, walked = 0;
  if (!handler.getEntryCount(declared)) return false;
  // The entry listed last for each file, with its group: an archive that lists one name several
  // times leaves its last entry, as a whole extraction does. Entries of one name on different
  // threads would leave whichever ended last, or a mix of both. A file is known by its name as the
  // extraction resolves it: "a/b", "./a/b" and "a//b" are one file.
  std::unordered_map<std::string, std::pair<int64_t, LocalFileInfo*>> lastOfPath;
  for (bool more = handler.gotoFirstFile(); more; more = handler.gotoNextFile()) {
    ++walked;
    KivoUtils::UZ_FileInfo info{};
    if (!handler.getFileInfo(info)) return false;
    const std::string name = info.name;
    if (!StaysInside(name)) return false;
    // Only the name is checked here: the folders are made once the archive is known to fit.
    std::string resolved;
    if (!KivoUtils::UnzipHandler::ResolveEntryName(name, resolved) || (name.back() != '/' && resolved.empty()))
      return false;
    entryNames.push_back(name);
    if (info.folder) {
      // Only a mode made on Unix is one; the folder keeps its defaults otherwise.
      if (info.mode != 0 && (info.versionMadeBy >> 8) == 3) folderModes.emplace_back(name, info.mode);
      continue;
    }
    auto* entry = new LocalFileInfo();
    if (!handler.getFileOffset(entry->zipPosition, entry->fileNumber)) {
      delete entry;
      return false;
    }
    entry->localHeaderOffset = info.localHeaderOffset;
    entry->compressedSize = info.compressedSize;
    entry->dataDescriptor = (info.flag & 0x8) != 0;
    const auto start = static_cast<int64_t>(info.localHeaderOffset / segmentSize);
    auto [last, first] = lastOfPath.try_emplace(resolved, start, entry);
    if (!first) {
      auto& earlier = fileList_[last->second.first].second;
      earlier.erase(std::remove(earlier.begin(), earlier.end(), last->second.second), earlier.end());
      delete last->second.second;
      last->second = {start, entry};
    }
    fileList_[start].second.push_back(entry);
  }
  // A central directory that could not be read to its end, or that holds fewer entries than the
  // archive declares, is damaged: extracting what was read would leave files out.
  return !handler.walkFailed() && walked == declared;
}

bool FileExtractManager::createEntryFolders(KivoUtils::UnzipHandler& handler, const std::vector<std::string>& entryNames) {
  // Folders are made from the destination down, never through a link: one on the way fails.
  for (const std::string& name : entryNames) {
    if (!handler.createEntryFolders(job_.destination.c_str(), name)) return false;
  }
  return true;
}

bool FileExtractManager::resolveEndSegment(LocalFileInfo& info) {
  if (info.endSegment >= 0) return true;
  const uint64_t segmentSize = job_.segmentSize;
  const int64_t last = LastSegment(job_.totalSize, job_.segmentSize);
  const uint64_t offset = info.localHeaderOffset;
  const int64_t start = static_cast<int64_t>(offset / segmentSize);
  const int64_t headerEnd = std::min<int64_t>(static_cast<int64_t>((offset + kLocalHeaderSize - 1) / segmentSize), last);
  if (!checkAllSegmentsInRange(start, headerEnd)) return false;
  unsigned char header[kLocalHeaderSize];
  // A header that cannot be read or is no local header: the entry waits for the whole file, and
  // its extraction then reports what is wrong.
  if (offset >= job_.totalSize ||
      ::pread(partialFd_, header, sizeof header, static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof header) ||
      Le32(header) != kLocalHeaderSignature) {
    info.endSegment = last;
    return true;
  }
  // The entry ends after its local header, name, extra field, data and data descriptor.
  const uint64_t end = offset + kLocalHeaderSize + Le16(header + 26) + Le16(header + 28) + info.compressedSize +
                       (info.dataDescriptor ? kMaxDataDescriptorSize : 0);
  info.endSegment = std::min<int64_t>(static_cast<int64_t>(end / segmentSize), last);
  return true;
}

void FileExtractManager::dispatch(std::vector<ObjectQueue>& queues) {
  for (;;) {
    const int32_t status = status_.load();
    if (status == kFailed || status == kCancelled) return;
    // Read before this pass: an entry that cannot be queued after the download ended never can be.
    const bool downloadComplete = downloadComplete_.load();
    bool everyEntryQueued = true, entryWaits = false;
    for (auto& [start, group] : fileList_) {
      if (group.first) continue;
      group.first = true;
      for (LocalFileInfo* info : group.second) {
        if (info->queued) continue;
        group.first = false;
        everyEntryQueued = false;
        if (!resolveEndSegment(*info) || !checkAllSegmentsInRange(start, info->endSegment)) {
          entryWaits = true;
          continue;
        }
        queues[info->fileNumber % kUnzipThreads].push(info);
        info->queued = true;
      }
    }
    ++dispatchPasses_;
    if (everyEntryQueued) return;
    if (entryWaits && downloadComplete) {
      setFailed();
      return;
    }
    Sleep(kDispatchInterval);
  }
}

void FileExtractManager::unzipThreadProc(ObjectQueue& queue) {
  KivoUtils::UnzipHandler handler(nullptr);
  handler.compressionMode = job_.unzipMode;
  if (!handler.openZip2(job_.partialPath.c_str())) {
    setFailed();
    return;
  }
  handler.setCallback(&FileExtractManager::unzipCallback, this);
  const char* destination = job_.destination.c_str();
  for (;;) {
    const int32_t status = status_.load();
    if (status == kCancelled || status == kFailed) break;
    LocalFileInfo* info = nullptr;
    if (!queue.pop(info)) {
      Sleep(kIdleUnzipThread);
      continue;
    }
    if (info == nullptr) break;
    auto unzipEntry = [&] {
      return handler.gotoFile(info->zipPosition, info->fileNumber) &&
             handler.unzipFile(destination, false, KivoUtils::UnzipHandler::kEntryMode, true);
    };
    bool ok = unzipEntry();
    if (!ok) {
      Sleep(kRetryPause);
      ok = unzipEntry();
    }
    info->extracted = ok;
    if (!ok) {
      setFailed();
      break;
    }
  }
  // Links are made only by an extraction that is still going well; one that cannot be made fails it.
  if (status_.load() == kExtracting && !handler.handleSymlinks()) setFailed();
  handler.closeZip();
}

}  // namespace zubro::PackageDownloadManager
