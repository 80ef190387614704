#include "KivoUtils/NativeLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include "KivoUtils/LogEntry.h"

namespace KivoUtils {
namespace {

// The loader knows a library by the name it was opened with, "/proc/self/fd/N", and would hand the
// library out again for that name. So the descriptor is closed only once the library is gone; while
// another handle keeps it loaded the descriptor stays open, and its number is never reused.
void Release(int fd) {
  if (fd < 0) return;
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  if (void* still = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    return;
  }
  ::close(fd);
}

}  // namespace

NativeLibrary::~NativeLibrary() {
  if (handle != nullptr) dlclose(handle);
  handle = nullptr;
  Release(fd);
}

bool NativeLibrary::loadLibraryWithPath(const std::string& path) {
  return loadLibraryWithPath(path, kivo::platform::TrustOptions{});
}

bool NativeLibrary::loadLibraryWithPath(const std::string& path, const kivo::platform::TrustOptions& trust) {
  if (handle != nullptr) return true;
  kivo::platform::TrustedFile file = kivo::platform::OpenTrustedFile(path, trust);
  if (!file.ok()) {
    error = file.reason();
    LogMessage(nullptr, "NativeLibrary", kivo::LOG_WARN, "Refused to load the library at path: %s. Reason: %s",
               path.c_str(), error.c_str());
    return false;
  }
  handle = dlopen(file.descriptorPath().c_str(), RTLD_NOW);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : "";
    LogMessage(nullptr, "NativeLibrary", kivo::LOG_WARN, "Unable to load library at path: %s. Error: %s",
               path.c_str(), error.c_str());
    return false;
  }
  error.clear();
  fd = file.release();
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
  Release(fd);
  fd = -1;
  return true;
}

}  // namespace KivoUtils
