#pragma once
// What the automation objects share:
//  - in-process activation: an owner hands out a sub-object by making it through the server's
//    own class objects, so the object lives in this process and reaches the caller as a handle of
//    the caller's connection (the reply of the call that returns it makes the handle);
//  - the binding text of a handed-out object (its InternalID), which names its record in one
//    registry; every other member holds that registry's lock from the lookup to the end of the
//    record access, so the owner cannot destroy the record meanwhile;
//  - property and method tables that bind members to a record's accessors and operations, one
//    row each, with the presets a member gives when it finds no record.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bowsprit/data/internal_id_registry.h"
#include "platform/com/server.h"
#include "platform/com/type_table.h"

namespace bowsprit {

// The class identifiers of the classes whose objects owners hand out (the class table uses them).
inline constexpr const wchar_t* kFolderClsid = L"{09338642-F7A7-4C20-BD1D-0CB038644E97}";
inline constexpr const wchar_t* kRatioClsid = L"{BFA0435D-3CC1-49F7-9784-C63AA569C13D}";
inline constexpr const wchar_t* kQuotaClsid = L"{5084DD27-B242-4463-A7C8-24149867F59A}";
inline constexpr const wchar_t* kUserIPRulesClsid = L"{CAC62D7C-D665-448B-A9DA-18B403E23238}";
inline constexpr const wchar_t* kGroupIPRulesClsid = L"{B9517BC6-8F65-46E8-AE45-9C2886D07474}";
inline constexpr const wchar_t* kServerExclusionsClsid = L"{A439C2B9-7C0E-4E3E-8C3F-DB4C419442CF}";
inline constexpr const wchar_t* kServerInterfacesClsid = L"{918610F2-A4F4-416A-A886-9F79112B523E}";
inline constexpr const wchar_t* kServerRestrictionsClsid = L"{BE517696-D945-47FD-873B-8C7A2288D6EB}";

// Makes the class objects of the module available in this process too (ordinary classes: one
// new object per creation).
void RegisterInProcessClass(const std::wstring& clsid, platform::com::ClassFactory factory);
// A new object of the class, or null when no class object serves it.
std::shared_ptr<platform::com::Object> CreateInProcess(const std::wstring& clsid);

// A one-dimensional array of VARIANT, lower bound 0, one BSTR per text in order.
platform::com::Variant TextArray(const std::vector<std::wstring>& texts);

// An object that keeps nothing but the InternalID of a record. The binding property's get gives
// the stored text and its put stores the argument unchecked; neither takes a lock.
class CBoundObject : public platform::com::Object {
 public:
  CBoundObject(const platform::com::ClassInfo& info, platform::com::DISPID bindingDispid)
      : platform::com::Object(info), m_bindingDispid(bindingDispid) {}

  const std::wstring& InternalID() const { return m_internalID; }
  void SetInternalID(const std::wstring& id) { m_internalID = id; }

  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args, std::optional<platform::com::Variant>& result) final;

 protected:
  // Every member but the binding property.
  virtual platform::com::HRESULT InvokeBound(const platform::com::MemberInfo& member, platform::com::VariantArray& args,
                                             std::optional<platform::com::Variant>& result) = 0;

 private:
  platform::com::DISPID m_bindingDispid;
  std::wstring m_internalID;
};

// The type-table entries of a binding property (a BSTR get and put).
void AddBindingMembers(std::vector<platform::com::MemberInfo>& members, const wchar_t* name,
                       platform::com::DISPID dispid);

// A bound object whose record lives in `registry`.
template <class Record>
class CRegistryBoundObject : public CBoundObject {
 public:
  CRegistryBoundObject(const platform::com::ClassInfo& info, platform::com::DISPID bindingDispid,
                       CInternalIDRegistry<Record>& registry)
      : CBoundObject(info, bindingDispid), m_registry(registry) {}

 protected:
  // Calls fn with the record that the InternalID names (null when none), the registry's lock held
  // from the lookup until fn returns.
  template <class Fn>
  void WithRecord(Fn&& fn) {
    std::shared_ptr<CCriticalSection> section = m_registry.Section();
    if (!section) {
      fn(static_cast<Record*>(nullptr));
      return;
    }
    CSectionLock lock(*section);
    fn(m_registry.Lookup(InternalID()));
  }

 private:
  CInternalIDRegistry<Record>& m_registry;
};

// Makes an object of the class in process and binds it to the InternalID: the object, or a null
// object when it could not be made.
platform::com::Variant HandOut(const std::wstring& clsid, const std::wstring& internalID);

