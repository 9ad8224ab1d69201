#include "halyard/server/command_mailbox.h"

#include <cstring>

#include "halyard/common/host_log.h"
#include "halyard/server/ftp_server.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/text/encoding.h"
#include "platform/threading/tick.h"

namespace halyard {

using namespace keelson::mailbox;
namespace ipc = platform::ipc;

namespace {
std::wstring TextOf(const Argument& a) { return platform::text::FromWindows1252(a.text); }
constexpr int16_t kTrue = -1;
// The longest single wait of the handler on a shared object; the stop is seen between two.
constexpr uint32_t kStepMs = 100;
// How many idle steps lie between two looks at the mutex.
constexpr uint32_t kStepsPerCheck = 10;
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
    // Setting an event never waits; the handler also sees the flag within one step.
    m_RequestEvent.Set();
    m_Thread.join();
  }
  m_Mutex.Close();
  m_RequestEvent.Close();
  m_ReplyEvent.Close();
  m_Map.Close();
}

ipc::WaitResult CCommandMailbox::LockBlock() {
  const uint64_t deadline = platform::threading::TickCount64() + kWaitMs;
  for (;;) {
    const ipc::WaitResult r = m_Mutex.Lock(kStepMs);
    if (r != ipc::WaitResult::TimedOut || m_bExit || platform::threading::TickCount64() >= deadline) return r;
  }
}

void CCommandMailbox::RecreateMutex() {
  // The service made the mutex and keeps its name: closing removes it, and the new one takes the
  // name. Writers open the mutex anew for every request.
  m_Mutex.Close();
  if (m_Mutex.Create(kMutexName, 0660)) HostTrace(L"The command mailbox's mutex was damaged and has been made anew");
  else HostTrace(L"The command mailbox's mutex was damaged and cannot be made anew; requests are no longer served");
}

void CCommandMailbox::ReportRepairs() {
  if (m_RequestEvent.TakeRepairs() != 0)
    HostTrace(L"The command mailbox's request event was found damaged and has been repaired");
}

void CCommandMailbox::CheckMutex() {
  // Writers cannot repair the mutex; the service looks at it while it waits for requests. Taken
  // and given back at once when free; a holder (or a mutex that only looks held) is left alone.
  switch (m_Mutex.Lock(0)) {
    case ipc::WaitResult::Acquired:
    case ipc::WaitResult::Recovered: m_Mutex.Unlock(); break;
    case ipc::WaitResult::TimedOut: break;
    case ipc::WaitResult::Failed: RecreateMutex(); break;
  }
}

void CCommandMailbox::Run(CFTPServer& server) {
  uint32_t idleSteps = 0;
  while (!m_bExit) {
    const bool signalled = m_RequestEvent.Wait(kStepMs);
    ReportRepairs();
    if (!signalled && ++idleSteps % kStepsPerCheck == 0) CheckMutex();
    if (!signalled || m_bExit) continue;
    // A writer that died holding the mutex left it recovered to us; its block is served as it is.
    const ipc::WaitResult locked = LockBlock();
    if (locked == ipc::WaitResult::Failed) {
      if (!m_bExit) RecreateMutex();
      continue;
    }
    if (locked == ipc::WaitResult::TimedOut) continue;
    if (m_bExit || !m_Map.IsOpen()) {
      m_Mutex.Unlock();
      continue;
    }
    uint8_t* block = m_Map.Data();
    const uint32_t sequence = RequestSequence(block);
    if (sequence != 0 && sequence == m_lastServed) {
      // Nothing new: a wake without a request (the request event set by someone else).
      m_Mutex.Unlock();
      continue;
    }
    m_lastServed = sequence;
    ClearReply(block);
    const bool served = RunGuarded(
        CatchSite{L"CFTPServer::MemoryMapRequestHandlerThreadProc", L"51B19359-16D5", nullptr, kCatchStopSilencesEvent},
        [&] { Serve(server, block); });
    if (served) {
      // The reply is this request's: a writer takes only the reply marked with its own request.
      MarkAnswered(block, sequence);
      m_ReplyEvent.Set();
    }
    m_Mutex.Unlock();
  }
}

void CCommandMailbox::Serve(CFTPServer& server, uint8_t* block) {
  const int32_t code = ReadCode(block);
  const Argument first = ReadArgument(block, 0);
  const Argument second = ReadArgument(block, 1);
  std::wstring result;
  switch (code) {
    case kOpenSite:
      server.OpenSite(CFTPServer::EDoor::kMailbox);
      SetReply(block, true);
      break;
    case kCloseSite:
      // The reason, when given, changes nothing.
      server.CloseSite(CFTPServer::EDoor::kMailbox);
      SetReply(block, true);
      break;
    case kRefreshAccounts:
      server.RefreshAccounts();
      SetReply(block, true);
      break;
    case kTakeOffline:
      server.TakeOffline(CFTPServer::EDoor::kMailbox);
      SetReply(block, true);
      break;
    case kBringOnline:
      server.BringOnline(CFTPServer::EDoor::kMailbox);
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
      if (first.tag == kText) SetReply(block, server.LiftServerBan(CFTPServer::EDoor::kMailbox, TextOf(first)));
      break;
    default: break;  // unknown (also the settings reload, 9): the reply stays empty
  }
}

}  // namespace halyard
