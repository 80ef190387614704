#pragma once
// MessageGateway: the one road for every named message of the installer.
//
// The page (through the view mediator), the workflow and the peer process never call each other:
// they post a message with a target, a name and its <messageData> text. The gateway wraps name and
// data in a BootStrapMsg envelope
//   <BootStrapMsg><MsgName>name</MsgName><MsgData>data, as character data</MsgData></BootStrapMsg>
// and hands target and envelope to the dispatcher, on the posting thread. Targets: 0 the user
// interface, 1 the workflow, 2 the peer process (the dispatcher hands the envelope to writeToPipe).
//
// The gateway also owns the named-pipe bridge to the peer: the front process is the main side, the
// elevated helper copy the helper side. Envelopes from the peer are handed to this process's
// dispatcher with target 1, on the bridge's listener thread. A broken link becomes "genericError" to
// the user interface in the front process and "quit" to the workflow in the helper process, once
// per link.
//
// The gateway also starts the peer: a plain second copy of the installer (launchSelf), or an
// elevated copy through the privileged helper tool, falling back to starting it through the
// elevation command (launchSelfElevated). Tests replace initIPC, closeIPC and the two launches in a
// derived gateway.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommunicationBridge/CommBridgeImpl.h"

class MessageGateway {
 public:
  enum : int32_t { kTargetUserInterface = 0, kTargetWorkflow = 1, kTargetPeer = 2 };

  // The dispatcher: delivers one envelope to its target.
  using Dispatcher = void (*)(int32_t target, const std::string& envelope);

  // How long initIPC waits for the peer to open its end of the pipes.
  static constexpr unsigned int kDefaultIPCTimeoutMs = 600000;
  // Tests shorten it; process-wide.
  static void setIPCTimeout(unsigned int timeoutMs);
  static unsigned int getIPCTimeout();

  MessageGateway();
  // Owners call closeIPC first. Waits for the watch of copies started for another pipe (launchSelf).
  virtual ~MessageGateway();
  MessageGateway(const MessageGateway&) = delete;
  MessageGateway& operator=(const MessageGateway&) = delete;

  // Replaces the pipe name when `pipeName` is not empty; always stores the dispatcher. Returns true.
  bool setPipeNameAndCallback(const std::string& pipeName, Dispatcher dispatcher);
  // Builds the envelope and calls the dispatcher with it on this thread.
  void postMessage(int32_t target, const std::string& name, const std::string& data);
  // -4 when the bridge is not linked; else the bridge's result of writing one message packet.
  int writeToPipe(const std::string& envelope);
  // Links the bridge (main side: writes "_OUT", reads "_IN"; helper side the reverse), waiting for
  // the peer up to the IPC time-out. False after logging "Error initializing IPC".
  virtual bool initIPC(bool isMainSide);
  // Stops delivering, then closes the bridge: 0, or -3 when the listener could not be joined.
  virtual int closeIPC();
  // Ends initIPC's wait for the peer, now or in a later call: it fails at once, leaving no FIFO it
  // made. For a process told to end before its peer has linked.
  void stopLinking();
  // The same once `grace` has passed: a peer already on its way that opens the pipe before then
  // still links (and can be told to end); one that never opens it holds initIPC that long at most.
  void stopLinkingAfter(std::chrono::milliseconds grace);

  // Creates the two FIFOs of this gateway's pipe exclusively (CommBridgeImpl::CreateFifoPair), for a
  // peer about to be started with the pipe's name on its command line; launchSelf and
  // launchSelfElevated do it themselves. initIPC links through them; they are removed when the link
  // cannot be made, by discardPipes, and with the gateway. False (nothing made) when they could not
  // be made, or when something is already at their paths.
  bool createPipes();
  // Removes the FIFOs createPipes made that no link has taken over (the peer could not be started).
  void discardPipes();
  // The bridge's packet callback; `gateway` is the MessageGateway.
  static void readPacket(void* gateway);

  // Starts a copy of the installer with the caller's rights: the running bundle's, or with
  // `fromFWBox` the one in the box folder. Arguments: "--pipename=" + (pipeName, or with an empty
  // pipeName a new name for this gateway's own pipe), "--edtWorkFlow=1" when edtWorkFlow,
  // "--sourceFolder=" + sourceFolder when not empty. A box copy started for another process's pipe
  // is watched: when it ends before it has opened that pipe, the FIFOs made for it are removed (the
  // watch ends when it opens them, or after the IPC time-out).
  virtual bool launchSelf(bool fromFWBox, const std::string& sourceFolder, const std::string& pipeName,
                          bool edtWorkFlow);
  // Starts the running bundle's installer with administrator rights and "--pipename=" + a new name
  // for this gateway's pipe. With a source folder, the tool copies its "resources/ZubroPIM.dylib"
  // into the "resources" folder beside the bundle first.
  virtual bool launchSelfElevated(const std::string& sourceFolder);

  const std::string& getPipeName() const { return pipeName; }
  // True once the current link to the peer broke (set before its "genericError" or "quit" is posted).
  bool isLinkBroken() const { return brokenReported.load(); }
  bool isActive() const { return active.load(); }
  // The workflow's quit clears it: the peer's messages are no longer delivered, the pipe stays open.
  void setActive(bool value) { active.store(value); }

 private:
  void deliverFromPeer(const std::string& envelope);
  // `expected`: the peer ended the link in order (logged as information, not as an error).
  void linkBroken(int status, bool expected = false);
  // Makes the pipe `name`'s FIFOs before a peer is started with that name; kept for this gateway's
  // own pipe (removed when the link fails), else left to the two sides that link through them.
  bool createPipesFor(const std::string& name, CommunicationBridge::CommBridgeImpl::FifoPair& made);
  void keepCreatedPipes(const std::string& name, CommunicationBridge::CommBridgeImpl::FifoPair& made);
  bool startElevatedCopy(const std::string& sourceFolder);
  // A peer's name is shown on its command line to every user, who may then put a node at its paths:
  // each start of a peer on this gateway's own pipe draws a new name (FIFOs made for an earlier start
  // that never linked are removed first).
  void renewPipeName();
  // Watches a copy started for another process's pipe until it opens the FIFOs made for it, ends (the
  // FIFOs are then removed) or the IPC time-out passes; takes over `pipes` and the copy's descriptor.
  void watchHandedOffPipes(CommunicationBridge::CommBridgeImpl::FifoPair& pipes, int processFd, int pid);
  void watchHandedOff();

  std::string pipeName;
  CommunicationBridge::CommBridgeImpl bridge;
  std::atomic<bool> isMainSide{false};
  std::atomic<bool> active{false};
  std::atomic<Dispatcher> dispatcher{nullptr};
  std::atomic<bool> brokenReported{false};  // the broken link of the current link was posted
  // The FIFOs of this gateway's pipe made before its peer was started, until a link takes them over.
  // Used by the thread that starts the peer and links.
  CommunicationBridge::CommBridgeImpl::FifoPair createdPipes;

  struct HandedOff {
    CommunicationBridge::CommBridgeImpl::FifoPair pipes;
    int processFd = -1;
    int pid = -1;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex handOffMutex;
  std::vector<HandedOff> handedOff;  // guarded by handOffMutex
  bool handOffWatching = false;      // guarded by handOffMutex
  std::thread handOffWatcher;
};
