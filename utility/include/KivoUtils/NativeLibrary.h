#pragma once
// A library loaded at run time (dlopen). One object holds at most one library. The suite's libraries
// keep their historical ".dylib" names; on this platform they are ELF shared objects.
//
// Only a trusted file is loaded (platform/TrustedFile.h: a regular file that, with every folder above
// it, nobody but root - or this process's own user, or the owner the caller names - can have placed
// or changed), and what is loaded is the descriptor that was checked. The descriptor stays open while
// the library is loaded, so a library that reads its own file reads the same file.
#include <string>

#include "platform/TrustedFile.h"

namespace KivoUtils {

class NativeLibrary {
 public:
  NativeLibrary() = default;
  ~NativeLibrary();
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  // Loads with immediate binding. True at once, without loading, when a library is already loaded.
  // A refused or unloadable file gives false and a log line with the reason.
  bool loadLibraryWithPath(const std::string& path);
  bool loadLibraryWithPath(const std::string& path, const kivo::platform::TrustOptions& trust);
  // The symbol's address, or null when nothing is loaded or the symbol is missing.
  void* getMethodHandle(const char* symbolName);
  bool isLoaded() const { return handle != nullptr; }
  // False when nothing is loaded or closing fails (the library then stays loaded).
  bool unloadLibrary();
  // Why the last load failed (the trust check's reason or the loader's error); empty after a load.
  const std::string& lastError() const { return error; }

 private:
  void* handle = nullptr;
  int fd = -1;  // the checked file, while it is loaded
  std::string error;
};

}  // namespace KivoUtils
