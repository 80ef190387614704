#pragma once
// Records, status codes and the callback interface shared by the download engine and its client.
#include <cstdint>
#include <map>
#include <string>

// ---- Status codes of the flat functions and the handle operations ----
using rir_status = int32_t;
constexpr rir_status RIR_SUCCESS = 0;
constexpr rir_status RIR_ALREADY_DONE = 30;       // reference/handle exists, already initialised, running
constexpr rir_status RIR_NOT_DOWNLOADING = 10;    // pauseDownload while not downloading
constexpr rir_status RIR_DOWNLOAD_RUNNING = 20;   // setPreference while downloading
constexpr rir_status RIR_FAILURE = -1;            // allocation, initialisation, thread start
constexpr rir_status RIR_JOB_FAILURE = -2;        // job creation, size or ETag query
constexpr rir_status RIR_INVALID_PARAM = -3;
constexpr rir_status RIR_NOT_INITIALIZED = -4;
constexpr rir_status RIR_FILE_CHANGED = -999;     // the file changed on the server

// ---- Client-visible error codes (ErrorStruct::errorType) ----
enum ErrorTypes : int32_t {
  RIR_ERROR_NONE = 0,
  RIR_ERROR_FILE_NOT_FOUND = -4,
  RIR_ERROR_AUTH_FAILED = -7,
  RIR_ERROR_PROXY_AUTH = -8,
  RIR_ERROR_JOB_CREATION = -9,
  RIR_ERROR_INVALID_INPUT = -10,
  RIR_ERROR_FILE_PART_UNSUPPORTED = -15,
  RIR_ERROR_ACCESS_DENIED = -20,
  RIR_ERROR_DISK_FULL = -30,
  RIR_ERROR_SERVER = -40,
  RIR_ERROR_CONNECTION = -45,
  RIR_ERROR_SERVER_UNREACHABLE = -50,
  RIR_ERROR_FILE_CHANGED = -55,
  RIR_ERROR_SEGMENT_VALIDATION = -60,
  RIR_ERROR_FILE_SYSTEM = -70,
  RIR_ERROR_INVALID_PATH = -80,
  RIR_ERROR_NAME_TAKEN = -100,
};

// ErrorStruct::extendedErrorCode of a download stopped because its file passed maxFileBytes.
constexpr uint64_t kRIRCodeFileTooLarge = 10021;

// What the engine does about an error.
enum ErrorAction : int32_t {
  ERROR_ACTION_PAUSE = 0,         // paused and reported; the client may resume
  ERROR_ACTION_RETRY = 1,         // the failed job is retried; nothing reported
  ERROR_ACTION_FATAL = 2,         // the download stops and the error is reported
  ERROR_ACTION_FILE_CHANGED = 4,  // the file changed on the server
  ERROR_ACTION_WAIT_RETRY = 5,    // sleep retryAfterSeconds, then resume the threads
  ERROR_ACTION_NONE = 7,          // no error
};

// The last error of a download.
struct ErrorStruct {
  int32_t errorType = 0;           // an ErrorTypes value
  uint64_t extendedErrorCode = 0;  // HTTP status, platform code or engine code
  std::string message;
  uint64_t retryAfterSeconds = 0;  // the wait chosen for a back-off
  bool isResumable = true;
  int32_t action = 0;  // an ErrorAction value
  uint64_t serverWaitSeconds = 0;  // of retryAfterSeconds, the wait the server asked for (its Retry-After)
};

