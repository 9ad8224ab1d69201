#pragma once
// CClient: a read-only view of one live FTP session of the client table. The process has one
// client object, shared by every caller and by the server object, so setting its ClientID
// re-points every reference to it.
#include <memory>
#include <optional>

#include "platform/com/type_table.h"

namespace bowsprit {

class CClient : public platform::com::Object {
 public:
  explicit CClient(const platform::com::ClassInfo& info) : platform::com::Object(info) {}

  // Names the class entry the process's object is made from (before the first Instance).
  static void DeclareClass(const platform::com::ClassInfo& info);
  // The process's one object, made on first use; null while no class entry is declared.
  static std::shared_ptr<CClient> Instance();

  long ClientID() const { return m_clientID; }
  void SetClientID(long id) { m_clientID = id; }

  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args,
                                std::optional<platform::com::Variant>& result) override;

 private:
  long m_clientID = -1;
};

// The members of IClient, in their order.
std::vector<platform::com::MemberInfo> ClientMembers();

}  // namespace bowsprit
