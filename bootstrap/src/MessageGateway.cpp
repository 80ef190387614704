#include "bootstrap/MessageGateway.h"
#include "bootstrap/FWBSUtilsMac.h"

#include <dirent.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <exception>
#include <system_error>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/PrivateBundleCopy.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/HelperToolCommunicator.h"
#include "bootstrap/LogSink.h"
#include "platform/Elevation.h"

extern char** environ;

using CommunicationBridge::CBPacket;
using CommunicationBridge::CommBridgeImpl;

namespace {

constexpr const char* kComponent = "MessageGateway";
constexpr const char* kElevationTag = "MessageGatewayMac";
constexpr const char* kTerminateChannel = "Terminate channel";

std::atomic<unsigned int> gIPCTimeoutMs{MessageGateway::kDefaultIPCTimeoutMs};

void LogTo(int32_t level, const char* subDomain, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LogTo(int32_t level, const char* subDomain, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logSinkV(level, subDomain, kComponent, tag, format, args);
  va_end(args);
}

#define GW_LOG(level, ...) LogTo(level, gLogSubDomain, "", __VA_ARGS__)
#define GW_LOG_ELEVATION(level, ...) LogTo(level, gLogSubDomain, kElevationTag, __VA_ARGS__)

// The bundle's executable.
std::string InstallerIn(std::string bundle) {
  KivoUtils::FileUtils::AppendPath(bundle, "Contents");
  KivoUtils::FileUtils::AppendPath(bundle, "MacOS");
  KivoUtils::FileUtils::AppendPath(bundle, "Install");
  return bundle;
}

// The execute-with-privileges service, in the one form that runs only verified code as root: a
// private copy of the installer's bundle that root makes, verifies as the helper tool does and runs
// (KivoUtils::PrivateBundleCopy), directly or through the elevation command. Only a process that runs
// as root can make a copy that no one else can change; any other gets a failure and nothing runs.
// 0 when the copy was started, without waiting for it.
int32_t ExecuteWithPrivileges(const std::string& path, const std::vector<std::string>& args) {
  if (::geteuid() != 0) {
    GW_LOG_ELEVATION(kivo::LOG_ERROR,
                     "Without the helper tool the installer is not started with administrator rights: only "
                     "root can make the private copy of it that would run.");
    return kivo::platform::kAuthorizationToolExecuteFailure;
  }
  std::vector<std::string> command;
  if (!kivo::platform::HasAdministratorRights()) {
    const std::vector<std::string> argv = kivo::platform::ElevatedArgv(path, {});
    if (argv.size() < 2) return kivo::platform::kAuthorizationToolExecuteFailure;
    command.push_back(argv[0]);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  try {
    KivoUtils::PrivateBundleCopy copy;
    copy.openInstaller(path);
    copy.checkOriginal();
    copy.stage();
    copy.checkCopy();
    copy.launchKept(args, env, command);
  } catch (const KivoUtils::PrivateBundleCopy::Failure& failure) {
    GW_LOG_ELEVATION(kivo::LOG_ERROR, "The private copy of the installer was not started: %s (%d)",
                     failure.why.c_str(), failure.code);
    return kivo::platform::kAuthorizationToolExecuteFailure;
  }
  return kivo::platform::kAuthorizationSuccess;
}

// What the helper tool made of the request.
enum class ToolOutcome {
  kStarted,      // it started the installer
  kRefused,      // it answered without starting it (a refusal, an answer out of form, no answer in time)
  kUnavailable,  // it is missing, could not be blessed, or could not be started or reached
};

// The ZubroPIM.dylib the tool is asked to copy into the folder "resources" beside the bundle. The
// elevated copy looks for the library where the original bundle lies, so there is nothing to ask for
// when the library is not there to copy, or when it already lies in that very folder (the tool would
// copy the file onto itself).
std::vector<HelperToolCommunicator::Dependency> LibraryDependencies(const std::string& bundle,
                                                                    const std::string& sourceFolder) {
  std::vector<HelperToolCommunicator::Dependency> files;
  if (sourceFolder.empty()) return files;
  std::string source = sourceFolder;
  KivoUtils::FileUtils::AppendPath(source, "resources");
  const std::string sourceResources = source;
  KivoUtils::FileUtils::AppendPath(source, "ZubroPIM.dylib");
  std::string destination = bundle;
  KivoUtils::FileUtils::GetParentDirectory(destination);
  KivoUtils::FileUtils::AppendPath(destination, "resources");
  char realSource[PATH_MAX], realDestination[PATH_MAX];
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    GW_LOG_ELEVATION(kivo::LOG_INFO, "No %s to pass to the helper tool", source.c_str());
    return files;
  }
  if (::realpath(sourceResources.c_str(), realSource) != nullptr &&
      ::realpath(destination.c_str(), realDestination) != nullptr &&
      std::string(realSource) == std::string(realDestination)) {
    GW_LOG_ELEVATION(kivo::LOG_INFO, "%s is already where the elevated copy looks for it", source.c_str());
    return files;
  }
  const std::string where = "resources";
  GW_LOG_ELEVATION(kivo::LOG_INFO, "%s", source.c_str());
  GW_LOG_ELEVATION(kivo::LOG_INFO, "source %s", source.c_str());
  GW_LOG_ELEVATION(kivo::LOG_INFO, "destination %s", where.c_str());
  files.emplace_back(source, where);
  return files;
}

// Blesses the helper tool and asks it to start the installer.
ToolOutcome LaunchThroughTool(HelperToolCommunicator& tool, HelperToolCommunicator::AuthorizationRef authorization,
                              const std::string& bundle, const std::string& path,
                              const std::vector<std::string>& args, const std::string& sourceFolder) {
  if (!tool.blessHelper(authorization)) {
    GW_LOG_ELEVATION(kivo::LOG_ERROR, "Failed to bless helper tool.");
    return ToolOutcome::kUnavailable;
  }
  const std::vector<HelperToolCommunicator::Dependency> files = LibraryDependencies(bundle, sourceFolder);
  std::string reply;
  const int32_t status = tool.launchProcessViaHelperTool(path, args, false, reply, files, {});
  if (status != HelperToolCommunicator::kStatusSuccess) {
    GW_LOG_ELEVATION(kivo::LOG_ERROR, "Failure returned by launchElevatedProcessViaHelperTool. Status: %d",
                     status);
    // Only a tool that could not be started or reached leaves the start to the fallback; one that
    // answered (or is still at work) has decided.
    return status == HelperToolCommunicator::kStatusNoConnection ||
                   status == HelperToolCommunicator::kStatusLinkError
               ? ToolOutcome::kUnavailable
               : ToolOutcome::kRefused;
  }
  KivoUtils::XMLParser1 parser;
  std::string result;
  if (!parser.initWithXMLString(reply) || !parser.stringValueForXQuery("/output/result", result)) {
    GW_LOG_ELEVATION(kivo::LOG_ERROR, "Failed to initialize the XML returned by NBHelperTool.");
    return ToolOutcome::kRefused;
  }
  result = KivoUtils::StringUtils::ToLower(result);
  std::string code;
  if (result == "success" && parser.stringValueForXQuery("/output/retCode", code)) {
    GW_LOG_ELEVATION(kivo::LOG_INFO, "Launch process was successful with retCode %s", code.c_str());
    return ToolOutcome::kStarted;
  }
  if (result == "fail" && parser.stringValueForXQuery("/output/errCode", code))
    GW_LOG_ELEVATION(kivo::LOG_ERROR, "Launch process failed with errCode %s", code.c_str());
  else
    GW_LOG_ELEVATION(kivo::LOG_ERROR, "Invalid XML returned from NBHelperTool.");
  return ToolOutcome::kRefused;
}

// Whether the process `pid` holds either FIFO of `pipes` open (it has begun to link through them).
bool HoldsEitherFifo(int pid, const CommBridgeImpl::FifoPair& pipes) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr) return false;
  bool holds = false;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(::dirfd(fds), entry->d_name, &st, 0) != 0 || !S_ISFIFO(st.st_mode)) continue;
    if ((st.st_dev == pipes.inDev && st.st_ino == pipes.inIno) ||
        (st.st_dev == pipes.outDev && st.st_ino == pipes.outIno)) {
      holds = true;
      break;
    }
  }
  ::closedir(fds);
  return holds;
}

