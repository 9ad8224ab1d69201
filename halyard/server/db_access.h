#pragma once
// The service's database access helpers: one input parameter of a statement, the parameter map
// in placeholder order, and the execution of a parameterised statement on the calling thread's
// connection. Values always travel as bound parameters; statement texts are fixed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "halyard/server/db_connection_cache.h"
#include "keelson/schema/ado_manager.h"
#include "platform/com/variant.h"
#include "platform/db/db.h"

namespace halyard {

// Name (as the statement's parameter list names it), value, ADO data type, size (characters
// for text, 4 for integers, 0 for dates). The same record the schema manager binds.
using CCommandParameter = CADOManager::_tagTypeData;
// Parameters by position 0, 1, 2, ...: appended in ascending order, which must be the order of
// the "?" placeholders in the statement.
using CCommandParameterMap = CADOManager::ParameterMap;

// Builders of the common parameter kinds.
CCommandParameter TextParameter(const std::wstring& name, const std::wstring& value);
CCommandParameter IntParameter(const std::wstring& name, int32_t value);
CCommandParameter BoolParameter(const std::wstring& name, bool value);
CCommandParameter DateParameter(const std::wstring& name, platform::com::DATE value);

// Runs the statement with its parameters on the connection and answers the recordset it made
// (closed for a statement that yields no rows). Any database error is recorded under `caller`
// (server log) and answered as no recordset; nothing is thrown.
std::optional<platform::db::Recordset> ExecuteParameterizedCommand(platform::db::Connection* connection,
                                                                   const std::wstring& statement,
                                                                   const CCommandParameterMap& parameters,
                                                                   const std::wstring& caller);

// Opens an updatable recordset (keyset cursor, optimistic locking) on the statement with its
// parameters. Throws platform::db::Error: for loaders that handle their own errors.
platform::db::Recordset OpenParameterizedRecordset(platform::db::Connection& connection, const std::wstring& statement,
                                                   const CCommandParameterMap& parameters);

// The usable connection behind a reference from the connection cache: null when there is none
// or it is not open.
ConnectionRef UsableConnection(ConnectionRef connection);
// The calling thread's usable connection from the connection cache, or null. The caller keeps
// the reference for as long as it uses the connection.
ConnectionRef ThreadConnection();
// ExecuteParameterizedCommand on a connection from the cache.
inline std::optional<platform::db::Recordset> ExecuteParameterizedCommand(const ConnectionRef& connection,
                                                                          const std::wstring& statement,
                                                                          const CCommandParameterMap& parameters,
                                                                          const std::wstring& caller) {
  return ExecuteParameterizedCommand(connection.get(), statement, parameters, caller);
}

}  // namespace halyard