// One get/put property bound to a record: the get gives the accessor's value, the put hands the
// argument (already of the property's type) to the setter. A read-only property has no put.
template <class Record>
struct Property {
  const wchar_t* name;
  platform::com::DISPID dispid;
  platform::com::VarType type;  // VT_BSTR, VT_I4, VT_BOOL or VT_DATE
  std::function<platform::com::Variant(Record&)> get;
  std::function<void(Record&, const platform::com::Variant&)> put;
};

// What a get gives before it looks for its record: "", 0, VARIANT_FALSE or a null object; a date
// gives nothing, so without a record the caller's value stays as it passed it.
std::optional<platform::com::Variant> PresetOf(platform::com::VarType type);
// A VARIANT_BOOL argument stores true only when it is VARIANT_TRUE: 1 and every other value are
// false.
bool IsVariantTrue(const platform::com::Variant& v);

template <class Record>
Property<Record> TextProperty(const wchar_t* name, platform::com::DISPID dispid, std::wstring (Record::*get)(),
                              void (Record::*put)(const std::wstring&) = nullptr) {
  Property<Record> p{name, dispid, platform::com::VT_BSTR,
                     [get](Record& r) { return platform::com::Variant((r.*get)()); }, nullptr};
  if (put) p.put = [put](Record& r, const platform::com::Variant& v) { (r.*put)(v.ToString()); };
  return p;
}

template <class Record>
Property<Record> LongProperty(const wchar_t* name, platform::com::DISPID dispid, std::int32_t (Record::*get)(),
                              void (Record::*put)(std::int32_t) = nullptr) {
  Property<Record> p{name, dispid, platform::com::VT_I4,
                     [get](Record& r) { return platform::com::Variant::I4((r.*get)()); }, nullptr};
  if (put) p.put = [put](Record& r, const platform::com::Variant& v) { (r.*put)(v.ToInt32()); };
  return p;
}

template <class Record>
Property<Record> BoolProperty(const wchar_t* name, platform::com::DISPID dispid, bool (Record::*get)(),
                              void (Record::*put)(bool) = nullptr) {
  Property<Record> p{name, dispid, platform::com::VT_BOOL,
                     [get](Record& r) { return platform::com::Variant((r.*get)()); }, nullptr};
  if (put) p.put = [put](Record& r, const platform::com::Variant& v) { (r.*put)(IsVariantTrue(v)); };
  return p;
}

template <class Record>
Property<Record> DateProperty(const wchar_t* name, platform::com::DISPID dispid, platform::com::DATE (Record::*get)(),
                              void (Record::*put)(platform::com::DATE) = nullptr) {
  Property<Record> p{name, dispid, platform::com::VT_DATE,
                     [get](Record& r) { return platform::com::Variant::Date((r.*get)()); }, nullptr};
  if (put) p.put = [put](Record& r, const platform::com::Variant& v) { (r.*put)(v.ToDate()); };
  return p;
}

template <class Record>
using PropertyTable = std::vector<Property<Record>>;

// The property of the DISPID, or null.
template <class Record>
const Property<Record>* FindProperty(const PropertyTable<Record>& table, platform::com::DISPID dispid) {
  for (const auto& p : table)
    if (p.dispid == dispid) return &p;
  return nullptr;
}

// The table's type-table entries: each get, then its put when it has one.
template <class Record>
void AddPropertyMembers(std::vector<platform::com::MemberInfo>& members, const PropertyTable<Record>& table) {
  for (const auto& p : table) {
    members.push_back({p.name, p.dispid, platform::com::DISPATCH_PROPERTYGET, {}, p.type});
    if (p.put) members.push_back({p.name, p.dispid, platform::com::DISPATCH_PROPERTYPUT, {p.type}});
  }
}

// Puts the members in DISPID order, a get before its put.
void SortMembers(std::vector<platform::com::MemberInfo>& members);

// Runs a property member on the record (null when there is none): a get presets its result and
// then reads; a put without a record changes nothing.
template <class Record>
void InvokeProperty(const Property<Record>& p, platform::com::InvokeKind kind, Record* record,
                    const platform::com::VariantArray& args, std::optional<platform::com::Variant>& result) {
  if (kind == platform::com::DISPATCH_PROPERTYGET) {
    result = PresetOf(p.type);
    if (record) result = p.get(*record);
    return;
  }
  if (record && p.put && !args.empty()) p.put(*record, args[0]);
}

