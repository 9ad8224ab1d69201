#pragma once
// The open logins of the server per account and per group, counted as sessions log in and
// leave. Looking a count up costs the same with ten sessions or ten thousand: the limits of an
// account, of a group and of the server are checked at every login.
//
// Each login is counted under its holder, the session's account object, with the account and
// the group it logged in with; a holder counted again (a second login of the same session)
// replaces its earlier login.
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "halyard/accounts/login_manager.h"
#include "platform/com/variant.h"

namespace halyard {

class CLoginCounts {
 public:
  // Counts the holder's login to the account (nothing for an empty id) and, when `groupID` is
  // given and not empty, to the group.
  void Add(const void* holder, const platform::com::Variant& accountID, const platform::com::Variant* groupID);
  // Gives the holder's login back; false when it was not counted.
  bool Remove(const void* holder);
  // The logins to the account, or to the group; 0 for an empty id.
  int32_t Count(const platform::com::Variant& id, bool group) const;
  // All logins counted.
  int32_t Total() const;
  void Clear();

 private:
  struct CEntry {
    CAccountKey account;
    bool inGroup = false;
    CAccountKey group;
  };
  static void Lower(std::map<CAccountKey, int32_t>& counts, const CAccountKey& key);
  void RemoveLocked(const void* holder);

  mutable std::mutex m_lock;
  std::unordered_map<const void*, CEntry> m_holders;
  std::map<CAccountKey, int32_t> m_accounts;
  std::map<CAccountKey, int32_t> m_groups;
};

}  // namespace halyard
