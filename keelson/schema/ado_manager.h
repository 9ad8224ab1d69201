// The database schema manager: brings an empty or older database, Jet or SQL Server, to the
// current schema at every start of the service, migrates old data, fills the server defaults and
// the built-in FTP command table, and deletes old log rows on request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "keelson/schema/schema_tables.h"
#include "platform/com/variant.h"
#include "platform/db/db.h"

class CADOManager {
 public:
  // One statement parameter.
  struct _tagTypeData {
    std::wstring name;
    platform::com::Variant value;
    platform::db::DataTypeEnum type = platform::db::adEmpty;
    std::int32_t size = 0;
  };
  // Parameters by position: they are appended in ascending key order.
  using ParameterMap = std::map<std::int32_t, _tagTypeData>;

  // Column flags of AddColumn.
  enum ColumnFlags : std::uint32_t {
    SET_NULLABLE = 0x01,
    SET_AUTOINCREMENT = 0x02,
    SET_NUMDEFAULT = 0x04,
    SET_STRDEFAULT = 0x08,
    SET_BOOLDEFAULT = 0x10,
  };

  struct FTPCommand {
    const wchar_t* command;
    const wchar_t* info;
  };
  static const FTPCommand saFTPCommands[40];

  explicit CADOManager(std::wstring connectionString);
  // Copies share the connection and the catalog.
  CADOManager(const CADOManager& other);
  CADOManager& operator=(const CADOManager& other);
  virtual ~CADOManager();

  // The one schema entry point: tables, columns, migration, widening, defaults.
  void UpgradeDatabase();
  // Deletes user-log rows older than userLogDays and transfer-log rows older than
  // transferLogDays days (0 or less keeps that log).
  static void PruneLogs(std::int32_t userLogDays, std::int32_t transferLogDays);

  bool IsSQLProvider(const platform::db::Connection* connection);
  // Raises a COM error for a negative HRESULT.
  static void TESTHR(platform::com::HRESULT hr);
  static bool TableExists(platform::db::Catalog& catalog, const std::wstring& table);
  static bool FieldExists(platform::db::Table& table, const std::wstring& column);
  void AddColumn(platform::db::Catalog& catalog, platform::db::Table& table, const std::wstring& column,
                 platform::db::DataTypeEnum type, std::int32_t size, std::uint32_t flags, bool nullable,
                 std::int32_t numDefault, const std::wstring& strDefault, bool boolDefault);
  void CreateIndex(platform::db::Table& table, const std::wstring& index, const std::wstring& column,
                   platform::db::DataTypeEnum type, std::int32_t size, bool primary, bool unique);
  void DeleteColumn(platform::db::Table& table, const std::wstring& column);

  void CreateAccountsTable();
  void CreateBanListTable();
  void CreateFoldersTable();
  void CreateGroupsTable();
  void CreateQuotasTable();
  void CreateRatiosTable();
  void CreateServerSettingsTable();
  void CreateSettingsTable();
  void CreateUserLogsTable();
  void CreateGroupFoldersTable();
  void CreateAccountMergeTable();
  void CreateGroupMergeTable();
  void CreateFilesTypesTable();
  void CreateScriptsTable();
  void CreateAccountScriptsTable();
  void CreateGroupScriptsTable();
  void CreateServerDomainsTable();
  void CreateServerStatsTable();
  void CreateTransferStatsTable();
  void CreateOSUserTable();
  void CreateServerDynamicBandwidthTable();
  void CreateServerExclusionTable();
  void CreateServerInterfacesTable();
  void CreateGroupAccountTable();
  void CreateAccountIPRulesTable();
  void CreateGroupIPRulesTable();
  void CreateAutoOSLoginRulesTable();
  void CreateFTPCommandsTable();
  void CreateServerLogSettingsTable();
  void CreateServerFolderBandwidthTable();
  void CreateAccountLimitsTable();
  void CreateGroupLimitsTable();
  // Tables of earlier releases; no step of the upgrade creates them.
  void CreateRawDebugTable();
  void CreateDomainsTable();
  void CreateServerBanListTable();

 protected:
  void InstallTables();
  void AlterDataTypes();
  void UpdateServerDefaults();
  void UpdateAccountTypes();
  void ExecStoredProc(std::uint32_t id, ParameterMap& parameters);
  // ExecStoredProc that answers whether the statement ran and wrote at least one row.
  bool RunStoredQuery(std::uint32_t id, ParameterMap& parameters);

  // The table object of a definition with its columns and indexes, not yet in the catalog.
  platform::db::Table BuildTable(const keelson::schema::TableDef& def);
  void CreateTable(const wchar_t* name);

  std::optional<platform::db::Connection> m_pConnection;
  std::optional<platform::db::Catalog> m_pCatalog;
  bool m_bAutoCreateFoldersAdded = false;
  // Set when this run added USE_CASE_SENSITIVE_USERNAME / USE_CASE_SENSITIVE_PASSWORD to
  // ServerSettings: the addition fills existing rows with the column default, and the server
  // defaults treat those cells as unset so that the older single switch carries over.
  bool m_bCaseUserNameAdded = false;
  bool m_bCasePasswordAdded = false;

  static std::wstring m_strConnection;
};

// Opens a connection of a schema step from the class-wide connection string; a SQL Server
// connection is reopened with a client-side cursor. reopenTracer, when given, is set before the
// reopen.
platform::db::Connection OpenSchemaConnection(const std::wstring& connectionString, std::wstring* tracer = nullptr,
                                              const wchar_t* reopenTracer = nullptr);

// The provider rule on a connection; a null connection raises E_POINTER.
bool IsSQLConnection(const platform::db::Connection* connection);
bool IsSQLServerConnection(const platform::db::Connection* connection);

// A text command of the statement on the connection with one input parameter per map entry, in
// ascending key order.
platform::db::Command MakeParameterizedCommand(const platform::db::Connection& connection,
                                               const std::wstring& statement,
                                               const CADOManager::ParameterMap& parameters);

// Runs one parameterised statement; failures are reported under the caller name, never thrown.
// Answers whether the statement ran.
bool ExecuteParameterizedQuery(const platform::db::Connection* connection, const std::wstring& statement,
                               CADOManager::ParameterMap& parameters, const std::wstring& caller);
bool RunParameterizedCommand(const platform::db::Connection* connection, const std::wstring& statement,
                             CADOManager::ParameterMap& parameters, const std::wstring& caller);
// Runs one statement whose result is not needed; failures are reported under the caller tag.
void ExecuteStatement(const platform::db::Connection* connection, const std::wstring& statement, long options,
                      const std::wstring& caller);

class CHelper {
 public:
  // The identity of the last row the connection inserted, or an empty variant.
  static void GetInsertIdentityValue(platform::com::Variant* out, const platform::db::Connection* connection);
  static platform::com::Variant GetInsertIdentityValue(const platform::db::Connection* connection);
};
