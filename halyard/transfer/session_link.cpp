// The link between a transfer and the control session that owns it. Kept apart from the rest
// of the transfer so that the transfer can be built and tested without a session.
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/tls/security_context.h"

namespace halyard {
namespace {

// Adapts a control session to the owner interface a transfer talks to. What the transfer asks is
// answered from the session, and its completion is handed back to it. A report is turned here into
// a trace message and sent to its recipients without going through the session. The constructor at
// the bottom joins the two sides: it makes the link, takes the server's settings and leaves the
// rest to Construct.
class CSessionLink : public CDataTransferOwner {
 public:
  explicit CSessionLink(CFTPProtocol* session) : m_pSession(session) {}
  CEngineBase* GetEngine() override { return m_pSession; }
  CSocketAddress GetControlLocalAddress() override { return m_pSession->GetLocalAddress(); }
  uint32_t GetSessionID() override { return m_pSession->GetSessionID(); }
  bool IsQuotaWaived() override { return m_pSession->m_bQuotaWaivedByScript; }
  void OnDataTransferComplete(CFTPDataTransfer* transfer, int32_t code) override {
    m_pSession->OnDataTransferComplete(transfer, code);
  }
  void SendTransferReport(const std::list<uint32_t>& recipients, const CTransferReport& report) override {
    CTraceMessage message;
    message.type = kTransferMessageType;
    message.code = report.code;
    message.messageTime = message.eventTime = TraceNow();
    message.text = report.path;
    message.who.protocolId = report.sessionId;
    message.who.userId = report.userId;
    message.who.userName = report.userName;
    // The sender is described by the control connection's address; the data connection's peer goes
    // into separate fields below, as the two may differ.
    message.who.remoteAddress = report.control.IPAddr();
    message.who.remotePort = report.control.Port();
    message.dataAddress = report.remote.IPAddr();
    message.dataPort = report.remote.Port();
    message.transferredBytes = report.transferredBytes;
    message.resumedBytes = report.resumedBytes;
    message.totalBytes = report.totalBytes;
    message.transferRate = report.transferRate;
    message.currentTransferRate = report.currentTransferRate;
    SendTraceMessage(recipients, message, false);
  }

 private:
  // Not owned: the session must still exist whenever a call comes through the link.
  CFTPProtocol* m_pSession;
};

}  // namespace

CFTPDataTransfer::CFTPDataTransfer(int32_t mode, CFTPProtocol* session, CFTPUser* user, CSocketAddress controlPeer)
    : m_pOwner(std::make_shared<CSessionLink>(session)), m_Settings(CDataTransferSettings::FromServer()) {
  // Runs after the initializers, so the owner and the settings are already in place.
  Construct(mode, user, controlPeer);
}

}  // namespace halyard
