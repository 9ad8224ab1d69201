/*
 * Holds one QUOTAS or RATIOS row open for editing and maps typed getters and setters directly onto
 * its columns. LoadDatabase opens the row, the accessors work on it through Row, and
 * UpdateDatabase writes the pending edits. The connection has to be set before a load. Each record
 * enters its registry when constructed and leaves it when destroyed.
 */
#include "bowsprit/data/database_quota.h"

#include <memory>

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

ComError NoRegistry() { return ComError(com::E_UNEXPECTED, L"Bowsprit", L"The record registry is not available."); }

// The destructors close the row inside the registry's lock, so that an object looking the record
// up finds it live or not at all.
template <class Registry>
void Leave(Registry& registry, const std::wstring& id, void (*close)(void*), void* self) {
  // Declared before the lock, so the pointer is released after it and the section outlives the
  // unlock.
  std::shared_ptr<CCriticalSection> section = registry.Section();
  // With no section to lock, the row is closed without unregistering.
  if (!section) {
    close(self);
    return;
  }
  CSectionLock lock(*section);
  registry.Unregister(id);
  close(self);
}

}  // namespace

CDatabaseRowRecord::CDatabaseRowRecord(const wchar_t* table) : m_table(table), m_internalID(MakeInternalID()) {}

bool CDatabaseRowRecord::LoadDatabase(std::int32_t id) {
  if (!m_hasConnection) return false;
  try {
    const std::wstring sql = std::wstring(L"SELECT * FROM ") + m_table + L" WHERE ID = ?";
    db::Recordset row = OpenRowset(m_connection, sql.c_str(), {Variant::I4(id)});
    if (row.IsEOF()) {
      CloseQuietly(row);
      return false;
    }
    // Assigned only once a row was found, so a failed or empty load leaves a row opened earlier in
    // place.
    m_row = row;
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

bool CDatabaseRowRecord::UpdateDatabase() {
  try {
    // A record with no open row has nothing to write and counts as saved.
    if (m_row.IsOpen()) m_row.Update();
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

void CDatabaseRowRecord::CloseRow() {
  CloseQuietly(m_row);
  m_row = db::Recordset();
}

CDatabaseQuota::CDatabaseQuota() : CDatabaseRowRecord(L"QUOTAS") {
  // When this throws, the destructor does not run, so only a registered record reaches Leave.
  if (!QuotaRegistry().Register(GetInternalID(), this)) throw NoRegistry();
}

CDatabaseQuota::~CDatabaseQuota() {
  // Called from the derived destructor because the base, which owns the row and the InternalID, is
  // still alive here.
  Leave(
      QuotaRegistry(), GetInternalID(), [](void* p) { static_cast<CDatabaseQuota*>(p)->CloseRow(); }, this);
}

CDatabaseRatio::CDatabaseRatio() : CDatabaseRowRecord(L"RATIOS") {
  if (!RatioRegistry().Register(GetInternalID(), this)) throw NoRegistry();
}

CDatabaseRatio::~CDatabaseRatio() {
  Leave(
      RatioRegistry(), GetInternalID(), [](void* p) { static_cast<CDatabaseRatio*>(p)->CloseRow(); }, this);
}

// The column lists in the header both declare the accessors and define them here, so a column is
// added in one place. MAX_QUOTA with the stem MaxQuota yields GetMaxQuota and SetMaxQuota. Row is
// null until a load succeeds, and the column helpers then receive that null.
#define BOWSPRIT_DEFINE_BOOL(cls, column, stem)                  \
  bool cls::Get##stem() { return GetBoolColumn(Row(), column); } \
  void cls::Set##stem(bool value) { SetBoolColumn(Row(), column, value); }
#define BOWSPRIT_DEFINE_LONG(cls, column, stem)                          \
  std::int32_t cls::Get##stem() { return GetLongColumn(Row(), column); } \
  void cls::Set##stem(std::int32_t value) { SetLongColumn(Row(), column, value); }
#define BOWSPRIT_QUOTA_BOOL(column, stem) BOWSPRIT_DEFINE_BOOL(CDatabaseQuota, column, stem)
#define BOWSPRIT_QUOTA_LONG(column, stem) BOWSPRIT_DEFINE_LONG(CDatabaseQuota, column, stem)
#define BOWSPRIT_RATIO_BOOL(column, stem) BOWSPRIT_DEFINE_BOOL(CDatabaseRatio, column, stem)
#define BOWSPRIT_RATIO_LONG(column, stem) BOWSPRIT_DEFINE_LONG(CDatabaseRatio, column, stem)
BOWSPRIT_QUOTA_BOOL_COLUMNS(BOWSPRIT_QUOTA_BOOL)
BOWSPRIT_QUOTA_LONG_COLUMNS(BOWSPRIT_QUOTA_LONG)
BOWSPRIT_RATIO_BOOL_COLUMNS(BOWSPRIT_RATIO_BOOL)
BOWSPRIT_RATIO_LONG_COLUMNS(BOWSPRIT_RATIO_LONG)

}  // namespace bowsprit
