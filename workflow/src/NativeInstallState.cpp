// Native install state: candidate bundles from the application registry, matched by identifier and
// version prefix.
#include "workflow/NativeInstallState.h"

#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/ApplicationRegistry.h"

namespace {

// Copies the text cut to the buffer's size less one.
void CopyOut(const std::string& text, char (&out)[kNativeProductPathSize]) {
  const size_t n = std::min(text.size(), sizeof out - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The applications that open files with the extension: asked about an empty probe file
// "test.<extension>" in a new private folder, both removed afterwards. An extension must stay one
// part of a file name, so one holding '/' finds nothing.
std::vector<std::string> CandidatesForExtension(const std::string& extension) {
  std::vector<std::string> candidates;
  if (extension.find('/') != std::string::npos) return candidates;
  char folder[] = "/tmp/.tempdirXXXXXXXX";
  if (::mkdtemp(folder) == nullptr) return candidates;
  const std::string probe = std::string(folder) + "/test." + extension;
  const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    candidates = kivo::platform::GetApplicationRegistry().applicationsForFile(probe);
    ::unlink(probe.c_str());
  }
  ::rmdir(folder);
  return candidates;
}

bool LiesInTrash(const std::string& path) {
  return path.find("/.Trash/") != std::string::npos || path.find("/.Trashes/") != std::string::npos;
}

std::string Entry(const std::map<std::string, std::string>& entries, const char* key) {
  auto it = entries.find(key);
  return it == entries.end() ? std::string() : it->second;
}

}  // namespace

extern "C" int32_t nrGetNative_InstallState(NativeProductInfo* info) {
  if (info == nullptr || info->bundleIdentifier == nullptr || info->version == nullptr) return 1;
  info->installed = 0;
  info->installLocation[0] = '\0';
  info->bundlePath[0] = '\0';
  try {
    kivo::platform::ApplicationRegistry& registry = kivo::platform::GetApplicationRegistry();
    std::vector<std::string> candidates;
    if (info->documentExtension != nullptr && info->documentExtension[0] != '\0') {
      candidates = CandidatesForExtension(info->documentExtension);
    } else {
      std::string path = registry.pathForBundleIdentifier(info->bundleIdentifier);
      if (!path.empty()) candidates.push_back(path);
    }

    std::vector<std::map<std::string, std::string>> bundles;
    for (const std::string& candidate : candidates) {
      std::map<std::string, std::string> entries;
      if (!registry.infoDictionary(candidate, entries)) continue;
      entries["ApplicationBundlePath"] = candidate;
      bundles.push_back(std::move(entries));
    }

    const std::string wanted = info->version;
    for (const auto& entries : bundles) {
      if (Entry(entries, "CFBundleIdentifier") != info->bundleIdentifier) continue;
      std::string version = Entry(entries, "CFBundleVersion");
      if (version.empty()) version = Entry(entries, "CFBundleShortVersionString");
      if (version.substr(0, wanted.size()) != wanted) continue;
      info->installed = 1;
      const std::string path = Entry(entries, "ApplicationBundlePath");
      if (LiesInTrash(path)) {
        info->installed = 0;
        continue;
      }
      std::string copy = path;
      CopyOut(path, info->bundlePath);
      CopyOut(::dirname(copy.data()), info->installLocation);
      break;
    }
  } catch (...) {
    // Out of memory while collecting: nothing found.
    info->installed = 0;
    info->installLocation[0] = '\0';
    info->bundlePath[0] = '\0';
  }
  return 0;
}
