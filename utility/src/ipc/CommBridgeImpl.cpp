#include "CommunicationBridge/CommBridgeImpl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "KivoUtils/LogEntry.h"
#include "KivoUtils/StringUtils.h"
#include "platform/ConsoleUser.h"

namespace CommunicationBridge {
namespace {

constexpr const char* kComponent = "CommBridge";

#define CB_LOG(level, ...) KivoUtils::LogMessage(nullptr, kComponent, level, __VA_ARGS__)

// A new GUID text: 36 upper-case hexadecimal digits in groups of 8-4-4-4-12 (a random UUID).
std::string NewGuidString() {
  std::string guid;
  KivoUtils::StringUtils::GUIDString(guid);
  return guid;
}

std::recursive_mutex& QueueLock() {  // "edt.CB.messageQueue"
  static std::recursive_mutex lock;
  return lock;
}

std::mutex gTimingMutex;
BridgeTiming gTiming;

// Marks the listener thread of a bridge, so that calls made from its callbacks are recognised.
thread_local const CommBridgeImpl* tCurrentListenerOf = nullptr;

// Who may own the FIFOs: this process's effective user, and the console user on whose behalf a root
// process links to a user's process.
struct Owners {
  uid_t self;
  std::optional<uid_t> console;
  std::optional<gid_t> consoleGid;
  bool accepts(uid_t uid) const { return uid == self || (console && uid == *console); }
};

Owners ExpectedOwners() {
  Owners owners{geteuid(), std::nullopt, std::nullopt};
  if (auto user = kivo::platform::GetConsoleUser()) {
    owners.console = user->uid;
    owners.consoleGid = user->gid;
  }
  return owners;
}

// A FIFO fit for the link: a FIFO with one link, owned by an accepted user, with no access for group
// or others.
bool IsPrivateFifo(const struct stat& st, const Owners& owners) {
  return S_ISFIFO(st.st_mode) && st.st_nlink == 1 && owners.accepts(st.st_uid) &&
         (st.st_mode & 077) == 0;
}

enum class Prepared { Ok, Unsafe, Failed };

// The node at a path as it was checked.
struct NodeId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
};

// Removes the node at `path` while it is still the FIFO `node` names; forgets it.
void RemoveIfSame(const std::string& path, NodeId& node) {
  if (!node.known) return;
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_dev == node.dev && st.st_ino == node.ino) {
    unlink(path.c_str());
  }
  node = NodeId{};
}

// A root process links on behalf of the console user: the user's side must be able to open the FIFO,
// which stays closed to everyone else. /tmp is sticky, so nobody else can replace the node in
// between. False (errno set) when the owner could not be changed.
bool HandToConsoleUser(const std::string& path, const Owners& owners) {
  if (owners.self != 0 || !owners.console || *owners.console == 0) return true;
  return lchown(path.c_str(), *owners.console, owners.consoleGid.value_or(0)) == 0;
}

// The name becomes part of a path in /tmp; it must stay a plain file name there.
bool IsPlainPipeName(const std::string& pipeName) {
  return !pipeName.empty() && pipeName.find('/') == std::string::npos && pipeName != "." && pipeName != "..";
}

