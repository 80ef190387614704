#pragma once
// Receivers of the application context's dispatcher (ApplicationContext::onGatewayMessage) for the
// targets inside this process: 1 the workflow, 0 the view mediator. Each receives the message's
// name and data on the dispatching thread.
//
// While a target has no receiver and a context exists, its messages are kept, in order, up to
// kMaxKeptGatewayMessages (later ones are dropped with a log line); PublishGatewayReceiver hands them
// to the receiver before it receives anything else. The front process's workflow starts before its
// view mediator exists, so its first messages would otherwise be lost.
#include <cstddef>
#include <cstdint>
#include <string>

using GatewayReceiver = void (*)(const std::string& name, const std::string& data);

constexpr size_t kMaxKeptGatewayMessages = 256;

// Process-wide; null clears a receiver. Forgets every kept message.
void SetGatewayReceivers(GatewayReceiver workflow, GatewayReceiver viewMediator);
// Sets the receiver of target 1 or 0 after delivering to it, on this thread, the messages kept for
// the target (including those that arrive meanwhile).
void PublishGatewayReceiver(int32_t target, GatewayReceiver receiver);
