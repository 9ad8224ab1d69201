/*
 * Brings the database up to the current schema: it creates missing tables from their definitions,
 * adds missing columns, then updates data and widens counters; old logs are pruned by a separate
 * call. UpgradeDatabase drives the upgrade, and its order counts, because the data steps name
 * columns that the schema steps add. Existence checks and maintenance statements use short-lived
 * connections opened from the static m_strConnection, while table creation and stored queries use
 * the connection and catalog that the constructor set up. A maintenance step catches ComError and
 * reports it, so its failure does not stop the steps after it.
 */
#include "keelson/schema/ado_manager.h"

#include "keelson/runtime/core/com_init.h"
#include "keelson/schema/schema_report.h"
#include "platform/text/text.h"

using keelson::schema::ColumnKind;
using keelson::schema::DefaultKind;
using keelson::schema::kEventError;
using keelson::schema::kEventWarning;
using keelson::schema::ReportMaintenance;
using platform::com::ComError;
using platform::com::Variant;
using platform::text::Format;
namespace db = platform::db;

// Static, so the instances share it: the one constructed last decides which database the
// maintenance methods open. Copying an instance leaves it alone.
std::wstring CADOManager::m_strConnection;

// A ComError while opening is reported and not passed on, so the object can exist without a
// catalog. BuildTable checks for that before it uses one.
CADOManager::CADOManager(std::wstring connectionString) {
  m_strConnection = connectionString;
  try {
    m_pConnection.emplace();
    m_pConnection->Open(connectionString, L"", L"", 0);
    // The provider is asked on an open connection. For SQL Server that connection is then closed
    // and replaced by one with client-side cursors, set before Open; other providers keep the
    // first connection and its default cursor location.
    if (IsSQLConnection(&*m_pConnection)) {
      m_pConnection->Close();
      m_pConnection.emplace();
      m_pConnection->SetCursorLocation(db::adUseClient);
      m_pConnection->Open(connectionString, L"", L"", 0);
    }
    m_pCatalog.emplace();
    m_pCatalog->SetActiveConnection(*m_pConnection);
  } catch (const ComError& e) {
    ReportMaintenance(e, L"CADOManager::CADOManager", kEventError);
  }
}

// The static connection string needs no copying. A member added to the class has to be added here
// and in the assignment operator, since both list the members by hand.
CADOManager::CADOManager(const CADOManager& other)
    : m_pConnection(other.m_pConnection),
      m_pCatalog(other.m_pCatalog),
      m_bAutoCreateFoldersAdded(other.m_bAutoCreateFoldersAdded),
      m_bCaseUserNameAdded(other.m_bCaseUserNameAdded),
      m_bCasePasswordAdded(other.m_bCasePasswordAdded) {}

CADOManager& CADOManager::operator=(const CADOManager& other) {
  if (this != &other) {
    m_pConnection = other.m_pConnection;
    m_pCatalog = other.m_pCatalog;
    m_bAutoCreateFoldersAdded = other.m_bAutoCreateFoldersAdded;
    m_bCaseUserNameAdded = other.m_bCaseUserNameAdded;
    m_bCasePasswordAdded = other.m_bCasePasswordAdded;
  }
  return *this;
}

CADOManager::~CADOManager() {
  // The catalog works on the connection, so it is released first.
  m_pCatalog.reset();
  m_pConnection.reset();
}

bool CADOManager::IsSQLProvider(const db::Connection* connection) { return IsSQLConnection(connection); }

void CADOManager::TESTHR(platform::com::HRESULT hr) {
  // Negative values are failures; success codes other than zero pass, such as S_FALSE, which is 1.
  if (hr < 0) throw db::Error(hr);
}

// Asks for the item and takes a ComError as absence, whatever its cause. The error is expected for
// a missing table, so it is not reported.
bool CADOManager::TableExists(db::Catalog& catalog, const std::wstring& table) {
  try {
    catalog.Tables().Item(table);
    return true;
  } catch (const ComError&) {
    return false;
  }
}

