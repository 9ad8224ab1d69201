// Loading an account's folder tree from the folder tables. Every value is bound as a parameter;
// the table and column names are accepted only as one of the two fixed triplets.
#include <map>
#include <vector>

#include "halyard/common/diagnostics.h"
#include "halyard/vfs/folder_data.h"
#include "halyard/vfs/folder_internal.h"
#include "halyard/vfs/network_shares.h"
#include "platform/fs/file_info.h"
#include "platform/text/text.h"

namespace halyard {

using namespace vfs_detail;
namespace db = platform::db;
namespace text = platform::text;
namespace fs = platform::fs;
using platform::com::Variant;

namespace {

// Table and column names cannot be bound as parameters and go into the SQL text as they are, so
// callers that build statements run this first. The names must match as a set: FOLDERS with
// GROUP_ID is refused even though each name is known. A null merge means the caller uses no merge
// table, and only the first two names are compared. Case is ignored.
bool IsKnownTriplet(const std::wstring& table, const std::wstring& owner, const std::wstring* merge) {
  auto eq = [](const std::wstring& a, const wchar_t* b) { return text::EqualsNoCase(a, b); };
  if (eq(table, L"FOLDERS") && eq(owner, L"ACCOUNT_ID")) return !merge || eq(*merge, L"AccountFoldersMT");
  if (eq(table, L"GROUPFOLDERS") && eq(owner, L"GROUP_ID")) return !merge || eq(*merge, L"GroupFoldersMT");
  return false;
}

// Picks the database type from the variant's own type. Both 64-bit integer kinds bind as adBigInt
// and strings as adVarWChar; any other type is bound as adInteger.
db::DataTypeEnum TypeOf(const Variant& v) {
  switch (v.Type()) {
    case platform::com::VT_I8:
    case platform::com::VT_UI8: return db::adBigInt;
    case platform::com::VT_BSTR: return db::adVarWChar;
    default: return db::adInteger;
  }
}

// The values fill the question marks by position, so their order must follow the statement's text,
// not the argument order of the caller. Errors are not caught here; a ComError reaches the loader
// that started the query.
db::Recordset Query(db::Connection& c, const std::wstring& sql, const std::vector<Variant>& values) {
  db::Command cmd;
  cmd.SetActiveConnection(c);
  cmd.SetCommandText(sql);
  int i = 0;
  // Parameters are named p1, p2 and so on: {folderId, ownerId} gives p1 for the first question
  // mark and p2 for the second. Strings get a declared size of 255, the integer types 0.
  for (const Variant& v : values)
    cmd.AppendParameter(db::Command::CreateParameter(L"p" + std::to_wstring(++i), TypeOf(v), db::adParamInput,
                                                     v.Type() == platform::com::VT_BSTR ? 255 : 0, v));
  return cmd.Execute();
}

// The ID column of every row a statement returns.
std::vector<Variant> SelectIds(db::Connection& c, const std::wstring& sql, const std::vector<Variant>& values) {
  // The IDs are collected and the recordset is closed before returning, so callers can run further
  // queries for each ID without this one still being open.
  db::Recordset rs = Query(c, sql, values);
  std::vector<Variant> ids;
  while (!rs.IsEOF()) {
    ids.push_back(rs.GetValue(L"ID"));
    rs.MoveNext();
  }
  rs.Close();
  return ids;
}

// The special-folder rows below one folder row.
std::vector<Variant> SpecialFolderIds(db::Connection& c, const Variant& ownerId, const Variant& folderId,
                                      const std::wstring& folderTable, const std::wstring& ownerColumn) {
  // ROOT_ID comes first in the statement, so folderId is listed before ownerId, the reverse of the
  // parameters above. TYPE=2 picks the special folders; virtual ones are stored as TYPE=1.
  return SelectIds(c, L"SELECT * FROM " + folderTable + L" WHERE ROOT_ID = ? AND " + ownerColumn + L" = ? AND TYPE=2",
                   {folderId, ownerId});
}

// Loads the folder row with the ID into the record (its ID value into rowId when asked); false
// when the table holds no such row.
bool LoadFolderRow(CFolderData& record, db::Connection& c, const std::wstring& folderTable, const Variant& folderId,
                   Variant* rowId) {
  // Only the ID is matched here, not the owner column. When no row matches, the record and rowId
  // stay as they were, which callers use to stop before loading any children.
  db::Recordset rs = Query(c, L"SELECT * FROM " + folderTable + L" WHERE ID = ?", {folderId});
  if (rs.IsEOF()) {
    rs.Close();
    return false;
  }
  record.LoadDatabaseFolder(rs);
  // Read before Close, while the recordset still stands on the row.
  if (rowId) *rowId = rs.GetValue(L"ID");
  rs.Close();
  return true;
}

// The null test comes first so that ToBool is not called on a value without content; such a value
// counts as false.
bool Truthy(const Variant& v) { return !v.IsNullOrEmpty() && v.ToBool(); }

// A temporary record for one row: READ and LIST until the row says otherwise.
CFolderData RowRecord() {
  // Name and alias start empty and pass-down starts at 1. The special type is only a starting
  // value: LoadDatabaseFolder replaces it when the row has a TYPE.
  return CFolderData(L"", L"", FOLDER_TYPE_SPECIAL, FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST, 1);
}

}  // namespace

// Lays the current row over the record without moving or closing the recordset. A NULL name,
// alias, ID, PASS_DOWN_FLAGS or TYPE keeps the value already held, while the permission flags are
// set or cleared whatever was there. Columns are copied one by one, so an error partway leaves the
// earlier ones applied.
void CFolderData::LoadDatabaseFolder(const db::Recordset& row) {
  try {
    const Variant& name = row.GetValue(L"NAME");
    // A folder on a network share is reached where the share is mounted.
    if (!name.IsNullOrEmpty()) m_strName = MappedNetworkPath(name.ToString());
    const Variant& alias = row.GetValue(L"ALIAS");
    if (!alias.IsNullOrEmpty()) m_strAlias = alias.ToString();
    const Variant& id = row.GetValue(L"ID");
    if (!id.IsNullOrEmpty()) m_ID = id;
    // Ties each flag column to the permission word and bit it controls; the pointers refer to this
    // object's own members. Bits outside the table are not touched. For example, a NULL
    // FILE_PERMISSION_READ clears the read bit that RowRecord set.
    struct Bit {
      const wchar_t* column;
      uint32_t* word;
      uint32_t bit;
    } bits[] = {
        {L"FOLDER_PERMISSION_CREATE", &m_dwFolderPermissions, FOLDER_PERMISSION_CREATE},
        {L"FOLDER_PERMISSION_DENY", &m_dwFolderPermissions, FOLDER_PERMISSION_DENY},
        {L"FOLDER_PERMISSION_LIST", &m_dwFolderPermissions, FOLDER_PERMISSION_LIST},
        {L"FOLDER_PERMISSION_REMOVE", &m_dwFolderPermissions, FOLDER_PERMISSION_REMOVE},
        {L"FILE_PERMISSION_READ", &m_dwFilePermissions, FILE_PERMISSION_READ},
        {L"FILE_PERMISSION_DELETE", &m_dwFilePermissions, FILE_PERMISSION_DELETE},
        {L"FILE_PERMISSION_RENAME", &m_dwFilePermissions, FILE_PERMISSION_RENAME},
        {L"FILE_PERMISSION_WRITE", &m_dwFilePermissions, FILE_PERMISSION_WRITE},
        {L"FILE_PERMISSION_APPEND", &m_dwFilePermissions, FILE_PERMISSION_APPEND},
    };
    for (const Bit& b : bits) {
      // A NULL flag reads as false, as every other use of these columns does.
      if (Truthy(row.GetValue(b.column))) *b.word |= b.bit;
      else *b.word &= ~b.bit;
    }
    const Variant& pass = row.GetValue(L"PASS_DOWN_FLAGS");
    if (!pass.IsNullOrEmpty()) m_nPassDown = pass.ToBool() ? 1 : 0;
    const Variant& type = row.GetValue(L"TYPE");
    if (!type.IsNullOrEmpty()) m_nType = type.ToInt32();
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFolderData::LoadDatabaseFolder", true);
  }
}

// The row must match the ID, the owner and TYPE=2 together. If none does, or the names are not a
// known pair, the record keeps the values it came with.
void CFolderData::LoadDatabaseSpecialFolder(db::Connection& connection, const Variant& ownerId, const Variant& folderId,
                                            const std::wstring& folderTable, const std::wstring& ownerColumn) {
  if (!IsKnownTriplet(folderTable, ownerColumn, nullptr)) return;
  try {
    db::Recordset rs =
        Query(connection, L"SELECT * FROM " + folderTable + L" WHERE ID = ? AND " + ownerColumn + L" = ? AND TYPE=2",
              {folderId, ownerId});
    if (!rs.IsEOF()) LoadDatabaseFolder(rs);
    rs.Close();
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFolderData::LoadDatabaseSpecialFolder", true);
  }
}

void CFolderData::LoadSpecialFoldersOf(db::Connection& connection, const Variant& ownerId, const Variant& folderId,
                                       const std::wstring& folderTable, const std::wstring& ownerColumn) {
  // Each ID found is read again as a full row into a fresh record. The folder's own row must be
  // loaded before this runs, because AddSpecialFolder checks each directory against this folder's.
  for (const Variant& id : SpecialFolderIds(connection, ownerId, folderId, folderTable, ownerColumn)) {
    CFolderData rec = RowRecord();
    rec.LoadDatabaseSpecialFolder(connection, ownerId, id, folderTable, ownerColumn);
    AddSpecialFolder(rec);  // refused when its directory does not lie below this one
  }
}

void CFolderData::LoadMergeFoldersOf(db::Connection& connection, const Variant& folderId,
                                     const std::wstring& mergeTable) {
  // The merge table name is put into the statement without a check here, so callers must have
  // passed it through IsKnownTriplet. Rows with a NULL NAME are skipped, and the others go through
  // the same network path mapping as folder names.
  db::Recordset rs = Query(connection, L"SELECT * FROM " + mergeTable + L" WHERE FOLDER_ID = ?", {folderId});
  while (!rs.IsEOF()) {
    const Variant& name = rs.GetValue(L"NAME");
    if (!name.IsNullOrEmpty()) AddMergeFolder(MappedNetworkPath(name.ToString()), true);
    rs.MoveNext();
  }
  rs.Close();
}

void CFolderData::LoadVirtualFoldersOf(db::Connection& connection, const Variant& ownerId,
                                       const std::wstring& folderTable, const std::wstring& ownerColumn,
                                       const std::wstring& mergeTable) {
  // Selects the owner's virtual folders as a whole, with no ROOT_ID condition; their place in the
  // tree comes from the slashes in their aliases alone.
  const std::vector<Variant> ids =
      SelectIds(connection, L"SELECT * FROM " + folderTable + L" WHERE " + ownerColumn + L" = ? AND TYPE=1", {ownerId});
  // Children may come before their parents: those wait here, in ascending alias order.
  std::map<std::wstring, CFolderData> postponed;
  // An alias without a slash is a top-level folder and is added at once; one with a slash needs
  // its parent in the tree first. If "a/b" is read before "a", the insert fails, "a/b" is
  // postponed, and it finds its parent in the second pass.
  for (const Variant& id : ids) {
    CFolderData rec = RowRecord();
    rec.LoadDatabaseVirtualFolder(connection, ownerId, id, folderTable, ownerColumn, mergeTable);
    if (rec.m_strAlias.find(L'/') == std::wstring::npos) {
      AddVirtualFolder(rec);
    } else if (!InsertVirtualFolder(rec, 0)) {
      // Keyed by alias, so when two postponed rows share one, the later row replaces the earlier.
      postponed.insert_or_assign(rec.m_strAlias, rec);
    }
  }
  // One pass is enough because a prefix sorts before any longer alias: "a/b" is inserted before
  // "a/b/c", which can then find it.
  for (auto& [alias, rec] : postponed) InsertVirtualFolder(rec, 0);  // still no parent: dropped
}

void CFolderData::LoadDatabaseVirtualFolder(db::Connection& connection, const Variant& ownerId, const Variant& folderId,
                                            const std::wstring& folderTable, const std::wstring& ownerColumn,
                                            const std::wstring& mergeTable) {
  if (!IsKnownTriplet(folderTable, ownerColumn, &mergeTable)) return;
  try {
    Variant rowId;
    // A missing row ends the load here, so no special or merge folders are attached to a record
    // that has no directory of its own.
    if (!LoadFolderRow(*this, connection, folderTable, folderId, &rowId)) return;
    LoadSpecialFoldersOf(connection, ownerId, folderId, folderTable, ownerColumn);
    // The merge rows are looked up with the ID as the folder row returned it, not with the
    // argument.
    LoadMergeFoldersOf(connection, rowId, mergeTable);
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFolderData::LoadDatabaseVirtualFolder", true);
  }
}

void CFolderData::LoadDatabaseRootFolder(db::Connection& connection, const Variant& ownerId, const Variant& folderId,
                                         const std::wstring& folderTable, const std::wstring& ownerColumn,
                                         const std::wstring& mergeTable) {
  if (!IsKnownTriplet(folderTable, ownerColumn, &mergeTable)) return;
  try {
    // The root's own row comes first, since the special folders are tested against its directory.
    // The virtual folders come last, each bringing its own special and merge folders with it.
    if (!LoadFolderRow(*this, connection, folderTable, folderId, nullptr)) return;
    LoadSpecialFoldersOf(connection, ownerId, folderId, folderTable, ownerColumn);
    LoadMergeFoldersOf(connection, folderId, mergeTable);
    LoadVirtualFoldersOf(connection, ownerId, folderTable, ownerColumn, mergeTable);
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFolderData::LoadDatabaseRootFolder", true);
  }
  // Done once the whole tree is in place. The two early returns above leave without it, having
  // loaded nothing.
  SealMappedFolders();
}

// Adds a second root to this tree in one of two ways. Separate: the other root becomes a single
// virtual folder with its children below it. Otherwise its contents are spread over this root: its
// directory as a merge folder, its subdirectories and special folders as top-level virtual
// folders, and its merge and virtual folders directly.
void CFolderData::MergeRootFolder(db::Connection& connection, const Variant& ownerId, const Variant& folderId,
                                  const std::wstring& folderTable, const std::wstring& ownerColumn,
                                  const std::wstring& mergeTable) {
  if (!IsKnownTriplet(folderTable, ownerColumn, &mergeTable)) return;
  const bool groupTable = text::EqualsNoCase(folderTable, L"GROUPFOLDERS");
  try {
    db::Recordset root = Query(connection, L"SELECT * FROM " + folderTable + L" WHERE ID = ?", {folderId});
    if (root.IsEOF()) {
      root.Close();
      return;
    }
    // Stays true for the FOLDERS table, which therefore takes the separate branch, and for a group
    // whose row is not found.
    Variant separateValue(true);
    if (groupTable) {
      db::Recordset g = Query(connection, L"SELECT SEPARATE_SHARED_FOLDER FROM GROUPS WHERE ID = ?", {ownerId});
      if (!g.IsEOF()) separateValue = g.GetValue(L"SEPARATE_SHARED_FOLDER");
      g.Close();
    }
    // A NULL setting is treated as an error, not as a default. The throw lands in this function's
    // own catch, before anything has been added to the tree.
    if (separateValue.IsNullOrEmpty())
      throw platform::com::ComError(platform::com::DISP_E_TYPEMISMATCH, L"CFolderData::MergeRootFolder",
                                    L"SEPARATE_SHARED_FOLDER is not a boolean");
    const bool separate = separateValue.ToBool();
    CFolderData g = RowRecord();
    g.LoadDatabaseFolder(root);
    root.Close();

    if (separate) {
      std::wstring name = GetFolderSettings().defaultSharedFolderName;
      if (groupTable) {
        // This inner try keeps a failed name lookup apart from the outer handler, with the default
        // name still in place for the merge.
        try {
          db::Recordset n = Query(connection, L"SELECT SHARED_FOLDER_NAME FROM GROUPS WHERE ID = ?", {ownerId});
          if (!n.IsEOF() && !n.GetValue(L"SHARED_FOLDER_NAME").IsNullOrEmpty())
            name = n.GetValue(L"SHARED_FOLDER_NAME").ToString();
          n.Close();
        } catch (const platform::com::ComError& e) {
          RecordComException(e, L"CFolderData::MergeRootFolder", true);
        }
      }
      // Covers a stored name that is not NULL but is a zero-length string.
      if (name.empty()) name = GetFolderSettings().defaultSharedFolderName;
      // Replaces whatever alias the row held. The children are then loaded into g, not into this
      // folder, and g is attached only once it is complete.
      g.m_strAlias = name;
      g.LoadSpecialFoldersOf(connection, ownerId, folderId, folderTable, ownerColumn);
      g.LoadMergeFoldersOf(connection, folderId, mergeTable);
      g.LoadVirtualFoldersOf(connection, ownerId, folderTable, ownerColumn, mergeTable);
      AddVirtualFolder(g);
    } else {
      AddMergeFolder(g.m_strName, false);
      std::vector<fs::FindData> entries;
      // If the directory cannot be listed, no subfolders are added and the steps below still run.
      if (fs::ListDirectory(U8(g.m_strName), entries)) {
        for (const auto& e : entries) {
          if (!(e.attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
          const std::wstring n = W(e.name);
          // A subdirectory has no row of its own, so it takes the permissions and pass-down
          // setting of the root being merged. A directory "docs" appears under the alias "docs".
          CFolderData sub(CombinePath(g.m_strName, n), n, FOLDER_TYPE_VIRTUAL, g.m_dwFilePermissions,
                          g.m_dwFolderPermissions, g.m_nPassDown);
          AddVirtualFolder(sub);
        }
      }
      for (const Variant& id : SpecialFolderIds(connection, ownerId, folderId, folderTable, ownerColumn)) {
        CFolderData rec = RowRecord();
        rec.LoadDatabaseSpecialFolder(connection, ownerId, id, folderTable, ownerColumn);
        // Its last component without an extension names the top-level folder it becomes.
        std::wstring last = rec.m_strName;
        // Traced for "D:/data/report.v2": the part after the last slash is "report.v2", and
        // cutting at its last dot gives the alias "report". Only the last dot counts, so "a.b.c"
        // becomes "a.b".
        const size_t slash = last.rfind(L'/');
        if (slash != std::wstring::npos) last = last.substr(slash + 1);
        const size_t dot = last.rfind(L'.');
        if (dot != std::wstring::npos) last = last.substr(0, dot);
        rec.m_strAlias = last;
        // The row was selected as TYPE=2 and loaded as such, so the type has to be changed after
        // loading, before the record is added as a virtual folder.
        rec.m_nType = FOLDER_TYPE_VIRTUAL;
        AddVirtualFolder(rec);
      }
      // These load into this folder itself, so the other root's merge and virtual folders join the
      // ones already here.
      LoadMergeFoldersOf(connection, folderId, mergeTable);
      LoadVirtualFoldersOf(connection, ownerId, folderTable, ownerColumn, mergeTable);
    }
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFolderData::MergeRootFolder", true);
  }
  SealMappedFolders();
}

}  // namespace halyard
