#pragma once
// Statements and record ids of the service program's database work.
#include <string>

#include "platform/com/variant.h"
#include "platform/db/db.h"

namespace halyard {

// Executes one statement, wrapped in a transaction when `useTransactions` is set (the server's
// UseTransactions setting). A failure is recorded (event 109) and the transaction rolled back,
// also after a failed commit. Answers whether the statement was executed and committed.
bool ExecuteSQL(platform::db::Connection* connection, const std::wstring& sql, long options, const std::wstring& site,
                bool useTransactions);

// The decimal text of a numeric record id; empty for an empty, null or non-numeric variant.
std::wstring FormatVariantID(const platform::com::Variant& id);

}  // namespace halyard
