#pragma once
// Places the stand-in TyxLib.dylib where the identity-library profile looks for it (inside the test's
// sandbox), scripts it, and reads its call record and its per-user store.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "signin_integration/TyxUserProfile.h"
#include "support/LogCapture.h"
#include "support/Sandbox.h"

namespace profiletest {

class TyxLibFixture {
 public:
  enum class Location { kPrimary, kFallback };

  explicit TyxLibFixture(const kivo::test::Sandbox& sandbox) : sandbox_(sandbox) {
    ::setenv("KIVO_HOME", sandbox.home().c_str(), 1);
    ::setenv("KIVO_TYXLIB_RECORD", recordPath().c_str(), 1);
    ::unsetenv("KIVO_TYXLIB_SCRIPT");
  }
  ~TyxLibFixture() {
    ::unsetenv("KIVO_TYXLIB_SCRIPT");
    ::unsetenv("KIVO_TYXLIB_RECORD");
    ::unsetenv("KIVO_HOME");
  }

  // Where the profile looks first (kind 35) or next (kind 29).
  static std::string PathAt(Location location) {
    std::string path;
    if (location == Location::kPrimary) {
      KivoUtils::FileUtils::GetDirectoryPath(35, path);
      KivoUtils::FileUtils::AppendPath(path, TyxUserProfile::kPrimaryFolder);
    } else {
      KivoUtils::FileUtils::GetDirectoryPath(29, path);
      KivoUtils::FileUtils::AppendPath(path, TyxUserProfile::kFallbackFolder);
    }
    KivoUtils::FileUtils::AppendPath(path, TyxUserProfile::kLibraryName);
    return path;
  }

  // Copies a built library (or any bytes) to a location; returns its path.
  std::string install(Location location = Location::kPrimary, const std::string& from = KIVO_TYXLIB_LIBRARY,
                      mode_t mode = 0755) {
    const std::string path = PathAt(location);
    MakeFolders(path.substr(0, path.rfind('/')));
    // Written beside and renamed over: a library that is still mapped is never rewritten in place.
    const std::string fresh = path + ".new";
    std::ofstream(fresh, std::ios::binary | std::ios::trunc) << kivo::test::ReadAll(from);
    ::chmod(fresh.c_str(), mode);
    ::rename(fresh.c_str(), path.c_str());
    return path;
  }

  void script(const std::string& json) { ::setenv("KIVO_TYXLIB_SCRIPT", json.c_str(), 1); }
  void clearScript() { ::unsetenv("KIVO_TYXLIB_SCRIPT"); }

  std::string recordPath() const { return sandbox_.base() + "/tyxlib-record.jsonl"; }
  std::vector<std::string> record() const { return kivo::test::ReadLines(recordPath()); }
  size_t calls(const std::string& name) const {
    size_t n = 0;
    for (const auto& line : record()) n += line.find("\"call\":\"" + name + "\"") != std::string::npos;
    return n;
  }
  std::string storePath() const { return sandbox_.home() + "/Library/Application Support/Zubro/TyxLib/TyxStore.json"; }

 private:
  static void MakeFolders(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at)
      if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0755);
  }
  const kivo::test::Sandbox& sandbox_;
};

// A device token shaped as the identity service makes them, for `user`.
inline std::string DeviceTokenFor(const std::string& user) {
  auto encode = [](const std::string& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned value = 0;
    int bits = -6;
    for (unsigned char c : in) {
      value = (value << 8) + c;
      bits += 8;
      while (bits >= 0) {
        out.push_back(k[(value >> bits) & 0x3F]);
        bits -= 6;
      }
    }
    if (bits > -6) out.push_back(k[((value << 8) >> (bits + 8)) & 0x3F]);
    return out;
  };
  return encode("{\"alg\":\"none\"}") + "." + encode("{\"user_id\":\"" + user + "\",\"device_id\":\"d\"}") + ".c2ln";
}

}  // namespace profiletest
