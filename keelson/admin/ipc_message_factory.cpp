#include "keelson/admin/ipc_message_factory.h"

#include "keelson/admin/control_message.h"
#include "keelson/admin/protocol_message.h"
#include "keelson/admin/server_message.h"
#include "keelson/admin/transfer_message.h"

std::unique_ptr<CMessage> CreateLinkMessage(uint32_t type) {
  switch (type) {
    case MSGTYPE_SERVER: return std::make_unique<CServerMessage>();
    case MSGTYPE_PROTOCOL: return std::make_unique<CProtocolMessage>();
    case MSGTYPE_TRANSFER: return std::make_unique<CTransferMessage>();
    case MSGTYPE_CONTROL: return std::make_unique<CControlMessage>();
    case MSGTYPE_SERVER_REPORT: return std::make_unique<CServerReportMessage>();
    default: return nullptr;
  }
}
