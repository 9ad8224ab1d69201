#pragma once
// The members of the account, group and member-account objects, declared once per class in one
// table: a property row binds the record's column accessors and says how the value is shown and
// who may put it; a method row names the object's handler. The class's type-table members and its
// dispatch both come from that table, so a way in which a property departs from its column is one
// row of it.
#include <functional>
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
