#include "BootstrapSeams.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BootstrapLog.h"

extern char** environ;

namespace bootstrap_seams {
namespace {

constexpr const char* kComponent = "FWBSUtils";

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// A plain GET with libcurl, TLS verification on, proxies from the environment.
int CurlReachability(const std::string& url, const std::string& user, const std::string& password,
                     int32_t timeoutSeconds) {
  if (url.empty()) return 4;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 5;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
  if (!user.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
  }
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  switch (code) {
    case CURLE_OK:
      if (status == 407) return 190;
      return status >= 400 ? static_cast<int>(status) : 0;
    case CURLE_OPERATION_TIMEDOUT: return 2;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return 4;
    case CURLE_COULDNT_CONNECT: return 65;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return 66;
    case CURLE_PEER_FAILED_VERIFICATION: return 97;
    default: return 70;
  }
}

bool NoSignatureCheck(const std::string& path) {
  BSLog(kivo::LOG_WARN, kComponent, "No code-signature check available for %s", path.c_str());
  return false;
}

bool FindInPath(const char* program, std::string& found) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs(path);
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) {
      found = candidate;
      return true;
    }
    start = end + 1;
  }
  return false;
}

// A desktop dialog where there is a display and a dialog program, else the message on standard
// output so that it is not lost. The message is one argument, never shell text or markup.
void DefaultAlert(const std::string& header, const std::string& message) {
  const bool display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  std::string zenity;
  if (display && FindInPath("zenity", zenity)) {
    const std::string title = "--title=" + header;
    const std::string text = "--text=" + message;
    std::vector<char*> argv = {const_cast<char*>(zenity.c_str()), const_cast<char*>("--error"),
                               const_cast<char*>("--no-markup"), const_cast<char*>(title.c_str()),
                               const_cast<char*>(text.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, zenity.c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
  }
  std::fprintf(stdout, "%s: %s\n", header.c_str(), message.c_str());
  std::fflush(stdout);
}

DiskImageOps DefaultDiskImages() {
  DiskImageOps ops;
  // There is no translocation on this platform.
  ops.mountPathForTranslocatedApp = [](const std::string&, std::string&) { return false; };
  ops.dmgPathFromMountPath = [](const std::string&, std::string&) { return false; };
  ops.selfDmgPath = [](const std::string&, std::string& dmg, std::string&) {
    dmg.clear();
    return false;
  };
  ops.embeddedDataFromDMG = &ReadEmbeddedDataFromDMG;
  return ops;
}

uint64_t BigEndian64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

bool ReadEmbeddedDataFromDMG(const std::string& dmgPath, std::string& data) {
  BSLog(kivo::LOG_INFO, "FileUtils", "Mounted DMG path : %s", dmgPath.c_str());
  const int fd = open(dmgPath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    BSLog(kivo::LOG_ERROR, "FileUtils", "Unable to read DMG file from path: %s", dmgPath.c_str());
    return false;
  }
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  bool ok = false;
  unsigned char trailer[512];
  if (fileSize >= sizeof trailer &&
      pread(fd, trailer, sizeof trailer, static_cast<off_t>(fileSize - sizeof trailer)) ==
          static_cast<ssize_t>(sizeof trailer)) {
    const uint64_t offset = BigEndian64(trailer + 216);
    const uint64_t length = BigEndian64(trailer + 224);
    if (offset <= fileSize && length <= fileSize - offset && length <= kMaxEmbeddedDataBytes) {
      std::string bytes(static_cast<size_t>(length), '\0');
      ok = length == 0 || pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                              static_cast<ssize_t>(bytes.size());
      if (ok) data.assign(bytes.c_str());  // text up to the first NUL
    }
  }
  close(fd);
  return ok;
}

DiskImageOps& DiskImages() {
  static DiskImageOps ops = DefaultDiskImages();
  return ops;
}

ReachabilityProbe& Reachability() {
  static ReachabilityProbe probe = &CurlReachability;
  return probe;
}

CodeSignatureCheck& CodeSignature() {
  static CodeSignatureCheck check = &NoSignatureCheck;
  return check;
}

AlertPresenter& Alert() {
  static AlertPresenter presenter = &DefaultAlert;
  return presenter;
}

void ResetAll() {
  DiskImages() = DefaultDiskImages();
  Reachability() = &CurlReachability;
  CodeSignature() = &NoSignatureCheck;
  Alert() = &DefaultAlert;
}

}  // namespace bootstrap_seams
