/*
 * Binds a list of values to SQL text as one command and runs it as an editable recordset, a
 * read-only recordset, or a plain statement with a row count. One builder serves all three, so a
 * value's parameter type is decided in one place. The closing helpers and the transaction scope's
 * destructor report COM errors and do not pass them on, so a failed cleanup does not replace the
 * error that led to it.
 */
#include "bowsprit/data/statements.h"

#include "bowsprit/data/format_com_error.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
using platform::com::Variant;

db::Command MakeCommand(const db::Connection& connection, const wchar_t* sql, std::initializer_list<Variant> values) {
  db::Command command;
  command.SetActiveConnection(connection);
  command.SetCommandText(sql);
  command.SetCommandType(db::adCmdText);
  for (const Variant& v : values) {
    db::DataTypeEnum type = db::adVarWChar;
    long size = 0;
    switch (v.Type()) {
      case platform::com::VT_BOOL:
        type = db::adBoolean;
        size = 1;
        break;
      case platform::com::VT_I2:
      case platform::com::VT_I4:
        type = db::adInteger;
        size = 4;
        break;
      case platform::com::VT_I8:
        type = db::adBigInt;
        size = 8;
        break;
      case platform::com::VT_R8:
        type = db::adDouble;
        size = 8;
        break;
      case platform::com::VT_DATE:
        type = db::adDate;
        size = 8;
        break;
      default: break;  // texts, and NULL, as Unicode text
    }
    command.AppendParameter(db::Command::CreateParameter(L"", type, db::adParamInput, size, v));
  }
  return command;
}

}  // namespace

db::Recordset OpenRowset(const db::Connection& connection, const wchar_t* sql, std::initializer_list<Variant> values) {
  db::Recordset rs;
  rs.Open(MakeCommand(connection, sql, values), db::adOpenKeyset, db::adLockOptimistic);
  return rs;
}

db::Recordset Query(const db::Connection& connection, const wchar_t* sql, std::initializer_list<Variant> values) {
  db::Recordset rs;
  rs.Open(MakeCommand(connection, sql, values), db::adOpenForwardOnly, db::adLockReadOnly);
  return rs;
}

long Run(const db::Connection& connection, const wchar_t* sql, std::initializer_list<Variant> values) {
  // The count stays at -1 if Execute does not set it, which keeps that apart from 0 rows changed.
  long affected = -1;
  db::Recordset rs = MakeCommand(connection, sql, values).Execute(&affected, db::adCmdText | db::adExecuteNoRecords);
  CloseQuietly(rs);
  return affected;
}

void CloseQuietly(db::Recordset& rs) {
  try {
    if (rs.IsOpen()) rs.Close();
  } catch (const platform::com::ComError& e) {
    ReportComError(e);
  }
}

void CloseRowset(db::Recordset& rs) {
  CloseQuietly(rs);
  // The slot is emptied even after a failed close, because CloseQuietly has already caught the COM
  // error.
  rs = db::Recordset();
}

CTransactionScope::CTransactionScope(db::Connection& connection) : m_connection(connection) {
  if (!m_connection.InTransaction()) {
    m_connection.BeginTrans();
    m_own = true;
  }
}

CTransactionScope::~CTransactionScope() {
  if (!m_own) return;
  try {
    m_connection.RollbackTrans();
  } catch (const platform::com::ComError& e) {
    ReportComError(e);
  }
}

void CTransactionScope::Commit() {
  if (!m_own) return;
  m_connection.CommitTrans();
  // Cleared only once CommitTrans has returned; if it throws, the destructor still tries to roll
  // back.
  m_own = false;
}

}  // namespace bowsprit