bool CADOManager::FieldExists(db::Table& table, const std::wstring& column) {
  try {
    table.Columns().Item(column);
    return true;
  } catch (const ComError&) {
    return false;
  }
}

// Serves both a table still being built and one that is already in the database. A property that
// cannot be set costs a warning, and the column is still appended without it; a ComError in the
// other steps is reported as an error and the column is left out.
void CADOManager::AddColumn(db::Catalog& catalog, db::Table& table, const std::wstring& column, db::DataTypeEnum type,
                            std::int32_t size, std::uint32_t flags, bool nullable, std::int32_t numDefault,
                            const std::wstring& strDefault, bool boolDefault) {
  const auto tracer = [&](const wchar_t* flag) {
    std::wstring fmt = L"[%s] Column[%s] Type[%d] Size[%d] Flags[%d";
    if (flag != nullptr) fmt += std::wstring(L"|") + flag;
    fmt += L"]";
    return Format(fmt.c_str(), L"CADOManager::AddColumn", column.c_str(), static_cast<int>(type),
                  static_cast<int>(size), static_cast<int>(flags));
  };
  try {
    db::Column col;
    col.SetName(column);
    col.SetType(type);
    col.SetDefinedSize(size);
    // ADOX needs the parent catalog before provider properties such as Nullable, Autoincrement and
    // Default can be reached, so this comes before the property calls.
    col.SetParentCatalog(catalog);
    if (flags & SET_NULLABLE) {
      try {
        col.SetProperty(L"Nullable", Variant(nullable));
      } catch (const ComError& e) {
        ReportMaintenance(e, tracer(L"SET_NULLABLE"), kEventWarning);
      }
    }
    if (flags & SET_AUTOINCREMENT) {
      try {
        col.SetProperty(L"Autoincrement", Variant(true));
      } catch (const ComError& e) {
        ReportMaintenance(e, tracer(L"SET_AUTOINCREMENT"), kEventWarning);
      }
    }
    // At most one default is set: a number wins over a string, and a string over a boolean.
    // Without its flag, a default value passed in is ignored.
    if (flags & SET_NUMDEFAULT) {
      try {
        col.SetProperty(L"Default", Variant::I4(numDefault));
      } catch (const ComError& e) {
        ReportMaintenance(e, tracer(L"SET_NUMDEFAULT"), kEventWarning);
      }
    } else if (flags & SET_STRDEFAULT) {
      try {
        col.SetProperty(L"Default", Variant(strDefault));
      } catch (const ComError& e) {
        ReportMaintenance(e, tracer(L"SET_STRDEFAULT"), kEventWarning);
      }
    } else if (flags & SET_BOOLDEFAULT) {
      try {
        col.SetProperty(L"Default", Variant(boolDefault));
      } catch (const ComError& e) {
        ReportMaintenance(e, tracer(L"SET_BOOLDEFAULT"), kEventWarning);
      }
    }
    table.Columns().Append(col);
  } catch (const ComError& e) {
    ReportMaintenance(e, tracer(nullptr), kEventError);
  }
}

// The column's type and size are given again here and have to agree with the column itself;
// BuildTable looks them up. A failure is reported and the table goes on without this index.
void CADOManager::CreateIndex(db::Table& table, const std::wstring& index, const std::wstring& column,
                              db::DataTypeEnum type, std::int32_t size, bool primary, bool unique) {
  try {
    db::Index idx;
    idx.SetName(index);
    idx.AppendColumn(column, type, size);
    idx.SetPrimaryKey(primary);
    idx.SetUnique(unique);
    table.Indexes().Append(idx);
  } catch (const ComError& e) {
    ReportMaintenance(e,
                      Format(L"[%s] Index[%s] Column[%s] Type[%d] Size[%d] Primary[%s] Unique[%s]",
                             L"CADOManager::CreateIndex", index.c_str(), column.c_str(), static_cast<int>(type),
                             static_cast<int>(size), primary ? L"true" : L"false", unique ? L"true" : L"false"),
                      kEventError);
  }
}

