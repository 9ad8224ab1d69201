#include "halyard/common/impersonate_user.h"

namespace halyard {

CImpersonateUser::CImpersonateUser(const platform::security::LogonToken* token, bool enable) {
  // Nothing to switch (this guards every file operation: it must cost nothing then).
  if (!token || !enable) return;
  m_requested = true;
  // Compared by user id: the same id is the same user, and no user database is asked.
  const uid_t before = platform::security::ThreadFileSystemUid();
  if (m_impersonation.Begin(*token)) m_active = platform::security::ThreadFileSystemUid() != before;
}

void CImpersonateUser::Revert() {
  m_impersonation.End();
  m_active = false;
}

}  // namespace halyard
