// The administration operations of the server: what each administrator command and settings
// message does to the server, its sessions and its database.
#include "halyard/server/server_controller_impl.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "halyard/engine/service_base_manager.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/common/diagnostics.h"
#include "halyard/common/guid.h"
#include "halyard/common/host_log.h"
#include "halyard/server/admin_controller.h"
#include "halyard/server/db_access.h"
#include "halyard/server/db_connection_cache.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/operator_commands.h"
#include "halyard/server/real_time_stats.h"
#include "keelson/admin/dispatcher.h"
#include "keelson/admin/recordset_apply.h"
#include "keelson/admin/scripts_info_pack_message.h"
#include "keelson/admin/scripts_xml_persist_msg.h"
#include "keelson/admin/server_message.h"
#include "keelson/admin/server_options_message.h"
#include "keelson/admin/server_stats_message.h"
#include "keelson/admin/server_xml_persist_message.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/net/socket_utility.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/net/interface_list.h"
#include "platform/text/text.h"

namespace halyard {

namespace db = platform::db;
namespace text = platform::text;
using platform::com::Variant;

namespace {

// The process's one controller. Callers get a shared reference, so a controller still in use
// outlives ReleaseSingleton; constinit has the slot ready before any dynamic initializer runs.
constinit CSingleton<CFTPServerController> g_slot;

// The machine's IPv4 interfaces with their "up" flag.
std::vector<std::pair<std::wstring, bool>> LocalInterfaces(CFTPServer& server) {
  // Room for at least ten interfaces: a configured count of 4 gives 10, one of 32 gives 32.
  // `count` goes into the query as the capacity and afterwards bounds the loop over the entries
  // filled in.
  const int capacity = std::max(10, server.Config().ipAddressCount);
  std::vector<CInterfaceInfo> list(static_cast<size_t>(capacity));
  int count = capacity;
  std::vector<std::pair<std::wstring, bool>> out;
  if (!CSocketUtility::GetInterfaceList(list.data(), &count)) return out;
  for (int i = 0; i < count; ++i)
    out.emplace_back(CSocketAddress(list[i].iiAddress.AddressIn).DottedDecimal(),
                     (list[i].iiFlags & platform::net::kIffUp) != 0);
  return out;
}

// Applies one received recordset text to its one table, outside any other lock; an empty text
// is no change. A refusal is written to the server log with the operation's tag.
void ApplyReceived(const std::wstring& recordsetText, const wchar_t* table, const std::wstring& serverIdentifier,
                   const wchar_t* tag) {
  if (recordsetText.empty()) return;
  CDBConnectionCache::Ref cache = CDBConnectionCache::GetSingleton();
  // Each table on a freshly opened connection: a failure of the previous one leaves nothing
  // behind on this one.
  cache->CloseConnectionPtr();
  ConnectionRef connection = UsableConnection(cache->GetConnectionPtr());
  if (!connection) return;
  const CRecordsetApplyResult r = ApplyRecordsetText(*connection, recordsetText, table, serverIdentifier);
  if (!r.applied)
    WriteServerLog(GetLogTimeStamp() + text::Format(L"Function(%s) - The %s recordset was not applied: %s\r\n", tag,
                                                    table, r.error.c_str()));
}

}  // namespace

// ---- life ----

std::shared_ptr<CFTPServerController> CFTPServerController::CreateSingleton() {
  return g_slot.Get([] { return new CFTPServerController(); });
}

// Takes no factory and so cannot create a controller; callers have to test the result for null.
std::shared_ptr<CFTPServerController> CFTPServerController::GetSingleton() { return g_slot.Current(); }

void CFTPServerController::ReleaseSingleton() {
  std::shared_ptr<CFTPServerController> old = g_slot.Detach();
  // `old` may be the last reference: the controller goes here, outside the slot's lock.
  old.reset();
}

// The three report dates start at the same moment. The month and the day copy m_dtYear, which
// therefore has to be declared before them in the class.
CFTPServerController::CFTPServerController() : m_dtYear(CDateTime::Now()), m_dtMonth(m_dtYear), m_dtDay(m_dtYear) {}

CFTPServerController::~CFTPServerController() = default;

// The login object may be replaced while a request runs. Its users copy the pointer under
// m_loginLock and call it after the lock is released, so the object stays alive for the call and
// the lock is not held during it.
void CFTPServerController::SetAdminLogin(std::shared_ptr<CAdminLoginDelegate> login) {
  std::lock_guard<std::mutex> lock(m_loginLock);
  m_pLogin = std::move(login);
}

// Returns a copy, so the caller can walk the ids or send to them without holding m_watcherLock.
std::list<int32_t> CFTPServerController::GetSessionWatchers() const {
  std::lock_guard<std::mutex> lock(m_watcherLock);
  return m_lstSessionWatchers;
}

std::list<int32_t> CFTPServerController::GetServerWatchers() const {
  std::lock_guard<std::mutex> lock(m_watcherLock);
  return m_lstServerWatchers;
}

// Sends to the server watchers, not to the session watchers. The list is a snapshot: a client that
// subscribes during the send gets the next message, not this one.
void CFTPServerController::SendToWatchers(CMessage& message, bool noActivityLine) {
  const std::list<int32_t> watchers = GetServerWatchers();
  CDispatcher::CreateSingleton()->SendClientMessage(CRecipientList(watchers.begin(), watchers.end()), &message,
                                                    noActivityLine);
}

// ---- listeners and accounts ----

void CFTPServerController::DAOOnline() {
  // The server is held through CServerUse for the length of this one call, and without a server
  // the request is dropped silently. The other forwarding operations work the same way.
  if (CServerUse s{}) s->DAOOnline();
}
void CFTPServerController::DAOOffline() {
  if (CServerUse s{}) s->DAOOffline();
}
void CFTPServerController::RefreshAccounts() {
  if (CServerUse s{}) s->RefreshAccounts();
}
void CFTPServerController::RefreshListeners() {
  if (CServerUse s{}) s->RefreshListeners();
}
void CFTPServerController::RequestOnline() {
  // The door tells the server that the administrator is asking; going offline, closing and opening
  // the site and lifting a ban pass the same value.
  if (CServerUse s{}) s->BringOnline(CFTPServer::EDoor::kAdministrator);
}
void CFTPServerController::RequestOffline() {
  if (CServerUse s{}) s->TakeOffline(CFTPServer::EDoor::kAdministrator);
}
void CFTPServerController::UpdateServerOptions(CServerOptionsMessage*) {
  // The options travel inside the settings recordset; this block only asks for a listener refresh.
  RefreshListeners();
}

// ---- watchers ----

void CFTPServerController::AddClientSubscription(int32_t clientId, int32_t) {
  {
    // Both lists change under one lock, which is released before the server is called:
    // GetServerWatchers takes the same non-recursive mutex, so a call that led back to it would
    // deadlock. Ids are appended without a test for duplicates.
    std::lock_guard<std::mutex> lock(m_watcherLock);
    m_lstSessionWatchers.push_back(clientId);
    m_lstServerWatchers.push_back(clientId);
  }
  if (CServerUse s{}) s->UpdateServerStatistics();
}

void CFTPServerController::ClearClientSubscriptions() {
  {
    // Three things are forgotten in turn: the watcher lists, the administrator's authentication
    // and the clients attached to each session. No two of the controller's locks are held
    // together, and the first two steps take place even when there is no server.
    std::lock_guard<std::mutex> lock(m_watcherLock);
    m_lstSessionWatchers.clear();
    m_lstServerWatchers.clear();
  }
  std::shared_ptr<CAdminLoginDelegate> login;
  {
    std::lock_guard<std::mutex> lock(m_loginLock);
    login = m_pLogin;
  }
  if (login) login->ClearAuthentication();
  CServerUse s;
  if (!s) return;
  // The callback's result steers the walk: true goes on to the next session, false ends it.
  s->Sessions().ForEach([](CFTPProtocol* session) {
    session->RemoveAllClients();
    return true;
  });
}

// Attaches the sender to the session with that id. An id that no session has changes nothing.
// Unlike SendProtocolCommand, the walk goes on after a match.
void CFTPServerController::NotifySession(int32_t sessionId, int32_t senderId) {
  CServerUse s;
  if (!s) return;
  s->Sessions().ForEach([&](CFTPProtocol* session) {
    if (session->GetSessionID() == static_cast<uint32_t>(sessionId))
      session->AddClient(static_cast<uint32_t>(senderId));
    return true;
  });
}

// ---- protocol commands ----

void CFTPServerController::SendProtocolCommand(int32_t sessionId, int32_t command, std::wstring params, int32_t) {
  // Accepted are 11114 to 11117 and 11119 to 11121 for one session, and 11118 for all of them,
  // which is the gap between the two ranges. Other codes, such as 11113 or 11122, are dropped
  // before any session is visited. A code added after kOperatorSessionSettings has to widen the
  // second range, or it never arrives.
  const bool everyone = command == kOperatorMessageToAll;
  const bool one = (command >= kOperatorDisconnect && command <= kOperatorMessage) ||
                   (command >= kOperatorDisconnectWhenIdle && command <= kOperatorSessionSettings);
  if (!everyone && !one) return;
  CServerUse s;
  if (!s) return;
  s->Sessions().ForEach([&](CFTPProtocol* session) {
    // A message to all ignores sessionId and visits every session.
    if (everyone) {
      CFTPServer::DeliverControlCommand(session, command, params);
      return true;
    }
    if (session->GetSessionID() != static_cast<uint32_t>(sessionId)) return true;
    CFTPServer::DeliverControlCommand(session, command, params);
    return false;  // the first match only
  });
}

void CFTPServerController::KickAllSessions(bool hard) {
  // A hard kick ends every session now, a running transfer with it; a soft one lets a running
  // transfer end first.
  if (CServerUse s{}) s->KickAllSessions(hard ? CFTPServer::EKickAll::kHard : CFTPServer::EKickAll::kSoft);
}

// Uses the same call as the kicks above but in its kBan mode, so this is not a mere abort of
// running transfers.
void CFTPServerController::AbortAllSessions() {
  if (CServerUse s{}) s->KickAllSessions(CFTPServer::EKickAll::kBan);
}

// ---- site state ----

void CFTPServerController::CloseSite(std::wstring) {
  // The text changes nothing.
  if (CServerUse s{}) s->CloseSite(CFTPServer::EDoor::kAdministrator);
}

void CFTPServerController::OpenSite() {
  if (CServerUse s{}) s->OpenSite(CFTPServer::EDoor::kAdministrator);
}

// ---- configuration written from the administrator ----

void CFTPServerController::UpdateServerSettingsRecordset(CServerXMLPersistMessage* message) {
  // The steps build on each other: the settings are loaded again once their own tables are
  // written, the folder defaults read DEFAULT_FOLDER_FLAGS after that load, and the closing
  // SendSettings shows the watchers the outcome. A recordset that is refused is logged by
  // ApplyReceived, and the later ones are still applied.
  CServerUse s;
  if (!s || !message) return;
  const wchar_t* tag = L"CFTPServer::UpdateServerSettingsRecordset";
  const std::wstring id = s->GetServerIdentifier();
  // Each recordset is applied only to the table its field names, in its own transaction.
  // The administrator's credential goes into the row in its stored form only.
  ApplyReceived(WithStoredCredential(message->ServerSettingsText()), L"SERVERSETTINGS", id, tag);
  ApplyReceived(message->ServerLogSettingsText(), L"ServerLogSettings", id, tag);
  // ApplyReceived closes the cached connection, so each step that needs a connection asks for one
  // anew instead of holding one across the applies.
  if (ConnectionRef connection = ThreadConnection()) s->LoadSettingsDatabase(connection.get());
  ApplyReceived(message->ServerFolderBandwidthText(), L"ServerFolderBandwidth", id, tag);
  ApplyReceived(message->ExclusionsText(), L"ServerIPExclusions", id, tag);
  ApplyReceived(message->InterfacesText(), L"ServerInterfaces", id, tag);
  ApplyReceived(message->DynBandwidthText(), L"ServerDynamicBandwidth", id, tag);
  if (ConnectionRef connection = ThreadConnection()) s->LoadDynamicBandwidthDatabase(connection.get());
  ApplyReceived(message->FTPCommandsText(), L"ServerFTPCommands", id, tag);
  s->LoadFTPCommandsSet();
  // The defaults of new folders follow DEFAULT_FOLDER_FLAGS.
  if (ConnectionRef connection = ThreadConnection())
    ApplyFolderPermissionDefaults(*connection, s->DEFAULT_FOLDER_FLAGS, s->IsSQLServer());
  // An empty field leaves the file as it is, and a write that fails does not stop the steps after
  // it.
  if (!message->m_strConfigFile.empty())
    WriteConfigFile(s->GetProgramFolder() + L"config.xml", message->m_strConfigFile);
  UpdateDBInterfaces(*s);
  s->RearmStatusTimer();
  // A name longer than 1023 characters is cut to that length before it goes into the map.
  if (s->StatsMap().IsOpen())
    s->StatsMap().WriteText(CServerStatsMap::kServerName, CServerStatsMap::kTextSize,
                            s->GetServerName().substr(0, 1023));
  SendSettings(*s);
}

namespace {

// One permission column of the folder tables and the bit of the folder flags that decides its
// default.
struct FolderPermissionColumn {
  const wchar_t* column;
  int32_t bit;
};

// In the order the columns are set; the bits are those of CServerOptionsMessage, exported by the
// shared library (so the table is made at its first use).
const std::vector<FolderPermissionColumn>& FolderPermissionColumns() {
  static const std::vector<FolderPermissionColumn> columns = {
      {L"FOLDER_PERMISSION_LIST", CServerOptionsMessage::DIR_LIST},
      {L"FOLDER_PERMISSION_CREATE", CServerOptionsMessage::DIR_CREATE},
      {L"FOLDER_PERMISSION_REMOVE", CServerOptionsMessage::DIR_REMOVE},
      {L"FOLDER_PERMISSION_DENY", CServerOptionsMessage::DIR_DENY},
      {L"FILE_PERMISSION_WRITE", CServerOptionsMessage::FILE_WRITE},
      {L"FILE_PERMISSION_READ", CServerOptionsMessage::FILE_READ},
      {L"FILE_PERMISSION_RENAME", CServerOptionsMessage::FILE_RENAME},
      {L"FILE_PERMISSION_DELETE", CServerOptionsMessage::FILE_DELETE},
      {L"FILE_PERMISSION_APPEND", CServerOptionsMessage::FILE_APPEND},
      {L"PASS_DOWN_FLAGS", CServerOptionsMessage::PASS_DOWN_FLAGS}};
  return columns;
}

// A name as a bracketed T-SQL identifier: a constraint's name comes from the database, so a "]"
// in it is doubled rather than allowed to end the identifier.
std::wstring BracketedName(const std::wstring& name) {
  // The name DF]x becomes [DF]]x]. An opening bracket needs no doubling, as only a closing one can
  // end the identifier.
  std::wstring out = L"[";
  for (wchar_t c : name) {
    out += c;
    if (c == L']') out += L']';
  }
  return out + L"]";
}

}  // namespace

std::vector<std::wstring> CFTPServerController::SqlServerFolderDefaultStatements(
    const std::wstring& table, const std::vector<std::pair<std::wstring, std::wstring>>& constraints,
    int32_t folderFlags) {
  // Only builds the texts; ApplyFolderPermissionDefaults runs them. A column can have just one
  // default constraint, so the old one is dropped before one of the same name is added, and the
  // order of each pair has to stay. With the FILE_READ bit set, a constraint DF_x on that column
  // gives a DROP CONSTRAINT [DF_x], then an ADD CONSTRAINT [DF_x] DEFAULT 1 FOR
  // FILE_PERMISSION_READ.
  std::vector<std::wstring> statements;
  for (const auto& [type, name] : constraints) {
    // The type is the description that sp_helpconstraint gives, such as "DEFAULT on column
    // FILE_PERMISSION_READ". Keys and checks lack the word and are passed over.
    if (type.find(L"DEFAULT") == std::wstring::npos) continue;
    // The first permission column the constraint's description names (the search is
    // case-sensitive); a constraint of another column is left alone.
    for (const FolderPermissionColumn& c : FolderPermissionColumns()) {
      if (type.find(c.column) == std::wstring::npos) continue;
      statements.push_back(
          text::Format(L"ALTER TABLE %s DROP CONSTRAINT %s", table.c_str(), BracketedName(name).c_str()));
      statements.push_back(text::Format(L"ALTER TABLE %s ADD CONSTRAINT %s DEFAULT %d FOR %s WITH VALUES",
                                        table.c_str(), BracketedName(name).c_str(), (folderFlags & c.bit) != 0 ? 1 : 0,
                                        c.column));
      break;
    }
  }
  return statements;
}

void CFTPServerController::ApplyFolderPermissionDefaults(db::Connection& connection, int32_t folderFlags,
                                                         bool sqlServer) {
  // Fixed table and column names; only true or false (1 or 0), chosen by the bits, and the names
  // of the tables' own default constraints enter the text. The store rebuilds a table whose
  // default changes: the changes of a table are one transaction, so a reader sees the old
  // defaults or the new ones, and a failure leaves the old ones.
  for (const wchar_t* table : {L"Folders", L"GroupFolders"}) {
    // Each table has its own try block, so a failure on Folders is logged and GroupFolders still
    // gets its turn.
    try {
      // SQL Server keeps each default as a named constraint: only those that exist are replaced.
      std::vector<std::wstring> statements;
      if (sqlServer) {
        std::vector<std::pair<std::wstring, std::wstring>> constraints;
        // With nomsg the procedure leaves out the result that names the table, so the recordset
        // read here is the list of constraints. It is read to its end before the transaction
        // begins.
        db::Recordset rs = connection.Execute(text::Format(L"exec sp_helpconstraint %s, nomsg", table));
        for (; !rs.IsEOF(); rs.MoveNext())
          constraints.emplace_back(rs.GetValue(L"constraint_type").ToString(),
                                   rs.GetValue(L"constraint_name").ToString());
        statements = SqlServerFolderDefaultStatements(table, constraints, folderFlags);
      } else {
        // No constraint names are looked up here: all ten columns are given their default,
        // whatever it was before.
        for (const FolderPermissionColumn& c : FolderPermissionColumns())
          statements.push_back(text::Format(L"ALTER TABLE %s ALTER COLUMN %s SET DEFAULT %s", table, c.column,
                                            (folderFlags & c.bit) != 0 ? L"true" : L"false"));
      }
      connection.BeginTrans();
      // The inner block only undoes the transaction and throws again; the outer handler logs the
      // error. BeginTrans stands outside it, so a transaction that never began is not rolled back.
      try {
        for (const std::wstring& statement : statements) connection.Execute(statement, nullptr, db::adCmdText);
        connection.CommitTrans();
      } catch (...) {
        connection.RollbackTrans();
        throw;
      }
    } catch (const platform::com::ComError& e) {
      RecordComException(e, L"CFTPServer::UpdateServerSettingsRecordset", false);
    }
  }
}

void CFTPServerController::UpdateScriptsRecordset(CScriptsXMLPersistMsg* message) {
  CServerUse s;
  if (!s || !message) return;
  ApplyReceived(message->RecordsetText(), L"SCRIPTS", s->GetServerIdentifier(), L"CFTPServer::UpdateScriptsRecordset");
  // Sent whether or not the recordset was applied, so the watchers see what the table holds now
  // rather than what was asked for. UpdateDomainsRecordset does the same.
  SendScripts(*s);
}

void CFTPServerController::UpdateDomainsRecordset(CDomainsPersistMessage* message) {
  CServerUse s;
  if (!s || !message) return;
  ApplyReceived(message->RecordsetText(), L"SERVERDOMAINS", s->GetServerIdentifier(),
                L"CFTPServer::UpdateDomainsRecordset");
  SendDomains(*s);
}

// False means that the file at `path` was not replaced. The content is checked first, then written
// to a second file, and the rename comes last, so a failure in an earlier step never touches the
// file in use.
bool CFTPServerController::WriteConfigFile(const std::wstring& path, const std::wstring& content) {
  const std::string bytes = text::ToUtf8(content);
  // Parsed only as a test. What gets written is the received text in UTF-8, not the parsed tree,
  // so its layout and XML comments survive.
  pugi::xml_document document;
  const pugi::xml_parse_result parsed =
      document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    WriteServerLog(GetLogTimeStamp() + text::Format(L"Function(CFTPServer::UpdateServerSettingsRecordset) - The "
                                                    L"received configuration file is not a well-formed document "
                                                    L"and was not written: %S\r\n",
                                                    parsed.description()));
    return false;
  }
  // Written beside the file and renamed over it, so a reader sees the old or the new file whole.
  const std::filesystem::path target(text::ToUtf8(path));
  // The suffix goes after the whole name: config.xml gives config.xml.new. It lies in the same
  // folder and normally on the same file system, which a rename in one step requires.
  std::filesystem::path temporary = target;
  temporary += ".new";
  {
    // The inner scope closes the stream before the file is renamed.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may reach the disk only now, so a full disk could go unnoticed if the stream
    // were tested without this flush.
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(temporary, ec);
      return false;
    }
  }
  std::error_code ec;
  // The file holds the connection string: the new one is no more readable than the old one.
  const std::filesystem::file_status old = std::filesystem::status(target, ec);
  // Without an old file there are no permissions to copy, and the new one keeps those it was
  // created with.
  if (!ec && std::filesystem::exists(old)) std::filesystem::permissions(temporary, old.permissions(), ec);
  std::filesystem::rename(temporary, target, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return false;
  }
  return true;
}

