/*
 * Uploads the client's log files from a background thread and limits how many stay on disk. Start
 * launches a loop that reads its settings once and then runs passes on two schedules, one with a
 * small size threshold and one with a large one. A pass collects the matching files from two
 * folders, sizes them, posts them when their total reaches the threshold, and discards the
 * surplus. The loop holds logPostingMutex_ during a pass, so Shutdown, which takes the same mutex,
 * waits for it. The stop flag is tested between files, which lets a pass end early.
 */
#include "signin/controller/VekLogUploader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <json/reader.h>

#include "signin/foundation/logging/LogControl.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/platform/ThreadWrapper.h"
#include "signin/foundation/storage/StorageManager.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekRuntimeConfig.h"
#include "signin/services/ZubroEndpointConfig.h"

namespace zubro::vek {

using namespace zubro::vek::internal;

namespace {

constexpr const char* kComponent = "VekController";
// The log-control file is a small JSON object; more than this is not read.
constexpr size_t kControlFileLimit = 1 << 20;

// The two log folders, opened once for a pass by a walk from the home folder that follows no link:
// the pass reads, sizes and deletes the files it collected relative to them, so a folder swapped for
// a link meanwhile leads nowhere else.
class OpenLogFolders {
 public:
  OpenLogFolders() {
    // The results of both calls are not looked at; Locate tests the descriptors instead, which
    // start at -1, so one folder can be used without the other.
    OSUtils::OpenLogFolder(paths_[0], fds_[0]);
    OSUtils::OpenUserLogsFolder(paths_[1], fds_[1]);
  }
  ~OpenLogFolders() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // A copy would close the same two descriptors a second time.
  OpenLogFolders(const OpenLogFolders&) = delete;
  OpenLogFolders& operator=(const OpenLogFolders&) = delete;

  // The open folder that a collected path lies in and the file's name in it; -1 for neither.
  int Locate(const std::string& path, std::string& name) const {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return -1;
    name = path.substr(slash + 1);
    for (int i = 0; i < 2; ++i) {
      // Only direct children match. With the folder "/a/b", the path "/a/b/x.log" has its last
      // slash at 4, the folder's length, and matches; "/a/b/c/x.log" has it at 6 and does not.
      if (fds_[i] >= 0 && path.compare(0, slash, paths_[i]) == 0 && paths_[i].size() == slash) return fds_[i];
    }
    return -1;
  }

