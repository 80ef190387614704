#pragma once
// The records that cross the seam to the desktop manager's installer library "ZubroPIM.dylib": the
// request the helper passes to a start function and the record the library hands to the progress
// callback. Plain C layouts of a little-endian 64-bit process.
#include <cstddef>
#include <cstdint>

extern "C" {

struct ZubroPIMCallbackData;

// The helper's progress callback: 0, 4 after an error record, -1 for a null record.
using ZubroPIMCallbackProc = int32_t (*)(ZubroPIMCallbackData*);

// 40 bytes, zero-filled before use. Texts are NUL-terminated UTF-8, valid until the call returns.
struct ZubroPIMRequest {
  int32_t mode;                  // 0: 1 install from the bundle, 0 install of the latest version
  int32_t reserved;              // 4: zero
  ZubroPIMCallbackProc callback;  // 8
  const char* applicationXml;    // 16: null in mode 1
  const char* proxyUserName;     // 24: null in mode 1
  const char* proxyPassword;     // 32: null in mode 1
};

// Owned by the library; read only.
struct ZubroPIMCallbackData {
  float progress;         // 0: percent
  uint8_t reserved[24];   // 4
  int32_t errorCode;      // 28: non-zero when the installation failed
};

using ZubroPIMStartWithDataFn = int32_t (*)(ZubroPIMRequest*, const char*, int64_t*);
using ZubroPIMStartWithFlagsFn = int32_t (*)(ZubroPIMRequest*, const char*, int64_t*);
using ZubroPIMStartFn = int32_t (*)(ZubroPIMRequest*, int64_t*);
using ZubroPIMCleanerFn = uint32_t (*)(int32_t*);

}  // extern "C"

static_assert(sizeof(void*) == 8, "the library's records are laid out for 64-bit processes");
static_assert(sizeof(ZubroPIMRequest) == 40);
static_assert(offsetof(ZubroPIMRequest, callback) == 8);
static_assert(offsetof(ZubroPIMRequest, applicationXml) == 16);
static_assert(offsetof(ZubroPIMRequest, proxyUserName) == 24);
static_assert(offsetof(ZubroPIMRequest, proxyPassword) == 32);
static_assert(sizeof(ZubroPIMCallbackData) == 32);
static_assert(offsetof(ZubroPIMCallbackData, errorCode) == 28);