// Brings this server's rows in SERVERINTERFACES into line with the machine. With A and B stored,
// and B down and C up on the machine, A and B are deleted and C is inserted. A stored address that
// is still up is not touched, so its ENABLE value survives.
void CFTPServerController::UpdateDBInterfaces(CFTPServer& server) {
  const std::vector<std::pair<std::wstring, bool>> local = LocalInterfaces(server);
  ConnectionRef connection = ThreadConnection();
  if (!connection) return;
  const wchar_t* tag = L"CFTPServer::UpdateDBInterfaces";
  const std::wstring id = server.GetServerIdentifier();
  // Looks at the address alone, not at the "up" flag: an interface that is present but down is
  // left to the last loop.
  auto exists = [&](const std::wstring& address) {
    for (const auto& [a, up] : local)
      if (a == address) return true;
    return false;
  };
  auto remove = [&](const std::wstring& address) {
    CCommandParameterMap params;
    params[0] = TextParameter(L"INTERFACE", address);
    params[1] = TextParameter(L"SERVER_IDENTIFIER", id);
    ExecuteParameterizedCommand(
        connection, L"DELETE FROM SERVERINTERFACES WHERE INTERFACE = ? AND SERVER_IDENTIFIER = ?", params, tag);
  };
  // The addresses are collected first and the recordset goes out of scope before the first delete,
  // so the table does not change under an open read.
  std::vector<std::wstring> stored;
  {
    CCommandParameterMap params;
    params[0] = TextParameter(L"SERVER_IDENTIFIER", id);
    if (auto rs = ExecuteParameterizedCommand(
            connection, L"SELECT INTERFACE FROM SERVERINTERFACES WHERE SERVER_IDENTIFIER = ?", params, tag)) {
      try {
        for (; rs->IsOpen() && !rs->IsEOF(); rs->MoveNext())
          if (!rs->GetValue(L"INTERFACE").IsNullOrEmpty()) stored.push_back(rs->GetValue(L"INTERFACE").ToString());
      } catch (const platform::com::ComError& e) {
        RecordComException(e, tag, false);
      }
    }
  }
  for (const std::wstring& address : stored)
    if (!exists(address)) remove(address);
  for (const auto& [address, up] : local) {
    // `stored` still holds the addresses removed just above, but none of those is in `local`, so
    // they cannot match here.
    const bool known = std::find(stored.begin(), stored.end(), address) != stored.end();
    if (!known && up) {
      CCommandParameterMap params;
      params[0] = TextParameter(L"GUID", CreateGuidString());
      params[1] = TextParameter(L"INTERFACE", address);
      // A newly found interface goes in disabled.
      params[2] = BoolParameter(L"ENABLE", false);
      params[3] = TextParameter(L"SERVER_IDENTIFIER", id);
      ExecuteParameterizedCommand(
          connection, L"INSERT INTO SERVERINTERFACES (GUID, INTERFACE, ENABLE, SERVER_IDENTIFIER) VALUES (?, ?, ?, ?)",
          params, tag);
    } else if (known && !up) {
      remove(address);
    }
  }
}

