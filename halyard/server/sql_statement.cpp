/*
 * Runs one statement at a time, optionally inside its own transaction, and turns numeric record
 * ids into text. A ComError from the database or the conversion is caught here, so callers learn
 * of it through the returned false or empty string.
 */
#include "halyard/server/sql_statement.h"

#include "halyard/common/diagnostics.h"
#include "platform/text/text.h"

namespace halyard {

namespace text = platform::text;

bool ExecuteSQL(platform::db::Connection* connection, const std::wstring& sql, long options, const std::wstring& site,
                bool useTransactions) {
  if (!connection) return false;
  bool open = false;
  try {
    if (useTransactions) {
      connection->BeginTrans();
      open = true;
    }
    connection->Execute(sql, nullptr, options);
    if (useTransactions) {
      connection->CommitTrans();
      // Cleared only once CommitTrans has returned, so a commit that throws still reaches the
      // rollback below.
      open = false;
    }
    return true;
  } catch (const platform::com::ComError& e) {
    RecordComException(e, site, true);
  }
  // Whatever failed, an open transaction (also one whose commit failed) is rolled back.
  if (open) {
    try {
      connection->RollbackTrans();
    } catch (const platform::com::ComError& e) {
      RecordComException(e, site, true);
    }
  }
  return false;
}

std::wstring FormatVariantID(const platform::com::Variant& id) {
  if (id.IsNullOrEmpty() || !id.IsNumeric()) return {};
  try {
    return text::Format(L"%d", id.ToInt32());
  } catch (const platform::com::ComError&) {
    return {};
  }
}

}  // namespace halyard
