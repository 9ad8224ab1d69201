/*
 * Loads, edits, saves and closes the rows that belong to an account or a group; an OwnerTables
 * value supplies the names that differ between the two. LoadOwner opens the connection, then the
 * single rows, then the lists, which need the owner ID set just before. Setters work on the open
 * settings row and the grid in memory until SaveOwner writes them in one transaction, while
 * creating or deleting a folder goes to the database at once. CloseOwnedRows ends the cycle and
 * must come before another load.
 */
#include "bowsprit/data/settings_owner.h"

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/database_core.h"
#include "bowsprit/data/format_com_error.h"
#include "bowsprit/data/record_support.h"
#include "bowsprit/data/statements.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace com = platform::com;
using com::ComError;
using com::Variant;

// Gives the column as a 32-bit integer, ready to bind as the ID of a query.
Variant IDColumn(const db::Recordset& rs, const wchar_t* column) { return Variant::I4(LongOf(rs.GetValue(column))); }

}  // namespace

// In order: the folder table and its owner column, the script link table and its owner column, and
// the kind of IP rules, which also tells an account from a group elsewhere in this class.
const CSettingsOwner::OwnerTables CSettingsOwner::kAccountTables = {L"FOLDERS", L"ACCOUNT_ID", L"ACCOUNTSCRIPTS",
                                                                    L"ACCOUNT_ID", CDatabaseIPRules::Kind::Account};
const CSettingsOwner::OwnerTables CSettingsOwner::kGroupTables = {L"GROUPFOLDERS", L"GROUP_ID", L"GROUPSCRIPTS",
                                                                  L"GROUP_ID", CDatabaseIPRules::Kind::Group};

CSettingsOwner::CSettingsOwner(const OwnerTables& tables)
    : m_tables(tables), m_folders(tables.rules == CDatabaseIPRules::Kind::Group) {}

CSettingsOwner::~CSettingsOwner() = default;

// False when the connection string is refused or no owner row matches the key; in the second case
// the connection stays held until CloseOwnedRows. A ComError from opening or reading is not caught
// here.
bool CSettingsOwner::LoadOwner(const std::wstring& connectionString, const wchar_t* sql, const Variant& key,
                               db::Recordset& owner, Variant& result) {
  if (!OpenConfiguredConnection(connectionString, m_connection)) return false;
  // Set as soon as the connection is open, so that CloseOwnedRows closes it even when a later step
  // of the load throws.
  m_hasConnection = true;
  owner = OpenRowset(m_connection, sql, {key});
  if (owner.IsEOF()) {
    CloseRowset(owner);
    return false;
  }
  OpenOwnedRows(owner);
  result = m_ownerID;
  LoadOwnedLists();
  return true;
}

