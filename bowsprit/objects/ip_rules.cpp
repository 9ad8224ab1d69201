/*
 * Exposes one rule list to scripts by pairing names and DISPIDs with small lambdas that unpack the
 * arguments, call the bound CDatabaseIPRules and wrap its answer. The constructor gives the
 * registry and this table to the base class, while Members describes the same table as type
 * information. No lambda keeps state, so whatever a call changes is held by the record it is
 * given.
 */
#include "bowsprit/objects/ip_rules.h"

namespace bowsprit {

namespace com = platform::com;

namespace {

// Takes DISPID 1, so the method rows start at 2. The constructor and Members must pass the same
// value, or the described number would differ from the served one.
constexpr com::DISPID kInternalID = 1;

using R = CDatabaseIPRules;

// A lambda indexes its arguments directly, so the type list of its row must cover each index it
// reads: SetHostIPMask lists two types and reads a[0] and a[1]. Rows declared VT_EMPTY return
// nullopt, as they have no value to give.
const MethodTable<R>& Methods() {
  static const MethodTable<R> table = {
      MakeMethod<R>(L"SetHostIPMask", 2, {com::VT_BSTR, com::VT_BSTR}, com::VT_EMPTY,
                    [](R& r, MethodArgs a) -> MethodResult {
                      r.SetHostIPMask(a[0].ToString(), a[1].ToString());
                      return std::nullopt;
                    }),
      MakeMethod<R>(L"GetHostIPMask", 3, {com::VT_BSTR}, com::VT_BSTR,
                    [](R& r, MethodArgs a) -> MethodResult { return com::Variant(r.GetHostIPMask(a[0].ToString())); }),
      MakeMethod<R>(L"SetRuleType", 4, {com::VT_BSTR, com::VT_I4}, com::VT_EMPTY,
                    [](R& r, MethodArgs a) -> MethodResult {
                      r.SetRuleType(a[0].ToString(), a[1].ToInt32());
                      return std::nullopt;
                    }),
      // -1 for a rule the list does not hold; 0 (the preset) when the list is missing.
      MakeMethod<R>(
          L"GetRuleType", 5, {com::VT_BSTR}, com::VT_I4,
          [](R& r, MethodArgs a) -> MethodResult { return com::Variant::I4(r.GetRuleType(a[0].ToString())); }),
      MakeMethod<R>(L"SetEnableStatus", 6, {com::VT_BSTR, com::VT_BOOL}, com::VT_EMPTY,
                    [](R& r, MethodArgs a) -> MethodResult {
                      r.SetEnableStatus(a[0].ToString(), IsVariantTrue(a[1]));
                      return std::nullopt;
                    }),
      MakeMethod<R>(
          L"GetEnableStatus", 7, {com::VT_BSTR}, com::VT_BOOL,
          [](R& r, MethodArgs a) -> MethodResult { return com::Variant(r.GetEnableStatus(a[0].ToString())); }),
      MakeMethod<R>(L"AddIPRule", 8, {com::VT_BSTR, com::VT_I4, com::VT_BOOL}, com::VT_BSTR,
                    [](R& r, MethodArgs a) -> MethodResult {
                      return com::Variant(r.AddIPRule(a[0].ToString(), a[1].ToInt32(), IsVariantTrue(a[2])));
                    }),
      MakeMethod<R>(L"RemoveIPRule", 9, {com::VT_BSTR}, com::VT_BOOL,
                    [](R& r, MethodArgs a) -> MethodResult { return com::Variant(r.RemoveIPRule(a[0].ToString())); }),
      MakeMethod<R>(L"GetIPRulesList", 10, {}, com::VT_VARIANT,
                    [](R& r, MethodArgs) -> MethodResult {
                      // The record fills a list passed by reference, so a local one collects the
                      // texts before TextArray turns them into a single return value.
                      std::vector<std::wstring> ids;
                      r.GetIPRulesList(ids);
                      return TextArray(ids);
                    }),
  };
  return table;
}

}  // namespace

// The property table is empty: mask, type and status each belong to one rule, which a method names
// in its first argument.
CIPRules::CIPRules(const com::ClassInfo& info, CInternalIDRegistry<R>& registry)
    : CTableBoundObject(info, kInternalID, registry, NoProperties<R>(), Methods()) {}

std::vector<com::MemberInfo> CIPRules::Members() {
  return BoundMembers(NoProperties<R>(), Methods(), L"InternalID", kInternalID);
}

}  // namespace bowsprit
