// The link between a transfer and the control session that owns it. Kept apart from the rest
// of the transfer so that the transfer can be built and tested without a session.
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/tls/security_context.h"

namespace halyard {
namespace {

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

 private:
  CFTPProtocol* m_pSession;
};

}  // namespace

CFTPDataTransfer::CFTPDataTransfer(int32_t mode, CFTPProtocol* session, CFTPUser* user, CSocketAddress controlPeer)
    : m_pOwner(std::make_shared<CSessionLink>(session)), m_Settings(CDataTransferSettings::FromServer()) {
  Construct(mode, user, controlPeer);
}

}  // namespace halyard
