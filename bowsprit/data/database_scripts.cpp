/*
 * Reads the SCRIPTS rows into a map keyed by GUID, serves lookups and edits from that map, and
 * writes the start type and enabled flag back when asked. The setters touch memory only, so an
 * edit reaches the database with the next SaveChanges. The object opens its own connection in
 * LoadDatabase, keeps it for the save and closes it when destroyed.
 */
#include "bowsprit/data/database_scripts.h"

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/database_core.h"
#include "bowsprit/data/format_com_error.h"
#include "bowsprit/data/statements.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace com = platform::com;
using com::ComError;
using com::Variant;

// A NULL converts to nothing: the load stops there.
const Variant& NotNull(const Variant& v) {
  if (v.IsNull()) throw ComError(com::DISP_E_TYPEMISMATCH, L"Bowsprit", L"A script row holds a NULL value.");
  return v;
}

}  // namespace

CDatabaseScripts::~CDatabaseScripts() {
  if (!m_hasConnection) return;
  try {
    // The check and the close both sit inside the try, since an exception leaving a destructor
    // would end the process.
    if (m_connection.IsOpen()) m_connection.Close();
  } catch (const ComError& e) {
    ReportComError(e);
  }
}

bool CDatabaseScripts::LoadDatabase() {
  try {
    m_connection = OpenDatabaseConnection(GetConnectionString());
    // Set only after the open succeeded, so the destructor never closes a connection that was not
    // made.
    m_hasConnection = true;
    db::Recordset rs = m_connection.Execute(L"SELECT * FROM SCRIPTS", nullptr, db::adCmdText);
    for (; !rs.IsEOF(); rs.MoveNext()) {
      ScriptEntry entry;
      entry.ID = LongOf(NotNull(rs.GetValue(L"ID")));
      entry.TYPE = LongOf(NotNull(rs.GetValue(L"TYPE")));
      entry.START_TYPE = LongOf(NotNull(rs.GetValue(L"START_TYPE")));
      entry.GUID = TextOf(NotNull(rs.GetValue(L"GUID")));
      entry.NAME = TextOf(NotNull(rs.GetValue(L"NAME")));
      entry.FILENAME = TextOf(NotNull(rs.GetValue(L"FILENAME")));
      entry.ENABLE = BoolOf(NotNull(rs.GetValue(L"ENABLE")));
      // Stored once all seven columns have converted, so a row that fails adds nothing. The map is
      // not cleared first: a repeated load replaces entries with the same GUID and keeps the
      // others.
      m_scripts[entry.GUID] = entry;
    }
    CloseQuietly(rs);
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

void CDatabaseScripts::SaveChanges() {
  for (const auto& [guid, entry] : m_scripts) {
    // The try is inside the loop, so a script that fails is reported and the remaining ones are
    // still written.
    try {
      if (!m_hasConnection) throw ComError(com::E_POINTER);
      const Variant id = Variant::I4(entry.ID);
      // Every entry is written, changed or not, and is matched by row ID instead of the GUID that
      // keys the map.
      Run(m_connection, L"UPDATE SCRIPTS SET ENABLE = ?, START_TYPE = ? WHERE ID = ?",
          {Variant(entry.ENABLE), Variant::I4(entry.START_TYPE), id});
      // Links go at save time, not in SetStartType: a script set to 0 and back to 1 before the
      // save keeps them.
      if (entry.START_TYPE == 0) {
        Run(m_connection, L"DELETE FROM ACCOUNTSCRIPTS WHERE SCRIPT_ID = ?", {id});
        Run(m_connection, L"DELETE FROM GROUPSCRIPTS WHERE SCRIPT_ID = ?", {id});
      }
    } catch (const ComError& e) {
      ReportComError(e);
    }
  }
}

void CDatabaseScripts::GetScriptsIDList(std::vector<std::wstring>& out) const {
  // Appends in GUID order without clearing what the caller's vector already holds.
  for (const auto& [guid, entry] : m_scripts) out.push_back(guid);
}

std::wstring CDatabaseScripts::GetScriptName(const std::wstring& guid) const {
  auto it = m_scripts.find(guid);
  return it == m_scripts.end() ? std::wstring() : it->second.NAME;
}

std::wstring CDatabaseScripts::GetScriptFileName(const std::wstring& guid) const {
  auto it = m_scripts.find(guid);
  return it == m_scripts.end() ? std::wstring() : it->second.FILENAME;
}

std::int32_t CDatabaseScripts::GetScriptType(const std::wstring& guid) const {
  auto it = m_scripts.find(guid);
  return it == m_scripts.end() ? -1 : it->second.TYPE;
}

std::int32_t CDatabaseScripts::GetStartType(const std::wstring& guid) const {
  auto it = m_scripts.find(guid);
  // An unknown GUID gives -1 because 0 is a real start type, the automatic one.
  return it == m_scripts.end() ? -1 : it->second.START_TYPE;
}

void CDatabaseScripts::SetStartType(const std::wstring& guid, std::int32_t startType) {
  auto it = m_scripts.find(guid);
  // Without this return, the assignment below would add an entry with row ID 0 for an unknown
  // GUID.
  if (it == m_scripts.end()) return;
  ScriptEntry entry = it->second;
  entry.START_TYPE = startType;
  m_scripts[guid] = entry;
}

bool CDatabaseScripts::GetEnableStatus(const std::wstring& guid) const {
  auto it = m_scripts.find(guid);
  return it != m_scripts.end() && it->second.ENABLE;
}

void CDatabaseScripts::SetEnableStatus(const std::wstring& guid, bool enable) {
  auto it = m_scripts.find(guid);
  if (it == m_scripts.end()) return;
  ScriptEntry entry = it->second;
  entry.ENABLE = enable;
  m_scripts[guid] = entry;
}

}  // namespace bowsprit
