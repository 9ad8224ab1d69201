#pragma once
// The members of the account, group and member-account objects, declared once per class in one
// table: a property row binds the record's column accessors and says how the value is shown and
// who may put it; a method row names the object's handler. The class's type-table members and its
// dispatch both come from that table, so a way in which a property departs from its column is one
// row of it.
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bowsprit/objects/binding.h"
#include "platform/com/type_table.h"

namespace bowsprit {

// Who may put a property while a record is open.
enum class PutRule {
  Anyone,
  // A column of the SETTINGS row, which a group member shares with its group: the group's
  // settings are not changed through a member.
  NotGroupMembers,
  // The folder choice, which only a group member has.
  GroupMembersOnly,
};

template <class Object, class Record>
struct MemberRow {
  using Variant = platform::com::Variant;
  using Handler = platform::com::HRESULT (Object::*)(platform::com::VariantArray& args, std::optional<Variant>& result);

  const wchar_t* name = L"";
  platform::com::DISPID dispid = 0;
  // A property: its type (VT_BSTR, VT_I4, VT_BOOL or VT_DATE), its getter and its setter (none for a
  // property without put). A get presets "", 0 or VARIANT_FALSE before it looks for the record; a
  // date get writes nothing without one.
  platform::com::VarType type = platform::com::VT_EMPTY;
  std::function<Variant(Record&)> get;
  std::function<void(Record&, const Variant&)> put;
  PutRule rule = PutRule::Anyone;
  // A method: its declared arguments, result and handler.
  std::vector<platform::com::VarType> args;
  platform::com::VarType result = platform::com::VT_EMPTY;
  Handler method = nullptr;
};

// The text of an argument already coerced to VT_BSTR.
std::wstring TextArgument(const platform::com::VariantArray& args, std::size_t index);
std::int32_t LongArgument(const platform::com::VariantArray& args, std::size_t index);
// A creation's answer as a VARIANT_BOOL: false for an empty, null or false value, true otherwise.
bool CreationSucceeded(const platform::com::Variant& v);
// A list of folder IDs as an array of VT_I4 variants with lower bound 0.
platform::com::Variant IDArray(const std::vector<std::int32_t>& ids);
// A script-ID list's edits: an ID is added once (compared exactly, case counting) and the first
// equal one removed.
void AddScriptID(std::vector<std::wstring>& list, const std::wstring& id);
void RemoveScriptID(std::vector<std::wstring>& list, const std::wstring& id);

// The row makers of one class's table.
template <class Object, class Record>
struct MemberTable {
  using Row = MemberRow<Object, Record>;
  using Variant = platform::com::Variant;
  using Handler = typename Row::Handler;

