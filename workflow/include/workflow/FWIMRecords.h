#pragma once
// The records that cross the seam to the product install engine "FWIM.dylib": the request the helper
// fills for every call, and the record the engine hands to the progress callback. Both are plain C
// layouts of a little-endian 64-bit process; the engine and the helper must agree byte for byte.
#include <cstddef>
#include <cstdint>

extern "C" {

struct FWIMCallbackData;

// The helper's progress callback; always returns 0.
using FWIMCallbackProc = int32_t (*)(FWIMCallbackData*);

// 80 bytes, zero-filled before use. Texts are NUL-terminated UTF-8, valid until the call returns.
struct FWIMRequest {
  FWIMCallbackProc callback;    // 0
  const char* dataXml;          // 8: driver XML, the whole command data, or ""
  uint8_t reserved[40];         // 16: zero
  const char* installLocation;  // 56: null when the command gives none
  const char* action;           // 64: action name
  const char* installLanguage;  // 72: null when the command gives none
};

// Callback types; any other value is progress.
enum : int32_t { kFWIMCallbackFinished = 3, kFWIMCallbackError = 4 };

// Owned by the engine; read only.
struct FWIMCallbackData {
  float progress;            // 0: percent
  int32_t type;              // 4: 3 finished, 4 error, else progress
  int32_t reserved0;         // 8
  int32_t errorCode;         // 12
  bool isErrorResumable;     // 16
  uint8_t reserved1[7];      // 17
  const char* text;          // 24: progress detail XML, or the sub-error code of an error
  const char* moreInfoLink;  // 32
  const char* errorParamXML;  // 40
};

}  // extern "C"

static_assert(sizeof(void*) == 8, "the engine's records are laid out for 64-bit processes");
static_assert(sizeof(FWIMRequest) == 80);
static_assert(offsetof(FWIMRequest, callback) == 0);
static_assert(offsetof(FWIMRequest, dataXml) == 8);
static_assert(offsetof(FWIMRequest, reserved) == 16);
static_assert(offsetof(FWIMRequest, installLocation) == 56);
static_assert(offsetof(FWIMRequest, action) == 64);
static_assert(offsetof(FWIMRequest, installLanguage) == 72);

static_assert(sizeof(float) == 4 && sizeof(bool) == 1);
static_assert(offsetof(FWIMCallbackData, progress) == 0);
static_assert(offsetof(FWIMCallbackData, type) == 4);
static_assert(offsetof(FWIMCallbackData, errorCode) == 12);
static_assert(offsetof(FWIMCallbackData, isErrorResumable) == 16);
static_assert(offsetof(FWIMCallbackData, text) == 24);
static_assert(offsetof(FWIMCallbackData, moreInfoLink) == 32);
static_assert(offsetof(FWIMCallbackData, errorParamXML) == 40);
static_assert(sizeof(FWIMCallbackData) == 48);

// Workflow modes of nbim_startWorkflowWithMode.
enum : int32_t { kFWIMModeNormal = 1, kFWIMModeUpdate = 4, kFWIMModeLaunch = -1 };