// ---- configuration sent to the administrator ----

void CFTPServerController::FillServerOptions(CFTPServer& server, CServerOptionsMessage& message) {
  // Only interfaces that are up are listed, each followed by a comma, the last one included: A and
  // B give "A,B,".
  std::wstring interfaces;
  for (const auto& [address, up] : LocalInterfaces(server))
    if (up) interfaces += address + L",";
  message.m_strInterfaceList = interfaces;
  message.m_strAdminInterface = server.ADMIN_INTERFACE;
  message.m_strActiveInterfaceList = server.ACTIVE_INTERFACES;
  // The administrator sees the connection string with its password masked, as the log does.
  message.m_strConnectionString = CDBConnectionCache::MaskPasswords(server.GetConnectionString());
  message.m_nRemoteUserEdit = server.Config().remoteEdit ? 1 : 0;
}

void CFTPServerController::SendSettings(CFTPServer& server) {
  CServerXMLPersistMessage message;
  message.PersistRecordset(server.GetConnectionString(), server.GetServerIdentifier());
  std::ifstream in(text::ToUtf8(server.GetProgramFolder() + L"config.xml"), std::ios::binary);
  // A file that cannot be opened leaves the field unset. An empty field sent back by the
  // administrator counts as no change in UpdateServerSettingsRecordset.
  if (in) {
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::wstring content;
    // Bytes that are not valid UTF-8 are read as ANSI text instead. WriteConfigFile stores UTF-8,
    // so such a file changes its encoding once it has been sent back.
    message.m_strConfigFile = text::TryFromUtf8(bytes, content) ? content : text::FromAnsi(bytes);
  }
  SendToWatchers(message, false);
}