void CADOManager::DeleteColumn(db::Table& table, const std::wstring& column) {
  try {
    table.Columns().Delete(column);
  } catch (const ComError& e) {
    ReportMaintenance(e, Format(L"[%s] Column[%s]", L"CADOManager::DeleteColumn", column.c_str()), kEventWarning);
  }
}

// Assembles the table in memory; it reaches the database when CreateTable appends it. Without a
// catalog it throws, which is why CreateTable can use m_pCatalog afterwards without a check of its
// own.
db::Table CADOManager::BuildTable(const keelson::schema::TableDef& def) {
  db::Table table;
  table.SetName(def.name);
  if (!m_pCatalog) throw db::Error(platform::com::E_POINTER, def.creator);
  std::optional<bool> sqlServer;  // decided at the first date column
  for (const auto& c : def.columns) {
    // Columns ahead of the first date column pass false to AdoType, and those after it pass the
    // real answer. The mapping of the other kinds must therefore not depend on this flag.
    if (c.kind == ColumnKind::Date && !sqlServer) {
      sqlServer = IsSQLProvider(m_pConnection ? &*m_pConnection : nullptr);
    }
    std::uint32_t flags = SET_NULLABLE;
    if (c.autoIncrement) flags |= SET_AUTOINCREMENT;
    if (c.defaultKind == DefaultKind::Number) flags |= SET_NUMDEFAULT;
    // Boolean defaults are stored as numbers, nonzero meaning true: a boolean default of 1 reaches
    // AddColumn as true, with 0 as the unused number.
    if (c.defaultKind == DefaultKind::Boolean) flags |= SET_BOOLDEFAULT;
    AddColumn(*m_pCatalog, table, c.name,
              static_cast<db::DataTypeEnum>(keelson::schema::AdoType(c.kind, sqlServer.value_or(false))),
              keelson::schema::DefinedSize(c.kind), flags, !c.required,
              c.defaultKind == DefaultKind::Number ? c.defaultValue : 0, std::wstring(),
              c.defaultKind == DefaultKind::Boolean && c.defaultValue != 0);
  }
  for (const auto& i : def.indexes) {
    // An index definition names its column without a type, so the type is found by comparing names
    // without regard to case. If no column matches, integer with size 0 is used.
    db::DataTypeEnum type = db::adInteger;
    std::int32_t size = 0;
    for (const auto& c : def.columns) {
      if (platform::text::EqualsNoCase(c.name, i.column)) {
        type = static_cast<db::DataTypeEnum>(keelson::schema::AdoType(c.kind, sqlServer.value_or(false)));
        size = keelson::schema::DefinedSize(c.kind);
      }
    }
    CreateIndex(table, i.name, i.column, type, size, i.primary, i.unique);
  }
  return table;
}

// An unknown name returns without a report. A ComError becomes a warning under the name in
// def->creator, so InstallTables can go on with the next table.
void CADOManager::CreateTable(const wchar_t* name) {
  const keelson::schema::TableDef* def = keelson::schema::FindTableDef(name);
  if (def == nullptr) return;
  try {
    db::Table table = BuildTable(*def);
    m_pCatalog->Tables().Append(table);
  } catch (const ComError& e) {
    ReportMaintenance(e, def->creator, kEventWarning);
  }
}

