#pragma once
// CUserIPRules and CGroupIPRules: the IP rules of one account or one group, reached through
// InternalID in UserIPRulesRegistry or GroupIPRulesRegistry. The two differ only in their
// registry; what they change reaches the database when the owner saves.
#include <vector>

#include "bowsprit/data/database_ip_rules.h"
#include "bowsprit/objects/binding.h"

namespace bowsprit {

class CIPRules : public CTableBoundObject<CDatabaseIPRules> {
 public:
  // The members of IUserIPRules and IGroupIPRules in DISPID order.
  static std::vector<platform::com::MemberInfo> Members();

 protected:
  CIPRules(const platform::com::ClassInfo& info, CInternalIDRegistry<CDatabaseIPRules>& registry);
};

class CUserIPRules : public CIPRules {
 public:
  explicit CUserIPRules(const platform::com::ClassInfo& info) : CIPRules(info, UserIPRulesRegistry()) {}
};

class CGroupIPRules : public CIPRules {
 public:
  explicit CGroupIPRules(const platform::com::ClassInfo& info) : CIPRules(info, GroupIPRulesRegistry()) {}
};

}  // namespace bowsprit
