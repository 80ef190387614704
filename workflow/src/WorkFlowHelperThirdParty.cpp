// The helper's other-vendors workers: an installer of another maker run with the helper's rights (as
// root only when it is a trusted file) and judged by its exit code, and the installed product
// launched as the console user.
#include <unistd.h>

#include <string>
#include <vector>

#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWProperty.h"
#include "bootstrap/FWUtils.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"
#include "platform/ConsoleUser.h"
#include "workflow/WorkFlowHelper.h"

using KivoUtils::ProcessUtils;
using KivoUtils::StringUtils;

namespace {

constexpr const char* kComponent = "WorkFlowHelper";
constexpr int32_t kLogLevelError = 50;
constexpr const char* kSeparator = "#@#";

template <typename... Args>
void Log(int32_t level, const char* format, Args... args) {
  gLogSinkFnPtr(level, gLogSubDomain, kComponent, "", "", format, args...);
}

std::string Value(KivoUtils::XMLParser1& parser, const char* key) {
  std::string value;
  if (!parser.stringValueForXQuery(std::string("/messageData/") + key, value)) value.clear();
  return value;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> fields;
  StringUtils::SplitStrings(fields, text, kSeparator);
  return fields;
}

// The launcher's code as the answer carries it: 1 empty path, 2 no such file, 3 the start failed
// (whatever the launcher's own reason, a refused program among them), 0 when nothing was said (no
// console user).
int32_t AnswerCode(unsigned long launcherCode) {
  switch (launcherCode) {
    case 0: return 0;
    case ProcessUtils::kLaunchEmptyPath: return 1;
    case ProcessUtils::kLaunchNoSuchPath: return 2;
    default: return 3;
  }
}

// Starts the other vendor's installer and waits for it. It runs with this process's rights: as root
// it starts only when it is a trusted file (root's, or the console user's own copy), and what runs is
// the file that was checked, so that nobody can put another program in its place meanwhile. A
// refused program counts as one that did not start.
bool LaunchOtherVendorInstaller(const std::string& path, const std::vector<std::string>& arguments,
                                unsigned long& launcherCode, unsigned long& exitCode, int& reserved,
                                bool& endedBySignal, KivoUtils::ProcessWatch& watch) {
  if (::geteuid() != 0) {
    return ProcessUtils::LaunchProcess(path, arguments, launcherCode, true, exitCode, false, reserved, nullptr,
                                       &endedBySignal, &watch);
  }
  kivo::platform::TrustOptions trust;
  if (auto console = kivo::platform::GetConsoleUser(); console && console->uid != 0) trust.alsoOwner = console->uid;
  return ProcessUtils::LaunchTrustedProcess(path, arguments, launcherCode, true, exitCode, nullptr, trust,
                                            &endedBySignal, &watch);
}

}  // namespace

bool WorkFlowHelper::isThirdPartyInstallSuccess(unsigned long exitCode, bool endedBySignal,
                                                const std::vector<std::string>& successExitCodes) {
  // A program that a signal ended did not finish: the number it is reported with is not an exit code.
  if (endedBySignal) return false;
  if (successExitCodes.empty()) return true;
  // A process reports the low eight bits of the code it exits with: a listed 3010 is what a program
  // that calls exit(3010) ends with here (194).
  for (const std::string& entry : successExitCodes) {
    const uint64_t code = static_cast<uint64_t>(StringUtils::NativeStringToLong(entry));
    if ((code & 0xFF) == exitCode) return true;
  }
  return false;
}

