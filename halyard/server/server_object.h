#pragma once
// The "Server" object of scripts: live figures of the server as properties (the server's script
// properties), and account administration, address kicks, checksums, digests and messages to
// the administration clients as methods, each by the DISPID of the class's type table.
//
// The object reaches the running server at each call; without one every call answers E_FAIL.
// The database connection string it shows has its passwords masked.
#include <memory>
#include <optional>

#include "platform/com/type_table.h"

namespace halyard {

// The class's type table: its GUIDs and members.
const platform::com::ClassInfo& ServerClassInfo();

// The one Server object that every script of the process sees.
class CFTPServerObject : public platform::com::Object {
 public:
  using Ref = std::shared_ptr<CFTPServerObject>;

  // The new object; null when it exists already.
  static Ref CreateSingleton();
  // The object, created when absent; while the service stops it is never created, so after the
  // release this answers null (scripts started then see no Server object).
  static Ref GetSingleton();
  // Scripts that run still hold theirs.
  static void ReleaseSingleton();

  CFTPServerObject();

  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args,
                                std::optional<platform::com::Variant>& result) override;
};

}  // namespace halyard
