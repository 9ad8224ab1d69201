/*
 * Binds an account record to script callers through one table, whose rows tie a name and DISPID to
 * a record accessor or a CGroupUser method. The constructor hands that table to the base class and
 * GroupUserMembers builds the type description from it, so both see the same members. The folder
 * methods written here pass their arguments to the record and shape its answer.
 */
#include "bowsprit/objects/group_user.h"

namespace bowsprit {

namespace com = platform::com;
using com::Variant;

namespace {
using T = MemberTable<CGroupUser, CDatabaseGroupUser>;
using M = CDatabaseGroupUser;
}  // namespace

CGroupUser::CGroupUser(const com::ClassInfo& info) : CRecordObject(info, Rows()) {}

const std::vector<CGroupUser::Row>& CGroupUser::Rows() {
  using com::VT_BOOL;
  using com::VT_BSTR;
  using com::VT_DISPATCH;
  using com::VT_I4;
  using com::VT_VARIANT;
  // Each row carries its own DISPID, so its place in the list sets nothing and gaps do no harm: 7
  // is followed by 9. Clients that bound early hold the number, not the name, and changing one
  // breaks them.
  static const std::vector<Row> rows = {
      T::Method(L"CreateVirtualFolder", 1, {VT_BSTR, VT_BSTR}, VT_DISPATCH, &CGroupUser::CreateVirtualFolder),
      T::Method(L"CreateSpecialFolder", 2, {VT_I4, VT_BSTR}, VT_DISPATCH, &CGroupUser::CreateSpecialFolder),
      T::Text(L"Profilename", 3, &M::GetProfileName, &M::SetProfileName),
      T::Text(L"Username", 4, &M::GetName, &M::SetName),
      // The text is stored as given: no digest, and PASSWORD_FORMAT stays.
      T::Text(L"Password", 5, &M::GetPassword, &M::SetPassword),
      T::Bool(L"UseExpireDate", 6, &M::GetUseExpireDate, &M::SetUseExpireDate),
      T::Date(L"ExpiryDate", 7, &M::GetExpireDate, &M::SetExpireDate),
      T::Bool(L"EnableAccount", 9, &M::GetAccountEnabled, &M::SetAccountEnabled),
      T::Text(L"EmailAddress", 16, &M::GetEmail, &M::SetEmail),
      T::Bool(L"OSAuthentication", 21, &M::GetOSAuthentication, &M::SetOSAuthentication),
      T::Bool(L"EnableImpersonation", 22, &M::GetImpersonateClient, &M::SetImpersonateClient),
      T::Text(L"AuthenticationServer", 23, &M::GetAuthenticationServer, &M::SetAuthenticationServer),
      T::Text(L"Comments", 24, &M::GetComments, &M::SetComments),
      T::Method(L"Open", 25, {VT_BSTR, VT_BSTR}, VT_BOOL, &CGroupUser::Open),
      T::Method(L"Save", 26, {}, VT_BOOL, &CGroupUser::Save),
      T::Method(L"GetRootFolder", 52, {}, VT_DISPATCH, &CGroupUser::GetRootFolder),
      // Either name gives any folder of the account by its ID, whatever its type.
      T::Method(L"GetVirtualFolder", 53, {VT_I4}, VT_DISPATCH, &CGroupUser::GetFolder),
      T::Method(L"GetSpecialFolder", 54, {VT_I4}, VT_DISPATCH, &CGroupUser::GetFolder),
      T::Method(L"GetVirtualFolders", 55, {VT_I4}, VT_VARIANT, &CGroupUser::GetSubFolders),
      T::Method(L"GetSpecialFolders", 56, {VT_I4}, VT_VARIANT, &CGroupUser::GetSubFolders),
  };
  return rows;
}

std::vector<com::MemberInfo> GroupUserMembers() { return T::TypeMembers(CGroupUser::Rows()); }

com::HRESULT CGroupUser::GetSubFolders(com::VariantArray& args, std::optional<Variant>& result) {
  // Without a record the result stays unset, yet the call succeeds. A record that finds no folders
  // gives an array made from an empty list instead.
  if (!m_record) return com::S_OK;
  std::vector<std::int32_t> ids;
  m_record->GetSubFolders(ids, LongArgument(args, 0));
  result = IDArray(ids);
  return com::S_OK;
}

com::HRESULT CGroupUser::CreateSpecialFolder(com::VariantArray& args, std::optional<Variant>& result) {
  // A script call with 7 and "in" reaches the record as "in", 7. Without a record, HandOutPart is
  // given null in place of a folder.
  result = HandOutPart(
      kFolderClsid, m_record ? m_record->CreateSpecialFolder(TextArgument(args, 1), LongArgument(args, 0)) : nullptr);
  return com::S_OK;
}

}  // namespace bowsprit
