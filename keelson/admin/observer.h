#pragma once
// The receiving end of the administration link inside an administration program: keeps the
// messages delivered for one client id and announces each one to every registered receiver.
// A receiver stands where a window would: it is handed the message number, the message type and
// the message, and must only note it (the call must not wait); it hands the message back with
// RemoveMessage, which frees it. A receiver that answers false is closed: it is skipped and stays
// registered.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "keelson/admin/message.h"
#include "keelson/runtime/sync/managed_critical_section.h"

class CObserver {
 public:
  using Receiver = std::function<bool(uint32_t messageNumber, uint32_t messageType, CMessage* message)>;
  // Receivers are ordered by their handle, as windows are by theirs.
  using ReceiverList = std::vector<std::pair<uintptr_t, Receiver>>;

  // Draws the id from the unique-number pool.
  CObserver();
  // Stops a running replay, frees every kept message and gives the id back.
  virtual ~CObserver();
  CObserver(const CObserver&) = delete;
  CObserver& operator=(const CObserver&) = delete;

  // Sets the message number, enters (or replaces) the receiver, then replays every kept message.
  virtual void Register(uintptr_t handle, Receiver receiver, uint32_t messageNumber);
  // The same for several receivers, replaying once; nothing for an empty list.
  virtual void Register(const ReceiverList& receivers, uint32_t messageNumber);
  // Keeps the message (the observer owns it from now on) and announces it.
  virtual void AddMessage(std::unique_ptr<CMessage> message);
  // Frees a kept message; a pointer that is not kept is ignored.
  virtual void RemoveMessage(CMessage* message);

  // Announces every kept message again, oldest first, to every receiver; stops at once after
  // Abort (which it consumes).
  void ReleaseCachedList();
  void Abort() { m_bAbort.store(true); }

  uint32_t GetID() const { return m_nID; }
  size_t GetMessageCount() const;

  bool operator==(const CObserver& o) const { return Id32() == o.Id32(); }
  bool operator!=(const CObserver& o) const { return Id32() != o.Id32(); }
  bool operator<(const CObserver& o) const { return Id32() < o.Id32(); }
  bool operator>(const CObserver& o) const { return Id32() > o.Id32(); }

 private:
  int32_t Id32() const { return static_cast<int32_t>(m_nID); }
  bool AbortRequested() { return m_bAbort.exchange(false); }  // auto-reset, as a test consumes it
  std::vector<std::pair<uintptr_t, Receiver>> Receivers() const;
  bool IsKept(const CMessage* message) const;  // under m_csLock
  static void Post(const std::pair<uintptr_t, Receiver>& receiver, uint32_t number, CMessage* message);

  uint32_t m_nID;
  std::atomic<uint32_t> m_uMessage{0};
  std::list<std::unique_ptr<CMessage>> m_lstMessages;
  mutable std::mutex m_windowsLock;  // guards m_mapWindows (Register may race a delivery)
  std::map<uintptr_t, Receiver> m_mapWindows;
  std::atomic<bool> m_bAbort{false};
  CManagedCriticalSection m_csLock{L"CObserver::B983D74E-1327"};
};
