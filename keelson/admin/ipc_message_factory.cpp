/*
 * Maps a numeric message type to a newly made message object through one switch, with null for a
 * number that has no case.
 */
#include "keelson/admin/ipc_message_factory.h"

#include "keelson/admin/control_message.h"
#include "keelson/admin/protocol_message.h"
#include "keelson/admin/protocol_state_message.h"
#include "keelson/admin/scripts_info_pack_message.h"
#include "keelson/admin/scripts_xml_persist_msg.h"
#include "keelson/admin/server_options_message.h"
#include "keelson/admin/server_state_message.h"
#include "keelson/admin/server_stats_message.h"
#include "keelson/admin/server_xml_persist_message.h"
#include "keelson/admin/server_message.h"
#include "keelson/admin/transfer_message.h"

// The switch works on the raw number, so a received value needs no range check before the call,
// but the result has to be tested for null before use. The caller is the sole owner, and two calls
// with the same type give two separate objects. A new message class needs its header included
// above and a case here; until then its type falls to the default.
std::unique_ptr<CMessage> CreateLinkMessage(uint32_t type) {
  switch (type) {
    case MSGTYPE_SERVER: return std::make_unique<CServerMessage>();
    case MSGTYPE_PROTOCOL: return std::make_unique<CProtocolMessage>();
    case MSGTYPE_TRANSFER: return std::make_unique<CTransferMessage>();
    case MSGTYPE_CONTROL: return std::make_unique<CControlMessage>();
    case MSGTYPE_SERVER_REPORT: return std::make_unique<CServerReportMessage>();
    case MSGTYPE_PROTOCOL_STATE: return std::make_unique<CProtocolStateMessage>();
    case MSGTYPE_SERVER_OPTIONS: return std::make_unique<CServerOptionsMessage>();
    case MSGTYPE_SERVER_STATE: return std::make_unique<CServerStateMessage>();
    case MSGTYPE_SERVER_PERSIST: return std::make_unique<CServerXMLPersistMessage>();
    case MSGTYPE_SCRIPTS_PERSIST: return std::make_unique<CScriptsXMLPersistMsg>();
    case MSGTYPE_DOMAINS_PERSIST: return std::make_unique<CDomainsPersistMessage>();
    case MSGTYPE_INFOPACK: return std::make_unique<CScriptsInfoPackMessage>();
    case MSGTYPE_SERVER_STATS: return std::make_unique<CServerStatsMessage>();
    default: return nullptr;
  }
}