// Makes sure a private FIFO exists at `path`: creates it exclusively with mode 0600, or accepts an
// existing one that passes IsPrivateFifo (a symbolic link, a second hard link, another type, a
// foreign owner or wider permissions are refused). `created` tells whether this call made it; `node`
// names the FIFO that was accepted.
Prepared PrepareFifo(const std::string& path, const Owners& owners, bool isWrite, bool& created, NodeId& node) {
  created = false;
  node = NodeId{};
  const char* exists = isWrite ? "Write pipe already exists." : "Read pipe already exists.";
  struct stat st{};
  int accessCode = lstat(path.c_str(), &st);
  if (accessCode != 0 && errno == ENOENT) {
    if (mkfifo(path.c_str(), 0600) == 0) {
      created = true;
      if (!HandToConsoleUser(path, owners)) {
        int err = errno;
        unlink(path.c_str());
        created = false;
        CB_LOG(kivo::LOG_ERROR,
            isWrite ? "Creating write pipe failed with access code %i and mkfifo code %i, errno = %i"
                    : "Creating read pipe failed with access code %i & mkfifo code %i, errno = %i",
            accessCode, 0, err);
        return Prepared::Failed;
      }
      if (lstat(path.c_str(), &st) == 0 && IsPrivateFifo(st, owners)) node = NodeId{st.st_dev, st.st_ino, true};
      return Prepared::Ok;
    }
    int err = errno;
    if (err != EEXIST) {
      CB_LOG(kivo::LOG_ERROR,
          isWrite ? "Creating write pipe failed with access code %i and mkfifo code %i, errno = %i"
                  : "Creating read pipe failed with access code %i & mkfifo code %i, errno = %i",
          accessCode, -1, err);
      return Prepared::Failed;
    }
    // Another process created it meanwhile: examine what is there now.
    if (lstat(path.c_str(), &st) != 0) return Prepared::Failed;
  } else if (accessCode != 0) {
    CB_LOG(kivo::LOG_ERROR,
        isWrite ? "Creating write pipe failed with access code %i and mkfifo code %i, errno = %i"
                : "Creating read pipe failed with access code %i & mkfifo code %i, errno = %i",
        accessCode, 0, errno);
    return Prepared::Failed;
  }
  if (!IsPrivateFifo(st, owners)) return Prepared::Unsafe;
  CB_LOG(kivo::LOG_INFO, "%s", exists);
  node = NodeId{st.st_dev, st.st_ino, true};
  return Prepared::Ok;
}

// Checks an opened end (the node may have been swapped since the lstat) and records its identity.
bool CheckOpened(int fd, const Owners& owners, dev_t& dev, ino_t& ino) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || !IsPrivateFifo(st, owners)) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

