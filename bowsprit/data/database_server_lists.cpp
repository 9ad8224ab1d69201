/*
 * Loads one server's restriction, exclusion or interface rows into maps and writes back only the
 * differences. Each list keeps two copies: m_entries, which the accessors edit, and m_stored, the
 * state last known to be in the database. A save compares the two and runs the statements in a
 * transaction; Saved then makes the edited copy the new baseline. Set the connection first, then
 * load, edit and save, and call Saved after the commit when the caller owns the transaction.
 */
#include "bowsprit/data/database_server_lists.h"

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/database_core.h"
#include "bowsprit/data/format_com_error.h"
#include "bowsprit/data/internal_id_registry.h"
#include "bowsprit/data/statements.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace com = platform::com;
using com::ComError;
using com::Variant;

// Constructor and destructor both choose the registry here, so a list leaves the same one it
// entered.
CInternalIDRegistry<CDatabaseIPMasks>& RegistryOf(CDatabaseIPMasks::Kind kind) {
  return kind == CDatabaseIPMasks::Kind::Domains ? ServerRestrictionsRegistry() : ServerExclusionsRegistry();
}

std::wstring IdentifierOrUniversal(const std::wstring& id) { return id.empty() ? std::wstring(L"UNIVERSAL") : id; }

// A NULL converts to nothing: the row cannot be read.
const Variant& NotNull(const Variant& v, const wchar_t* column) {
  if (v.IsNull()) throw ComError(com::DISP_E_TYPEMISMATCH, L"Bowsprit", std::wstring(column) + L" is NULL.");
  return v;
}

}  // namespace

CDatabaseIPMasks::CDatabaseIPMasks(Kind kind) : m_kind(kind), m_internalID(MakeInternalID()) {
  if (!RegistryOf(m_kind).Register(m_internalID, this))
    throw ComError(com::E_UNEXPECTED, L"Bowsprit", L"The server list registry is not available.");
}

CDatabaseIPMasks::~CDatabaseIPMasks() { RegistryOf(m_kind).Unregister(m_internalID); }

// The public names differ only for the caller: the table and type column follow from the kind
// given at construction, not from the method called.
bool CDatabaseIPMasks::LoadDomains(const std::wstring& serverIdentifier) { return Load(serverIdentifier); }
bool CDatabaseIPMasks::LoadExclusions(const std::wstring& serverIdentifier) { return Load(serverIdentifier); }
bool CDatabaseIPMasks::SaveDomains() { return Save(); }
bool CDatabaseIPMasks::SaveExclusions() { return Save(); }

bool CDatabaseIPMasks::Load(const std::wstring& serverIdentifier) {
  if (!m_hasConnection) return false;
  // Kept for the save, which uses this one identifier for every statement, whichever load an entry
  // came from.
  m_serverIdentifier = IdentifierOrUniversal(serverIdentifier);
  try {
    // Only the fixed table name is joined into the text; the identifier is bound as a parameter.
    const std::wstring sql = std::wstring(L"SELECT * FROM ") + Table() + L" WHERE SERVER_IDENTIFIER = ?";
    db::Recordset rs = Query(m_connection, sql.c_str(), {Variant(m_serverIdentifier)});
    for (; !rs.IsEOF(); rs.MoveNext()) {
      IPMaskEntry entry;
      entry.ID = TextOf(NotNull(rs.GetValue(L"GUID"), L"GUID"));
      entry.HOST_IP_MASK = TextOf(NotNull(rs.GetValue(L"HOST_IP_MASK"), L"HOST_IP_MASK"));
      entry.type = LongOf(NotNull(rs.GetValue(TypeColumn()), TypeColumn()));
      // Both copies receive the row together, so a freshly loaded list shows no differences.
      m_entries[entry.ID] = entry;
      m_stored[entry.ID] = entry;
    }
    CloseQuietly(rs);
    m_loaded = true;
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    // Nothing resets this flag, so after one failed load the object refuses to save even if a
    // later load succeeds.
    m_loadFailed = true;
    return false;
  }
}

