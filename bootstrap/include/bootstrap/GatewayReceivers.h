#pragma once
// Receivers of the application context's dispatcher (ApplicationContext::onGatewayMessage) for the
// targets inside this process: 1 the workflow, 0 the view mediator. Each receives the message's
// name and data on the dispatching thread. A target without a receiver drops its messages.
#include <string>

using GatewayReceiver = void (*)(const std::string& name, const std::string& data);

// Process-wide; null clears a receiver.
void SetGatewayReceivers(GatewayReceiver workflow, GatewayReceiver viewMediator);
