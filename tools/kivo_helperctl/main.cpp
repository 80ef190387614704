// kivo_helperctl: plays the front process towards a helper copy of the installer.
//
//   kivo_helperctl --helper <bundle>/Install.app/Contents/MacOS/Install [--timeout <s>] [--grace <ms>]
//                  <step>...
//   step:  send NAME DATA|@file     send the command once every earlier command has its final answer
//          during NAME DATA|@file   send it as soon as the previous command has its first answer
//
// Starts the helper with "--pipename=<GUID>" (same environment), links the pipe as the front side,
// sends the commands and prints every answer as one line "<name> <data>" (the data's line breaks and
// indentation removed). When every command has its final answer it sends "quit" and waits for the
// helper to end. A product command's error answer is final unless another answer of it follows
// within the grace time (the engine's own error callbacks come before the command's end); a
// "fwCancelComplete" also ends the product commands that were cancelled.
//
// Exit status: 0 done, 1 the link failed, the helper died or the time-out (default 120 s) passed,
// 2 wrong usage (an unknown option or step, a missing or malformed value: named on standard error with
// the usage).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/ToolArguments.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/MessageGateway.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Answer {
  std::string name, data;
};

std::mutex gMutex;
std::condition_variable gArrived;
std::deque<Answer> gAnswers;
bool gLinkBroken = false;
MessageGateway* gGateway = nullptr;

void Dispatch(int32_t target, const std::string& envelope) {
  if (target == MessageGateway::kTargetPeer) {
    if (gGateway != nullptr) gGateway->writeToPipe(envelope);
    return;
  }
  KivoUtils::XMLParser1 parser;
  Answer answer;
  if (!parser.initWithXMLString(envelope) || !parser.stringValueForXQuery("/BootStrapMsg/MsgName", answer.name)) {
    return;
  }
  if (!parser.stringValueForXQuery("/BootStrapMsg/MsgData", answer.data)) answer.data.clear();
  std::lock_guard<std::mutex> lock(gMutex);
  if (target == MessageGateway::kTargetUserInterface) {
    gLinkBroken = true;  // the gateway's report of a broken link
  } else {
    gAnswers.push_back(answer);
  }
  gArrived.notify_all();
}

struct Command {
  std::string name, data;
  bool during = false;
  std::set<std::string> finals;   // answers that end it
  std::set<std::string> errors;   // error answers that end it unless more follows
  bool product = false;           // ended by a cancel's answer too
  bool sent = false, answered = false, done = false;
  Clock::time_point errorAt{};
  bool errorPending = false;
};

void Describe(Command& c) {
  const std::string& n = c.name;
  if (n == "installFWProduct" || n == "installFWUpdate") {
    c.finals = {"fwInstallComplete"};
    c.errors = {"fwInstallError"};
    c.product = true;
  } else if (n == "uninstallFWProduct") {
    c.finals = {"fwUninstallComplete"};
    c.errors = {"fwUninstallError", "fwInstallError"};
    c.product = true;
  } else if (n == "getAvailableUpdate") {
    c.finals = {"updateIsAvailable", "noUpdateAvailable"};
    c.errors = {"fwCheckForUpdateError", "fwInstallError"};
    c.product = true;
  } else if (n == "checkConflictingProcess") {
    c.finals = {"conflictingProcessRunning", "conflictingProcessNotRunning"};
    c.errors = {"fwInstallError"};
    c.product = true;
  } else if (n == "cancelFWProduct") {
    c.finals = {"fwCancelComplete", "fwInstallError"};
  } else if (n == "launchFWProduct") {
    c.finals = {"fwLaunchComplete", "fwLaunchError"};
  } else if (n == "installZNB" || n == "downloadAndInstallZNB") {
    c.finals = {"znbInstallComplete", "znbInstallError"};
  } else if (n == "uninstallZNB") {
    c.finals = {"znbUninstallComplete", "znbInstallError"};
  } else if (n == "installThirdPartyProduct") {
    c.finals = {"thirdPartyInstallComplete", "thirdPartyInstallError"};
  } else if (n == "launchThirdPartyProduct") {
    c.finals = {"thirdPartyLaunchComplete", "thirdPartyLaunchError", "thirdPartyInstallError"};
  } else if (n == "launchSelfFromFWBox") {
    c.finals = {"launchedSelfFromFWBoxSuccessful", "launchSelfError"};
  }
  // Anything else (retryFWProduct, unknown names) has no answer.
}

