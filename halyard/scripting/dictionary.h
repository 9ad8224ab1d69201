#pragma once
// The dictionary scripts reach as "Dictionary": keys in the order they were added, compared by
// value and type (1 and "1" are two keys). Members:
//   Add(key, item), Item(key) -> item (a missing key is added with an empty item),
//   Exists(key) -> bool, Remove(key), RemoveAll(), Keys() -> array, Items() -> array, Count
#include <utility>
#include <vector>

#include "platform/com/type_table.h"

namespace halyard {

const platform::com::ClassInfo& DictionaryClass();

class CDictionary : public platform::com::Object {
 public:
  CDictionary();
  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args,
                                std::optional<platform::com::Variant>& result) override;

 private:
  std::vector<std::pair<platform::com::Variant, platform::com::Variant>>::iterator Find(
      const platform::com::Variant& key);
  std::vector<std::pair<platform::com::Variant, platform::com::Variant>> m_items;
};

}  // namespace halyard