void CFTPServerController::SendScripts(CFTPServer& server) {
  CScriptsXMLPersistMsg message;
  // Takes no server identifier, unlike the settings and domains messages.
  message.PersistRecordset(server.GetConnectionString());
  SendToWatchers(message, false);
}

void CFTPServerController::SendDomains(CFTPServer& server) {
  CDomainsPersistMessage message;
  message.PersistRecordset(server.GetConnectionString(), server.GetServerIdentifier());
  SendToWatchers(message, false);
}

void CFTPServerController::LoadInfoPacks(CFTPServer& server, CScriptsInfoPackMessage& message) {
  server.CopyInfoPacks(message);
}

// Sends the whole state to every server watcher, not just to a newly subscribed one: the
// listeners, options, settings, scripts, domains and info packs. Then it attaches the watchers to
// the running sessions and refreshes the statistics. Without a server nothing is sent.
void CFTPServerController::SendServerConfiguration() {
  CServerUse s;
  if (!s) return;
  CFTPServer& server = *s;
  // The total for the whole server, so each listener's message carries the same number, not the
  // sessions of that listener.
  const int32_t sessions = static_cast<int32_t>(server.Sessions().Size());
  for (const CListenerKey& key : server.GetListenerKeys()) {
    CServerMessage listener;
    listener.m_nServerCode = CServerMessage::SERVER_ONLINE;
    listener.m_nMessageCode = 0;
    listener.m_strInterface = key.address;
    listener.m_nPort = key.port;
    listener.m_nNumClients = sessions;
    SendToWatchers(listener, true);
  }
  CServerOptionsMessage options;
  FillServerOptions(server, options);
  SendToWatchers(options, false);
  // Comes before SendSettings because the settings message has a part for the interfaces, which
  // should show the rows as they stand after this update.
  UpdateDBInterfaces(server);
  if (ConnectionRef connection = ThreadConnection()) server.LoadSettingsDatabase(connection.get());
  SendSettings(server);
  SendScripts(server);
  SendDomains(server);
  CScriptsInfoPackMessage infoPacks;
  LoadInfoPacks(server, infoPacks);
  SendToWatchers(infoPacks, false);
  // One snapshot, converted once to the unsigned ids that AddClients takes, so every session
  // visited gets the same watchers.
  const std::list<int32_t> watchers = GetServerWatchers();
  const std::list<uint32_t> ids(watchers.begin(), watchers.end());
  server.Sessions().ForEach([&](CFTPProtocol* session) {
    session->AddClients(ids);
    return true;
  });
  server.UpdateServerStatistics();
  // Comes last, and a failure to read the version is only logged: the configuration has gone out
  // by then.
  if (ConnectionRef connection = ThreadConnection()) {
    try {
      ReportDataAccessVersion(server, connection->Version());
    } catch (const platform::com::ComError& e) {
      RecordComException(e, L"CFTPServer::ReleaseMessages", false);
    }
  }
}

