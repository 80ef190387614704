// Package-download mode: the download option screen, the package's expiry, the room for it, its
// download on a thread of its own (polling the package download manager, with three kinds of
// retries), and the finish screen.
//
// The download thread is joined before a new attempt starts and before the manager goes, so it
// never outlives the members it uses. The package's file name from the description is reduced to
// its last path component, so the package always lands inside the download folder.
//
// Root downloading for the console user into a folder in that user's home works in the folder as
// opened from the user's home, never through a path the user may change meanwhile, and leaves the
// package to the user.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "KivoUtils/EventUtils.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/Path.h"
#include "KivoUtils/RetryPause.h"
#include "KivoUtils/StringUtils.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWPIMHelperUtils.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"
#include "download_engine/RIRTypes.h"
#include "package_manager/AssetDownloadSeam.h"
#include "platform/UserFolders.h"
#include "workflow/ProgressReporter.h"
#include "workflow/WorkflowManager.h"

using KivoUtils::EventUtils;
using KivoUtils::FileUtils;
using KivoUtils::StringUtils;
namespace pdm = zubro::PackageDownloadManager;

namespace {

constexpr const char* kComponent = "WorkflowManager";
constexpr int32_t kTargetUI = MessageGateway::kTargetUserInterface;

constexpr int32_t kErrorNone = 0;
constexpr int32_t kErrorDownloadFailed = 113;
constexpr int32_t kErrorInvalidFile = 116;
constexpr int32_t kErrorConnectionDropped = 119;
constexpr int32_t kErrorDiskSpace = 120;
constexpr int32_t kErrorDownloadFolderAccess = 121;

// Kind of the console user's home folder.
constexpr int32_t kKindHome = 9;
// Mode of a download folder made in the console user's home.
constexpr mode_t kDownloadFolderMode = 0755;

constexpr int64_t kPollMilliseconds = 300;
constexpr int32_t kMaxForceRetries = 3;

// The engine's partial file and its state file beside the download.
constexpr const char* kPartialSuffix = ".qrmdownload";
constexpr const char* kStateSuffix = ".qrmd";

template <typename... Args>
void Log(int32_t level, const char* format, Args... args) {
  gLogSinkFnPtr(level, gLogSubDomain, kComponent, "", "", format, args...);
}

void PostError(WorkflowManager* manager, int32_t code, bool resumable) {
  std::string data;
  FWBSUtils::createErrorMessageData(data, code, resumable, "", "");
  manager->postMessage(kTargetUI, "downloadPackageError", data);
}

GantPackageInfo* Package(WorkflowManager* manager) {
  return manager->metaData != nullptr ? manager->metaData->packageInfo : nullptr;
}

std::string Field(WorkflowManager* manager, std::string GantPackageInfo::*field) {
  GantPackageInfo* package = Package(manager);
  return package != nullptr ? package->*field : std::string();
}

std::string DownloadFolder(WorkflowManager* manager) {
  return manager->config != nullptr ? manager->config->getProductDownloadLocation() : std::string();
}

// Where the running download's files are reached: the opened folder while there is one, else the
// download folder's path.
std::string WorkingFolder(WorkflowManager* manager) {
  return manager->downloadFolderInUse.empty() ? DownloadFolder(manager) : manager->downloadFolderInUse;
}

// The download folder for one download. When root downloads for the console user, every download
// folder but the one named on the command line (root's own choice) is walked to from the user's
// home without following a link, each level below the home the user's (or root's), made as the
// user's when missing: the default folder, a folder from the page, with or without a trailing
// slash. A folder outside the home, no folder at all, or no home is refused; never is the folder
// used by its path instead. The download then works through the opened folder's name in /proc,
// which stays that folder whatever the user renames meanwhile, and the descriptor is kept until
// the download's end. Other runs (not root for another user) use the folder's path as they always
// have.
class DownloadFolderInUse {
 public:
  explicit DownloadFolderInUse(WorkflowManager* manager) : manager_(manager) {
    if (!kivo::platform::ConsoleUserServedByRoot()) return;
    if (manager->config != nullptr && manager->config->isProductDownloadLocationFromCommandLine()) return;
    const std::string folder = DownloadFolder(manager);
    std::string home;
    if (folder.empty() || !FileUtils::GetDirectoryPath(kKindHome, home) || home.empty() || home[0] != '/') {
      error_ = ENOENT;
      return;
    }
    // A folder outside the home fails the walk (EINVAL).
    fd_ = kivo::platform::OpenOwnUserFolderPath(home, folder, kDownloadFolderMode);
    if (fd_ < 0) {
      error_ = errno != 0 ? errno : EACCES;
      return;
    }
    manager->downloadFolderInUse = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~DownloadFolderInUse() {
    manager_->downloadFolderInUse.clear();
    if (fd_ >= 0) ::close(fd_);
  }
  DownloadFolderInUse(const DownloadFolderInUse&) = delete;
  DownloadFolderInUse& operator=(const DownloadFolderInUse&) = delete;

  // 0, or why the folder may not be used.
  int error() const { return error_; }

 private:
  WorkflowManager* manager_;
  int fd_ = -1;
  int error_ = 0;
};

// Gives the finished download, a regular file with a single name that is root's own or already the
// console user's (the engine gives it away when it makes it), to the console user.
bool GiveDownloadToConsoleUser(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const auto user = kivo::platform::ConsoleUserServedByRoot();
  const bool given = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                     (st.st_uid == ::geteuid() || (user && st.st_uid == user->uid)) &&
                     kivo::platform::GiveToConsoleUser(fd);
  ::close(fd);
  return given;
}

std::string Setting(WorkflowManager* manager, const char* key) {
  return manager->config != nullptr ? manager->config->getProperty(key) : std::string();
}

void Sleep(WorkflowManager* manager, int64_t milliseconds) {
  if (manager->sleepMilliseconds) {
    manager->sleepMilliseconds(milliseconds);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

// The default preferences with the settings' proxy credentials; in the console user's opened folder
// the download's files are that user's from the start.
::RIRPrefStruct ProxyOnlyPreferences(WorkflowManager* manager) {
  ::RIRPrefStruct preferences;
  preferences.proxyUserName = Setting(manager, ConfigXml::kProxyUserName);
  preferences.proxyPassword = Setting(manager, ConfigXml::kProxyPassword);
  preferences.filesToConsoleUser = !manager->downloadFolderInUse.empty();
  return preferences;
}

pdm::VEZInputStruct PackageInput(WorkflowManager* manager, const std::string& temporaryName) {
  pdm::VEZInputStruct input;
  input.assetInfo.workflowType = 1;
  input.assetInfo.initiatorURL = Field(manager, &GantPackageInfo::downloadUrl);
  input.assetInfo.headCallURL = Field(manager, &GantPackageInfo::headUrl);
  input.assetInfo.operationLocation = WorkingFolder(manager);
  input.assetInfo.targetFileName = temporaryName;
  input.assetInfo.validateSignature = false;
  const int64_t size = StringUtils::NativeStringToLong(Field(manager, &GantPackageInfo::downloadFileSize));
  input.assetInfo.fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
  input.downloadPreference = ProxyOnlyPreferences(manager);
  input.downloadPreference.useGreyspurDownload = true;
  input.downloadPreference.singleStream = true;
  input.downloadPreference.urlAlreadyEncoded = true;
  if (manager->downloadSingleStream) input.downloadPreference.singleStream = true;
  return input;
}

// The file name the finished package gets: the last path component of the description's name;
// empty (refused) for "", "." and "..".
std::string PackageFileName(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "";
  return last;
}

// Moves `from` to the first free name for `name` in `folder` ("name", "stem(1).ext", ...), never
// replacing an item that is there, a link included, or one that appears meanwhile. The final path,
// or empty on failure.
std::string MoveToFreeName(const std::string& from, const std::string& folder, const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  for (int n = 0; n < 100000; ++n) {
    std::string target = folder;
    FileUtils::AppendPath(target, n == 0 ? name : stem + "(" + std::to_string(n) + ")" + extension);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    // A file system without the no-replace rename: the name was free a moment ago.
    if (errno == EINVAL && FileUtils::RenamePathToPath(from, target)) return target;
    Log(kivo::LOG_ERROR, "Failed to rename %s to %s", from.c_str(), target.c_str());
    return "";
  }
  return "";
}

// True when the package record declares no size, or the finished file (never followed if a link)
// is a regular file of exactly that size.
bool HasDeclaredSize(WorkflowManager* manager, const std::string& temporaryName) {
  const int64_t declared = StringUtils::NativeStringToLong(Field(manager, &GantPackageInfo::downloadFileSize));
  if (declared <= 0) return true;
  std::string path = WorkingFolder(manager);
  FileUtils::AppendPath(path, temporaryName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Log(kivo::LOG_ERROR, "The downloaded package is missing");
    return false;
  }
  if (st.st_size == declared) return true;
  Log(kivo::LOG_ERROR, "The downloaded package has %lld bytes, its record declares %lld",
      static_cast<long long>(st.st_size), static_cast<long long>(declared));
  return false;
}

void RunPackageDownload(WorkflowManager* manager) {
  const pdm::AssetDownloadFunctions* downloads = pdm::AssetDownloads();
  Log(kivo::LOG_INFO, "Starting the download for package %s",
      Field(manager, &GantPackageInfo::downloadFileName).c_str());
  // Outlives the download below: its files are reached through the folder it holds open.
  const DownloadFolderInUse folder(manager);
  if (folder.error() != 0) {
    Log(kivo::LOG_ERROR, "The download folder %s may not be used: %s", DownloadFolder(manager).c_str(),
        std::strerror(folder.error()));
    PostError(manager, kErrorDownloadFolderAccess, false);
    manager->waitForUserAction();
    EventUtils::SetEvnt(manager->helperActionEvent);
    return;
  }
  std::string temporaryName;
  StringUtils::GUIDString(temporaryName);
  const pdm::VEZInputStruct input = PackageInput(manager, temporaryName);

  pdm::ScopedAssetDownload download;
  auto failToStart = [manager](const char* line) {
    Log(kivo::LOG_ERROR, "%s", line);
    PostError(manager, kErrorDownloadFailed, false);
    manager->waitForUserAction();
    EventUtils::SetEvnt(manager->helperActionEvent);
  };
  if (!download.valid() || downloads->initialize(download.handle(), input) != 0) {
    failToStart("Failed to initialize download engine");
    return;
  }
  if (downloads->startWorkflow(download.handle()) != 0) {
    failToStart("Failed to start download engine");
    return;
  }

  pdm::AssetDownloadHandle* const handle = download.handle();
  int32_t lastPercent = -1;
  int32_t forceRetries = 0;
  for (bool more = true; more;) {
    Sleep(manager, kPollMilliseconds);
    // The progress first: a transfer that has just stopped on an error has its error recorded by
    // then, so a paused status never pairs with "no error".
    pdm::VEZProgressStruct progress;
    downloads->getCurrentProgress(handle, progress);
    pdm::VEZErrorStruct error(pdm::VEZ_NO_ERROR, true, "");
    downloads->getCurrentError(handle, error);
    const int32_t code = FWPIMHelperUtils::getErrorCodeForVEZError(error);

    if (manager->cancelled) {
      downloads->closeWorkflow(handle);
      manager->deletePartialDownload(temporaryName);
      EventUtils::SetEvnt(manager->helperActionEvent);
      return;
    }

    const int32_t status = progress.vezState;
    bool fatal = false;
    int32_t failure = code;
    if (status == pdm::COMPLETE && !HasDeclaredSize(manager, temporaryName)) {
      // A file of another size than the record declares is not the package: a failed download.
      fatal = true;
      failure = kErrorInvalidFile;
    } else if (status == pdm::COMPLETE) {
      manager->onPackageDownloaded(temporaryName);
      Log(kivo::LOG_DEBUG, "Package download completed");
      more = false;
      continue;
    }
    if (status == pdm::RUNNING && code == kErrorNone) {
      // Only a new high is progress: a transfer that falls back after each drop and climbs to the
      // same point again is making none.
      if (progress.percentage > lastPercent) {
        lastPercent = progress.percentage;
        forceRetries = 0;
      }
      if (manager->progressReporter != nullptr) manager->progressReporter->update(progress.percentage, -1, "");
      continue;
    }
    if (status == pdm::PAUSED_BY_ERROR || status == pdm::RUNNING) {
      if ((forceRetries >= kMaxForceRetries && code == kErrorConnectionDropped) || !error.isResumable) {
        fatal = true;
      } else {
        Log(kivo::LOG_ERROR, "Retryable error '%d' occurred while download", code);
        if (code != kErrorConnectionDropped) {
          PostError(manager, code, true);
          manager->waitForUserAction();
          downloads->setDownloadPreference(handle, ProxyOnlyPreferences(manager));
          Log(kivo::LOG_DEBUG, "Resuming package download");
          downloads->resumeWorkflow(handle);
          continue;
        }
      }
    } else if (status == pdm::FAILED) {
      fatal = true;
    }

    if (fatal) {
      Log(kivo::LOG_FATAL, "Fatal Error '%d' occurred while download", failure);
      Log(kivo::LOG_DEBUG, "Closing package download");
      downloads->closeWorkflow(handle);
      manager->deletePartialDownload(temporaryName);
      if (failure == kErrorConnectionDropped && !manager->downloadRetried119) {
        Log(kivo::LOG_INFO, "Download for current package failed with error 119, retrying once more with single stream");
        manager->downloadRetried119 = true;
        manager->downloadSingleStream = true;
        manager->lastResult = WorkflowManager::kResultRunAgain;
      } else if (failure == kErrorDownloadFailed && !manager->downloadRetried113) {
        Log(kivo::LOG_INFO, "Download for current package failed with error 113, retrying once more with single stream");
        manager->downloadSingleStream = true;
        manager->downloadRetried113 = true;
        manager->lastResult = WorkflowManager::kResultRunAgain;
      } else {
        manager->downloadRetried113 = false;
        manager->downloadRetried119 = false;
        manager->downloadSingleStream = false;
        PostError(manager, failure, false);
        manager->waitForUserAction();
      }
      EventUtils::SetEvnt(manager->helperActionEvent);
      return;
    }

    // The force retry: a dropped connection resumes the same transfer, with growing pauses, up to
    // three times without progress in between.
    if (forceRetries < kMaxForceRetries && code == kErrorConnectionDropped) {
      lastPercent = std::max(lastPercent, progress.percentage);
      ++forceRetries;
      Sleep(manager, static_cast<int64_t>(KivoUtils::RetryPauseMilliseconds(uint64_t{1000} * forceRetries)));
      Log(kivo::LOG_DEBUG, "Attempting a force retry for the '%d' time", forceRetries);
      downloads->resumeWorkflow(handle);
    }
  }
}

}  // namespace

// ---- 38 (mode 6) ----

int32_t WorkflowManager::showDownloadOptions(WorkflowManager* manager) {
  manager->postMessage(kTargetUI, "showDownloadOptionScreen", "");
  manager->waitForUserAction();
  return manager->lastResult;
}

// ---- 26 ----

int32_t WorkflowManager::checkPackageExpiry(WorkflowManager* manager) {
  time_t now = manager->nowSeconds ? static_cast<time_t>(manager->nowSeconds()) : ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) != nullptr) now = ::mktime(&local);
  // An empty or unreadable time stamp reads as 0: expired.
  const int64_t expiry = StringUtils::NativeStringToLong(Field(manager, &GantPackageInfo::expiryTimestamp)) / 1000;
  if (expiry < static_cast<int64_t>(now)) {
    manager->postMessage(kTargetUI, "showPackageExpiredScreen", "");
    manager->waitForUserAction();
  }
  return manager->lastResult;
}

// ---- 42 ----

int32_t WorkflowManager::checkDiskSpace(WorkflowManager* manager) {
  const std::string folder = DownloadFolder(manager);
  // A folder on no volume throws: the run loop shows "genericError".
  Volume volume{Path(folder)};
  uint64_t available = 0;
  if (!volume.getAvailableSpace(available)) available = 0;
  const int64_t size = StringUtils::NativeStringToLong(Field(manager, &GantPackageInfo::downloadFileSize));
  const uint64_t required = size > 0 ? static_cast<uint64_t>(size) + static_cast<uint64_t>(size) / 5 : 0;
  if (available < required) {
    Log(kivo::LOG_ERROR, "Available disk space %llu is less than required disk space %llu in directory %s",
        static_cast<unsigned long long>(available), static_cast<unsigned long long>(required), folder.c_str());
    PostError(manager, kErrorDiskSpace, false);
    manager->waitForUserAction();
  }
  return manager->lastResult;
}

// ---- 27 ----

int32_t WorkflowManager::downloadPackage(WorkflowManager* manager) {
  // The previous attempt's thread has ended its work; it is joined before its object is reused.
  manager->joinDownloadThread();
  pthread_t created{};
  if (!manager->downloadThread.createNativeThread(&WorkflowManager::packageDownloadThread, manager, &created) ||
      !manager->downloadThread.getHandle()) {
    PostError(manager, kErrorDownloadFailed, false);
    manager->waitForUserAction();
    return manager->lastResult;
  }
  manager->waitForHelperAction();
  // Woken by the thread's end, or by a cancel the thread has still to see: either way the state
  // returns only once the thread's clean-up is done.
  manager->joinDownloadThread();
  return manager->lastResult;
}

void WorkflowManager::joinDownloadThread() {
  if (!downloadThread.getHandle()) return;
  int error = 0;
  if (!downloadThread.waitForFinish(&error, false)) {
    Log(kivo::LOG_ERROR, "Failed to join the package download thread: %d", error);
  }
}

void WorkflowManager::packageDownloadThread(void* argument) {
  auto* manager = static_cast<WorkflowManager*>(argument);
  try {
    RunPackageDownload(manager);
  } catch (...) {
    // Nothing may leave a thread's entry; the state must not wait for ever either.
    Log(kivo::LOG_ERROR, "Package download thread ended with an exception.");
    EventUtils::SetEvnt(manager->helperActionEvent);
  }
}

// ---- 33 ----

int32_t WorkflowManager::showDownloadFinish(WorkflowManager* manager) {
  std::string data;
  FWBSUtils::createMessageDataFromMap(data, {{"packageName", Field(manager, &GantPackageInfo::packageName)}});
  manager->postMessage(kTargetUI, "showDownloadFinishScreen", data);
  manager->waitForUserAction();
  return manager->lastResult;
}

// ---- The download's files ----

void WorkflowManager::onPackageDownloaded(const std::string& temporaryName) {
  const std::string folder = WorkingFolder(this);
  std::string from = folder;
  FileUtils::AppendPath(from, temporaryName);
  // Downloaded by root into the console user's own folder: the package is the user's.
  if (!downloadFolderInUse.empty() && !GiveDownloadToConsoleUser(from)) {
    Log(kivo::LOG_ERROR, "Failed to give the downloaded package to the user");
  }
  GantPackageInfo* package = Package(this);
  const std::string name = PackageFileName(package != nullptr ? package->downloadFileName : "");
  if (name.empty()) {
    // No usable name: the package stays under its temporary name inside the folder.
    Log(kivo::LOG_ERROR, "The package's file name is not usable; the download keeps the name %s",
        temporaryName.c_str());
    if (package != nullptr) package->downloadFileName = temporaryName;
  } else {
    const std::string target = MoveToFreeName(from, folder, name);
    if (target.empty()) {
      Log(kivo::LOG_ERROR, "Failed to move the downloaded package to its name %s", name.c_str());
      if (package != nullptr) package->downloadFileName = temporaryName;
    } else if (package != nullptr) {
      FileUtils::GetFileNameFromPath(target, package->downloadFileName);
    }
  }
  EventUtils::SetEvnt(helperActionEvent);
}

void WorkflowManager::deletePartialDownload(const std::string& temporaryName) {
  std::string path = WorkingFolder(this);
  FileUtils::AppendPath(path, temporaryName);
  const std::string partial = path + kPartialSuffix;
  FileUtils::DeleteFileAtPath(path);
  FileUtils::DeleteFileAtPath(partial);
  FileUtils::DeleteFileAtPath(partial + kStateSuffix);
  Log(kivo::LOG_INFO, "Path for deleting file %s", partial.c_str());
}
