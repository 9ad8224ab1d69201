/*
 * Opens the schema connections and runs statements on them. OpenSchemaConnection and the provider
 * test let a COM error reach their caller, while the execute and identity helpers report it and
 * answer with false, nothing or an empty value. Parameterised statements pass through
 * MakeParameterizedCommand, which binds values by position.
 */
#include "keelson/schema/ado_manager.h"
#include "keelson/schema/schema_report.h"
#include "platform/text/text.h"

using platform::com::ComError;
using platform::com::Variant;
namespace db = platform::db;

bool IsSQLConnection(const db::Connection* connection) {
  if (connection == nullptr) throw db::Error(platform::com::E_POINTER, L"IsSQLConnection");
  return db::IsSqlServerProvider(platform::text::ToUpper(connection->Provider()));
}

bool IsSQLServerConnection(const db::Connection* connection) { return IsSQLConnection(connection); }

db::Connection OpenSchemaConnection(const std::wstring& connectionString, std::wstring* tracer,
                                    const wchar_t* reopenTracer) {
  db::Connection connection;
  connection.Open(connectionString, L"", L"", 0);
  // The provider is asked of the opened connection, so SQL Server costs two opens while Jet keeps
  // the first connection.
  if (IsSQLConnection(&connection)) {
    if (tracer != nullptr && reopenTracer != nullptr) *tracer = reopenTracer;
    connection.Close();
    connection = db::Connection();
    // Set before Open, so that recordsets this connection later opens use the client-side cursor.
    connection.SetCursorLocation(db::adUseClient);
    connection.Open(connectionString, L"", L"", 0);
  }
  return connection;
}

db::Command MakeParameterizedCommand(const db::Connection& connection, const std::wstring& statement,
                                     const CADOManager::ParameterMap& parameters) {
  db::Command command;
  command.SetCommandText(statement);
  command.SetCommandType(db::adCmdText);
  // Position comes from key order, not the key itself: keys 1, 2 and 5 fill the first, second and
  // third placeholder.
  for (const auto& [key, p] : parameters) {
    command.AppendParameter(db::Command::CreateParameter(p.name, p.type, db::adParamInput, p.size, p.value));
  }
  command.SetActiveConnection(connection);
  return command;
}

bool ExecuteParameterizedQuery(const db::Connection* connection, const std::wstring& statement,
                               CADOManager::ParameterMap& parameters, const std::wstring& caller) {
  try {
    if (connection == nullptr) throw db::Error(platform::com::E_POINTER, L"ExecuteParameterizedQuery");
    db::Command command = MakeParameterizedCommand(*connection, statement, parameters);
    command.Execute(nullptr, db::adCmdText);
    return true;
  } catch (const ComError& e) {
    keelson::schema::ReportComFailure(e, caller);
    return false;
  }
}

bool RunParameterizedCommand(const db::Connection* connection, const std::wstring& statement,
                             CADOManager::ParameterMap& parameters, const std::wstring& caller) {
  return ExecuteParameterizedQuery(connection, statement, parameters, caller);
}

void ExecuteStatement(const db::Connection* connection, const std::wstring& statement, long options,
                      const std::wstring& caller) {
  // A null connection is skipped without a report here, unlike in ExecuteParameterizedQuery.
  if (connection == nullptr) return;
  try {
    db::Connection c = *connection;  // a handle: the copy is the same connection
    c.Execute(statement, nullptr, options);
  } catch (const ComError& e) {
    keelson::schema::ReportComFailure(e, caller);
  }
}

void CHelper::GetInsertIdentityValue(Variant* out, const db::Connection* connection) {
  if (out == nullptr) return;
  // Cleared first, so a null connection, an empty result or a failed query cannot leave an earlier
  // identity in place.
  out->Clear();
  if (connection == nullptr) return;
  try {
    db::Connection c = *connection;
    // @@IDENTITY belongs to the session and covers inserts into whichever table, so read it on the
    // inserting connection before another insert runs.
    db::Recordset rs = c.Execute(L"SELECT @@IDENTITY AS ID", nullptr, db::adCmdText);
    if (rs.IsOpen() && !rs.IsEOF()) {
      *out = rs.GetValue(L"ID");
      rs.Close();
    }
  } catch (const ComError& e) {
    keelson::schema::ReportComFailure(e, L"CHelper::GetInsertIdentityValue");
  }
}

Variant CHelper::GetInsertIdentityValue(const db::Connection* connection) {
  Variant v;
  GetInsertIdentityValue(&v, connection);
  return v;
}