// The part of SendServerConfiguration that depends on the machine's addresses, in the same order:
// the options, the interface rows, then the settings.
void CFTPServerController::SendAddressChange(CFTPServer& server) {
  CServerOptionsMessage options;
  FillServerOptions(server, options);
  SendToWatchers(options, false);
  UpdateDBInterfaces(server);
  SendSettings(server);
}

void CFTPServerController::ReportDataAccessVersion(CFTPServer& server, const std::wstring& version) {
  if (version.empty()) return;
  // The text's leading number; none reads as 0.
  const double number = std::wcstod(version.c_str(), nullptr);
  // Reading stops at the second point, so "2.7.1" counts as 2.7, is logged as 2.70 and brings no
  // warning. A text that does not start with a number is logged as 0.00 and does bring it.
  server.SendServerMessage(3, L"", 0, text::Format(L"DETECTED MDAC VERSION: %0.2f", number));
  if (number < 2.7)
    server.SendServerMessage(3, L"", 0,
                             L"The server's data-access components are out of date (version 2.7 or later is "
                             L"needed). See https://www.sqlite.org/ for more information.");
}

void CFTPServerController::ReloadServerConfiguration() {
  CServerUse s;
  if (!s) return;
  // Without a connection the settings in memory stay as they are, and the three messages are sent
  // all the same.
  if (ConnectionRef connection = ThreadConnection()) s->LoadSettingsDatabase(connection.get());
  SendSettings(*s);
  SendDomains(*s);
  SendScripts(*s);
}

