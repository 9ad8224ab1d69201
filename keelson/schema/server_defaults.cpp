/*
 * Fills in settings that an upgraded database still lacks: it walks ServerSettings and four server
 * list tables, then adds missing rows to the FTP command table. The walks share one routine that
 * opens a connection, hands each row to a callback and saves it, while static tables hold the
 * defaults. A tracer string moves along with the work, so the report of a failure tells how far it
 * got. COM errors are caught per walk, so a table that fails does not stop the later ones. The
 * manager's Added flags must be set beforehand, as they decide whether a filled cell may be
 * overwritten.
 */
#include <cstdlib>

#include "keelson/schema/ado_manager.h"
#include "keelson/schema/schema_report.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

using keelson::schema::kEventWarning;
using keelson::schema::ReportMaintenance;
using platform::com::ComError;
using platform::com::Variant;
namespace db = platform::db;

// Phase 6 loops over all 40 slots, so the size has to match the entries: with one entry removed
// and the 40 kept, an empty slot would still be looked up. A new command reaches an existing
// database on the next run, as a missing row. Both texts are bound as parameters of size 255.
const CADOManager::FTPCommand CADOManager::saFTPCommands[40] = {
    {L"USER", L"user login name"},
    {L"PASS", L"user login password"},
    {L"CWD", L"change directory"},
    {L"CDUP", L"change directory up one level"},
    {L"QUIT", L"logs off the ftp server"},
    {L"PORT", L"active connection data transfer port"},
    {L"PASV", L"passive connection command"},
    {L"TYPE", L"sets the file transfer type"},
    {L"RETR", L"downloads a file"},
    {L"STOR", L"uploads a file"},
    {L"APPE", L"append to a file"},
    {L"REST", L"restart marker for file transfers"},
    {L"RNFR", L"rename from filename"},
    {L"RNTO", L"rename to filename"},
    {L"ABOR", L"aborts the file transfer"},
    {L"DELE", L"deletes a file"},
    {L"RMD", L"remove directory"},
    {L"MKD", L"create directory"},
    {L"PWD", L"print working directory"},
    {L"LIST", L"lists files and folders"},
    {L"NLST", L"simple list of files and folders"},
    {L"SYST", L"system info"},
    {L"HELP", L"ftp commands help"},
    {L"NOOP", L"no operation command"},
    {L"SIZE", L"size of a file"},
    {L"MDTM", L"display or modify a filetime"},
    {L"CLNT", L"specifies the client"},
    {L"XCRC", L"calculate the crc value of a file"},
    {L"EPRT", L"ipv6 compatible port command"},
    {L"EPSV", L"ipv6 compatible pasv command"},
    {L"MLST", L"lists files and folders"},
    {L"MLSD", L"lists files and folders"},
    {L"MODE", L"file transfer mode"},
    {L"SITE", L"site specific commands"},
    {L"FEAT", L"displays ftp feature list"},
    {L"OPTS", L"sets ftp feature options"},
    {L"SSCN", L"server to server file transfers using SSL/TLS"},
    {L"STAT", L"displays server status over the control connection"},
    {L"XMD5", L"calculate the md5 value of a file"},
    {L"XSHA1", L"calculate the sha1 value of a file"},
};