bool HasEnded(int processFd, int timeoutMs) {
  pollfd ended{processFd, POLLIN, 0};
  return ::poll(&ended, 1, timeoutMs) > 0;
}

bool IsBrokenLinkText(const std::string& text) {
  return text == kTerminateChannel || text == CommunicationBridge::kErrorPipeClosed ||
         text == CommunicationBridge::kErrorReading || text == CommunicationBridge::kErrorSending;
}

}  // namespace

void MessageGateway::setIPCTimeout(unsigned int timeoutMs) { gIPCTimeoutMs = timeoutMs; }
unsigned int MessageGateway::getIPCTimeout() { return gIPCTimeoutMs; }

MessageGateway::MessageGateway() { KivoUtils::StringUtils::GUIDString(pipeName); }

MessageGateway::~MessageGateway() {
  discardPipes();
  if (handOffWatcher.joinable()) handOffWatcher.join();  // bounded by the IPC time-out
}

void MessageGateway::renewPipeName() {
  discardPipes();
  KivoUtils::StringUtils::GUIDString(pipeName);
}

void MessageGateway::watchHandedOffPipes(CommBridgeImpl::FifoPair& pipes, int processFd, int pid) {
  if (processFd < 0) {
    // The copy cannot be watched: the FIFOs are left to the two sides that link through them.
    pipes = CommBridgeImpl::FifoPair{};
    return;
  }
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(handOffMutex);
    handedOff.push_back(HandedOff{pipes, processFd, pid,
                                  std::chrono::steady_clock::now() + std::chrono::milliseconds(getIPCTimeout())});
    pipes = CommBridgeImpl::FifoPair{};
    if (!handOffWatching) {
      // A watcher that found nothing more to watch has left its loop under this lock.
      ended = std::move(handOffWatcher);
      try {
        handOffWatcher = std::thread([this] { watchHandedOff(); });
        handOffWatching = true;
      } catch (const std::system_error&) {
        GW_LOG(kivo::LOG_WARN, "The started copy cannot be watched; its pipe is left to it");
        ::close(handedOff.back().processFd);
        handedOff.pop_back();
      }
    }
  }
  if (ended.joinable()) ended.join();
}

