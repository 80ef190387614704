#pragma once
// Whether an application bundle with a given identifier and version is installed, found through
// the platform's application registry.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { kNativeProductPathSize = 1024 };

typedef struct NativeProductInfo {
  const char* bundleIdentifier;   // in: compared exactly
  const char* version;            // in: a prefix of the bundle's version ("" matches every version)
  const char* documentExtension;  // in, optional: look among the applications that open such files
  uint8_t installed;              // out: 1 installed, 0 not
  char installLocation[kNativeProductPathSize];  // out: the folder that holds the bundle
  char bundlePath[kNativeProductPathSize];       // out
} NativeProductInfo;

// 1 when the record, its identifier or its version is null; otherwise 0 with the outputs filled.
// Bundles in a Trash folder ("/.Trash/", "/.Trashes/") do not count.
int32_t nrGetNative_InstallState(NativeProductInfo* info);

#ifdef __cplusplus
}  // extern "C"
#endif
