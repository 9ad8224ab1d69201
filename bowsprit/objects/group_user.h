#pragma once
// CGroupUser: one account's login fields and its own folders, opened by profile name on the
// configured database.
#include <optional>
#include <vector>

#include "bowsprit/data/database_group_user.h"
#include "bowsprit/objects/account_columns.h"

namespace bowsprit {

class CGroupUser : public CRecordObject<CGroupUser, CDatabaseGroupUser> {
 public:
  explicit CGroupUser(const platform::com::ClassInfo& info);
  // The members of IGroupUser, in DISPID order.
  static const std::vector<Row>& Rows();

 private:
  // Both folder lists name the folders whose ROOT_ID is the given one, of any type.
  platform::com::HRESULT GetSubFolders(platform::com::VariantArray& args,
                                       std::optional<platform::com::Variant>& result);
  // The member record takes the path before the parent.
  platform::com::HRESULT CreateSpecialFolder(platform::com::VariantArray& args,
                                             std::optional<platform::com::Variant>& result);
};

// The type-table members of CGroupUser.
std::vector<platform::com::MemberInfo> GroupUserMembers();

}  // namespace bowsprit
