#pragma once
// A scripted download engine behind the package manager's engine interface. Each URL gets a script:
// the bytes the "download" writes, the size its size request reports, statuses that the flat calls
// answer, and an error that the download reports halfway. Downloads run on a thread of the fake
// (as the real engine calls back on its own threads), or step by step from the test (manual).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "package_manager/DownloadEngine.h"

namespace kivo::test {

using zubro::PackageDownloadManager::DownloadEngine;
using zubro::PackageDownloadManager::EngineDownload;

struct FakeScript {
  std::string content;                  // written to the target when the download completes
  std::optional<uint64_t> reportedSize;  // size request result (default: the content's size)
  rir_status initStatus = RIR_SUCCESS;
  rir_status sizeStatus = RIR_SUCCESS;
  rir_status startStatus = RIR_SUCCESS;
  ErrorStruct failedCallError;  // what getLastError gives after a failed call
  // Reported by the download halfway, `errorTimes` times (0: never).
  ErrorStruct error;
  int errorTimes = 0;
  bool manual = false;  // the test drives progress, errors and the end
  int stepMilliseconds = 2;
};

class FakeEngine;

class FakeDownload : public EngineDownload {
 public:
  explicit FakeDownload(FakeEngine& engine) : engine_(engine) {}
  ~FakeDownload() override { stopRunner(); }

  rir_status registerIntercept(IRirIntercept::InterceptType type, IRirIntercept* intercept) override {
    std::lock_guard<std::mutex> lock(mutex_);
    registered_.push_back(type);
    intercepts_[type] = intercept;
    return RIR_SUCCESS;
  }
  rir_status initFileDownloader(const RIRInputStruct& input) override;
  rir_status getFileSize(uint64_t& size, bool& ranges) override {
    ++sizeRequests;
    if (script_.sizeStatus != RIR_SUCCESS) return fail(script_.sizeStatus);
    size = script_.reportedSize ? *script_.reportedSize : script_.content.size();
    ranges = true;
    return RIR_SUCCESS;
  }
  rir_status startDownload() override {
    if (script_.startStatus != RIR_SUCCESS) return fail(script_.startStatus);
    startRunner(0);
    return RIR_SUCCESS;
  }
  rir_status pauseDownload() override {
    stopRunner();
    return RIR_SUCCESS;
  }
  rir_status resumeDownload() override {
    ++resumes;
    startRunner(script_.content.size() / 2);
    return RIR_SUCCESS;
  }
  rir_status closeDownloader() override {
    stopRunner();
    return RIR_SUCCESS;
  }
  rir_status getLastError(ErrorStruct& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    error = lastError_;
    return RIR_SUCCESS;
  }
  rir_status setPreference(const RIRPrefStruct& preference) override {
    std::lock_guard<std::mutex> lock(mutex_);
    preferencesSet_.push_back(preference);
    return RIR_SUCCESS;
  }

  // ---- Driven from the test (or the runner thread) ----
  int32_t progress(uint64_t bytes, int32_t state = 4) {
    RIRProgressRecord record;
    record.bytesWritten = bytes;
    record.state = state;
    return call(IRirIntercept::INTERCEPT_PROGRESS, &record, sizeof record);
  }
  int32_t reportError(const ErrorStruct& error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lastError_ = error;
    }
    return call(IRirIntercept::INTERCEPT_ERROR, &error, sizeof error);
  }
  int32_t validate(const std::string& bytes, uint64_t index) {
    RIRSegmentRecord record{bytes.size(), index, reinterpret_cast<const uint8_t*>(bytes.data())};
    return call(IRirIntercept::INTERCEPT_VALIDATE_SEGMENT, &record, sizeof record);
  }
  int32_t call(IRirIntercept::InterceptType type, const void* data, unsigned int size) {
    IRirIntercept* intercept = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = intercepts_.find(type);
      if (it != intercepts_.end()) intercept = it->second;
    }
    return intercept ? intercept->execute(type, data, size) : 0;
  }
  // Writes the content to the target, then reports the end.
  bool finish() {
    const std::string path = targetPath();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      ErrorStruct error;
      error.errorType = RIR_ERROR_ACCESS_DENIED;
      error.isResumable = false;
      reportError(error);
      return false;
    }
    const bool ok = ::write(fd, script_.content.data(), script_.content.size()) ==
                    static_cast<ssize_t>(script_.content.size());
    ::close(fd);
    progress(script_.content.size(), 5);
    return ok;
  }
  std::string targetPath() const {
    std::string name = input_.targetFileName;
    if (name.empty()) name = input_.serverfullpath.substr(input_.serverfullpath.rfind('/') + 1);
    return input_.targetFolder + "/" + name;
  }

  const RIRInputStruct& input() const { return input_; }
  std::vector<IRirIntercept::InterceptType> registered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return registered_;
  }
  std::vector<RIRPrefStruct> preferencesSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return preferencesSet_;
  }
  std::atomic<int> sizeRequests{0};
  std::atomic<int> resumes{0};

 private:
  rir_status fail(rir_status status) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = script_.failedCallError;
    return status;
  }
  // A close may come from another thread than the one that starts the download, as the engine's
  // own close may: the runner is handed over under a lock and joined outside it.
  void startRunner(uint64_t from) {
    stopRunner();
    if (script_.manual) return;
    std::lock_guard<std::mutex> lock(runnerMutex_);
    stop_.store(false);
    runner_ = std::thread([this, from] { run(from); });
  }
  void stopRunner() {
    stop_.store(true);
    std::thread ending;
    {
      std::lock_guard<std::mutex> lock(runnerMutex_);
      if (runner_.joinable() && runner_.get_id() != std::this_thread::get_id()) ending = std::move(runner_);
    }
    if (ending.joinable()) ending.join();
  }
  void run(uint64_t from);

  FakeEngine& engine_;
  FakeScript script_;
  RIRInputStruct input_;
  std::mutex mutex_;
  std::map<IRirIntercept::InterceptType, IRirIntercept*> intercepts_;
  std::vector<IRirIntercept::InterceptType> registered_;
  std::vector<RIRPrefStruct> preferencesSet_;
  ErrorStruct lastError_;
  std::mutex runnerMutex_;
  std::thread runner_;
  std::atomic<bool> stop_{false};
};

