#include "BootstrapSeams.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "KivoUtils/CryptUtils.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/HTTPConnector.h"
#include "KivoUtils/ProcessUtils.h"
#include "bootstrap/QuitSignalPipe.h"
#include "platform/UserFolders.h"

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

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// A desktop dialog where there is a display and the dialog program (AlertProgram(), an absolute
// path: never a program looked up through PATH) can be started, else the message on standard output
// so that it is not lost. The message is one argument, never shell text or markup.
//
// The dialog on a display is the person's at the screen. A process of root's working for the
// console user starts it as that user, as it starts the browser and the folder panel: in a session
// of its own without a controlling terminal, with the user's ids, home folder and environment (root's
// session and credentials left out), and the window tool that brings it to the front the same way
// (ProcessUtils::LaunchProcessDeElevated). Root working for another user never runs a program of the
// desktop with its own rights on that user's display, whose owner decides what such a program loads.
// Root working for a user it cannot name (kivo::platform::RootForAnUnknownUser) shows no dialog.
// An interrupt or termination request (also one held since the run started) closes the dialog: the
// run then ends with the alert's failure, as after its answer.
void DefaultAlert(const std::string& header, const std::string& message) {
  const std::string program = AlertProgram();
  if ((Set("DISPLAY") || Set("WAYLAND_DISPLAY")) && !program.empty() && program.front() == '/' &&
      !kivo::platform::RootForAnUnknownUser()) {
    const std::vector<std::string> args{"--error", "--no-markup", "--title=" + header, "--text=" + message};
    unsigned long error = 0, exitStatus = 0;
    int reserved = 0;
    KivoUtils::ProcessWatch watch;
    const kivo::QuitSignalThread closeOnSignal([&watch](int) { watch.requestSignal(SIGTERM); });
    const bool shown =
        kivo::platform::ConsoleUserServedByRoot()
            ? KivoUtils::ProcessUtils::LaunchProcessDeElevated(program, args, error, true, exitStatus, true,
                                                               nullptr, nullptr, &watch)
            : KivoUtils::ProcessUtils::LaunchProcess(program, args, error, true, exitStatus, true, reserved,
                                                     nullptr, nullptr, &watch);
    if (shown) return;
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

std::string& AlertProgram() {
  static std::string program = kAlertProgram;
  return program;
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
  AlertProgram() = kAlertProgram;
  ViewMediatorRun() = nullptr;
}

}  // namespace bootstrap_seams
