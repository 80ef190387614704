#pragma once
// A library loaded at run time (dlopen). One object holds at most one library. The suite's libraries
// keep their historical ".dylib" names; on this platform they are ELF shared objects.
#include <string>

namespace KivoUtils {

class NativeLibrary {
 public:
  NativeLibrary() = default;
  ~NativeLibrary();
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  // Loads with immediate binding. True at once, without loading, when a library is already loaded.
  bool loadLibraryWithPath(const std::string& path);
  // The symbol's address, or null when nothing is loaded or the symbol is missing.
  void* getMethodHandle(const char* symbolName);
  bool isLoaded() const { return handle != nullptr; }
  // False when nothing is loaded or closing fails (the library then stays loaded).
  bool unloadLibrary();

 private:
  void* handle = nullptr;
};

}  // namespace KivoUtils
