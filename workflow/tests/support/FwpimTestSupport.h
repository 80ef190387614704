#pragma once
// Helpers for tests of the query library binding and the installed-products query: the stand-in
// library in a folder of the process's own, the system root as the library reads it, products
// recorded in fwpim.db, and the utility library's log lines.
#include <ftw.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "KivoUtils/LogEntry.h"
#include "support/PIMTestSupport.h"

namespace fwpimtest {

// Copies a library file into a new folder (as "FWPIM.dylib") and returns the folder.
inline std::string FolderWithLibrary(const std::string& library, const std::string& folder) {
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at == folder.size() || folder[at] == '/') ::mkdir(folder.substr(0, at).c_str(), 0755);
  }
  std::ifstream in(library, std::ios::binary);
  std::ofstream out(folder + "/FWPIM.dylib", std::ios::binary);
  out << in.rdbuf();
  if (!out) throw std::runtime_error("cannot copy " + library);
  return folder;
}

// A folder holding the stand-in library for the whole test process, removed at its end. Every test
// that reaches the process-wide binding asks for it first, so the binding is made on it.
inline const std::string& SharedLibraryFolder() {
  struct Holder {
    std::string folder;
    Holder() {
      char tmpl[] = "/tmp/kivo-fwpim-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
      folder = FolderWithLibrary(KIVO_FWPIM_LIBRARY, tmpl);
    }
    ~Holder() {
      nftw(folder.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
           8, FTW_DEPTH | FTW_PHYS);
    }
  };
  static Holder holder;
  return holder.folder;
}

// The system root as the stand-in library reads it, and its scripted error, for a test's lifetime.
class LibraryEnvironment {
 public:
  explicit LibraryEnvironment(const std::string& root) { ::setenv("KIVO_SYSTEM_ROOT", root.c_str(), 1); }
  ~LibraryEnvironment() {
    ::unsetenv("KIVO_SYSTEM_ROOT");
    ::unsetenv("KIVO_FWPIM_ERROR");
  }
  void scriptError(int code) { ::setenv("KIVO_FWPIM_ERROR", std::to_string(code).c_str(), 1); }
};

// Records a product in the sandbox's fwpim.db (made with the current schema when missing).
inline void RecordProduct(const std::string& sap, const std::string& version, const std::string& family,
                          int status, const std::string& installDir,
                          const std::vector<std::pair<std::string, std::string>>& meta = {}) {
  const std::string path = pimtest::DatabasePath();
  if (!pimtest::Exists(path)) pimtest::CreateCurrentSchema(path);
  pimtest::RawDb db(path);
  auto q = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  db.exec("INSERT INTO product_installation_info VALUES (" + q(sap) + ", " + q(version) + ", " +
          q(family) + ", " + std::to_string(status) + ")");
  auto addMeta = [&](const std::string& key, const std::string& value) {
    db.exec("INSERT INTO product_installation_meta_info VALUES (" + q(sap) + ", " + q(version) + ", " +
            q(family) + ", " + q(key) + ", " + q(value) + ")");
  };
  if (!installDir.empty()) addMeta("InstallDir", installDir);
  for (const auto& [key, value] : meta) addMeta(key, value);
}

// The utility library's log lines, as "<level> <component> <message>", for a test's lifetime.
class LogLines {
 public:
  LogLines() {
    Lines().clear();
    KivoUtils::SetLogger(reinterpret_cast<void*>(&Record), nullptr);
  }
  ~LogLines() { KivoUtils::SetLogger(nullptr, nullptr); }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }
  bool contains(const std::string& line) const {
    for (const std::string& l : all()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static int64_t Record(int32_t level, const char*, const char* component, const char*, const char*,
                        const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[4096];
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back(std::to_string(level) + " " + component + " " + text);
    return 0;
  }
};

}  // namespace fwpimtest
