#include "BootstrapSeams.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "KivoUtils/CryptUtils.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/HTTPConnector.h"
#include "KivoUtils/ProcessUtils.h"
#include "bootstrap/QuitSignalPipe.h"

namespace bootstrap_seams {
namespace {

// A GET through the installer's HTTP client; the answer itself is not needed.
int ConnectorReachability(const std::string& url, const std::string& user, const std::string& password,
                          int32_t timeoutSeconds) {
  KivoUtils::HTTPRequest request;
  request.url = url;
  request.method = "GET";
  request.timeout = timeoutSeconds;
  request.maxResponseBytes = KivoUtils::kMaxSmallAnswerBytes;  // a small answer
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
// output so that it is not lost. The message is one argument, never shell text or markup. An
// interrupt or termination request (also one held since the run started) closes the dialog: the run
// then ends with the alert's failure, as after its answer.
void DefaultAlert(const std::string& header, const std::string& message) {
  const bool display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  std::string zenity;
  if (display && FindInPath("zenity", zenity)) {
    unsigned long error = 0, exitStatus = 0;
    int reserved = 0;
    KivoUtils::ProcessWatch watch;
    const kivo::QuitSignalThread closeOnSignal([&watch](int) { watch.requestSignal(SIGTERM); });
    if (KivoUtils::ProcessUtils::LaunchProcess(
            zenity, {"--error", "--no-markup", "--title=" + header, "--text=" + message}, error, true,
            exitStatus, true, reserved, nullptr, nullptr, &watch)) {
      return;
    }
  }
  std::fprintf(stdout, "%s: %s\n", header.c_str(), message.c_str());
  std::fflush(stdout);
}

DiskImageOps DefaultDiskImages() {
  DiskImageOps ops;
  ops.mountPathForTranslocatedApp = &KivoUtils::FileUtils::GetMountPathForTranslocatedApp;
  ops.dmgPathFromMountPath = &KivoUtils::FileUtils::GetDmgPathFromMountPath;
  ops.selfDmgPath = &KivoUtils::FileUtils::GetSelfDmgPath;
  ops.embeddedDataFromDMG = &KivoUtils::FileUtils::GetEmbeddedDataFromDMG;
  return ops;
}

}  // namespace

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

ViewMediatorRunner& ViewMediatorRun() {
  static ViewMediatorRunner runner;
  return runner;
}

void ResetAll() {
  DiskImages() = DefaultDiskImages();
  Reachability() = &ConnectorReachability;
  CodeSignature() = &ZubroCodeSignature;
  Alert() = &DefaultAlert;
  ViewMediatorRun() = nullptr;
}

}  // namespace bootstrap_seams
