/*
 * Describes a group to automation callers in one table of rows and carries out two of its
 * operations, creating a group and adding an account. Rows joins the shared settings rows with the
 * group's own, and both the constructor and GroupMembers take their members from it. The
 * operations share m_record, the open group: Create drops it and works on a temporary record,
 * whereas AddAccount does nothing without it. Both report failure through a false result and still
 * return S_OK.
 */
#include "bowsprit/objects/group.h"

#include "bowsprit/data/database_core.h"

namespace bowsprit {

namespace com = platform::com;
using com::Variant;

namespace {
using T = MemberTable<CGroup, CDatabaseGroup>;
using G = CDatabaseGroup;
}  // namespace

CGroup::CGroup(const com::ClassInfo& info) : CRecordObject(info, Rows()) {}

const std::vector<CGroup::Row>& CGroup::Rows() {
  using com::VT_BOOL;
  using com::VT_BSTR;
  using com::VT_DISPATCH;
  using com::VT_EMPTY;
  using com::VT_I4;
  using com::VT_VARIANT;
  // Built once and shared by all group objects. EnableGroup is the inverse of the stored flag: a
  // record with DisableGroup true reads as EnableGroup false, and a put is turned round the same
  // way. The two ApplyMaxUsers rows are views of one number: after a put to ApplyMaxUsersToGroup,
  // even of false, the type is 1, so that property reads true and ApplyMaxUsersToAccounts reads
  // false. To switch back, a caller puts to the other property; putting false to the same one
  // changes nothing.
  static const std::vector<Row> rows = InDispidOrder<Row>(
      SettingsRows<CGroup, G>(PutRule::Anyone, 63),
      {
          T::Method(L"CreateVirtualFolder", 1, {VT_BSTR, VT_BSTR}, VT_DISPATCH, &CGroup::CreateVirtualFolder),
          T::Method(L"CreateSpecialFolder", 2, {VT_I4, VT_BSTR}, VT_DISPATCH, &CGroup::CreateSpecialFolder),
          T::Text(L"Name", 4, &G::GetName, &G::SetName),
          T::NegatedBool(L"EnableGroup", 9, &G::GetDisableGroup, &G::SetDisableGroup),
          T::Text(L"DisabledMessage", 10, &G::GetDisabledReason, &G::SetDisabledReason),
          T::Method(L"Open", 25, {VT_BSTR, VT_BSTR}, VT_BOOL, &CGroup::Open),
          T::Method(L"Save", 26, {}, VT_BOOL, &CGroup::Save),
          T::Method(L"GetRootFolder", 52, {}, VT_DISPATCH, &CGroup::GetRootFolder),
          // Either name gives any folder of the group by its ID, whatever its type.
          T::Method(L"GetVirtualFolder", 53, {VT_I4}, VT_DISPATCH, &CGroup::GetFolder),
          T::Method(L"GetSpecialFolder", 54, {VT_I4}, VT_DISPATCH, &CGroup::GetFolder),
          T::Method(L"GetVirtualFolders", 55, {VT_I4}, VT_VARIANT, &CGroup::GetVirtualFolders),
          T::Method(L"GetSpecialFolders", 56, {VT_I4}, VT_VARIANT, &CGroup::GetSpecialFolders),
          T::Text(L"SharedFolderName", 57, &G::GetSharedFolderName, &G::SetSharedFolderName),
          T::Bool(L"AutoCreateAccountFolders", 58, &G::GetAutoCreateAccountFolders, &G::SetAutoCreateAccountFolders),
          T::Method(L"AddAccount", 59, {VT_BSTR, VT_BSTR, VT_BSTR, VT_I4}, VT_BOOL, &CGroup::AddAccount),
          T::Method(L"Create", 60, {VT_BSTR, VT_BSTR, VT_BSTR}, VT_BOOL, &CGroup::Create),
          T::Method(L"GetRatio", 61, {}, VT_DISPATCH, &CGroup::GetRatio),
          T::Method(L"GetQuota", 62, {}, VT_DISPATCH, &CGroup::GetQuota),
          T::Method(L"AllowLoginTime", 64, {VT_I4, VT_I4}, VT_EMPTY, &CGroup::AllowLoginTime),
          T::Method(L"DenyLoginTime", 65, {VT_I4, VT_I4}, VT_EMPTY, &CGroup::DenyLoginTime),
          T::Method(L"LoginTimeStatus", 66, {VT_I4, VT_I4}, VT_BOOL, &CGroup::LoginTimeStatus),
          T::Bool(L"SeparateSharedFolder", 67, &G::GetSeparateSharedFolder, &G::SetSeparateSharedFolder),
          // MAX_USERS_TYPE holds one choice of two; either put makes its own choice whatever the value.
          T::Property(
              L"ApplyMaxUsersToGroup", 68, VT_BOOL, [](G& g) { return Variant(g.GetMaxUsersType() != 0); },
              [](G& g, const Variant&) { g.SetMaxUsersType(1); }),
          T::Property(
              L"ApplyMaxUsersToAccounts", 69, VT_BOOL, [](G& g) { return Variant(g.GetMaxUsersType() == 0); },
              [](G& g, const Variant&) { g.SetMaxUsersType(0); }),
          T::Method(L"DeleteFolder", 74, {VT_I4}, VT_BOOL, &CGroup::DeleteFolder),
          T::LongGet(L"GroupID", 75, &G::GetID),
          T::Bool(L"UseIPRules", 76, &G::GetEnableIPRules, &G::SetEnableIPRules),
          T::Bool(L"BlockUnlistedIPMasks", 77, &G::GetBlockUnlistedIPMasks, &G::SetBlockUnlistedIPMasks),
          T::Method(L"GetIPRulesObject", 78, {}, VT_DISPATCH, &CGroup::GetIPRulesObject),
          T::Method(L"GetScriptsIDList", 79, {}, VT_VARIANT, &CGroup::GetScriptsIDList),
          T::Method(L"AddScriptID", 80, {VT_BSTR}, VT_EMPTY, &CGroup::AddScriptID),
          T::Method(L"RemoveScriptID", 81, {VT_BSTR}, VT_EMPTY, &CGroup::RemoveScriptID),
      });
  return rows;
}

// Uses the same rows as the constructor, so a new row appears in the type description without a
// second list to keep in step.
std::vector<com::MemberInfo> GroupMembers() { return T::TypeMembers(CGroup::Rows()); }

com::HRESULT CGroup::Create(Args& args, Result& result) {
  result = Variant(false);
  // Dropped before the attempt, so a group that was open is closed even when the creation fails.
  // To work on the new group the caller has to call Open.
  m_record.reset();
  // The record only inserts the rows: no group is open afterwards.
  CDatabaseGroup record;
  result = Variant(
      CreationSucceeded(record.CreateGroup(TextArgument(args, 0), TextArgument(args, 1), TextArgument(args, 2))));
  return com::S_OK;
}

com::HRESULT CGroup::AddAccount(Args& args, Result& result) {
  // Set first so that each early return below answers false; the caller learns of a refusal from
  // this value, not from the HRESULT.
  result = Variant(false);
  if (!m_record) return com::S_OK;
  // The member goes through the group's own connection, so the string is checked here as every
  // other member checks it: only an empty or the configured one is taken.
  const std::wstring connection = TextArgument(args, 0);
  // The comparison is exact, so a string that differs only in letter case or spacing is refused.
  // An empty one passes and goes on to the record as it is.
  if (!connection.empty() && connection != GetConnectionString()) return com::S_OK;
  const Variant added =
      m_record->AddUserAccount(connection, TextArgument(args, 1), TextArgument(args, 2), LongArgument(args, 3));
  // AddUserAccount answers with a VARIANT, and only a VT_BOOL that is not zero counts as success.
  // VARIANT_TRUE, stored as -1, gives true; an empty value or a VT_I4 of 1 gives false. The type
  // is tested first, so the raw number is read only from a Boolean.
  result = Variant(added.Type() == com::VT_BOOL && added.RawInt() != 0);
  return com::S_OK;
}

}  // namespace bowsprit
