#include "PackageFetch.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "package_manager/AssetDownloadHandle.h"

namespace fwim {

namespace {

using namespace zubro::PackageDownloadManager;

constexpr auto kPoll = std::chrono::milliseconds(50);
// A resumable error (a server that failed for a moment) is resumed this many times per package.
constexpr int kResumes = 3;
constexpr auto kResumePause = std::chrono::milliseconds(300);

// A pause that a second attempt may get past: a network or server failure, not bad data, a full
// disk, refused credentials or a missing file (a resume after those also leaves the workflow
// without a download to wait for).
bool WorthResuming(AssetDownloadHandle& handle) {
  VEZErrorStruct error;
  handle.getCurrentError(error);
  switch (error.errorType) {
    case VEZ_INVALID_PACKAGE_DATA:
    case VEZ_ENGINE_ERROR_4:
    case VEZ_ENGINE_ERROR_8:
    case VEZ_ENGINE_ERROR_20:
    case VEZ_ENGINE_ERROR_30:
    case VEZ_ENGINE_ERROR_60:
    case VEZ_SIGNATURE_REJECTED:
    case VEZ_ACTION_TYPE0_FAILED:
    case VEZ_ACTION_FAILED: return false;
    default: return true;
  }
}

bool Ended(int32_t state) {
  return state == FAILED || state == COMPLETE || state == COMPLETE_EXTRACTED || state == COMPLETE_EXTRACTION_FAILED;
}

// Runs one package workflow to its end. `progress` receives its percentage. `stopped`, when given,
// ends it like a cancel (another package failed); while `sizing` is set too, only once the
// workflow's room is known (or it ends otherwise).
FetchResult Run(const VEZInputStruct& input, const std::atomic<bool>& cancelled,
                const std::function<void(int32_t)>& progress, const std::atomic<bool>* stopped = nullptr,
                const std::atomic<bool>* sizing = nullptr) {
  FetchResult result;
  AssetDownloadHandle handle;
  if (handle.initialize(input) != 0 || handle.startWorkflow() != 0) {
    result.code = kFetchHttpError;
    result.url = input.assetInfo.initiatorURL;
    return result;
  }
  int resumes = kResumes;
  int32_t shown = -1;
  VEZProgressStruct state;
  for (;;) {
    std::this_thread::sleep_for(kPoll);
    handle.getCurrentProgress(state);
    if (state.roomKnown && !result.roomKnown) {
      result.roomKnown = true;
      result.rooms = {PackageRoom{state.extractionRoom, state.downloadRoom}};
    }
    const bool stop = stopped != nullptr && stopped->load() &&
                      (sizing == nullptr || !sizing->load() || result.roomKnown);
    if (cancelled.load() || stop) {
      handle.closeWorkflow();
      result.cancelled = true;
      return result;
    }
    if (state.percentage > shown) {
      shown = state.percentage;
      if (progress) progress(shown);
    }
    if (state.vezState == PAUSED_BY_ERROR && resumes > 0 && WorthResuming(handle)) {
      --resumes;
      std::this_thread::sleep_for(kResumePause);
      handle.resumeWorkflow();
      continue;
    }
    if (state.vezState == PAUSED_BY_ERROR || Ended(state.vezState)) break;
  }
  if (state.vezState == COMPLETE) {
    if (progress) progress(100);
    return result;
  }
  VEZErrorStruct error;
  handle.getCurrentError(error);
  result.vezError = error.errorType;
  result.detail = error.errorString;
  result.url = error.errorURL;
  result.code = EngineCodeOfPackageError(error.errorType);
  // Its room is known once its asset is downloaded and checked: a full volume after that is the
  // unpacking's.
  result.unpackingFull = error.errorType == VEZ_ENGINE_ERROR_30 && result.roomKnown;
  handle.closeWorkflow();
  return result;
}

VEZInputStruct Input(const FetchOptions& options) {
  VEZInputStruct input;
  input.downloadPreference.proxyUserName = options.proxyUserName;
  input.downloadPreference.proxyPassword = options.proxyPassword;
  return input;
}

}  // namespace

bool IsFetchableURL(const std::string& url) {
  for (const char* scheme : {"https://", "http://"}) {
    const std::string prefix = scheme;
    if (url.size() > prefix.size() && url.compare(0, prefix.size(), prefix) == 0) {
      const char first = url[prefix.size()];
      return first != '/' && first != '?' && first != '#' && url.find_first_of(" \t\r\n") == std::string::npos;
    }
  }
  return false;
}

int32_t EngineCodeOfPackageError(int32_t vezError) {
  // The installer's own codes of package errors, as its desktop-manager download reports them.
  switch (vezError) {
    case VEZ_NO_ERROR: return 0;
    case VEZ_ACTION_FAILED: return 114;
    case VEZ_SIGNATURE_REJECTED: return 115;
    case VEZ_ENGINE_ERROR_GROUP_190: return 116;
    case VEZ_ENGINE_ERROR_60: return 117;  // a segment failed validation more often than retried
    case VEZ_ENGINE_ERROR_50: return 118;
    case VEZ_ENGINE_ERROR_45: return 119;
    case VEZ_ENGINE_ERROR_30: return 120;
    case VEZ_ENGINE_ERROR_20: return 121;
    case VEZ_ENGINE_ERROR_15: return 122;
    case VEZ_ENGINE_ERROR_10: return 123;
    case VEZ_ENGINE_ERROR_8: return 124;
    case VEZ_ENGINE_ERROR_4: return 125;
    case VEZ_INVALID_PACKAGE_DATA: return 126;
    default: return 113;
  }
}

FetchResult FetchPackages(const std::vector<PackageRef>& packages, int folder, const std::string& folderPath,
                          const FetchOptions& options, const std::atomic<bool>& cancelled,
                          const std::function<void(float)>& progress) {
  for (const PackageRef& package : packages) {
    if (!IsFetchableURL(package.manifestURL)) {
      FetchResult bad;
      bad.code = kFetchInvalidFile;
      bad.url = package.manifestURL;
      return bad;
    }
  }
  // The packages are fetched side by side by a few workers, one workflow each: a workflow spends
  // much of its time between its states, and the small packages finish while the large one
  // downloads. The list may come from a downloaded feed, so the number of workflows at a time is
  // bounded. The first failure stops the others; a package not yet started then counts as cancelled.
  const size_t count = packages.size();
  std::mutex mutex;  // guards percents, shown and the callbacks
  std::vector<int32_t> percents(count, 0);
  float shown = -1;
  std::vector<FetchResult> results(count);
  std::atomic<bool> failed{false};
  // Set (before `failed`) when the unpacking met a full volume: the packages already downloading
  // run on until their room is known, and none of them is unpacked.
  std::atomic<bool> sizing{false};
  std::atomic<size_t> next{0};
  // The downloads overlap, but the packages are unpacked one at a time in their order, so that a
  // file several packages hold ends as the later package's. `turn` is the first package whose
  // workflow has not ended; a package's extraction waits until every earlier one has ended. Every
  // end (done, failed, cancelled or never started) passes the turn on, and a failure or a cancel
  // ends the waiting workflows, so no wait outlasts the workflow before it.
  std::mutex turnMutex;  // guards ended
  std::vector<bool> ended(count, false);
  std::atomic<size_t> turn{0};
  const auto endTurn = [&](size_t i) {
    std::lock_guard<std::mutex> lock(turnMutex);
    ended[i] = true;
    size_t first = turn.load();
    while (first < count && ended[first]) ++first;
    turn = first;
  };
  const auto fetchOne = [&](size_t i) {
    VEZInputStruct input = Input(options);
    input.assetInfo.workflowType = 0;  // a package from its manifest URL
    input.assetInfo.initiatorURL = packages[i].manifestURL;
    input.assetInfo.operationLocation = folderPath;
    input.assetInfo.operationFolder = folder;
    input.assetInfo.actionsMayRun = [&turn, &failed, &cancelled, i] {
      return turn.load() >= i && !failed.load() && !cancelled.load();
    };
    const std::string& name = packages[i].name;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (options.note) options.note("fetching " + name);
    }
    bool downloaded = false;
    results[i] = Run(
        input, cancelled,
        [&](int32_t percent) {
          std::lock_guard<std::mutex> lock(mutex);
          percents[i] = percent;
          float total = 0;
          for (int32_t p : percents) total += static_cast<float>(p);
          total /= static_cast<float>(count);
          // Once the fetch has failed, a download that goes on only tells its room: no progress.
          if (total > shown && !failed.load()) {
            shown = total;
            if (progress) progress(total);
          }
          // A package from its manifest URL is 80 % done once manifest, validation data and
          // asset are downloaded; the asset's actions (its extraction) make the rest.
          if (percent >= 80 && !downloaded) {
            downloaded = true;
            if (options.note) options.note("downloaded " + name);
          }
        },
        &failed, &sizing);
    if (results[i].code != 0) {
      if (results[i].unpackingFull) sizing = true;
      failed = true;
    }
    if (results[i].code == 0 && !results[i].cancelled) {
      std::lock_guard<std::mutex> lock(mutex);
      if (options.note) options.note("unpacked " + name);
    }
    endTurn(i);
  };
  const auto work = [&] {
    for (size_t i = next++; i < count; i = next++) {
      if (cancelled.load() || failed.load()) {
        results[i].cancelled = true;
        endTurn(i);
        continue;
      }
      fetchOne(i);
    }
  };
  std::vector<std::thread> workers;
  bool started = true;
  for (size_t w = 0; w < std::min(count, kPackagesAtOnce); ++w) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): the fetch fails, the started workers stop.
      started = false;
      failed = true;
      break;
    }
  }
  for (std::thread& worker : workers) worker.join();
  for (const FetchResult& result : results) {
    if (result.code == 0) continue;
    FetchResult first = result;
    first.rooms.clear();
    first.roomKnown = std::all_of(results.begin(), results.end(), [](const FetchResult& r) { return r.roomKnown; });
    for (size_t i = 0; first.roomKnown && i < count; ++i) first.rooms.push_back(results[i].rooms.front());
    return first;
  }
  if (!started) {
    FetchResult none;
    none.cancelled = cancelled.load();
    if (!none.cancelled) none.code = kFetchHttpError;
    return none;
  }
  for (const FetchResult& result : results) {
    if (result.cancelled) return result;
  }
  return {};
}

FetchResult FetchFile(const std::string& url, const std::string& folder, const std::string& name, uint64_t maxBytes,
                      const FetchOptions& options, const std::atomic<bool>& cancelled) {
  if (!IsFetchableURL(url)) {
    FetchResult bad;
    bad.code = kFetchInvalidFile;
    bad.url = url;
    return bad;
  }
  VEZInputStruct input = Input(options);
  input.assetInfo.workflowType = 1;
  input.assetInfo.initiatorURL = url;
  input.assetInfo.operationLocation = folder;
  input.assetInfo.targetFileName = name;
  input.assetInfo.validateSignature = false;
  input.downloadPreference.singleStream = true;
  // The download engine stops the file as it passes the limit (the workflow then fails as for
  // unusable data): a server announcing gigabytes never fills the disk before the size is checked.
  input.downloadPreference.maxFileBytes = maxBytes;
  return Run(input, cancelled, nullptr);
}

}  // namespace fwim