// The creators differ in the name they pass, which is the key of the table definition and need not
// resemble the method's name: CreateServerStatsTable makes ServerLogs and CreateAccountMergeTable
// makes AccountFoldersMT.
void CADOManager::CreateAccountsTable() { CreateTable(L"Accounts"); }
void CADOManager::CreateBanListTable() { CreateTable(L"BanList"); }
void CADOManager::CreateFoldersTable() { CreateTable(L"Folders"); }
void CADOManager::CreateGroupsTable() { CreateTable(L"Groups"); }
void CADOManager::CreateQuotasTable() { CreateTable(L"Quotas"); }
void CADOManager::CreateRatiosTable() { CreateTable(L"Ratios"); }
void CADOManager::CreateServerSettingsTable() { CreateTable(L"ServerSettings"); }
void CADOManager::CreateSettingsTable() { CreateTable(L"Settings"); }
void CADOManager::CreateUserLogsTable() { CreateTable(L"UserLogs"); }
void CADOManager::CreateGroupFoldersTable() { CreateTable(L"GroupFolders"); }
void CADOManager::CreateAccountMergeTable() { CreateTable(L"AccountFoldersMT"); }
void CADOManager::CreateGroupMergeTable() { CreateTable(L"GroupFoldersMT"); }
void CADOManager::CreateFilesTypesTable() { CreateTable(L"FileTypes"); }
void CADOManager::CreateScriptsTable() { CreateTable(L"Scripts"); }
void CADOManager::CreateAccountScriptsTable() { CreateTable(L"AccountScripts"); }
void CADOManager::CreateGroupScriptsTable() { CreateTable(L"GroupScripts"); }
void CADOManager::CreateServerDomainsTable() { CreateTable(L"ServerDomains"); }
void CADOManager::CreateServerStatsTable() { CreateTable(L"ServerLogs"); }
void CADOManager::CreateTransferStatsTable() { CreateTable(L"TransferLogs"); }
void CADOManager::CreateOSUserTable() { CreateTable(L"OSUsers"); }
void CADOManager::CreateServerDynamicBandwidthTable() { CreateTable(L"ServerDynamicBandwidth"); }
void CADOManager::CreateServerExclusionTable() { CreateTable(L"ServerIPExclusions"); }
void CADOManager::CreateServerInterfacesTable() { CreateTable(L"ServerInterfaces"); }
void CADOManager::CreateGroupAccountTable() { CreateTable(L"GroupAccount"); }
void CADOManager::CreateAccountIPRulesTable() { CreateTable(L"AccountIPRules"); }
void CADOManager::CreateGroupIPRulesTable() { CreateTable(L"GroupIPRules"); }
void CADOManager::CreateAutoOSLoginRulesTable() { CreateTable(L"AutoOSLoginRules"); }
void CADOManager::CreateFTPCommandsTable() { CreateTable(L"ServerFTPCommands"); }
void CADOManager::CreateServerLogSettingsTable() { CreateTable(L"ServerLogSettings"); }
void CADOManager::CreateServerFolderBandwidthTable() { CreateTable(L"ServerFolderBandwidth"); }
void CADOManager::CreateAccountLimitsTable() { CreateTable(L"AccountLimits"); }
void CADOManager::CreateGroupLimitsTable() { CreateTable(L"GroupLimits"); }
// Debug, Domains and ServerBanList are missing from the list in InstallTables, so it does not
// create these three.
void CADOManager::CreateRawDebugTable() { CreateTable(L"Debug"); }
void CADOManager::CreateDomainsTable() { CreateTable(L"Domains"); }
void CADOManager::CreateServerBanListTable() { CreateTable(L"ServerBanList"); }