void IgnoreBrokenPipeSignal() {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace

void SetBridgeTiming(const BridgeTiming& timing) {
  std::lock_guard<std::mutex> lock(gTimingMutex);
  gTiming = timing;
}

BridgeTiming GetBridgeTiming() {
  std::lock_guard<std::mutex> lock(gTimingMutex);
  return gTiming;
}

// ---- MsgQueue ----

bool MsgQueue::push(const CBPacket& packet) {
  std::lock_guard<std::recursive_mutex> lock(QueueLock());
  packets.push_back(packet);
  return true;
}

bool MsgQueue::pop(CBPacket& packet) {
  std::lock_guard<std::recursive_mutex> lock(QueueLock());
  if (packets.empty()) return false;
  packet = std::move(packets.front());
  packets.pop_front();
  return true;
}

bool MsgQueue::clearQueue() {
  std::lock_guard<std::recursive_mutex> lock(QueueLock());
  packets.clear();
  return true;
}

// ---- CommBridgeImpl ----

int CommBridgeImpl::CreateFifoPair(const std::string& pipeName, FifoPair& pair) {
  pair = FifoPair{};
  if (!IsPlainPipeName(pipeName)) {
    CB_LOG(kivo::LOG_WARN, "Pipe name is invalid.");
    return kInvalidArguments;
  }
  const Owners owners = ExpectedOwners();
  FifoPair made;
  made.inPath = "/tmp/" + pipeName + "_IN";
  made.outPath = "/tmp/" + pipeName + "_OUT";
  struct Node {
    const std::string& path;
    dev_t& dev;
    ino_t& ino;
    bool created;
  } nodes[] = {{made.inPath, made.inDev, made.inIno, false}, {made.outPath, made.outDev, made.outIno, false}};
  int result = kOk;
  for (Node& node : nodes) {
    if (mkfifo(node.path.c_str(), 0600) != 0) {
      const int err = errno;
      CB_LOG(kivo::LOG_ERROR, "Creating pipe %s failed, errno = %i", node.path.c_str(), err);
      result = err == EEXIST ? kUnsafePipePath : kCreateOrOpenFailed;
      break;
    }
    node.created = true;
    if (!HandToConsoleUser(node.path, owners)) {
      CB_LOG(kivo::LOG_ERROR, "Handing pipe %s to the console user failed, errno = %i", node.path.c_str(), errno);
      result = kCreateOrOpenFailed;
      break;
    }
    struct stat st{};
    if (lstat(node.path.c_str(), &st) != 0 || !IsPrivateFifo(st, owners)) {
      result = kUnsafePipePath;
      break;
    }
    node.dev = st.st_dev;
    node.ino = st.st_ino;
  }
  if (result != kOk) {
    for (const Node& node : nodes) {
      if (node.created) unlink(node.path.c_str());
    }
    return result;
  }
  made.made = true;
  pair = made;
  return kOk;
}

void CommBridgeImpl::RemoveFifoPair(FifoPair& pair) {
  if (pair.made) {
    auto removeIfSame = [](const std::string& path, dev_t dev, ino_t ino) {
      struct stat st{};
      if (lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_dev == dev && st.st_ino == ino) {
        unlink(path.c_str());
      }
    };
    removeIfSame(pair.inPath, pair.inDev, pair.inIno);
    removeIfSame(pair.outPath, pair.outDev, pair.outIno);
  }
  pair = FifoPair{};
}

CommBridgeImpl::CommBridgeImpl() : lockName("edt.CB.PipeDataTransfer" + NewGuidString()) {}

CommBridgeImpl::~CommBridgeImpl() {
  listening = false;
  closePipes();
  if (listener.joinable()) {
    if (onListenerThread()) {
      listener.detach();  // destroyed from its own callback: nothing else can end it
    } else {
      listener.join();
    }
  }
  closeReadEnd();
  for (int& fd : wakePipe) {
    if (fd != -1) close(fd);
    fd = -1;
  }
  removeFifos();
}

bool CommBridgeImpl::onListenerThread() const { return tCurrentListenerOf == this; }

int CommBridgeImpl::initCommBridge(PipeContext context, const std::string& pipeName, bool wait,
                                   unsigned int timeoutMs, PacketCallback callback,
                                   void* callbackContextArg) {
  CB_LOG(kivo::LOG_TRACE, "Inside initCommBridge, creating pipe %s", pipeName.c_str());
  std::lock_guard<std::recursive_mutex> guard(bridgeLock);
  if (callback != nullptr) {
    std::lock_guard<std::mutex> lock(callbackLock);  // the listener may be announcing a packet
    packetCallback = callback;
    callbackContext = callbackContextArg;
  }
  if (initialised) {
    CB_LOG(kivo::LOG_INFO, "Pipe already initialized.");
    return kAlreadyInitialised;
  }
  if (pipeName.empty()) {
    CB_LOG(kivo::LOG_WARN, "Pipe name is empty.");
    return kInvalidArguments;
  }
  if (!IsPlainPipeName(pipeName)) {
    CB_LOG(kivo::LOG_WARN, "Pipe name is invalid.");
    return kInvalidArguments;
  }
  if (context < 1 || context > 4) {
    CB_LOG(kivo::LOG_WARN, "Pipe context is invalid with value %i", context);
    return kInvalidArguments;
  }

  // A listener of an earlier link that was closed from its own callback has ended by now; from that
  // callback itself the bridge cannot link again.
  if (listener.joinable()) {
    if (onListenerThread()) {
      CB_LOG(kivo::LOG_ERROR, "Creating new thread for read pipe failed with status %i.", EDEADLK);
      return kCreateOrOpenFailed;
    }
    listener.join();
  }
  for (int& fd : wakePipe) {
    if (fd != -1) close(fd);
    fd = -1;
  }

  const BridgeTiming timing = GetBridgeTiming();
  const Owners owners = ExpectedOwners();
  pipePathBase = "/tmp/" + pipeName;
  const bool mainSide = context <= 2;
  writePath = pipePathBase + (mainSide ? "_OUT" : "_IN");
  readPath = pipePathBase + (mainSide ? "_IN" : "_OUT");
  writeFifo = FifoIdentity{};
  readFifo = FifoIdentity{};

  // A link that fails removes both FIFOs while they are still the private nodes it checked, also
  // those its peer made: a peer that was killed before the link never removes them itself.
  bool created = false;
  NodeId writeNode, readNode;
  auto abandon = [&] {
    writeFifo = FifoIdentity{};
    readFifo = FifoIdentity{};
    RemoveIfSame(writePath, writeNode);
    RemoveIfSame(readPath, readNode);
  };
  Prepared prepared = PrepareFifo(writePath, owners, true, created, writeNode);
  if (prepared != Prepared::Ok) return prepared == Prepared::Unsafe ? kUnsafePipePath : kCreateOrOpenFailed;
  prepared = PrepareFifo(readPath, owners, false, created, readNode);
  if (prepared != Prepared::Ok) {
    abandon();
    return prepared == Prepared::Unsafe ? kUnsafePipePath : kCreateOrOpenFailed;
  }

  int rfd = open(readPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  CB_LOG(kivo::LOG_TRACE, "Opening read pipe returned status %i", rfd);
  if (rfd == -1) {
    int err = errno;
    abandon();
    if (err == ELOOP) return kUnsafePipePath;
    CB_LOG(kivo::LOG_ERROR, "Opening read pipe failed with return code %i, errno = %i", rfd, err);
    return kCreateOrOpenFailed;
  }
  if (!CheckOpened(rfd, owners, readFifo.dev, readFifo.ino)) {
    close(rfd);
    abandon();
    return kUnsafePipePath;
  }
  readFifo.known = true;
  readNode = NodeId{readFifo.dev, readFifo.ino, true};  // the node that was opened

  const unsigned int attempts = wait ? timeoutMs / 500 : 1;
  int wfd = -1;
  bool stopped = false;
  for (unsigned int attempt = 0; attempt < attempts; ++attempt) {
    {
      std::lock_guard<std::mutex> lock(openStopMutex);
      stopped = openStopped || std::chrono::steady_clock::now() >= openStopAt;
    }
    if (stopped) break;
    wfd = open(writePath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (wfd == -1 && err != ENXIO) {
      close(rfd);
      abandon();
      if (err == ELOOP) return kUnsafePipePath;
      CB_LOG(kivo::LOG_ERROR, "Opening write pipe failed with errno %i", err);
      return kCreateOrOpenFailed;
    }
    waitBeforeNextOpen(timing.openRetryDelay);
    if (wfd != -1) break;
  }
  CB_LOG(kivo::LOG_TRACE, "Opening write pipe returned status %i", wfd);
  if (wfd == -1) {
    if (stopped)
      CB_LOG(kivo::LOG_INFO, "Opening write pipe stopped: the process is ending.");
    else
      CB_LOG(kivo::LOG_ERROR, "Opening write pipe failed. Errno couldn't be determined.");
    close(rfd);
    abandon();
    return kPeerDidNotOpen;
  }
  if (!CheckOpened(wfd, owners, writeFifo.dev, writeFifo.ino)) {
    close(wfd);
    close(rfd);
    abandon();
    return kUnsafePipePath;
  }
  writeFifo.known = true;
  writeNode = NodeId{writeFifo.dev, writeFifo.ino, true};

  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    close(wfd);
    close(rfd);
    abandon();
    CB_LOG(kivo::LOG_ERROR, "Creating new thread for read pipe failed with status %i.", err);
    return kCreateOrOpenFailed;
  }

  readFd = rfd;
  writeFd = wfd;
  initialised = true;
  queue.clearQueue();
  IgnoreBrokenPipeSignal();
  listening = true;
  listenerActive = true;
  try {
    listener = std::thread([this] { listenerThread(this); });
  } catch (const std::system_error& e) {
    CB_LOG(kivo::LOG_ERROR, "Creating new thread for read pipe failed with status %i.", e.code().value());
    listening = false;
    listenerActive = false;
    closeBridge();
    removeFifos();  // no listener was started, so closing did not remove them
    return kCreateOrOpenFailed;
  }
  // The read end stays non-blocking: the listener waits for data with poll(), together with the
  // wake-up pipe through which closing the bridge ends the wait.
  return kOk;
}

void* CommBridgeImpl::listenerThread(void* bridge) {
  auto* self = static_cast<CommBridgeImpl*>(bridge);
  tCurrentListenerOf = self;
  self->listenerLoop();
  self->closeReadEnd();
  self->listenerActive = false;
  tCurrentListenerOf = nullptr;
  return nullptr;
}

bool CommBridgeImpl::wakeListener() {
  if (wakePipe[1] == -1) return false;
  const char byte = 1;
  return write(wakePipe[1], &byte, 1) == 1;
}

void CommBridgeImpl::stopOpening() {
  {
    std::lock_guard<std::mutex> lock(openStopMutex);
    openStopped = true;
  }
  openStopChanged.notify_all();
}

void CommBridgeImpl::stopOpeningAt(std::chrono::steady_clock::time_point at) {
  std::lock_guard<std::mutex> lock(openStopMutex);
  openStopAt = std::min(openStopAt, at);
}

bool CommBridgeImpl::waitBeforeNextOpen(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(openStopMutex);
  return !openStopChanged.wait_for(lock, delay, [this] { return openStopped; });
}

// Sleeps up to `delay`; true when woken through the wake-up pipe instead.
bool CommBridgeImpl::waitForWake(std::chrono::milliseconds delay) {
  pollfd wake{wakePipe[0], POLLIN, 0};
  int rc = poll(&wake, 1, static_cast<int>(delay.count()));
  return rc > 0;
}

void CommBridgeImpl::listenerLoop() {
  const BridgeTiming timing = GetBridgeTiming();
  int emptyReads = 0;
  bool writerSeen = false;
  const int fd = readFd;
  enum class End { Stopped, Closed, ReadError, BodyError };
  End end = End::Stopped;
  int failedErrno = 0;

  // Waits until the read end has data or is hung up (true), or until woken or `timeoutMs` passes.
  auto waitReadable = [&](int timeoutMs, bool& woken) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    woken = false;
    int rc = poll(fds, 2, timeoutMs);
    if (rc > 0 && (fds[1].revents & POLLIN)) woken = true;
    return rc > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  };

  while (listening && initialised) {
    // Before the first packet the peer may not have opened its write end yet; a FIFO that never had
    // a writer does not report a hang-up, so look again after every short delay.
    // Once a writer has been seen, its leaving is reported as a hang-up and poll() may wait freely.
    const int timeoutMs = writerSeen ? -1 : static_cast<int>(timing.emptyReadDelay.count());
    bool woken = false;
    waitReadable(timeoutMs, woken);
    if (woken || !(listening && initialised)) continue;

    int32_t header[3];
    ssize_t n = read(fd, header, kPacketHeaderSize);
    if (n == 0) {
      if (emptyReads < timing.maxEmptyReads) {
        ++emptyReads;
        waitForWake(timing.emptyReadDelay);
        continue;
      }
      end = End::Closed;
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN) writerSeen = true;  // a writer is there, with nothing to say yet
      if (errno == EAGAIN || errno == EINTR) continue;
      failedErrno = errno;
      end = End::ReadError;
      break;
    }
    if (static_cast<size_t>(n) < kPacketHeaderSize) {
      end = End::Closed;
      break;
    }
    emptyReads = timing.maxEmptyReads;
    writerSeen = true;
    const int32_t length = header[2];
    if (length <= 0 || length > kMaxPacketLength) {
      end = End::Closed;
      break;
    }

    std::vector<char> body(static_cast<size_t>(length));
    size_t got = 0;
    while (got < body.size()) {
      if (!(listening && initialised)) return;  // stopped: no partial packet is delivered
      ssize_t r = read(fd, body.data() + got, body.size() - got);
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r == 0) {
        end = End::Closed;
        break;
      } else if (errno == EAGAIN) {
        waitReadable(-1, woken);
      } else if (errno != EINTR) {
        failedErrno = errno;
        end = End::BodyError;
        break;
      }
    }
    if (got < body.size()) break;

    CBPacket packet;
    packet.type = header[0];
    packet.tag = header[1];
    packet.data.assign(body.data(), strnlen(body.data(), body.size()));
    packet.length = static_cast<int32_t>(packet.data.size() + 1);
    pushPacket(packet);
  }

  // The bridge is closed before the error is announced, so that the owner's callback finds it
  // closed (a write from there returns -4 instead of failing again).
  switch (end) {
    case End::Stopped:
      return;
    case End::Closed:
      CB_LOG(kivo::LOG_INFO, "Pipe %i is closed on other end or is invalid", fd);
      closePipes();
      insertErrorPacket(kErrorPipeClosed);
      return;
    case End::ReadError:
      CB_LOG(kivo::LOG_WARN, "Error in reading packet info from the pipe %i, errno = %i", fd, failedErrno);
      closePipes();
      insertErrorPacket(kErrorReading);
      return;
    case End::BodyError:
      CB_LOG(kivo::LOG_WARN, "Error in reading packet buffer from the pipe %i, errno = %i", fd, failedErrno);
      closePipes();
      insertErrorPacket(kErrorReading);
      return;
  }
}

