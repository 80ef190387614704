#pragma once
// A message gateway whose link to the peer is scripted: launchSelf, launchSelfElevated, initIPC and
// closeIPC answer as told and count their calls; nothing is started and no pipe is opened (with
// realLink, initIPC links for real through the gateway's pipe, waiting for a peer that a test plays
// or that never comes). Posting goes through the real gateway to the dispatcher (a
// RecordingDispatcher in tests).
#include <atomic>
#include <string>

#include "bootstrap/MessageGateway.h"

namespace wftest {

class ScriptedGateway : public MessageGateway {
 public:
  ~ScriptedGateway() override = default;

  bool initIPC(bool isMainSide) override {
    ++initIPCCalls;
    lastMainSide = isMainSide;
    if (realLink) return MessageGateway::initIPC(isMainSide);
    if (initIPCResult) setActive(true);
    return initIPCResult;
  }
  int closeIPC() override {
    ++closeIPCCalls;
    if (realLink) return MessageGateway::closeIPC();
    setActive(false);
    return closeIPCResult;
  }
  bool launchSelf(bool fromFWBox, const std::string& sourceFolder, const std::string& pipeName,
                  bool edtWorkFlow) override {
    ++launchSelfCalls;
    lastFromFWBox = fromFWBox;
    lastEditWorkflow = edtWorkFlow;
    lastSourceFolder = sourceFolder;
    lastPipeName = pipeName;
    return launchSelfResult;
  }
  bool launchSelfElevated(const std::string& sourceFolder) override {
    ++launchSelfElevatedCalls;
    lastSourceFolder = sourceFolder;
    return launchSelfElevatedResult;
  }

  // Scripted answers.
  bool realLink = false;  // initIPC and closeIPC are the real gateway's
  bool initIPCResult = true;
  int closeIPCResult = 0;
  bool launchSelfResult = true;
  bool launchSelfElevatedResult = true;

  // What was asked.
  std::atomic<int> initIPCCalls{0};
  std::atomic<int> closeIPCCalls{0};
  std::atomic<int> launchSelfCalls{0};
  std::atomic<int> launchSelfElevatedCalls{0};
  bool lastMainSide = false;
  bool lastFromFWBox = false;
  bool lastEditWorkflow = false;
  std::string lastSourceFolder;
  std::string lastPipeName;
};

}  // namespace wftest
