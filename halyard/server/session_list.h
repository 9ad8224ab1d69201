#pragma once
// The server's list of control sessions: kept in the order the sessions arrived, with an index
// so that a session leaves it in constant time (a server with thousands of idle sessions removes
// one at every disconnect). Not locked itself: the server's session list lock guards it.
#include <cstddef>
#include <list>
#include <unordered_map>

namespace halyard {

class CFTPProtocol;

class CSessionList {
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

}  // namespace halyard
