/*
 * Keeps the IP rules of one account or group in memory and writes only the differences back. Load
 * fills two maps: m_rules, keyed by a generated text ID and changed by the editing methods, and
 * m_stored, keyed by row ID, which holds the rows as last read or saved. Save compares the two and
 * deletes, inserts and updates accordingly. Saved then makes the current rules the new baseline,
 * and must wait until the transaction has committed.
 */
#include "bowsprit/data/database_ip_rules.h"

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/database_core.h"
#include "bowsprit/data/format_com_error.h"
#include "bowsprit/data/internal_id_registry.h"
#include "bowsprit/data/record_support.h"
#include "bowsprit/data/statements.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace com = platform::com;
using com::ComError;
using com::Variant;

// Group and account rules live in separate registries, so registering and unregistering must both
// choose by the same kind.
CInternalIDRegistry<CDatabaseIPRules>& RegistryOf(CDatabaseIPRules::Kind kind) {
  return kind == CDatabaseIPRules::Kind::Group ? GroupIPRulesRegistry() : UserIPRulesRegistry();
}

}  // namespace

// If registration fails, the throw means the destructor never runs, which is right because there
// is nothing to unregister.
CDatabaseIPRules::CDatabaseIPRules(Kind kind) : m_kind(kind), m_internalID(MakeInternalID()) {
  if (!RegistryOf(m_kind).Register(m_internalID, this))
    throw ComError(com::E_UNEXPECTED, L"Bowsprit", L"The IP rule registry is not available.");
}

// Without this the registry would keep a pointer to a destroyed object.
CDatabaseIPRules::~CDatabaseIPRules() { RegistryOf(m_kind).Unregister(m_internalID); }

// The account and group names lead to the same code; which one is called makes no difference to
// the table used.
bool CDatabaseIPRules::LoadAccountRules(const Variant& accountID) { return Load(accountID); }
bool CDatabaseIPRules::LoadGroupIPRules(const Variant& groupID) { return Load(groupID); }
bool CDatabaseIPRules::SaveAccountRules() { return Save(); }
bool CDatabaseIPRules::SaveGroupIPRules() { return Save(); }

bool CDatabaseIPRules::Load(const Variant& ownerID) {
  if (!m_hasConnection) return false;
  m_ownerID = ownerID;
  try {
    const std::wstring sql = std::wstring(L"SELECT * FROM ") + Table() + L" WHERE " + OwnerColumn() + L" = ?";
    db::Recordset rs = Query(m_connection, sql.c_str(), {Variant::I4(ownerID.ToInt32())});
    for (; !rs.IsEOF(); rs.MoveNext()) {
      IPRuleEntry entry;
      const Variant& mask = rs.GetValue(L"HOST_IP_MASK");
      const Variant& type = rs.GetValue(L"RESTRICTION_TYPE");
      const Variant& enable = rs.GetValue(L"ENABLE");
      // A NULL converts to nothing: the row cannot be read.
      if (mask.IsNull() || type.IsNull() || enable.IsNull())
        throw ComError(com::DISP_E_TYPEMISMATCH, L"Bowsprit", L"An IP rule row holds a NULL value.");
      entry.HOST_IP_MASK = TextOf(mask);
      entry.RESTRICTION_TYPE = LongOf(type);
      entry.ENABLE = BoolOf(enable);
      entry.rowID = LongOf(rs.GetValue(L"ID"));
      // The text ID is made afresh on each load and is not stored in the table, so callers must
      // not keep it beyond this object.
      entry.ID = NewRuleID();
      m_rules[entry.ID] = entry;
      m_stored[entry.rowID] = entry;
    }
    CloseQuietly(rs);
    m_loaded = true;
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    // Rows read before the error may already be in m_rules; this flag makes Save refuse to write
    // from such a partial list.
    m_loadFailed = true;
    return false;
  }
}

