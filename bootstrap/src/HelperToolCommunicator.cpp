#include "bootstrap/HelperToolCommunicator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <thread>

#include "KivoUtils/EventUtils.h"
#include "KivoUtils/OSUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/LogSink.h"
#include "platform/ConsoleUser.h"
#include "platform/Elevation.h"
#include "platform/ProgramStart.h"
#include "platform/TrustedFile.h"

extern char** environ;

#ifndef KIVO_HELPER_TOOL_PATH
#define KIVO_HELPER_TOOL_PATH "/usr/libexec/kivo/kivo_helper_tool"
#endif

using KivoUtils::EventUtils;

namespace {

constexpr const char* kComponent = "HelperToolCommunicator";
constexpr const char* kZeroWidthSpace = "\xE2\x80\x8B";

void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logSinkV(level, gLogSubDomain, kComponent, "", format, args);
  va_end(args);
}

std::mutex gSettingsMutex;
HelperToolCommunicator::Settings gSettings;

// Option names whose values are secrets.
bool IsSecretOption(const std::string& lowerName) {
  return lowerName == "proxypassword" || lowerName == "proxy-password" || lowerName == "proxypass" ||
         lowerName == "password";
}

// A copy of a text in which the value of every "--<secret option>=" is replaced by asterisks, up to
// the next blank, quote or markup character.
std::string MaskSecrets(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "--") == 0) {
      size_t nameStart = i + 2;
      size_t eq = nameStart;
      while (eq < text.size() && (std::isalnum(static_cast<unsigned char>(text[eq])) || text[eq] == '-'))
        ++eq;
      if (eq < text.size() && text[eq] == '=' &&
          IsSecretOption(KivoUtils::StringUtils::ToLower(text.substr(nameStart, eq - nameStart)))) {
        out.append(text, i, eq + 1 - i);
        size_t end = eq + 1;
        while (end < text.size() && std::strchr(" \t\r\n\"'<>", text[end]) == nullptr) ++end;
        out += "****";
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

// ---- Runs of the tool ----

struct HelperToolCommunicator::Authorization {
  bool throughCommand = false;  // false: the process already has administrator rights
};

struct HelperToolCommunicator::RequestState {
  std::mutex mutex;
  int32_t status = kStatusFailed;
  std::string reply = kDefaultReply;
  bool answered = false;   // a reply or an error was delivered
  bool abandoned = false;  // the request stopped waiting
  KivoUtils::Kivo_Event_t event = EventUtils::CreateEvnt();
  ~RequestState() { EventUtils::DestroyEvent(event); }
};

struct HelperToolCommunicator::ToolRun {
  std::string program;  // the tool's path
  pid_t pid = -1;
  int toTool = -1;    // the tool's standard input
  int fromTool = -1;  // the tool's standard output
  int wake[2] = {-1, -1};
  std::string received;  // the tool's output after its ready line
  bool readyChecked = false;
  bool reaped = false;
  int exitStatus = -1;
  std::thread reader;
  std::atomic<bool> finished{false};

  ~ToolRun() {
    if (reader.joinable()) {
      stop();
      reader.join();
    }
    for (int fd : {toTool, fromTool, wake[0], wake[1]})
      if (fd != -1) ::close(fd);
  }

  void stop() {
    if (wake[1] != -1) {
      char c = 1;
      ssize_t ignored = ::write(wake[1], &c, 1);
      (void)ignored;
    }
  }

  void closeInput() {
    if (toTool != -1) {
      ::close(toTool);
      toTool = -1;
    }
  }

  // Reads what is there (waiting without limit); false at end of file, on error or when stopped.
  bool readMore() {
    pollfd fds[2] = {{fromTool, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (fds[1].revents & POLLIN) != 0) return false;
      char buf[4096];
      ssize_t n = ::read(fromTool, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      received.append(buf, static_cast<size_t>(n));
      takeReadyLine();
      return true;
    }
  }

  // Drops the ready line once a whole first line is in.
  void takeReadyLine() {
    if (readyChecked) return;
    size_t nl = received.find('\n');
    if (nl == std::string::npos) return;
    readyChecked = true;
    if (received.compare(0, nl, kReadyLine) == 0) received.erase(0, nl + 1);
  }

  // Whether the ready line came; reads until it does or the output ends.
  bool waitReady() {
    while (!readyChecked) {
      if (!readMore()) return false;
    }
    return true;
  }

  // Waits for the process (hang: block until it ends) and keeps its exit status.
  bool reap(bool hang) {
    if (reaped) return true;
    int status = 0;
    pid_t rc;
    do {
      rc = ::waitpid(pid, &status, hang ? 0 : WNOHANG);
    } while (rc == -1 && errno == EINTR);
    if (rc != pid) return false;
    reaped = true;
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
};

namespace {

bool ToolInstalled(const std::string& path, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    error = "the helper tool is not installed at " + path;
    return false;
  }
  return true;
}

// The environment of a tool this process, running as root, starts itself: this process's own. Its
// caller is root, whatever user an earlier elevation command named (PKEXEC_UID, SUDO_*); that user
// stays the console user through KIVO_CONSOLE_USER, so the tool does not take the environment for a
// user's and drop the settings root chose.
std::vector<std::string> DirectToolEnvironment() {
  std::vector<std::string> env;
  bool consoleNamed = false;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "PKEXEC_UID" || name == "SUDO_UID" || name == "SUDO_GID" || name == "SUDO_USER") continue;
    if (name == "KIVO_CONSOLE_USER") consoleNamed = entry.size() > name.size() + 1;
    env.push_back(entry);
  }
  if (!consoleNamed) {
    const auto console = kivo::platform::GetConsoleUser();
    if (console && console->uid != 0 && !console->name.empty()) {
      env.erase(std::remove_if(env.begin(), env.end(),
                               [](const std::string& e) { return e.rfind("KIVO_CONSOLE_USER=", 0) == 0; }),
                env.end());
      env.push_back("KIVO_CONSOLE_USER=" + console->name);
    }
  }
  return env;
}

// Starts the tool with administrator rights (directly when the process has them, else through the
// elevation command), its standard input and output on pipes. Null when it cannot be started. A
// tool started directly runs with root's rights at once: it must be a trusted file
// (platform/TrustedFile.h), and the descriptor that was checked is what runs.
std::shared_ptr<HelperToolCommunicator::ToolRun> StartTool(const std::string& toolPath,
                                                           std::string& error) {
  if (!ToolInstalled(toolPath, error)) return nullptr;
  std::vector<std::string> argv = kivo::platform::ElevatedArgv(toolPath, {});
  if (argv.empty()) {
    error = "the elevation command was not found";
    return nullptr;
  }
  const bool direct = kivo::platform::HasAdministratorRights();
  kivo::platform::TrustedFile program;
  std::vector<std::string> envStorage;
  if (direct) {
    program = kivo::platform::OpenTrustedFile(toolPath);
    if (!program.ok()) {
      error = "the helper tool is refused: " + program.reason();
      return nullptr;
    }
    envStorage = DirectToolEnvironment();
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  auto run = std::make_shared<HelperToolCommunicator::ToolRun>();
  run->program = toolPath;
  run->toTool = in[1];
  run->fromTool = out[0];
  if (::pipe2(run->wake, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    ::close(in[0]);
    ::close(out[1]);
    return nullptr;
  }
  std::vector<char*> pointers;
  std::vector<std::string> storage = argv;
  for (auto& s : storage) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  std::vector<char*> envPointers;
  for (auto& e : envStorage) envPointers.push_back(e.data());
  envPointers.push_back(nullptr);

  // The tool gets its two pipes as standard input and output, this process's standard error and
  // nothing else of this process's; a tool started directly runs from the checked descriptor and is
  // named after its file.
  kivo::platform::ProgramLaunch launch;
  launch.programFd = direct ? program.fd() : -1;
  launch.path = pointers[0];
  launch.argv = pointers.data();
  launch.envp = direct ? envPointers.data() : environ;
  launch.streams[0] = in[0];
  launch.streams[1] = out[1];
  int failure = 0;
  run->pid = kivo::platform::StartProgram(launch, failure);
  ::close(in[0]);
  ::close(out[1]);
  if (run->pid < 0) {
    error = std::strerror(failure);
    run->pid = -1;
    run->reaped = true;
    return nullptr;
  }
  return run;
}

// Writes the whole text; false with errno on failure. A vanished reader gives EPIPE, not a signal.
bool WriteAll(int fd, const std::string& text) {
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  const int saved = errno;
  if (!ok && saved == EPIPE) {
    // Take the pending SIGPIPE of this thread before the mask is restored.
    timespec zero{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return ok;
}

// The reply block: the tool answered.
void DeliverReply(HelperToolCommunicator::RequestState& state, const std::string& text) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.answered) return;
  state.answered = true;
  state.reply = text;
  Log(kivo::LOG_TRACE, "sendMessageToHelperTool: Response %s!!", text.c_str());
  KivoUtils::XMLParser1 parser;
  std::string result;
  if (!parser.initWithXMLString(text)) {
    Log(kivo::LOG_ERROR, "sendMessageToHelperTool initWithXMLString failed for string %s", text.c_str());
    state.status = HelperToolCommunicator::kStatusFailed;
  } else if (parser.stringValueForXQuery("/output/result", result) && result == "Success") {
    Log(kivo::LOG_TRACE, "sendMessageToHelperTool: Success!!");
    state.status = HelperToolCommunicator::kStatusSuccess;
  } else {
    // What the tool did not do, and why, for the log: the user sees only that rights were missing.
    // The log writes every line's control characters as escapes, so a reason cannot start a line.
    std::string errCode, reason;
    parser.stringValueForXQuery("/output/errCode", errCode);
    parser.stringValueForXQuery("/output/reason", reason);
    Log(kivo::LOG_ERROR, "sendMessageToHelperTool: the helper tool answered \"%s\" (errCode %s): %s", result.c_str(),
        errCode.empty() ? "none" : errCode.c_str(), reason.empty() ? "no reason given" : reason.c_str());
  }
  EventUtils::SetEvnt(state.event);
}

// The error block: the tool could not be reached or ended without a reply.
void DeliverError(HelperToolCommunicator::RequestState& state, const std::string& description, int code) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.answered) return;
  state.answered = true;
  Log(kivo::LOG_ERROR, "sendMessageToHelperTool ERROR %s:%d", description.c_str(), code);
  state.status = HelperToolCommunicator::kStatusLinkError;
  EventUtils::SetEvnt(state.event);
}

std::string ToolPath() {
  std::string path = HelperToolCommunicator::getSettings().toolPath;
  return path.empty() ? std::string(KIVO_HELPER_TOOL_PATH) : path;
}

}  // namespace

// ---- HelperToolCommunicator ----

HelperToolCommunicator::Settings HelperToolCommunicator::getSettings() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  return gSettings;
}

