#pragma once
// The named-pipe bridge between two installer processes on one machine.
//
// Each side writes packets into one FIFO and reads the other on a listener thread of its own; every
// packet read is queued and announced through a callback. Base path "/tmp/" + pipe name:
//   context 1, 2 (main side):   writes base + "_OUT", reads base + "_IN"
//   context 3, 4 (helper side): writes base + "_IN",  reads base + "_OUT"
//
// Wire format of one packet, host byte order: int32 type, int32 tag (0xFFFF), int32 length L (text
// length + 1, 1 <= L <= kMaxPacketLength), then the text and one NUL byte.
//
// The FIFOs are private to the two sides: created exclusively with mode 0600 (by a root process on
// behalf of the console user, owned by that user), opened without following links and checked to be
// FIFOs with one link, no access for group or others, and an owner that is this process's effective
// user or the console user. The side that closes the bridge removes them; a side whose link fails
// removes both at once while they are still the nodes it checked, whoever made them. The side that starts its
// peer with the pipe's name on the command line (which every user may read) makes both FIFOs before
// the start (CreateFifoPair), so that nobody else can make them first.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace CommunicationBridge {

using PipeContext = int32_t;

constexpr int32_t kPacketTypeMessage = 10;
constexpr int32_t kPacketTypeError = 4;
constexpr int32_t kPacketTypeNone = 0xFFFF;
constexpr int32_t kPacketTag = 0xFFFF;
constexpr int32_t kMaxPacketLength = 409600;  // text + NUL
constexpr size_t kPacketHeaderSize = 12;

// Texts of the type-4 packets that the bridge queues itself.
constexpr const char* kErrorPipeClosed = "Pipe is closed on other end or is invalid";
constexpr const char* kErrorReading = "Error in reading data from the pipe";
constexpr const char* kErrorSending = "Error in sending the data to the pipe";

struct CBPacket {
  int32_t type = kPacketTypeNone;
  int32_t tag = kPacketTag;
  int32_t length = 0;
  std::string data;
};

// Received packets, oldest first. Every queue of the process is guarded by one process-wide lock.
class MsgQueue {
 public:
  bool push(const CBPacket& packet);
  bool pop(CBPacket& packet);
  bool clearQueue();

 private:
  std::deque<CBPacket> packets;
};

// The bridge's waits. The defaults are the protocol's; tests shorten them.
struct BridgeTiming {
  std::chrono::milliseconds openRetryDelay{500};      // between attempts to open the write end
  std::chrono::milliseconds emptyReadDelay{5};        // after an empty read before the first packet
  int maxEmptyReads = 1000;                           // empty reads tolerated before the first packet
  std::chrono::milliseconds writeRetryDelay{10};      // after a blocked or partial write
  int maxWriteAttempts = 3000;                        // write attempts per header or body
};

// Process-wide; set before bridges are linked.
void SetBridgeTiming(const BridgeTiming& timing);
BridgeTiming GetBridgeTiming();

using PacketCallback = void (*)(void*);

class CommBridgeImpl {
 public:
  // initCommBridge results.
  enum : int {
    kOk = 0,
    kAlreadyInitialised = 5,
    kInvalidArguments = -7,
    kUnsafePipePath = -4,
    kCreateOrOpenFailed = -6,
    kPeerDidNotOpen = 4,
  };
  // CBWritePacket results.
  enum : int {
    kWriteOk = 0,
    kWriteNotInitialised = -4,
    kWriteTooLong = 2,
    kWriteFailed = -1,
    kWritePipeFull = 3,
  };
  // CBReadPacket results.
  enum : int { kReadOk = 0, kReadEmpty = 1, kReadNotInitialised = -4 };

  // The two FIFOs of a link as CreateFifoPair made them.
  struct FifoPair {
    std::string inPath, outPath;
    dev_t inDev = 0, outDev = 0;
    ino_t inIno = 0, outIno = 0;
    bool made = false;
  };
  // Creates both FIFOs of `pipeName` exclusively and private, as initCommBridge makes them (mode
  // 0600; made by root on behalf of the console user, owned by that user). Both sides' initCommBridge
  // then open them with every check. kOk; kUnsafePipePath when something is at either path already
  // (it is left as it is); kInvalidArguments for a name that is no plain file name;
  // kCreateOrOpenFailed otherwise. A failure leaves nothing behind.
  static int CreateFifoPair(const std::string& pipeName, FifoPair& pair);
  // Removes the pair's FIFOs while they are still the nodes CreateFifoPair made, and forgets them.
  static void RemoveFifoPair(FifoPair& pair);

  CommBridgeImpl();
  // Owners call closeBridge first; a listener still running is stopped and joined here.
  ~CommBridgeImpl();
  CommBridgeImpl(const CommBridgeImpl&) = delete;
  CommBridgeImpl& operator=(const CommBridgeImpl&) = delete;

  int initCommBridge(PipeContext context, const std::string& pipeName, bool wait,
                     unsigned int timeoutMs, PacketCallback callback, void* callbackContext);
  int CBWritePacket(const CBPacket& packet);
  int CBReadPacket(CBPacket& packet);
  int closeBridge();
  // Ends initCommBridge's wait for the peer before its next attempt, in the call under way or in a
  // later one: it returns kPeerDidNotOpen and removes the FIFOs it checked. It holds for the rest of
  // the bridge's life (the process is ending).
  void stopOpening();
  // The same, once `at` has come: a peer that opens before then still links.
  void stopOpeningAt(std::chrono::steady_clock::time_point at);
  bool closePipes();
  void insertErrorPacket(const std::string& text);
  bool pushPacket(const CBPacket& packet);

  static void* listenerThread(void* bridge);

  bool isInitialised() const { return initialised.load(); }
  const std::string& getLockName() const { return lockName; }

 private:
  struct FifoIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
  };

  void listenerLoop();
  void announce();  // calls the callback with its context
  int writeLoop(int fd, const char* bytes, size_t count);
  bool wakeListener();
  bool waitForWake(std::chrono::milliseconds delay);
  // Sleeps up to `delay` between attempts to open the write end; false once opening is stopped.
  bool waitBeforeNextOpen(std::chrono::milliseconds delay);
  void closeReadEnd();
  void removeFifos();
  bool onListenerThread() const;

  std::string pipePathBase;
  std::thread listener;
  std::string lockName;
  std::atomic<bool> listening{false};
  std::atomic<bool> initialised{false};
  PacketCallback packetCallback = nullptr;
  void* callbackContext = nullptr;
  MsgQueue queue;
  std::atomic<int> readFd{-1};
  std::atomic<int> writeFd{-1};

  std::mutex callbackLock;           // keeps callback and context together
  std::recursive_mutex bridgeLock;  // named by lockName: serialises initCommBridge and writes
  std::mutex fdLock;                // guards closing of the read end
  std::atomic<bool> listenerActive{false};
  std::thread::id listenerId;
  int wakePipe[2] = {-1, -1};
  std::string writePath, readPath;
  FifoIdentity writeFifo, readFifo;
  std::mutex openStopMutex;
  std::condition_variable openStopChanged;
  bool openStopped = false;  // guarded by openStopMutex
  std::chrono::steady_clock::time_point openStopAt = std::chrono::steady_clock::time_point::max();  // the same
};

}  // namespace CommunicationBridge
