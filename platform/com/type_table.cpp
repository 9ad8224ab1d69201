/*
 * Finds automation classes and their members in declared tables and carries out late-bound calls
 * on them. A call is resolved by name or DISPID together with its kind, checked against the
 * caller's rights, has its arguments coerced, and only then reaches the object. Failures along the
 * way come back as HRESULTs. Lookups scan in order of declaration, so the first match wins over a
 * later duplicate.
 */
#include "platform/com/type_table.h"

#include "platform/text/case.h"

namespace platform::com {
namespace {

std::wstring_view Unbraced(std::wstring_view g) {
  if (g.size() >= 2 && g.front() == L'{' && g.back() == L'}') return g.substr(1, g.size() - 2);
  return g;
}

}  // namespace

// The kind is part of the key, so a readable and writable property needs two entries under one
// name. The pointer refers into `members` and is valid only while that vector stays unchanged.
const MemberInfo* ClassInfo::Find(std::wstring_view name, InvokeKind kind) const {
  for (const auto& m : members)
    if (m.kind == kind && text::EqualsNoCase(m.name, name)) return &m;
  return nullptr;
}

const MemberInfo* ClassInfo::Find(DISPID dispid, InvokeKind kind) const {
  for (const auto& m : members)
    if (m.kind == kind && m.dispid == dispid) return &m;
  return nullptr;
}

bool ClassInfo::HasName(std::wstring_view name) const {
  for (const auto& m : members)
    if (text::EqualsNoCase(m.name, name)) return true;
  return false;
}

bool ClassInfo::HasDispid(DISPID dispid) const {
  for (const auto& m : members)
    if (m.dispid == dispid) return true;
  return false;
}

// Each class gets its own allocation, so pointers handed out by earlier lookups survive when the
// vector grows.
void TypeTable::Add(ClassInfo info) { m_classes.push_back(std::make_shared<const ClassInfo>(std::move(info))); }

const ClassInfo* TypeTable::ByClsid(std::wstring_view clsid) const {
  for (const auto& c : m_classes)
    if (text::EqualsNoCase(Unbraced(c->clsid), Unbraced(clsid))) return c.get();
  return nullptr;
}

const ClassInfo* TypeTable::ByProgId(std::wstring_view progId) const {
  for (const auto& c : m_classes)
    if (text::EqualsNoCase(c->progId, progId) || text::EqualsNoCase(c->versionIndependentProgId, progId))
      return c.get();
  return nullptr;
}

// Converts in place and stops at the first failure, leaving earlier arguments already converted.
// `argErr` is written only when a value fails to convert, not for a wrong count.
HRESULT CoerceArguments(const MemberInfo& member, VariantArray& args, unsigned* argErr) {
  if (args.size() != member.args.size()) return DISP_E_BADPARAMCOUNT;
  for (std::size_t i = 0; i < args.size(); ++i) {
    VarType want = member.args[i];
    // Skipping an equal type also preserves a raw VT_BOOL such as 1.
    if (want == VT_VARIANT || args[i].Type() == want) continue;
    try {
      args[i] = args[i].ChangeType(want);
    } catch (const ComError& e) {
      if (argErr) *argErr = static_cast<unsigned>(i);
      return e.HResult() == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
    }
  }
  return S_OK;
}

namespace {

HRESULT Run(Object& object, const CallContext& ctx, const MemberInfo& member, VariantArray& args,
            std::optional<Variant>& result) {
  // Checked before coercion, so an unprivileged caller gets E_ACCESSDENIED even when the arguments
  // are wrong too.
  if (member.rule == CallerRule::Feed && !ctx.privileged) return E_ACCESSDENIED;
  HRESULT hr = CoerceArguments(member, args);
  if (Failed(hr)) return hr;
  try {
    return object.Invoke(ctx, member, args, result);
  } catch (const ComError& e) {
    return e.HResult();
  } catch (const std::exception&) {
    return DISP_E_EXCEPTION;
  }
}

}  // namespace

HRESULT DispatchCall(Object& object, const CallContext& ctx, std::wstring_view name, InvokeKind kind, VariantArray args,
                     std::optional<Variant>& result) {
  const MemberInfo* m = object.Class().Find(name, kind);
  // A name that exists only as a property get, when called as a method, gives
  // DISP_E_MEMBERNOTFOUND; a name found under no kind gives DISP_E_UNKNOWNNAME.
  if (!m) return object.Class().HasName(name) ? DISP_E_MEMBERNOTFOUND : DISP_E_UNKNOWNNAME;
  return Run(object, ctx, *m, args, result);
}

HRESULT DispatchCall(Object& object, const CallContext& ctx, DISPID dispid, InvokeKind kind, VariantArray args,
                     std::optional<Variant>& result) {
  const MemberInfo* m = object.Class().Find(dispid, kind);
  // A DISPID carries no name to report as unknown, so both kinds of miss share one code.
  if (!m) return DISP_E_MEMBERNOTFOUND;
  return Run(object, ctx, *m, args, result);
}

}  // namespace platform::com
