/*
 * Gives tests a recorder for the log of KivoUtils and short helpers to write, read and inspect
 * files. The recorder keeps its lines in one static list that each new LogCapture empties, so just
 * one may live at a time. The helpers report failure through their plain results, such as "" or 0,
 * and throw nothing of their own.
 */
#pragma once
// Helpers for the FileUtils tests: a capture of the utility library's process-wide log and small
// file-system shortcuts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KivoUtils/LogEntry.h"

namespace kivo::test {

struct CapturedLine {
  int32_t level;
  std::string component;
  std::string text;
};

// Routes the KivoUtils log function into a list for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    Lines().clear();
    KivoUtils::SetLogger(reinterpret_cast<void*>(&Capture), nullptr);
  }
  ~LogCapture() { KivoUtils::SetLogger(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Refers to the live list: it grows with further log lines and is emptied by the next
  // LogCapture.
  const std::vector<CapturedLine>& lines() const { return Lines(); }
  // Level and text must match exactly, and lines from components other than FileUtils do not
  // count.
  bool Has(int32_t level, const std::string& text) const {
    for (const auto& l : Lines()) {
      if (l.level == level && l.text == text && l.component == "FileUtils") return true;
    }
    return false;
  }
  std::string Dump() const {
    std::string out;
    for (const auto& l : Lines()) out += std::to_string(l.level) + " " + l.component + ": " + l.text + "\n";
    return out;
  }

 private:
  static std::vector<CapturedLine>& Lines() {
    static std::vector<CapturedLine> lines;
    return lines;
  }
  static int64_t Capture(int32_t level, const char*, const char* component, const char*, const char*,
                         const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buf[4096];
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    Lines().push_back({level, component ? component : "", buf});
    return 0;
  }
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened gives "", just as an empty one does.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline bool Exists(const std::string& path) {
  // A link whose target is missing still counts as existing.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // On failure the structure stays zeroed, so a missing file gives 0. For a link this is the mode
  // of the link itself.
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

inline std::string LinkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no closing zero, so the length has to come from its result.
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

}  // namespace kivo::test