void CADOManager::InstallTables() {
  // The creators in creation order; the names are those of the table definitions.
  using Creator = void (CADOManager::*)();
  // The name in a row is the one checked for existence, so it has to equal the name inside its
  // creator; otherwise the check would look at one table and the creator would make another.
  static constexpr struct {
    const wchar_t* table;
    Creator create;
  } kCreators[] = {
      {L"Accounts", &CADOManager::CreateAccountsTable},
      {L"BanList", &CADOManager::CreateBanListTable},
      {L"Folders", &CADOManager::CreateFoldersTable},
      {L"Groups", &CADOManager::CreateGroupsTable},
      {L"Quotas", &CADOManager::CreateQuotasTable},
      {L"Ratios", &CADOManager::CreateRatiosTable},
      {L"ServerSettings", &CADOManager::CreateServerSettingsTable},
      {L"Settings", &CADOManager::CreateSettingsTable},
      {L"UserLogs", &CADOManager::CreateUserLogsTable},
      {L"GroupFolders", &CADOManager::CreateGroupFoldersTable},
      {L"AccountFoldersMT", &CADOManager::CreateAccountMergeTable},
      {L"GroupFoldersMT", &CADOManager::CreateGroupMergeTable},
      {L"FileTypes", &CADOManager::CreateFilesTypesTable},
      {L"Scripts", &CADOManager::CreateScriptsTable},
      {L"AccountScripts", &CADOManager::CreateAccountScriptsTable},
      {L"GroupScripts", &CADOManager::CreateGroupScriptsTable},
      {L"ServerDomains", &CADOManager::CreateServerDomainsTable},
      {L"ServerLogs", &CADOManager::CreateServerStatsTable},
      {L"TransferLogs", &CADOManager::CreateTransferStatsTable},
      {L"OSUsers", &CADOManager::CreateOSUserTable},
      {L"ServerDynamicBandwidth", &CADOManager::CreateServerDynamicBandwidthTable},
      {L"ServerIPExclusions", &CADOManager::CreateServerExclusionTable},
      {L"ServerInterfaces", &CADOManager::CreateServerInterfacesTable},
      {L"GroupAccount", &CADOManager::CreateGroupAccountTable},
      {L"AccountIPRules", &CADOManager::CreateAccountIPRulesTable},
      {L"GroupIPRules", &CADOManager::CreateGroupIPRulesTable},
      {L"AutoOSLoginRules", &CADOManager::CreateAutoOSLoginRulesTable},
      {L"ServerFTPCommands", &CADOManager::CreateFTPCommandsTable},
      {L"ServerLogSettings", &CADOManager::CreateServerLogSettingsTable},
      {L"ServerFolderBandwidth", &CADOManager::CreateServerFolderBandwidthTable},
      {L"AccountLimits", &CADOManager::CreateAccountLimitsTable},
      {L"GroupLimits", &CADOManager::CreateGroupLimitsTable},
  };
  static_assert(std::size(kCreators) == 32);

  std::wstring step = L"65A6334D-EB3F";
  try {
    db::Connection connection = OpenSchemaConnection(m_strConnection, &step, L"03618AD4-EB73");
    step = L"D3DDE271-02BD";
    db::Catalog catalog;
    catalog.SetActiveConnection(connection);
    for (const auto& c : kCreators) {
      // The check reads the local catalog, but the creators append through m_pCatalog, so the
      // object's own connection has to work too. A creator handles its ComError itself and the
      // loop continues.
      if (!TableExists(catalog, c.table)) (this->*c.create)();
    }
    step = L"EB8A30AA-322D";
    connection.Close();
  } catch (const ComError& e) {
    ReportMaintenance(e, step, kEventWarning);
  }
}

