#include "KivoUtils/NativeLibrary.h"

#include <dlfcn.h>

#include "KivoUtils/LogEntry.h"

namespace KivoUtils {

NativeLibrary::~NativeLibrary() {
  if (handle != nullptr) dlclose(handle);
  handle = nullptr;
}

bool NativeLibrary::loadLibraryWithPath(const std::string& path) {
  if (handle != nullptr) return true;
  handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    const char* why = dlerror();
    LogMessage(nullptr, "NativeLibrary", kivo::LOG_WARN, "Unable to load library at path: %s. Error: %s",
               path.c_str(), why != nullptr ? why : "");
    return false;
  }
  return true;
}

void* NativeLibrary::getMethodHandle(const char* symbolName) {
  if (handle == nullptr || symbolName == nullptr) return nullptr;
  return dlsym(handle, symbolName);
}

bool NativeLibrary::unloadLibrary() {
  if (handle == nullptr) return false;
  if (dlclose(handle) != 0) return false;
  handle = nullptr;
  return true;
}

}  // namespace KivoUtils
