// The application context's dispatcher: every message of the installer passes through here.
#include <atomic>

#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/GatewayReceivers.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"

namespace {
std::atomic<GatewayReceiver> gWorkflowReceiver{nullptr};
std::atomic<GatewayReceiver> gViewMediatorReceiver{nullptr};
}  // namespace

void SetGatewayReceivers(GatewayReceiver workflow, GatewayReceiver viewMediator) {
  gWorkflowReceiver = workflow;
  gViewMediatorReceiver = viewMediator;
}

void ApplicationContext::onGatewayMessage(int32_t target, const std::string& envelope) {
  KivoUtils::XMLParser1 parser;
  if (!parser.initWithXMLString(envelope)) {
    gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, "ApplicationContext", "", "",
                  "Failed to initialize the XMLParser for xml: '%s'", envelope.c_str());
    throw FWBSException("", 1);
  }
  std::string name, data;
  parser.stringValueForXQuery("/BootStrapMsg/MsgName", name);
  parser.stringValueForXQuery("/BootStrapMsg/MsgData", data);
  switch (target) {
    case MessageGateway::kTargetPeer: {
      ApplicationContext* context = current();
      if (context != nullptr && context->messageGateway != nullptr)
        context->messageGateway->writeToPipe(envelope);
      break;
    }
    case MessageGateway::kTargetWorkflow:
      if (GatewayReceiver receiver = gWorkflowReceiver) receiver(name, data);
      break;
    case MessageGateway::kTargetUserInterface:
      if (GatewayReceiver receiver = gViewMediatorReceiver) receiver(name, data);
      break;
    default:
      break;
  }
}
