// The server's registry of control sessions: removal, the counts of transferring sessions, the
// kicks by address, connection id or account, and the server counters.
#include <thread>

#include "halyard/accounts/ftp_user.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/operator_commands.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/text/text.h"

namespace halyard {

namespace {

std::mutex g_IncLock;  // "CFTPServer::m_IncLock": the server counters

// An empty or null ID equals nothing, not even another empty one. Otherwise two IDs are the same
// when neither key sorts before the other, so this agrees with any map ordered by CAccountKey.
bool SameID(const platform::com::Variant& a, const platform::com::Variant& b) {
  if (a.IsNullOrEmpty() || b.IsNullOrEmpty()) return false;
  return !(CAccountKey::Of(a) < CAccountKey::Of(b)) && !(CAccountKey::Of(b) < CAccountKey::Of(a));
}

// The session's account, or null before its login.
const CFTPUser* LoggedInUser(const CFTPProtocol* session) {
  const CFTPUser* user = session->GetUser();
  return user && user->HasAccountID() ? user : nullptr;
}

}  // namespace

void CFTPServer::RemoveSession(CFTPProtocol* session) {
  {
    // Remove takes this same lock again, so the code relies on the owning thread being able to
    // enter it twice. The lock is let go before the login counts change. The session must still be
    // alive after the block, since its user is read from it there.
    CLockResource lock(m_Sessions.Lock());
    m_PreLoginSessions.erase(session);
    m_Sessions.Remove(session);
  }
  // A session that leaves counts for its account and group no more.
  m_LoginCounts.Remove(session->GetUser());
}

// Found by a walk from the front; a session that is not listed is no error. The return follows the
// erase at once because the iterator is no longer valid.
void CFTPServer::RemoveSFTPSession(CFTPProtocol* session) {
  CLockResource lock(m_SecondSessionListLock);
  for (auto it = m_SFTPSessionList.begin(); it != m_SFTPSessionList.end(); ++it) {
    if (*it == session) {
      m_SFTPSessionList.erase(it);
      return;
    }
  }
}

// The new value is returned from under the lock, so two threads that count at the same time get
// different numbers.
int64_t CFTPServer::IncrementCounter(int64_t& counter) {
  std::lock_guard<std::mutex> guard(g_IncLock);
  return ++counter;
}

int64_t CFTPServer::DecrementCounter(int64_t& counter) {
  std::lock_guard<std::mutex> guard(g_IncLock);
  return --counter;
}

// Unlike the two functions above, this answers the value before the change: a counter of 10 with
// an amount of 5 returns 10 and is left at 15.
int64_t CFTPServer::AddToCounter(int64_t& counter, int64_t amount) {
  std::lock_guard<std::mutex> guard(g_IncLock);
  const int64_t before = counter;
  counter += amount;
  return before;
}

// In the mask, 1 stands for downloads and 2 for uploads, so 3 counts both. A null ID means no
// filter on it; with both IDs given, a session must match both. Without an engine registry ForEach
// visits nothing and the count is 0.
int32_t CFTPServer::CountSessions(int32_t stateMask, const platform::com::Variant* accountID,
                                  const platform::com::Variant* groupID) {
  int32_t count = 0;
  m_Sessions.ForEach([&](CFTPProtocol* session) {
    // The state is read once, so both comparisons judge the same value even if the session moves
    // on meanwhile.
    const int32_t state = session->GetState();
    const bool inState = ((stateMask & 1) && state == kStateDownload) || ((stateMask & 2) && state == kStateUpload);
    if (!inState) return;
    if (accountID || groupID) {
      const CFTPUser* user = LoggedInUser(session);
      if (!user) return;
      if (accountID && !SameID(user->GetAccountID(), *accountID)) return;
      if (groupID && !(user->IsInGroup() && SameID(user->GetGroupID(), *groupID))) return;
    }
    ++count;
  });
  return count;
}

int32_t CFTPServer::GetDownloadingSessionCount() { return CountSessions(1, nullptr, nullptr); }
int32_t CFTPServer::GetUploadingSessionCount() { return CountSessions(2, nullptr, nullptr); }
int32_t CFTPServer::GetTransferringSessionCount() { return CountSessions(3, nullptr, nullptr); }
int32_t CFTPServer::GetDownloadingSessionCountForAccount(const platform::com::Variant& id) {
  return CountSessions(1, &id, nullptr);
}
int32_t CFTPServer::GetUploadingSessionCountForAccount(const platform::com::Variant& id) {
  return CountSessions(2, &id, nullptr);
}
int32_t CFTPServer::GetTransferringSessionCountForAccount(const platform::com::Variant& id) {
  return CountSessions(3, &id, nullptr);
}
int32_t CFTPServer::GetDownloadingSessionCountForGroup(const platform::com::Variant& id) {
  return CountSessions(1, nullptr, &id);
}
int32_t CFTPServer::GetUploadingSessionCountForGroup(const platform::com::Variant& id) {
  return CountSessions(2, nullptr, &id);
}

// Read from the login counts without walking the sessions; RemoveSession is what takes a leaving
// session out of them.
int32_t CFTPServer::GetLoggedInSessionCount() { return m_LoginCounts.Total(); }

bool CFTPServer::AdmitBeforeLogin(CFTPProtocol* session, const CSocketAddress& address) {
  int limit;
  {
    // The limit is copied and this lock released before the list lock is taken, so the two are not
    // held together here.
    std::lock_guard<std::mutex> config(m_ConfigLock);
    limit = m_Config.preLoginConnectionsPerAddress;
  }
  const std::wstring dotted = address.DottedDecimal();
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  CLockResource lock(m_Sessions.Lock());
  if (limit > 0) {
    // Counted and recorded under the one lock: connections admitted at once cannot all take
    // the last place.
    int32_t waiting = 0;
    for (auto it = m_PreLoginSessions.begin(); it != m_PreLoginSessions.end();) {
      // An entry whose session has left the registry is dropped before its pointer is followed by
      // IsLoggedIn. The erase gives the next entry, hence no increment on this path. With no
      // registry at all, every entry goes and nothing is counted as waiting.
      if (!registry || !registry->GetEventSource(it->first)) {
        it = m_PreLoginSessions.erase(it);
        continue;
      }
      if (it->first != session && it->second == dotted && !it->first->IsLoggedIn()) ++waiting;
      ++it;
    }
    // The session asking is not in the count. With a limit of 3, two others waiting from the
    // address let it in as the third, and three others turn it away. A refused session is not
    // recorded by this call.
    if (waiting >= limit) return false;
  }
  // Recorded even when no limit is set, so that a limit configured later also counts the
  // connections already waiting. The entry is not removed at login; the count passes over it by
  // IsLoggedIn.
  m_PreLoginSessions[session] = dotted;
  return true;
}

int32_t CFTPServer::GetLoginCount(const platform::com::Variant& id, bool group) {
  // Group membership is the one the session's account was loaded with at its login.
  return m_LoginCounts.Count(id, group);
}

void CFTPServer::DeliverControlCommand(CFTPProtocol* session, int32_t code, const std::wstring& text) {
  // The session's use is held until the delivery thread has run, so it cannot be deleted under
  // it; the disconnect itself runs on that thread, after the walk has let the list go.
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (!registry) return;
  // This use is given back exactly once: by the thread at its end, or by the catch below when the
  // thread could not be started. The code and text are captured by value because the thread
  // outlives this call.
  registry->AddUse(session);
  try {
    std::thread([session, code, text] {
      CServiceBaseManager::Ref r = CServiceBaseManager::Current();
      // The session may have left the registry before the thread runs. The command is then
      // skipped, but the use is still released.
      if (r && r->GetEventSource(session)) {
        // Nobody waits for this thread: what the command throws is written here or lost.
        RunGuarded(CatchSite{L"CFTPServer::DeliverControlCommand", L"4E7A91C3", nullptr},
                   [&] { session->ControlCommand(code, text); });
      }
      if (r) r->ReleaseUse(session);
    }).detach();
  } catch (const std::system_error& e) {
    WriteCatchLine(L"CFTPServer::DeliverControlCommand", L"4E7A91C4", WhatText(e));
    registry->ReleaseUse(session);
  }
}

// `kind` is 0 for an address, 1 for a connection ID and 2 for an account name, and it indexes the
// messages unchecked. The visitor returns nothing, so the walk goes on after a match: three
// sessions from one address are all kicked, and `result` describes the last. True means that a
// session matched, not that its disconnect has happened, as that runs on another thread.
bool CFTPServer::Kick(int kind, const std::wstring& text, uint32_t id, bool ban, std::wstring& result) {
  static const wchar_t* const kNotFound[] = {L"Operation not completed. IP not found",
                                             L"Operation not completed. Connection ID not found",
                                             L"Operation not completed. User not found"};
  result = kNotFound[kind];
  bool found = false;
  m_Sessions.ForEach([&](CFTPProtocol* session) {
    const std::wstring address = session->GetRemoteAddress().DottedDecimal();
    const CFTPUser* user = LoggedInUser(session);
    const std::wstring profile = user ? user->GetProfileName() : std::wstring();
    bool match = false;
    switch (kind) {
      case 0: match = platform::text::EqualsNoCase(address, text); break;
      case 1: match = session->GetSessionID() == id; break;
      // An empty name matches nobody, and a session before its login has no user to match. Names
      // are compared without regard to case.
      default: match = user && !text.empty() && platform::text::EqualsNoCase(profile, text); break;
    }
    if (!match) return;
    DeliverControlCommand(session, ban ? kOperatorBanAndDisconnect : kOperatorDisconnect, L"");
    result = platform::text::Format(ban ? L"Connection[%d] IP[%s] User[%s] was kicked and banned\r\n"
                                        : L"Connection[%d] IP[%s] User[%s] was kicked\r\n",
                                    static_cast<int>(session->GetSessionID()), address.c_str(), profile.c_str());
    found = true;
  });
  return found;
}

// Reaches every live session, logged in or not. A value other than kHard or kSoft means ban and
// disconnect.
void CFTPServer::KickAllSessions(EKickAll how) {
  const int32_t code = how == EKickAll::kHard   ? kOperatorDisconnect
                       : how == EKickAll::kSoft ? kOperatorDisconnectWhenIdle
                                                : kOperatorBanAndDisconnect;
  m_Sessions.ForEach([&](CFTPProtocol* session) { DeliverControlCommand(session, code, L""); });
}

bool CFTPServer::KickIP(const std::wstring& address, bool ban, std::wstring& result) {
  return Kick(0, address, 0, ban, result);
}
bool CFTPServer::KickID(uint32_t connectionID, bool ban, std::wstring& result) {
  return Kick(1, L"", connectionID, ban, result);
}
bool CFTPServer::KickUser(const std::wstring& accountName, bool ban, std::wstring& result) {
  return Kick(2, accountName, 0, ban, result);
}

}  // namespace halyard
