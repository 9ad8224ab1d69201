#pragma once
// CServerSettings: the server-wide settings of the FTP service, one SERVERSETTINGS row with the
// server's login-time grid and its three lists. Open holds the record, the properties and methods
// edit it in memory and Save writes it; the lists are edited through the list objects it hands
// out. It also lists the machine's IPv4 interfaces.
#include <memory>
#include <vector>

#include "bowsprit/data/database_server_settings.h"
#include "bowsprit/objects/binding.h"

namespace bowsprit {

class CServerSettings : public platform::com::Object {
 public:
  explicit CServerSettings(const platform::com::ClassInfo& info) : platform::com::Object(info) {}

  // The members of IServerSettings in DISPID order.
  static std::vector<platform::com::MemberInfo> Members();

  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args,
                                std::optional<platform::com::Variant>& result) override;

 private:
  // Null from creation until an Open succeeds, and after an Open that fails.
  std::unique_ptr<CDatabaseServerSettings> m_record;
};

// The addresses of the machine's IPv4 interfaces that are up, in dotted decimal, in the order the
// system lists them; empty when the list cannot be read.
std::vector<std::wstring> LocalInterfaceAddresses();

}  // namespace bowsprit