int CommBridgeImpl::writeLoop(int fd, const char* bytes, size_t count) {
  const BridgeTiming timing = GetBridgeTiming();
  size_t done = 0;
  for (int attempt = 0; attempt < timing.maxWriteAttempts; ++attempt) {
    ssize_t n = write(fd, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      if (done == count) return 0;
    } else if (n == 0) {
      CB_LOG(kivo::LOG_WARN, "Aborting write on pipe %i , pipe closed on other end.", fd);
      return -1;
    } else if (errno != EAGAIN && errno != EINTR) {
      CB_LOG(kivo::LOG_WARN, "Aborting write on pipe %i , errno: %i", fd, errno);
      return -1;
    }
    std::this_thread::sleep_for(timing.writeRetryDelay);
  }
  CB_LOG(kivo::LOG_WARN, "Aborting write on pipe %i , max tries exceeded", fd);
  return 3;
}

int CommBridgeImpl::CBWritePacket(const CBPacket& packet) {
  std::unique_lock<std::recursive_mutex> guard(bridgeLock);
  if (!initialised) {
    CB_LOG(kivo::LOG_WARN, "Pipe %i not initialized, aborting write.", writeFd.load());
    return kWriteNotInitialised;
  }
  const size_t length = packet.data.size() + 1;
  if (length > static_cast<size_t>(kMaxPacketLength)) {
    CB_LOG(kivo::LOG_WARN, "Data size %i is larger than max buffer size, aborting write.",
        static_cast<int>(length));
    return kWriteTooLong;
  }
  const int fd = writeFd;
  if (fd == -1) {
    CB_LOG(kivo::LOG_WARN, "Out pipe handle is invalid, aborting write.");
    return kWriteFailed;
  }
  const int32_t header[3] = {packet.type, packet.tag, static_cast<int32_t>(length)};
  int rc = writeLoop(fd, reinterpret_cast<const char*>(header), kPacketHeaderSize);
  if (rc == 3) {
    CB_LOG(kivo::LOG_WARN, "Writing info packet to pipe failed with error code %i", rc);
    return kWritePipeFull;
  }
  if (rc == 0) {
    // The text and its terminating NUL (std::string keeps one after the last character).
    rc = writeLoop(fd, packet.data.c_str(), length);
    if (rc != 0) CB_LOG(kivo::LOG_WARN, "Writing data packet to pipe failed with error code %i", rc);
  } else {
    CB_LOG(kivo::LOG_WARN, "Writing info packet to pipe failed with error code %i", rc);
  }
  if (rc != 0) {
    closePipes();
    // Announced without the bridge lock held: the owner's callback may close the bridge, which
    // waits for the listener, which may itself be waiting for this lock in closePipes.
    guard.unlock();
    insertErrorPacket(kErrorSending);
    return kWriteFailed;
  }
  return kWriteOk;
}