std::string OneLine(const std::string& text) {
  std::string out;
  bool lineStart = false;
  for (char ch : text) {
    if (ch == '\n' || ch == '\r') {
      lineStart = true;
      continue;
    }
    if (lineStart && (ch == ' ' || ch == '\t')) continue;
    lineStart = false;
    out += ch;
  }
  return out;
}

const char* kUsage =
    "usage: kivo_helperctl --helper <Install executable> [--timeout <s>] [--grace <ms>] "
    "(send|during) NAME DATA|@file ...\n";

int Usage(const std::string& problem) { return kivo_tools::UsageError("kivo_helperctl", problem, kUsage); }

// Gives an answer to the command it belongs to.
void Attribute(std::vector<Command>& commands, const Answer& a) {
  if (a.name == "fwCancelComplete") {
    for (auto& c : commands) {
      if (c.sent && !c.done && c.product) c.done = true;
    }
  }
  // An error that comes while a command still waits for its first answer is that command's
  // refusal (say, the engine held by the command before it).
  for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
    Command& c = *it;
    if (c.sent && !c.done && !c.answered && c.errors.count(a.name)) {
      c.answered = true;
      c.errorPending = true;
      c.errorAt = Clock::now();
      return;
    }
  }
  for (auto& c : commands) {
    if (!c.sent || c.done) continue;
    if (c.finals.count(a.name)) {
      c.answered = true;
      c.done = true;
      return;
    }
    if (c.errors.count(a.name)) {
      c.answered = true;
      c.errorPending = true;
      c.errorAt = Clock::now();
      return;
    }
  }
  // Progress and other answers: the oldest running product command is still going.
  for (auto& c : commands) {
    if (c.sent && !c.done && c.product) {
      c.answered = true;
      c.errorPending = false;
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string helper;
  int timeoutSeconds = 120;
  int graceMs = 300;
  std::vector<Command> commands;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (kivo_tools::IsHelp(arg)) return kivo_tools::Help(kUsage);
    if (arg == "--helper" || arg == "--timeout" || arg == "--grace") {
      if (i + 1 >= argc) return Usage(kivo_tools::NeedsValue(arg));
      const std::string value = argv[++i];
      uint64_t number = 0;
      std::string problem;
      if (arg == "--helper") {
        helper = value;
        if (value.empty()) problem = kivo_tools::NeedsValue(arg);
      } else if (arg == "--timeout") {
        problem = kivo_tools::NumberProblem(arg + " " + value, value, 1, 86400, number);
        timeoutSeconds = static_cast<int>(number);
      } else {
        problem = kivo_tools::NumberProblem(arg + " " + value, value, 0, 600000, number);
        graceMs = static_cast<int>(number);
      }
      if (!problem.empty()) return Usage(problem);
    } else if ((arg == "send" || arg == "during") && i + 2 >= argc) {
      return Usage(arg + " needs NAME and DATA");
    } else if (arg == "send" || arg == "during") {
      Command c;
      c.during = arg == "during";
      c.name = argv[++i];
      c.data = argv[++i];
      if (!c.data.empty() && c.data[0] == '@') {
        std::ifstream in(c.data.substr(1), std::ios::binary);
        if (!in) {
          std::fprintf(stderr, "kivo_helperctl: cannot read %s\n", c.data.c_str() + 1);
          return 2;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        c.data = ss.str();
      }
      Describe(c);
      commands.push_back(c);
    } else {
      return Usage(arg.rfind("-", 0) == 0 ? kivo_tools::UnknownOption(arg) : "unknown step " + arg + " (send or during)");
    }
  }
  if (helper.empty()) return Usage(kivo_tools::IsRequired("--helper"));
  if (commands.empty()) return Usage("a step (send or during) is needed");

  std::string pipeName;
  if (!KivoUtils::StringUtils::GUIDString(pipeName)) return 1;
  MessageGateway gateway;
  gGateway = &gateway;
  gateway.setPipeNameAndCallback(pipeName, &Dispatch);

  std::vector<std::string> argText{helper, "--pipename=" + pipeName};
  std::vector<char*> args;
  for (auto& a : argText) args.push_back(a.data());
  args.push_back(nullptr);
  // The helper's command line shows the pipe's name to every user: its FIFOs exist before it does.
  if (!gateway.createPipes()) {
    std::fprintf(stderr, "kivo_helperctl: the pipe could not be made\n");
    return 1;
  }
  pid_t pid = 0;
  if (posix_spawn(&pid, helper.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
    gateway.discardPipes();
    std::fprintf(stderr, "kivo_helperctl: cannot start %s\n", helper.c_str());
    return 1;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  MessageGateway::setIPCTimeout(static_cast<unsigned>(timeoutSeconds) * 1000u);
  // A helper that ends before it links (a bundle it refuses, a bad option) never opens the pipe: the
  // wait for the link ends with it, not with the time-out. The helper is looked at without reaping it.
  std::atomic<bool> linking{true}, helperEnded{false};
  std::thread watch([&] {
    while (linking.load()) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        helperEnded = true;
        gateway.stopLinking();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  bool ok = gateway.initIPC(true);
  linking = false;
  watch.join();
  if (!ok) {
    std::fprintf(stderr, helperEnded.load() ? "kivo_helperctl: the helper ended before it linked\n"
                                            : "kivo_helperctl: the pipe could not be linked\n");
  }

  size_t next = 0;
  while (ok) {
    // Send what may go now.
    while (next < commands.size()) {
      bool mayGo = true;
      if (commands[next].during) {
        mayGo = next == 0 || commands[next - 1].answered || commands[next - 1].done;
      } else {
        for (size_t j = 0; j < next; ++j) mayGo = mayGo && commands[j].done;
      }
      if (!mayGo) break;
      Command& c = commands[next++];
      c.sent = true;
      if (c.finals.empty()) c.done = true;
      gateway.postMessage(MessageGateway::kTargetPeer, c.name, c.data);
    }
    bool allDone = next == commands.size();
    for (const auto& c : commands) allDone = allDone && c.done;
    if (allDone) break;

    std::unique_lock<std::mutex> lock(gMutex);
    gArrived.wait_for(lock, std::chrono::milliseconds(20), [] { return !gAnswers.empty() || gLinkBroken; });
    while (!gAnswers.empty()) {
      const Answer a = gAnswers.front();
      gAnswers.pop_front();
      std::printf("%s %s\n", a.name.c_str(), OneLine(a.data).c_str());
      Attribute(commands, a);
    }
    std::fflush(stdout);
    for (auto& c : commands) {
      if (c.errorPending && !c.done && Clock::now() - c.errorAt >= std::chrono::milliseconds(graceMs)) c.done = true;
    }
    if (gLinkBroken) {
      std::fprintf(stderr, "kivo_helperctl: the helper closed the pipe\n");
      ok = false;
    }
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "kivo_helperctl: time-out\n");
      ok = false;
    }
  }

  if (gateway.isActive()) gateway.postMessage(MessageGateway::kTargetPeer, "quit", "");
  int status = 0;
  bool ended = false;
  while (Clock::now() < deadline + std::chrono::seconds(5)) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      ended = true;
      break;
    }
    ::usleep(10000);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ok = false;
  }
  gateway.closeIPC();
  gGateway = nullptr;
  if (ended && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) ok = false;
  return ok ? 0 : 1;
}