void HelperToolCommunicator::setSettings(const Settings& settings) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gSettings = settings;
}

HelperToolCommunicator::HelperToolCommunicator() = default;

HelperToolCommunicator::~HelperToolCommunicator() {
  std::vector<std::shared_ptr<ToolRun>> runs;
  {
    std::lock_guard<std::mutex> guard(stateMutex);
    runs.swap(readers);
    if (pending) pending->closeInput();
  }
  for (auto& run : runs) run->stop();
  for (auto& run : runs)
    if (run->reader.joinable()) run->reader.join();
}

HelperToolCommunicator* HelperToolCommunicator::getInstance() {
  static HelperToolCommunicator instance;  // made once, also when first asked from several threads
  return &instance;
}

int32_t HelperToolCommunicator::getAuthorizationRef(AuthorizationRef& authorization) {
  Log(kivo::LOG_INFO, "Inside getAuthorizationRef");
  authorization = nullptr;
  int32_t status = kivo::platform::kAuthorizationSuccess;
  auto auth = std::make_unique<Authorization>();
  if (!kivo::platform::HasAdministratorRights()) {
    // The administrator dialog: the tool's first run, through the elevation command.
    auth->throughCommand = true;
    std::string error;
    std::shared_ptr<ToolRun> run = StartTool(ToolPath(), error);
    if (!run) {
      status = kivo::platform::kAuthorizationInternal;
    } else if (run->waitReady()) {
      std::lock_guard<std::mutex> guard(stateMutex);
      if (pending) pending->closeInput();  // an earlier unused run ends on an empty request
      pending = run;
    } else {
      run->reap(true);
      status = kivo::platform::AuthorizationStatusForExit(run->exitStatus);
    }
  }
  if (status == kivo::platform::kAuthorizationSuccess) {
    std::lock_guard<std::mutex> guard(stateMutex);
    authorization = auth.get();
    authorizations.push_back(std::move(auth));
  }
  Log(kivo::LOG_INFO, "Inside getAuthorizationRef. Return Status: %ld", static_cast<long>(status));
  return status;
}