  static Row Text(const wchar_t* name, platform::com::DISPID id, std::wstring (Record::*get)(),
                  void (Record::*set)(const std::wstring&), PutRule rule = PutRule::Anyone) {
    return Property(
        name, id, platform::com::VT_BSTR, [get](Record& r) { return Variant((r.*get)()); },
        [set](Record& r, const Variant& v) { (r.*set)(v.ToString()); }, rule);
  }
  static Row Long(const wchar_t* name, platform::com::DISPID id, std::int32_t (Record::*get)(),
                  void (Record::*set)(std::int32_t), PutRule rule = PutRule::Anyone) {
    return Property(
        name, id, platform::com::VT_I4, [get](Record& r) { return Variant::I4((r.*get)()); },
        [set](Record& r, const Variant& v) { (r.*set)(v.ToInt32()); }, rule);
  }
  static Row LongGet(const wchar_t* name, platform::com::DISPID id, std::int32_t (Record::*get)()) {
    return Property(
        name, id, platform::com::VT_I4, [get](Record& r) { return Variant::I4((r.*get)()); }, nullptr);
  }
  static Row Bool(const wchar_t* name, platform::com::DISPID id, bool (Record::*get)(), void (Record::*set)(bool),
                  PutRule rule = PutRule::Anyone) {
    return Property(
        name, id, platform::com::VT_BOOL, [get](Record& r) { return Variant((r.*get)()); },
        [set](Record& r, const Variant& v) { (r.*set)(IsVariantTrue(v)); }, rule);
  }
  // Shown as the negation of its column: VARIANT_TRUE stores false, every other value true.
  static Row NegatedBool(const wchar_t* name, platform::com::DISPID id, bool (Record::*get)(),
                         void (Record::*set)(bool), PutRule rule = PutRule::Anyone) {
    return Property(
        name, id, platform::com::VT_BOOL, [get](Record& r) { return Variant(!(r.*get)()); },
        [set](Record& r, const Variant& v) { (r.*set)(!IsVariantTrue(v)); }, rule);
  }
  static Row Date(const wchar_t* name, platform::com::DISPID id, platform::com::DATE (Record::*get)(),
                  void (Record::*set)(platform::com::DATE)) {
    return Property(
        name, id, platform::com::VT_DATE, [get](Record& r) { return Variant::Date((r.*get)()); },
        [set](Record& r, const Variant& v) { (r.*set)(v.ToDate()); });
  }
  // One value of a column that holds a choice among several: the get tells whether the column
  // holds it; the put stores it for VARIANT_TRUE and does nothing for any other value.
  static Row Choice(const wchar_t* name, platform::com::DISPID id, std::int32_t (Record::*get)(),
                    void (Record::*set)(std::int32_t), std::int32_t value, PutRule rule) {
    return Property(
        name, id, platform::com::VT_BOOL, [get, value](Record& r) { return Variant((r.*get)() == value); },
        [set, value](Record& r, const Variant& v) {
          if (IsVariantTrue(v)) (r.*set)(value);
        },
        rule);
  }
  static Row Property(const wchar_t* name, platform::com::DISPID id, platform::com::VarType type,
                      std::function<Variant(Record&)> get, std::function<void(Record&, const Variant&)> put,
                      PutRule rule = PutRule::Anyone) {
    Row row;
    row.name = name;
    row.dispid = id;
    row.type = type;
    row.get = std::move(get);
    row.put = std::move(put);
    row.rule = rule;
    return row;
  }
  static Row Method(const wchar_t* name, platform::com::DISPID id, std::vector<platform::com::VarType> args,
                    platform::com::VarType result, Handler handler) {
    Row row;
    row.name = name;
    row.dispid = id;
    row.args = std::move(args);
    row.result = result;
    row.method = handler;
    return row;
  }