int CommBridgeImpl::CBReadPacket(CBPacket& packet) {
  if (queue.pop(packet)) return kReadOk;
  if (!initialised) return kReadNotInitialised;
  packet = CBPacket{kPacketTypeNone, kPacketTag, 0, std::string()};
  return kReadEmpty;
}

void CommBridgeImpl::announce() {
  PacketCallback callback;
  void* context;
  {
    std::lock_guard<std::mutex> lock(callbackLock);
    callback = packetCallback;
    context = callbackContext;
  }
  if (callback != nullptr) callback(context);
}

void CommBridgeImpl::insertErrorPacket(const std::string& text) {
  CBPacket packet{kPacketTypeError, kPacketTag, static_cast<int32_t>(text.size() + 1), text};
  queue.push(packet);
  announce();
}

bool CommBridgeImpl::pushPacket(const CBPacket& packet) {
  queue.push(packet);
  announce();
  return true;
}

void CommBridgeImpl::closeReadEnd() {
  std::lock_guard<std::mutex> lock(fdLock);
  int fd = readFd.exchange(-1);
  if (fd != -1) {
    CB_LOG(kivo::LOG_TRACE, "Closing inPipe %i", fd);
    close(fd);
  }
}

bool CommBridgeImpl::closePipes() {
  // The write end is closed under the bridge lock, so never while a write is using it.
  std::lock_guard<std::recursive_mutex> guard(bridgeLock);
  int fd = writeFd.exchange(-1);
  if (fd != -1) {
    CB_LOG(kivo::LOG_TRACE, "Closing outPipe %i", fd);
    close(fd);
  }
  // The read end belongs to a running listener, which closes it when it ends; closing it under its
  // feet would let it read from whatever file reuses the number.
  if (!listenerActive || onListenerThread()) closeReadEnd();
  initialised = false;
  wakeListener();
  return true;
}

