#pragma once
// The IP rules of one account (ACCOUNTIPRULES rows) or one group (GROUPIPRULES rows) as an
// in-memory list that the IP-rule automation objects edit through its InternalID and the owning
// record writes back when it saves.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/db/db.h"

namespace bowsprit {

struct IPRuleEntry {
  std::wstring ID;  // made when the rule enters the list; not stored
  std::wstring HOST_IP_MASK;
  std::int32_t RESTRICTION_TYPE = 0;
  bool ENABLE = false;
  std::int32_t rowID = 0;  // its row's ID; 0 for a rule added since the load
};

class CDatabaseIPRules {
 public:
  enum class Kind { Account, Group };

  // Registers the list in UserIPRulesRegistry (account) or GroupIPRulesRegistry (group); raises a
  // ComError when it cannot.
  explicit CDatabaseIPRules(Kind kind = Kind::Account);
  ~CDatabaseIPRules();
  CDatabaseIPRules(const CDatabaseIPRules&) = delete;
  CDatabaseIPRules& operator=(const CDatabaseIPRules&) = delete;

  void SetConnection(const platform::db::Connection& connection) {
    m_connection = connection;
    m_hasConnection = true;
  }
  const std::wstring& GetInternalID() const { return m_internalID; }

  // Fill the list from the owner's rows (added to what it holds). False without a connection or
  // when a row could not be read; the rules read before stay listed.
  bool LoadAccountRules(const platform::com::Variant& accountID);
  bool LoadGroupIPRules(const platform::com::Variant& groupID);
  // Write what changed in the list since the load: the rules removed, the columns changed and
  // the rules added, so that another writer's rules of the same owner stay. Nothing is written
  // when nothing changed. A list whose load did not finish is not written (rows it could not
  // read would be lost). False when the writes failed. Run inside the owner's transaction, which
  // calls Saved once it has committed; run on its own, it is committed and saved at once.
  bool SaveAccountRules();
  bool SaveGroupIPRules();
  // The list as saved is now what the database holds.
  void Saved();

  void GetIPRulesList(std::vector<std::wstring>& out) const;
  bool GetEnableStatus(const std::wstring& ruleID) const;
  void SetEnableStatus(const std::wstring& ruleID, bool enable);
  bool RemoveIPRule(const std::wstring& ruleID);
  std::wstring GetHostIPMask(const std::wstring& ruleID) const;
  void SetHostIPMask(const std::wstring& ruleID, const std::wstring& mask);
  std::int32_t GetRuleType(const std::wstring& ruleID) const;
  void SetRuleType(const std::wstring& ruleID, std::int32_t type);
  std::wstring AddIPRule(const std::wstring& mask, std::int32_t type, bool enable);

 private:
  bool Load(const platform::com::Variant& ownerID);
  bool Save();
  const wchar_t* Table() const { return m_kind == Kind::Group ? L"GROUPIPRULES" : L"ACCOUNTIPRULES"; }
  const wchar_t* OwnerColumn() const { return m_kind == Kind::Group ? L"GROUP_ID" : L"ACCOUNT_ID"; }
  std::wstring NewRuleID() const;

  Kind m_kind;
  platform::db::Connection m_connection;
  bool m_hasConnection = false;
  std::map<std::wstring, IPRuleEntry> m_rules;
  // The rows as loaded (or last saved), by row ID.
  std::map<std::int32_t, IPRuleEntry> m_stored;
  // Row IDs of the rules the last save added, until Saved.
  std::map<std::wstring, std::int32_t> m_added;
  platform::com::Variant m_ownerID;
  std::wstring m_internalID;
  bool m_loaded = false;      // a load ran to the end
  bool m_loadFailed = false;  // a load stopped part-way
};

}  // namespace bowsprit