  // The type-table members in the table's order, a property's get before its put.
  static std::vector<platform::com::MemberInfo> TypeMembers(const std::vector<Row>& rows) {
    std::vector<platform::com::MemberInfo> out;
    for (const Row& row : rows) {
      if (row.method != nullptr) {
        out.push_back({row.name, row.dispid, platform::com::DISPATCH_METHOD, row.args, row.result,
                       platform::com::CallerRule::Anyone});
        continue;
      }
      out.push_back(
          {row.name, row.dispid, platform::com::DISPATCH_PROPERTYGET, {}, row.type, platform::com::CallerRule::Anyone});
      if (row.put)
        out.push_back({row.name,
                       row.dispid,
                       platform::com::DISPATCH_PROPERTYPUT,
                       {row.type},
                       platform::com::VT_EMPTY,
                       platform::com::CallerRule::Anyone});
    }
    return out;
  }
};

// The SETTINGS properties that the account and group objects both show, under the DISPIDs they
// share (EnableLoginTimeRestrictions has a DISPID of its own in each interface); `rule` says who
// may put them.
template <class Object, class Record>
std::vector<MemberRow<Object, Record>> SettingsRows(PutRule rule, platform::com::DISPID loginRestrictions) {
  using T = MemberTable<Object, Record>;
  using R = Record;
  return {
      T::Long(L"MaximumLogins", 11, &R::GetMaxLogins, &R::SetMaxLogins, rule),
      T::Long(L"IdleTimeout", 12, &R::GetIdleTimeout, &R::SetIdleTimeout, rule),
      T::Bool(L"HideHiddenFilesFolders", 13, &R::GetHideHiddenFiles, &R::SetHideHiddenFiles, rule),
      T::Long(L"MaxSameIPLogin", 14, &R::GetMaxMultiLogin, &R::SetMaxMultiLogin, rule),
      T::Bool(L"EnableMaxSameLoginIPCheck", 15, &R::GetEnableMultiLogin, &R::SetEnableMultiLogin, rule),
      T::Bool(L"EnableBandwidthControl", 17, &R::GetUseBandwidthCap, &R::SetUseBandwidthCap, rule),
      T::Long(L"MaxUploadBandwidth", 18, &R::GetUploadBandwidthCap, &R::SetUploadBandwidthCap, rule),
      T::Long(L"MaxDownloadBandwidth", 19, &R::GetDownloadBandwidthCap, &R::SetDownloadBandwidthCap, rule),
      T::NegatedBool(L"ShareBandwidth", 20, &R::GetUseBandwidthPerUser, &R::SetUseBandwidthPerUser, rule),
      T::Text(L"LoginMessageFile", 27, &R::GetLoginFile, &R::SetLoginFile, rule),
      T::Text(L"CustomListenAddress", 28, &R::GetListenAddress, &R::SetListenAddress, rule),
      T::Long(L"CustomListenPort", 29, &R::GetListenPort, &R::SetListenPort, rule),
      T::Long(L"BanType", 30, &R::GetBanType, &R::SetBanType, rule),
      T::Long(L"BanInterval", 31, &R::GetBanInterval, &R::SetBanInterval, rule),
      T::Long(L"IdleType", 32, &R::GetIdleType, &R::SetIdleType, rule),
      T::Long(L"ConnectionRetryInterval", 33, &R::GetRetryInterval, &R::SetRetryInterval, rule),
      T::Bool(L"AllowIdling", 34, &R::GetEnableAllowIdling, &R::SetEnableAllowIdling, rule),
      T::Bool(L"BlockFXP", 35, &R::GetEnableBlockFXP, &R::SetEnableBlockFXP, rule),
      T::Bool(L"BypassServerMax", 36, &R::GetEnableBypassServerMax, &R::SetEnableBypassServerMax, rule),
      T::Bool(L"HammerBan", 37, &R::GetEnableRetryBan, &R::SetEnableRetryBan, rule),
      T::Bool(L"OwnerCreate", 38, &R::GetEnableOwnerCreate, &R::SetEnableOwnerCreate, rule),
      T::Bool(L"GlobalPermBan", 39, &R::GetEnableGlobalPermBan, &R::SetEnableGlobalPermBan, rule),
      T::Bool(L"EnableLoginMessage", 40, &R::GetEnableLoginMessage, &R::SetEnableLoginMessage, rule),
      T::Bool(L"SiteAddUser", 41, &R::GetEnableSiteCmdAddUser, &R::SetEnableSiteCmdAddUser, rule),
      T::Bool(L"SiteDelUser", 42, &R::GetEnableSiteCmdDelUser, &R::SetEnableSiteCmdDelUser, rule),
      T::Bool(L"SiteChangePassword", 43, &R::GetEnableSiteCmdChPass, &R::SetEnableSiteCmdChPass, rule),
      T::Bool(L"SiteUserInfo", 44, &R::GetEnableSiteCmdChUnfo, &R::SetEnableSiteCmdChUnfo, rule),
      T::Bool(L"SiteClose", 45, &R::GetEnableSiteCmdClose, &R::SetEnableSiteCmdClose, rule),
      T::Bool(L"SiteOpen", 46, &R::GetEnableSiteCmdOpen, &R::SetEnableSiteCmdOpen, rule),
      T::Bool(L"SiteTime", 47, &R::GetEnableSiteCmdTime, &R::SetEnableSiteCmdTime, rule),
      T::Bool(L"SiteWho", 48, &R::GetEnableSiteCmdWho, &R::SetEnableSiteCmdWho, rule),
      T::Bool(L"SiteTopUploaders", 49, &R::GetEnableSiteCmdUTop, &R::SetEnableSiteCmdUTop, rule),
      T::Bool(L"SiteTopDownloaders", 50, &R::GetEnableSiteCmdDTop, &R::SetEnableSiteCmdDTop, rule),
      T::Bool(L"SiteKick", 51, &R::GetEnableSiteCmdKick, &R::SetEnableSiteCmdKick, rule),
      T::Bool(L"EnableLoginTimeRestrictions", loginRestrictions, &R::GetUseLoginRestrictions,
              &R::SetUseLoginRestrictions, rule),
      T::Bool(L"SiteEnableUser", 70, &R::GetEnableSiteCmdChEnable, &R::SetEnableSiteCmdChEnable, rule),
      T::Bool(L"SiteDisableUser", 71, &R::GetEnableSiteCmdChDisable, &R::SetEnableSiteCmdChDisable, rule),
      T::Bool(L"EnableCustomListen", 72, &R::GetEnableCustomListen, &R::SetEnableCustomListen, rule),
      T::Long(L"ConnectionLoginAttempts", 73, &R::GetMaxLoginAttempts, &R::SetMaxLoginAttempts, rule),
  };
}

// The rows of both lists, in DISPID order.
template <class Row>
std::vector<Row> InDispidOrder(std::vector<Row> rows, std::vector<Row> more) {
  rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.dispid < b.dispid; });
  return rows;
}