void CommBridgeImpl::removeFifos() {
  // Only the nodes that were linked, and only while they are still those nodes.
  auto removeIfSame = [](const std::string& path, FifoIdentity& id) {
    if (!id.known) return;
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_dev == id.dev &&
        st.st_ino == id.ino) {
      unlink(path.c_str());
    }
    id = FifoIdentity{};
  };
  removeIfSame(writePath, writeFifo);
  removeIfSame(readPath, readFifo);
}

int CommBridgeImpl::closeBridge() {
  CB_LOG(kivo::LOG_TRACE, "Inside closeBridge");
  listening = false;
  closePipes();
  CB_LOG(kivo::LOG_TRACE, "All pipes closed properly");
  if (!listener.joinable()) {
    // Never linked, or closed before: there is no listener to join. Nothing failed, so nothing is
    // reported; the result still tells the caller that no listener was joined.
    return -3;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(bridgeLock);
    removeFifos();
  }
  if (onListenerThread()) {
    // Closed from the bridge's own callback: the listener ends when the callback returns and is
    // joined by the next initCommBridge or by the destructor.
    return 0;
  }
  try {
    listener.join();
  } catch (const std::system_error& e) {
    CB_LOG(kivo::LOG_WARN, "pthread_join failed with return code %i", e.code().value());
    return -3;
  }
  closeReadEnd();
  for (int& wfd : wakePipe) {
    if (wfd != -1) close(wfd);
    wfd = -1;
  }
  return 0;
}

}  // namespace CommunicationBridge
