/*
 * Serves the calls made on the server object. ServerMembers declares the members with their types
 * and caller rules, and Invoke routes a call by DISPID alone: first to the functions in
 * kLiveMembers, then to the statistics reader, then to the command mailbox, and last to the switch
 * for service control, name lists and deletions. The connection string is read when the object is
 * made and shared by the list queries and the provider test. COM errors in those two and in the
 * deletions are reported and become a false or shortened result, so the call still returns S_OK.
 */
#include "bowsprit/objects/server.h"

#include "bowsprit/data/database_core.h"
#include "bowsprit/data/database_delete.h"
#include "bowsprit/data/format_com_error.h"
#include "bowsprit/objects/live_members.h"

namespace bowsprit {

namespace com = platform::com;

namespace {

constexpr com::InvokeKind kGet = com::DISPATCH_PROPERTYGET;
constexpr com::InvokeKind kMethod = com::DISPATCH_METHOD;
constexpr com::CallerRule kAnyone = com::CallerRule::Anyone;
// What only the FTP service (root or the server's own user) may call: the reports that build the
// live table, the server log and the bans.
constexpr com::CallerRule kFeed = com::CallerRule::Feed;

constexpr com::VarType I4 = com::VT_I4;
constexpr com::VarType BSTR = com::VT_BSTR;
constexpr com::VarType DATE = com::VT_DATE;
constexpr com::VarType BOOL = com::VT_BOOL;
constexpr com::VarType R8 = com::VT_R8;
constexpr com::VarType DISPATCH = com::VT_DISPATCH;
constexpr com::VarType VARIANT = com::VT_VARIANT;
constexpr com::VarType NONE = com::VT_EMPTY;

// DISPIDs of the members this file serves itself.
enum : com::DISPID {
  // These numbers must equal the DISPIDs in ServerMembers and stay out of kLiveMembers: Invoke
  // searches that table first, so a number found in both would never reach the switch.
  kServiceStatus = 16,
  kStartServiceW = 17,
  kStopService = 18,
  kConnectionString = 21,
  kDeleteAccount = 58,
  kDeleteGroup = 59,
  kGetAccountList = 60,
  kGetGroupList = 61,
  kIsSQLProvider = 63,
  kServerIdentifier = 64,
};

using LiveMember = com::HRESULT (*)(CServer&, live::Args&, live::Result&);

// Ties a DISPID to a plain function, which spares Invoke a case for each live member. The function
// receives the CServer and works through its public side, such as EventServer().
struct LiveEntry {
  com::DISPID dispid;
  LiveMember member;
};

// The numbers repeat those in ServerMembers by hand, so a member that moves there must move here
// as well. The first matching row wins.
const LiveEntry kLiveMembers[] = {
    {22, live::AddServerLog},
    {24, live::AddClient},
    {25, live::DelClient},
    {26, live::SetClientFolder},
    {27, live::SetClientActivity},
    {30, live::SetClientTransferStats},
    {31, live::ClientKBDownloaded},
    {32, live::ClientKBUploaded},
    {33, live::ClientPeakDownloadSpeed},
    {34, live::ClientPeakUploadSpeed},
    {35, live::ClientLoginDate},
    {36, live::ClientUsername},
    {37, live::ClientLocalIP},
    {38, live::ClientRemoteIP},
    {39, live::ClientActivity},
    {40, live::ClientCurrentFolder},
    {41, live::ClientDownloadList},
    {42, live::ClientUploadList},
    {43, live::GetClient},
    {44, live::ClientIDs},
    {45, live::Reset},
    {46, live::AddClientDownloadHistory},
    {47, live::AddClientUploadHistory},
    {48, live::AddClientLog},
    {65, live::Internal_AddIPBan},
    {66, live::Internal_RemoveIPBan},
    {67, live::GetIPBanList},
    {69, live::GetClientObject},
    {70, live::GetServerLogs},
    {71, live::GetClientIDList},
};

// What a deletion reports; false when it raised a COM error.
template <typename Deletion>
bool Deleted(Deletion deletion) {
  // Only com::ComError is turned into false; an exception of another type passes through to the
  // caller of Invoke.
  try {
    return deletion();
  } catch (const com::ComError& e) {
    ReportComError(e);
    return false;
  }
}

// Maps a C++ bool to the two COM values, where true is -1 and not 1.
com::Variant Bool(bool value) { return com::Variant::RawBool(value ? com::VARIANT_TRUE : com::VARIANT_FALSE); }

}  // namespace

std::vector<com::MemberInfo> ServerMembers() {
  // A row gives name, DISPID, kind of call, parameter types, result type and caller rule. The rule
  // has to be right here, because Invoke does not look at its call context. The numbering has gaps
  // (12, 14, 15, 23, 28 and 29), so a row's position says nothing about its DISPID.
  return {
      {L"IsOnline", 1, kGet, {}, BOOL, kAnyone},
      {L"ServerName", 2, kGet, {}, BSTR, kAnyone},
      {L"TimeZoneName", 3, kGet, {}, BSTR, kAnyone},
      {L"InstallFolder", 4, kGet, {}, BSTR, kAnyone},
      {L"VersionString", 5, kGet, {}, BSTR, kAnyone},
      {L"FilesDownloaded", 6, kGet, {}, I4, kAnyone},
      {L"FilesUploaded", 7, kGet, {}, I4, kAnyone},
      {L"KBDownloaded", 8, kGet, {}, I4, kAnyone},
      {L"KBUploaded", 9, kGet, {}, I4, kAnyone},
      {L"TimeZoneBias", 10, kGet, {}, I4, kAnyone},
      {L"StartTime", 11, kGet, {}, DATE, kAnyone},
      {L"ConnectedUsers", 13, kGet, {}, I4, kAnyone},
      {L"ServiceStatus", 16, kGet, {}, I4, kAnyone},
      {L"StartServiceW", 17, kMethod, {}, NONE, kAnyone},
      {L"StopService", 18, kMethod, {}, NONE, kAnyone},
      {L"ActiveUploads", 19, kGet, {}, I4, kAnyone},
      {L"ActiveDownloads", 20, kGet, {}, I4, kAnyone},
      {L"ConnectionString", 21, kGet, {}, BSTR, kAnyone},
      {L"AddServerLog", 22, kMethod, {BSTR}, NONE, kFeed},
      {L"AddClient", 24, kMethod, {I4, BSTR, BSTR, BSTR, BSTR, DATE}, NONE, kFeed},
      {L"DelClient", 25, kMethod, {I4}, NONE, kFeed},
      {L"SetClientFolder", 26, kMethod, {I4, BSTR}, NONE, kFeed},
      {L"SetClientActivity", 27, kMethod, {I4, BSTR}, NONE, kFeed},
      {L"SetClientTransferStats", 30, kMethod, {I4, I4, I4, I4, I4, I4, I4}, NONE, kFeed},
      {L"ClientKBDownloaded", 31, kGet, {I4}, I4, kAnyone},
      {L"ClientKBUploaded", 32, kGet, {I4}, I4, kAnyone},
      {L"ClientPeakDownloadSpeed", 33, kGet, {I4}, I4, kAnyone},
      {L"ClientPeakUploadSpeed", 34, kGet, {I4}, I4, kAnyone},
      {L"ClientLoginDate", 35, kGet, {I4}, DATE, kAnyone},
      {L"ClientUsername", 36, kGet, {I4}, BSTR, kAnyone},
      {L"ClientLocalIP", 37, kGet, {I4}, BSTR, kAnyone},
      {L"ClientRemoteIP", 38, kGet, {I4}, BSTR, kAnyone},
      {L"ClientActivity", 39, kGet, {I4}, BSTR, kAnyone},
      {L"ClientCurrentFolder", 40, kGet, {I4}, BSTR, kAnyone},
      {L"ClientDownloadList", 41, kGet, {I4}, BSTR, kAnyone},
      {L"ClientUploadList", 42, kGet, {I4}, BSTR, kAnyone},
      {L"GetClient", 43, kGet, {I4}, DISPATCH, kAnyone},
      {L"ClientIDs", 44, kGet, {}, BSTR, kAnyone},
      {L"Reset", 45, kMethod, {}, NONE, kFeed},
      {L"AddClientDownloadHistory", 46, kMethod, {I4, BSTR}, NONE, kFeed},
      {L"AddClientUploadHistory", 47, kMethod, {I4, BSTR}, NONE, kFeed},
      {L"AddClientLog", 48, kMethod, {I4, BSTR}, NONE, kFeed},
      {L"IsSiteOpen", 49, kGet, {}, BOOL, kAnyone},
      {L"CloseSite", 50, kMethod, {BSTR}, BOOL, kAnyone},
      {L"OpenSite", 51, kMethod, {}, BOOL, kAnyone},
      {L"CloseServer", 52, kMethod, {}, BOOL, kAnyone},
      {L"OpenServer", 53, kMethod, {}, BOOL, kAnyone},
      {L"ClearUserDBCache", 54, kMethod, {}, BOOL, kAnyone},
      {L"KickID", 55, kMethod, {I4, BOOL}, BOOL, kAnyone},
      {L"KickIP", 56, kMethod, {BSTR, BOOL}, BOOL, kAnyone},
      {L"KickUser", 57, kMethod, {BSTR, BOOL}, BOOL, kAnyone},
      {L"DeleteAccount", 58, kMethod, {BSTR, BSTR}, BOOL, kAnyone},
      {L"DeleteGroup", 59, kMethod, {BSTR, BSTR, BOOL}, BOOL, kAnyone},
      {L"GetAccountList", 60, kMethod, {BSTR}, VARIANT, kAnyone},
      {L"GetGroupList", 61, kMethod, {BSTR}, VARIANT, kAnyone},
      {L"ReloadServerSettings", 62, kMethod, {}, BOOL, kAnyone},
      {L"IsSQLProvider", 63, kGet, {}, BOOL, kAnyone},
      {L"ServerIdentifier", 64, kGet, {}, BSTR, kAnyone},
      {L"Internal_AddIPBan", 65, kMethod, {BSTR, BSTR}, NONE, kFeed},
      {L"Internal_RemoveIPBan", 66, kMethod, {BSTR, BSTR}, NONE, kFeed},
      {L"GetIPBanList", 67, kMethod, {}, VARIANT, kAnyone},
      {L"RemoveIPBan", 68, kMethod, {BSTR}, BOOL, kAnyone},
      {L"GetClientObject", 69, kMethod, {I4}, DISPATCH, kAnyone},
      {L"GetServerLogs", 70, kMethod, {}, VARIANT, kAnyone},
      {L"GetClientIDList", 71, kMethod, {}, VARIANT, kAnyone},
      {L"DownloadBandwidth", 72, kGet, {}, R8, kAnyone},
      {L"PeakDownloadBandwidth", 73, kGet, {}, R8, kAnyone},
      {L"UploadBandwidth", 74, kGet, {}, R8, kAnyone},
      {L"PeakUploadBandwidth", 75, kGet, {}, R8, kAnyone},
  };
}

// Event DISPIDs are a numbering of their own: 1 here does not clash with IsOnline, which is 1 in
// ServerMembers.
std::vector<com::MemberInfo> ServerEvents() { return {{L"OnServerLogEntry", 1, kMethod, {BSTR}, NONE, kAnyone}}; }

CServer::CServer(const com::ClassInfo& info, com::Server* server)
    : com::Object(info), m_eventServer(server), m_mailbox(MailboxWaitMs()) {
  LoadConnectionString();
}

// The string is kept until this runs again, so a changed configuration does not show in
// ConnectionString, NameList or IsSQLProvider before then.
void CServer::LoadConnectionString() { m_connectionString = GetConnectionString(); }

com::VARIANT_BOOL CServer::IsSQLProvider() const {
  // A connection that cannot be opened names no SQL Server either.
  try {
    // Each read of the property opens and closes a connection of its own; the answer is not
    // cached.
    platform::db::Connection connection = OpenDatabaseConnection(m_connectionString);
    const bool sql = IsSQLOLEDBConnection(&connection);
    connection.Close();
    return sql ? com::VARIANT_TRUE : com::VARIANT_FALSE;
  } catch (const com::ComError& e) {
    ReportComError(e);
    return com::VARIANT_FALSE;
  }
}

// Runs a fixed query and collects one column as an array of texts. The statement goes to the
// database as it stands, so pass literals and not text from a caller.
com::Variant CServer::NameList(const wchar_t* statement, const wchar_t* column) const {
  com::VariantArray names;
  try {
    platform::db::Connection connection = OpenDatabaseConnection(m_connectionString);
    platform::db::Recordset rows = connection.Execute(statement);
    // The end is tested before the first read, so a query without rows skips the loop. If the step
    // to the third row raises an error, the two names already read are still returned.
    for (; !rows.IsEOF(); rows.MoveNext()) {
      const com::Variant& value = rows.GetValue(column);
      // A NULL name is left out, so the list can be shorter than the table: rows "a", NULL, "b"
      // give two names.
      if (value.IsNull()) continue;
      names.emplace_back(value.ToString());
    }
    // The rows are closed before the connection they were read from.
    rows.Close();
    connection.Close();
  } catch (const com::ComError& e) {
    // The names read until the error are the list.
    ReportComError(e);
  }
  // An empty table and a connection that could not be opened both arrive here with no names, so
  // the caller gets the same result for either.
  return com::MakeArray(std::move(names));
}

com::HRESULT CServer::Invoke(const com::CallContext&, const com::MemberInfo& member, com::VariantArray& args,
                             std::optional<com::Variant>& result) {
  // The live functions set the result and the HRESULT themselves; nothing is added to their answer
  // here.
  for (const LiveEntry& entry : kLiveMembers)
    if (entry.dispid == member.dispid) return entry.member(*this, args, result);

  // Both helpers decide through Serves which DISPIDs are theirs. A number claimed by both would go
  // to the statistics reader, since it is asked first.
  if (CStatsReader::Serves(member.dispid)) return m_stats.Get(member.dispid, result);
  if (CMailboxWriter::Serves(member.dispid)) return m_mailbox.Call(member.dispid, args, result);

  switch (member.dispid) {
    // The state is handed back even when the query fails; it starts at 0, so the result has a
    // defined value in that case. The HRESULT tells the caller whether to rely on it.
    case kServiceStatus: {
      int32_t state = 0;
      const com::HRESULT hr = m_service.ServiceStatus(state);
      result = com::Variant::I4(state);
      return hr;
    }
    // Starting and stopping are declared without a result, so only the HRESULT reports how they
    // went.
    case kStartServiceW: return m_service.StartServiceW();
    case kStopService: return m_service.StopService();
    case kConnectionString: result = com::Variant(m_connectionString); return com::S_OK;
    // IsSQLProvider already returns a VARIANT_BOOL, hence RawBool directly and not the Bool
    // helper, which takes a C++ bool.
    case kIsSQLProvider: result = com::Variant::RawBool(IsSQLProvider()); return com::S_OK;
    case kServerIdentifier: result = com::Variant(GetServerIdentifier()); return com::S_OK;
    // The column name passed second must be the one selected in the statement, because NameList
    // looks the value up by that name.
    case kGetAccountList: result = NameList(L"Select profile_name from accounts", L"profile_name"); return com::S_OK;
    case kGetGroupList: result = NameList(L"Select name from groups", L"name"); return com::S_OK;
    // The account name is taken from the second argument, index 1. A deletion that fails with a
    // COM error gives VARIANT_FALSE and still S_OK, so callers have to look at the result.
    case kDeleteAccount:
      result = Bool(Deleted([&] { return DeleteDatabaseAccount(args.at(1).ToString()); }));
      return com::S_OK;
    // The flag is compared with its raw value: VARIANT_TRUE is -1, so a raw 1 leaves the members
    // in place.
    case kDeleteGroup:
      // Only VARIANT_TRUE asks for the members to go too; any other value is false.
      result = Bool(Deleted(
          [&] { return DeleteDatabaseGroup(args.at(1).ToString(), args.at(2).RawInt() == com::VARIANT_TRUE); }));
      return com::S_OK;
    // Reached by a DISPID that neither the live table, the two helpers nor the cases above claim,
    // such as a new ServerMembers row that has no handler yet.
    default: return com::E_NOTIMPL;
  }
}

}  // namespace bowsprit
