/*
 * Messages are owned by m_lstMessages under m_csLock, receivers are held in m_mapWindows under
 * m_windowsLock, and a receiver gets a bare pointer while ownership stays in the list. AddMessage
 * announces a new message to a copy of the receiver map; registering replays the whole list, so a
 * late receiver also sees what came earlier. A kept message is freed by RemoveMessage or with the
 * observer.
 */
#include "keelson/admin/observer.h"

#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/sync/lock_resource.h"

CObserver::CObserver() : m_nID(CIDManager::GetSingleton()->GetUniqueNumber()) {}

CObserver::~CObserver() {
  // Set before the lock is requested: a replay holds m_csLock for its whole run, and the flag
  // makes it leave early.
  Abort();
  {
    CLockResource lock(m_csLock);
    m_lstMessages.clear();
  }
  CIDManager::GetSingleton()->RemoveNumber(m_nID);
}

std::vector<std::pair<uintptr_t, CObserver::Receiver>> CObserver::Receivers() const {
  std::lock_guard<std::mutex> lock(m_windowsLock);
  return {m_mapWindows.begin(), m_mapWindows.end()};
}

void CObserver::Post(const std::pair<uintptr_t, Receiver>& receiver, uint32_t number, CMessage* message) {
  if (receiver.second) receiver.second(number, message->GetMessageType(), message);
}

void CObserver::Register(uintptr_t handle, Receiver receiver, uint32_t messageNumber) {
  // Stored before the replay below, which loads it for its posts.
  m_uMessage.store(messageNumber);
  {
    std::lock_guard<std::mutex> lock(m_windowsLock);
    m_mapWindows[handle] = std::move(receiver);
  }
  ReleaseCachedList();
}

void CObserver::Register(const ReceiverList& receivers, uint32_t messageNumber) {
  if (receivers.empty()) return;
  m_uMessage.store(messageNumber);
  {
    std::lock_guard<std::mutex> lock(m_windowsLock);
    for (const auto& r : receivers) m_mapWindows[r.first] = r.second;
  }
  ReleaseCachedList();
}

void CObserver::AddMessage(std::unique_ptr<CMessage> message) {
  if (!message) return;
  // Taken before the move, which leaves the unique_ptr null.
  CMessage* kept = message.get();
  {
    CLockResource lock(m_csLock);
    m_lstMessages.push_back(std::move(message));
  }
  // Announced without the lock: a receiver may hand the message straight back.
  const uint32_t number = m_uMessage.load();
  for (const auto& r : Receivers()) Post(r, number, kept);
}

void CObserver::RemoveMessage(CMessage* message) {
  CLockResource lock(m_csLock);
  for (auto it = m_lstMessages.begin(); it != m_lstMessages.end(); ++it) {
    if (it->get() == message) {
      m_lstMessages.erase(it);
      return;
    }
  }
}

void CObserver::ReleaseCachedList() {
  // Copied before m_csLock is taken, so this method does not hold both locks at once.
  const auto receivers = Receivers();
  const uint32_t number = m_uMessage.load();
  CLockResource lock(m_csLock);
  // A receiver on this thread may hand a message back while the run goes on (the lock is
  // re-entrant), so the run walks a snapshot and skips what is no longer kept.
  std::vector<CMessage*> snapshot;
  for (const auto& message : m_lstMessages) snapshot.push_back(message.get());
  for (CMessage* message : snapshot) {
    if (AbortRequested()) return;
    for (const auto& r : receivers) {
      if (AbortRequested()) return;
      // Tested again before each post: if the first of two receivers removes the message, the
      // second is not handed a freed pointer.
      if (!IsKept(message)) break;
      Post(r, number, message);
    }
  }
}

bool CObserver::IsKept(const CMessage* message) const {
  for (const auto& kept : m_lstMessages)
    if (kept.get() == message) return true;
  return false;
}

size_t CObserver::GetMessageCount() const {
  CLockResource lock(m_csLock);
  return m_lstMessages.size();
}