// One method bound to a record: run gives the result (nullopt: the result stays as it was). Before
// the lookup a text, long or VARIANT_BOOL result is preset; a VARIANT result (a list) is not, so
// without a record the caller's value stays as it passed it.
template <class Record>
struct Method {
  const wchar_t* name;
  platform::com::DISPID dispid;
  std::vector<platform::com::VarType> args;
  platform::com::VarType result;  // VT_EMPTY for none
  std::function<std::optional<platform::com::Variant>(Record&, const platform::com::VariantArray&)> run;
};

template <class Record>
using MethodTable = std::vector<Method<Record>>;

// The tables of a class without properties or without methods.
template <class Record>
const PropertyTable<Record>& NoProperties() {
  static const PropertyTable<Record> table;
  return table;
}
template <class Record>
const MethodTable<Record>& NoMethods() {
  static const MethodTable<Record> table;
  return table;
}

using MethodArgs = const platform::com::VariantArray&;
using MethodResult = std::optional<platform::com::Variant>;

template <class Record, class Fn>
Method<Record> MakeMethod(const wchar_t* name, platform::com::DISPID dispid, std::vector<platform::com::VarType> args,
                          platform::com::VarType result, Fn run) {
  return Method<Record>{name, dispid, std::move(args), result, std::move(run)};
}

template <class Record>
void InvokeMethod(const Method<Record>& m, Record* record, const platform::com::VariantArray& args,
                  std::optional<platform::com::Variant>& result) {
  if (m.result != platform::com::VT_EMPTY && m.result != platform::com::VT_VARIANT) result = PresetOf(m.result);
  if (!record) return;
  std::optional<platform::com::Variant> value = m.run(*record, args);
  if (value) result = std::move(value);
}

// The type-table entries of a class's tables and of its other members, in DISPID order.
template <class Record>
std::vector<platform::com::MemberInfo> TableMembers(const PropertyTable<Record>& properties,
                                                    const MethodTable<Record>& methods,
                                                    std::vector<platform::com::MemberInfo> others = {}) {
  std::vector<platform::com::MemberInfo> members = std::move(others);
  AddPropertyMembers(members, properties);
  for (const auto& m : methods) members.push_back({m.name, m.dispid, platform::com::DISPATCH_METHOD, m.args, m.result});
  SortMembers(members);
  return members;
}

// The same for a bound class, with its binding property.
template <class Record>
std::vector<platform::com::MemberInfo> BoundMembers(const PropertyTable<Record>& properties,
                                                    const MethodTable<Record>& methods, const wchar_t* bindingName,
                                                    platform::com::DISPID bindingDispid) {
  std::vector<platform::com::MemberInfo> binding;
  AddBindingMembers(binding, bindingName, bindingDispid);
  return TableMembers(properties, methods, std::move(binding));
}

// Runs the member of the tables that has the DISPID and kind on the record (null when there is
// none); false when the tables have no such member.
template <class Record>
bool InvokeTableMember(const PropertyTable<Record>& properties, const MethodTable<Record>& methods,
                       const platform::com::MemberInfo& member, Record* record, const platform::com::VariantArray& args,
                       std::optional<platform::com::Variant>& result) {
  if (member.kind != platform::com::DISPATCH_METHOD) {
    const Property<Record>* p = FindProperty(properties, member.dispid);
    if (!p) return false;
    InvokeProperty(*p, member.kind, record, args, result);
    return true;
  }
  for (const auto& m : methods) {
    if (m.dispid != member.dispid) continue;
    InvokeMethod(m, record, args, result);
    return true;
  }
  return false;
}

// A bound object whose members are all rows of its property and method tables.
template <class Record>
class CTableBoundObject : public CRegistryBoundObject<Record> {
 public:
  CTableBoundObject(const platform::com::ClassInfo& info, platform::com::DISPID bindingDispid,
                    CInternalIDRegistry<Record>& registry, const PropertyTable<Record>& properties,
                    const MethodTable<Record>& methods)
      : CRegistryBoundObject<Record>(info, bindingDispid, registry), m_properties(properties), m_methods(methods) {}

 protected:
  platform::com::HRESULT InvokeBound(const platform::com::MemberInfo& member, platform::com::VariantArray& args,
                                     std::optional<platform::com::Variant>& result) override {
    bool found = false;
    this->WithRecord(
        [&](Record* record) { found = InvokeTableMember(m_properties, m_methods, member, record, args, result); });
    return found ? platform::com::S_OK : platform::com::DISP_E_MEMBERNOTFOUND;
  }

 private:
  const PropertyTable<Record>& m_properties;
  const MethodTable<Record>& m_methods;
};

}  // namespace bowsprit
