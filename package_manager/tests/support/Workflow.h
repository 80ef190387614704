#pragma once
// Helpers of the package workflow tests: inputs, waiting for a state, a manifest asset that the test
// controls, and a client intercept that records what it is told.
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/XMLParser1.h"
#include "package_manager/AssetBase.h"
#include "package_manager/AssetDownloadHandle.h"

namespace kivo::test {

using namespace zubro::PackageDownloadManager;

inline VEZInputStruct SingleFileInput(const std::string& url, const std::string& folder) {
  VEZInputStruct input;
  input.assetInfo.initiatorURL = url;
  input.assetInfo.operationLocation = folder;
  input.assetInfo.validateSignature = false;
  return input;
}

// Polls until the state is one of `states`; returns the last state seen.
inline int32_t WaitForState(AssetDownloadHandle& handle, std::initializer_list<int32_t> states,
                            std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  VEZProgressStruct progress;
  for (;;) {
    handle.getCurrentProgress(progress);
    for (int32_t s : states)
      if (progress.vezState == s) return s;
    if (std::chrono::steady_clock::now() > deadline) return progress.vezState;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

template <class Predicate>
bool WaitUntil(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An asset read from the element's own XML: its URL, validation URL and size.
class FakeAsset : public AssetBase {
 public:
  std::string assetPath, validationPath, localPath, operationLocation;
  int64_t size = 0;
  int32_t result = kActionsDone;
  int32_t actionType = 1;
  int64_t exitCode = 0;
  int executions = 0;
  bool roomKnown = true;  // what getExtractionRoom answers, with `room`
  uint64_t room = 0;

  int32_t getSequenceNumber() override { return 1; }
  std::string getAssetPath() override { return assetPath; }
  std::string getValidationDataPath() override { return validationPath; }
  bool initialize(const std::string&) override { return true; }
  std::string getAssetLocalPath() override { return localPath; }
  void setAssetRequiredPaths(const std::string& local, const std::string& location) override {
    localPath = local;
    operationLocation = location;
  }
  int32_t executeActions(int32_t& type, int64_t& exitCode) override {
    ++executions;
    type = actionType;
    exitCode = this->exitCode;
    return result;
  }
  int64_t getAssetSize() override { return size; }
  bool getExtractionRoom(uint64_t& bytes) override {
    bytes = room;
    return roomKnown;
  }
};

class FakeAssetFactory : public AssetFactory {
 public:
  int32_t actionResult = AssetBase::kActionsDone;
  int32_t actionType = 1;
  int64_t actionExitCode = 0;
  bool roomKnown = true;
  uint64_t room = 0;
  std::vector<std::string> elements;
  FakeAsset* last = nullptr;

  AssetBase* create(const std::string& xml, const std::string&) override {
    elements.push_back(xml);
    KivoUtils::XMLParser1 parser;
    std::string path, validation, size;
    if (!parser.initWithXMLString(xml) || !parser.stringValueForXQuery("//asset/asset_path", path) ||
        !parser.stringValueForXQuery("//asset/validation_data", validation) ||
        !parser.stringValueForXQuery("//asset/asset_size", size))
      return nullptr;
    auto* asset = new FakeAsset();
    asset->assetPath = path;
    asset->validationPath = validation;
    asset->size = std::stoll(size);
    asset->result = actionResult;
    asset->actionType = actionType;
    asset->exitCode = actionExitCode;
    asset->roomKnown = roomKnown;
    asset->room = room;
    last = asset;
    return asset;
  }
};

inline std::string AssetElement(const std::string& path, const std::string& validation, size_t size) {
  return "<asset><asset_type>BINARY</asset_type><asset_path>" + path + "</asset_path><validation_data>" +
         validation + "</validation_data><sequence_no>1</sequence_no><asset_size>" + std::to_string(size) +
         "</asset_size></asset>";
}

inline std::string Manifest(const std::vector<std::string>& assets) {
  std::string xml = "<manifest><version>1.0</version><asset_list>";
  for (const auto& a : assets) xml += a;
  return xml + "</asset_list></manifest>";
}

// Records the client callbacks.
class RecordingIntercept : public IPDMIntercept {
 public:
  void intercept(VEZInterceptType& type, const void* record, size_t size) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (type == VEZ_INTERCEPT_PROGRESS && size == sizeof(VEZProgressStruct))
      percentages.push_back(static_cast<const VEZProgressStruct*>(record)->percentage);
    if (type == VEZ_INTERCEPT_ERROR && size == sizeof(VEZErrorStruct))
      errors.push_back(static_cast<const VEZErrorStruct*>(record)->errorString);
  }
  std::mutex mutex;
  std::vector<int32_t> percentages;
  std::vector<std::string> errors;
};

}  // namespace kivo::test