void MessageGateway::watchHandedOff() {
  for (;;) {
    std::vector<HandedOff> watched;
    {
      std::lock_guard<std::mutex> lock(handOffMutex);
      if (handedOff.empty()) {
        handOffWatching = false;
        return;
      }
      watched = handedOff;
    }
    std::vector<pollfd> fds;
    for (const HandedOff& copy : watched) fds.push_back(pollfd{copy.processFd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 100);
    const auto now = std::chrono::steady_clock::now();
    std::vector<int> done;
    for (size_t i = 0; i < watched.size(); ++i) {
      HandedOff& copy = watched[i];
      // Looked at again after its descriptors: a copy that ended meanwhile counts as ended.
      const bool linking = (fds[i].revents & POLLIN) == 0 && HoldsEitherFifo(copy.pid, copy.pipes) &&
                           !HasEnded(copy.processFd, 0);
      const bool ended = !linking && ((fds[i].revents & POLLIN) != 0 || HasEnded(copy.processFd, 0));
      if (ended) {
        GW_LOG(kivo::LOG_INFO, "The started copy ended before it linked; its pipe is removed");
        CommBridgeImpl::RemoveFifoPair(copy.pipes);
      }
      if (ended || linking || now >= copy.until) done.push_back(copy.processFd);
    }
    std::lock_guard<std::mutex> lock(handOffMutex);
    for (int fd : done) {
      std::erase_if(handedOff, [fd](const HandedOff& copy) { return copy.processFd == fd; });
      ::close(fd);
    }
  }
}

bool MessageGateway::createPipesFor(const std::string& name, CommBridgeImpl::FifoPair& made) {
  // Made earlier for a peer that never linked: this start replaces them.
  if (name == pipeName) CommBridgeImpl::RemoveFifoPair(createdPipes);
  const int rc = CommBridgeImpl::CreateFifoPair(name, made);
  if (rc != CommBridgeImpl::kOk) {
    GW_LOG(kivo::LOG_ERROR, "The pipe for the peer could not be made (error %d); the peer is not started", rc);
    return false;
  }
  return true;
}

void MessageGateway::keepCreatedPipes(const std::string& name, CommBridgeImpl::FifoPair& made) {
  if (name != pipeName) {
    made = CommBridgeImpl::FifoPair{};  // another process links through them
    return;
  }
  createdPipes = made;
  made = CommBridgeImpl::FifoPair{};
}

bool MessageGateway::createPipes() {
  CommBridgeImpl::FifoPair made;
  if (!createPipesFor(pipeName, made)) return false;
  keepCreatedPipes(pipeName, made);
  return true;
}

void MessageGateway::discardPipes() { CommBridgeImpl::RemoveFifoPair(createdPipes); }

void MessageGateway::stopLinking() { bridge.stopOpening(); }

void MessageGateway::stopLinkingAfter(std::chrono::milliseconds grace) {
  bridge.stopOpeningAt(std::chrono::steady_clock::now() + grace);
}

bool MessageGateway::setPipeNameAndCallback(const std::string& name, Dispatcher callback) {
  if (!name.empty()) pipeName = name;
  dispatcher = callback;
  return true;
}

void MessageGateway::postMessage(int32_t target, const std::string& name, const std::string& data) {
  KivoUtils::XMLParser1 parser;
  KivoUtils::XMLParser1::ZBNode root = nullptr;
  std::string envelope;
  if (!parser.initWithXMLString("<BootStrapMsg/>") || !parser.getRootNode(root) ||
      !parser.addChildToNode("MsgName", name, root) || !parser.addChildToNode("MsgData", data, root) ||
      !parser.getXMLString(envelope)) {
    GW_LOG(kivo::LOG_ERROR, "Failed to build the message envelope for %s", name.c_str());
    return;
  }
  Dispatcher deliver = dispatcher;
  if (deliver == nullptr) {
    GW_LOG(kivo::LOG_ERROR, "No dispatcher set; message %s dropped", name.c_str());
    return;
  }
  deliver(target, envelope);
}

int MessageGateway::writeToPipe(const std::string& envelope) {
  if (!bridge.isInitialised()) return CommBridgeImpl::kWriteNotInitialised;
  CBPacket packet;
  packet.type = CommunicationBridge::kPacketTypeMessage;
  packet.tag = CommunicationBridge::kPacketTag;
  packet.length = static_cast<int32_t>(envelope.size() + 1);
  packet.data = envelope;
  const int rc = bridge.CBWritePacket(packet);
  // A message the bridge could not take (too long for a packet, or a pipe the peer does not drain)
  // is lost, and the peer may be waiting for it: the link is broken, as when a write fails.
  if (rc == CommBridgeImpl::kWriteTooLong || rc == CommBridgeImpl::kWritePipeFull) {
    GW_LOG(kivo::LOG_ERROR, "A message of %zu bytes could not be sent to the peer (error %d)", envelope.size(), rc);
    linkBroken(rc);
  }
  return rc;
}

bool MessageGateway::initIPC(bool mainSide) {
  isMainSide = mainSide;
  brokenReported = false;
  // Active before the link is: the listener starts inside the bridge's set-up and may hand over the
  // peer's first packet before the set-up returns. A packet handed over while inactive would stay
  // queued until the next one came (and the peer, waiting for an answer, might never send one).
  active = true;
  const int rc = bridge.initCommBridge(mainSide ? 1 : 3, pipeName, true, getIPCTimeout(),
                                       &MessageGateway::readPacket, this);
  if (rc != 0) {
    active = false;
    LogTo(kivo::LOG_ERROR, "IPCCommunications", "", "Error initializing IPC");
    discardPipes();
    return false;
  }
  // The link has taken over the FIFOs made for it: closing it removes them.
  createdPipes = CommBridgeImpl::FifoPair{};
  return true;
}

int MessageGateway::closeIPC() {
  active = false;
  return bridge.closeBridge();
}

void MessageGateway::readPacket(void* context) {
  auto* self = static_cast<MessageGateway*>(context);
  if (self == nullptr) return;
  if (!self->active) {
    GW_LOG(kivo::LOG_TRACE, "Ignoring IPC message as currently not active");
    return;
  }
  CBPacket packet;
  const int status = self->bridge.CBReadPacket(packet);
  // This runs on the bridge's listener thread (or a writing thread): nothing may leave it.
  try {
    if (status < 0 || IsBrokenLinkText(packet.data)) {
      // The helper copy ends when the front process closes its end: that close is no failure of its own.
      const bool peerClosed = status >= 0 && (packet.data == kTerminateChannel ||
                                              packet.data == CommunicationBridge::kErrorPipeClosed);
      self->linkBroken(status, !self->isMainSide && peerClosed);
    } else if (status == CommBridgeImpl::kReadOk) {
      self->deliverFromPeer(packet.data);
    }
  } catch (const std::exception& e) {
    GW_LOG(kivo::LOG_ERROR, "readPacket: message from the peer could not be delivered: %s", e.what());
  } catch (...) {
    GW_LOG(kivo::LOG_ERROR, "readPacket: message from the peer could not be delivered");
  }
}

void MessageGateway::deliverFromPeer(const std::string& envelope) {
  Dispatcher deliver = dispatcher;
  if (deliver != nullptr) deliver(kTargetWorkflow, envelope);
}

void MessageGateway::linkBroken(int status, bool expected) {
  GW_LOG(expected ? kivo::LOG_INFO : kivo::LOG_ERROR, "readPacket: Failed to ReadPacket. Error code: %d", status);
  if (brokenReported.exchange(true)) return;  // one message per link
  if (isMainSide)
    postMessage(kTargetUserInterface, "genericError", "");
  else
    postMessage(kTargetWorkflow, "quit", "");
}

bool MessageGateway::launchSelf(bool fromFWBox, const std::string& sourceFolder,
                                const std::string& givenPipeName, bool edtWorkFlow) {
  std::string path;
  if (fromFWBox) {
    KivoUtils::FileUtils::GetDirectoryPath(35, path);
    KivoUtils::FileUtils::AppendPath(path, "FWBox");
    KivoUtils::FileUtils::AppendPath(path, "Set-up.exe");
  } else {
    KivoUtils::FileUtils::GetDirectoryPath(19, path);
  }
  path = InstallerIn(path);

  if (givenPipeName.empty()) renewPipeName();
  const std::string name = givenPipeName.empty() ? pipeName : givenPipeName;
  std::vector<std::string> args{"--pipename=" + name};
  if (edtWorkFlow) args.emplace_back("--edtWorkFlow=1");
  if (!sourceFolder.empty()) args.push_back("--sourceFolder=" + sourceFolder);

  // The copy's command line shows the pipe's name to every user: its FIFOs exist before it does.
  CommBridgeImpl::FifoPair fifos;
  if (!createPipesFor(name, fifos)) return false;
  unsigned long error = 0, exitStatus = 0;
  int reserved = 0;
  KivoUtils::StartedProcess copy;
  // The installer in the box folder is another program than this one, started with this process's
  // rights (root's, in the helper): only a trusted file, from the descriptor that was checked.
  const bool launched =
      fromFWBox ? KivoUtils::ProcessUtils::LaunchTrustedProcess(path, args, error, false, exitStatus, nullptr, {},
                                                                 nullptr, nullptr, &copy)
                : KivoUtils::ProcessUtils::LaunchProcess(path, args, error, false, exitStatus, false, reserved);
  if (!launched) {
    CommBridgeImpl::RemoveFifoPair(fifos);
    GW_LOG(kivo::LOG_ERROR, "Failed to launch self from path %s", path.c_str());
    return false;
  }
  if (name != pipeName) {
    // Another process links with the copy through them: nobody here would remove them when the
    // copy ends without linking.
    watchHandedOffPipes(fifos, copy.processFd, copy.pid);
  } else {
    if (copy.processFd >= 0) ::close(copy.processFd);
    keepCreatedPipes(name, fifos);
  }
  return true;
}

bool MessageGateway::launchSelfElevated(const std::string& sourceFolder) {
  renewPipeName();
  // The copy's command line shows the pipe's name to every user: its FIFOs exist before it does.
  CommBridgeImpl::FifoPair fifos;
  if (!createPipesFor(pipeName, fifos)) return false;
  if (!startElevatedCopy(sourceFolder)) {
    CommBridgeImpl::RemoveFifoPair(fifos);
    return false;
  }
  keepCreatedPipes(pipeName, fifos);
  return true;
}

bool MessageGateway::startElevatedCopy(const std::string& sourceFolder) {
  HelperToolCommunicator* tool = HelperToolCommunicator::getInstance();
  HelperToolCommunicator::AuthorizationRef authorization = nullptr;
  const int32_t authStatus = tool->getAuthorizationRef(authorization);
  if (authStatus != kivo::platform::kAuthorizationSuccess) {
    if (authStatus == kivo::platform::kAuthorizationCanceled)
      GW_LOG_ELEVATION(kivo::LOG_ERROR, "Authorization cancelled by user");
    else
      GW_LOG_ELEVATION(kivo::LOG_ERROR, "Unable to create authorization (%d)", authStatus);
    return false;
  }

  std::string bundle;
  FWBSUtilsMac::getSelfAppPath(bundle);
  const std::string path = InstallerIn(bundle);
  const std::vector<std::string> args{"--pipename=" + pipeName};
  switch (LaunchThroughTool(*tool, authorization, bundle, path, args, sourceFolder)) {
    case ToolOutcome::kStarted:
      return true;
    case ToolOutcome::kRefused:
      // What the tool did not start is not started another way.
      GW_LOG_ELEVATION(kivo::LOG_ERROR, "The helper tool did not start the installer; no other way is tried.");
      return false;
    case ToolOutcome::kUnavailable:
      break;
  }

  GW_LOG_ELEVATION(kivo::LOG_INFO, "In elevateAndLaunchProcessFallback now");
  const int32_t status = ExecuteWithPrivileges(path, args);
  if (status == kivo::platform::kAuthorizationSuccess) {
    GW_LOG_ELEVATION(kivo::LOG_INFO, "AuthorizationExecuteWithPrivileges succeeded.");
    return true;
  }
  GW_LOG_ELEVATION(kivo::LOG_ERROR, "AuthorizationExecuteWithPrivileges failed with status: %d", status);
  return false;
}
