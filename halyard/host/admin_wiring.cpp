/*
 * Turns the sessions' traces and the server's notices into administration messages and hands them
 * to the dispatcher. A trace enters through SendSessionMessage, which drops what would serve
 * nobody, and MakeLinkMessage then picks the message class by the trace's type. Notices take a
 * path of their own and go to the controller's watchers, while traces carry their recipients with
 * them. InstallServerController opens both paths and RemoveServerController closes them in the
 * opposite order. Reading the link's settings from the configuration is independent of all this.
 */
#include "halyard/host/admin_wiring.h"

#include <pugixml.hpp>

#include "halyard/server/admin_controller.h"
#include "halyard/server/admin_notice.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/server_controller_impl.h"
#include "keelson/admin/dispatcher.h"
#include "keelson/admin/protocol_message.h"
#include "keelson/admin/protocol_state_message.h"
#include "keelson/admin/server_message.h"
#include "keelson/admin/transfer_message.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace text = platform::text;

// A time of 0 means not set: it gets false as its second value, while 45000.5 gets true.
CDateTime OleTime(double ole) { return CDateTime{ole, ole != 0}; }

CSocketAddress Address(uint32_t ip, uint16_t port) { return CSocketAddress(ip, port); }

// The ids change from unsigned to signed on the way; one above 2147483647 becomes negative in the
// list.
CRecipientList Recipients(const std::list<uint32_t>& ids) {
  CRecipientList out;
  for (uint32_t id : ids) out.push_back(static_cast<int32_t>(id));
  return out;
}

// Whether the message makes an activity line of the server log.
bool HasActivityLine(const CTraceMessage& trace) {
  // Relies on the order of the codes: one added between kTraceConnected and kTraceFolder counts as
  // an activity line too.
  if (trace.type == kProtocolMessageType) return trace.code >= kTraceConnected && trace.code <= kTraceFolder;
  // Transfer codes 2 and 3 have no activity line, so they are dropped while no administrator is
  // connected.
  if (trace.type == kTransferMessageType)
    return trace.code == 0 || trace.code == 1 || trace.code == 4 || trace.code == 5;
  return false;
}

// Serves as the sink for both watched and unwatched traces. With suppress set, an activity line no
// longer counts as a reason to go on, so only the dispatcher's server socket decides.
void SendSessionMessage(const std::list<uint32_t>& recipients, const CTraceMessage& trace, bool suppress) {
  CDispatcher::Ref dispatcher = CDispatcher::GetSingleton();
  // Every line of every session passes here: without an administrator, only those with an
  // activity line are worth making a message of.
  if ((suppress || !HasActivityLine(trace)) && !dispatcher->GetServerSocket()) return;
  // Built after the test above, since it copies the strings and addresses of the trace.
  std::unique_ptr<CMessage> message = MakeLinkMessage(trace);
  if (!message) return;
  // The message stays owned here and is freed on return, so the pointer is good only for the
  // length of this call.
  dispatcher->SendClientMessage(Recipients(recipients), message.get(), suppress);
}

void SendServerNoticeToAdministrators(int32_t serverCode, const std::wstring& interfaceText, int32_t port,
                                      const std::wstring& text, int32_t numClients) {
  CServerMessage message;
  message.m_nServerCode = serverCode;
  message.m_strInterface = interfaceText;
  message.m_nPort = port;
  message.m_strMessage = text;
  message.m_nNumClients = numClients;
  // The administrators that watch the server; the controller's list lock is the innermost.
  std::list<int32_t> watchers;
  // Without a controller the list stays empty, and the notice is still handed to the dispatcher
  // with no recipients.
  if (std::shared_ptr<CFTPServerController> controller = CFTPServerController::GetSingleton())
    watchers = controller->GetServerWatchers();
  CDispatcher::GetSingleton()->SendClientMessage(CRecipientList(watchers.begin(), watchers.end()), &message, false);
}

}  // namespace

// Starts from the defaults and replaces each value only when it passes its own range check. A file
// that cannot be loaded, a missing element or one bad attribute therefore never stops the caller.
CAdminLinkSettings ReadAdminLinkSettings(const std::wstring& configPath) {
  CAdminLinkSettings settings;
  pugi::xml_document doc;
  if (!doc.load_file(text::ToUtf8(configPath).c_str())) return settings;
  // Searches the whole tree and takes the first match, so the element may sit at any depth; the
  // name must match in case.
  pugi::xml_node node = doc.find_node([](const pugi::xml_node& n) {
    return n.type() == pugi::node_element && std::string(n.name()) == "ADMINISTRATION";
  });
  if (!node) return settings;
  // A missing attribute reads as 0, which the range check refuses. A Port of 70000 is refused as
  // well and leaves 52111 in place.
  const int port = node.attribute("Port").as_int(0);
  if (port > 0 && port <= 65535) settings.port = static_cast<uint16_t>(port);
  const int seconds = node.attribute("LoginTimeout").as_int(0);
  // The upper limit of one hour also keeps the product within 32 bits: 45 becomes 45000, and 3600
  // becomes 3600000.
  if (seconds > 0 && seconds <= 3600) settings.loginTimeoutMs = static_cast<uint32_t>(seconds) * 1000u;
  return settings;
}

