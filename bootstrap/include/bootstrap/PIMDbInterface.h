#pragma once
// The installed-products database interface (the machine-wide "fwpim.db"), as the bootstrapper
// calls it.
//
// The functions are implemented by the workflow engine (target `workflow`). They are declared here so
// that bootstrapper code can call them without the bootstrapper depending on the workflow engine: an
// executable that uses them links `workflow` as well. The interface is flat on purpose: plain
// functions, 32-bit status codes, results owned by the session until it is closed, no exceptions.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// How a session opens the database: 0 read-only (the file must exist); any other value read-write,
// creating the file and its tables when missing.
typedef int32_t DBOpenMode;
enum { kDBOpenModeReadOnly = 0, kDBOpenModeReadWrite = 1 };

// Processor family of a product: 0 "32Bit", 1 "64Bit", 2 "Arm64Bit"; 3 is a stored text that is none
// of these.
typedef int32_t FWProcessorFamily;
enum {
  kFWProcessorFamily32Bit = 0,
  kFWProcessorFamily64Bit = 1,
  kFWProcessorFamilyArm64Bit = 2,
  kFWProcessorFamilyUnknown = 3
};

// Install status: 0, 1 and 2 as recorded by the install engine (1 and 2 mean installed); 3 means no
// record, or a recorded value that is none of these.
typedef int32_t FWInstallStatus;
enum { kFWInstallStatusNotInstalled = 3 };

// Meta key numbers of pimDbGetProductMetaInfo.
typedef int32_t ProductMetaInfoKey;
enum {
  kProductMetaAppLaunch = 0,
  kProductMetaInstallLang = 1,
  kProductMetaLatestInstalledVersion = 2,
  kProductMetaBaseVersion = 3,
  kProductMetaPlatform = 4,
  kProductMetaConflictingProcesses = 5,
  kProductMetaConflictingProcessesXML = 6,
  kProductMetaName = 7,
  kProductMetaBuildVersion = 8,
  kProductMetaEngineReserved = 9
};

// Status codes of every function below.
enum {
  kPIMDBSuccess = 0,
  kPIMDBInvalidArgument = 1,
  kPIMDBCloseFailed = 3,
  kPIMDBNoMemory = 5,
  kPIMDBIOError = 6,
  kPIMDBCorrupt = 7,
  kPIMDBConstraint = 8,
  kPIMDBNotFound = 10,
  kPIMDBPermission = 11,
  kPIMDBOtherError = 12,
  kPIMDBBusy = 14,
  kPIMDBNoSession = 20,
  kPIMDBReadOnly = 21,
  kPIMDBCantOpen = 22,
  kPIMDBNotADatabase = 23,
  kPIMDBMismatch = 24,
  kPIMDBFormat = 25
};

// One product: in the top-level list the fourth text is the recorded Status; in a list of
// referencing products it is the reference's Type.
typedef struct FWProdRefStruct {
  const char* sapCode;
  const char* productVersion;
  FWProcessorFamily processorFamily;
  const char* productStatus;
} FWProdRefStruct;

// Opens a new session. On 0 *handle receives the session's id text; pass back exactly that pointer.
int32_t pimDbCreateSession(const char** handle, DBOpenMode mode);
// Closes the session and frees every text and list it handed out, and the id text itself.
int32_t pimDbCloseSession(const char* handle);

// Install status confirmed by the product's install folder; status may be null.
int32_t pimDbGetProductInstallStatus(const char* handle, const char* sapCode, const char* productVersion,
                                     int32_t processorFamily, FWInstallStatus* status);
// Install status from the products table alone; status may be null.
int32_t pimDbGetProductInstallStatusDBOnly(const char* handle, const char* sapCode,
                                           const char* productVersion, int32_t processorFamily,
                                           FWInstallStatus* status);

// A product's meta value by key number (ProductMetaInfoKey) or by key name.
int32_t pimDbGetProductMetaInfo(const char* handle, const char* sapCode, const char* productVersion,
                                int32_t processorFamily, int32_t key, char** value);
int32_t pimDbGetProductMetaInfoC(const char* handle, const char* sapCode, const char* productVersion,
                                 int32_t processorFamily, const char* keyName, char** value);

// Named transactions on the session's database.
int32_t pimDbBeginTransaction(const char* handle, const char* name);
int32_t pimDbEndTransaction(const char* handle, const char* name);

// Every installed product that no other product references.
int32_t pimDbGetAllTopLevelProducts(const char* handle, FWProdRefStruct*** list, int32_t** count);

// The product's install folder.
int32_t pimDbGetProductInstallDir(const char* handle, const char* sapCode, const char* productVersion,
                                  int32_t processorFamily, char** installDir);

#ifdef __cplusplus
}  // extern "C"
#endif