// Example: rows 5 and 6 were loaded, then 5 was removed, the mask of 6 changed and one rule added.
// Save deletes row 5, updates only the mask of row 6 and inserts one row.
bool CDatabaseIPRules::Save() {
  if (!m_loaded || m_loadFailed) return false;
  try {
    if (!m_hasConnection) throw ComError(com::E_POINTER);
    const Variant owner = Variant::I4(m_ownerID.ToInt32());
    const std::wstring table = Table();
    // The owner is part of the condition, so a row ID that belongs to another owner matches
    // nothing.
    const std::wstring where = std::wstring(L" WHERE ID = ? AND ") + OwnerColumn() + L" = ?";
    const std::wstring del = L"DELETE FROM " + table + where;
    const std::wstring ins = L"INSERT INTO " + table + L" (" + OwnerColumn() +
                             L", HOST_IP_MASK, RESTRICTION_TYPE, ENABLE) VALUES (?, ?, ?, ?)";
    // Updates a single column, so that another writer's change to a different column of the row
    // survives.
    auto set = [&](const wchar_t* column, const Variant& value, std::int32_t rowID) {
      Run(m_connection, (L"UPDATE " + table + L" SET " + column + L" = ?" + where).c_str(),
          {value, Variant::I4(rowID), owner});
    };
    // Run on its own, the save is committed when it returns.
    const bool alone = !m_connection.InTransaction();
    // The row IDs still present in m_rules; a stored row missing from here was removed by the user
    // of this object.
    std::map<std::int32_t, const IPRuleEntry*> kept;
    for (const auto& [id, rule] : m_rules)
      if (rule.rowID != 0) kept[rule.rowID] = &rule;
    // Drops row IDs left by an earlier save whose transaction did not last.
    m_added.clear();
    CTransactionScope transaction(m_connection);
    for (const auto& [rowID, was] : m_stored)
      if (!kept.count(rowID)) Run(m_connection, del.c_str(), {Variant::I4(rowID), owner});
    for (const auto& [id, rule] : m_rules) {
      if (rule.rowID == 0) {
        Run(m_connection, ins.c_str(),
            {owner, Variant(rule.HOST_IP_MASK), Variant::I4(rule.RESTRICTION_TYPE), Variant(rule.ENABLE)});
        // Kept aside instead of being put into the rule: after a rollback the rule must still have
        // row ID 0, or the next save would take it for an existing row and not insert it.
        m_added[id] = NewRowID(m_connection).ToInt32();
        continue;
      }
      // The lookup cannot miss, because Load and Saved put every rule with a nonzero row ID into
      // m_stored as well.
      const IPRuleEntry& was = m_stored.at(rule.rowID);
      if (rule.HOST_IP_MASK != was.HOST_IP_MASK) set(L"HOST_IP_MASK", Variant(rule.HOST_IP_MASK), rule.rowID);
      if (rule.RESTRICTION_TYPE != was.RESTRICTION_TYPE)
        set(L"RESTRICTION_TYPE", Variant::I4(rule.RESTRICTION_TYPE), rule.rowID);
      if (rule.ENABLE != was.ENABLE) set(L"ENABLE", Variant(rule.ENABLE), rule.rowID);
    }
    transaction.Commit();
    // The flag was read before the scope began its own transaction. Inside an enclosing
    // transaction the caller has to call Saved after its commit.
    if (alone) Saved();
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

// Gives inserted rules their row IDs first, then rebuilds the baseline from them. A rule inserted
// as row 9 gets row ID 9 here, so the next save compares it with m_stored and writes nothing if it
// is unchanged.
void CDatabaseIPRules::Saved() {
  for (const auto& [id, rowID] : m_added) {
    auto it = m_rules.find(id);
    if (it != m_rules.end()) it->second.rowID = rowID;
  }
  m_added.clear();
  m_stored.clear();
  for (const auto& [id, rule] : m_rules)
    if (rule.rowID != 0) m_stored[rule.rowID] = rule;
}

std::wstring CDatabaseIPRules::NewRuleID() const {
  std::wstring id = MakeInternalID();
  while (m_rules.count(id)) id = MakeInternalID();
  return id;
}

// Appends to out without clearing it.
void CDatabaseIPRules::GetIPRulesList(std::vector<std::wstring>& out) const {
  for (const auto& [id, rule] : m_rules) out.push_back(id);
}

// An unknown ID gives false, the same answer as a disabled rule.
bool CDatabaseIPRules::GetEnableStatus(const std::wstring& ruleID) const {
  auto it = m_rules.find(ruleID);
  return it != m_rules.end() && it->second.ENABLE;
}

void CDatabaseIPRules::SetEnableStatus(const std::wstring& ruleID, bool enable) {
  auto it = m_rules.find(ruleID);
  // The find guards against unknown IDs, which are ignored; indexing the map would add an empty
  // rule that Save then inserts.
  if (it != m_rules.end()) it->second.ENABLE = enable;
}

// Touches memory only. A stored rule's row is deleted by the next Save; a rule not yet saved
// simply disappears.
bool CDatabaseIPRules::RemoveIPRule(const std::wstring& ruleID) { return m_rules.erase(ruleID) != 0; }

std::wstring CDatabaseIPRules::GetHostIPMask(const std::wstring& ruleID) const {
  auto it = m_rules.find(ruleID);
  return it == m_rules.end() ? std::wstring() : it->second.HOST_IP_MASK;
}

void CDatabaseIPRules::SetHostIPMask(const std::wstring& ruleID, const std::wstring& mask) {
  auto it = m_rules.find(ruleID);
  if (it != m_rules.end()) it->second.HOST_IP_MASK = mask;
}

std::int32_t CDatabaseIPRules::GetRuleType(const std::wstring& ruleID) const {
  auto it = m_rules.find(ruleID);
  // -1 marks an unknown ID, whereas GetHostIPMask answers one with empty text.
  return it == m_rules.end() ? -1 : it->second.RESTRICTION_TYPE;
}

void CDatabaseIPRules::SetRuleType(const std::wstring& ruleID, std::int32_t type) {
  auto it = m_rules.find(ruleID);
  if (it != m_rules.end()) it->second.RESTRICTION_TYPE = type;
}

// The row ID is left unset, which marks the rule for insertion at the next Save. Masks are not
// compared, so adding the same one twice makes two rules. The returned ID is the key for all the
// other rule methods.
std::wstring CDatabaseIPRules::AddIPRule(const std::wstring& mask, std::int32_t type, bool enable) {
  IPRuleEntry entry;
  entry.ID = NewRuleID();
  entry.HOST_IP_MASK = mask;
  entry.RESTRICTION_TYPE = type;
  entry.ENABLE = enable;
  m_rules[entry.ID] = entry;
  return entry.ID;
}

}  // namespace bowsprit