void WorkFlowHelper::installThirdPartyProductThread(const std::string& data) {
  setOtherVendorStopped(false);
  KivoUtils::XMLParser1 parser;
  if (data.empty() || !parser.initWithXMLString(data)) {
    failThirdParty("thirdPartyInstallError", 1);
    return;
  }
  const std::string path = Value(parser, "path");
  std::vector<std::string> arguments = Split(Value(parser, "arguments"));
  const std::vector<std::string> successExitCodes = Split(Value(parser, "successExitCodes"));
  std::string installLocation = Value(parser, "installLocation");

  FWProperty tokens;
  tokens.setCaseInsensitive(true);
  tokens.set("installLanguage", Value(parser, "installLanguage"));
  if (installLocation.empty()) {
    const std::string platform = Value(parser, "platform");
    FW::initializeFolderTokens(tokens, platform.find("64") == std::string::npos);
    std::string folder = Value(parser, "defaultInstallDir");
    if (folder.empty()) folder = "[ZubroProgramFiles]";
    tokens.expandTokens(folder);  // a failed expansion still gives the folder
    installLocation = folder;
  }
  tokens.set("installDir", installLocation);
  for (std::string& argument : arguments) tokens.expandTokens(argument);

  unsigned long launcherCode = 0, exitCode = 0;
  bool endedBySignal = false;
  int reserved = 0;
  OtherVendorRun run;
  run.install = true;
  if (!beginOtherVendorRun(run)) return;  // the run has ended: nothing starts, nobody waits
  const bool launched = LaunchOtherVendorInstaller(path, arguments, launcherCode, exitCode, reserved, endedBySignal,
                                                  run.watch);
  if (endOtherVendorRun(run) && launched) {
    // Stopped by the end of the run: no answer of its own.
    setOtherVendorStopped(true);
    Log(kivo::LOG_WARN, "Third party installer %s was stopped at the end of the run", path.c_str());
    return;
  }
  if (!launched) {
    Log(kLogLevelError, "Failed to execute third party installer %s with return code %lu", path.c_str(),
        launcherCode);
    failThirdParty("thirdPartyInstallError", AnswerCode(launcherCode));
    return;
  }
  if (!isThirdPartyInstallSuccess(exitCode, endedBySignal, successExitCodes)) {
    Log(kLogLevelError, "Third party installer %s failed with exit code %lu", path.c_str(), exitCode);
    failThirdParty("thirdPartyInstallError", static_cast<int32_t>(exitCode));
    return;
  }
  postMessage(MessageGateway::kTargetPeer, "thirdPartyInstallComplete", "");
}

void WorkFlowHelper::launchThirdPartyProductThread(const std::string& data) {
  setOtherVendorStopped(false);
  KivoUtils::XMLParser1 parser;
  if (data.empty() || !parser.initWithXMLString(data)) {
    failThirdParty("thirdPartyLaunchError", 1);
    return;
  }
  const std::string path = Value(parser, "path");
  const std::vector<std::string> arguments = Split(Value(parser, "arguments"));  // tokens stay as they are
  unsigned long launcherCode = 0, exitCode = 0;
  OtherVendorRun run;
  if (!beginOtherVendorRun(run)) return;  // the run has ended: nothing starts, nobody waits
  // The product runs with every id of the console user, so that it cannot take the helper's rights back.
  const bool launched = ProcessUtils::LaunchProcessDeElevated(path, arguments, launcherCode, true, exitCode, false,
                                                              nullptr, nullptr, &run.watch);
  // The run ended: the product runs on and nobody waits for its end. One that did not start is
  // answered as always.
  if (endOtherVendorRun(run) && launched) return;
  if (!launched) {
    Log(kLogLevelError, "Failed to launch third party product %s with return code %lu", path.c_str(),
        launcherCode);
    failThirdParty("thirdPartyLaunchError", AnswerCode(launcherCode));
    return;
  }
  postMessage(MessageGateway::kTargetPeer, "thirdPartyLaunchComplete", "");
}

void WorkFlowHelper::setOtherVendorStopped(bool stopped) {
  std::lock_guard<std::mutex> lock(stateMutex);
  otherVendorStopped = stopped;
}

bool WorkFlowHelper::isOtherVendorStopped() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return otherVendorStopped;
}

void WorkFlowHelper::failThirdParty(const std::string& answerName, int32_t code) {
  setOtherVendorStopped(true);
  std::string data;
  FWBSUtils::createErrorMessageData(data, code, false, "", "");
  postMessage(MessageGateway::kTargetPeer, answerName, data);
}
