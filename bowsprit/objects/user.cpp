/*
 * Presents one account to automation callers through a table of rows. A row ties a name and DISPID
 * to accessors of the CDatabaseUser record or to a method; the constructor hands the table to
 * CRecordObject, and UserMembers() makes the type-table entries from the same rows, so the two
 * views can't drift apart. Create and ChangePassword are written here, while the other methods the
 * rows name are inherited. Both turn on m_record, the open account: Create drops it and
 * ChangePassword needs it.
 */
#include "bowsprit/objects/user.h"

namespace bowsprit {

namespace com = platform::com;
using com::Variant;

namespace {
using T = MemberTable<CUser, CDatabaseUser>;
using U = CDatabaseUser;
// Passed for the shared settings rows and for AllowAnonymousAccess. A row that gives no rule, such
// as PasswordFormat, takes the default of its T helper.
constexpr PutRule kNotMembers = PutRule::NotGroupMembers;
// Passed for the three Choice rows, which share one column and stand for its values 1, 2 and 0.
constexpr PutRule kMembersOnly = PutRule::GroupMembersOnly;
}  // namespace

CUser::CUser(const com::ClassInfo& info) : CRecordObject(info, Rows()) {}

// Callers may bind to a member by number, so an existing DISPID has to keep its meaning and a new
// member needs an unused one. The argument types in a Method row must agree with what the method
// reads: Create takes three texts, a number and a text, and fetches arguments 0 to 4 in just that
// way.
const std::vector<CUser::Row>& CUser::Rows() {
  using com::VT_BOOL;
  using com::VT_BSTR;
  using com::VT_DISPATCH;
  using com::VT_EMPTY;
  using com::VT_I4;
  using com::VT_VARIANT;
  // Joins the shared settings rows with the account's own and puts them in DISPID order. A number
  // absent from the list below, such as 11, may belong to a settings row, so look at SettingsRows
  // before giving it to a new member.
  static const std::vector<Row> rows = InDispidOrder<Row>(
      SettingsRows<CUser, U>(kNotMembers, 66),
      {
          T::Method(L"CreateVirtualFolder", 1, {VT_BSTR, VT_BSTR}, VT_DISPATCH, &CUser::CreateVirtualFolder),
          T::Method(L"CreateSpecialFolder", 2, {VT_I4, VT_BSTR}, VT_DISPATCH, &CUser::CreateSpecialFolder),
          T::Text(L"Profilename", 3, &U::GetProfileName, &U::SetProfileName),
          T::Text(L"Username", 4, &U::GetName, &U::SetName),
          // The text is stored as given: no digest, and PASSWORD_FORMAT stays.
          T::Text(L"Password", 5, &U::GetPassword, &U::SetPassword),
          T::Bool(L"UseExpireDate", 6, &U::GetUseExpireDate, &U::SetUseExpireDate),
          T::Date(L"ExpiryDate", 7, &U::GetExpireDate, &U::SetExpireDate),
          T::Bool(L"AllowAnonymousAccess", 8, &U::GetAllowAnonymous, &U::SetAllowAnonymous, kNotMembers),
          T::Bool(L"EnableAccount", 9, &U::GetAccountEnabled, &U::SetAccountEnabled),
          T::Text(L"DisabledMessage", 10, &U::GetDisabledReason, &U::SetDisabledReason),
          T::Text(L"EmailAddress", 16, &U::GetEmail, &U::SetEmail),
          T::Bool(L"OSAuthentication", 21, &U::GetOSAuthentication, &U::SetOSAuthentication),
          T::Bool(L"EnableImpersonation", 22, &U::GetImpersonateClient, &U::SetImpersonateClient),
          T::Text(L"AuthenticationServer", 23, &U::GetAuthenticationServer, &U::SetAuthenticationServer),
          T::Text(L"Comments", 24, &U::GetComments, &U::SetComments),
          T::Method(L"Open", 25, {VT_BSTR, VT_BSTR}, VT_BOOL, &CUser::Open),
          T::Method(L"Save", 26, {}, VT_BOOL, &CUser::Save),
          T::Method(L"GetRootFolder", 52, {}, VT_DISPATCH, &CUser::GetRootFolder),
          // Either name gives any folder of the account by its ID, whatever its type.
          T::Method(L"GetVirtualFolder", 53, {VT_I4}, VT_DISPATCH, &CUser::GetFolder),
          T::Method(L"GetSpecialFolder", 54, {VT_I4}, VT_DISPATCH, &CUser::GetFolder),
          T::Method(L"GetVirtualFolders", 55, {VT_I4}, VT_VARIANT, &CUser::GetVirtualFolders),
          T::Method(L"GetSpecialFolders", 56, {VT_I4}, VT_VARIANT, &CUser::GetSpecialFolders),
          // Two names of one value; its put is taken for group members too.
          T::Long(L"PasswordHash", 57, &U::GetPasswordFormat, &U::SetPasswordFormat),
          T::Method(L"Create", 58, {VT_BSTR, VT_BSTR, VT_BSTR, VT_I4, VT_BSTR}, VT_BOOL, &CUser::Create),
          T::Property(
              L"InGroup", 59, VT_BOOL, [](U& r) { return Variant(r.IsInGroup()); }, nullptr),
          T::Property(
              L"GroupName", 60, VT_BSTR, [](U& r) { return Variant(r.IsInGroup() ? r.GetGroupName() : L""); }, nullptr),
          T::Method(L"GetRatio", 61, {}, VT_DISPATCH, &CUser::GetRatio),
          T::Method(L"GetQuota", 62, {}, VT_DISPATCH, &CUser::GetQuota),
          // FOLDER_PROPERTIES holds one choice of three, which a group member alone may make.
          T::Choice(L"UseAccountFolders", 63, &U::GetFolderProperties, &U::SetFolderProperties, 1, kMembersOnly),
          T::Choice(L"UseParentFolders", 64, &U::GetFolderProperties, &U::SetFolderProperties, 2, kMembersOnly),
          T::Choice(L"MergeAccountParentFolders", 65, &U::GetFolderProperties, &U::SetFolderProperties, 0,
                    kMembersOnly),
          T::Method(L"AllowLoginTime", 67, {VT_I4, VT_I4}, VT_EMPTY, &CUser::AllowLoginTime),
          T::Method(L"DenyLoginTime", 68, {VT_I4, VT_I4}, VT_EMPTY, &CUser::DenyLoginTime),
          T::Method(L"LoginTimeStatus", 69, {VT_I4, VT_I4}, VT_BOOL, &CUser::LoginTimeStatus),
          T::Method(L"DeleteFolder", 74, {VT_I4}, VT_BOOL, &CUser::DeleteFolder),
          T::LongGet(L"UserID", 75, &U::GetAccountID),
          T::Method(L"ChangePassword", 76, {VT_BSTR}, VT_BOOL, &CUser::ChangePassword),
          T::Long(L"PasswordFormat", 77, &U::GetPasswordFormat, &U::SetPasswordFormat),
          T::Bool(L"LogFileTransfers", 78, &U::GetLogFileTransfers, &U::SetLogFileTransfers),
          T::Bool(L"UseIPRules", 79, &U::GetEnableIPRules, &U::SetEnableIPRules),
          T::Bool(L"BlockUnlistedIPMasks", 80, &U::GetBlockUnlistedIPMasks, &U::SetBlockUnlistedIPMasks),
          T::Long(L"RatioProperties", 81, &U::GetRatioProperties, &U::SetRatioProperties),
          T::Long(L"QuotaProperties", 82, &U::GetQuotaProperties, &U::SetQuotaProperties),
          T::Long(L"IPRulesProperties", 83, &U::GetIPRulesProperties, &U::SetIPRulesProperties),
          T::Method(L"GetIPRulesObject", 84, {}, VT_DISPATCH, &CUser::GetIPRulesObject),
          T::Long(L"ScriptProperties", 85, &U::GetScriptProperties, &U::SetScriptProperties),
          T::Method(L"GetScriptsIDList", 86, {}, VT_VARIANT, &CUser::GetScriptsIDList),
          T::Method(L"AddScriptID", 87, {VT_BSTR}, VT_EMPTY, &CUser::AddScriptID),
          T::Method(L"RemoveScriptID", 88, {VT_BSTR}, VT_EMPTY, &CUser::RemoveScriptID),
      });
  // The table is a function-local static: the first call builds it, later calls return the same
  // one, and the reference stays good after the return.
  return rows;
}

std::vector<com::MemberInfo> UserMembers() { return T::TypeMembers(CUser::Rows()); }

// Adds an account from the five arguments. A refused creation still returns S_OK, so the caller
// has to read the result to learn the outcome, and has to open the new account before working on
// it.
com::HRESULT CUser::Create(Args& args, Result& result) {
  // Set first, so that false is already in place should a later step throw.
  result = Variant(false);
  // The account opened earlier is let go even if the creation then fails; until one is opened
  // again, ChangePassword answers false.
  m_record.reset();
  // The record only inserts the rows: no account is open afterwards.
  CDatabaseUser record;
  // What CreateAccount returns is not itself the answer: CreationSucceeded turns it into the
  // boolean.
  result = Variant(
      CreationSucceeded(record.CreateAccount(TextArgument(args, 0), TextArgument(args, 1), TextArgument(args, 2),
                                             LongArgument(args, 3), TextArgument(args, 4))));
  return com::S_OK;
}

com::HRESULT CUser::ChangePassword(Args& args, Result& result) {
  // Without an open account the argument is not even read and the answer is false, as happens
  // straight after Create. The test comes first because m_record may be empty.
  result = Variant(m_record ? m_record->ChangePassword(TextArgument(args, 0)) : false);
  return com::S_OK;
}

}  // namespace bowsprit
