#include "KivoUtils/NativeThread.h"

namespace KivoUtils {
namespace {

void FreeRecord(void* record) { delete static_cast<NativeThreadData*>(record); }

void* ThreadEntry(void* record) {
  auto* data = static_cast<NativeThreadData*>(record);
  // The record is freed also when the thread is cancelled inside the function.
  pthread_cleanup_push(FreeRecord, data);
  data->function(data->argument);
  pthread_cleanup_pop(1);
  return nullptr;
}

}  // namespace

NativeThread::NativeThread(bool isDetached) : detached(isDetached) {}

NativeThread::~NativeThread() { handle.reset(); }

bool NativeThread::createNativeThread(NativeThreadFunction function, void* argument,
                                      pthread_t* threadHandle) {
  if (function == nullptr) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  auto* data = new NativeThreadData{function, argument};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, ThreadEntry, data);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete data;
    return false;
  }
  handle = thread;
  if (threadHandle != nullptr) *threadHandle = thread;
  return true;
}

bool NativeThread::waitForFinish(int* error, bool cancel) {
  if (!handle) return false;
  if (cancel && pthread_cancel(*handle) == 0) {
    // Not joined: detach it so that the ending thread does not linger as a zombie.
    if (!detached) pthread_detach(*handle);
    handle.reset();
    return true;
  }
  int rc = pthread_join(*handle, nullptr);
  if (error != nullptr) *error = rc;
  if (rc != 0) return false;
  handle.reset();
  return true;
}

}  // namespace KivoUtils