 private:
  std::string paths_[2];
  int fds_[2] = {-1, -1};
};

// The size of a regular file (never of a link's target); false for anything else.
bool RegularFileSize(int folder, const std::string& name, int64_t& size) {
  struct stat st {};
  if (folder < 0 || ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  size = st.st_size;
  return true;
}

// Reads a regular file (not through a link, never waiting on a FIFO) up to `limit` bytes, stopping
// early at a byte equal to `stop` when `stop` is 0..255.
bool ReadRegularFile(int folder, const std::string& name, size_t limit, std::string& out, int stop = -1) {
  if (folder < 0) return false;
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The type is checked on the open descriptor and not on the name, so the file that was checked
  // is the file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.clear();
  // The size is only a hint for the allocation: the file may grow while it is read, and the loop
  // is bounded by the limit alone.
  out.reserve(std::min<size_t>(limit, static_cast<size_t>(st.st_size)));
  char buffer[65536];
  bool ok = true;
  while (out.size() < limit) {
    // Never asks for more than the limit leaves. With a limit of 100000 the first read asks for
    // 65536 bytes and, if it is filled, the second for 34464.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so it is simply repeated.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (stop >= 0) {
      const void* at = std::memchr(buffer, stop, static_cast<size_t>(n));
      if (at != nullptr) {
        // The stop byte itself is left out, and nothing after it is kept.
        out.append(buffer, static_cast<const char*>(at) - buffer);
        break;
      }
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // False only for a read error. Content cut at the limit or at the stop byte still counts as
  // success.
  return ok;
}

// Deletes the entry when it is a regular file; a link is left alone.
void DeleteRegularFile(int folder, const std::string& name) {
  struct stat st {};
  if (folder >= 0 && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    ::unlinkat(folder, name.c_str(), 0);
  }
}

// Null when there is no factory; callers then go on with an empty id.
VekRuntimeConfig* RuntimeConfig() {
  VekLibFactory* factory = VekLibFactory::GetInstance();
  return factory != nullptr ? factory->GetRuntimeConfig() : nullptr;
}

}  // namespace

// A null clock is replaced by the steady one, so clock_ can be used without a test. The callbacks
// in services may be empty and are tested before each call.
VekLogUploader::VekLogUploader(LogUploadServices services, std::shared_ptr<ControllerClock> clock)
    : services_(std::move(services)), clock_(clock ? std::move(clock) : ControllerClock::Steady()) {}

// The thread works on this object through a bare pointer, so destruction has to wait for it.
VekLogUploader::~VekLogUploader() { Shutdown(); }

bool VekLogUploader::ShuttingDown() const {
  return stopping_.load() || (services_.shuttingDown && services_.shuttingDown());
}

void VekLogUploader::Start() {
  std::lock_guard<std::mutex> guard(startMutex_);
  // A valid future means the loop was already started. Once Shutdown has set stopping_, a later
  // Start does nothing.
  if (thread_.valid() || stopping_.load()) return;
  thread_ = ThreadWrapper::RunAsync([this] { RecurringLogPosting(); }, "RecurringLogPosting");
}

void VekLogUploader::Shutdown() {
  // Set before the mutex is taken, so that a running pass sees it at its next test and gives the
  // mutex up sooner.
  stopping_ = true;
  {
    // Holding the mutex once also prevents a lost wake-up: the loop cannot be between testing its
    // condition and going to sleep when the notification is sent.
    std::lock_guard<std::mutex> lock(logPostingMutex_);  // a running pass ends first
    nextSizeCheck_ = clock_->Now();
  }
  logPostingCondition_.notify_all();
  std::future<void> thread;
  {
    std::lock_guard<std::mutex> guard(startMutex_);
    // The future is taken out under the lock but waited for outside it. A later call finds an
    // invalid future and returns without waiting.
    thread = std::move(thread_);
  }
  if (thread.valid()) thread.wait();
}

void VekLogUploader::ReadSettings() {
  VekRuntimeConfig* config = RuntimeConfig();
  const std::string appId = config != nullptr ? config->GetAppId() : std::string();
  // Without an app id the control file cannot be named, so the current settings stay.
  if (appId.empty()) return;
  std::string folder;
  int folderFd = -1;
  if (OSUtils::OpenLogFolder(folder, folderFd) != 0) {
    if (folderFd >= 0) ::close(folderFd);
    return;
  }
  try {
    std::string text;
    // Reading ends at the first 0xFF, a byte that cannot occur in UTF-8 text. The result is not
    // tested: a missing file leaves the text empty, which then does not parse.
    ReadRegularFile(folderFd, "VekClient_" + appId + ".veklogcontrolconfig", kControlFileLimit, text, 0xFF);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    LogControl record;
    // When the text does not parse, the record keeps the values it was constructed with, and those
    // are stored below.
    if (reader->parse(text.data(), text.data() + text.size(), &root, &errors)) record.FromJson(root);
    // Stored only after FromJson has returned, so an exception from it leaves all four settings as
    // they were.
    minFileUploadSize_.exchange(record.GetMinFileUploadSize());
    maxFileUploadSize_.exchange(record.GetMaxFileUploadSize());
    uploadInterval_.exchange(record.GetUploadInterval());
    uploadOnSessionStart_.exchange(record.GetUploadOnSessionStart());
  } catch (const std::exception&) {
    VekLog(kLogInfo, kComponent, "", "%s: Invalid Json", "RecurringLogPosting");
  }
  ::close(folderFd);
}

namespace {

// The period of the small-threshold passes from the log-control file's interval: at least a minute,
// so that a file asking for 0 does not make the loop upload back to back, and at most a year, so that
// a value past the clock's range does not become a negative period, which is always due.
std::chrono::milliseconds UploadPeriod(uint64_t intervalMs) {
  constexpr uint64_t kShortest = 60'000;
  constexpr uint64_t kLongest = 365ull * 24 * 3600 * 1000;
  // An interval of 5000 becomes 60000, while 7200000 stays as it is. The upper bound is
  // 31536000000, far inside the signed 64-bit range, so the cast loses nothing.
  return std::chrono::milliseconds(static_cast<int64_t>(std::clamp(intervalMs, kShortest, kLongest)));
}

}  // namespace

// Body of the upload thread. The interval schedule uses the small threshold and the size check the
// large one; both may fall due in the same turn, and the interval pass then runs first.
void VekLogUploader::RecurringLogPosting() {
  if (!ShuttingDown()) ReadSettings();
  {
    std::lock_guard<std::mutex> lock(logPostingMutex_);
    const auto now = clock_->Now();
    nextSizeCheck_ = now + (uploadOnSessionStart_.load() ? std::chrono::seconds(kFirstSizeCheck)
                                                         : std::chrono::seconds(kFirstSizeCheckLater));
    nextIntervalUpload_ = now + UploadPeriod(uploadInterval_.load());
  }
  std::unique_lock<std::mutex> lock(logPostingMutex_);
  while (!ShuttingDown()) {
    const auto now = clock_->Now();
    if (now >= nextIntervalUpload_) {
      // Set before the pass and counted from its start, so a failed pass waits a full period and
      // is not repeated at once. If a pass outlasts its period, the next one is due immediately.
      nextIntervalUpload_ = now + UploadPeriod(uploadInterval_.load());
      if (services_.onPass) services_.onPass(minFileUploadSize_.load());
      if (!PostLogFile(minFileUploadSize_.load(), kLargestFileKb, kKeptFiles))
        VekLog(kLogInfo, kComponent, "", "%s: posting at upload interval failed", "RecurringLogPosting");
    }
    if (now >= nextSizeCheck_) {
      nextSizeCheck_ = now + sizeCheckPeriod_;
      if (services_.onPass) services_.onPass(maxFileUploadSize_.load());
      if (!PostLogFile(maxFileUploadSize_.load(), kLargestFileKb, kKeptFiles))
        VekLog(kLogInfo, kComponent, "", "%s: posting failed", "RecurringLogPosting");
    }
    const auto next = std::min(nextSizeCheck_, nextIntervalUpload_);
    // The clock is read again because the passes above may have taken long; if something is
    // already due, the wait is skipped.
    if (clock_->Now() < next && !ShuttingDown()) {
      // A size check that has been moved also ends the wait, so that the loop works out its next
      // due time anew. Shutdown moves it too.
      const auto wokenAt = nextSizeCheck_;
      clock_->WaitUntil(logPostingCondition_, lock, next,
                        [&] { return ShuttingDown() || nextSizeCheck_ != wokenAt; });
    }
  }
}

// Orders by what follows the first blank, so that files with different prefixes mix.
// "VekClient_app1 05.log" comes before "VekClientWF_app1 07.log", although whole names would
// compare the other way, as 'W' sorts before '_'.
bool VekLogUploader::CompareLogFileNames(const std::string& a, const std::string& b) {
  const size_t blankA = a.find(' ');
  const size_t blankB = b.find(' ');
  if (blankA == std::string::npos || blankB == std::string::npos) return a < b;
  return a.compare(blankA, std::string::npos, b, blankB, std::string::npos) < 0;
}

// Appends to the list without clearing it, so that one list can gather both folders.
void VekLogUploader::AddMatchingLogFiles(const std::string& folder, const std::string& first,
                                         const std::string& second, std::vector<std::string>& files) {
  std::vector<std::string> names;
  FileSystemUtils::ListFiles(folder, names);
  for (const std::string& name : names) {
    if (name.find(first) == std::string::npos && name.find(second) == std::string::npos) continue;
    // AppendPathComponent changes its argument, so each name starts from a fresh copy of the
    // folder.
    std::string path = folder;
    if (FileSystemUtils::AppendPathComponent(path, name)) files.push_back(path);
  }
}

void VekLogUploader::CollectLogFiles(std::vector<std::string>& files) {
  VekRuntimeConfig* config = RuntimeConfig();
  const std::string id = config != nullptr ? config->GetAppId() + config->GetAppVersion() : std::string();
  // The closing blank ends the version. For app "app1" and version "1.2" the pattern
  // "VekClient_app11.2 " does not match "VekClient_app11.21 05.log".
  const std::string first = "VekClient_" + id + " ";
  const std::string second = "VekClientWF_" + id + " ";
  std::string folder;
  if (OSUtils::GetLogFolderPath(folder) == 0) AddMatchingLogFiles(folder, first, second, files);
  folder.clear();
  if (OSUtils::GetUserLogsFolderPath(folder) == 0) AddMatchingLogFiles(folder, first, second, files);
  // The order matters later: files are uploaded, and surplus ones discarded, from the front.
  std::sort(files.begin(), files.end(), &VekLogUploader::CompareLogFileNames);
}

// Both size arguments are in units of 1024 bytes, and keep is a number of files. False means only
// that shutdown cut the pass short; a missing token or a refused upload still gives true, and the
// files wait for a later pass.
bool VekLogUploader::PostLogFile(uint64_t thresholdKb, uint64_t largestFileKb, uint64_t keep) {
  const OpenLogFolders folders;
  std::vector<std::string> files;
  CollectLogFiles(files);
  if (files.empty() || ShuttingDown()) return true;

  // Each file's folder (open) and name in it.
  std::vector<int> folderOf(files.size(), -1);
  std::vector<std::string> names(files.size());
  // A file in neither folder gets -1, which makes sizing fail, so its size stays 0 and the steps
  // below pass it over.
  for (size_t i = 0; i < files.size(); ++i) folderOf[i] = folders.Locate(files[i], names[i]);

  // Doubles as the state of each file: 0 means nothing left to do, whether the file is empty,
  // could not be sized, or has been uploaded or discarded.
  std::vector<int64_t> sizes(files.size(), 0);
  uint64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (ShuttingDown()) return false;
    int64_t size = 0;
    if (!RegularFileSize(folderOf[i], names[i], size)) {
      // A file of exactly the limit is kept: with a limit of 2, 2048 bytes pass and 2049 are
      // discarded.
      VekLog(kLogError, kComponent, "", "%s: File Size Calculation Failed", "PostLogFile");
    } else if (static_cast<uint64_t>(size) > largestFileKb * 1024) {
      VekLog(kLogError, kComponent, "", "%s: Log file too large to attempt upload, discarding it", "PostLogFile");
      DeleteRegularFile(folderOf[i], names[i]);
    } else {
      sizes[i] = size;
      total += static_cast<uint64_t>(size);
    }
  }

  // The total over both folders counts, not single files. Below the threshold the upload is
  // skipped, but the limit on kept files further down still applies.
  if (total >= thresholdKb * 1024) {
    std::string token;
    // A service that is not set counts as status 1, a failure, so the code moves on to the fetch
    // and, without that one too, uploads nothing.
    std::pair<uint32_t, std::string> cached =
        services_.cachedAccessToken ? services_.cachedAccessToken() : std::make_pair(uint32_t{1}, std::string());
    if (cached.first == 0) {
      token = cached.second;
    } else {
      VekLog(kLogError, kComponent, "", "%s: No Cached Access Token found with Status %lu", "PostLogFile",
             static_cast<unsigned long>(cached.first));
      std::pair<uint32_t, std::string> fresh =
          services_.fetchAccessToken ? services_.fetchAccessToken() : std::make_pair(uint32_t{1}, std::string());
      if (fresh.first == 0 && !fresh.second.empty()) {
        token = fresh.second;
      } else {
        VekLog(kLogError, kComponent, "", "%s: No Access Token found with Status %lu", "PostLogFile",
               static_cast<unsigned long>(fresh.first));
      }
    }
    if (!token.empty()) {
      for (size_t i = 0; i < files.size(); ++i) {
        if (sizes[i] == 0) continue;
        if (ShuttingDown()) return false;
        std::string body;
        // A file that cannot be read keeps its size and so still counts as waiting.
        if (!ReadRegularFile(folderOf[i], names[i], static_cast<size_t>(largestFileKb * 1024), body)) continue;
        uint16_t code = kNoAnswer;
        // A supplied upload function takes the place of the built-in request.
        if (services_.upload) {
          code = services_.upload(body, token);
        } else {
          HttpRestResponseData response;
          UploadLogFile(body, token, response);
          // The returned request status is not used; the HTTP code alone decides what happens to
          // the file.
          code = static_cast<uint16_t>(response.httpCode);
        }
        if (code == 200 || code == 201 || code == 204) {
          DeleteRegularFile(folderOf[i], names[i]);
          sizes[i] = 0;
        } else if (code == 413) {
          VekLog(kLogError, kComponent, "", "%s: Upload got request-too-large error, discarding log file",
                 "PostLogFile");
          DeleteRegularFile(folderOf[i], names[i]);
          sizes[i] = 0;
        } else {
          // The size is left as it is, so the file counts as waiting below and a later pass can
          // try it again.
          VekLog(kLogError, kComponent, "", "%s: Failed to post logs with status %lu", "PostLogFile",
                 static_cast<unsigned long>(code));
        }
      }
    }
  }

  uint64_t waiting = 0;
  for (int64_t size : sizes) waiting += size > 0 ? 1 : 0;
  if (waiting <= keep) return true;
  // With 5 files waiting and keep at 3, the excess is 2, and the first two waiting files in sort
  // order are deleted.
  uint64_t excess = waiting - keep;
  VekLog(kLogInfo, kComponent, "", "%s: Too many log files for later retry, discarding %lu files", "PostLogFile",
         static_cast<unsigned long>(excess));
  for (size_t i = 0; i < files.size() && excess > 0; ++i) {
    if (sizes[i] == 0) continue;
    if (ShuttingDown()) return false;
    DeleteRegularFile(folderOf[i], names[i]);
    sizes[i] = 0;
    --excess;
  }
  return true;
}

}  // namespace zubro::vek

namespace zubro::vek::internal {

// Posts one log body and blocks until the request ends. The address is the host followed by the
// path, each taken from a newly created endpoint configuration.
HttpRequestStatus UploadLogFile(const std::string& body, const std::string& token, HttpRestResponseData& response) {
  VekLibFactory* factory = VekLibFactory::GetInstance();
  VekRuntimeConfig* config = factory != nullptr ? factory->GetRuntimeConfig() : nullptr;
  std::string url;
  {
    std::unique_ptr<IZubroEndpointConfig> endpoints = factory != nullptr ? factory->CreateEndpointConfig() : nullptr;
    if (endpoints) url = endpoints->GetLogCollectionHost();
  }
  {
    std::unique_ptr<IZubroEndpointConfig> endpoints = factory != nullptr ? factory->CreateEndpointConfig() : nullptr;
    if (endpoints) url += endpoints->GetLogCollectionPath();
  }
  const HttpPairs headers = {{"Content-Type", "text/plain; charset=utf-8"},
                             {"X-Api-Key", config != nullptr ? config->GetClientId() : std::string()},
                             {"Authorization", "Bearer " + token}};
  std::unique_ptr<HttpRequest> request = HttpRestConnectorForPost(url, headers, {}, body);
  // The response has not been touched at this point, so its code is still the one the caller put
  // there.
  if (!request) return kHttpOtherFailure;
  // The answer is an acknowledgement: its code decides, and a body past the limit is not read on.
  request->GetRequestData().maxResponseBytes = kMaxServiceAnswerBytes;
  if (factory != nullptr) {
    std::unique_ptr<StorageManager> storage = factory->CreateStorageManager(1);
    std::string user, password;
    // Proxy credentials are set only when the storage reports 0; otherwise the request goes out
    // without them.
    if (storage && storage->GetProxyCredentials(user, password) == 0) request->SetProxyCredentials(user, password);
  }
  return request->SendHttpRequestSync(response, 60, 0);
}

}  // namespace zubro::vek::internal