// An object that holds one record while something is open, served through its member table.
template <class Derived, class Record>
class CRecordObject : public platform::com::Object {
 public:
  using Row = MemberRow<Derived, Record>;
  using Variant = platform::com::Variant;

  CRecordObject(const platform::com::ClassInfo& info, const std::vector<Row>& rows)
      : platform::com::Object(info), m_rows(&rows) {}

  platform::com::HRESULT Invoke(const platform::com::CallContext&, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args, std::optional<Variant>& result) override {
    const Row* row = nullptr;
    for (const Row& r : *m_rows)
      if (r.dispid == member.dispid) row = &r;
    if (row == nullptr) return platform::com::DISP_E_MEMBERNOTFOUND;
    if (row->method != nullptr) return (static_cast<Derived*>(this)->*(row->method))(args, result);
    if (member.kind == platform::com::DISPATCH_PROPERTYGET) {
      result = PresetOf(row->type);
      if (m_record) result = row->get(*m_record);
      return platform::com::S_OK;
    }
    if (!m_record || !row->put) return platform::com::S_OK;
    const bool member_ = IsGroupMember();
    if (row->rule == PutRule::NotGroupMembers && member_) return platform::com::S_OK;
    if (row->rule == PutRule::GroupMembersOnly && !member_) return platform::com::S_OK;
    row->put(*m_record, args.at(0));
    return platform::com::S_OK;
  }

 protected:
  // Open: whatever was open goes unsaved; the record of that name stays open when it loads.
  platform::com::HRESULT Open(platform::com::VariantArray& args, std::optional<Variant>& result) {
    result = Variant(false);
    m_record.reset();
    auto record = std::make_unique<Record>();
    if (!record->LoadDatabase(TextArgument(args, 0), TextArgument(args, 1)).IsNullOrEmpty()) {
      m_record = std::move(record);
      result = Variant(true);
    }
    return platform::com::S_OK;
  }
  // Save: false with nothing open, and false when the record's one transaction did not complete.
  platform::com::HRESULT Save(platform::com::VariantArray&, std::optional<Variant>& result) {
    result = Variant(m_record ? m_record->UpdateDatabase() : false);
    return platform::com::S_OK;
  }

