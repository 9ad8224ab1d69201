/*
 * Implements a scripting dictionary on a vector of key and item pairs. The class table maps member
 * names to dispatch ids, and Invoke switches on the id and works on the vector through Find.
 */
#include "halyard/scripting/dictionary.h"

#include "platform/script/script_engine.h"

namespace halyard {

namespace com = platform::com;
using com::DISPID;
using com::Variant;

namespace {

// These ids tie the class table to the switch in Invoke, so a new member needs an entry in both.
enum Member : DISPID { kAdd = 1, kItem, kExists, kRemove, kRemoveAll, kKeys, kItems, kCount };

}  // namespace

// The table is built on the first call and shared by later ones.
const com::ClassInfo& DictionaryClass() {
  static const com::ClassInfo info = [] {
    com::ClassInfo c;
    c.name = L"Dictionary";
    c.clsid = L"{EE09B103-97E0-11CF-978F-00A02463E06F}";
    c.iid = L"{42C642C1-97E1-11CF-978F-00A02463E06F}";
    c.progId = L"Scripting.Dictionary";
    c.versionIndependentProgId = L"Scripting.Dictionary";
    const auto V = com::VT_VARIANT;
    c.members = {
        {L"Add", kAdd, com::DISPATCH_METHOD, {V, V}, com::VT_EMPTY},
        {L"Item", kItem, com::DISPATCH_PROPERTYGET, {V}, V},
        {L"Exists", kExists, com::DISPATCH_METHOD, {V}, com::VT_BOOL},
        {L"Remove", kRemove, com::DISPATCH_METHOD, {V}, com::VT_EMPTY},
        {L"RemoveAll", kRemoveAll, com::DISPATCH_METHOD, {}, com::VT_EMPTY},
        {L"Keys", kKeys, com::DISPATCH_METHOD, {}, V},
        {L"Items", kItems, com::DISPATCH_METHOD, {}, V},
        {L"Count", kCount, com::DISPATCH_PROPERTYGET, {}, com::VT_I4},
    };
    return c;
  }();
  return info;
}

CDictionary::CDictionary() : Object(DictionaryClass()) {}

// Searches linearly and returns end() for a missing key, so the cost grows with the number of
// entries.
std::vector<std::pair<Variant, Variant>>::iterator CDictionary::Find(const Variant& key) {
  for (auto it = m_items.begin(); it != m_items.end(); ++it)
    if (it->first == key) return it;
  return m_items.end();
}

com::HRESULT CDictionary::Invoke(const com::CallContext&, const com::MemberInfo& member, com::VariantArray& a,
                                 std::optional<Variant>& result) {
  switch (member.dispid) {
    case kAdd:
      // Adding an existing key is an error and leaves its item unchanged.
      if (Find(a[0]) != m_items.end()) return platform::script::CTL_E_KEYALREADYEXISTS;
      m_items.emplace_back(a[0], a[1]);
      return com::S_OK;
    case kItem: {
      auto it = Find(a[0]);
      // Reading a missing key adds it with an empty item, as the scripting runtime does.
      if (it == m_items.end()) {
        // Because of this a read can raise Count: on an empty dictionary, reading Item("a") makes
        // Count 1. Exists tests for a key without adding it.
        m_items.emplace_back(a[0], Variant());
        result = Variant();
      } else {
        result = it->second;
      }
      return com::S_OK;
    }
    case kExists: result = Variant(Find(a[0]) != m_items.end()); return com::S_OK;
    case kRemove: {
      auto it = Find(a[0]);
      // Erasing end() is undefined, so a missing key has to be turned away first.
      if (it == m_items.end()) return platform::script::CTL_E_ELEMENTNOTFOUND;
      m_items.erase(it);
      return com::S_OK;
    }
    case kRemoveAll: m_items.clear(); return com::S_OK;
    case kKeys:
    case kItems: {
      com::VariantArray out;
      // Keys and Items walk the same vector, so equal positions in the two arrays belong together.
      for (const auto& [k, v] : m_items) out.push_back(member.dispid == kKeys ? k : v);
      result = com::MakeArray(std::move(out));
      return com::S_OK;
    }
    case kCount: result = Variant(static_cast<int>(m_items.size())); return com::S_OK;
    default: return com::E_FAIL;
  }
}

}  // namespace halyard