// Copies the trace into a new message that the caller owns. The fields filled depend on the type,
// and the same trace field can have different uses: text is a message line for a protocol trace
// but the file name for a transfer.
std::unique_ptr<CMessage> MakeLinkMessage(const CTraceMessage& trace) {
  const CTraceIdentity& who = trace.who;
  if (trace.type == kProtocolMessageType) {
    auto m = std::make_unique<CProtocolMessage>();
    m->m_dtMessageTime = OleTime(trace.messageTime);
    m->m_dtEventTime = OleTime(trace.eventTime);
    m->m_nProtocolState = trace.state;
    m->m_nMessageCode = trace.code;
    m->m_nProtocolID = who.protocolId;
    m->m_vtUserID = platform::com::Variant(who.userId);
    m->m_strUserName = who.userName;
    m->m_addrLocal = Address(who.localAddress, who.localPort);
    m->m_addrRemote = Address(who.remoteAddress, who.remotePort);
    m->m_strStatus = trace.status;
    if (!trace.lines.empty()) {
      // When there are lines, only they are sent and the trace's text is left out.
      for (const std::wstring& line : trace.lines) m->AddMessage(line, false);
    } else {
      // The closing event carries its reason as its status; it is also its text.
      m->AddMessage(trace.text.empty() && trace.code == kTraceDisconnected ? trace.status : trace.text, true);
    }
    return m;
  }
  if (trace.type == kTransferMessageType) {
    auto m = std::make_unique<CTransferMessage>();
    m->m_dtMessageTime = OleTime(trace.messageTime);
    m->m_nProtocolID = who.protocolId;
    m->m_vtUserID = platform::com::Variant(who.userId);
    m->m_strUserName = who.userName;
    m->m_strFileName = trace.text;
    m->m_nMessageCode = trace.code;
    m->m_addrControl = Address(who.remoteAddress, who.remotePort);
    // With address and port both 0 there is no data endpoint, and the control connection's address
    // stands in. m_addrControl must therefore be set first.
    m->m_addrRemote =
        trace.dataAddress != 0 || trace.dataPort != 0 ? Address(trace.dataAddress, trace.dataPort) : m->m_addrControl;
    m->m_nTransferredBytes = trace.transferredBytes;
    m->m_nResumedBytes = trace.resumedBytes;
    m->m_nTotalBytes = trace.totalBytes;
    m->m_dTransferRate = trace.transferRate;
    m->m_dCurrentTransferRate = trace.currentTransferRate;
    // Failure is derived from the status alone: an empty one means success, whatever the message
    // code says.
    m->m_bFailure = !trace.status.empty();
    m->m_strFailReason = trace.status;
    return m;
  }
  if (trace.type == kProtocolStateMessageType) {
    auto m = std::make_unique<CProtocolStateMessage>();
    m->m_nProtocolID = who.protocolId;
    m->m_vtUserID = platform::com::Variant(who.userId);
    m->m_strUserName = who.userName;
    m->m_addrLocal = Address(who.localAddress, who.localPort);
    m->m_addrRemote = Address(who.remoteAddress, who.remotePort);
    m->m_strActivity = trace.activity;
    m->m_strFolder = trace.folder;
    m->m_strSessionData = trace.sessionData;
    // The slots are read by position, so whoever fills the array must keep this order. Slots 0 to
    // 5 are cut to 32 bits, 6 to 8 are passed without a cast.
    m->m_nUseRatio = static_cast<int32_t>(trace.ratio[0]);
    m->m_nRatioType = static_cast<int32_t>(trace.ratio[1]);
    m->m_nUploadRatio = static_cast<int32_t>(trace.ratio[2]);
    m->m_nDownloadRatio = static_cast<int32_t>(trace.ratio[3]);
    m->m_nCreditsAvailable = static_cast<int32_t>(trace.ratio[4]);
    m->m_nSessionRatioCredits = static_cast<int32_t>(trace.ratio[5]);
    m->m_nCurrentRatioUploads = trace.ratio[6];
    m->m_nCurrentRatioDownloads = trace.ratio[7];
    m->m_nCurrentRatioAvailable = trace.ratio[8];
    // Also read by position: the first two slots are cut to 32 bits, the other three are not.
    m->m_nUseQuota = static_cast<int32_t>(trace.quota[0]);
    m->m_nQuotaType = static_cast<int32_t>(trace.quota[1]);
    m->m_nCurrentQuota = trace.quota[2];
    m->m_nAvailableQuota = trace.quota[3];
    m->m_nMaximumQuota = trace.quota[4];
    return m;
  }
  // Other types give null, which SendSessionMessage takes as nothing to send.
  return nullptr;
}

void InstallServerController(CFTPServer& server) {
  // The controller goes in before the sinks, so no message is routed here while the dispatcher is
  // still without it.
  CDispatcher::GetSingleton()->SetServerController(CreateServerController(server));
  SetTraceSink(&SendSessionMessage);
  SetUnwatchedTraceSink(&SendSessionMessage);
  SetServerNoticeSink(&SendServerNoticeToAdministrators);
}

void RemoveServerController() {
  // The sinks go first, so that no new notice sets out for a controller that is about to be
  // released.
  SetServerNoticeSink(nullptr);
  SetUnwatchedTraceSink(nullptr);
  SetTraceSink(nullptr);
  // Tests the pointer itself, so the controller is released below even when there is no
  // dispatcher.
  if (CDispatcher::m_pSingleton) CDispatcher::GetSingleton()->SetServerController(nullptr);
  // Its login works on the server, which goes next.
  CFTPServerController::ReleaseSingleton();
}

}  // namespace halyard
