/*
 * Fills one settings record from the database and answers lookups by hour on its bandwidth table.
 * The constructor gives the fields their defaults; a load then walks a table that pairs column
 * names with member pointers and overwrites a field when its column holds a value.
 * LoadSettingsDatabase reads the SERVERSETTINGS row, converts an administrator password kept in
 * clear and ends with the log settings, while the bandwidth table has a load of its own. The
 * identifier selects the rows in every load, so it has to be set before loading, and set again
 * after ResetDefaults.
 */
#include "halyard/server/ftp_server_data.h"

#include <cmath>
#include <variant>

#include "halyard/common/diagnostics.h"
#include "halyard/server/db_access.h"
#include "keelson/admin/admin_login.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/sysinfo/priority.h"

namespace halyard {
namespace {

namespace db = platform::db;
using platform::com::DATE;
using platform::com::Variant;

// How a column's value becomes its field.
enum class Kind { Integer, Flag32, Flag8, Text, Date, Double };

using Field = std::variant<int32_t CFTPServerData::*, bool CFTPServerData::*, std::wstring CFTPServerData::*,
                           CSettingsDate CFTPServerData::*, double CFTPServerData::*>;

// Kind and the member's type must agree, because Store picks the variant alternative by kind.
// Flag8 with an int32_t member compiles, but std::get then throws std::bad_variant_access at load,
// which the ComError handler in LoadRow does not catch.
struct Column {
  const wchar_t* name;
  Kind kind;
  // Two Field values are equal when they hold the same member type and the same member. LoadRow
  // relies on this to recognise the few columns that need a correction.
  Field field;
};

using D = CFTPServerData;

// SERVERSETTINGS, in the record's order. SERVERLOGIN_RESTRICTIONS is read apart.
const Column kServerColumns[] = {
    {L"VERSION", Kind::Double, &D::VERSION},
    {L"FROM_DATE", Kind::Date, &D::FROM_DATE},
    {L"TO_DATE", Kind::Date, &D::TO_DATE},
    {L"FROM_TIME", Kind::Date, &D::FROM_TIME},
    {L"TO_TIME", Kind::Date, &D::TO_TIME},
    {L"AUTO_ACTIVATE", Kind::Flag32, &D::AUTO_ACTIVATE},
    {L"USE_DATE_INTERVAL", Kind::Flag32, &D::USE_DATE_INTERVAL},
    {L"USE_TIME_INTERVAL", Kind::Flag32, &D::USE_TIME_INTERVAL},
    {L"USE_DEFAULT_PORT", Kind::Flag32, &D::USE_DEFAULT_PORT},
    {L"DEFAULT_PORT", Kind::Integer, &D::DEFAULT_PORT},
    // The login decision counts sessions against these, so they are loaded like the others.
    {L"USE_SERVER_MAX", Kind::Flag32, &D::USE_SERVER_MAX},
    {L"SERVER_MAX_USERS", Kind::Integer, &D::SERVER_MAX_USERS},
    {L"ACITVE_DAYS", Kind::Integer, &D::ACITVE_DAYS},
    {L"USE_DEFAULT_INTERFACE", Kind::Flag32, &D::USE_DEFAULT_INTERFACE},
    {L"USE_BANDWIDTH_CAP", Kind::Flag32, &D::USE_BANDWIDTH_CAP},
    {L"BANDWIDTH_CAP", Kind::Integer, &D::BANDWIDTH_CAP},
    {L"PRIORITY_CLASS", Kind::Integer, &D::PRIORITY_CLASS},
    {L"USE_DATAPORT_RANGE", Kind::Flag32, &D::USE_DATAPORT_RANGE},
    {L"MIN_DATAPORT", Kind::Integer, &D::MIN_DATAPORT},
    {L"MAX_DATAPORT", Kind::Integer, &D::MAX_DATAPORT},
    {L"ENABLE_SCRIPTING_ENGINE", Kind::Flag32, &D::ENABLE_SCRIPTING_ENGINE},
    {L"ENABLE_DBASE_CACHING", Kind::Flag32, &D::ENABLE_DBASE_CACHING},
    {L"USE_PASSIVE_IP", Kind::Flag32, &D::USE_PASSIVE_IP},
    {L"PASSIVE_IP", Kind::Text, &D::PASSIVE_IP},
    {L"DEFAULT_FOLDER_FLAGS", Kind::Integer, &D::DEFAULT_FOLDER_FLAGS},
    {L"UPLOAD_CAP", Kind::Integer, &D::UPLOAD_CAP},
    {L"USE_UPLOAD_CAP", Kind::Flag32, &D::USE_UPLOAD_CAP},
    {L"BAN_HAMMERING_IPS", Kind::Flag32, &D::BAN_HAMMERING_IPS},
    {L"MIN_CONNECT_INTERVAL", Kind::Integer, &D::MIN_CONNECT_INTERVAL},
    {L"BAN_INTERVAL", Kind::Integer, &D::BAN_INTERVAL},
    {L"ENABLE_RESTRICTED", Kind::Integer, &D::ENABLE_RESTRICTED},
    {L"RESTRICT_NON_LISTED", Kind::Integer, &D::RESTRICT_NON_LISTED},
    {L"ADMIN_INTERFACE", Kind::Text, &D::ADMIN_INTERFACE},
    {L"ACTIVE_INTERFACES", Kind::Text, &D::ACTIVE_INTERFACES},
    {L"CERTIFICATE_ID", Kind::Text, &D::CERTIFICATE_ID},
    {L"SECURITY_MODE", Kind::Integer, &D::SECURITY_MODE},
    {L"AUTH_TYPE", Kind::Integer, &D::AUTH_TYPE},
    {L"USE_LOCALTIME_FILELISTING", Kind::Flag32, &D::USE_LOCALTIME_FILELISTING},
    {L"LOG_CLIENT_ACTIVITY", Kind::Flag32, &D::LOG_CLIENT_ACTIVITY},
    {L"DATA_CONNECTION", Kind::Integer, &D::DATA_CONNECTION},
    {L"MAX_LOGIN_ATTEMPTS", Kind::Integer, &D::MAX_LOGIN_ATTEMPTS},
    {L"CERTIFICATE_VERIFICATION", Kind::Integer, &D::CERTIFICATE_VERIFICATION},
    {L"PASSWORD_FORMAT", Kind::Integer, &D::PASSWORD_FORMAT},
    {L"ISSUER_CERT", Kind::Text, &D::ISSUER_CERT},
    {L"SERVER_CERT", Kind::Text, &D::SERVER_CERT},
    {L"USE_RFCDEFAULT_PORT", Kind::Flag8, &D::USE_RFCDEFAULT_PORT},
    {L"DATAIP_BIND_CONTROLIP", Kind::Flag8, &D::DATAIP_BIND_CONTROLIP},
    {L"REPORT_REALTIME_STATS", Kind::Flag8, &D::REPORT_REALTIME_STATS},
    {L"DETECT_PRIVATEIP", Kind::Flag8, &D::DETECT_PRIVATEIP},
    {L"USE_DYNAMIC_BANDWIDTH", Kind::Flag8, &D::USE_DYNAMIC_BANDWIDTH},
    {L"USE_SERVERLOGIN_RESTRICTIONS", Kind::Flag8, &D::USE_SERVERLOGIN_RESTRICTIONS},
    {L"REMEMBER_SERVER_STATE", Kind::Flag8, &D::REMEMBER_SERVER_STATE},
    {L"SITE_SERVER_STATE", Kind::Flag8, &D::SITE_SERVER_STATE},
    {L"ENABLE_IP_EXCLUSIONS", Kind::Flag8, &D::ENABLE_IP_EXCLUSIONS},
    {L"DETECT_IPADDRESS_CHANGE", Kind::Flag8, &D::DETECT_IPADDRESS_CHANGE},
    {L"AUTO_OFFLINE_ACTION", Kind::Integer, &D::AUTO_OFFLINE_ACTION},
    {L"SEND_BUFFERS", Kind::Integer, &D::SEND_BUFFERS},
    {L"SEND_BUFFER_SIZE", Kind::Integer, &D::SEND_BUFFER_SIZE},
    {L"SEND_TRANSFER_SIZE", Kind::Integer, &D::SEND_TRANSFER_SIZE},
    {L"RECV_BUFFER_SIZE", Kind::Integer, &D::RECV_BUFFER_SIZE},
    {L"RECV_TRANSFER_SIZE", Kind::Integer, &D::RECV_TRANSFER_SIZE},
    {L"DATA_CONNECTION_TIMEOUT", Kind::Integer, &D::DATA_CONNECTION_TIMEOUT},
    {L"DATA_TRANSFER_TIMEOUT", Kind::Integer, &D::DATA_TRANSFER_TIMEOUT},
    {L"BAN_LOGIN_FAILURES", Kind::Flag8, &D::BAN_LOGIN_FAILURES},
    {L"MAX_LOGIN_FAILURES", Kind::Integer, &D::MAX_LOGIN_FAILURES},
    {L"SHOW_FILE_OWNERSHIP", Kind::Flag8, &D::SHOW_FILE_OWNERSHIP},
    {L"DELETE_TO_RECYCLEBIN", Kind::Flag8, &D::DELETE_TO_RECYCLEBIN},
    {L"USE_GLOBALSCRIPTING_THREAD", Kind::Flag8, &D::USE_GLOBALSCRIPTING_THREAD},
    {L"SCRIPT_TIMEOUT", Kind::Integer, &D::SCRIPT_TIMEOUT},
    {L"STATUS_UPDATE_RESOLUTION", Kind::Integer, &D::STATUS_UPDATE_RESOLUTION},
    {L"TRANSFER_UPDATE_RESOLUTION", Kind::Integer, &D::TRANSFER_UPDATE_RESOLUTION},
    {L"USE_CASE_SENSITIVE_USERNAME", Kind::Flag8, &D::USE_CASE_SENSITIVE_USERNAME},
    {L"USE_CASE_SENSITIVE_PASSWORD", Kind::Flag8, &D::USE_CASE_SENSITIVE_PASSWORD},
    {L"VALIDATE_HOME_FOLDER", Kind::Flag8, &D::VALIDATE_HOME_FOLDER},
    {L"MODE_Z_SUPPORT", Kind::Flag8, &D::MODE_Z_SUPPORT},
    {L"CACHE_CLIENT_DATA", Kind::Flag8, &D::CACHE_CLIENT_DATA},
    {L"MODE_Z_CONFIG", Kind::Integer, &D::MODE_Z_CONFIG},
    {L"DNS_CACHE_TIME", Kind::Integer, &D::DNS_CACHE_TIME},
    {L"BUFFER_LEVEL_MULTIPLIER", Kind::Integer, &D::BUFFER_LEVEL_MULTIPLIER},
    {L"TCP_NO_DELAY", Kind::Integer, &D::TCP_NO_DELAY},
    {L"MINIMUM_CIPHER_STRENGTH", Kind::Integer, &D::MINIMUM_CIPHER_STRENGTH},
    {L"MAXIMUM_CIPHER_STRENGTH", Kind::Integer, &D::MAXIMUM_CIPHER_STRENGTH},
    {L"ENABLE_DATA_TRANSFER_TIMEOUT", Kind::Flag8, &D::ENABLE_DATA_TRANSFER_TIMEOUT},
    {L"AUTO_CREATE_FOLDERS", Kind::Flag8, &D::AUTO_CREATE_FOLDERS},
    {L"PASSWORD_HASH", Kind::Text, &D::PASSWORD_HASH},
};

// Columns of SERVERLOGSETTINGS. LoadRow corrects none of these; LoadLogSettings adjusts two of the
// ages afterwards.
const Column kLogColumns[] = {
    {L"LOG_SERVER_UPTIME", Kind::Flag8, &D::LOG_SERVER_UPTIME},
    {L"TRACK_CLIENT_LOGIN", Kind::Flag8, &D::TRACK_CLIENT_LOGIN},
    {L"CLIENTLOGINLOG_DELETION", Kind::Integer, &D::CLIENTLOGINLOG_DELETION},
    {L"LOG_FILE_TRANSFERS", Kind::Flag8, &D::LOG_FILE_TRANSFERS},
    {L"TRANSFERLOG_DELETION", Kind::Integer, &D::TRANSFERLOG_DELETION},
    {L"ENABLE_SERVERFILELOG_LIMIT", Kind::Flag8, &D::ENABLE_SERVERFILELOG_LIMIT},
    {L"SERVERFILELOG_LIMIT", Kind::Integer, &D::SERVERFILELOG_LIMIT},
    {L"SERVERFILELOG_DELETION", Kind::Integer, &D::SERVERFILELOG_DELETION},
    {L"CLIENTFILELOG_DELETION", Kind::Integer, &D::CLIENTFILELOG_DELETION},
    {L"CLIENTFILELOG_DATEPREFIX", Kind::Text, &D::CLIENTFILELOG_DATEPREFIX},
};

// Stores a non-NULL value into its field; a value that does not convert throws.
void Store(CFTPServerData& record, const Column& c, const Variant& v) {
  // Flag32 goes through ToBool, so its int32_t field ends up as exactly 0 or 1 whatever number the
  // column holds. A stored date is marked valid here, as the default dates are in ResetDefaults.
  switch (c.kind) {
    case Kind::Integer: record.*std::get<int32_t D::*>(c.field) = v.ToInt32(); break;
    case Kind::Flag32: record.*std::get<int32_t D::*>(c.field) = v.ToBool() ? 1 : 0; break;
    case Kind::Flag8: record.*std::get<bool D::*>(c.field) = v.ToBool(); break;
    case Kind::Text: record.*std::get<std::wstring D::*>(c.field) = v.ToString(); break;
    case Kind::Date: record.*std::get<CSettingsDate D::*>(c.field) = CSettingsDate{v.ToDate(), true}; break;
    case Kind::Double: record.*std::get<double D::*>(c.field) = v.ToDouble(); break;
  }
}

}  // namespace

// The column fields and the login grid have no initialisers in the class, so ResetDefaults is what
// gives them a value. A field added to the class needs a line there, or it is read uninitialised
// when its column is NULL.
CFTPServerData::CFTPServerData() { ResetDefaults(); }

CFTPServerData::~CFTPServerData() = default;

// An empty identifier therefore reads and writes the same rows as the default one.
std::wstring CFTPServerData::GetServerIdentifier() const {
  return m_strServerIdentifier.empty() ? std::wstring(L"UNIVERSAL") : m_strServerIdentifier;
}

// The returned string is built before the lock's destructor runs, so the copy is complete when the
// lock is released.
std::wstring CFTPServerData::GetClientLogDatePrefix() {
  CLockResource lock(m_SettingsLock);
  return CLIENTFILELOG_DATEPREFIX;
}

// Returned by value, since a reference would be used after the lock is gone.
std::wstring CFTPServerData::GetServerCertificate() {
  CLockResource lock(m_SettingsLock);
  return SERVER_CERT;
}

std::wstring CFTPServerData::GetIssuerCertificate() {
  CLockResource lock(m_SettingsLock);
  return ISSUER_CERT;
}

// This also puts the identifier back to UNIVERSAL, so a load right after it reads that row and not
// the one the caller had chosen. The SQL Server flag is left as it is.
void CFTPServerData::ResetDefaults() {
  const DATE now = platform::com::NowLocal();
  m_strServerIdentifier = L"UNIVERSAL";
  VERSION = 1.2;
  // One reading of the clock serves all four, so the default dates and times are equal to each
  // other.
  FROM_DATE = TO_DATE = FROM_TIME = TO_TIME = CSettingsDate{now, true};
  AUTO_ACTIVATE = 0;
  USE_DATE_INTERVAL = 0;
  USE_TIME_INTERVAL = 0;
  USE_DEFAULT_PORT = 1;
  DEFAULT_PORT = 21;
  // The session limit is on by default, so a row with both columns NULL still leaves a maximum of
  // 200.
  USE_SERVER_MAX = 1;
  SERVER_MAX_USERS = 200;
  ACITVE_DAYS = 0;
  USE_DEFAULT_INTERFACE = 1;
  USE_BANDWIDTH_CAP = 0;
  BANDWIDTH_CAP = 0;
  // The same value LoadRow falls back to when the stored one is not a priority class.
  PRIORITY_CLASS = 32;
  USE_DATAPORT_RANGE = 0;
  MIN_DATAPORT = 1024;
  MAX_DATAPORT = 65535;
  ENABLE_SCRIPTING_ENGINE = 0;
  ENABLE_DBASE_CACHING = 1;
  USE_PASSIVE_IP = 0;
  PASSIVE_IP.clear();
  DEFAULT_FOLDER_FLAGS = 549;
  UPLOAD_CAP = 1;
  USE_UPLOAD_CAP = 0;
  BAN_HAMMERING_IPS = 0;
  MIN_CONNECT_INTERVAL = 15;
  BAN_INTERVAL = 60;
  ENABLE_RESTRICTED = 0;
  RESTRICT_NON_LISTED = 0;
  ADMIN_INTERFACE = L"Default";
  ACTIVE_INTERFACES.clear();
  CERTIFICATE_ID.clear();
  SECURITY_MODE = 0;
  AUTH_TYPE = 0;
  USE_LOCALTIME_FILELISTING = 0;
  LOG_CLIENT_ACTIVITY = 0;
  DATA_CONNECTION = 0;
  MAX_LOGIN_ATTEMPTS = 1;
  CERTIFICATE_VERIFICATION = 0;
  PASSWORD_FORMAT = 0;
  ISSUER_CERT.clear();
  SERVER_CERT.clear();
  USE_RFCDEFAULT_PORT = false;
  DATAIP_BIND_CONTROLIP = false;
  REPORT_REALTIME_STATS = false;
  DETECT_PRIVATEIP = true;
  USE_DYNAMIC_BANDWIDTH = false;
  USE_SERVERLOGIN_RESTRICTIONS = false;
  REMEMBER_SERVER_STATE = false;
  SITE_SERVER_STATE = false;
  ENABLE_IP_EXCLUSIONS = false;
  DETECT_IPADDRESS_CHANGE = true;
  AUTO_OFFLINE_ACTION = 1;
  SEND_BUFFERS = 5;
  SEND_BUFFER_SIZE = 262144;
  SEND_TRANSFER_SIZE = 0;
  RECV_BUFFER_SIZE = 65535;
  RECV_TRANSFER_SIZE = 0;
  DATA_CONNECTION_TIMEOUT = 15;
  DATA_TRANSFER_TIMEOUT = 60;
  BAN_LOGIN_FAILURES = false;
  MAX_LOGIN_FAILURES = 3;
  SHOW_FILE_OWNERSHIP = false;
  DELETE_TO_RECYCLEBIN = false;
  USE_GLOBALSCRIPTING_THREAD = false;
  SCRIPT_TIMEOUT = 60;
  STATUS_UPDATE_RESOLUTION = 0;
  TRANSFER_UPDATE_RESOLUTION = 2;
  USE_CASE_SENSITIVE_USERNAME = false;
  USE_CASE_SENSITIVE_PASSWORD = true;
  VALIDATE_HOME_FOLDER = false;
  MODE_Z_SUPPORT = true;
  CACHE_CLIENT_DATA = true;
  MODE_Z_CONFIG = 0;
  // Well above the floor of 300 that LoadRow applies to a value from the row.
  DNS_CACHE_TIME = 3600;
  BUFFER_LEVEL_MULTIPLIER = 2;
  TCP_NO_DELAY = 0;
  MINIMUM_CIPHER_STRENGTH = 0;
  MAXIMUM_CIPHER_STRENGTH = 0;
  ENABLE_DATA_TRANSFER_TIMEOUT = true;
  AUTO_CREATE_FOLDERS = true;
  PASSWORD_HASH.clear();
  LOG_SERVER_UPTIME = true;
  TRACK_CLIENT_LOGIN = true;
  CLIENTLOGINLOG_DELETION = 0;
  LOG_FILE_TRANSFERS = true;
  TRANSFERLOG_DELETION = 0;
  ENABLE_SERVERFILELOG_LIMIT = false;
  SERVERFILELOG_LIMIT = 25;
  SERVERFILELOG_DELETION = 0;
  CLIENTFILELOG_DELETION = 0;
  CLIENTFILELOG_DATEPREFIX = L"%A %H:%M:%S -";
  // The same numbers as DEFAULT_PORT and SERVER_MAX_USERS, but a load that changes those two does
  // not change these.
  m_nListenPort = 21;
  m_nMaxUsers = 200;
  // All hours start as allowed, so a NULL grid, or the part of the week that a short flag string
  // does not reach, restricts nobody.
  for (auto& day : m_ServerLoginTimes)
    for (auto& hour : day) hour = 1;
  // The entries must exist before a bandwidth load, which fills in existing ones and adds none.
  ResetDynamicBandwidth();
}

// Folds the week into 2 to 8 March 2003, so that one date stands for one hour of any week. Day 3
// at hour 12 gives 5 March 2003 12:00, a Wednesday, which is 37685.5 as an OLE date. Building the
// table and looking it up both go through here, so the doubles used as map keys match exactly.
bool CFTPServerData::DynamicBandwidthKey(int day, int hour, DATE& key) {
  platform::com::DateParts p;
  p.year = 2003;
  p.month = 3;
  p.day = 2 + day;
  p.hour = hour;
  return platform::com::PartsToDate(p, key);
}

// Makes 7 * 24 = 168 entries with both caps switched off. It takes no lock itself;
// LoadDynamicBandwidthDatabase calls it with m_SettingsLock held.
void CFTPServerData::ResetDynamicBandwidth() {
  m_DynamicBandwidth.clear();
  for (int d = 0; d < 7; ++d)
    for (int h = 0; h < 24; ++h) {
      DATE key = 0;
      // An hour whose key cannot be built gets no entry, and GetDynamicBandwidth then answers with
      // the default period for it.
      if (!DynamicBandwidthKey(d, h, key)) continue;
      DynamicBandwidthPeriod period;
      period.dayOfWeek = d;
      period.hour = h;
      m_DynamicBandwidth[key] = period;
    }
}

size_t CFTPServerData::DynamicBandwidthEntries() {
  CLockResource lock(m_SettingsLock);
  return m_DynamicBandwidth.size();
}

// The table name becomes part of the statement text, so it must stay a literal chosen by the
// callers; the identifier goes in as a parameter. Fields are stored one by one as the columns are
// read, so an error halfway leaves the earlier columns loaded and the later ones at their previous
// values.
template <class Columns>
void CFTPServerData::LoadRow(db::Connection* connection, const wchar_t* table, const Columns& columns,
                             const wchar_t* caller) {
  // Compared as strings, because comparing the two pointers would compare addresses. The flag
  // keeps the corrections and the login grid below away from SERVERLOGSETTINGS.
  const bool serverTable = std::wstring(table) == L"SERVERSETTINGS";
  try {
    if (connection == nullptr) throw db::Error(platform::com::E_POINTER, caller);
    const std::wstring select = std::wstring(L"SELECT * FROM ") + table + L" WHERE SERVER_IDENTIFIER = ?";
    CCommandParameterMap params;
    params[0] = TextParameter(L"SERVER_IDENTIFIER", GetServerIdentifier());
    db::Recordset rs = OpenParameterizedRecordset(*connection, select, params);
    // The identifier has no row yet, so one is added with the identifier alone, and the database
    // supplies the other columns.
    if (rs.IsEOF()) {
      rs.AddNew();
      rs.SetValue(L"SERVER_IDENTIFIER", Variant(GetServerIdentifier()));
      rs.Update();
      rs.Close();
      // Read back what the database filled in for the new row.
      rs = OpenParameterizedRecordset(*connection, select, params);
      // Still no row after the insert: the fields keep the values they had.
      if (rs.IsEOF()) return;
    }
    for (const Column& c : columns) {
      const Variant& v = rs.GetValue(c.name);
      // A NULL column leaves the field alone. On a first load that means the default, on a later
      // load the value read before, so a column set back to NULL returns to its default only
      // through ResetDefaults.
      if (!v.IsNullOrEmpty()) Store(*this, c, v);
      if (!serverTable) continue;
      // Raises 0 to 299 to 300, so a stored 120 becomes 300. The cast makes a negative number a
      // very large unsigned one: -1 compares as 4294967295 and is kept as it is.
      if (c.field == Field(&D::DNS_CACHE_TIME) && !v.IsNullOrEmpty() && static_cast<uint32_t>(DNS_CACHE_TIME) < 300u)
        DNS_CACHE_TIME = 300;
      // A version of 0 counts as not set and gets the same value as in ResetDefaults.
      if (c.field == Field(&D::VERSION) && VERSION == 0.0) VERSION = 1.2;
      if (c.field == Field(&D::PRIORITY_CLASS)) {
        // Applied at every load, also when the column is NULL.
        if (!platform::sysinfo::IsPriorityClass(static_cast<uint32_t>(PRIORITY_CLASS))) PRIORITY_CLASS = 32;
        // This acts on the whole process, not just on the record, so loading the settings can
        // change the scheduling of everything that runs in it. The check above has already
        // replaced an unknown value with 32.
        platform::sysinfo::SetProcessPriorityClass(static_cast<uint32_t>(PRIORITY_CLASS));
      }
    }
    if (serverTable) {
      // Read apart because one text column fills 168 cells, which the column table cannot express.
      const Variant& grid = rs.GetValue(L"SERVERLOGIN_RESTRICTIONS");
      if (!grid.IsNullOrEmpty()) {
        const std::wstring flags = grid.ToString();
        size_t i = 0;
        // One character per hour, Sunday hour 0 first, so character d * 24 + h belongs to day d
        // and hour h: character 30 is Monday at 6. Only '1' allows logins; any other character
        // forbids them. A string of 24 characters sets Sunday and leaves the other days untouched,
        // and characters after the 168th are ignored.
        for (int d = 0; d < 7 && i < flags.size(); ++d)
          for (int h = 0; h < 24 && i < flags.size(); ++h) m_ServerLoginTimes[d][h] = flags[i++] == L'1' ? 1 : 0;
      }
    }
    rs.Close();
  } catch (const platform::com::ComError& e) {
    // A COM error ends here and is not passed on, so the callers continue with whatever was read
    // up to that point.
    RecordComException(e, caller, false);
  }
}

// The password check needs the row loaded first. The log settings follow even when this row could
// not be read, because LoadRow keeps COM errors to itself.
void CFTPServerData::LoadSettingsDatabase(db::Connection* connection) {
  LoadRow(connection, L"SERVERSETTINGS", kServerColumns, L"CFTPServerData::LoadSettingsDatabase");
  // An administrator credential in clear (written by an older release or by hand) is replaced by
  // its stored form, in memory and in the row; it is never compared as it is.
  if (!PASSWORD_HASH.empty() && !CAdminLogin::IsStoredForm(PASSWORD_HASH)) {
    // Memory is changed before the row, so the record holds the stored form even if the UPDATE
    // fails; the next load then finds the clear value again and repeats the conversion. The
    // IsStoredForm test above keeps a converted value from being converted twice.
    PASSWORD_HASH = CAdminLogin::StoredForm(PASSWORD_HASH);
    CCommandParameterMap params;
    // Parameters are matched to the question marks by position: 0 is the SET value, 1 the WHERE
    // value. Swapping them would look for a row named after the password.
    params[0] = TextParameter(L"PASSWORD_HASH", PASSWORD_HASH);
    params[1] = TextParameter(L"SERVER_IDENTIFIER", GetServerIdentifier());
    ExecuteParameterizedCommand(connection, L"UPDATE SERVERSETTINGS SET PASSWORD_HASH = ? WHERE SERVER_IDENTIFIER = ?",
                                params, L"CFTPServerData::LoadSettingsDatabase");
  }
  LoadLogSettings(connection);
}

// Can be called alone to refresh just the log settings. The two limits below run after every load,
// so a stored -5 becomes 0; the ages of the login and transfer logs are kept as read.
void CFTPServerData::LoadLogSettings(db::Connection* connection) {
  LoadRow(connection, L"SERVERLOGSETTINGS", kLogColumns, L"CFTPServerData::LoadLogSettings");
  // An age below 0 days is no age: the log-file passes stay off rather than take today's logs.
  if (SERVERFILELOG_DELETION < 0) SERVERFILELOG_DELETION = 0;
  if (CLIENTFILELOG_DELETION < 0) CLIENTFILELOG_DELETION = 0;
}

// The lock is held from the reset to the last row, so GetDynamicBandwidth waits and cannot see a
// table that is only partly filled. After an error, the rows read so far stay and the other hours
// keep their defaults.
void CFTPServerData::LoadDynamicBandwidthDatabase(db::Connection* connection) {
  CLockResource lock(m_SettingsLock);
  // Starting from the defaults makes an hour whose row was deleted lose its old caps.
  ResetDynamicBandwidth();
  try {
    if (connection == nullptr)
      throw db::Error(platform::com::E_POINTER, L"CFTPServerData::LoadDynamicBandwidthDatabase");
    CCommandParameterMap params;
    params[0] = TextParameter(L"SERVER_IDENTIFIER", GetServerIdentifier());
    db::Command command = MakeParameterizedCommand(
        *connection, L"SELECT * FROM ServerDynamicBandwidth WHERE SERVER_IDENTIFIER = ?", params);
    db::Recordset rs = command.Execute(nullptr, db::adCmdText);
    for (; rs.IsOpen() && !rs.IsEOF(); rs.MoveNext()) {
      const Variant& period = rs.GetValue(L"TIME_PERIOD");
      if (period.IsNullOrEmpty()) continue;
      // The date must equal a key exactly. A row dated outside the reference week, such as 10
      // March 2003, or at half past an hour, is skipped; using find and not operator[] keeps such
      // rows from adding entries.
      auto it = m_DynamicBandwidth.find(period.ToDate());
      if (it == m_DynamicBandwidth.end()) continue;
      DynamicBandwidthPeriod& e = it->second;
      // A NULL column leaves the default set by the reset. If two rows name the same period, the
      // later one wins for each column it fills.
      if (const Variant& v = rs.GetValue(L"ENABLED"); !v.IsNullOrEmpty()) e.ENABLED = v.ToBool();
      if (const Variant& v = rs.GetValue(L"USE_DOWNLOAD_CAP"); !v.IsNullOrEmpty()) e.USE_DOWNLOAD_CAP = v.ToBool();
      if (const Variant& v = rs.GetValue(L"DOWNLOAD_CAP"); !v.IsNullOrEmpty()) e.DOWNLOAD_CAP = v.ToInt32();
      if (const Variant& v = rs.GetValue(L"USE_UPLOAD_CAP"); !v.IsNullOrEmpty()) e.USE_UPLOAD_CAP = v.ToBool();
      if (const Variant& v = rs.GetValue(L"UPLOAD_CAP"); !v.IsNullOrEmpty()) e.UPLOAD_CAP = v.ToInt32();
    }
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServerData::LoadDynamicBandwidthDatabase", false);
  }
}

// Any date is reduced to its weekday and hour, so every Wednesday from 12:00 to 12:59 finds the
// entry of 5 March 2003 12:00. The result is a copy and stays usable after a reload. An entry that
// is found may still have ENABLED false, so the caller has to look at the flags before using a
// cap.
DynamicBandwidthPeriod CFTPServerData::GetDynamicBandwidth(DATE when) {
  CLockResource lock(m_SettingsLock);
  // Switching the feature off leaves the table in place, so switching it on again needs no reload.
  if (!USE_DYNAMIC_BANDWIDTH) return DynamicBandwidthPeriod{};
  platform::com::DateParts parts;
  if (!platform::com::DateToParts(when, parts)) return DynamicBandwidthPeriod{};
  DATE key = 0;
  if (!DynamicBandwidthKey(parts.dayOfWeek, parts.hour, key)) return DynamicBandwidthPeriod{};
  auto it = m_DynamicBandwidth.find(key);
  return it == m_DynamicBandwidth.end() ? DynamicBandwidthPeriod{} : it->second;
}

}  // namespace halyard
