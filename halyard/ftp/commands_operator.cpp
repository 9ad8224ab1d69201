// Operator commands to a live session, from the administration link or a script, each on a
// thread of its own: disconnect (with or without a ban), abort the transfer, a message to the
// client, ratio credits and session settings.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "halyard/accounts/ftp_user.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/ftp/command_texts.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/session_services.h"
#include "halyard/server/operator_commands.h"
#include "halyard/transfer/ftp_data_transfer.h"

namespace halyard {

namespace svc = session_services;

void CFTPProtocol::ControlCommand(int32_t code, const std::wstring& text) {
  if (!IsControlSocketOpen()) return;
  switch (code) {
    case kOperatorDisconnectWhenIdle: {
      const int32_t state = m_nState.load();
      if (state == kStateDownload || state == kStateUpload) {
        // The end of the transfer, or the next command line, disconnects the session.
        m_hControlEvent.Set();
        return;
      }
      [[fallthrough]];
    }
    case kOperatorBanAndDisconnect:
      if (code == kOperatorBanAndDisconnect && m_pUser) svc::AddBannedAddress(m_pUser.get(), m_RemoteAddress);
      [[fallthrough]];
    case kOperatorDisconnect: {
      // The transfer ends with the session, now, not when its data has all gone.
      CutDataTransfer();
      static const std::wstring kReason = L"Operater Initiated Disconnect";
      SetDisconnectReason(kReason);
      // The reply leaves before the socket closes: the close waits for the send queue.
      SendStringAndClose(L"221 Operator Initiated Disconnect. Goodbye\r\n", 0, kReason);
      return;
    }
    case kOperatorAbortTransfer: {
      // As ABOR: the transfer ends on its abort event and sends its own completion reply, which
      // also signals its end; without a transfer there is nothing to do.
      CFTPDataTransfer* transfer = m_pDataTransfer.load();
      CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
      if (!transfer || !registry || !registry->GetEventSource(transfer)) return;
      bool ended = false;
      {
        CEngineUseGuard use(transfer);
        m_hEvent.Reset();
        ended = m_pDataTransfer.load() != transfer;
        if (!ended) transfer->Abort();
      }
      if (!ended) m_hEvent.Wait(5000);
      return;
    }
    case kOperatorMessage:
    case kOperatorMessageToAll: {
      const std::wstring reply = FormatOperatorMessage(text);
      if (!reply.empty()) SendString(reply);
      return;
    }
    case kOperatorRatioCredits: {
      const int64_t credits = ParseLeadingNumber(text);
      // Operator threads add while the command thread reads the credits. The sum is held in the
      // 32-bit range: a grant must never wrap into a debt, nor a huge text truncate to a few.
      std::atomic_ref<int32_t> current(m_nSessionCredits);
      int32_t before = current.load();
      int32_t after;
      do {
        // Any grant beyond 2^32 moves every 32-bit balance to an end of the range.
        constexpr int64_t kSwing = int64_t{1} << 32;
        const int64_t sum = static_cast<int64_t>(before) + std::clamp<int64_t>(credits, -kSwing, kSwing);
        after = static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
      } while (!current.compare_exchange_weak(before, after));
      GetRatioStatus();
      m_trace.SendState();
      return;
    }
    case kOperatorSessionSettings:
      if (!m_pUser) return;
      m_pUser->SetXMLSessionData(text);
      {
        const std::wstring data = m_pUser->GetXMLSessionData();
        m_trace.UpdateState([&](CTraceMessage& state) { state.sessionData = data; });
      }
      m_trace.SendState();
      return;
    default: return;
  }
}

}  // namespace halyard
