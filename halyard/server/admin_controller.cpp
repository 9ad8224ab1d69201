// The administrator's login and password change, the session kicks and the listener switches.
// The configuration exchange and the watcher lists have no operation here yet: their commands
// are accepted and do nothing.
#include "halyard/server/admin_controller.h"

#include <atomic>
#include <mutex>

#include "halyard/server/db_access.h"
#include "halyard/server/ftp_server.h"
#include "keelson/admin/admin_login.h"
#include "keelson/admin/dispatcher.h"
#include "keelson/admin/server_message.h"

namespace halyard {
namespace {

constexpr int32_t kCommandDisconnect = 11114;
constexpr int32_t kCommandBanDisconnect = 11115;

class CServerAdministration : public CServerController {
 public:
  explicit CServerAdministration(CFTPServer& server) : m_server(server) {}

  void DAOOnline() override { m_server.DAOOnline(); }
  void DAOOffline() override { m_server.DAOOffline(); }
  void AddClientSubscription(int32_t, int32_t) override {}
  void NotifySession(int32_t, int32_t) override {}
  void SendProtocolCommand(int32_t sessionId, int32_t command, std::wstring, int32_t) override {
    if (command != kCommandDisconnect && command != kCommandBanDisconnect) return;
    std::wstring result;
    m_server.KickID(static_cast<uint32_t>(sessionId), command == kCommandBanDisconnect, result);
  }
  void ReservedCommand() override {}
  void RefreshAccounts() override { m_server.RefreshAccounts(); }
  void RefreshListeners() override { m_server.RefreshListeners(); }
  void RequestOnline() override {}
  void RequestOffline() override {}
  void CloseSite(std::wstring) override { m_server.SetSiteClosed(true); }
  void OpenSite() override { m_server.SetSiteClosed(false); }
  void UpdateServerOptions(CServerOptionsMessage*) override {}
  void UpdateServerSettingsRecordset(CServerXMLPersistMessage*) override {}
  void UpdateScriptsRecordset(CScriptsXMLPersistMsg*) override {}
  void UpdateDomainsRecordset(CDomainsPersistMessage*) override {}
  void ClearClientSubscriptions() override { m_authenticated = false; }
  void SendServerConfiguration() override {}

  bool PasswordOperation(int32_t, std::wstring password) override {
    std::lock_guard<std::mutex> lock(m_credentialLock);
    const bool remote = IsRemote();
    const CAdminLogin::Outcome outcome =
        m_login.Login(password, remote, m_server.PASSWORD_HASH, [this](const std::wstring& s) { return Store(s); });
    m_authenticated = outcome.authenticated;
    CServerReportMessage report;
    report.m_nCode = outcome.code;
    report.m_strReport = outcome.text;
    CDispatcher::GetSingleton()->SendClientMessage({}, &report, false);
    return outcome.authenticated;
  }

  bool ChangeAdminPassword(std::wstring oldPassword, std::wstring newPassword) override {
    std::lock_guard<std::mutex> lock(m_credentialLock);
    return m_login.ChangePassword(oldPassword, newPassword, IsRemote(), m_server.PASSWORD_HASH,
                                  [this](const std::wstring& s) { return Store(s); });
  }

  bool IsAdminAuthenticated() override {
    bool noCredential;
    {
      std::lock_guard<std::mutex> lock(m_credentialLock);
      noCredential = m_server.PASSWORD_HASH.empty();
    }
    if (noCredential && !IsRemote()) return true;
    return m_authenticated.load();
  }

  void SendServerStats(std::wstring) override {}
  void WriteServerLogLine(std::wstring) override {}
  void KickAllSessions(bool) override {}
  void AbortAllSessions() override {}
  void ReloadServerConfiguration() override {}
  void RemoveBan(std::wstring) override {}

 private:
  static bool IsRemote() { return CDispatcher::GetSingleton()->IsRemoteAdmin(); }

  // The credential's stored form into the server's settings row, on the calling thread's
  // connection; false when it was not written.
  bool Store(const std::wstring& storedForm) {
    ConnectionRef connection = ThreadConnection();
    if (!connection) return false;
    CCommandParameterMap params;
    params[0] = TextParameter(L"PASSWORD_HASH", storedForm);
    params[1] = TextParameter(L"SERVER_IDENTIFIER", m_server.GetServerIdentifier());
    return ExecuteParameterizedCommand(connection,
                                       L"UPDATE SERVERSETTINGS SET PASSWORD_HASH = ? WHERE SERVER_IDENTIFIER = ?",
                                       params, L"CFTPServer::PasswordOperation")
        .has_value();
  }

  CFTPServer& m_server;
  std::mutex m_credentialLock;  // the credential text of the settings and the failure count
  CAdminLogin m_login;
  std::atomic<bool> m_authenticated{false};
};

}  // namespace

std::shared_ptr<CServerController> CreateServerController(CFTPServer& server) {
  return std::make_shared<CServerAdministration>(server);
}

}  // namespace halyard
