// The application context's dispatcher: every message of the installer passes through here.
#include <deque>
#include <mutex>

#include "BootstrapLog.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/GatewayReceivers.h"
#include "bootstrap/MessageGateway.h"
#include "platform/LogRedaction.h"

namespace {

constexpr const char* kComponent = "ApplicationContext";

struct KeptMessage {
  std::string name;
  std::string data;
};

struct Receiver {
  GatewayReceiver deliver = nullptr;
  std::deque<KeptMessage> kept;
  const char* label;
};

// Guards both receivers and what is kept for them.
std::mutex gMutex;
Receiver gReceivers[2] = {{nullptr, {}, "view mediator"}, {nullptr, {}, "workflow"}};

void Deliver(int32_t target, const std::string& name, const std::string& data) {
  std::unique_lock<std::mutex> lock(gMutex);
  Receiver& receiver = gReceivers[target];
  if (GatewayReceiver deliver = receiver.deliver) {
    lock.unlock();
    deliver(name, data);
    return;
  }
  if (ApplicationContext::current() == nullptr) return;  // no run: nobody will ever receive it
  if (receiver.kept.size() < kMaxKeptGatewayMessages) {
    receiver.kept.push_back({name, data});
    lock.unlock();
    BSLog(kivo::LOG_INFO, kComponent, "Message '%s' kept until the %s exists.", name.c_str(),
          receiver.label);
  } else {
    lock.unlock();
    BSLog(kivo::LOG_WARN, kComponent, "Message '%s' dropped: no %s yet and too many kept.",
          name.c_str(), receiver.label);
  }
}

}  // namespace

void SetGatewayReceivers(GatewayReceiver workflow, GatewayReceiver viewMediator) {
  std::lock_guard<std::mutex> lock(gMutex);
  gReceivers[MessageGateway::kTargetWorkflow].deliver = workflow;
  gReceivers[MessageGateway::kTargetUserInterface].deliver = viewMediator;
  for (Receiver& receiver : gReceivers) receiver.kept.clear();
}

void PublishGatewayReceiver(int32_t target, GatewayReceiver receiver) {
  if (target != MessageGateway::kTargetWorkflow && target != MessageGateway::kTargetUserInterface) return;
  for (;;) {
    std::deque<KeptMessage> pending;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      if (gReceivers[target].kept.empty()) {
        gReceivers[target].deliver = receiver;
        return;
      }
      pending.swap(gReceivers[target].kept);
    }
    // Not yet published: whatever arrives meanwhile is kept and handed over in the next round.
    if (receiver != nullptr) {
      for (const KeptMessage& message : pending) receiver(message.name, message.data);
    }
  }
}

// Exceptions go to the caller: the gateway's packet reader catches them on the pipe listener's
// thread, the workflow's thread catches what its run lets out.
void ApplicationContext::onGatewayMessage(int32_t target, const std::string& envelope) {
  KivoUtils::XMLParser1 parser;
  if (!parser.initWithXMLString(envelope)) {
    // An envelope that does not parse may still carry the secrets of its message.
    BSLog(kivo::LOG_ERROR, kComponent, "Failed to initialize the XMLParser for xml: '%s'",
          kivo::platform::RedactSecrets(envelope).c_str());
    throw FWBSException("", 1);
  }
  std::string name;
  std::string data;
  if (!parser.stringValueForXQuery("/BootStrapMsg/MsgName", name)) name.clear();
  if (!parser.stringValueForXQuery("/BootStrapMsg/MsgData", data)) data.clear();
  switch (target) {
    case MessageGateway::kTargetPeer: {
      ApplicationContext* context = current();
      if (context != nullptr && context->messageGateway != nullptr) {
        context->messageGateway->writeToPipe(envelope);
      }
      break;
    }
    case MessageGateway::kTargetWorkflow:
    case MessageGateway::kTargetUserInterface:
      Deliver(target, name, data);
      break;
    default:
      break;
  }
}
