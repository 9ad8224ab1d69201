/*
 * Gives COM callers access to the script list through one table of methods. The constructor makes
 * a record and loads it, Invoke runs the table's lambdas on that record, and SaveChanges is a
 * separate call that the client makes after its setters. Unlike an object bound through a
 * registry, this one owns its record, so it needs no ID property and is usable at once.
 */
#include "bowsprit/objects/server_scripts.h"

namespace bowsprit {

namespace com = platform::com;

namespace {

using S = CDatabaseScripts;

// Each script is addressed by the text ID in the first argument, as listed by GetScriptsIDList.
// The table is built once and serves both Members and Invoke, so a row added here is declared and
// handled together.
const MethodTable<S>& Methods() {
  static const MethodTable<S> table = {
      MakeMethod<S>(L"GetScriptsIDList", 1, {}, com::VT_VARIANT,
                    [](S& s, MethodArgs) -> MethodResult {
                      std::vector<std::wstring> ids;
                      s.GetScriptsIDList(ids);
                      return TextArray(ids);
                    }),
      MakeMethod<S>(L"GetScriptName", 2, {com::VT_BSTR}, com::VT_BSTR,
                    [](S& s, MethodArgs a) -> MethodResult { return com::Variant(s.GetScriptName(a[0].ToString())); }),
      MakeMethod<S>(
          L"GetScriptFileName", 3, {com::VT_BSTR}, com::VT_BSTR,
          [](S& s, MethodArgs a) -> MethodResult { return com::Variant(s.GetScriptFileName(a[0].ToString())); }),
      MakeMethod<S>(
          L"GetScriptType", 4, {com::VT_BSTR}, com::VT_I4,
          [](S& s, MethodArgs a) -> MethodResult { return com::Variant::I4(s.GetScriptType(a[0].ToString())); }),
      MakeMethod<S>(
          L"GetStartType", 5, {com::VT_BSTR}, com::VT_I4,
          [](S& s, MethodArgs a) -> MethodResult { return com::Variant::I4(s.GetStartType(a[0].ToString())); }),
      MakeMethod<S>(L"SetStartType", 6, {com::VT_BSTR, com::VT_I4}, com::VT_EMPTY,
                    [](S& s, MethodArgs a) -> MethodResult {
                      // The ID is the first argument and the new start type the second, in the
                      // order of the row's parameter types.
                      s.SetStartType(a[0].ToString(), a[1].ToInt32());
                      return std::nullopt;
                    }),
      MakeMethod<S>(
          L"GetEnableStatus", 7, {com::VT_BSTR}, com::VT_BOOL,
          [](S& s, MethodArgs a) -> MethodResult { return com::Variant(s.GetEnableStatus(a[0].ToString())); }),
      MakeMethod<S>(L"SetEnableStatus", 8, {com::VT_BSTR, com::VT_BOOL}, com::VT_EMPTY,
                    [](S& s, MethodArgs a) -> MethodResult {
                      // IsVariantTrue decides which values count as enabled, so the rule for flags
                      // is not repeated here.
                      s.SetEnableStatus(a[0].ToString(), IsVariantTrue(a[1]));
                      return std::nullopt;
                    }),
      MakeMethod<S>(L"SaveChanges", 9, {}, com::VT_EMPTY,
                    [](S& s, MethodArgs) -> MethodResult {
                      // The method is declared without a result, so the client gets no value that
                      // tells how the save went.
                      s.SaveChanges();
                      return std::nullopt;
                    }),
  };
  return table;
}

}  // namespace

CServerScripts::CServerScripts(const com::ClassInfo& info)
    : com::Object(info), m_record(std::make_unique<CDatabaseScripts>()) {
  // A failed load is not reported: the object serves what was read.
  m_record->LoadDatabase();
}

std::vector<com::MemberInfo> CServerScripts::Members() { return TableMembers(NoProperties<S>(), Methods()); }

com::HRESULT CServerScripts::Invoke(const com::CallContext&, const com::MemberInfo& member, com::VariantArray& args,
                                    std::optional<com::Variant>& result) {
  // The record exists from the constructor on, so the pointer passed is not null. A false return
  // means the member was not served and becomes the COM code for an unknown member.
  return InvokeTableMember(NoProperties<S>(), Methods(), member, m_record.get(), args, result)
             ? com::S_OK
             : com::DISP_E_MEMBERNOTFOUND;
}

}  // namespace bowsprit
