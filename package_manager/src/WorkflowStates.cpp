#include "package_manager/WorkflowStates.h"

#include <sys/stat.h>

#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ValidatorBase.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/HTTPUserAgent.h"
#include "kivo/LogLevel.h"
#include "package_manager/ActionBase.h"
#include "package_manager/AssetDownloadManager.h"
#include "package_manager/AssetKinds.h"
#include "package_manager/LoggerBridge.h"
#include "platform/VolumeRoom.h"

namespace zubro::PackageDownloadManager {
namespace {

constexpr const char* kManifestFileName = "manifest.xml";
constexpr const char* kValidationFileName = "validation.xml";
// A package manifest lists a handful of assets; anything larger is not one.
constexpr uint64_t kMaxManifestBytes = 16u << 20;

std::string Joined(std::string folder, const std::string& name) {
  KivoUtils::FileUtils::AppendPath(folder, name);
  return folder;
}

// Only these two schemes make a URL absolute ("httpdocs/x" is a relative path).
bool IsAbsoluteURL(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// The room the workflow's downloaded files (`files`; empty paths are skipped) hold on the volume of
// the operation location (open as `operationFolder`, else named by `operationLocation`): the blocks
// of those that lie on it. False when the operation location cannot be looked at.
bool DownloadRoomOn(const std::vector<std::string>& files, int operationFolder, const std::string& operationLocation,
                    uint64_t& room) {
  room = 0;
  struct stat operation {};
  if (operationFolder >= 0 ? ::fstat(operationFolder, &operation) != 0
                           : ::stat(operationLocation.c_str(), &operation) != 0) {
    return false;
  }
  for (const std::string& file : files) {
    struct stat st {};
    if (!file.empty() && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == operation.st_dev) {
      room = kivo::platform::AddedRoom(room, static_cast<uint64_t>(st.st_blocks) * 512);
    }
  }
  return true;
}

}  // namespace

// ---- Sequences ----

bool WorkflowGeneratorBase::generateWorkflow(void* context) { return context != nullptr; }

VEZWorkflowGenerator::VEZWorkflowGenerator() {
  sequences_[AssetGlobalData::kTypeManifestURL] = {0, 1, 2, 3, 6, 9, 10};
  sequences_[AssetGlobalData::kTypeSingleFile] = {6, 8, 10};
  sequences_[AssetGlobalData::kTypeManifestText] = {1, 2, 3, 4, 6, 9, 10};
  sequences_[AssetGlobalData::kTypeManifestTextOverlapped] = {1, 2, 3, 4, 5, 6, 7, 9, 10};
}

bool VEZWorkflowGenerator::generateWorkflow(void* context) {
  if (!WorkflowGeneratorBase::generateWorkflow(context)) return false;
  auto* manager = static_cast<AssetDownloadManager*>(context);
  auto it = sequences_.find(manager->getAssetGlobalData().assetInfo.workflowType);
  sequence_ = it == sequences_.end() ? std::vector<int32_t>() : it->second;
  return true;
}

int32_t StateExecutor::execute(WorkflowManagerBase* manager, void* context) {
  if (manager == nullptr) return 0;
  const std::vector<int32_t>& sequence = generator_->getStateMachineForExecution();
  if (position_ >= sequence.size()) return kEndOfSequence;
  manager->execute(sequence[position_], context);
  return 0;
}

int32_t StateExecutor::getCurrentState(int32_t& state) const {
  const std::vector<int32_t>& sequence = generator_->getStateMachineForExecution();
  if (position_ >= sequence.size()) return kEndOfSequence;
  state = sequence[position_];
  return 0;
}

void WorkflowManagerBase::execute(int32_t, void*) {}

// ---- States ----

void VEZWorkflowManager::execute(int32_t state, void* context) {
  currentState_ = state;
  manager_ = static_cast<AssetDownloadManager*>(context);
  if (manager_ == nullptr) return;
  switch (state) {
    case kStatePackageManifestDownload: handlePackageManifestDownload(); break;
    case kStateAssetManifestParsing: handleAssetManifestParsing(); break;
    case kStateAssetValidationDownload: handleAssetValidationDownload(); break;
    case kStateAssetValidationParsing: handleAssetValidationParsing(); break;
    case kStateCheckDownloadedAssetBits: handleCheckDownloadedAssetBits(); break;
    case kStateStartOverlappedExtraction: handleStartOverlappedExtraction(); break;
    case kStateAssetBitsDownload: handleAssetBitsDownload(); break;
    case kStateCloseOverlappedExtraction: handleCloseOverlappedExtraction(); break;
    case kStateAssetSignatureValidation: handleAssetSignatureValidation(); break;
    case kStateExecutionOfAsset: handleExecutionOfAsset(); break;
    case kStateComplete:
      manager_->doCompleteWorkForWorkflow();
      doStateCompleteWork();
      break;
    default:
      break;
  }
}

void VEZWorkflowManager::doStateCompleteWork() {
  AssetGlobalData& data = manager_->getAssetGlobalData();
  FileDownloader& downloader = manager_->getFileDownloader();
  switch (currentState_) {
    case kStatePackageManifestDownload:
      data.manifestFilePath = Joined(data.workingFolder, kManifestFileName);
      downloader.closeDownloader();
      data.updateProgressForState(currentState_, 100, true);
      break;
    case kStateAssetManifestParsing:
      data.validationDataURL = data.asset->getValidationDataPath();
      data.assetURL = data.asset->getAssetPath();
      break;
    case kStateAssetValidationDownload:
      data.validationFilePath = Joined(data.workingFolder, kValidationFileName);
      downloader.closeDownloader();
      data.updateProgressForState(currentState_, 100, true);
      break;
    case kStateAssetValidationParsing: {
      if (!data.assetInfo.targetFileName.empty())
        data.assetFileName = data.assetInfo.targetFileName;
      else
        AssetGlobalData::getFileNameFromURL(data.assetURL, data.assetFileName);  // checked with the validation data
      data.assetLocalPath = Joined(data.workingFolder, data.assetFileName);
      if (data.asset != nullptr) {
        // Extracting while downloading, the engine leaves the file under its in-progress name.
        const bool overlapped = data.assetInfo.workflowType == AssetGlobalData::kTypeManifestTextOverlapped;
        data.asset->setAssetRequiredPaths(
            overlapped ? data.assetLocalPath + FileExtractManager::kPartialSuffix : data.assetLocalPath,
            data.assetInfo.operationLocation);
        data.asset->setOperationFolder(data.assetInfo.operationFolder);
      }
      break;
    }
    case kStateAssetBitsDownload:
      downloader.closeDownloader();
      data.updateProgressForState(currentState_, 100, true);
      break;
    case kStateExecutionOfAsset:
      data.updateProgressForState(currentState_, 100, true);
      break;
    default:
      break;
  }
  manager_->getStateExecutor().moveToNextStateForOutput(0);
}

void VEZWorkflowManager::handlePackageManifestDownload() { runDownloadState(); }
void VEZWorkflowManager::handleAssetValidationDownload() { runDownloadState(); }
void VEZWorkflowManager::handleAssetBitsDownload() { runDownloadState(); }

void VEZWorkflowManager::runDownloadState() {
  FileDownloader& downloader = manager_->getFileDownloader();
  // The client is closing the workflow: its close, which waits for this state, ends the download.
  if (downloader.requestsStopped()) return;
  // When the engine library cannot be opened the preparation stops early, and the engine download
  // that cannot be created then records the error.
  if (!downloader.isDownloaderInitialized()) prepareDownload();
  if (assetSizeDiffersFromValidation()) {
    // The server's file is not the one the validation data describes: no segment of it is fetched,
    // and an extraction waiting for its segments stops.
    downloader.closeDownloader();
    manager_->getFileExtractManager().closeExtractor();
    manager_->setVEZInErrorState(VEZErrorStruct(VEZ_INVALID_PACKAGE_DATA, false, ""), false);
    return;
  }
  if (!handleDownloadOfFile()) {
    // Ended by the client's close (a request for the size that it cut short): no error of the download.
    if (downloader.requestsStopped()) return;
    if (downloader.getExtendedErrorCode() == static_cast<int64_t>(kRIRCodeFileTooLarge)) {
      refuseOversizedFile();
      return;
    }
    manager_->handleDownloadError();
    return;
  }
  if (downloader.getCurrentState() == FileDownloader::kComplete) doStateCompleteWork();
}

void VEZWorkflowManager::refuseOversizedFile() {
  AssetGlobalData& data = manager_->getAssetGlobalData();
  manager_->getFileDownloader().closeDownloader();
  manager_->getFileExtractManager().closeExtractor();
  const char* name = currentState_ == kStatePackageManifestDownload  ? kManifestFileName
                     : currentState_ == kStateAssetValidationDownload ? kValidationFileName
                                                                      : data.assetFileName.c_str();
  const std::string partial = Joined(data.workingFolder, std::string(name) + FileExtractManager::kPartialSuffix);
  KivoUtils::FileUtils::DeleteFileAtPath(partial + ".qrmd");
  KivoUtils::FileUtils::DeleteFileAtPath(partial);
  manager_->setVEZInErrorState(VEZErrorStruct(VEZ_INVALID_PACKAGE_DATA, false, ""), false);
}

bool VEZWorkflowManager::assetSizeDiffersFromValidation() {
  if (currentState_ != kStateAssetBitsDownload) return false;
  const AssetGlobalData& data = manager_->getAssetGlobalData();
  const FileDownloader& downloader = manager_->getFileDownloader();
  // The size the engine found on the server, once it has asked for it, against the validation data.
  if (downloader.getCurrentState() != FileDownloader::kReadyToStart || data.validator == nullptr) return false;
  const uint64_t total = downloader.getTotalSize();
  const int64_t expected = data.validator->getFileSize();
  return total != 0 && expected > 0 && total != static_cast<uint64_t>(expected);
}

bool VEZWorkflowManager::prepareDownload() {
  AssetGlobalData& data = manager_->getAssetGlobalData();
  FileDownloader& downloader = manager_->getFileDownloader();
  RIRPrefStruct preferences = data.preferences;
  bool ok = false;
  switch (currentState_) {
    case kStatePackageManifestDownload:
      ok = downloader.initialize(data.manifestURL, data.workingFolder, kManifestFileName, "");
      preferences.singleStream = true;
      // Stopped as soon as it passes what its reader takes, gzip inflated or not.
      preferences.maxFileBytes = kMaxManifestBytes;
      break;
    case kStateAssetValidationDownload:
      ok = downloader.initialize(data.validationDataURL, data.workingFolder, kValidationFileName, "");
      preferences.singleStream = true;
      preferences.overlappedExtraction = false;
      preferences.maxFileBytes = KivoUtils::ValidatorBase::kMaxDocumentBytes;
      if (data.assetInfo.addUserAgent)
        preferences.customHttpHeaders["User-Agent"] = zubro::Nimbrel::HTTPUserAgent::getHTTPUserAgentForREZ();
      break;
    case kStateAssetBitsDownload:
      ok = downloader.initialize(data.assetURL, data.workingFolder, data.assetFileName, data.headCallURL);
      // The extractor reads the partial file, which the engine writes only with this preference.
      if (data.assetInfo.workflowType == AssetGlobalData::kTypeManifestTextOverlapped)
        preferences.overlappedExtraction = true;
      break;
    default:
      return true;
  }
  if (!ok) return false;
  if (currentState_ == kStateAssetBitsDownload) {
    // The validator sets the segment size of the preferences the downloader keeps, so the stored
    // preferences go in first.
    downloader.setDownloadPreferences(preferences);
    data.preferences.overlappedExtraction = preferences.overlappedExtraction;
    // Set afresh, so that a download prepared again takes the validator's segment size too.
    downloader.setValidator(nullptr);
    downloader.setValidator(data.validator);
    if (downloader.getPreferences().singleStream) {
      if (data.asset != nullptr)
        downloader.setTotalSize(static_cast<uint64_t>(data.asset->getAssetSize()));
      else if (data.assetInfo.fileSize != 0)
        downloader.setTotalSize(data.assetInfo.fileSize);
    }
    return true;
  }
  downloader.setDownloadPreferences(preferences);
  return true;
}

bool VEZWorkflowManager::handleDownloadOfFile() {
  FileDownloader& downloader = manager_->getFileDownloader();
  switch (downloader.getCurrentState()) {
    case FileDownloader::kNoDownload:
    case FileDownloader::kCreated:
    case FileDownloader::kInitialised:
      return downloader.performPreDownloadSteps();
    case FileDownloader::kReadyToStart:
      return downloader.start();
    case FileDownloader::kDownloading:
      updateVEZProgress(static_cast<int32_t>(downloader.getProgressPercentage()));
      return true;
    case FileDownloader::kResumableError:
    case FileDownloader::kFatalError:
      return false;
    default:
      return true;
  }
}

void VEZWorkflowManager::updateVEZProgress(int32_t percent) {
  AssetGlobalData& data = manager_->getAssetGlobalData();
  data.updateProgressForState(currentState_, percent, false);
  if (currentState_ == kStateAssetBitsDownload && data.preferences.overlappedExtraction)
    data.updateExtractionProgress(manager_->getFileExtractManager().getExtractedBytes());
}

// ---- Manifest and validation data ----

void VEZWorkflowManager::handleAssetManifestParsing() {
  if (parseAssetInfoFromManifest()) {
    doStateCompleteWork();
  } else {
    manager_->setVEZInErrorState(VEZErrorStruct(VEZ_INVALID_PACKAGE_DATA, false, ""), false);
  }
}

bool VEZWorkflowManager::parseAssetInfoFromManifest() {
  AssetGlobalData& data = manager_->getAssetGlobalData();
  KivoUtils::XMLParser1 parser;
  const int32_t type = data.assetInfo.workflowType;
  const bool asText = type == AssetGlobalData::kTypeManifestText || type == AssetGlobalData::kTypeManifestTextOverlapped;
  if (asText) {
    if (data.manifestXML.size() > kMaxManifestBytes) return false;
  } else {
    struct stat st {};
    if (::stat(data.manifestFilePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxManifestBytes)
      return false;
  }
  const bool parsed = asText ? parser.initWithXMLString(data.manifestXML) : parser.initWithXMLPath(data.manifestFilePath);
  if (!parsed) return false;
  std::string version;
  if (!parser.stringValueForXQuery("//manifest/version", version)) return false;
  data.manifestVersion = version;
  int32_t count = 0;
  KivoUtils::XMLParser1::ZBNodeList nodes = parser.getNodeListForXQuery("//manifest/asset_list/asset", &count);
  if (nodes == nullptr || count <= 0) return false;
  for (int32_t i = 0; i < count; ++i) {
    std::string xml;
    KivoUtils::XMLParser1::ZBNode node = parser.getNodeAtIndexFromNodeList(nodes, i);
    if (node == nullptr || !parser.getXMLStringOfNode(node, xml)) return false;
    AssetBase* asset = data.assetFactory().create(xml, data.assetInfo.cdnPath);
    if (asset == nullptr) return false;
    delete data.asset;
    data.asset = asset;
    data.setTotalSize(static_cast<uint64_t>(asset->getAssetSize()));
  }
  return true;
}

void VEZWorkflowManager::handleAssetValidationParsing() {
  if (parseValidationInfoForAsset()) {
    doStateCompleteWork();
  } else {
    manager_->setVEZInErrorState(VEZErrorStruct(VEZ_INVALID_PACKAGE_DATA, false, ""), false);
  }
}

bool VEZWorkflowManager::parseValidationInfoForAsset() {
  AssetGlobalData& data = manager_->getAssetGlobalData();
  FileDownloader& downloader = manager_->getFileDownloader();
  // The downloader must not keep a validator that is about to go.
  downloader.setValidator(nullptr);
  delete data.validator;
  data.validator = data.validatorFactory.createFromPath(data.validationFilePath);
  if (data.validator == nullptr) return false;
  if (data.asset == nullptr || data.validator->getFileSize() != data.asset->getAssetSize()) return false;
  if (!IsAbsoluteURL(data.assetURL)) data.assetURL = data.baseURL + data.assetURL;
  // Unless the input names the asset's file, its URL must: a file named otherwise would not be one
  // of the working folder's own.
  std::string name;
  return !data.assetInfo.targetFileName.empty() || AssetGlobalData::getFileNameFromURL(data.assetURL, name);
}

// ---- Reuse, extraction, signature, execution ----

void VEZWorkflowManager::handleCheckDownloadedAssetBits() {
  AssetGlobalData& data = manager_->getAssetGlobalData();
  const std::string path = Joined(data.workingFolder, data.assetFileName);
  // Extracting while downloading needs the download: skipping it would skip the start of the
  // extraction too, and its end would be waited for in vain.
  const bool overlapped = data.assetInfo.workflowType == AssetGlobalData::kTypeManifestTextOverlapped;
  if (!overlapped && data.validator != nullptr && data.validator->isAssetValid(path)) {
    doStateCompleteWork();
    data.updateProgressForState(kStateAssetBitsDownload, 100, true);
    doStateCompleteWork();
  } else {
    KivoUtils::FileUtils::DeleteFileAtPath(path);
    doStateCompleteWork();
  }
}

void VEZWorkflowManager::handleStartOverlappedExtraction() {
  AssetGlobalData& data = manager_->getAssetGlobalData();
  FileExtractManager& extractor = manager_->getFileExtractManager();
  // The extractor learns of the segments written from now on: the download starts afresh instead of
  // resuming a partial file whose earlier segments it would wait for in vain.
  const std::string partial = Joined(data.workingFolder, data.assetFileName + FileExtractManager::kPartialSuffix);
  KivoUtils::FileUtils::DeleteFileAtPath(partial + ".qrmd");
  KivoUtils::FileUtils::DeleteFileAtPath(partial);
  extractor.initialize(data.assetURL, data.workingFolder, data.assetFileName);
  extractor.startManager();
  doStateCompleteWork();
}

void VEZWorkflowManager::handleCloseOverlappedExtraction() {
  FileExtractManager& extractor = manager_->getFileExtractManager();
  // The download before this state has ended: segments still missing never come.
  extractor.setDownloadComplete();
  // Done, failed, or stopped (a cancel, or a resume that started the download afresh).
  if (extractor.getStatus() != FileExtractManager::kExtracting) {
    doStateCompleteWork();
    return;
  }
  manager_->getAssetGlobalData().updateExtractionProgress(extractor.getExtractedBytes());
}

void VEZWorkflowManager::handleAssetSignatureValidation() {
  AssetGlobalData& data = manager_->getAssetGlobalData();
  if (data.validateAssetSignature(true)) {
    doStateCompleteWork();
  } else {
    // A file whose signature was rejected does not stay under its name in the user's folder, where
    // it would be opened like any other.
    if (!KivoUtils::FileUtils::DeleteFileAtPath(data.assetLocalPath))
      LoggerBridge::GetInstance().log(kivo::LOG_ERROR,
                                      "The downloaded file whose signature was rejected could not be removed");
    manager_->setVEZInErrorState(VEZErrorStruct(VEZ_SIGNATURE_REJECTED, false, ""), false);
  }
}

void VEZWorkflowManager::handleExecutionOfAsset() {
  AssetGlobalData& data = manager_->getAssetGlobalData();
  if (data.asset == nullptr) return;
  // Downloaded and checked: before the actions run (or wait for their turn), the client may learn
  // what the workflow takes on the operation location's volume.
  if (!data.roomAsked) {
    data.roomAsked = true;
    uint64_t extraction = 0, download = 0;
    const std::vector<std::string> downloads = {data.manifestFilePath, data.validationFilePath,
                                                data.asset->getAssetLocalPath()};
    if (data.asset->getExtractionRoom(extraction) &&
        DownloadRoomOn(downloads, data.assetInfo.operationFolder, data.assetInfo.operationLocation, download)) {
      data.setRoom(extraction, download);
    }
  }
  // Not this asset's turn yet: the state runs again at the next step (a cancel still ends it).
  if (data.assetInfo.actionsMayRun && !data.assetInfo.actionsMayRun()) return;
  int32_t actionType = 0;
  int64_t exitCode = 0;
  if (data.asset->executeActions(actionType, exitCode) == AssetBase::kActionFailed) {
    // An extraction stopped by a full volume is a full disk, as a download stopped by one is.
    const bool diskFull = actionType == kActionTypeExtract && exitCode == ExtractAction::kExitCodeDiskFull;
    const int32_t type = diskFull          ? VEZ_ENGINE_ERROR_30
                         : actionType == 0 ? VEZ_ACTION_TYPE0_FAILED
                                           : VEZ_ACTION_FAILED;
    VEZErrorStruct error(type, false, "");
    const auto* compressed = dynamic_cast<const CompressedAssetBase*>(data.asset);
    if (diskFull && compressed != nullptr) error.bytesShort = compressed->bytesShort();
    manager_->setVEZInErrorState(error, false);
    return;
  }
  doStateCompleteWork();
}

}  // namespace zubro::PackageDownloadManager