  // The members that the account and group objects share. Lists leave their result unwritten
  // with nothing open; a group member's grid is its group's, not changed through the member.
  platform::com::HRESULT GetVirtualFolders(platform::com::VariantArray&, std::optional<Variant>& result) {
    if (!m_record) return platform::com::S_OK;
    std::vector<std::int32_t> ids;
    m_record->GetVirtualFolders(ids);
    result = IDArray(ids);
    return platform::com::S_OK;
  }
  platform::com::HRESULT GetSpecialFolders(platform::com::VariantArray& args, std::optional<Variant>& result) {
    if (!m_record) return platform::com::S_OK;
    std::vector<std::int32_t> ids;
    m_record->GetSpecialFolders(ids, LongArgument(args, 0));
    result = IDArray(ids);
    return platform::com::S_OK;
  }
  platform::com::HRESULT DeleteFolder(platform::com::VariantArray& args, std::optional<Variant>& result) {
    result = Variant(m_record ? m_record->DeleteFolder(LongArgument(args, 0)) : false);
    return platform::com::S_OK;
  }
  platform::com::HRESULT AllowLoginTime(platform::com::VariantArray& args, std::optional<Variant>&) {
    if (m_record && !IsGroupMember()) m_record->AllowLoginTime(LongArgument(args, 0), LongArgument(args, 1));
    return platform::com::S_OK;
  }
  platform::com::HRESULT DenyLoginTime(platform::com::VariantArray& args, std::optional<Variant>&) {
    if (m_record && !IsGroupMember()) m_record->DenyLoginTime(LongArgument(args, 0), LongArgument(args, 1));
    return platform::com::S_OK;
  }
  platform::com::HRESULT LoginTimeStatus(platform::com::VariantArray& args, std::optional<Variant>& result) {
    result = Variant(m_record ? m_record->GetLoginTime(LongArgument(args, 0), LongArgument(args, 1)) == 1 : false);
    return platform::com::S_OK;
  }
  platform::com::HRESULT GetScriptsIDList(platform::com::VariantArray&, std::optional<Variant>& result) {
    if (!m_record) return platform::com::S_OK;
    std::vector<std::wstring> ids;
    m_record->GetScriptIDs(ids);
    result = TextArray(ids);
    return platform::com::S_OK;
  }
  platform::com::HRESULT AddScriptID(platform::com::VariantArray& args, std::optional<Variant>&) {
    if (m_record) bowsprit::AddScriptID(m_record->ScriptIDs(), TextArgument(args, 0));
    return platform::com::S_OK;
  }
  platform::com::HRESULT RemoveScriptID(platform::com::VariantArray& args, std::optional<Variant>&) {
    if (m_record) bowsprit::RemoveScriptID(m_record->ScriptIDs(), TextArgument(args, 0));
    return platform::com::S_OK;
  }

  // Folder and record objects: made in process and bound to the part's InternalID; a null object
  // with nothing open, when the record has no such part or when the object cannot be made.
  platform::com::HRESULT GetRootFolder(platform::com::VariantArray&, std::optional<Variant>& result) {
    result = HandOutPart(kFolderClsid, m_record ? m_record->GetRootFolder() : nullptr);
    return platform::com::S_OK;
  }
  platform::com::HRESULT GetFolder(platform::com::VariantArray& args, std::optional<Variant>& result) {
    result = HandOutPart(kFolderClsid, m_record ? m_record->GetFolder(LongArgument(args, 0)) : nullptr);
    return platform::com::S_OK;
  }
  platform::com::HRESULT CreateVirtualFolder(platform::com::VariantArray& args, std::optional<Variant>& result) {
    result = HandOutPart(
        kFolderClsid, m_record ? m_record->CreateVirtualFolder(TextArgument(args, 0), TextArgument(args, 1)) : nullptr);
    return platform::com::S_OK;
  }
  platform::com::HRESULT CreateSpecialFolder(platform::com::VariantArray& args, std::optional<Variant>& result) {
    result = HandOutPart(
        kFolderClsid, m_record ? m_record->CreateSpecialFolder(LongArgument(args, 0), TextArgument(args, 1)) : nullptr);
    return platform::com::S_OK;
  }
  platform::com::HRESULT GetRatio(platform::com::VariantArray&, std::optional<Variant>& result) {
    result = HandOutPart(kRatioClsid, m_record ? m_record->GetRatio() : nullptr);
    return platform::com::S_OK;
  }
  platform::com::HRESULT GetQuota(platform::com::VariantArray&, std::optional<Variant>& result) {
    result = HandOutPart(kQuotaClsid, m_record ? m_record->GetQuota() : nullptr);
    return platform::com::S_OK;
  }
  platform::com::HRESULT GetIPRulesObject(platform::com::VariantArray&, std::optional<Variant>& result) {
    result = HandOutPart(Derived::kIPRulesClsid, m_record ? m_record->GetIPRules() : nullptr);
    return platform::com::S_OK;
  }
  template <class Part>
  static Variant HandOutPart(const wchar_t* clsid, const Part* part) {
    if (part == nullptr) return Variant::Object(nullptr);
    return HandOut(clsid, part->GetInternalID());
  }

  virtual bool IsGroupMember() const { return false; }

  std::unique_ptr<Record> m_record;

 private:
  const std::vector<Row>* m_rows;
};

}  // namespace bowsprit
