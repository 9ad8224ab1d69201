/*
 * Keeps one entry per holder beside two tallies, by account and by group, and changes all three
 * together under one mutex. An entry remembers the keys it raised, so undoing a login lowers
 * exactly those counts even if the session's account object has changed since.
 */
#include "halyard/server/login_counts.h"

namespace halyard {

using platform::com::Variant;

void CLoginCounts::Add(const void* holder, const Variant& accountID, const Variant* groupID) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Done before the empty-id check, so a holder added again with an empty id ends up uncounted.
  RemoveLocked(holder);
  if (accountID.IsNullOrEmpty()) return;
  CEntry entry;
  entry.account = CAccountKey::Of(accountID);
  entry.inGroup = groupID && !groupID->IsNullOrEmpty();
  if (entry.inGroup) entry.group = CAccountKey::Of(*groupID);
  ++m_accounts[entry.account];
  if (entry.inGroup) ++m_groups[entry.group];
  m_holders.emplace(holder, std::move(entry));
}

bool CLoginCounts::Remove(const void* holder) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_holders.count(holder)) return false;
  RemoveLocked(holder);
  return true;
}

// The caller must already hold m_lock, which is not recursive.
void CLoginCounts::RemoveLocked(const void* holder) {
  auto it = m_holders.find(holder);
  if (it == m_holders.end()) return;
  Lower(m_accounts, it->second.account);
  if (it->second.inGroup) Lower(m_groups, it->second.group);
  m_holders.erase(it);
}

void CLoginCounts::Lower(std::map<CAccountKey, int32_t>& counts, const CAccountKey& key) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  // A count that reaches zero is erased, so the maps hold only keys with open logins.
  if (--it->second <= 0) counts.erase(it);
}

int32_t CLoginCounts::Count(const Variant& id, bool group) const {
  if (id.IsNullOrEmpty()) return 0;
  std::lock_guard<std::mutex> guard(m_lock);
  const auto& counts = group ? m_groups : m_accounts;
  auto it = counts.find(CAccountKey::Of(id));
  return it == counts.end() ? 0 : it->second;
}

int32_t CLoginCounts::Total() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<int32_t>(m_holders.size());
}

void CLoginCounts::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_holders.clear();
  m_accounts.clear();
  m_groups.clear();
}

}  // namespace halyard