bool HelperToolCommunicator::isXPCSupported() {
  Log(kivo::LOG_INFO, "Inside isXPCSupported");
  KivoUtils::OSUtils::OSVersion version;
  KivoUtils::OSUtils::GetCurrentOSVersion(version);
  if (version.major > 10 || (version.major == 10 && version.minor >= 8)) {
    Log(kivo::LOG_TRACE, "Inside isXPCSupported. XPC is supported on current OS.");
    return true;
  }
  Log(kivo::LOG_INFO, "Inside isXPCSupported. XPC is not supported on current OS.");
  return false;
}

bool HelperToolCommunicator::blessHelper(AuthorizationRef authorization) {
  Log(kivo::LOG_INFO, "Inside blessHelper");
  if (!isXPCSupported()) return false;
  const std::string toolPath = ToolPath();
  const auto delay = getSettings().blessRetryDelay;
  std::string error;
  for (int attempt = 0; attempt < kBlessAttempts; ++attempt) {
    bool ok = authorization != nullptr;
    if (!ok) error = "no authorization";
    if (ok) ok = ToolInstalled(toolPath, error);
    if (ok && authorization->throughCommand) {
      std::lock_guard<std::mutex> guard(stateMutex);
      // The elevated run must still be there to take the request.
      if (pending && pending->reap(false)) {
        error = "the helper tool's elevated run ended";
        pending.reset();
      }
    }
    if (ok) {
      Log(kivo::LOG_INFO, "Inside blessHelper | SMJobBlessHelper blessed successfully");
      return true;
    }
    std::this_thread::sleep_for(delay);
  }
  Log(kivo::LOG_ERROR, "Inside blessHelper | Error in blessing SMJobBlessHelper");
  if (!error.empty()) Log(kivo::LOG_ERROR, "Inside blessHelper | Error: %s", error.c_str());
  return false;
}

