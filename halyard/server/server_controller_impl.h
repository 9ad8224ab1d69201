#pragma once
// The server's side of the administration link: every administrator command and every settings
// message the dispatcher receives becomes one of these operations on the server object. The
// controller also keeps the two watcher lists (administration clients that watch the sessions,
// and those that receive the server-level messages) and the statistics reference dates.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "keelson/admin/message.h"
#include "keelson/admin/server_controller.h"

class CScriptsInfoPackMessage;
namespace platform::db {
class Connection;
}

namespace halyard {

class CFTPServer;

// The administrator login (the credential, its check and its change). The controller hands the
// three login operations and the end of the administrator's connection to it.
class CAdminLoginDelegate {
 public:
  virtual ~CAdminLoginDelegate() = default;
  virtual bool PasswordOperation(int32_t passType, const std::wstring& password) = 0;
  virtual bool ChangeAdminPassword(const std::wstring& oldPassword, const std::wstring& newPassword) = 0;
  virtual bool IsAdminAuthenticated() = 0;
  // The administrator's connection has closed: the next one starts unauthenticated.
  virtual void ClearAuthentication() = 0;
};

class CFTPServerController : public CServerController {
 public:
  // The controller of the process, handed to the dispatcher. CreateSingleton makes it when there
  // is none and answers it; GetSingleton never makes it: null before the creation and after the
  // release, which goes with the server.
  static std::shared_ptr<CFTPServerController> CreateSingleton();
  static std::shared_ptr<CFTPServerController> GetSingleton();
  static void ReleaseSingleton();

  CFTPServerController();
  ~CFTPServerController() override;

  // Without a login object every login is refused.
  void SetAdminLogin(std::shared_ptr<CAdminLoginDelegate> login);

  // The watcher lists (copies, in subscription order; an id subscribed twice is there twice).
  std::list<int32_t> GetSessionWatchers() const;
  std::list<int32_t> GetServerWatchers() const;
  // Calls `visit` with each id of the session-watcher list, the list locked meanwhile, so that a
  // subscription or its end is not missed by a session being created.
  template <class F>
  void VisitSessionWatchers(F&& visit) const {
    std::lock_guard<std::mutex> lock(m_watcherLock);
    for (int32_t id : m_lstSessionWatchers) visit(id);
  }

  // ---- CServerController, in slot order ----
  void DAOOnline() override;
  void DAOOffline() override;
  void AddClientSubscription(int32_t clientId, int32_t value) override;
  void NotifySession(int32_t sessionId, int32_t senderId) override;
  void SendProtocolCommand(int32_t sessionId, int32_t command, std::wstring params, int32_t senderId) override;
  void ReservedCommand() override {}
  void RefreshAccounts() override;
  void RefreshListeners() override;
  void RequestOnline() override;
  void RequestOffline() override;
  void CloseSite(std::wstring message) override;
  void OpenSite() override;
  void UpdateServerOptions(CServerOptionsMessage* message) override;
  void UpdateServerSettingsRecordset(CServerXMLPersistMessage* message) override;
  void UpdateScriptsRecordset(CScriptsXMLPersistMsg* message) override;
  void UpdateDomainsRecordset(CDomainsPersistMessage* message) override;
  void ClearClientSubscriptions() override;
  void SendServerConfiguration() override;
  bool PasswordOperation(int32_t passType, std::wstring password) override;
  bool ChangeAdminPassword(std::wstring oldPassword, std::wstring newPassword) override;
  bool IsAdminAuthenticated() override;
  void SendServerStats(std::wstring request) override;
  void WriteServerLogLine(std::wstring line) override;
  void KickAllSessions(bool hard) override;
  void AbortAllSessions() override;
  void ReloadServerConfiguration() override;
  void RemoveBan(std::wstring ban) override;

  // ---- what the operations share, open for the server's other parts ----
  // The options as the administrator sees them: no secret leaves (the connection string's
  // password is masked).
  void FillServerOptions(CFTPServer& server, CServerOptionsMessage& message);
  // Keeps ServerInterfaces in step with the machine's IPv4 interfaces.
  void UpdateDBInterfaces(CFTPServer& server);
  // What follows a change of the machine's addresses: the options to the watchers, the
  // interface rows, the settings to the watchers.
  void SendAddressChange(CFTPServer& server);
  // The defaults of the folder permission columns of Folders and GroupFolders from the bits of
  // DEFAULT_FOLDER_FLAGS, each table in one transaction; a failure is recorded and the next
  // table follows.
  static void ApplyFolderPermissionDefaults(platform::db::Connection& connection, int32_t folderFlags, bool sqlServer);
  // The SQL Server form for one table: from the rows of sp_helpconstraint (constraint_type,
  // constraint_name), each existing default constraint of a permission column dropped and made
  // again with the column's new default.
  static std::vector<std::wstring> SqlServerFolderDefaultStatements(
      const std::wstring& table, const std::vector<std::pair<std::wstring, std::wstring>>& constraints,
      int32_t folderFlags);
  // The data-access version as a server message, with a warning below 2.7; an empty version
  // says nothing.
  static void ReportDataAccessVersion(CFTPServer& server, const std::wstring& version);
  // The server's info packs of the InfoPacks folder, as last read.
  void LoadInfoPacks(CFTPServer& server, CScriptsInfoPackMessage& message);
  // Writes a received config.xml text over the file: only a well-formed document, and never a
  // half-written file. False (and a server log line) when refused.
  static bool WriteConfigFile(const std::wstring& path, const std::wstring& text);
  // The settings recordset and config.xml to the server watchers.
  void SendSettings(CFTPServer& server);
  // The three statistics reference dates.
  CDateTime m_dtYear, m_dtMonth, m_dtDay;

 private:
  // Sends to the server-watcher list.
  void SendToWatchers(CMessage& message, bool noActivityLine);
  void SendScripts(CFTPServer& server);
  void SendDomains(CFTPServer& server);

  mutable std::mutex m_watcherLock;
  std::list<int32_t> m_lstSessionWatchers;
  std::list<int32_t> m_lstServerWatchers;
  std::mutex m_loginLock;
  std::shared_ptr<CAdminLoginDelegate> m_pLogin;
};

}  // namespace halyard
