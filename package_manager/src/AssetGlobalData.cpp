/*
 * Holds what the steps of one package download share: the accepted input, the paths and URLs
 * derived from it, the overall progress and the last error. initialize has to accept the input
 * before setMetaDataForTheWorkflow runs, because the workflow type stored there decides which
 * fields are filled and where the working folder lies. The progress and error records are guarded
 * by recordMutex_ and are handed out as copies. Folders made here are recorded and deleted with
 * the object, while a folder the client named is left in place.
 */
#include "package_manager/AssetGlobalData.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "KivoUtils/CryptUtils.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/StringUtils.h"
#include "kivo/LogLevel.h"
#include "package_manager/LoggerBridge.h"
#include "platform/LogRedaction.h"
#include "platform/UrlFileName.h"

namespace zubro::PackageDownloadManager {
namespace {

// Overall progress of one state: the state's share of the workflow, scaled by its own percentage.
int32_t Contribution(int32_t workflowType, int32_t state, int32_t v) {
  // The shares of a workflow add up to 100: 5 + 5 + 70 + 20 for a manifest URL, 5 + 95 for
  // manifest text. Integer division rounds down, so state 2 at 39 percent gives 1. A state without
  // a share gives 0.
  switch (workflowType) {
    case AssetGlobalData::kTypeManifestURL:
      if (state == 0 || state == 2) return v / 20;
      if (state == 6) return v * 70 / 100;
      if (state == 9) return v / 5;
      return 0;
    case AssetGlobalData::kTypeSingleFile:
      return state == 6 ? v : 0;
    case AssetGlobalData::kTypeManifestText:
    case AssetGlobalData::kTypeManifestTextOverlapped:
      if (state == 2) return v / 20;
      if (state == 6) return v * 95 / 100;
      return 0;
    default:
      return 0;
  }
}

}  // namespace

AssetGlobalData::AssetGlobalData() : guidSource_(&KivoUtils::StringUtils::GUIDString) {}

AssetGlobalData::~AssetGlobalData() {
  for (const std::string& folder : workingFoldersMade_)
    KivoUtils::FileUtils::DeleteDirectoryAtPath(folder, true, true, nullptr, true, true);
  // Both objects are owned here, so whoever sets these pointers gives up the right to delete them.
  delete asset;
  delete validator;
}

bool AssetGlobalData::validateAssetInfo(const VEZAssetInfo& info) {
  LoggerBridge& log = LoggerBridge::GetInstance();
  if (info.operationLocation.empty()) {
    log.log(kivo::LOG_ERROR, "Failed to Init VEZ instance as the operation URL is empty");
    return false;
  }
  // Manifest text arrives in initiatorData, so these two workflows may leave the initiator URL
  // empty.
  const bool manifestText = info.workflowType == kTypeManifestText || info.workflowType == kTypeManifestTextOverlapped;
  if (!manifestText && info.initiatorURL.empty()) {
    log.log(kivo::LOG_ERROR, "Failed to Init VEZ instance as the initiator URL is empty");
    return false;
  }
  if (manifestText && info.initiatorData.empty()) {
    log.log(kivo::LOG_ERROR, "Failed to Init VEZ instance as the initiator data is empty");
    return false;
  }
  return true;
}

int32_t AssetGlobalData::initialize(const VEZInputStruct& input) {
  // Checked before anything is stored: a refused input returns -10 and leaves the earlier settings
  // as they were.
  if (!validateAssetInfo(input.assetInfo)) return -10;
  assetInfo = input.assetInfo;
  preferences = input.downloadPreference;
  initialised = true;
  return 0;
}

bool AssetGlobalData::getFileNameFromURL(const std::string& url, std::string& name) {
  std::string problem;
  if (kivo::platform::FileNameFromUrl(url, name, problem)) return true;
  LoggerBridge::GetInstance().log(kivo::LOG_ERROR, "No file name in the asset URL %s: %s",
                                  kivo::platform::UrlForLog(url).c_str(), problem.c_str());
  return false;
}

bool AssetGlobalData::makeWorkingFolder() {
  // A start after a failure or a close goes on at the state that stopped, with the files of the
  // earlier states and the paths that name them (the asset's local path among them): the run keeps
  // the folder it made. Found missing, it is made again at the same place, as new.
  if (!workingFoldersMade_.empty()) return ownPrivateFolder(workingFoldersMade_.back());
  std::string folder, guid;
  if (!KivoUtils::FileUtils::GetDirectoryPath(kTemporaryFolderKind, folder)) return false;
  // The GUID becomes a single path component. One with a slash, or "." or "..", would lead to a
  // place other than a new folder directly inside the temporary one.
  if (!guidSource_ || !guidSource_(guid) || guid.empty() || guid.find('/') != std::string::npos || guid == "." ||
      guid == "..")
    return false;
  if (!KivoUtils::FileUtils::AppendPath(folder, guid)) return false;
  // Made here and now, private to this process's user: whatever already has the name (a folder, a
  // file or a link planted there) is refused.
  if (::mkdir(folder.c_str(), 0700) != 0) return false;
  if (!ownPrivateFolder(folder)) return false;
  // Recorded only after the ownership check has passed, since the destructor deletes every folder
  // in this list.
  workingFoldersMade_.push_back(folder);
  return true;
}

bool AssetGlobalData::ownPrivateFolder(const std::string& folder) {
  struct stat st {};
  // lstat does not follow links, so a link to a directory fails the S_ISDIR test below instead of
  // passing as its target.
  if (::lstat(folder.c_str(), &st) != 0) {
    // Whatever took the name meanwhile (a link, another user's folder) is refused below.
    if (errno != ENOENT || ::mkdir(folder.c_str(), 0700) != 0 || ::lstat(folder.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  workingFolder = folder;
  return true;
}

bool AssetGlobalData::setMetaDataForTheWorkflow() {
  const std::string& url = assetInfo.initiatorURL;
  const size_t slash = url.rfind('/');
  // Cuts at the last slash: "a/b/c.xml" gives "a/b". A URL without a slash is kept whole.
  baseURL = slash == std::string::npos ? url : url.substr(0, slash);
  switch (assetInfo.workflowType) {
    case kTypeManifestText:
    case kTypeManifestTextOverlapped:
      // The folder must already exist here, whereas the single-file workflow creates a missing
      // one.
      if (!KivoUtils::FileUtils::PathExists(assetInfo.operationLocation)) return false;
      manifestXML = assetInfo.initiatorData;
      workingFolder = assetInfo.operationLocation;
      return true;
    case kTypeSingleFile:
      if (!KivoUtils::FileUtils::PathExists(assetInfo.operationLocation) &&
          !KivoUtils::FileUtils::CreateDirectoryAtPathEx(assetInfo.operationLocation))
        return false;
      assetURL = assetInfo.initiatorURL;
      headCallURL = assetInfo.headCallURL;
      workingFolder = assetInfo.operationLocation;
      // A URL that gives no usable file name starts nothing: the asset's file would not be in the folder.
      if (!assetInfo.targetFileName.empty())
        assetFileName = assetInfo.targetFileName;
      else if (!getFileNameFromURL(assetURL, assetFileName))
        return false;
      assetLocalPath = workingFolder;
      KivoUtils::FileUtils::AppendPath(assetLocalPath, assetFileName);
      return true;
    case kTypeManifestURL:
      manifestURL = assetInfo.initiatorURL;
      return makeWorkingFolder();
    default:
      return true;
  }
}

// Adds the running state's share to the sum of the completed ones. With a manifest URL, states 0
// and 2 complete give 10, state 6 at 50 percent then shows 10 + 35 = 45, and its completion raises
// the sum to 80. Report each state complete once, as a second report would add its share again.
void AssetGlobalData::updateProgressForState(int32_t state, int32_t percent, bool complete) {
  const int32_t c = Contribution(assetInfo.workflowType, state, complete ? 100 : percent);
  bool rose = false;
  {
    std::lock_guard<std::mutex> lock(recordMutex_);
    // The published percentage only rises here, so a state that runs again and reports less
    // neither moves it back nor calls the client.
    if (accumulatedPercentage + c > progress_.percentage) {
      progress_.percentage = accumulatedPercentage + c;
      rose = true;
    }
    if (complete) accumulatedPercentage += c;
  }
  // Called after the lock is released: callIntercept takes recordMutex_ again through
  // copyProgress, and a std::mutex cannot be locked twice by one thread.
  if (rose) callIntercept(VEZ_INTERCEPT_PROGRESS);
}

void AssetGlobalData::updateExtractionProgress(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  progress_.extractedBytes = bytes;
}

void AssetGlobalData::setTotalSize(uint64_t size) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  progress_.totalSize = size;
}

void AssetGlobalData::setRoom(uint64_t extractionRoom, uint64_t downloadRoom) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  // The flag and both sizes change under one lock, so a copy cannot show roomKnown set beside
  // sizes not yet written.
  progress_.roomKnown = true;
  progress_.extractionRoom = extractionRoom;
  progress_.downloadRoom = downloadRoom;
}

void AssetGlobalData::setVEZState(int32_t state) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  progress_.vezState = state;
}

void AssetGlobalData::setError(const VEZErrorStruct& error) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  error_ = error;
}

