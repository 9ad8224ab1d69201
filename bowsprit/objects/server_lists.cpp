/*
 * Turns calls on the three list objects into calls on their records through tables of small
 * lambdas. Exclusions and restrictions share one record type and one set of methods, built by
 * MaskMethods with a few differing names; interfaces have a table of their own. The base class
 * receives the registry and the ID property that lead to the record, and Members publishes the
 * same table that the constructor uses.
 */
#include "bowsprit/objects/server_lists.h"

namespace bowsprit {

namespace com = platform::com;

namespace {

// The ID property needs a DISPID that its method table does not use. The mask methods start at 2,
// which leaves 1; the interface methods use 1 and 3 to 5, which leaves 2.
constexpr com::DISPID kInternalID = 1;
constexpr com::DISPID kInternalInterfacesID = 2;

using M = CDatabaseIPMasks;
using I = CDatabaseInterfaces;

// The names that differ between the exclusion and the restriction interfaces.
struct MaskNames {
  // The pointers are plain and own nothing, so fill them with string literals, which last as long
  // as the program.
  const wchar_t* idList;
  const wchar_t* getType;
  const wchar_t* setType;
};

// The members that IServerExclusions and IServerRestrictions share, slot for slot.
MethodTable<M> MaskMethods(const MaskNames& names) {
  // Builds a fresh table at each call; the two callers below keep theirs in a static. The lambdas
  // capture nothing and get their record as a parameter, so one table serves every object of the
  // class. In each row the indexes into the arguments follow the list of parameter types: a[1] in
  // the type setter is the VT_I4.
  return {
      MakeMethod<M>(names.idList, 2, {}, com::VT_VARIANT,
                    [](M& m, MethodArgs) -> MethodResult {
                      std::vector<std::wstring> ids;
                      m.GetIDList(ids);
                      return TextArray(ids);
                    }),
      MakeMethod<M>(L"SetHostIPMask", 3, {com::VT_BSTR, com::VT_BSTR}, com::VT_EMPTY,
                    [](M& m, MethodArgs a) -> MethodResult {
                      m.SetHostIPMask(a[0].ToString(), a[1].ToString());
                      // An empty result is how a method declared VT_EMPTY reports that it has no
                      // value to return.
                      return std::nullopt;
                    }),
      MakeMethod<M>(L"GetHostIPMask", 4, {com::VT_BSTR}, com::VT_BSTR,
                    [](M& m, MethodArgs a) -> MethodResult { return com::Variant(m.GetHostIPMask(a[0].ToString())); }),
      // -1 for an entry the list does not hold; 0 (the preset) when the list is missing.
      MakeMethod<M>(names.getType, 5, {com::VT_BSTR}, com::VT_I4,
                    [](M& m, MethodArgs a) -> MethodResult { return com::Variant::I4(m.GetType(a[0].ToString())); }),
      MakeMethod<M>(names.setType, 6, {com::VT_BSTR, com::VT_I4}, com::VT_EMPTY,
                    [](M& m, MethodArgs a) -> MethodResult {
                      m.SetType(a[0].ToString(), a[1].ToInt32());
                      return std::nullopt;
                    }),
      MakeMethod<M>(
          L"AddEntry", 7, {com::VT_BSTR, com::VT_I4}, com::VT_BSTR,
          [](M& m, MethodArgs a) -> MethodResult { return com::Variant(m.AddEntry(a[0].ToString(), a[1].ToInt32())); }),
      MakeMethod<M>(L"RemoveEntry", 8, {com::VT_BSTR}, com::VT_BOOL,
                    [](M& m, MethodArgs a) -> MethodResult { return com::Variant(m.RemoveEntry(a[0].ToString())); }),
  };
}

const MethodTable<M>& ExclusionMethods() {
  // Built on the first call and then kept, so the reference returned stays valid for later
  // objects. The names must stand in the order of the MaskNames fields: list, getter, setter.
  static const MethodTable<M> table = MaskMethods({L"GetExclusionsIDList", L"GetExclusionType", L"SetExclusionType"});
  return table;
}

const MethodTable<M>& RestrictionMethods() {
  static const MethodTable<M> table =
      MaskMethods({L"GetRestrictionsIDList", L"GetRestrictionType", L"SetRestrictionType"});
  return table;
}

const MethodTable<I>& InterfaceMethods() {
  // The two switching members, 3 and 4, share one setter and differ only in the flag they pass.
  static const MethodTable<I> table = {
      MakeMethod<I>(L"GetInterfaceList", 1, {}, com::VT_VARIANT,
                    [](I& i, MethodArgs) -> MethodResult {
                      std::vector<std::wstring> names;
                      i.GetInterfaceList(names);
                      return TextArray(names);
                    }),
      MakeMethod<I>(L"EnableInterface", 3, {com::VT_BSTR}, com::VT_EMPTY,
                    [](I& i, MethodArgs a) -> MethodResult {
                      i.SetInterfaceEnabled(a[0].ToString(), true);
                      return std::nullopt;
                    }),
      MakeMethod<I>(L"DisableInterface", 4, {com::VT_BSTR}, com::VT_EMPTY,
                    [](I& i, MethodArgs a) -> MethodResult {
                      i.SetInterfaceEnabled(a[0].ToString(), false);
                      return std::nullopt;
                    }),
      MakeMethod<I>(
          L"IsInterfaceEnabled", 5, {com::VT_BSTR}, com::VT_BOOL,
          [](I& i, MethodArgs a) -> MethodResult { return com::Variant(i.IsInterfaceEnabled(a[0].ToString())); }),
  };
  return table;
}

}  // namespace

// The registry is what separates exclusions from restrictions: the record type and the ID's DISPID
// are the same, so passing the wrong registry would compile and bind to the other list.
CServerExclusions::CServerExclusions(const com::ClassInfo& info)
    : CTableBoundObject(info, kInternalID, ServerExclusionsRegistry(), NoProperties<M>(), ExclusionMethods()) {}

std::vector<com::MemberInfo> CServerExclusions::Members() {
  return BoundMembers(NoProperties<M>(), ExclusionMethods(), L"InternalID", kInternalID);
}

CServerRestrictions::CServerRestrictions(const com::ClassInfo& info)
    : CTableBoundObject(info, kInternalID, ServerRestrictionsRegistry(), NoProperties<M>(), RestrictionMethods()) {}

std::vector<com::MemberInfo> CServerRestrictions::Members() {
  return BoundMembers(NoProperties<M>(), RestrictionMethods(), L"InternalID", kInternalID);
}

CServerInterfaces::CServerInterfaces(const com::ClassInfo& info)
    : CTableBoundObject(info, kInternalInterfacesID, ServerInterfacesRegistry(), NoProperties<I>(),
                        InterfaceMethods()) {}

std::vector<com::MemberInfo> CServerInterfaces::Members() {
  return BoundMembers(NoProperties<I>(), InterfaceMethods(), L"InternalInterfacesID", kInternalInterfacesID);
}

}  // namespace bowsprit
