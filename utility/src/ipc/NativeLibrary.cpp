#include "KivoUtils/NativeLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "KivoUtils/LogEntry.h"

namespace KivoUtils {
namespace {

// Whether the loader still holds the library that the descriptor was loaded from.
bool StillLoaded(int fd) {
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  void* still = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (still == nullptr) return false;
  dlclose(still);
  return true;
}

// Descriptors kept open after their object let go of its library, because another object (or
// anyone else) still had it loaded.
std::mutex gKeptMutex;
std::vector<int>& Kept() {
  static std::vector<int>* kept = new std::vector<int>;  // used up to the process's end
  return *kept;
}

// The loader knows a library by the name it was opened with, "/proc/self/fd/N", and would hand the
// library out again for that name. So a descriptor is closed only once its library is gone; while
// another handle keeps it loaded the descriptor stays open, and its number is never reused. Every
// release looks again at the descriptors kept so far: once their library is gone they are closed, so
// the last object to let go of a library closes the descriptors of the others as well.
void Release(int fd) {
  std::lock_guard<std::mutex> lock(gKeptMutex);
  std::vector<int>& kept = Kept();
  if (fd >= 0) {
    if (StillLoaded(fd))
      kept.push_back(fd);
    else
      ::close(fd);
  }
  kept.erase(std::remove_if(kept.begin(), kept.end(),
                            [fd](int k) {
                              if (k == fd || StillLoaded(k)) return false;
                              ::close(k);
                              return true;
                            }),
             kept.end());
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