bool CDatabaseIPMasks::Save() {
  try {
    if (!m_hasConnection) throw ComError(com::E_POINTER);
    // This also covers a list that was never loaded, including one whose load returned early for
    // lack of a connection.
    if (!m_loaded || m_loadFailed)
      throw ComError(com::E_UNEXPECTED, L"Bowsprit", L"The list was not read in full; its rows are kept.");
    const std::wstring table = Table();
    const std::wstring where = L" WHERE GUID = ? AND SERVER_IDENTIFIER = ?";
    const std::wstring del = L"DELETE FROM " + table + where;
    const std::wstring ins = L"INSERT INTO " + table + L" (GUID, HOST_IP_MASK, " + TypeColumn() +
                             L", SERVER_IDENTIFIER) VALUES (?, ?, ?, ?)";
    // Updates a single column, so another writer's change to the row's other column survives. The
    // values are bound in the order of the question marks: new value, GUID, server identifier.
    auto set = [&](const std::wstring& column, const Variant& value, const std::wstring& guid) {
      Run(m_connection, (L"UPDATE " + table + L" SET " + column + L" = ?" + where).c_str(),
          {value, Variant(guid), Variant(m_serverIdentifier)});
    };
    // Run on its own, the save is committed when it returns.
    const bool alone = !m_connection.InTransaction();
    CTransactionScope transaction(m_connection);
    // With A and B stored and B (new type) and C in the list, A is deleted here, then B gets one
    // update of its type column and C is inserted. An entry added and removed between saves is in
    // neither map and writes nothing.
    for (const auto& [id, was] : m_stored)
      if (!m_entries.count(id)) Run(m_connection, del.c_str(), {Variant(id), Variant(m_serverIdentifier)});
    for (const auto& [id, entry] : m_entries) {
      auto was = m_stored.find(id);
      if (was == m_stored.end()) {
        Run(m_connection, ins.c_str(),
            {Variant(entry.ID), Variant(entry.HOST_IP_MASK), Variant::I4(entry.type), Variant(m_serverIdentifier)});
        continue;
      }
      // Compared by value, so a mask changed and then changed back causes no update.
      if (entry.HOST_IP_MASK != was->second.HOST_IP_MASK) set(L"HOST_IP_MASK", Variant(entry.HOST_IP_MASK), id);
      if (entry.type != was->second.type) set(TypeColumn(), Variant::I4(entry.type), id);
    }
    transaction.Commit();
    // Inside a caller's transaction the baseline stays as it was, because a rollback there would
    // leave the differences still to be written. The caller must call Saved after its commit, or
    // the next save runs the same statements again.
    if (alone) Saved();
    return true;
  } catch (const ComError& e) {
    // m_stored is untouched on failure, so a later save works out the same differences again.
    ReportComError(e);
    return false;
  }
}

void CDatabaseIPMasks::GetIDList(std::vector<std::wstring>& out) const {
  for (const auto& [id, entry] : m_entries) out.push_back(id);
}

std::wstring CDatabaseIPMasks::GetHostIPMask(const std::wstring& id) const {
  auto it = m_entries.find(id);
  return it == m_entries.end() ? std::wstring() : it->second.HOST_IP_MASK;
}

void CDatabaseIPMasks::SetHostIPMask(const std::wstring& id, const std::wstring& mask) {
  auto it = m_entries.find(id);
  if (it != m_entries.end()) it->second.HOST_IP_MASK = mask;
}

std::int32_t CDatabaseIPMasks::GetType(const std::wstring& id) const {
  auto it = m_entries.find(id);
  // -1 marks an unknown ID, while 0 is the default type of an entry.
  return it == m_entries.end() ? -1 : it->second.type;
}

void CDatabaseIPMasks::SetType(const std::wstring& id, std::int32_t type) {
  auto it = m_entries.find(id);
  if (it != m_entries.end()) it->second.type = type;
}

