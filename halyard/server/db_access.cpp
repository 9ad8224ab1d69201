/*
 * Turns typed values into bound parameters and runs statements with them on the calling thread's
 * cached connection. The builders fill a map by position, and MakeParameterizedCommand binds it to
 * the statement. Execution then either records a database error and answers nothing, or, for
 * updatable recordsets, lets it reach the caller.
 */
#include "halyard/server/db_access.h"

#include "halyard/common/diagnostics.h"
#include "halyard/server/db_connection_cache.h"

namespace halyard {

namespace db = platform::db;
using platform::com::Variant;

// The size counts wchar_t units, not bytes: L"abc" gives 3.
CCommandParameter TextParameter(const std::wstring& name, const std::wstring& value) {
  return {name, Variant(value), db::adVarWChar, static_cast<int32_t>(value.size())};
}

CCommandParameter IntParameter(const std::wstring& name, int32_t value) {
  return {name, Variant::I4(value), db::adInteger, 4};
}

CCommandParameter BoolParameter(const std::wstring& name, bool value) {
  return {name, Variant(value), db::adBoolean, 1};
}

CCommandParameter DateParameter(const std::wstring& name, platform::com::DATE value) {
  return {name, Variant::Date(value), db::adDBTimeStamp, 0};
}

std::optional<db::Recordset> ExecuteParameterizedCommand(db::Connection* connection, const std::wstring& statement,
                                                         const CCommandParameterMap& parameters,
                                                         const std::wstring& caller) {
  try {
    // Thrown here so that a missing connection is recorded under the caller's name like a database
    // error.
    if (connection == nullptr) throw db::Error(platform::com::E_POINTER, L"ExecuteParameterizedCommand");
    db::Command command = MakeParameterizedCommand(*connection, statement, parameters);
    return command.Execute(nullptr, db::adCmdText);
  } catch (const platform::com::ComError& e) {
    RecordComException(e, caller, false);
    return std::nullopt;
  }
}

db::Recordset OpenParameterizedRecordset(db::Connection& connection, const std::wstring& statement,
                                         const CCommandParameterMap& parameters) {
  db::Recordset rs;
  rs.Open(MakeParameterizedCommand(connection, statement, parameters), db::adOpenKeyset, db::adLockOptimistic);
  return rs;
}

ConnectionRef UsableConnection(ConnectionRef connection) {
  return connection != nullptr && connection->IsOpen() ? connection : nullptr;
}

// A cached connection is probed on each call, so fetch it once and keep it for a run of
// statements. One left closed by a failed open comes back as null.
ConnectionRef ThreadConnection() {
  CDBConnectionCache::Ref cache = CDBConnectionCache::GetSingleton();
  return cache ? UsableConnection(cache->GetConnectionPtr()) : nullptr;
}

}  // namespace halyard