class FakeEngine : public DownloadEngine {
 public:
  FakeEngine() { DownloadEngine::setForTesting(this); }
  ~FakeEngine() override { DownloadEngine::setForTesting(nullptr); }

  void script(const std::string& url, FakeScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[url] = std::move(script);
  }
  FakeScript scriptFor(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = scripts_.find(url);
    return it == scripts_.end() ? FakeScript{} : it->second;
  }
  // Consumes one of the URL's scripted errors.
  bool takeError(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = scripts_.find(url);
    if (it == scripts_.end() || it->second.errorTimes <= 0) return false;
    --it->second.errorTimes;
    return true;
  }

  rir_status createRIRLibRef(RIRLibraryStruct*& reference) override {
    ++libraryCreates;
    if (reference != nullptr) return RIR_ALREADY_DONE;
    reference = new RIRLibraryStruct();
    return RIR_SUCCESS;
  }
  rir_status createFileDownloader(RIRLibraryStruct*& reference, EngineDownload*& download) override {
    if (reference == nullptr) return RIR_INVALID_PARAM;
    if (download != nullptr) return RIR_ALREADY_DONE;
    if (failCreates.load() > 0) {
      --failCreates;
      return RIR_FAILURE;
    }
    auto* fake = new FakeDownload(*this);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      downloads_.push_back(fake);
    }
    ++liveDownloads;
    download = fake;
    return RIR_SUCCESS;
  }
  rir_status closeFileDownloader(EngineDownload*& download) override {
    if (download == nullptr) return RIR_INVALID_PARAM;
    auto* fake = static_cast<FakeDownload*>(download);
    fake->closeDownloader();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_.emplace_back(fake);  // kept for inspection until the engine goes
      std::erase(downloads_, fake);
    }
    --liveDownloads;
    download = nullptr;
    return RIR_SUCCESS;
  }
  rir_status closeRIRLibRef(RIRLibraryStruct*& reference) override {
    ++libraryCloses;
    if (reference == nullptr) return RIR_INVALID_PARAM;
    delete reference;
    reference = nullptr;
    return RIR_SUCCESS;
  }

  // The open download of a URL (the newest), or null.
  FakeDownload* downloadFor(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = downloads_.rbegin(); it != downloads_.rend(); ++it)
      if ((*it)->input().serverfullpath == url) return *it;
    return nullptr;
  }
  // Every engine input handed over so far, open and closed downloads.
  std::vector<RIRInputStruct> inputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputs_;
  }
  // Gives a download its input under the lock that downloadFor reads it under, and records it.
  void recordInput(RIRInputStruct& downloadInput, const RIRInputStruct& input) {
    std::lock_guard<std::mutex> lock(mutex_);
    downloadInput = input;
    inputs_.push_back(input);
  }

  std::atomic<int> libraryCreates{0};
  std::atomic<int> libraryCloses{0};
  std::atomic<int> liveDownloads{0};
  std::atomic<int> failCreates{0};

 private:
  std::mutex mutex_;
  std::map<std::string, FakeScript> scripts_;
  std::vector<FakeDownload*> downloads_;
  std::vector<std::unique_ptr<FakeDownload>> closed_;
  std::vector<RIRInputStruct> inputs_;
};

inline rir_status FakeDownload::initFileDownloader(const RIRInputStruct& input) {
  engine_.recordInput(input_, input);
  script_ = engine_.scriptFor(input.serverfullpath);
  if (script_.initStatus != RIR_SUCCESS) return fail(script_.initStatus);
  return RIR_SUCCESS;
}

inline void FakeDownload::run(uint64_t from) {
  const uint64_t size = script_.content.size();
  const uint64_t half = size / 2;
  auto pause = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(script_.stepMilliseconds)); };
  progress(from);
  pause();
  if (from < half) {
    if (stop_.load()) return;
    progress(half);
    pause();
    if (engine_.takeError(input_.serverfullpath)) {
      reportError(script_.error);
      return;
    }
  }
  if (stop_.load()) return;
  finish();
}

}  // namespace kivo::test
