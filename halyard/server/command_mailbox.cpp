#include "halyard/server/command_mailbox.h"

#include <cstring>

#include "halyard/server/ftp_server.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/text/encoding.h"

namespace halyard {

using namespace mailbox;

namespace {
std::wstring TextOf(const Argument& a) { return platform::text::FromAnsi(a.text); }
constexpr int16_t kTrue = -1;
}  // namespace

bool CCommandMailbox::Create() {
  if (!m_Map.Create(kMapName, kBlockSize, 0660)) return false;
  // Service and automation server share the objects through their group, nobody else.
  return m_RequestEvent.Create(kRequestEventName, false, 0660) && m_ReplyEvent.Create(kReplyEventName, false, 0660) &&
         m_Mutex.Create(kMutexName, 0660);
}

void CCommandMailbox::Start(CFTPServer& server) {
  // Without the objects no writer can reach the service: nothing to serve.
  if (m_Thread.joinable() || !m_RequestEvent.IsOpen() || !m_Mutex.IsOpen()) return;
  m_bExit = false;
  m_Thread = std::thread([this, &server] { Run(server); });
}

void CCommandMailbox::Stop() {
  if (m_Thread.joinable()) {
    m_bExit = true;
    // The handler waits on the request event only; the flag tells it this wake is the end.
    m_RequestEvent.Set();
    m_Thread.join();
  }
  m_Mutex.Close();
  m_RequestEvent.Close();
  m_ReplyEvent.Close();
  m_Map.Close();
}

void CCommandMailbox::Run(CFTPServer& server) {
  while (!m_bExit) {
    if (!m_RequestEvent.Wait(kWaitMs) || m_bExit) continue;
    // A writer that died holding the mutex left it recovered to us; its block is served as it is.
    const platform::ipc::WaitResult locked = m_Mutex.Lock(kWaitMs);
    if (locked != platform::ipc::WaitResult::Acquired && locked != platform::ipc::WaitResult::Recovered) continue;
    if (!m_Map.IsOpen()) {
      m_Mutex.Unlock();
      continue;
    }
    uint8_t* block = m_Map.Data();
    ClearReply(block);
    const bool served = RunGuarded(
        CatchSite{L"CFTPServer::MemoryMapRequestHandlerThreadProc", L"51B19359-16D5", nullptr, kCatchStopSilencesEvent},
        [&] { Serve(server, block); });
    if (served) m_ReplyEvent.Set();
    m_Mutex.Unlock();
  }
}

void CCommandMailbox::Serve(CFTPServer& server, uint8_t* block) {
  int32_t code = 0;
  std::memcpy(&code, block + kCodeOffset, sizeof code);
  const Argument first = ReadArgument(block, 0);
  const Argument second = ReadArgument(block, 1);
  std::wstring result;
  switch (code) {
    case kOpenSite:
      server.SendServerMessage(3, L"", 0, L"External command received to open site");
      server.SetSiteClosed(false);
      server.UpdateServerStatistics();
      SetReply(block, true);
      break;
    case kCloseSite:
      // The reason, when given, changes nothing.
      server.SendServerMessage(3, L"", 0, L"External command received to close site");
      server.SetSiteClosed(true);
      server.UpdateServerStatistics();
      SetReply(block, true);
      break;
    case kRefreshAccounts:
      server.RefreshAccounts();
      SetReply(block, true);
      break;
    case kTakeOffline:
      server.SetActivationHold(1);
      server.DAOOffline();
      SetReply(block, true);
      break;
    case kBringOnline:
      server.SetActivationHold(0);
      server.DAOOnline();
      SetReply(block, true);
      break;
    case kKickConnection:
      if (first.tag == kInteger && second.tag == kFlag)
        SetReply(block, server.KickID(static_cast<uint32_t>(first.value), second.value == kTrue, result));
      break;
    case kKickAddress:
      if (first.tag == kText && second.tag == kFlag)
        SetReply(block, server.KickIP(TextOf(first), second.value == kTrue, result));
      break;
    case kKickAccount:
      if (first.tag == kText && second.tag == kFlag)
        SetReply(block, server.KickUser(TextOf(first), second.value == kTrue, result));
      break;
    case kRemoveServerBan:
      if (first.tag == kText) SetReply(block, server.RemoveServerBan(TextOf(first), false));
      break;
    default: break;  // unknown: the reply stays empty
  }
}

}  // namespace halyard