bool CSettingsOwner::SaveOwner(db::Recordset& owner, const wchar_t* table, const wchar_t* goneText) {
  if (!m_hasConnection || !owner.IsOpen()) return false;
  try {
    // The existence check runs inside the transaction, together with the writes that depend on it.
    // Any ComError below skips both Commit and MarkSaved.
    CTransactionScope transaction(m_connection);
    // An owner deleted since the load is not written back in part (its settings, folders and
    // rules would be left without an owner).
    if (!RowExists(m_connection, table, m_ownerID)) throw Failed(goneText);
    SaveOwnedRows(owner);
    transaction.Commit();
    // Only after the commit: marks cleared earlier would be lost if the commit failed, and the
    // next save would leave those changes out.
    MarkSaved();
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

// Opens the rows that the owner row points to by ID: settings, home folder, ratio and quota. It
// also sets m_ownerID and m_homeFolderID, on which LoadOwnedLists, SaveOwner and GetRootFolder
// rely.
void CSettingsOwner::OpenOwnedRows(const db::Recordset& owner) {
  const db::Connection& c = m_connection;
  m_settings = OpenRowset(c, L"SELECT * FROM SETTINGS WHERE ID = ?", {IDColumn(owner, L"SETTINGS_ID")});
  m_grid.Read(m_settings.GetValue(L"LOGIN_RESTRICTIONS"));
  const Variant homeID = owner.GetValue(L"HOME_FOLDER_ID");
  const std::wstring home = std::wstring(L"SELECT * FROM ") + m_tables.folders + L" WHERE ID = ?";
  m_homeFolder = OpenRowset(c, home.c_str(), {Variant::I4(LongOf(homeID))});

  m_ratios = OpenRowset(c, L"SELECT * FROM RATIOS WHERE ID = ?", {IDColumn(owner, L"RATIO_ID")});
  // The record gets its own load by ID besides the open m_ratios row, and SaveOwnedRows later
  // writes both; the quota below is handled the same way.
  m_ratio = std::make_unique<CDatabaseRatio>();
  m_ratio->SetConnection(c);
  m_ratio->LoadDatabase(LongOf(m_ratios.GetValue(L"ID")));

  m_quotas = OpenRowset(c, L"SELECT * FROM QUOTAS WHERE ID = ?", {IDColumn(owner, L"QUOTA_ID")});
  m_quota = std::make_unique<CDatabaseQuota>();
  m_quota->SetConnection(c);
  m_quota->LoadDatabase(LongOf(m_quotas.GetValue(L"ID")));

  m_ownerID = owner.GetValue(L"ID");
  m_homeFolderID = homeID;
}

// Loads what an owner can have many of: IP rules, script links and folders. The script IDs are
// appended to m_scriptIDs, so that list must be empty beforehand, as CloseOwnedRows leaves it.
void CSettingsOwner::LoadOwnedLists() {
  const db::Connection& c = m_connection;
  const Variant ownerID = Variant::I4(LongOf(m_ownerID));
  m_ipRules = std::make_unique<CDatabaseIPRules>(m_tables.rules);
  m_ipRules->SetConnection(c);
  if (m_tables.rules == CDatabaseIPRules::Kind::Group) m_ipRules->LoadGroupIPRules(m_ownerID);
  else m_ipRules->LoadAccountRules(m_ownerID);

  const std::wstring links = m_tables.scripts;
  // Links to scripts of another START_TYPE are left out of both lists, so a save does not take
  // them for links the user removed.
  const std::wstring scriptsSql = L"SELECT SCRIPTS.GUID AS GUID FROM SCRIPTS, " + links + L" WHERE SCRIPTS.ID = " +
                                  links + L".SCRIPT_ID AND SCRIPTS.START_TYPE = 1 AND " + links + L"." +
                                  m_tables.scriptOwner + L" = ? ORDER BY " + links + L".ID";
  db::Recordset scripts = Query(c, scriptsSql.c_str(), {ownerID});
  for (; !scripts.IsEOF(); scripts.MoveNext()) m_scriptIDs.push_back(TextOf(scripts.GetValue(L"GUID")));
  // The copy is the baseline that SaveScriptLinks compares with, so edits must go to m_scriptIDs
  // alone.
  m_storedScriptIDs = m_scriptIDs;
  CloseQuietly(scripts);

  const std::wstring foldersSql =
      std::wstring(L"SELECT ID FROM ") + m_tables.folders + L" WHERE " + m_tables.folderOwner + L" = ?";
  db::Recordset folders = Query(c, foldersSql.c_str(), {ownerID});
  // The IDs are collected first so that this recordset is closed before m_folders.Load runs
  // statements of its own on the same connection.
  std::vector<std::int32_t> ids;
  for (; !folders.IsEOF(); folders.MoveNext()) ids.push_back(LongOf(folders.GetValue(L"ID")));
  CloseQuietly(folders);
  for (std::int32_t id : ids) m_folders.Load(m_connection, m_ownerID, id);
}

// Runs inside SaveOwner's transaction. The parts that report failure by returning false are turned
// into a thrown ComError here; otherwise SaveOwner would go on to commit a partial save.
void CSettingsOwner::SaveOwnedRows(db::Recordset& owner) {
  if (!m_folders.SaveAll()) throw Failed(L"A folder could not be saved.");
  // The grid is written only when a cell was set, and then only those cells: a group's grid
  // (which members share), a NULL one that the FTP service reads as allowed, or cells another
  // writer set are not overwritten by an old copy.
  PutLoginGrid(m_connection, m_grid, m_settings, L"SETTINGS", L"LOGIN_RESTRICTIONS");
  // Comes after PutLoginGrid, which only sets the grid column in m_settings; this Update writes
  // it. Rows that are not open are passed over.
  for (db::Recordset* rs : {&m_ratios, &m_quotas, &m_settings, &m_homeFolder, &owner})
    if (rs->IsOpen()) rs->Update();
  if (m_ratio && !m_ratio->UpdateDatabase()) throw Failed(L"The ratio could not be saved.");
  if (m_quota && !m_quota->UpdateDatabase()) throw Failed(L"The quota could not be saved.");
  const bool group = m_tables.rules == CDatabaseIPRules::Kind::Group;
  // The save call must match the kind of rules that LoadOwnedLists loaded.
  if (m_ipRules && !(group ? m_ipRules->SaveGroupIPRules() : m_ipRules->SaveAccountRules()))
    throw Failed(L"The IP rules could not be saved.");

  SaveScriptLinks(m_connection, m_tables.scripts, m_tables.scriptOwner, m_ownerID, m_storedScriptIDs, m_scriptIDs);
}

// Makes the saved state the new baseline. If a script was added and saved but m_storedScriptIDs
// kept the old list, the next save would insert its link a second time.
void CSettingsOwner::MarkSaved() {
  m_grid.Saved();
  m_folders.Saved();
  if (m_ipRules) m_ipRules->Saved();
  m_storedScriptIDs = m_scriptIDs;
}

// Closes the rows before the connection they were opened on, then drops the records, lists and
// IDs. It can be called without a connection, as after a refused load.
void CSettingsOwner::CloseOwnedRows(db::Recordset& owner) {
  CloseRowset(m_ratios);
  CloseRowset(m_quotas);
  CloseRowset(m_settings);
  CloseRowset(m_homeFolder);
  CloseRowset(owner);
  if (m_hasConnection) {
    // A failed Close is reported and not passed on, so that the clearing below still takes place.
    try {
      if (m_connection.IsOpen()) m_connection.Close();
    } catch (const ComError& e) {
      ReportComError(e);
    }
    m_connection = db::Connection();
    m_hasConnection = false;
  }
  m_folders.Clear();
  m_ratio.reset();
  m_quota.reset();
  m_ipRules.reset();
  m_scriptIDs.clear();
  m_storedScriptIDs.clear();
  m_ownerID = Variant();
  m_homeFolderID = Variant();
}

// These adapters fix the class and the row, leaving the two arguments that the column lists
// supply.
#define BOWSPRIT_SETTINGS_TEXT(column, stem) BOWSPRIT_DEFINE_TEXT_COLUMN(CSettingsOwner, m_settings, column, stem)
#define BOWSPRIT_SETTINGS_LONG(column, stem) BOWSPRIT_DEFINE_LONG_COLUMN(CSettingsOwner, m_settings, column, stem)
#define BOWSPRIT_SETTINGS_BOOL(column, stem) BOWSPRIT_DEFINE_BOOL_COLUMN(CSettingsOwner, m_settings, column, stem)
// Each line expands to the accessors of a whole list, all working on m_settings; the adapters are
// undefined afterwards because nothing else needs them.
BOWSPRIT_SETTINGS_TEXT_COLUMNS(BOWSPRIT_SETTINGS_TEXT)
BOWSPRIT_SETTINGS_LONG_COLUMNS(BOWSPRIT_SETTINGS_LONG)
BOWSPRIT_SETTINGS_BOOL_COLUMNS(BOWSPRIT_SETTINGS_BOOL)
#undef BOWSPRIT_SETTINGS_TEXT
#undef BOWSPRIT_SETTINGS_LONG
#undef BOWSPRIT_SETTINGS_BOOL

void CSettingsOwner::AllowLoginTime(std::int32_t day, std::int32_t hour) { m_grid.Allow(day, hour); }

void CSettingsOwner::DenyLoginTime(std::int32_t day, std::int32_t hour) { m_grid.Deny(day, hour); }

// Reads the grid in memory, so it shows cells set since the load even before they are saved.
std::int32_t CSettingsOwner::GetLoginTime(std::int32_t day, std::int32_t hour) const { return m_grid.Get(day, hour); }

// Looks up the home folder by the ID taken from the owner row at load; after CloseOwnedRows that
// ID is empty and the result is null.
CDatabaseFolder* CSettingsOwner::GetRootFolder() { return m_folders.Root(m_homeFolderID); }

CDatabaseFolder* CSettingsOwner::GetFolder(std::int32_t folderID) { return m_folders.Find(folderID); }

void CSettingsOwner::GetVirtualFolders(std::vector<std::int32_t>& out) { m_folders.VirtualFolders(out); }

void CSettingsOwner::GetSpecialFolders(std::vector<std::int32_t>& out, std::int32_t parentID) {
  m_folders.SpecialFolders(out, parentID);
}

// Without a connection a null pointer is passed and Insert returns null. Type 1 marks a virtual
// folder; the -1 only fills the root argument, since Insert makes such a folder its own root.
CDatabaseFolder* CSettingsOwner::CreateVirtualFolder(const std::wstring& alias, const std::wstring& name) {
  return m_folders.Insert(m_hasConnection ? &m_connection : nullptr, m_ownerID, alias, name, 1, -1);
}

// Type 2 is a special folder: it has the fixed alias "/" and keeps parentID as its root, by which
// GetSpecialFolders is asked for it.
CDatabaseFolder* CSettingsOwner::CreateSpecialFolder(std::int32_t parentID, const std::wstring& path) {
  return m_folders.Insert(m_hasConnection ? &m_connection : nullptr, m_ownerID, L"/", path, 2, parentID);
}

// The rows go at this call and outside SaveOwner's transaction, so a later failed save does not
// bring them back.
bool CSettingsOwner::DeleteFolder(std::int32_t folderID) { return m_folders.Delete(folderID); }

}  // namespace bowsprit
