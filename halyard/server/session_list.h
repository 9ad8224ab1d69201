#pragma once
// The server's list of control sessions: kept in the order the sessions arrived, with an index
// so that a session leaves it in constant time (a server with thousands of idle sessions removes
// one at every disconnect).
#include <cstddef>
#include <list>
#include <type_traits>
#include <unordered_map>

#include "halyard/engine/service_base_manager.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/sync/managed_critical_section.h"

namespace halyard {

class CFTPProtocol;

// The sessions in arrival order, nothing listed twice. Not locked itself.
class CSessionOrder {
 public:
  using const_iterator = std::list<CFTPProtocol*>::const_iterator;

  // Adds the session at the end; a session listed already stays where it is.
  void push_back(CFTPProtocol* session) {
    if (m_index.count(session)) return;
    m_index.emplace(session, m_order.insert(m_order.end(), session));
  }
  // Takes the session out; false when it was not listed.
  bool remove(CFTPProtocol* session) {
    auto it = m_index.find(session);
    if (it == m_index.end()) return false;
    m_order.erase(it->second);
    m_index.erase(it);
    return true;
  }
  void clear() {
    m_order.clear();
    m_index.clear();
  }
  bool contains(CFTPProtocol* session) const { return m_index.count(session) != 0; }
  size_t size() const { return m_order.size(); }
  bool empty() const { return m_order.empty(); }
  const_iterator begin() const { return m_order.begin(); }
  const_iterator end() const { return m_order.end(); }

 private:
  std::list<CFTPProtocol*> m_order;
  std::unordered_map<CFTPProtocol*, std::list<CFTPProtocol*>::iterator> m_index;
};

// The locked list the server keeps. A listed session may already be gone from the engine
// registry (its clean-up removes it from here after that): the walk skips it, and holds each
// session it visits in use, so that none is deleted under its visitor.
class CSessionList {
 public:
  explicit CSessionList(const std::wstring& lockName) : m_lock(lockName) {}

  void Add(CFTPProtocol* session) {
    CLockResource lock(m_lock);
    m_order.push_back(session);
  }
  // False when the session was not listed.
  bool Remove(CFTPProtocol* session) {
    CLockResource lock(m_lock);
    return m_order.remove(session);
  }
  void Clear() {
    CLockResource lock(m_lock);
    m_order.clear();
  }
  // Every listed session, live or not.
  size_t Size() {
    CLockResource lock(m_lock);
    return m_order.size();
  }

  // Visits the live sessions in arrival order, the list locked for the whole walk, each session
  // held in use while it is visited; a visitor that answers false ends the walk. A visitor only
  // reads the session or hands it to a thread of its own: a session's command takes locks of
  // its own and may leave the list, so it never runs under the list lock.
  // (Session is only there to let the walk use the session type where it is complete.)
  template <class F, class Session = CFTPProtocol>
  void ForEach(F&& visit) {
    CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
    if (!registry) return;
    CLockResource lock(m_lock);
    for (Session* session : m_order) {
      if (!registry->GetEventSource(session)) continue;
      CEngineUseGuard use(session);
      if constexpr (std::is_same_v<decltype(visit(session)), bool>) {
        if (!visit(session)) return;
      } else {
        visit(session);
      }
    }
  }

  // The list's lock: also guards what the server keeps in step with the list. Taken after the
  // listener and server-state locks, in the server's one order.
  CManagedCriticalSection& Lock() { return m_lock; }

 private:
  CManagedCriticalSection m_lock;
  CSessionOrder m_order;
};

}  // namespace halyard
