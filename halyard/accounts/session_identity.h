#pragma once
// The file-system identity of a session for one of its user's operations. The operations call
// one another; only the outermost one switches the thread's identity, the inner ones run under it.
#include <optional>

#include "halyard/common/impersonate_user.h"
#include "platform/security/security.h"

namespace halyard {

class CSessionIdentity {
 public:
  explicit CSessionIdentity(const platform::security::LogonToken* token) : m_outer(t_depth == 0) {
    // Without a logon identity the service's own one serves: nothing to switch.
    if (m_outer && token) m_impersonation.emplace(token, true);
    // Counted only once constructed: a switch that throws must not leave the thread marked as
    // inside an operation, or every later operation on it would skip its own switch.
    ++t_depth;
  }
  ~CSessionIdentity() { --t_depth; }
  CSessionIdentity(const CSessionIdentity&) = delete;
  CSessionIdentity& operator=(const CSessionIdentity&) = delete;

  // False when the session has an identity that the thread could not take: the operation must
  // not run then.
  bool Succeeded() const { return !m_impersonation || m_impersonation->Succeeded(); }

 private:
  static inline thread_local int t_depth = 0;
  bool m_outer;
  std::optional<CImpersonateUser> m_impersonation;
};

}  // namespace halyard