namespace {

// The folder that stands in for the machine's common documents folder: ORVIK_DOCUMENTS when
// set, else "Documents" beside the program.
std::wstring CommonDocumentsFolder() {
  // A variable that is set but empty counts as not set. The value is read as UTF-8, and whether
  // the folder exists is not checked here.
  const char* configured = std::getenv("ORVIK_DOCUMENTS");
  if (configured != nullptr && *configured != '\0') return platform::text::FromUtf8(configured);
  return platform::sysinfo::BesideProgram(L"Documents");
}

// True, False, Number, Text and DefaultFolder write only into an empty cell. CaseRule and
// AutoCreateFolders also look at flags of the manager, so they can replace a value, and they are
// handled ahead of the switch in UpdateServerDefaults. A new kind needs a case there, or its cells
// stay empty without a report.
enum class Fill { True, False, Number, Text, DefaultFolder, CaseRule, AutoCreateFolders };

struct SettingDefault {
  // Becomes the current tracer before the cell is read, so a failed read or write is reported
  // under the setting's own id. A failed save of the row carries the save tracer of the walk
  // instead.
  const wchar_t* tracer;
  // Null only for the CaseRule entry, whose three columns are named in the row handler; the other
  // kinds need a column because the handler reads it.
  const wchar_t* column;
  Fill fill;
  // Read for Fill::Number alone, so the 0 in entries of other kinds has no effect; text is
  // likewise read for Fill::Text alone.
  std::int32_t number;
  const wchar_t* text;
};

// The ServerSettings cells filled when NULL, in the order they are visited in each row.
constexpr SettingDefault kSettingDefaults[] = {
    {L"DEA3ADED-7BD4", L"USE_RFCDEFAULT_PORT", Fill::True, 0, nullptr},
    {L"71A02BE3-B086", L"DATAIP_BIND_CONTROLIP", Fill::True, 0, nullptr},
    {L"7FA791E8-8C14", L"REPORT_REALTIME_STATS", Fill::True, 0, nullptr},
    {L"8C40045E-694D", L"DETECT_PRIVATEIP", Fill::True, 0, nullptr},
    {L"B9CCA0CD-5135", L"MAX_LOGIN_ATTEMPTS", Fill::Number, 1, nullptr},
    {L"913E98DD-6506", L"DEFAULT_FOLDER", Fill::DefaultFolder, 0, nullptr},
    {L"E3CFA51C-7526", L"DETECT_IPADDRESS_CHANGE", Fill::True, 0, nullptr},
    {L"AC698C5F-C564", L"MAX_LOGIN_FAILURES", Fill::Number, 3, nullptr},
    {L"07763541-4765", L"BAN_LOGIN_FAILURES", Fill::False, 0, nullptr},
    {L"B8BC4F84-276A", L"STATUS_UPDATE_RESOLUTION", Fill::Number, 0, nullptr},
    {L"65C9B092-B833", L"TRANSFER_UPDATE_RESOLUTION", Fill::Number, 2, nullptr},
    {L"380355C2-EF83", L"SHOW_FILE_OWNERSHIP", Fill::False, 0, nullptr},
    {L"59907069-52F8", L"DELETE_TO_RECYCLEBIN", Fill::False, 0, nullptr},
    {L"E6FE81B3-AC66", L"SEND_BUFFERS", Fill::Number, 1, nullptr},
    {L"05B9A3ED-23F2", L"SEND_BUFFER_SIZE", Fill::Number, 8192, nullptr},
    {L"CA121CD7-A26E", L"SEND_TRANSFER_SIZE", Fill::Number, 0, nullptr},
    {L"B651DC36-B240", L"RECV_BUFFER_SIZE", Fill::Number, 8192, nullptr},
    {L"815A9432-857D", L"RECV_TRANSFER_SIZE", Fill::Number, 0, nullptr},
    {L"AACCA1F6-E269", L"SCRIPT_TIMEOUT", Fill::Number, 60, nullptr},
    {L"F5808150-9C21", L"DATA_CONNECTION_TIMEOUT", Fill::Number, 15, nullptr},
    {L"B8FDA668-3514", L"DATA_TRANSFER_TIMEOUT", Fill::Number, 600, nullptr},
    {L"BDBA54ED-6CE8", L"MODE_Z_SUPPORT", Fill::True, 0, nullptr},
    {L"32B9578D-3CFA", L"MODE_Z_CONFIG", Fill::Number, 0, nullptr},
    {L"42AE1A2F-DFAD", L"CACHE_CLIENT_DATA", Fill::True, 0, nullptr},
    {L"A059EDEB-09DA", L"DNS_CACHE_TIME", Fill::Number, 3600, nullptr},
    {L"50528AD9-24D5", L"BUFFER_LEVEL_MULTIPLIER", Fill::Number, 1, nullptr},
    {L"C92CB365-C420", L"TCP_NO_DELAY", Fill::Number, 0, nullptr},
    {L"26F5F5B6-1F22", L"ENABLE_DATA_TRANSFER_TIMEOUT", Fill::False, 0, nullptr},
    {L"6D6038B3-CF31", nullptr, Fill::CaseRule, 0, nullptr},
    {L"FD378F91-C618", L"SERVER_IDENTIFIER", Fill::Text, 0, L"UNIVERSAL"},
    {L"FDE99468-1E34", L"MINIMUM_CIPHER_STRENGTH", Fill::Number, 0, nullptr},
    {L"8093E3B0-EE91", L"MAXIMUM_CIPHER_STRENGTH", Fill::Number, 0, nullptr},
    {L"54CEDAB7-96CF", L"AUTO_CREATE_FOLDERS", Fill::AutoCreateFolders, 0, nullptr},
};

// The tracers of one table walk: open, client-cursor reopen, recordset, row, save, close.
struct TableWalk {
  const wchar_t* source;
  const wchar_t* open;
  const wchar_t* reopen;
  const wchar_t* recordset;
  // Null for ServerSettings, whose handler takes its tracers from the setting entries. The list
  // handler assigns this to a std::wstring, which must not be given a null pointer, so each list
  // walk has to supply one.
  const wchar_t* row;
  const wchar_t* save;
  const wchar_t* close;
};

constexpr TableWalk kServerSettingsWalk = {L"SELECT * FROM SERVERSETTINGS",
                                           L"D0BC3F91-E7CC",
                                           L"5D83E845-F20C",
                                           L"DC1B56B2-1DD1",
                                           nullptr,
                                           L"C903F68C-EDA5",
                                           L"72B36E06-C706"};

constexpr TableWalk kServerListWalks[] = {
    {L"SELECT * FROM ServerIPExclusions", L"E5E560FB-4F75", L"32B472FA-D3A6", L"F3F6BFFA-15A6", L"C2441420-F29E",
     L"C2F638BF-99E2", L"F838030C-86AB"},
    {L"SELECT * FROM ServerDynamicBandwidth", L"610F5AFE-0B4D", L"83ECDD52-6DE3", L"624F5D5A-8208", L"2002AC9D-D208",
     L"AE0663E7-0F21", L"7F77C382-1A44"},
    {L"SELECT * FROM SERVERDOMAINS", L"AB1EAE7F-BD74", L"6793E0C5-21C6-4E84-9A02-59D210978056", L"B3D7490B-EE4B",
     L"CD2A666C-33B2-4A56-A546-D686B49D85D6", L"CB097750-B4AE", L"C38C255C-6120"},
    {L"SELECT * FROM ServerInterfaces", L"57745F5C-6406", L"792913A1-80FA", L"092D6E8D-1868", L"D5BEBCEA-1062",
     L"8C995259-CC02", L"C8CD6FFE-1A7E"},
};

// A COM boolean stores true as -1, so the test is against 0 and not against 1. NULL and values of
// other types count as false.
bool IsTrue(const Variant& v) { return v.Type() == platform::com::VT_BOOL && v.RawInt() != 0; }

// Runs handleRow on each row of walk.source; the handler sets cells and moves the tracer, while
// saving and stepping on happen here. An empty table goes straight to the close. A COM error ends
// this walk and is reported but not passed on, so the caller cannot tell a failed walk from a
// complete one.
template <typename RowHandler>
void WalkTable(const std::wstring& connectionString, const TableWalk& walk, RowHandler&& handleRow) {
  // Declared outside the try block so that the catch still sees the last step reached.
  // OpenSchemaConnection gets its address and can move it on while opening.
  std::wstring tracer = walk.open;
  try {
    db::Connection connection = OpenSchemaConnection(connectionString, &tracer, walk.reopen);
    tracer = walk.recordset;
    db::Recordset rs;
    // The walk writes through the recordset, which ADO's default read-only lock would refuse.
    // Optimistic locking holds a record only while Update runs.
    rs.SetCursorType(db::adOpenKeyset);
    rs.SetLockType(db::adLockOptimistic);
    rs.Open(walk.source, connection, db::adOpenKeyset, db::adLockOptimistic, db::adCmdText);
    while (!rs.IsEOF()) {
      handleRow(rs, tracer);
      tracer = walk.save;
      // Rows are saved one at a time and no transaction is opened here: if the third of five rows
      // fails, the first two keep their new values and the last two are not visited.
      rs.Update();
      rs.MoveNext();
    }
    tracer = walk.close;
    rs.Close();
    connection.Close();
  } catch (const ComError& e) {
    ReportMaintenance(e, tracer, kEventWarning);
  }
}

}  // namespace

