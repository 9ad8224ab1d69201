/*
 * Holds one server's settings row open for editing, together with its login grid and three lists,
 * all on one connection. Open fills these parts, and the accessors then change the row, or the
 * grid, in memory. Save sends everything to the database in one transaction, and only after the
 * commit tells the grid and the lists that their changes are stored. The column accessors go
 * through Row(), which is null while no row is open.
 */
#include "bowsprit/data/database_server_settings.h"

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/database_core.h"
#include "bowsprit/data/format_com_error.h"
#include "bowsprit/data/record_support.h"
#include "bowsprit/data/statements.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace com = platform::com;
using com::ComError;
using com::Variant;

}  // namespace

CDatabaseServerSettings::CDatabaseServerSettings() = default;

// The lists were given m_connection, so they and the row go before it closes. An exception leaving
// a destructor ends the program, so a ComError from the close is reported here instead.
CDatabaseServerSettings::~CDatabaseServerSettings() {
  m_domains.reset();
  m_interfaces.reset();
  m_exclusions.reset();
  CloseQuietly(m_row);
  if (m_hasConnection) {
    try {
      if (m_connection.IsOpen()) m_connection.Close();
    } catch (const ComError& e) {
      ReportComError(e);
    }
  }
}

Variant CDatabaseServerSettings::Open(const std::wstring& /*domain*/, const std::wstring& serverIdentifier) {
  Variant result(false);
  // The same identifier selects the row and is passed to all three lists, so they belong to one
  // server.
  const std::wstring identifier = serverIdentifier.empty() ? std::wstring(L"UNIVERSAL") : serverIdentifier;
  try {
    m_connection = OpenDatabaseConnection(GetConnectionString());
    // Set only once the connection has been assigned: if opening it throws, Save refuses and the
    // destructor leaves m_connection alone.
    m_hasConnection = true;
    m_row =
        OpenRowset(m_connection, L"SELECT * FROM SERVERSETTINGS WHERE SERVER_IDENTIFIER = ?", {Variant(identifier)});
    if (m_row.IsEOF()) {
      CloseQuietly(m_row);
      m_row = db::Recordset();
      return result;
    }
    m_grid.Read(m_row.GetValue(L"SERVERLOGIN_RESTRICTIONS"));
    m_domains = std::make_unique<CDatabaseIPMasks>(CDatabaseIPMasks::Kind::Domains);
    m_domains->SetConnection(m_connection);
    m_domains->LoadDomains(identifier);
    m_exclusions = std::make_unique<CDatabaseIPMasks>(CDatabaseIPMasks::Kind::Exclusions);
    m_exclusions->SetConnection(m_connection);
    m_exclusions->LoadExclusions(identifier);
    m_interfaces = std::make_unique<CDatabaseInterfaces>();
    m_interfaces->SetConnection(m_connection);
    m_interfaces->LoadDatabase(identifier);
    // Reached only when the row was found and each load returned, so a ComError in any step leaves
    // the answer false.
    result = Variant(true);
  } catch (const ComError& e) {
    ReportComError(e);
  }
  return result;
}

bool CDatabaseServerSettings::Save() {
  if (!m_hasConnection || !m_row.IsOpen()) return false;
  try {
    // Leaving this scope by an exception skips Commit, so a row already updated is not kept when a
    // later list fails.
    CTransactionScope transaction(m_connection);
    // The grid is written only when a cell was set: a NULL one, which the FTP service reads as
    // allowed, is not replaced by 168 "0" just because another setting was saved.
    // Only the cells set here are laid over the stored grid, so cells another writer set stay.
    PutLoginGrid(m_connection, m_grid, m_row, L"SERVERSETTINGS", L"SERVERLOGIN_RESTRICTIONS");
    m_row.Update();
    // A false from a list becomes an exception, to leave the scope before Commit as a database
    // error does. The pointers are tested because Open can stop halfway: if LoadDomains throws,
    // the row and m_domains exist but the other two lists are null.
    if (m_domains && !m_domains->SaveDomains()) throw Failed(L"The domain list could not be saved.");
    if (m_interfaces && !m_interfaces->SaveChanges()) throw Failed(L"The interface list could not be saved.");
    if (m_exclusions && !m_exclusions->SaveExclusions()) throw Failed(L"The exclusion list could not be saved.");
    transaction.Commit();
    // Must follow Commit. Marked earlier, cells set here would count as stored even if the commit
    // failed, and the next Save would leave them out.
    m_grid.Saved();
    for (CDatabaseIPMasks* list : {m_domains.get(), m_exclusions.get()})
      if (list) list->Saved();
    if (m_interfaces) m_interfaces->Saved();
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

// Each entry of the column lists becomes a getter and a setter: X(L"SERVERNAME", ServerName) gives
// GetServerName and SetServerName on column SERVERNAME. A setter changes only the open row; Save
// stores it.
#define BOWSPRIT_DEFINE_TEXT(column, stem)                                                   \
  std::wstring CDatabaseServerSettings::Get##stem() { return GetTextColumn(Row(), column); } \
  void CDatabaseServerSettings::Set##stem(const std::wstring& value) { SetTextColumn(Row(), column, value); }
#define BOWSPRIT_DEFINE_LONG(column, stem)                                                   \
  std::int32_t CDatabaseServerSettings::Get##stem() { return GetLongColumn(Row(), column); } \
  void CDatabaseServerSettings::Set##stem(std::int32_t value) { SetLongColumn(Row(), column, value); }
#define BOWSPRIT_DEFINE_BOOL(column, stem)                                           \
  bool CDatabaseServerSettings::Get##stem() { return GetBoolColumn(Row(), column); } \
  void CDatabaseServerSettings::Set##stem(bool value) { SetBoolColumn(Row(), column, value); }
#define BOWSPRIT_DEFINE_DATE(column, stem)                                                \
  com::DATE CDatabaseServerSettings::Get##stem() { return GetDateColumn(Row(), column); } \
  void CDatabaseServerSettings::Set##stem(com::DATE value) { SetDateColumn(Row(), column, value); }
BOWSPRIT_SERVER_TEXT_COLUMNS(BOWSPRIT_DEFINE_TEXT)
BOWSPRIT_SERVER_LONG_COLUMNS(BOWSPRIT_DEFINE_LONG)
BOWSPRIT_SERVER_BOOL_COLUMNS(BOWSPRIT_DEFINE_BOOL)
BOWSPRIT_SERVER_DATE_COLUMNS(BOWSPRIT_DEFINE_DATE)
#undef BOWSPRIT_DEFINE_TEXT
#undef BOWSPRIT_DEFINE_LONG
#undef BOWSPRIT_DEFINE_BOOL
#undef BOWSPRIT_DEFINE_DATE

std::wstring CDatabaseServerSettings::GetServerIdentifier() { return GetTextColumn(Row(), L"SERVER_IDENTIFIER"); }

// Changes m_grid and not the row; the cell reaches the row through PutLoginGrid in Save.
void CDatabaseServerSettings::AllowLoginTime(std::int32_t day, std::int32_t hour) { m_grid.Allow(day, hour); }

void CDatabaseServerSettings::DenyLoginTime(std::int32_t day, std::int32_t hour) { m_grid.Deny(day, hour); }

std::int32_t CDatabaseServerSettings::GetLoginTime(std::int32_t day, std::int32_t hour) const {
  return m_grid.Get(day, hour);
}

}  // namespace bowsprit
