// ZubroPIM.dylib stand-in: the desktop manager's installer library.
//
// Real effects, under the system root (KIVO_SYSTEM_ROOT, default "/"):
// - a start function that succeeds puts "Applications/Utilities/Zubro Nimbrel/ZNB/Nimbrel.app" (an
//   Info.plist and an executable script that appends its arguments to "arguments.log" beside it) and
//   a copy of this library as "Library/Application Support/Zubro/Zubro Desktop Common/Core/
//   ZubroPIM.dylib" in place;
// - the first cleaner removes the Nimbrel folder and the Core folder's library, the second the
//   "Zubro Desktop Common" folder's "QRM" subfolder.
// Which start functions exist is fixed at build time (variants lacking some are built beside the
// full one); the cleaners always exist except in the "nocleaner" variant.
//
// Test script: KIVO_ZUBROPIM_SCRIPT holds a JSON object, or the path of a file that holds one:
//   "progress": [numbers]   progress callbacks sent before the start function returns
//   "callbackError": n      one callback with errorCode n after the progress
//   "returnCode": n         returned by the start function instead of 0 (no files are placed)
// KIVO_ZUBROPIM_RECORD names a file to which every call is appended as one JSON line. The proxy
// password is never recorded, only whether one was given.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "workflow/ZubroPIMRecords.h"
#include "../common/StandInScript.h"
#include "../common/StandInSupport.h"

#define ZPIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

__attribute__((used, section("__info_plist"))) const char kInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.zubro.ZubroPIM</string>"
    "<key>CFBundleVersion</key><string>" ZUBROPIM_VERSION "</string>"
    "</dict></plist>\n";

Json::Value LoadScript() { return standin::LoadScript("KIVO_ZUBROPIM_SCRIPT"); }

using standin::Text;

void Record(const Json::Value& line) { standin::AppendRecord("KIVO_ZUBROPIM_RECORD", line); }

using standin::MakeFolders;
using standin::SystemRoot;

std::string NimbrelFolder() { return SystemRoot() + "/Applications/Utilities/Zubro Nimbrel/ZNB"; }
std::string CommonFolder() { return SystemRoot() + "/Library/Application Support/Zubro/Zubro Desktop Common"; }

// Writes a new regular file, never through a link.
bool WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::fchmod(fd, mode);
  return ::close(fd) == 0 && ok;
}

std::string OwnPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OwnPath), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

bool PlaceFiles() {
  const std::string app = NimbrelFolder() + "/Nimbrel.app";
  const std::string macos = app + "/Contents/MacOS";
  if (!MakeFolders(macos)) return false;
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>com.zubro.Nimbrel</string>"
      "<key>CFBundleVersion</key><string>" ZUBROPIM_VERSION "</string></dict></plist>\n";
  const std::string exe =
      "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"${KIVO_TEST_NIMBREL_ARGUMENTS_LOG:-$(dirname \"$0\")/arguments.log}\"\n"
      "exec sleep \"${NIMBREL_SLEEP:-0}\"\n";
  if (!WriteFile(app + "/Contents/Info.plist", plist, 0644) || !WriteFile(macos + "/Nimbrel", exe, 0755)) {
    return false;
  }
  const std::string core = CommonFolder() + "/Core";
  if (!MakeFolders(core)) return false;
  std::ifstream in(OwnPath(), std::ios::binary);
  const std::string self((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (self.empty()) return false;
  const std::string target = core + "/ZubroPIM.dylib";
  if (OwnPath() == target) return true;
  return WriteFile(target, self, 0755);
}

void RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") RemoveTree(path + "/" + name);
      }
      ::closedir(dir);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

[[maybe_unused]] int32_t RunInstall(const char* call, ZubroPIMRequest* request, const char* data, const char* flags,
                   int64_t* value) {
  Json::Value line;
  line["call"] = call;
  if (request != nullptr) {
    line["mode"] = request->mode;
    line["applicationXml"] = Text(request->applicationXml);
    line["proxyUserName"] = Text(request->proxyUserName);
    line["proxyPasswordGiven"] = request->proxyPassword != nullptr && *request->proxyPassword != '\0';
    line["callback"] = request->callback != nullptr;
  }
  if (data != nullptr) line["data"] = data;
  if (flags != nullptr) line["flags"] = flags;
  line["valueZero"] = value != nullptr && *value == 0;
  Record(line);
  if (request == nullptr || value == nullptr) return 2;

  const Json::Value script = LoadScript();
  ZubroPIMCallbackData record{};
  for (const auto& p : script["progress"]) {
    record.progress = p.asFloat();
    record.errorCode = 0;
    if (request->callback != nullptr) request->callback(&record);
  }
  if (script.isMember("callbackError")) {
    record.errorCode = script["callbackError"].asInt();
    if (request->callback != nullptr) request->callback(&record);
  }
  if (script.isMember("returnCode") && script["returnCode"].asInt() != 0) return script["returnCode"].asInt();
  return PlaceFiles() ? 0 : 3;
}

}  // namespace

#ifndef ZUBROPIM_NO_DATA
ZPIM_EXPORT int32_t pim_startWorkflowWithData(ZubroPIMRequest* request, const char* data, int64_t* value) {
  return RunInstall("pim_startWorkflowWithData", request, data ? data : "", nullptr, value);
}
#endif

#ifndef ZUBROPIM_NO_FLAGS
ZPIM_EXPORT int32_t pim_startWorkflowWithPropertyFlags(ZubroPIMRequest* request, const char* flags,
                                                       int64_t* value) {
  return RunInstall("pim_startWorkflowWithPropertyFlags", request, nullptr, flags ? flags : "", value);
}
#endif

#ifndef ZUBROPIM_NO_PLAIN
ZPIM_EXPORT int32_t pim_startWorkflow(ZubroPIMRequest* request, int64_t* value) {
  return RunInstall("pim_startWorkflow", request, nullptr, nullptr, value);
}
#endif

#ifndef ZUBROPIM_NO_CLEANERS
ZPIM_EXPORT uint32_t pim_uninstallZDCUsingZDCCleanerTool(int32_t* out) {
  Json::Value line;
  line["call"] = "pim_uninstallZDCUsingZDCCleanerTool";
  Record(line);
  RemoveTree(NimbrelFolder());
  ::unlink((CommonFolder() + "/Core/ZubroPIM.dylib").c_str());
  if (out != nullptr) *out = 0;
  return 0;
}

ZPIM_EXPORT uint32_t pim_uninstallQRMUsingQRMCleanerTool(int32_t* out) {
  Json::Value line;
  line["call"] = "pim_uninstallQRMUsingQRMCleanerTool";
  Record(line);
  RemoveTree(CommonFolder() + "/QRM");
  if (out != nullptr) *out = 0;
  return 0;
}
#endif
