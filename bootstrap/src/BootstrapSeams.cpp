#include "BootstrapSeams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "KivoUtils/CryptUtils.h"
#include "KivoUtils/HTTPConnector.h"
#include "KivoUtils/LogEntry.h"
#include "KivoUtils/ProcessUtils.h"

namespace bootstrap_seams {
namespace {

// A GET through the installer's HTTP client; the answer itself is not needed.
int ConnectorReachability(const std::string& url, const std::string& user, const std::string& password,
                          int32_t timeoutSeconds) {
  KivoUtils::HTTPRequest request;
  request.url = url;
  request.method = "GET";
  request.timeout = timeoutSeconds;
  KivoUtils::HTTPConnector connector;
  if (!user.empty()) connector.setProxyCredentials(user, password);
  std::map<std::string, std::string> headers;
  std::string body;
  return connector.sendHTTPRequest(request, &headers, body);
}

bool ZubroCodeSignature(const std::string& path) {
  std::string chain;
  return KivoUtils::CryptUtils::GetFileDSCANameChain(path, chain) == 0 &&
         KivoUtils::CryptUtils::VerifyZubroChainCertificate(chain);
}

bool FindInPath(const char* program, std::string& found) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string dirs(path);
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
    unsigned long error = 0, exitStatus = 0;
    int reserved = 0;
    if (KivoUtils::ProcessUtils::LaunchProcess(
            zenity, {"--error", "--no-markup", "--title=" + header, "--text=" + message}, error, true,
            exitStatus, true, reserved)) {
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
  KivoUtils::LogMessage(nullptr, "FileUtils", kivo::LOG_INFO, "Mounted DMG path : %s", dmgPath.c_str());
  const int fd = open(dmgPath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    KivoUtils::LogMessage(nullptr, "FileUtils", kivo::LOG_ERROR, "Unable to read DMG file from path: %s", dmgPath.c_str());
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
  static ReachabilityProbe probe = &ConnectorReachability;
  return probe;
}

CodeSignatureCheck& CodeSignature() {
  static CodeSignatureCheck check = &ZubroCodeSignature;
  return check;
}

AlertPresenter& Alert() {
  static AlertPresenter presenter = &DefaultAlert;
  return presenter;
}

void ResetAll() {
  DiskImages() = DefaultDiskImages();
  Reachability() = &ConnectorReachability;
  CodeSignature() = &ZubroCodeSignature;
  Alert() = &DefaultAlert;
}

}  // namespace bootstrap_seams
