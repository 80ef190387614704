#pragma once
// MessageGateway: the one road for every named message of the installer. A post wraps name and data
// in a <BootStrapMsg> envelope and hands it to the dispatcher; the gateway also owns the named-pipe
// bridge to the peer process.
//
// Interim form: posting, the pipe and its reader. Starting the peer process comes with the full
// gateway.
#include <atomic>
#include <string>

#include "CommunicationBridge/CommBridgeImpl.h"

class MessageGateway {
 public:
  // (target, envelope text)
  using Dispatcher = void (*)(int, std::string&);

  MessageGateway();
  // Does not close the pipes; owners call closeIPC first.
  ~MessageGateway();
  MessageGateway(const MessageGateway&) = delete;
  MessageGateway& operator=(const MessageGateway&) = delete;

  // Replaces the pipe name when `pipeName` is not empty; always stores the dispatcher. True.
  bool setPipeNameAndCallback(const std::string& pipeName, Dispatcher dispatcher);
  // Builds the envelope and calls the dispatcher on the caller's thread.
  void postMessage(int target, const std::string& name, const std::string& data);
  // -4 when the bridge is not up; else the result of writing one packet (0 on success).
  int writeToPipe(const std::string& envelope);
  // Links the bridge: the main side (front process) or the helper side.
  bool initIPC(bool isMainSide);
  // Stops delivering, closes the bridge; its result.
  int closeIPC();
  // The bridge's packet callback.
  static void readPacket(void* gateway);

  const std::string& pipeName() const { return pipeName_; }

 private:
  std::string pipeName_;
  CommunicationBridge::CommBridgeImpl bridge_;
  std::atomic<bool> isMainSide_{false};
  std::atomic<bool> active_{false};
  Dispatcher dispatcher_ = nullptr;
};
