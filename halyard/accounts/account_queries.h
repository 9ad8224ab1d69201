#pragma once
// The statements of the account loaders: every value travels as a bound "?" parameter, which
// both SQL dialects accept, so no statement text depends on outside input.
#include <cstdint>
#include <initializer_list>

#include "platform/com/variant.h"
#include "platform/db/db.h"

namespace halyard::account_queries {

// Opens the rows of a parameterised statement (read-only, forward).
platform::db::Recordset Query(platform::db::Connection& connection, const wchar_t* sql,
                              std::initializer_list<platform::com::Variant> parameters);

// The value of a column in the current row; null when the value is NULL or the row has no such
// column (a database from before the column was added).
const platform::com::Variant* Column(const platform::db::Recordset& rs, const wchar_t* column);

// A floating-point count truncated toward zero, clamped to the 64-bit range (NaN gives 0).
int64_t TruncateToInt64(double d);

}  // namespace halyard::account_queries
