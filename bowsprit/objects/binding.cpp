/*
 * Keeps a process-wide map of class factories and makes objects from it that are tied to a record
 * by an internal ID. A class must be registered before HandOut can make it; HandOut creates the
 * object, sets its ID and wraps it in a variant. The object's binding property then reads or
 * changes that ID, while its other members go to InvokeBound. The remaining helpers build the
 * arrays, presets and member lists that the objects share.
 */
#include "bowsprit/objects/binding.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/text/case.h"

namespace bowsprit {

namespace com = platform::com;

namespace {

struct InProcessClasses {
  std::mutex lock;
  std::map<std::wstring, com::ClassFactory> factories;  // by upper-case CLSID without braces
};

InProcessClasses& Classes() {
  static InProcessClasses classes;
  return classes;
}

std::wstring ClassKey(std::wstring_view clsid) {
  // Braces are dropped only as a pair, so "{ab}" and "AB" both give the key "AB".
  if (clsid.size() >= 2 && clsid.front() == L'{' && clsid.back() == L'}') clsid = clsid.substr(1, clsid.size() - 2);
  return platform::text::ToUpper(clsid);
}

}  // namespace

void RegisterInProcessClass(const std::wstring& clsid, com::ClassFactory factory) {
  InProcessClasses& c = Classes();
  std::lock_guard<std::mutex> guard(c.lock);
  // Registering a CLSID again replaces its earlier factory.
  c.factories[ClassKey(clsid)] = std::move(factory);
}

std::shared_ptr<com::Object> CreateInProcess(const std::wstring& clsid) {
  // The factory is copied out under the lock and run after its release: one that itself calls
  // CreateInProcess would otherwise block on the same non-recursive mutex.
  com::ClassFactory factory;
  {
    InProcessClasses& c = Classes();
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.factories.find(ClassKey(clsid));
    if (it == c.factories.end()) return nullptr;
    factory = it->second;
  }
  return factory();
}

com::Variant TextArray(const std::vector<std::wstring>& texts) {
  com::VariantArray items;
  items.reserve(texts.size());
  for (const std::wstring& t : texts) items.emplace_back(t);
  return com::MakeArray(std::move(items));
}

com::HRESULT CBoundObject::Invoke(const com::CallContext&, const com::MemberInfo& member, com::VariantArray& args,
                                  std::optional<com::Variant>& result) {
  if (member.dispid != m_bindingDispid) return InvokeBound(member, args, result);
  if (member.kind == com::DISPATCH_PROPERTYGET) result = com::Variant(m_internalID);
  else if (!args.empty()) m_internalID = args[0].ToString();
  return com::S_OK;
}

void AddBindingMembers(std::vector<com::MemberInfo>& members, const wchar_t* name, com::DISPID dispid) {
  members.push_back({name, dispid, com::DISPATCH_PROPERTYGET, {}, com::VT_BSTR});
  members.push_back({name, dispid, com::DISPATCH_PROPERTYPUT, {com::VT_BSTR}});
}

com::Variant HandOut(const std::wstring& clsid, const std::wstring& internalID) {
  auto bound = std::dynamic_pointer_cast<CBoundObject>(CreateInProcess(clsid));
  // Covers both an unregistered class and an object that is not a CBoundObject.
  if (!bound) return com::Variant::Object(nullptr);
  bound->SetInternalID(internalID);
  return com::Variant::Object(bound);
}

std::optional<com::Variant> PresetOf(com::VarType type) {
  switch (type) {
    case com::VT_BSTR: return com::Variant(std::wstring());
    case com::VT_BOOL: return com::Variant(false);
    case com::VT_DATE: return std::nullopt;
    case com::VT_DISPATCH: return com::Variant::Object(nullptr);
    default: return com::Variant::I4(0);
  }
}

// Strict on purpose of the puts: a VT_BOOL holding 1 is not true here, since VARIANT_TRUE is -1.
bool IsVariantTrue(const com::Variant& v) { return v.Type() == com::VT_BOOL && v.RawInt() == com::VARIANT_TRUE; }

void SortMembers(std::vector<com::MemberInfo>& members) {
  // Stable, so a property's get stays ahead of its put under their shared DISPID.
  std::stable_sort(members.begin(), members.end(),
                   [](const com::MemberInfo& a, const com::MemberInfo& b) { return a.dispid < b.dispid; });
}

}  // namespace bowsprit
