#pragma once
// The package download manager's plain records: what a client hands to a package workflow
// (VEZInputStruct with its VEZAssetInfo), and what it reads back while polling (VEZProgressStruct,
// VEZErrorStruct), with the state and error-type values a client sees.
//
// The input record carries the download engine's preference record (RIRPrefStruct), which belongs
// to the download engine. To keep this header free of the engine, the input is a template over the
// preference type; VEZInputStruct names it for RIRPrefStruct, which only has to be complete where
// an input record is built or its preferences are touched (include the engine's header there).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct RIRPrefStruct;

namespace zubro::PackageDownloadManager {

// The state of a package workflow (also the vezState of VEZProgressStruct).
enum VEZState : int32_t {
  PAUSED_BY_ERROR = 2,               // a resumable error stopped the work; resumeWorkflow continues
  FAILED = 4,                        // a non-resumable error ended the work
  IDLE = 8,                          // not started yet, or closed
  RUNNING = 16,                      // the manager thread is working
  COMPLETE = 32,                     // every state of the sequence ran
  COMPLETE_EXTRACTION_FAILED = 64,   // type 3 only: the sequence ran, the extraction failed
  COMPLETE_EXTRACTED = 128,          // type 3 only: the sequence ran, the extraction did not fail
};

// The errorType of VEZErrorStruct. 0 is no error; negative values are download and package errors.
enum VEZErrorTypes : int32_t {
  VEZ_NO_ERROR = 0,
  VEZ_INVALID_PACKAGE_DATA = -3,   // manifest or validation data unusable
  // Download engine error types, passed through with the same value.
  VEZ_ENGINE_ERROR_4 = -4,
  VEZ_ENGINE_ERROR_8 = -8,
  VEZ_ENGINE_ERROR_10 = -10,
  VEZ_ENGINE_ERROR_15 = -15,
  VEZ_ENGINE_ERROR_20 = -20,
  VEZ_ENGINE_ERROR_30 = -30,
  VEZ_ENGINE_ERROR_45 = -45,
  VEZ_ENGINE_ERROR_50 = -50,
  VEZ_ENGINE_ERROR_60 = -60,
  VEZ_ENGINE_ERROR_GROUP_190 = -190,  // the engine reported -100, -90, -80 or -70
  VEZ_ACTION_TYPE0_FAILED = -201,     // an action of type 0 failed
  VEZ_ENGINE_ERROR_OTHER = -210,      // any other engine error type
  VEZ_SIGNATURE_REJECTED = -220,      // the code signature of the downloaded file was rejected
  VEZ_ACTION_FAILED = -230,           // an action of the asset failed
};

enum VEZInterceptType : int32_t {
  VEZ_INTERCEPT_PROGRESS = 0,
  VEZ_INTERCEPT_ERROR = 1,
};

// Optional callback object of a client: called with type 0 and the VEZProgressStruct each time the
// percentage rises, with type 1 and the VEZErrorStruct each time an error is recorded.
class IPDMIntercept {
 public:
  virtual ~IPDMIntercept() = default;
  virtual void intercept(VEZInterceptType& type, const void* record, size_t recordSize) = 0;
};

// What a package workflow runs.
struct VEZAssetInfo {
  int32_t workflowType = 1;        // 0 manifest URL, 1 one file, 2 manifest text, 3 as 2 + extraction
  std::string cdnPath;             // prefix of a manifest's relative asset paths
  std::string initiatorURL;        // type 0: manifest URL; type 1: the file's URL
  std::string headCallURL;         // type 1: URL of the size request instead of initiatorURL
  std::string initiatorData;       // types 2 and 3: the manifest itself
  std::string operationLocation;   // folder of the result
  // Type 0: the folder of the result already open (not owned), or -1. An extraction then writes
  // through this descriptor, and operationLocation only names the folder in log lines.
  int operationFolder = -1;
  // When set, the asset's actions (its extraction) wait until it answers true: it is asked at every
  // step of the workflow's thread once the asset is downloaded and checked, so it must answer at
  // once. A client that unpacks several packages into one folder orders them with it.
  std::function<bool()> actionsMayRun;
  std::string targetFileName;      // name of the downloaded file (empty: last part of the URL)
  std::string extractionLocation;  // type 3: extraction folder while downloading
  int32_t unzipMode = -1;          // entry-decoding mode handed to the extraction
  bool validateSignature = true;   // type 1: check the code signature of the downloaded file
  bool addUserAgent = false;       // validation-data download sends "User-Agent"
  IPDMIntercept* intercept = nullptr;  // not owned
  uint64_t fileSize = 0;           // engine total size in single-stream mode (type 1)
};

// The client input of a package workflow: the asset part, then the download preferences.
template <class DownloadPreference>
struct VEZInputStructOf {
  VEZAssetInfo assetInfo;
  DownloadPreference downloadPreference;
};
using VEZInputStruct = VEZInputStructOf<::RIRPrefStruct>;

struct VEZProgressStruct {
  int32_t percentage = -1;      // 0-100 once known; only rises
  uint64_t totalSize = 0;       // size of the package's asset; 0 for type 1
  int32_t vezState = IDLE;      // VEZState
  uint64_t extractedBytes = 0;  // bytes written by the extraction while downloading
  // Known (roomKnown) once the asset is downloaded and checked, before its actions run: the room
  // the workflow takes on the volume of the operation location, in whole blocks of that volume.
  // extractionRoom: what the asset's actions write there (0 for an asset they do not unpack);
  // downloadRoom: what the workflow's downloaded files hold there until it ends (0 when they lie on
  // another volume).
  bool roomKnown = false;
  uint64_t extractionRoom = 0;
  uint64_t downloadRoom = 0;
};

struct VEZErrorStruct {
  VEZErrorStruct() = default;
  VEZErrorStruct(int32_t type, bool resumable, const std::string& text)
      : errorType(type), isResumable(resumable), errorString(text) {}

  int32_t errorType = VEZ_NO_ERROR;  // VEZErrorTypes
  bool isResumable = true;
  std::string errorString;           // component error chain, newest first ("P:-45,PS:12,G:-45")
  std::string errorURL;              // URL of the file whose download failed
  uint64_t bytesShort = 0;           // a full volume (VEZ_ENGINE_ERROR_30): how many bytes more the
                                     // extraction needed, when known
};

}  // namespace zubro::PackageDownloadManager
