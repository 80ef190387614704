// Interim message gateway: envelopes, the pipe and its reader.
#include "bootstrap/MessageGateway.h"

#include "BootstrapLog.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"

namespace {
constexpr const char* kComponent = "MessageGateway";
constexpr unsigned int kPeerOpenTimeoutMs = 600000;
}  // namespace

MessageGateway::MessageGateway() { KivoUtils::StringUtils::GUIDString(pipeName_); }

MessageGateway::~MessageGateway() = default;

bool MessageGateway::setPipeNameAndCallback(const std::string& pipeName, Dispatcher dispatcher) {
  if (!pipeName.empty()) pipeName_ = pipeName;
  dispatcher_ = dispatcher;
  return true;
}

void MessageGateway::postMessage(int target, const std::string& name, const std::string& data) {
  KivoUtils::XMLParser1 parser;
  std::string envelope;
  KivoUtils::XMLParser1::ZBNode root = nullptr;
  if (parser.initWithXMLString("<BootStrapMsg/>") && parser.getRootNode(root)) {
    parser.addChildToNode("MsgName", name, root);
    parser.addChildToNode("MsgData", data, root);
    parser.getXMLString(envelope);
  }
  if (dispatcher_ != nullptr) dispatcher_(target, envelope);
}

int MessageGateway::writeToPipe(const std::string& envelope) {
  if (!bridge_.isInitialised()) return CommunicationBridge::CommBridgeImpl::kWriteNotInitialised;
  CommunicationBridge::CBPacket packet;
  packet.type = CommunicationBridge::kPacketTypeMessage;
  packet.tag = CommunicationBridge::kPacketTag;
  packet.length = static_cast<int32_t>(envelope.size() + 1);
  packet.data = envelope;
  return bridge_.CBWritePacket(packet);
}

bool MessageGateway::initIPC(bool isMainSide) {
  isMainSide_ = isMainSide;
  const int result = bridge_.initCommBridge(isMainSide ? 1 : 3, pipeName_, true, kPeerOpenTimeoutMs,
                                            &MessageGateway::readPacket, this);
  if (result != 0) {
    gLogSinkFnPtr(kivo::LOG_ERROR, "IPCCommunications", kComponent, "", "", "Error initializing IPC");
    return false;
  }
  active_ = true;
  return true;
}

int MessageGateway::closeIPC() {
  active_ = false;
  return bridge_.closeBridge();
}

void MessageGateway::readPacket(void* context) {
  auto* self = static_cast<MessageGateway*>(context);
  if (self == nullptr) return;
  if (!self->active_) {
    BSLog(kivo::LOG_TRACE, kComponent, "Ignoring IPC message as currently not active");
    return;
  }
  CommunicationBridge::CBPacket packet;
  const int status = self->bridge_.CBReadPacket(packet);
  const bool broken = status < 0 || packet.data == "Terminate channel" ||
                      packet.data == CommunicationBridge::kErrorPipeClosed ||
                      packet.data == CommunicationBridge::kErrorReading ||
                      packet.data == CommunicationBridge::kErrorSending;
  if (broken) {
    BSLog(kivo::LOG_ERROR, kComponent, "readPacket: Failed to ReadPacket. Error code: %d", status);
    if (self->isMainSide_) {
      self->postMessage(0, "genericError", "");
    } else {
      self->postMessage(1, "quit", "");
    }
    return;
  }
  if (status == 0 && self->dispatcher_ != nullptr) self->dispatcher_(1, packet.data);
}