std::string HelperToolCommunicator::buildCreateProcessAction(const std::string& path,
                                                             const std::vector<std::string>& args,
                                                             bool waitForFinish,
                                                             const std::vector<Dependency>& files,
                                                             const std::vector<Dependency>& folders) {
  KivoUtils::XMLParser1 parser;
  KivoUtils::XMLParser1::ZBNode root = nullptr, actionArgs = nullptr, cmdArgs = nullptr;
  if (!parser.initWithXMLString("<action></action>") || !parser.getRootNode(root)) return std::string();
  parser.addChildToNode("actionType", "createProcess", root);
  parser.addChildToNode("actionArgs", "", root, actionArgs);
  parser.addChildToNode("cmdArgs", "", actionArgs, cmdArgs);
  for (const std::string& arg : args) parser.addChildToNode("cmdArg", arg, cmdArgs);
  parser.addChildToNode("processPath", path, actionArgs);
  parser.addChildToNode("waitForFinish", waitForFinish ? "true" : "false", actionArgs);
  if (!files.empty() || !folders.empty()) {
    KivoUtils::XMLParser1::ZBNode dependencies = nullptr;
    parser.addChildToNode("dependencies", "", actionArgs, dependencies);
    auto add = [&](const char* kind, const Dependency& dependency) {
      KivoUtils::XMLParser1::ZBNode node = nullptr;
      parser.addChildToNode(kind, "", dependencies, node);
      parser.addChildToNode("source", dependency.first, node);
      parser.addChildToNode("destination", dependency.second, node);
    };
    for (const Dependency& file : files) add("file", file);
    for (const Dependency& folder : folders) add("folder", folder);
  }
  std::string xml;
  parser.getXMLString(xml);
  return xml;
}

int32_t HelperToolCommunicator::launchProcessViaHelperTool(const std::string& path,
                                                           const std::vector<std::string>& args,
                                                           bool waitForFinish, std::string& reply,
                                                           const std::vector<Dependency>& files,
                                                           const std::vector<Dependency>& folders) {
  Log(kivo::LOG_INFO, "Method Entry: launchProcessViaHelperTool path = %s", path.c_str());
  const std::string action = buildCreateProcessAction(path, args, waitForFinish, files, folders);
  Log(kivo::LOG_INFO, "Inside launchProcessViaHelperTool | Action request passed to NBHelperTool: %s%s",
      kZeroWidthSpace, MaskSecrets(action).c_str());
  int32_t status = getInstance()->sendMessageToHelperTool(action, reply, kToolLabel);
  Log(kivo::LOG_INFO,
      "Inside launchProcessViaHelperTool | Status:%d & Response XML recevied from NBHelperTool: %s%s",
      status, kZeroWidthSpace, reply.c_str());
  return status;
}

