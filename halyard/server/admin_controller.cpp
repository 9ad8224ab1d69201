// The server's controller with the administrator login it hands its login operations to.
#include "halyard/server/admin_controller.h"

#include <atomic>
#include <mutex>

#include "halyard/server/db_access.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/server_controller_impl.h"
#include "keelson/admin/admin_login.h"
#include "keelson/admin/dispatcher.h"
#include "keelson/admin/recordset_text.h"
#include "keelson/admin/server_message.h"

namespace halyard {
namespace {

// The administrator login of the server: the credential of its settings, checked by the link's
// login rules and stored in its settings row.
class CServerAdminLogin : public CAdminLoginDelegate {
 public:
  explicit CServerAdminLogin(CFTPServer& server) : m_server(server) {}

  bool PasswordOperation(int32_t, const std::wstring& password) override {
    std::lock_guard<std::mutex> lock(m_credentialLock);
    const bool remote = IsRemote();
    // Failures count per peer: a guesser elsewhere never locks the owner out.
    const CAdminLogin::Outcome outcome = m_login.Login(
        password, remote, m_server.PASSWORD_HASH, [this](const std::wstring& s) { return Store(s); }, PeerName());
    m_authenticated = outcome.authenticated;
    CServerReportMessage report;
    report.m_nCode = outcome.code;
    report.m_strReport = outcome.text;
    CDispatcher::GetSingleton()->SendClientMessage({}, &report, false);
    return outcome.authenticated;
  }

  bool ChangeAdminPassword(const std::wstring& oldPassword, const std::wstring& newPassword) override {
    std::lock_guard<std::mutex> lock(m_credentialLock);
    return m_login.ChangePassword(
        oldPassword, newPassword, IsRemote(), m_server.PASSWORD_HASH,
        [this](const std::wstring& s) { return Store(s); }, PeerName());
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

  void ClearAuthentication() override { m_authenticated = false; }

 private:
  static bool IsRemote() { return CDispatcher::GetSingleton()->IsRemoteAdmin(); }
  static std::wstring PeerName() { return CDispatcher::GetSingleton()->AdminPeerName(); }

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

std::wstring WithStoredCredential(const std::wstring& recordsetText) {
  if (recordsetText.empty()) return recordsetText;
  CRecordsetTable table;
  std::wstring error;
  // A text that does not read is refused as it is when it is applied.
  if (!table.FromText(recordsetText, error)) return recordsetText;
  const int32_t column = table.ColumnIndex(L"PASSWORD_HASH");
  if (column < 0) return recordsetText;
  bool changed = false;
  for (CRecordsetRow& row : table.m_rows) {
    if (row.status != CRecordsetRowStatus::Modified && row.status != CRecordsetRowStatus::New) continue;
    platform::com::Variant& value = row.current[static_cast<size_t>(column)];
    if (value.IsNullOrEmpty()) continue;
    const std::wstring given = value.ToString();
    const std::wstring stored = CAdminLogin::StoredForm(given);
    if (stored == given) continue;
    value = platform::com::Variant(stored);
    changed = true;
  }
  return changed ? table.ToText() : recordsetText;
}

std::shared_ptr<CServerController> CreateServerController(CFTPServer& server) {
  std::shared_ptr<CFTPServerController> controller = CFTPServerController::CreateSingleton();
  controller->SetAdminLogin(std::make_shared<CServerAdminLogin>(server));
  return controller;
}

}  // namespace halyard