// Only the list changes here; the missing m_stored counterpart is what makes the next save insert
// the entry. The new ID becomes the row's GUID, and the mask is kept as given, without parsing.
std::wstring CDatabaseIPMasks::AddEntry(const std::wstring& mask, std::int32_t type) {
  std::wstring id = MakeInternalID();
  while (m_entries.count(id) != 0) id = MakeInternalID();
  m_entries[id] = IPMaskEntry{id, mask, type};
  return id;
}

// The copy in m_stored stays, and from it the save learns which row to delete. False means the ID
// was not listed.
bool CDatabaseIPMasks::RemoveEntry(const std::wstring& id) { return m_entries.erase(id) != 0; }

CDatabaseInterfaces::CDatabaseInterfaces() : m_internalID(MakeInternalID()) {
  if (!ServerInterfacesRegistry().Register(m_internalID, this))
    throw ComError(com::E_UNEXPECTED, L"Bowsprit", L"The server list registry is not available.");
}

CDatabaseInterfaces::~CDatabaseInterfaces() { ServerInterfacesRegistry().Unregister(m_internalID); }

bool CDatabaseInterfaces::LoadDatabase(const std::wstring& serverIdentifier) {
  if (!m_hasConnection) return false;
  m_serverIdentifier = IdentifierOrUniversal(serverIdentifier);
  try {
    // The order decides which duplicate wins: if rows 3 and 9 name the same interface, row 9
    // replaces row 3 in the map, and a save then updates only row 9's GUID.
    db::Recordset rs = Query(m_connection, L"SELECT * FROM SERVERINTERFACES WHERE SERVER_IDENTIFIER = ? ORDER BY ID",
                             {Variant(m_serverIdentifier)});
    for (; !rs.IsEOF(); rs.MoveNext()) {
      InterfaceEntry entry;
      entry.GUID = TextOf(NotNull(rs.GetValue(L"GUID"), L"GUID"));
      entry.INTERFACE = TextOf(NotNull(rs.GetValue(L"INTERFACE"), L"INTERFACE"));
      // Unlike the two columns above, ENABLE goes to the conversion without the NULL check.
      entry.ENABLE = BoolOf(rs.GetValue(L"ENABLE"));
      m_entries[entry.INTERFACE] = entry;
      m_stored[entry.INTERFACE] = entry;
    }
    CloseQuietly(rs);
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

// Needs no finished load, unlike the mask lists: it only updates rows it has read, so unread ones
// cannot be lost.
bool CDatabaseInterfaces::SaveChanges() {
  try {
    if (!m_hasConnection) throw ComError(com::E_POINTER);
    // Read before the scope starts, since afterwards an open transaction would no longer show
    // whether the caller had one.
    const bool alone = !m_connection.InTransaction();
    CTransactionScope transaction(m_connection);
    for (const auto& [name, entry] : m_entries) {
      auto was = m_stored.find(name);
      // An interface switched off and on again equals its stored state and is skipped.
      if (was != m_stored.end() && was->second.ENABLE == entry.ENABLE && was->second.GUID == entry.GUID) continue;
      Run(m_connection, L"UPDATE SERVERINTERFACES SET ENABLE = ? WHERE GUID = ? AND SERVER_IDENTIFIER = ?",
          {Variant(entry.ENABLE), Variant(entry.GUID), Variant(m_serverIdentifier)});
    }
    transaction.Commit();
    if (alone) Saved();
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

void CDatabaseInterfaces::GetInterfaceList(std::vector<std::wstring>& out) const {
  for (const auto& [name, entry] : m_entries) out.push_back(name);
}

void CDatabaseInterfaces::SetInterfaceEnabled(const std::wstring& name, bool enabled) {
  auto it = m_entries.find(name);
  // Unknown names are ignored, so the list holds only interfaces that came from rows.
  if (it != m_entries.end()) it->second.ENABLE = enabled;
}

bool CDatabaseInterfaces::IsInterfaceEnabled(const std::wstring& name) const {
  auto it = m_entries.find(name);
  return it != m_entries.end() && it->second.ENABLE;
}

}  // namespace bowsprit
