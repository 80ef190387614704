#pragma once
// Shared pieces of the gateway and helper-tool tests: the programs built beside the tests, the
// installer log of a test context, scripted stand-ins (helper tool, elevation command) and waiting.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/LogEntry.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/HelperToolCommunicator.h"
#include "bootstrap/LogSink.h"
#include "kivo/LogTarget.h"
#include "kivo/Logger.h"
#include "kivo/LoggingCore.h"
#include "platform/Elevation.h"
#include "support/Sandbox.h"

extern char** environ;

namespace kivo::test {

inline std::string BuildDir() {
  const char* env = std::getenv("KIVO_BINARY_DIR");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(KIVO_BINARY_DIR);
}
// The tool that trusts the tests' signing key, and the stand-in installer signed with it.
inline std::string TestHelperTool() { return BuildDir() + "/tools/kivo_helper_tool/kivo_helper_tool_test"; }
inline std::string SignedPeerBundle() {
  return BuildDir() + "/tools/kivo_helper_tool/gateway_test_peer/GatewayTestPeer.app";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Polls until `done` holds or the limit passes (only a failing test waits that long).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Kills every installer process ("Install") whose environment holds `entry` ("NAME=value") exactly:
// the peers a test started, found even when the test failed before it learnt their ids (a peer left
// running would keep the test runner waiting on the output it shares). Other processes of the test,
// such as the keeper that removes a private copy once its installer ended, are left to finish.
inline void KillInstallersWithEnvironment(const std::string& entry) {
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid <= 1 || pid == ::getpid()) continue;
    std::error_code linkError;
    const std::string exe = std::filesystem::read_symlink(process.path() / "exe", linkError).string();
    if (linkError || std::filesystem::path(exe).filename() != "Install") continue;
    std::ifstream in(process.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(in, variable, '\0')) {
      if (variable == entry) {
        ::kill(pid, SIGKILL);
        break;
      }
    }
  }
}

// Signs `bundle` again, with the build's own key (the key the installer's own signature check and the
// installed helper tool trust) as the maker. 0 on success.
inline int SignWithBuildKey(const std::string& bundle) {
  const char* tool = std::getenv("KIVO_CODESIGN_TOOL");
  if (tool == nullptr || *tool == '\0') return -1;
  std::vector<std::string> args = {tool, "--sign", "--key=" + BuildDir() + "/codesign/signing_private_key.b64",
                                   "--identifier=com.zubro.GatewayTestPeer",
                                   "--authority=Zubro Systems Incorporated", bundle};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, tool, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A copy of the signed stand-in installer bundle at `bundle` (its signature stays valid).
inline void CopySignedBundle(const std::string& bundle) {
  std::filesystem::create_directories(std::filesystem::path(bundle).parent_path());
  std::filesystem::copy(SignedPeerBundle(), bundle, std::filesystem::copy_options::recursive);
}

// A sandbox whose installer log (level trace) is written through the process's log sink, with the
// helper tool and elevation settings restored afterwards.
class GatewayFixture {
 public:
  GatewayFixture() {
    const std::string folder = sandbox.base() + "/logs";
    ::mkdir(folder.c_str(), 0700);
    const std::string id = "Bootstrapper_Logs-" + std::to_string(getpid());
    target = std::make_unique<kivo::LogTargetDefault>(id.c_str());
    target->setLogFile("FWInstaller.log", folder.c_str());
    target->setLogLevel(kivo::LOG_TRACE);
    kivo::LoggingCore::getInstance()->registerTarget(target.get());
    logger = std::make_unique<kivo::Logger>(id.c_str(), "", "Bootstrapper", "Set-up", "ApplicationContext");
    context.logTarget = target.get();
    context.logger = logger.get();
    ApplicationContext::setCurrent(&context);
    KivoUtils::SetLogger(reinterpret_cast<void*>(&logSink), nullptr);
    savedTool = HelperToolCommunicator::getSettings();
    savedElevation = kivo::platform::GetElevationSettings();
  }
  ~GatewayFixture() {
    HelperToolCommunicator::setSettings(savedTool);
    kivo::platform::SetElevationSettings(savedElevation);
    KivoUtils::SetLogger(nullptr, nullptr);
    ApplicationContext::setCurrent(nullptr);
    kivo::LoggingCore::getInstance()->unregisterTarget(target.get());
  }

  std::string log() const { return ReadFile(target->getFilePath()); }
  std::string path(const std::string& name) const { return sandbox.base() + "/" + name; }

  // Scripted helper tool: announces itself, keeps the request in "action.xml", appends a line to
  // "tool-runs" and then runs `body` (which writes the reply).
  std::string fakeTool(const std::string& body, const std::string& name = "tool.sh") const {
    const std::string tool = path(name);
    WriteScript(tool, "echo " + std::string(HelperToolCommunicator::kReadyLine) + "\n" +
                          "cat > '" + path("action.xml") + "'\n" + "echo run >> '" + path("tool-runs") +
                          "'\n" + body);
    return tool;
  }

  // Scripted elevation command, used even by root: records its arguments in "elevations"; then
  // `body` decides (for example `exec "$@"` to run the program unelevated, or `exit 126`).
  void useElevator(const std::string& body) {
    const std::string elevator = path("elevate.sh");
    WriteScript(elevator, "echo \"$@\" >> '" + path("elevations") + "'\n" + body);
    kivo::platform::SetElevationSettings({elevator, true});
  }

  void useTool(const std::string& toolPath, std::chrono::milliseconds replyTimeout = std::chrono::seconds(20)) {
    HelperToolCommunicator::setSettings({toolPath, replyTimeout, std::chrono::milliseconds(1)});
  }

  kivo::test::Sandbox sandbox;
  std::unique_ptr<kivo::LogTargetDefault> target;
  std::unique_ptr<kivo::Logger> logger;
  ApplicationContext context;
  HelperToolCommunicator::Settings savedTool;
  kivo::platform::ElevationSettings savedElevation;
};

}  // namespace kivo::test