void CADOManager::UpgradeDatabase() {
  // Declared first so that COM stays initialised on this thread through the calls at the end of
  // the method.
  CComInit comInit(CComInit::COINIT_MULTITHREADED);
  std::wstring tracer;
  try {
    InstallTables();
    tracer = L"ABD1D430-A90B";
    db::Connection connection = OpenSchemaConnection(m_strConnection, &tracer, L"92D82338-9105");
    tracer = L"D2F435B0-A53B";
    db::Catalog catalog;
    catalog.SetActiveConnection(connection);
    for (const auto& group : keelson::schema::AddedColumnList()) {
      // A table that is not found throws and ends the loop, so the groups after it get no columns
      // in this run.
      db::Table table = catalog.Tables().Item(group.table);
      const bool serverSettings = platform::text::EqualsNoCase(group.table, L"ServerSettings");
      for (const auto& c : group.columns) {
        if (FieldExists(table, c.name)) continue;
        const bool autoCreateFolders = serverSettings && std::wstring_view(c.name) == L"AUTO_CREATE_FOLDERS";
        const bool version = serverSettings && std::wstring_view(c.name) == L"VERSION";
        // The three flags record that a column was missing when the upgrade met it. They are set
        // before AddColumn runs, so they do not tell whether it succeeded.
        if (autoCreateFolders) m_bAutoCreateFoldersAdded = true;
        if (serverSettings && std::wstring_view(c.name) == L"USE_CASE_SENSITIVE_USERNAME") m_bCaseUserNameAdded = true;
        if (serverSettings && std::wstring_view(c.name) == L"USE_CASE_SENSITIVE_PASSWORD") m_bCasePasswordAdded = true;
        const bool sqlServer = c.kind == ColumnKind::Date && IsSQLProvider(&connection);
        std::uint32_t flags = SET_NULLABLE;
        // An integer column with default 5 becomes nullable with default 5; a boolean column with
        // 1 becomes not nullable with default true. Kinds outside these two conditions are
        // nullable and get no default.
        if (c.kind == ColumnKind::Integer || c.kind == ColumnKind::Double) flags |= SET_NUMDEFAULT;
        if (c.kind == ColumnKind::Boolean) flags |= SET_BOOLDEFAULT;
        AddColumn(catalog, table, c.name, static_cast<db::DataTypeEnum>(keelson::schema::AdoType(c.kind, sqlServer)),
                  keelson::schema::DefinedSize(c.kind), flags, c.kind != ColumnKind::Boolean,
                  (flags & SET_NUMDEFAULT) ? c.defaultValue : 0, std::wstring(),
                  c.kind == ColumnKind::Boolean && c.defaultValue != 0);
        if (version) {
          // A database from before the version column: its user log is emptied once.
          db::Recordset rs;
          rs.Open(L"SELECT * FROM USERLOGS", connection, db::adOpenKeyset, db::adLockOptimistic, db::adCmdText);
          while (!rs.IsEOF()) {
            // ADO keeps the deleted row current until the cursor moves, so MoveNext has to follow
            // the Delete.
            rs.Delete(db::adAffectCurrent);
            rs.MoveNext();
          }
          rs.Close();
        }
      }
    }
    tracer = L"FF5100FE-01EA";
    connection.Close();
  } catch (const ComError& e) {
    ReportMaintenance(e, tracer, kEventError);
  }
  // These run even if the block above ended with a ComError. UpdateAccountTypes comes after that
  // block because it uses tables and columns that may just have been added.
  UpdateAccountTypes();
  AlterDataTypes();
  UpdateServerDefaults();
}

void CADOManager::AlterDataTypes() {
  static constexpr struct {
    const wchar_t* table;
    const wchar_t* column;
  } kCounters[] = {
      {L"Userlogs", L"KB_DOWNLOADED"}, {L"Userlogs", L"KB_UPLOADED"},  {L"Accounts", L"KB_DOWNLOADED"},
      {L"Accounts", L"KB_UPLOADED"},   {L"OSUsers", L"KB_DOWNLOADED"}, {L"OSUsers", L"KB_UPLOADED"},
  };
  std::wstring statement;
  try {
    db::Connection connection = OpenSchemaConnection(m_strConnection);
    const bool sqlServer = IsSQLProvider(&connection);
    db::Catalog catalog;
    catalog.SetActiveConnection(connection);
    for (const auto& c : kCounters) {
      // Built before the lookups so that a failure there is reported with the column it concerns,
      // for example ALTER TABLE OSUsers ALTER COLUMN KB_UPLOADED float on SQL Server. If the text
      // is still empty in the handler, the failure came before the loop.
      statement = Format(L"ALTER TABLE %s ALTER COLUMN %s %s", c.table, c.column, sqlServer ? L"float" : L"Double");
      // A counter that is floating point already is left as it is.
      db::Table table = catalog.Tables().Item(c.table);
      // ADO shows both SQL Server's float and Jet's Double as adDouble, so a converted column is
      // skipped on the next run.
      if (table.Columns().Item(c.column).Type() == db::adDouble) continue;
      connection.Execute(statement, nullptr, db::adExecuteNoRecords);
    }
    connection.Close();
  } catch (const ComError& e) {
    ReportMaintenance(e,
                      statement.empty() ? std::wstring(L"CADOManager::AlterDataTypes")
                                        : Format(L"[%s] [%s]", L"CADOManager::AlterDataTypes", statement.c_str()),
                      kEventError);
  }
}

