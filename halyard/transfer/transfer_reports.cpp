// What a running transfer tells the administrators that watch its session: its start and its
// progress. Its end is reported by the session, with the reply.
#include "halyard/transfer/ftp_data_transfer.h"
#include "keelson/runtime/sync/lock_resource.h"

namespace halyard {
namespace {

// The account id as the messages carry it; -1 when it is no number.
int32_t AccountNumber(const platform::com::Variant& id) {
  try {
    return id.IsEmpty() ? 0 : id.ToInt32();
  } catch (const platform::com::ComError&) {
    return -1;
  }
}

}  // namespace

void CFTPDataTransfer::SendTransferReport(int32_t code, int64_t transferred, double rate, double currentRate) {
  if (!m_pOwner) return;
  CTransferReport report;
  report.code = code;
  report.path = m_strPath;
  report.sessionId = static_cast<int32_t>(m_nSessionID);
  report.userId = AccountNumber(m_AccountID);
  report.userName = m_strUserName;
  report.control = m_ControlPeer;
  report.remote = GetRemoteAddress();
  report.transferredBytes = transferred;
  report.resumedBytes = m_nRestartOffset;
  report.totalBytes = m_nDirection == kTransferSend ? m_nFileSize.load() : 0;
  report.transferRate = rate;
  report.currentTransferRate = currentRate;
  std::list<uint32_t> recipients;
  {
    CLockResource lock(m_lockClients);
    recipients = m_lstClientIds;
  }
  // One message at a time, so that the administrators see them in the order they were made.
  CLockResource lock(m_lockMessage);
  m_pOwner->SendTransferReport(recipients, report);
}

}  // namespace halyard