// Works in six phases, each with its own connection and error handling. A repeated run skips
// filled cells and commands already present; only the cells governed by the Added flags are
// written again while those flags are set.
void CADOManager::UpdateServerDefaults() {
  // Phase 1: the cells of ServerSettings that the column additions left empty.
  WalkTable(m_strConnection, kServerSettingsWalk, [this](db::Recordset& rs, std::wstring& tracer) {
    for (const auto& d : kSettingDefaults) {
      tracer = d.tracer;
      // Has to come before the general read below, since this entry has no column name to read.
      if (d.fill == Fill::CaseRule) {
        // The single switch of earlier releases carries over to the two separate ones.
        const bool caseSensitive = IsTrue(rs.GetValue(L"USE_CASE_SENSITIVE"));
        // A column added by this run holds its default in every row, not a setting.
        const bool userNull = m_bCaseUserNameAdded || rs.GetValue(L"USE_CASE_SENSITIVE_USERNAME").IsNullOrEmpty();
        const bool passwordNull = m_bCasePasswordAdded || rs.GetValue(L"USE_CASE_SENSITIVE_PASSWORD").IsNullOrEmpty();
        // With the old switch on, both new cells become true, but only if both count as empty.
        // With it off or NULL, each empty cell is filled by itself, the user name with false and
        // the password with true. For example, switch false, user name NULL and password already
        // false gives user name false and leaves the password alone.
        if (caseSensitive) {
          if (userNull && passwordNull) {
            rs.SetValue(L"USE_CASE_SENSITIVE_USERNAME", Variant(true));
            rs.SetValue(L"USE_CASE_SENSITIVE_PASSWORD", Variant(true));
          }
        } else {
          if (userNull) rs.SetValue(L"USE_CASE_SENSITIVE_USERNAME", Variant(false));
          if (passwordNull) rs.SetValue(L"USE_CASE_SENSITIVE_PASSWORD", Variant(true));
        }
        continue;
      }
      const bool empty = rs.GetValue(d.column).IsNullOrEmpty();
      if (d.fill == Fill::AutoCreateFolders) {
        // A column added by this run counts as unset even if its cells hold a value, so it becomes
        // true in each row; in a column from an earlier run, a stored false is kept.
        if (empty || m_bAutoCreateFoldersAdded) rs.SetValue(d.column, Variant(true));
        continue;
      }
      if (!empty) continue;
      switch (d.fill) {
        case Fill::True: rs.SetValue(d.column, Variant(true)); break;
        case Fill::False: rs.SetValue(d.column, Variant(false)); break;
        case Fill::Number: rs.SetValue(d.column, Variant::I4(d.number)); break;
        case Fill::Text: rs.SetValue(d.column, Variant(d.text)); break;
        // Worked out only when a row needs it, so a later change of ORVIK_DOCUMENTS does not touch
        // a folder already stored.
        case Fill::DefaultFolder: rs.SetValue(d.column, Variant(CommonDocumentsFolder())); break;
        default: break;
      }
    }
  });

  // Phases 2 to 5: the server lists get the default server identifier.
  for (const auto& walk : kServerListWalks) {
    WalkTable(m_strConnection, walk, [&walk](db::Recordset& rs, std::wstring& tracer) {
      tracer = walk.row;
      // Uses the same text as the SERVER_IDENTIFIER entry of the settings, so rows filled here and
      // there agree; change both together.
      if (rs.GetValue(L"SERVER_IDENTIFIER").IsNullOrEmpty()) {
        rs.SetValue(L"SERVER_IDENTIFIER", Variant(L"UNIVERSAL"));
      }
    });
  }

  // Phase 6: one command row for each built-in FTP command; existing rows stay as they are.
  std::wstring tracer = L"73B686FB-9E45";
  try {
    // This connection only tells which SQL dialect to use; the commands run on m_pConnection,
    // hence the null check in the loop.
    db::Connection connection = OpenSchemaConnection(m_strConnection, &tracer, L"115BBF95-F609");
    tracer = L"DA67BA87-57F8";
    for (const auto& c : saFTPCommands) {
      if (!m_pConnection) throw db::Error(platform::com::E_POINTER, L"CADOManager::UpdateServerDefaults");
      const bool sqlServer = IsSQLConnection(&connection);
      db::Command query;
      query.SetCommandText(sqlServer ? L"SELECT * FROM ServerFTPCommands WHERE COMMAND=?"
                                     : L"PARAMETERS [command] Text(255);\n"
                                       L"SELECT * FROM ServerFTPCommands WHERE COMMAND=[command]");
      query.SetCommandType(db::adCmdText);
      query.AppendParameter(
          db::Command::CreateParameter(L"command", db::adVarWChar, db::adParamInput, 255, Variant(c.command)));
      query.SetActiveConnection(*m_pConnection);
      db::Recordset found = query.Execute(nullptr, db::adCmdText);
      if (found.IsEOF()) {
        db::Command insert;
        // The SQL Server markers are positional, so command has to be appended before info. ENABLE
        // is written as 1 there because that dialect has no true literal, while Jet accepts one.
        insert.SetCommandText(sqlServer ? L"INSERT INTO ServerFTPCommands (COMMAND, INFO, ENABLE) VALUES (?, ?, 1)"
                                        : L"PARAMETERS [command] Text(255), [info] Text(255);\n"
                                          L"INSERT INTO ServerFTPCommands (COMMAND, INFO, ENABLE) "
                                          L"VALUES ([command], [info], true)");
        insert.SetCommandType(db::adCmdText);
        insert.AppendParameter(
            db::Command::CreateParameter(L"command", db::adVarWChar, db::adParamInput, 255, Variant(c.command)));
        insert.AppendParameter(
            db::Command::CreateParameter(L"info", db::adVarWChar, db::adParamInput, 255, Variant(c.info)));
        insert.SetActiveConnection(*m_pConnection);
        insert.Execute(nullptr, db::adCmdText);
      }
      tracer = L"499F32F8-A781";
      found.Close();
    }
    tracer = L"AE2D1BBB-2047";
    connection.Close();
  } catch (const ComError& e) {
    ReportMaintenance(e, tracer, kEventWarning);
  }
}