// ---- Preferences of one download ----
struct RIRPrefStruct {
  bool useAdaptiveAlgorithm = false;
  bool useGreyspurDownload = false;
  bool overlappedExtraction = false;
  uint64_t chunkSize = 131072;
  std::string proxyUserName;
  std::string proxyPassword;
  std::string serverUserName;
  std::string serverPassword;
  uint64_t segmentSize = 2097152;
  uint64_t threadCount = 0;  // 0 keeps the engine's default
  uint64_t startAddress = 0;
  uint64_t bytesToDownload = 0;  // 0: to the end of the file
  bool singleStream = false;
  bool acceptGzip = true;
  std::map<std::string, std::string> customHttpHeaders;
  bool noRetryOnSpecificHttpErrors = false;
  uint64_t maxRetryAfterSeconds = 60;
  bool replaceCustomHttpHeaders = false;
  bool urlAlreadyEncoded = false;
  // The largest file a single-stream download may leave, counted after a gzip answer is inflated
  // (0: no limit of its own). Past it the download stops with a fatal error whose extended code is
  // kRIRCodeFileTooLarge, and nothing beyond the limit is written.
  uint64_t maxFileBytes = 0;
  // For root downloading into a folder of the user it works for: every file the download makes
  // there (the partial file, its state file) is given to that user as soon as it exists, and that
  // user's files are taken as the download's own. Nothing changes when the process is not root
  // working for another user.
  bool filesToConsoleUser = false;
};

// ---- Input of one file download ----
struct RIRInputStruct {
  std::string serverfullpath;             // required
  std::string serverfullpathForHeadCall;  // optional; its path is used for HEAD requests
  std::string targetFolder;
  std::string targetFileName;  // empty: the last segment of the URL's path, decoded (never its query)
  std::string reservedText1;
  std::string reservedText2;
  std::string clientName;  // User-Agent; "Nimbrel" when empty
  std::string referer;     // "Zubro.referer" when empty; kept, not sent
  bool reservedFlag = false;
  RIRPrefStruct preferences;
  bool adaptiveThreadControl = false;
  bool resumeEnabled = false;
};

// ---- The client's callbacks ----
class IRirIntercept {
 public:
  enum InterceptType : int32_t {
    INTERCEPT_ETAG = 1,
    INTERCEPT_VALIDATE_SEGMENT = 2,
    INTERCEPT_SEGMENT_WRITTEN = 3,
    INTERCEPT_DOWNLOAD_COMPLETE = 4,
    INTERCEPT_DOWNLOAD_STARTED = 6,
    INTERCEPT_ERROR = 7,
    INTERCEPT_PROGRESS = 8,
    INTERCEPT_QUEUE_STATE = 9,
    INTERCEPT_THREAD_STATE = 10,
    INTERCEPT_ADAPTIVE_STATE = 11,
  };
  virtual ~IRirIntercept() = default;
  // 0 accepts. `size` is the text length for text data, 0 without data, the record size otherwise.
  virtual int32_t execute(InterceptType type, const void* data, unsigned int size) = 0;
};

// A callback result that stops the calls to later callbacks of the same kind.
constexpr int32_t RIR_INTERCEPT_STOP = -5;

// Passed with INTERCEPT_VALIDATE_SEGMENT and INTERCEPT_SEGMENT_WRITTEN.
struct RIRSegmentRecord {
  uint64_t size;
  uint64_t index;
  const uint8_t* buffer;
};
static_assert(sizeof(RIRSegmentRecord) == 24);

// Passed with INTERCEPT_PROGRESS.
struct RIRProgressRecord {
  uint64_t bytesWritten = 0;
  int32_t reserved = 0;
  int32_t state = 3;  // a DownloadState value
};

// Passed with INTERCEPT_QUEUE_STATE.
struct RIRQueueRecord {
  int32_t serializationQueueLength;
  int32_t activeDownloadThreads;
  int32_t downloadQueueLength;
};

// Passed with INTERCEPT_THREAD_STATE.
struct RIRThreadRecord {
  int32_t threadIndex;
  int32_t workerState;
  uint64_t downloadedBytes;
};

// The library reference: stands for the open engine log.
struct RIRLibraryStruct {
  uint64_t reserved = 0;
};

// Version text of the engine.
constexpr const char* kRIREngineVersion = "5.6.0.13";
