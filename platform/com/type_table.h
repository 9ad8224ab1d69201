#pragma once
// Type tables of automation classes and the late-bound dispatch that works from them: a class is
// declared once (CLSID, ProgIDs, IIDs, source interface, factory kind, members); the server
// dispatches calls by DISPID or by name, and clients bind by either.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/variant.h"

namespace platform::com {

using DISPID = std::int32_t;

constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3u);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHResult(0x80080005u);
constexpr HRESULT RPC_E_DISCONNECTED = MakeHResult(0x80010108u);
constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHResult(0x80040200u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHResult(0x80040202u);

// The kinds of a member, with the values of DISPATCH_METHOD, DISPATCH_PROPERTYGET and
// DISPATCH_PROPERTYPUT.
enum InvokeKind : std::uint16_t {
  DISPATCH_METHOD = 1,
  DISPATCH_PROPERTYGET = 2,
  DISPATCH_PROPERTYPUT = 4,
};

enum class FactoryKind { Ordinary, Singleton };

// Who may call a member: anyone admitted to the server, or only root and the server's own user
// (the members the FTP service feeds).
enum class CallerRule { Anyone, Feed };

struct MemberInfo {
  std::wstring name;
  DISPID dispid = 0;
  InvokeKind kind = DISPATCH_METHOD;
  // Declared argument types; VT_VARIANT takes any value as it is.
  std::vector<VarType> args;
  // Type of the [out, retval] result; VT_EMPTY for none.
  VarType result = VT_EMPTY;
  CallerRule rule = CallerRule::Anyone;
};

struct ClassInfo {
  std::wstring name;                      // "CThing"
  std::wstring clsid;                     // "{7BE0C021-...}"
  std::wstring progId;                    // versioned, "Vendor.Thing.1"
  std::wstring versionIndependentProgId;  // "Vendor.Thing"
  std::wstring iid;
  std::wstring sourceIid;  // empty: the class fires no events
  FactoryKind factory = FactoryKind::Ordinary;
  std::vector<MemberInfo> members;
  std::vector<MemberInfo> events;  // members of the source interface

  // The member of that name (any case) or DISPID serving the kind; null when none does.
  const MemberInfo* Find(std::wstring_view name, InvokeKind kind) const;
  const MemberInfo* Find(DISPID dispid, InvokeKind kind) const;
  bool HasName(std::wstring_view name) const;
  bool HasDispid(DISPID dispid) const;
};

class TypeTable {
 public:
  void Add(ClassInfo info);
  // CLSIDs compare without regard to case, with or without braces; ProgIDs without regard to case.
  const ClassInfo* ByClsid(std::wstring_view clsid) const;
  const ClassInfo* ByProgId(std::wstring_view progId) const;
  const std::vector<std::shared_ptr<const ClassInfo>>& Classes() const { return m_classes; }

 private:
  std::vector<std::shared_ptr<const ClassInfo>> m_classes;
};

// Who is calling: the peer's user and whether it is root or the server's own user.
struct CallContext {
  uid_t uid = 0;
  pid_t pid = 0;
  bool privileged = false;
};

// An automation object served through its class's type table.
class Object : public Dispatch {
 public:
  explicit Object(const ClassInfo& info) : m_class(&info) {}
  const ClassInfo& Class() const { return *m_class; }

  // Runs a resolved member with arguments already coerced to the declared types. A member that
  // leaves `result` unset has not written its result (the caller's value stays as it passed it).
  virtual HRESULT Invoke(const CallContext& ctx, const MemberInfo& member, VariantArray& args,
                         std::optional<Variant>& result) = 0;

 private:
  const ClassInfo* m_class;
};

// Coerces arguments to the member's declared types as VariantChangeType does; a VT_BOOL passed for
// a VT_BOOL argument keeps its raw value. DISP_E_BADPARAMCOUNT for a wrong count,
// DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW (with the index in `argErr`) for a value that does not
// convert.
HRESULT CoerceArguments(const MemberInfo& member, VariantArray& args, unsigned* argErr = nullptr);

// Resolves a member and calls it: DISP_E_UNKNOWNNAME for a name the class does not have,
// DISP_E_MEMBERNOTFOUND for an unknown DISPID or a kind the member does not serve, E_ACCESSDENIED
// for a feed member called by an unprivileged caller, then the coercion's codes, then the member's.
// A ComError raised by the member answers its HRESULT.
HRESULT DispatchCall(Object& object, const CallContext& ctx, std::wstring_view name, InvokeKind kind, VariantArray args,
                     std::optional<Variant>& result);
HRESULT DispatchCall(Object& object, const CallContext& ctx, DISPID dispid, InvokeKind kind, VariantArray args,
                     std::optional<Variant>& result);

}  // namespace platform::com