void HelperToolCommunicator::connectToHelperTool(const std::string& serviceName) {
  Log(kivo::LOG_TRACE, "Inside connectToHelperTool");
  std::lock_guard<std::mutex> guard(stateMutex);
  if (connection) return;
  Log(kivo::LOG_TRACE, "Not connected with tool, establishing connection");
  const std::string toolPath = ToolPath();
  if (pending) {
    std::shared_ptr<ToolRun> run = std::move(pending);
    pending.reset();
    if (run->program == toolPath) {
      connection = std::move(run);
      return;
    }
    run->closeInput();  // a run of another tool than the one now set: it ends on an empty request
    run->reap(false);
  }
  std::string error;
  connection = StartTool(toolPath, error);
  if (!connection)
    Log(kivo::LOG_ERROR, "Could not start the helper tool %s: %s", serviceName.c_str(), error.c_str());
}

int32_t HelperToolCommunicator::sendMessageToHelperTool(const std::string& actionXML, std::string& reply,
                                                        const std::string& serviceName) {
  Log(kivo::LOG_INFO, "Method Entry: sendMessageToHelperTool inactionXML = %s with helper %s",
      MaskSecrets(actionXML).c_str(), serviceName.c_str());
  KivoUtils::AutoAcquireCriticalSection hold(lock);
  Log(kivo::LOG_TRACE, "Helper tool Lock acquired");
  reapFinishedReaders();

  bool connected;
  {
    std::lock_guard<std::mutex> guard(stateMutex);
    connected = connection != nullptr;
  }
  if (!connected) connectToHelperTool(serviceName);

  // Shared with the reader: a late reply writes here after this call has returned.
  auto state = std::make_shared<RequestState>();
  std::shared_ptr<ToolRun> run;
  {
    // One run of the tool serves one request.
    std::lock_guard<std::mutex> guard(stateMutex);
    run = std::move(connection);
    connection.reset();
  }
  int32_t status;
  if (run && state->event != nullptr) {
    const bool written = WriteAll(run->toTool, actionXML);
    const int writeError = errno;
    run->closeInput();
    if (!written) DeliverError(*state, std::strerror(writeError), writeError);

    run->reader = std::thread([run, state] {
      while (run->readMore()) {
      }
      const bool stopped = [&] {
        pollfd p{run->wake[0], POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
      }();
      if (!stopped) {
        run->takeReadyLine();
        run->reap(true);
        if (!run->received.empty()) {
          DeliverReply(*state, run->received);
        } else {
          Log(kivo::LOG_ERROR, "connection with helper tool invalidated");
          DeliverError(*state, "The helper tool ended without a reply", run->exitStatus);
        }
      }
      run->finished = true;
    });
    {
      std::lock_guard<std::mutex> guard(stateMutex);
      readers.push_back(run);
    }

    int64_t waitMs = getSettings().replyTimeout.count();
    KivoUtils::XMLParser1 parser;
    std::string waitForFinish;
    if (parser.initWithXMLString(actionXML) &&
        parser.stringValueForXQuery("/action/actionArgs/waitForFinish", waitForFinish) &&
        KivoUtils::StringUtils::ToLower(waitForFinish) == "true") {
      Log(kivo::LOG_TRACE, "sendMessageToHelperTool: waitforfinish is true");
      waitMs = -1;
    }
    const int waited = EventUtils::WaitforEvent(state->event, waitMs);
    std::lock_guard<std::mutex> guard(state->mutex);
    if (waited == KivoUtils::kEventTimedOut && !state->answered) {
      Log(kivo::LOG_ERROR, "sendMessageToHelperTool: Wait Timed Out");
      state->status = kStatusTimedOut;
    }
    state->abandoned = true;
    status = state->status;
    reply = state->reply;
  } else {
    Log(kivo::LOG_ERROR, "sendMessageToHelperTool failed!");
    status = kStatusNoConnection;
    reply = kDefaultReply;
  }
  Log(kivo::LOG_INFO, "Method Exit: sendMessageToHelperTool retCode = %d", status);
  return status;
}

void HelperToolCommunicator::reapFinishedReaders() {
  std::vector<std::shared_ptr<ToolRun>> done;
  {
    std::lock_guard<std::mutex> guard(stateMutex);
    for (auto it = readers.begin(); it != readers.end();) {
      if ((*it)->finished) {
        done.push_back(*it);
        it = readers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& run : done)
    if (run->reader.joinable()) run->reader.join();
}

bool HelperToolCommunicator::createGUIDString(std::string& out) {
  std::string guid;
  KivoUtils::StringUtils::GUIDString(guid);
  out = guid;
  return true;
}
