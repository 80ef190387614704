#pragma once
// The install engine library loaded as the helper loads it, with its entry points.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "workflow/FWIMRecords.h"

namespace e2e {

struct InstallEngineLibrary {
  int32_t (*start)(FWIMRequest*, int32_t) = nullptr;
  int32_t (*action)(FWIMRequest*) = nullptr;
  int32_t (*end)() = nullptr;
  void (*information)(FWIMRequest*, char**) = nullptr;

  // Loads it (never closed: the engine stays loaded, as in the helper); a failure fails the test.
  void load() {
    void* library = ::dlopen(KIVO_FWIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    start = reinterpret_cast<int32_t (*)(FWIMRequest*, int32_t)>(::dlsym(library, "nbim_startWorkflowWithMode"));
    action = reinterpret_cast<int32_t (*)(FWIMRequest*)>(::dlsym(library, "nbim_UserAction"));
    end = reinterpret_cast<int32_t (*)()>(::dlsym(library, "nbim_endWorkflow"));
    information = reinterpret_cast<void (*)(FWIMRequest*, char**)>(::dlsym(library, "nbim_GetInformation"));
    ASSERT_TRUE(start && action && end && information);
  }
};

// What the engine reported through its callback (OnEngineCallback), for the process's tests.
struct EngineCallbacks {
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  std::vector<int32_t> errors;
  std::vector<std::string> errorParams;  // each error's parameters (errorParamXML; empty for none)
  float progress = 0;
};
inline EngineCallbacks gEngineCallbacks;

inline int32_t OnEngineCallback(FWIMCallbackData* data) {
  std::lock_guard<std::mutex> lock(gEngineCallbacks.mutex);
  if (data->type == kFWIMCallbackFinished) gEngineCallbacks.finished = true;
  else if (data->type == kFWIMCallbackError) {
    gEngineCallbacks.errors.push_back(data->errorCode);
    gEngineCallbacks.errorParams.push_back(data->errorParamXML != nullptr ? data->errorParamXML : "");
  }
  else gEngineCallbacks.progress = data->progress;
  gEngineCallbacks.changed.notify_all();
  return 0;
}

// Runs one action of the loaded engine to its "finished", as the helper does (start, action, end);
// the error codes it reported.
inline std::vector<int32_t> RunEngineAction(const InstallEngineLibrary& engine, const char* action,
                                            const std::string& xml, const char* location) {
  {
    std::lock_guard<std::mutex> lock(gEngineCallbacks.mutex);
    gEngineCallbacks.finished = false;
    gEngineCallbacks.errors.clear();
    gEngineCallbacks.errorParams.clear();
  }
  FWIMRequest request{};
  request.callback = OnEngineCallback;
  EXPECT_EQ(engine.start(&request, kFWIMModeNormal), 0);
  request.dataXml = xml.c_str();
  request.action = action;
  request.installLocation = location;
  EXPECT_EQ(engine.action(&request), 0);
  std::unique_lock<std::mutex> lock(gEngineCallbacks.mutex);
  EXPECT_TRUE(gEngineCallbacks.changed.wait_for(lock, std::chrono::seconds(60), [] { return gEngineCallbacks.finished; }));
  lock.unlock();
  EXPECT_EQ(engine.end(), 0);
  std::lock_guard<std::mutex> again(gEngineCallbacks.mutex);
  return gEngineCallbacks.errors;
}

}  // namespace e2e
