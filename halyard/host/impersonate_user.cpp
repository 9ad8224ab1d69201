#include "halyard/host/impersonate_user.h"

namespace halyard {

CImpersonateUser::CImpersonateUser(const platform::security::LogonToken* token, bool enable) {
  // Nothing to switch: no user look-up either (this guards every file operation).
  if (!token || !enable) return;
  m_requested = true;
  const std::wstring before = platform::security::ThreadUserName();
  if (m_impersonation.Begin(*token)) m_active = platform::security::ThreadUserName() != before;
}

void CImpersonateUser::Revert() {
  m_impersonation.End();
  m_active = false;
}

}  // namespace halyard
