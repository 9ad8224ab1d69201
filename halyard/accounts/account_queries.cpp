/*
 * Runs parameterised reads and helps turn their columns into plain values: Query opens the rows,
 * Column picks a value from the current one, and TruncateToInt64 makes a floating count whole.
 */
#include "halyard/accounts/account_queries.h"

#include <cmath>
#include <limits>

namespace halyard::account_queries {

using platform::com::Variant;
using namespace platform::db;

Recordset Query(Connection& connection, const wchar_t* sql, std::initializer_list<Variant> parameters) {
  Command command;
  command.SetActiveConnection(connection);
  command.SetCommandText(sql);
  for (const Variant& v : parameters) {
    // Types not listed below, such as a date, are sent as adVariant.
    DataTypeEnum type = adVariant;
    switch (v.Type()) {
      case platform::com::VT_BSTR: type = adVarWChar; break;
      case platform::com::VT_BOOL: type = adBoolean; break;
      case platform::com::VT_I4: type = adInteger; break;
      case platform::com::VT_I8: type = adBigInt; break;
      default: break;
    }
    command.AppendParameter(Command::CreateParameter(L"", type, adParamInput, 0, v));
  }
  Recordset rs;
  rs.Open(command, adOpenForwardOnly, adLockReadOnly);
  return rs;
}

const Variant* Column(const Recordset& rs, const wchar_t* column) {
  FieldCollection fields = rs.Fields();
  // Asked first, so an absent column never reaches GetValue.
  if (!fields.Contains(column)) return nullptr;
  const Variant& v = rs.GetValue(column);
  return v.IsNullOrEmpty() ? nullptr : &v;
}

int64_t TruncateToInt64(double d) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // The literal is 2^63 as a double, one above the largest int64_t, hence ">=".
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace halyard::account_queries
