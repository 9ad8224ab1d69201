// Protection of the data channel (protection level 4): the one place where the bytes of a
// transfer are encrypted and decrypted. Until the data channel has its security context, a
// protected transfer is refused with 522; it never falls back to clear text.
#include "halyard/transfer/ftp_data_transfer.h"

namespace halyard {

bool CFTPDataTransfer::SetUpSecurity() {
  NotifyCompletion(522, L"Error loading certificates or credentials: no security context for the data channel\r\n");
  return false;
}

bool CFTPDataTransfer::SendProtected(DataOp&, const char*, uint32_t) {
  NotifyCompletion(425, L"Encrypt Message Exception: [no security context] [REF: BDAE92D2]");
  return false;
}

bool CFTPDataTransfer::DecryptReceivedData(const char*, uint32_t) {
  NotifyCompletion(425, L"no security context [REF: 32D711B79844]");
  return false;
}

void CFTPDataTransfer::ShutDownSecurity() {}

void CFTPDataTransfer::ReleaseSecurity() { m_pSecurityContext = nullptr; }

}  // namespace halyard