void CADOManager::PruneLogs(std::int32_t userLogDays, std::int32_t transferLogDays) {
  try {
    db::Connection connection = OpenSchemaConnection(m_strConnection);
    // The cut-off is today at 23:59:59 less the number of whole days.
    platform::com::DateParts parts;
    platform::com::DateToParts(platform::com::NowLocal(), parts);
    // With 5 days on the 20th, the cut-off is the 15th at 23:59:59: a login on the 15th at noon is
    // deleted and one on the 16th at 00:00 stays.
    parts.hour = 23;
    parts.minute = 59;
    parts.second = 59;
    platform::com::DATE endOfToday = 0;
    platform::com::PartsToDate(parts, endOfToday);
    const auto prune = [&](std::int32_t days, const wchar_t* sqlServerText, const wchar_t* jetText) {
      // Zero or a negative number switches pruning off for that log and leaves the other log's
      // setting alone.
      if (days <= 0) return;
      const bool sqlServer = IsSQLConnection(&connection);
      ParameterMap parameters;
      // A DATE counts in days, so subtracting a whole number keeps the time of day. The parameter
      // type follows the provider: adDBTimeStamp for SQL Server, adDate for Jet.
      parameters[0] =
          _tagTypeData{L"enddate", Variant::Date(endOfToday - days), sqlServer ? db::adDBTimeStamp : db::adDate, 0};
      ExecuteParameterizedQuery(&connection, sqlServer ? sqlServerText : jetText, parameters,
                                L"CADOManager::PruneLogs");
    };
    prune(userLogDays, L"delete from userlogs where login < ?",
          L"PARAMETERS [enddate] DateTime; delete from userlogs where login < [enddate]");
    prune(transferLogDays, L"delete from transferlogs where start_time < ?",
          L"PARAMETERS [enddate] DateTime; delete from transferlogs where start_time < [enddate]");
    connection.Close();
  } catch (const ComError& e) {
    ReportMaintenance(e, L"CADOManager::PruneLogs", kEventError);
  }
}

void CADOManager::ExecStoredProc(std::uint32_t id, ParameterMap& parameters) { RunStoredQuery(id, parameters); }

// The result tells whether rows were affected; UpdateAccountTypes relies on it before it asks for
// the ID of a copied row. An ID without text gives false and no report.
bool CADOManager::RunStoredQuery(std::uint32_t id, ParameterMap& parameters) {
  // Without a connection this is false and the Jet text is looked up; the missing connection is
  // then raised inside the try block, where the query text is at hand for the report.
  const bool sqlServer = m_pConnection && m_pConnection->GetDialect() == db::Dialect::SqlServer;
  const wchar_t* text = keelson::schema::StoredQueryText(id, sqlServer);
  if (text == nullptr || *text == L'\0') return false;
  try {
    if (!m_pConnection) throw db::Error(platform::com::E_POINTER, L"CADOManager::ExecStoredProc");
    db::Command command = MakeParameterizedCommand(*m_pConnection, text, parameters);
    // Starts at -1, so if Execute leaves the count unset, the call is taken as a success; zero is
    // the value that means no row was affected.
    long affected = -1;
    command.Execute(&affected, db::adCmdText);
    return affected != 0;
  } catch (const ComError& e) {
    ReportMaintenance(e, Format(L"[%s] [%s]", L"CADOManager::ExecStoredProc", text), kEventError);
    return false;
  }
}
