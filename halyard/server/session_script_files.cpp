/*
 * Picks the script files meant for an account from the database and loads their texts from one
 * folder. The two Select functions look the account up on the thread's connection, run the script
 * queries and pass the rows through UsableRow, which reads each file through ReadScriptFile.
 * Auto-start scripts stand first in the result, followed by those tied to the account or its
 * group. A ComError is recorded here, and the caller gets the scripts gathered until then.
 */
#include "halyard/server/session_script_files.h"

#include <limits>
#include <map>
#include <optional>

#include "halyard/common/diagnostics.h"
#include "halyard/server/db_access.h"
#include "platform/fs/open_beneath.h"
#include "platform/text/encoding.h"
#include "platform/text/text.h"

namespace halyard {

namespace {

using platform::com::Variant;
using platform::db::Recordset;

// Rows with START_TYPE 0 are tied to no account. The queries for START_TYPE 1 below need a link
// row for the account or group. None of them sorts, so the order within a set is the database's.
constexpr const wchar_t* kAutoStartScripts = L"SELECT * FROM SCRIPTS WHERE TYPE = 0 AND START_TYPE = 0";
constexpr const wchar_t* kAccountByName = L"SELECT ID, SCRIPT_PROPERTIES FROM ACCOUNTS WHERE NAME = ?";
constexpr const wchar_t* kAccountByAccountID = L"SELECT ID, SCRIPT_PROPERTIES FROM ACCOUNTS WHERE ACCOUNT_ID = ?";
// EXISTS rather than a join: a script linked twice to the same account still comes back once.
constexpr const wchar_t* kAccountScripts =
    L"SELECT S.* FROM SCRIPTS AS S WHERE S.TYPE = 0 AND S.START_TYPE = 1 AND EXISTS "
    L"(SELECT 1 FROM ACCOUNTSCRIPTS WHERE ACCOUNTSCRIPTS.SCRIPT_ID = S.ID AND ACCOUNTSCRIPTS.ACCOUNT_ID = ?)";
constexpr const wchar_t* kGroupScripts =
    L"SELECT S.* FROM SCRIPTS AS S WHERE S.TYPE = 0 AND S.START_TYPE = 1 AND EXISTS "
    L"(SELECT 1 FROM GROUPSCRIPTS WHERE GROUPSCRIPTS.SCRIPT_ID = S.ID AND GROUPSCRIPTS.GROUP_ID = ?)";

std::optional<Recordset> Query(const ConnectionRef& connection, const wchar_t* statement, const Variant* value,
                               const wchar_t* site) {
  CCommandParameterMap parameters;
  // The value fills the statement's single placeholder. A string goes in as text and anything else
  // as a 4-byte integer, so the variant's type has to suit the column compared.
  if (value && value->Type() == platform::com::VT_BSTR) parameters[0] = TextParameter(L"name", value->RawString());
  else if (value) parameters[0] = CCommandParameter{L"id", *value, platform::db::adInteger, 4};
  std::optional<Recordset> rows = ExecuteParameterizedCommand(connection, statement, parameters, site);
  // A result that is not open is turned into no result, so callers need only one test before they
  // walk the rows.
  if (rows && !rows->IsOpen()) return std::nullopt;
  return rows;
}

// A row's script when the row is enabled, names a file, and the file has a text.
std::optional<CSessionScriptFile> UsableRow(const Recordset& row, const std::wstring& folder) {
  const Variant& enable = row.GetValue(L"ENABLE");
  if (enable.IsEmpty() || !enable.ToBool()) return std::nullopt;
  const Variant& fileName = row.GetValue(L"FILENAME");
  // Null is ruled out before the conversion to text; an empty name is refused after it.
  if (fileName.IsNull()) return std::nullopt;
  CSessionScriptFile script{fileName.ToString(), {}};
  if (script.fileName.empty()) return std::nullopt;
  // A refused name, a file that cannot be read and an empty file all give an empty text here, so
  // the row is dropped without a record in this function.
  script.text = ReadScriptFile(folder, script.fileName);
  if (script.text.empty()) return std::nullopt;
  return script;
}

// Every usable row of the record set, in its order; a database error ends the walk.
void TakeRows(std::optional<Recordset>& rows, const std::wstring& folder, const wchar_t* site,
              std::vector<CSessionScriptFile>& out) {
  if (!rows) return;
  try {
    for (; !rows->IsEOF(); rows->MoveNext())
      if (auto script = UsableRow(*rows, folder)) out.push_back(std::move(*script));
  } catch (const platform::com::ComError& e) {
    // Scripts added before the error stay in `out`.
    RecordComException(e, site, true);
  }
}

void TakeAutoStartScripts(const ConnectionRef& connection, const std::wstring& folder,
                          std::vector<CSessionScriptFile>& out) {
  std::optional<Recordset> rows = Query(connection, kAutoStartScripts, nullptr, L"CFTPProtocol::LoadAutoStartScripts");
  TakeRows(rows, folder, L"CFTPProtocol::LoadAutoStartScripts", out);
}

// The union of the account's and the group's scripts, one per file name (a group row replaces
// an account row of the same name), in file-name order.
void TakeMergedScripts(std::optional<Recordset>& account, std::optional<Recordset>& group, const std::wstring& folder,
                       std::vector<CSessionScriptFile>& out) {
  // The map supplies both the order and the single entry per name. The account's rows are read
  // first, so with a.js and b.js there and b.js in the group, the result is the account's a.js and
  // the group's b.js. A group row that is not usable assigns nothing and leaves the account's
  // script in place. Names that differ only in case are separate entries.
  std::map<std::wstring, std::wstring> byName;
  try {
    for (std::optional<Recordset>* rows : {&account, &group}) {
      if (!*rows) continue;
      for (; !(*rows)->IsEOF(); (*rows)->MoveNext())
        if (auto script = UsableRow(**rows, folder)) byName[script->fileName] = std::move(script->text);
    }
  } catch (const platform::com::ComError& e) {
    // What was gathered before the error is still handed over by the loop below.
    RecordComException(e, L"CFTPProtocol::LoadMergeScripts", true);
  }
  for (auto& [name, text] : byName) out.push_back({name, std::move(text)});
}

}  // namespace

// Two dots in a row are refused anywhere, so "a..b" fails as well as "..".
bool IsPlainScriptFileName(const std::wstring& fileName) {
  if (fileName.empty() || fileName.find(L"..") != std::wstring::npos) return false;
  // The length 3 is given so that the NUL belongs to the forbidden characters; without it the
  // string would end before the NUL.
  return fileName.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

std::wstring ReadScriptFile(const std::wstring& folder, const std::wstring& fileName) {
  if (!IsPlainScriptFileName(fileName)) return {};
  // Opened beneath the folder: a link there that leads out of it is never read.
  std::string bytes;
  // No size limit is set on the read, so a large file is taken into memory whole.
  if (!platform::fs::ReadFileBeneath(platform::text::ToUtf8(folder), platform::text::ToUtf8(fileName), bytes,
                                     std::numeric_limits<size_t>::max()))
    return {};
  // The text ends at its first NUL, as a zero-terminated buffer would.
  return platform::text::FromAnsi(std::string_view(bytes.c_str()));
}

// Finds the account's ID by its name, then the group linked to that ID. An unknown account, an
// account without a group and a database error all answer false. If several groups are linked, the
// first row counts. Use the outputs only after true.
bool IsGroupAccount(const std::wstring& accountName, Variant& groupID, std::wstring& groupName) {
  const wchar_t* const site = L"CFTPProtocol::IsGroupAccount";
  try {
    ConnectionRef connection = ThreadConnection();
    if (!connection) return false;
    const Variant name(accountName);
    std::optional<Recordset> account = Query(connection, L"SELECT ID FROM ACCOUNTS WHERE NAME = ?", &name, site);
    if (!account || account->IsEOF()) return false;
    // Held as a value of its own, because the record set is closed before the next query uses it.
    const Variant id = account->GetValue(L"ID");
    account->Close();
    std::optional<Recordset> group = Query(connection,
                                           L"SELECT GROUPACCOUNT.GROUP_ID, GROUPS.NAME FROM GROUPACCOUNT INNER JOIN "
                                           L"GROUPS ON GROUPACCOUNT.GROUP_ID = GROUPS.ID WHERE ACCOUNT_ID = ?",
                                           &id, site);
    if (!group || group->IsEOF()) return false;
    groupID = group->GetValue(L"GROUP_ID");
    groupName = group->GetValue(L"NAME").ToString();
    return true;
  } catch (const platform::com::ComError& e) {
    RecordComException(e, site, true);
    return false;
  }
}

std::vector<CSessionScriptFile> SelectSessionScripts(const std::wstring& accountName, const std::wstring& folder) {
  const wchar_t* const site = L"CFTPProtocol::LoadScripts";
  std::vector<CSessionScriptFile> scripts;
  try {
    ConnectionRef connection = ThreadConnection();
    if (!connection) return scripts;
    // Taken before the account is looked up, so a name without an account still gets the
    // auto-start scripts.
    TakeAutoStartScripts(connection, folder, scripts);
    const Variant name(accountName);
    std::optional<Recordset> account = Query(connection, kAccountByName, &name, site);
    if (!account || account->IsEOF()) return scripts;
    const Variant id = account->GetValue(L"ID");
    const Variant& properties = account->GetValue(L"SCRIPT_PROPERTIES");
    // A null or empty setting counts as 0, the group's scripts alone. It is converted before the
    // record set is closed, as `properties` is only a reference.
    const int32_t choice = properties.IsNullOrEmpty() ? 0 : properties.ToInt32();
    account->Close();
    Variant groupID;
    std::wstring groupName;
    std::optional<Recordset> own = Query(connection, kAccountScripts, &id, site);
    // Without a group the setting is not consulted: even with 0, the account's own scripts are
    // taken.
    if (!IsGroupAccount(accountName, groupID, groupName)) {
      TakeRows(own, folder, L"CFTPProtocol::LoadAccountScripts", scripts);
      return scripts;
    }
    std::optional<Recordset> group = Query(connection, kGroupScripts, &groupID, site);
    // 0 takes the group's scripts, 1 the account's own and 2 both merged. Any other number adds
    // nothing, which leaves the auto-start scripts alone.
    switch (choice) {
      case 0: TakeRows(group, folder, L"CFTPProtocol::LoadGroupScripts", scripts); break;
      case 1: TakeRows(own, folder, L"CFTPProtocol::LoadAccountScripts", scripts); break;
      case 2: TakeMergedScripts(own, group, folder, scripts); break;
      default: break;
    }
  } catch (const platform::com::ComError& e) {
    RecordComException(e, site, true);
  }
  return scripts;
}

// Goes by ACCOUNT_ID, not by name, and leaves group scripts and SCRIPT_PROPERTIES out of account.
// The account is looked up before the auto-start scripts are taken, so an unknown one gets an
// empty list, unlike in SelectSessionScripts.
std::vector<CSessionScriptFile> SelectAutoOSScripts(const Variant& accountID, const std::wstring& folder) {
  const wchar_t* const site = L"CFTPProtocol::LoadAutoOSScripts";
  std::vector<CSessionScriptFile> scripts;
  try {
    ConnectionRef connection = ThreadConnection();
    if (!connection) return scripts;
    std::optional<Recordset> account = Query(connection, kAccountByAccountID, &accountID, site);
    if (!account || account->IsEOF()) return scripts;
    // This ID, not the ACCOUNT_ID passed in, is what the link table of the account's scripts is
    // searched by.
    const Variant id = account->GetValue(L"ID");
    account->Close();
    TakeAutoStartScripts(connection, folder, scripts);
    std::optional<Recordset> own = Query(connection, kAccountScripts, &id, site);
    TakeRows(own, folder, L"CFTPProtocol::LoadAccountScripts", scripts);
  } catch (const platform::com::ComError& e) {
    RecordComException(e, site, true);
  }
  return scripts;
}

}  // namespace halyard
