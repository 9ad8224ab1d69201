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

class CFTPServerObject : public platform::com::Object {
 public:
  CFTPServerObject();

  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args,
                                std::optional<platform::com::Variant>& result) override;
};

// The one Server object that every script of the process sees.
std::shared_ptr<CFTPServerObject> ServerScriptObject();

}  // namespace halyard
