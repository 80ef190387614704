// A stand-in installer for the message gateway's two-process tests. It runs the real gateway and the
// application context's dispatcher, in one of two roles:
//
//   Install --pipename=<name> [...]   helper role, as the gateway starts its peer: links the helper
//                                     side and answers the front's messages:
//                                       "ping" -> "pong" to the peer, data <messageData> with echo
//                                                 (the ping's data), pid, euid and args (joined by "|")
//                                       "quit" -> ends with status 0 (as it does, without it, after
//                                                 three minutes)
//   Install                           reports "started" and ends with status 2
//   Install front                     front role: starts a helper copy of itself with launchSelf,
//                                     links the main side, sends "ping" and then waits to be killed.
//   Install environment <file>        writes to <file> (a new file) its environment, one variable a
//                                     line, then "exe=<its executable>" and "folder=<the folder that
//                                     holds its bundle>", and ends with status 0
//
// What happens is appended, one line per event, to the file named by KIVO_GATEWAY_PEER_LOG:
//   "<role> <pid> started", "<role> <pid> received <name> <data>", "<role> <pid> linked",
//   "<role> <pid> quit". Data line breaks are written as blanks. Right after "started" each role writes
//   "<role> <pid> descriptors <numbers>": the descriptors it was started with, "0 1 2" and what it was
//   handed besides. Before it links, the helper role also
//   writes "<role> <pid> pipes <in> <out>": what it found at the pipe's two paths when it started, each
//   "fifo:<mode in octal>:<owner's uid>", "other" or "missing".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrap/ApplicationContext.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/GatewayReceivers.h"
#include "bootstrap/MessageGateway.h"
#include "support/OpenDescriptors.h"

namespace {

std::string gRole = "helper";
std::vector<std::string> gArgs;
MessageGateway* gGateway = nullptr;
std::mutex gMutex;
std::condition_variable gQuit;
bool gQuitting = false;

void Report(const std::string& event) {
  const char* path = std::getenv("KIVO_GATEWAY_PEER_LOG");
  if (path == nullptr || *path == '\0') return;
  std::string line = gRole + " " + std::to_string(getpid()) + " " + event;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

std::string Describe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (!S_ISFIFO(st.st_mode)) return "other";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string("fifo:") + mode + ":" + std::to_string(st.st_uid);
}

void Quit() {
  std::lock_guard<std::mutex> lock(gMutex);
  gQuitting = true;
  gQuit.notify_all();
}

void OnWorkflowMessage(const std::string& name, const std::string& data) {
  Report("received " + name + " " + data);
  if (name == "quit") {
    Quit();
  } else if (name == "ping") {
    std::string joined;
    for (const std::string& arg : gArgs) joined += (joined.empty() ? "" : "|") + arg;
    std::string reply;
    FWBSUtils::createMessageDataFromMap(reply, {{"echo", data},
                                                {"pid", std::to_string(getpid())},
                                                {"euid", std::to_string(geteuid())},
                                                {"args", joined}});
    gGateway->postMessage(MessageGateway::kTargetPeer, "pong", reply);
  }
}

void OnPageMessage(const std::string& name, const std::string& data) {
  Report("received " + name + " " + data);
}

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
  // First thing: nothing of its own is open yet.
  const std::string startedWith = kivo::test::NumbersText(kivo::test::OwnDescriptorNumbers());
  for (int i = 1; i < argc; ++i) gArgs.emplace_back(argv[i]);
  if (gArgs.size() == 2 && gArgs[0] == "environment") {
    std::string text;
    for (char** e = environ; *e != nullptr; ++e) text += std::string(*e) + "\n";
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    text += "exe=" + std::string(exe, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
    std::string folder;
    FWBSUtilsMac::getCurrentAppDirectory(folder);
    text += "folder=" + folder + "\n";
    // Written beside it and renamed: a reader that sees the file sees all of it.
    const std::string part = gArgs[1] + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::access(gArgs[1].c_str(), F_OK) == 0 || ::rename(part.c_str(), gArgs[1].c_str()) != 0) {
      ::unlink(part.c_str());
      return 1;
    }
    return 0;
  }
  std::string pipeName;
  for (const std::string& arg : gArgs)
    if (arg.rfind("--pipename=", 0) == 0) pipeName = arg.substr(11);
  const bool front = pipeName.empty() && !gArgs.empty() && gArgs[0] == "front";
  if (front) gRole = "front";
  Report("started");
  Report("descriptors " + startedWith);
  if (!front && pipeName.empty()) return 2;

  MessageGateway gateway;
  gGateway = &gateway;
  ApplicationContext context;
  context.messageGateway = &gateway;
  ApplicationContext::setCurrent(&context);
  SetGatewayReceivers(&OnWorkflowMessage, &OnPageMessage);
  MessageGateway::setIPCTimeout(30000);
  gateway.setPipeNameAndCallback(pipeName, &ApplicationContext::onGatewayMessage);

  if (front) {
    if (!gateway.launchSelf(false, "", "", false)) return 3;
    if (!gateway.initIPC(true)) return 4;
    Report("linked");
    gateway.postMessage(MessageGateway::kTargetPeer, "ping", "from front");
    for (;;) pause();  // until killed
  }

  Report("pipes " + Describe("/tmp/" + pipeName + "_IN") + " " + Describe("/tmp/" + pipeName + "_OUT"));
  if (!gateway.initIPC(false)) return 4;
  Report("linked");
  {
    // A test that failed before it asked this peer to quit must not leave it (and whoever waits for
    // it, such as the test runner reading the output it shares) waiting for ever.
    std::unique_lock<std::mutex> lock(gMutex);
    if (!gQuit.wait_for(lock, std::chrono::minutes(3), [] { return gQuitting; })) Report("gave up waiting for quit");
  }
  Report("quit");
  gateway.closeIPC();
  SetGatewayReceivers(nullptr, nullptr);
  ApplicationContext::setCurrent(nullptr);
  context.messageGateway = nullptr;
  return 0;
}