void AssetGlobalData::clearError() {
  std::lock_guard<std::mutex> lock(recordMutex_);
  error_ = VEZErrorStruct(VEZ_NO_ERROR, true, "");
}

VEZProgressStruct AssetGlobalData::copyProgress() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return progress_;
}

VEZErrorStruct AssetGlobalData::copyError() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return error_;
}

void AssetGlobalData::callIntercept(VEZInterceptType type) {
  if (assetInfo.intercept == nullptr) return;
  if (type == VEZ_INTERCEPT_PROGRESS) {
    // The client gets a pointer to this local copy, which is valid only during the call. Since no
    // lock is held meanwhile, the client may ask for progress or the error from inside its
    // intercept.
    VEZProgressStruct progress = copyProgress();
    assetInfo.intercept->intercept(type, &progress, sizeof progress);
  } else {
    VEZErrorStruct error = copyError();
    assetInfo.intercept->intercept(type, &error, sizeof error);
  }
}

bool AssetGlobalData::validateAssetSignature(bool) {
  // With validation switched off the answer is true without the file being read. Otherwise
  // assetLocalPath must already name the finished file, and a chain that cannot be read counts as
  // a failure.
  if (!assetInfo.validateSignature) return true;
  std::string chain;
  if (KivoUtils::CryptUtils::GetFileDSCANameChain(assetLocalPath, chain) != 0) return false;
  return KivoUtils::CryptUtils::VerifyZubroChainCertificate(chain);
}

}  // namespace zubro::PackageDownloadManager
