#pragma once
// CUser: one FTP account of the server database, opened by profile name, its columns as
// properties; creation, saving, passwords, the login-time grid, folders and script IDs.
#include <optional>
#include <vector>

#include "bowsprit/data/database_user.h"
#include "bowsprit/objects/account_columns.h"

namespace bowsprit {

class CUser : public CRecordObject<CUser, CDatabaseUser> {
 public:
  explicit CUser(const platform::com::ClassInfo& info);
  // The members of IUser, in DISPID order.
  static const std::vector<Row>& Rows();
  static constexpr const wchar_t* kIPRulesClsid = kUserIPRulesClsid;

 private:
  using HRESULT = platform::com::HRESULT;
  using Args = platform::com::VariantArray;
  using Result = std::optional<platform::com::Variant>;

  bool IsGroupMember() const override { return m_record && m_record->IsInGroup(); }

  HRESULT Create(Args& args, Result& result);
  HRESULT ChangePassword(Args& args, Result& result);
};

// The type-table members of CUser.
std::vector<platform::com::MemberInfo> UserMembers();

}  // namespace bowsprit
