#pragma once
// Scoped impersonation of a logged-on user on the calling thread. When impersonation was asked
// for and could not be made, the operation it guards must not run: Succeeded() says so.
#include <string>

#include "platform/security/security.h"

namespace halyard {

class CImpersonateUser {
 public:
  CImpersonateUser(const platform::security::LogonToken* token, bool enable);
  ~CImpersonateUser() { Revert(); }
  CImpersonateUser(const CImpersonateUser&) = delete;
  CImpersonateUser& operator=(const CImpersonateUser&) = delete;

  void Revert();
  // The thread acts for another user than before.
  bool IsActive() const { return m_active; }
  // Nothing was asked for, or the thread has the token's identity.
  bool Succeeded() const { return !m_requested || m_impersonation.Active(); }

 private:
  platform::security::ThreadImpersonation m_impersonation;
  bool m_requested = false;
  bool m_active = false;
};

}  // namespace halyard
