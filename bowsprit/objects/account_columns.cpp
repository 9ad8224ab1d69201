/*
 * Small helpers for the member tables: they convert call arguments, turn results into variants and
 * edit script-ID lists in place, keeping the order of the remaining entries.
 */
#include "bowsprit/objects/account_columns.h"

#include <algorithm>

namespace bowsprit {

namespace com = platform::com;

std::wstring TextArgument(const com::VariantArray& args, std::size_t index) { return args.at(index).ToString(); }

std::int32_t LongArgument(const com::VariantArray& args, std::size_t index) { return args.at(index).ToInt32(); }

bool CreationSucceeded(const com::Variant& v) {
  if (v.IsNullOrEmpty()) return false;
  // Only a VT_BOOL is judged by its value; a VT_I4 of 0, for example, still counts as success.
  return v.Type() != com::VT_BOOL || v.RawInt() != 0;
}

com::Variant IDArray(const std::vector<std::int32_t>& ids) {
  com::VariantArray items;
  for (std::int32_t id : ids) items.push_back(com::Variant::I4(id));
  return com::MakeArray(std::move(items));
}

void AddScriptID(std::vector<std::wstring>& list, const std::wstring& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

void RemoveScriptID(std::vector<std::wstring>& list, const std::wstring& id) {
  auto it = std::find(list.begin(), list.end(), id);
  if (it != list.end()) list.erase(it);
}

}  // namespace bowsprit
