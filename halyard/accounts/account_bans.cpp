/*
 * Keeps and looks up address bans in BANLIST. Adding a ban probes for the account's row with the
 * same address text, then inserts or updates. The two queries fetch candidate rows and match their
 * masks in code with MatchMask, stopping at the first match; the account query also removes a
 * temporary row that has run out. Run and Param carry the bound values for all but the global
 * query, which has none.
 */
#include "halyard/accounts/account_bans.h"
#include "halyard/accounts/ftp_user_data.h"
#include "halyard/common/diagnostics.h"

#include <cmath>

#include "halyard/accounts/address_match.h"

namespace halyard {

namespace {

using platform::com::Variant;
using platform::db::Command;
using platform::db::Connection;
using platform::db::Recordset;

// Parameters are appended in list order, which has to follow the "?" marks of the text: the INSERT
// begins with the account ID, the UPDATE with the ban type.
Recordset Run(Connection& connection, const wchar_t* text, std::initializer_list<platform::db::Parameter> params) {
  Command command;
  command.SetActiveConnection(connection);
  command.SetCommandText(text);
  for (const auto& p : params) command.AppendParameter(p);
  return command.Execute();
}

// Text gets its length in characters, so "10.0.0.*" has size 8; an integer gets 4 and a date 0.
// The size is taken before the value is moved away.
platform::db::Parameter Param(const wchar_t* name, platform::db::DataTypeEnum type, Variant value) {
  long size = 0;
  if (type == platform::db::adVarWChar) size = static_cast<long>(value.ToString().size());
  if (type == platform::db::adInteger) size = 4;
  return Command::CreateParameter(name, type, platform::db::adParamInput, size, std::move(value));
}

// An OLE date counts days, so 0.5 becomes 43200 seconds. Rounding each date to whole seconds
// before subtracting keeps tiny fractions from shifting the result by a second.
int64_t RoundSeconds(double oleDate) { return static_cast<int64_t>(std::llround(oleDate * 86400.0)); }

}  // namespace

void AddAccountBan(Connection& connection, const CBanRecord& record) {
  const Variant id = record.accountID;
  Recordset existing = Run(
      connection, L"SELECT ID FROM BANLIST WHERE BANNED_IP = ? AND ACCOUNT_ID = ?",
      {Param(L"bannedip", platform::db::adVarWChar, record.address), Param(L"accountid", platform::db::adInteger, id)});
  // A recordset that did not open counts as no row and leads to the INSERT.
  const bool found = existing.IsOpen() && !existing.IsEOF();
  if (existing.IsOpen()) existing.Close();
  const Variant date = Variant::Date(record.banDate.date);
  if (!found) {
    Run(connection, L"INSERT INTO BANLIST (ACCOUNT_ID, BANNED_IP, BAN_TYPE, BAN_DATE) VALUES (?, ?, ?, ?)",
        {Param(L"accountid", platform::db::adInteger, id), Param(L"bannedip", platform::db::adVarWChar, record.address),
         Param(L"bantype", platform::db::adInteger, Variant(record.banType)),
         Param(L"bandate", platform::db::adDate, date)});
  } else {
    Run(connection, L"UPDATE BANLIST SET BAN_TYPE = ?, BAN_DATE = ? WHERE BANNED_IP = ? AND ACCOUNT_ID = ?",
        {Param(L"bantype", platform::db::adInteger, Variant(record.banType)),
         Param(L"bandate", platform::db::adDate, date), Param(L"bannedip", platform::db::adVarWChar, record.address),
         Param(L"accountid", platform::db::adInteger, id)});
  }
}

bool QueryAccountBan(Connection& connection, CBanRecord& record, double now) {
  // Cleared first, so that an answer left in a reused record can't outlive the early returns.
  record.banned = false;
  Recordset rows = Run(connection, L"SELECT BAN_TYPE, BAN_DATE, BANNED_IP FROM BANLIST WHERE ACCOUNT_ID = ?",
                       {Param(L"accountid", platform::db::adInteger, record.accountID)});
  if (!rows.IsOpen()) return false;
  for (; !rows.IsEOF(); rows.MoveNext()) {
    const Variant& ip = rows.GetValue(L"BANNED_IP");
    if (ip.IsNullOrEmpty()) continue;
    const std::wstring mask = ip.ToString();
    if (!MatchMask(mask, record.address)) continue;
    const Variant& type = rows.GetValue(L"BAN_TYPE");
    const Variant& date = rows.GetValue(L"BAN_DATE");
    // A row lacking its type or date bans without limit, as does a type other than 1. The null
    // tests come before the conversion of the type.
    if (date.IsNullOrEmpty() || type.IsNullOrEmpty() || type.ToInt32() != 1) {
      record.banned = true;
      break;
    }
    const int64_t elapsed = RoundSeconds(now) - RoundSeconds(date.ToDate());
    // The limit itself still bans: with 300 seconds, an age of 300 holds and 301 has lapsed. A ban
    // dated after now gives a negative age and holds.
    if (elapsed > record.temporarySeconds) {
      rows.Close();
      Run(connection, L"DELETE FROM BANLIST WHERE ACCOUNT_ID = ? AND BANNED_IP = ?",
          {Param(L"accountid", platform::db::adInteger, record.accountID),
           Param(L"bannedip", platform::db::adVarWChar, mask)});
      return false;
    }
    record.banned = true;
    break;
  }
  if (rows.IsOpen()) rows.Close();
  return record.banned;
}

bool QueryGlobalPermanentBan(Connection& connection, const std::wstring& address, bool sqlServer) {
  const wchar_t* const jet =
      L"SELECT * FROM BANLIST AS B, ACCOUNTS AS A WHERE B.ACCOUNT_ID = A.ACCOUNT_ID AND A.SETTINGS_ID IN "
      L"(SELECT ID FROM SETTINGS AS S WHERE S.ID = A.SETTINGS_ID AND ENABLE_GLOBAL_PERM_BAN = TRUE) AND B.BAN_TYPE=0";
  const wchar_t* const tsql =
      L"SELECT * FROM BANLIST AS B, ACCOUNTS AS A WHERE B.ACCOUNT_ID = A.ACCOUNT_ID AND A.SETTINGS_ID IN "
      L"(SELECT ID FROM SETTINGS AS S WHERE S.ID = A.SETTINGS_ID AND ENABLE_GLOBAL_PERM_BAN = 1) AND B.BAN_TYPE=0";
  // The two texts differ only in the literal compared with the flag, TRUE or 1.
  Recordset rows = connection.Execute(sqlServer ? tsql : jet);
  bool banned = false;
  if (!rows.IsOpen()) return false;
  for (; !rows.IsEOF(); rows.MoveNext()) {
    const Variant& ip = rows.GetValue(L"BANNED_IP");
    if (!ip.IsNullOrEmpty() && MatchMask(ip.ToString(), address)) {
      banned = true;
      break;
    }
  }
  rows.Close();
  return banned;
}

}  // namespace halyard