void CFTPServerController::SendServerStats(std::wstring request) {
  if (request.empty()) return;
  CServerUse s;
  if (!s) return;
  // The request is a name, optionally followed by a comma and a date; a second comma ends the
  // date. In "DayStats,abc,d" the commas are at 8 and 12, so the date text has 12 - 8 - 1 = 3
  // characters, "abc". Without a second comma the length is huge, and substr stops at the end of
  // the text.
  const size_t comma = request.find(L',');
  const std::wstring name = request.substr(0, comma);
  std::wstring when;
  if (comma != std::wstring::npos) when = request.substr(comma + 1, request.find(L',', comma + 1) - comma - 1);
  CDateTime* target = text::EqualsNoCase(name, L"YearStats")    ? &m_dtYear
                      : text::EqualsNoCase(name, L"MonthStats") ? &m_dtMonth
                      : text::EqualsNoCase(name, L"DayStats")   ? &m_dtDay
                                                                : nullptr;
  // An unknown name changes no date, but the statistics are still sent.
  if (target) {
    // Fields the text does not give count as 0.
    int part[6] = {0, 0, 0, 0, 0, 0};
    // The text gives month, day and year in this order while FromParts takes the year first, hence
    // the indexes 2, 0, 1.
    std::swscanf(when.c_str(), L"%d/%d/%d %d:%d:%d", &part[0], &part[1], &part[2], &part[3], &part[4], &part[5]);
    *target = CDateTime::FromParts(part[2], part[0], part[1], part[3], part[4], part[5]);
  }
  // The dates live on in the controller between requests, so a request for one period sends the
  // other two as they were last set. All server watchers share these dates and get the answer.
  CServerStatsMessage message;
  message.m_dtYear = m_dtYear;
  message.m_dtMonth = m_dtMonth;
  message.m_dtDay = m_dtDay;
  message.PersistRecordset(s->GetConnectionString());
  SendToWatchers(message, false);
}

