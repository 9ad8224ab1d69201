#pragma once
// CServer: the one object (the class is a singleton) through which tools, scripts and the FTP
// service reach the running server as a whole: the FTP service's state, its live figures, the
// commands passed to it, the live session table it feeds, and the account and group lists of the
// database.
#include <optional>
#include <string>
#include <vector>

#include "bowsprit/objects/mailbox_writer.h"
#include "bowsprit/objects/service_control.h"
#include "bowsprit/objects/stats_reader.h"
#include "platform/com/server.h"
#include "platform/com/type_table.h"

namespace bowsprit {

// The members of IServer in their order, and those of _IServerEvents.
std::vector<platform::com::MemberInfo> ServerMembers();
std::vector<platform::com::MemberInfo> ServerEvents();

class CServer : public platform::com::Object {
 public:
  // `server` is the local server that fires the object's events; null where nothing listens.
  CServer(const platform::com::ClassInfo& info, platform::com::Server* server);

  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args,
                                std::optional<platform::com::Variant>& result) override;

  // Reads the database connection string of config.xml into the object (the Jet database beside
  // the program when none is configured).
  void LoadConnectionString();
  const std::wstring& ConnectionString() const { return m_connectionString; }

  platform::com::Server* EventServer() const { return m_eventServer; }

 private:
  platform::com::VARIANT_BOOL IsSQLProvider() const;
  platform::com::Variant NameList(const wchar_t* statement, const wchar_t* column) const;

  platform::com::Server* m_eventServer;
  std::wstring m_connectionString;
  CServiceControl m_service;
  CStatsReader m_stats;
  CMailboxWriter m_mailbox;
};

}  // namespace bowsprit
