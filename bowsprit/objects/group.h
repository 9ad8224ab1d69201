#pragma once
// CGroup: one group of the server database, opened by name, its GROUPS and shared SETTINGS
// columns as properties; creation, member accounts, saving, the login-time grid, folders and
// script IDs.
#include <optional>
#include <vector>

#include "bowsprit/data/database_group.h"
#include "bowsprit/objects/account_columns.h"

namespace bowsprit {

class CGroup : public CRecordObject<CGroup, CDatabaseGroup> {
 public:
  explicit CGroup(const platform::com::ClassInfo& info);
  // The members of IGroup, in DISPID order.
  static const std::vector<Row>& Rows();
  static constexpr const wchar_t* kIPRulesClsid = kGroupIPRulesClsid;

 private:
  using HRESULT = platform::com::HRESULT;
  using Args = platform::com::VariantArray;
  using Result = std::optional<platform::com::Variant>;

  HRESULT Create(Args& args, Result& result);
  HRESULT AddAccount(Args& args, Result& result);
};

// The type-table members of CGroup.
std::vector<platform::com::MemberInfo> GroupMembers();

}  // namespace bowsprit