void CFTPServerController::RemoveBan(std::wstring ban) {
  if (CServerUse s{}) s->LiftServerBan(CFTPServer::EDoor::kAdministrator, ban);
}

void CFTPServerController::WriteServerLogLine(std::wstring line) {
  // The dispatcher has written the line to the server log already; the automation server's
  // copy comes through the statistics feed.
  QueueRealTimeStats(CRealTimeStatsRequest(0, 0, std::move(line)));
}

// ---- administrator login: the login object's ----

bool CFTPServerController::PasswordOperation(int32_t passType, std::wstring password) {
  std::shared_ptr<CAdminLoginDelegate> login;
  {
    std::lock_guard<std::mutex> lock(m_loginLock);
    login = m_pLogin;
  }
  // With no login object set, every attempt ends as an invalid password: the report below goes out
  // and the result is false.
  if (login) return login->PasswordOperation(passType, password);
  CServerReportMessage report;
  report.m_nCode = 2;
  report.m_strReport = L"Login as Administrator failed. Invalid Password";
  CDispatcher::CreateSingleton()->SendClientMessage({}, &report, false);
  return false;
}

bool CFTPServerController::ChangeAdminPassword(std::wstring oldPassword, std::wstring newPassword) {
  std::shared_ptr<CAdminLoginDelegate> login;
  {
    std::lock_guard<std::mutex> lock(m_loginLock);
    login = m_pLogin;
  }
  // Without a login object nothing is changed and the result is false.
  return login && login->ChangeAdminPassword(oldPassword, newPassword);
}

bool CFTPServerController::IsAdminAuthenticated() {
  std::shared_ptr<CAdminLoginDelegate> login;
  {
    std::lock_guard<std::mutex> lock(m_loginLock);
    login = m_pLogin;
  }
  // No login object counts as not authenticated.
  return login && login->IsAdminAuthenticated();
}

}  // namespace halyard
