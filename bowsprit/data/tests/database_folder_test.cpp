/*
 * Checks how CDatabaseFolder keeps a folder's merge list and how DeleteDatabaseFolder removes a
 * folder together with the special folders directly below it. Folder and merge rows are written
 * with plain SQL, then a record is given a connection, loaded by ID, and changed or deleted. The
 * results are read back through separate connections, so what counts is what reached the tables
 * and not what the record holds in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "bowsprit/data/database_folder.h"
#include "bowsprit/data/tests/record_fixture.h"

namespace bowsprit {
namespace {

using platform::com::Variant;

class DatabaseFolderTest : public testing::RecordTest {
 protected:
  // One number serves as account ID and as group ID. The tests insert no account or group row for
  // it.
  static constexpr std::int32_t kOwner = 5;
  // A folder row of the owner: ROOT_ID -1 means its own ID.
  std::int32_t AddFolder(std::int32_t rootID, int type, const wchar_t* table = L"FOLDERS",
                         const wchar_t* owner = L"ACCOUNT_ID") {
    // The insert and the identity lookup share one connection, because the last identity belongs
    // to the connection that made the insert.
    platform::db::Connection c = Open();
    const std::wstring insert = std::wstring(L"INSERT INTO ") + table + L" (" + owner +
                                L", ROOT_ID, NAME, ALIAS, TYPE) VALUES (?, ?, 'p', '/', ?)";
    bowsprit::Run(c, insert.c_str(), {Variant::I4(kOwner), Variant::I4(rootID), Variant::I4(type)});
    const std::int32_t id = GetLastIdentity(&c).ToInt32();
    // The row's own ID is known only after the insert, so a folder that is its own root needs this
    // second statement.
    if (rootID == -1)
      bowsprit::Run(c, (std::wstring(L"UPDATE ") + table + L" SET ROOT_ID = ? WHERE ID = ?").c_str(),
                    {Variant::I4(id), Variant::I4(id)});
    c.Close();
    return id;
  }
  void AddMerge(std::int32_t folder, const wchar_t* name, const wchar_t* table = L"ACCOUNTFOLDERSMT") {
    // Both merge tables name the owner column ACCOUNT_ID, so only the table name changes for a
    // group.
    Exec((std::wstring(L"INSERT INTO ") + table + L" (ACCOUNT_ID, FOLDER_ID, NAME) VALUES (?, ?, ?)").c_str(),
         {Variant::I4(kOwner), Variant::I4(folder), Variant(name)});
  }
  std::unique_ptr<CDatabaseFolder> Load(std::int32_t id, bool group = false) {
    auto f = std::make_unique<CDatabaseFolder>(group, Variant::I4(kOwner));
    // The record needs its connection before LoadDatabase can read the row. A failed load is
    // reported but the record is still returned.
    f->SetConnection(Open());
    EXPECT_TRUE(f->LoadDatabase(id));
    return f;
  }
  std::vector<std::wstring> MergeRows(std::int32_t folder, const wchar_t* table = L"ACCOUNTFOLDERSMT") {
    platform::db::Connection c = Open();
    // Ordering by ID lets the rows be compared with the list in memory, position by position.
    platform::db::Recordset rs = Query(
        c,
        (std::wstring(L"SELECT NAME FROM ") + table + L" WHERE ACCOUNT_ID = ? AND FOLDER_ID = ? ORDER BY ID").c_str(),
        {Variant::I4(kOwner), Variant::I4(folder)});
    std::vector<std::wstring> names;
    for (; !rs.IsEOF(); rs.MoveNext()) names.push_back(rs.GetValue(0L).ToString());
    return names;
  }
};

TEST_F(DatabaseFolderTest, MergeListIsKeptInOrderAndSavedWhole) {
  // The same steps run on the account tables and then on the group tables.
  for (bool group : {false, true}) {
    SCOPED_TRACE(group);
    const wchar_t* table = group ? L"GROUPFOLDERS" : L"FOLDERS";
    const wchar_t* merge = group ? L"GROUPFOLDERSMT" : L"ACCOUNTFOLDERSMT";
    const std::int32_t id = AddFolder(-1, 1, table, group ? L"GROUP_ID" : L"ACCOUNT_ID");
    AddMerge(id, L"/srv/a", merge);
    AddMerge(id, L"/srv/b", merge);
    auto folder = Load(id, group);
    EXPECT_FALSE(folder->AddMergeFolder(L"/SRV/A"));  // compared without regard to case
    EXPECT_TRUE(folder->AddMergeFolder(L"/srv/it's"));
    EXPECT_TRUE(folder->DeleteMergeFolder(L"/SRV/B"));
    // The entry went with the previous call, so a second deletion finds nothing, whatever the case
    // of its letters.
    EXPECT_FALSE(folder->DeleteMergeFolder(L"/srv/b"));
    EXPECT_TRUE(folder->AddMergeFolder(L"/srv/c"));
    std::vector<std::wstring> list;
    folder->CopyMergeFolders(list);
    // From a, b: "it's" is added at the end, b is removed, c is added at the end. That leaves a,
    // it's, c.
    const std::vector<std::wstring> expected{L"/srv/a", L"/srv/it's", L"/srv/c"};
    EXPECT_EQ(list, expected);
    EXPECT_EQ(MergeRows(id, merge).size(), 2u);  // memory only until the save
    EXPECT_TRUE(folder->UpdateDatabase());
    // The second save must not add the list again; the table still has to hold three rows.
    EXPECT_TRUE(folder->UpdateDatabase());
    EXPECT_EQ(MergeRows(id, merge), expected);
    EXPECT_EQ(Load(id, group)->GetType(), 1);
  }
}

TEST_F(DatabaseFolderTest, DeletionTakesTheFolderItsSpecialFoldersAndAllTheirMergeRows) {
  // The chain is virt, special below it and deeper below special, while other stands apart as its
  // own root.
  const std::int32_t virt = AddFolder(-1, 1);
  const std::int32_t special = AddFolder(virt, 2);
  const std::int32_t deeper = AddFolder(special, 2);
  const std::int32_t other = AddFolder(-1, 1);
  for (std::int32_t id : {virt, special, deeper, other}) AddMerge(id, L"/m");
  auto folder = Load(virt);
  std::vector<std::int32_t> deleted;
  ASSERT_TRUE(DeleteDatabaseFolder(*folder, &deleted));
  // Sorted because the order in which IDs are reported is not part of the check; virt was inserted
  // before special and has the smaller ID.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::int32_t>{virt, special}));
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM FOLDERS WHERE ID = ? OR ID = ?", {Variant::I4(virt), Variant::I4(special)}),
            0);
  // One level only: the folder below the special folder keeps its row and its merge rows.
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM FOLDERS WHERE ID = ? OR ID = ?", {Variant::I4(deeper), Variant::I4(other)}),
            2);
  EXPECT_TRUE(MergeRows(virt).empty());
  EXPECT_TRUE(MergeRows(special).empty());
  EXPECT_EQ(MergeRows(deeper).size(), 1u);
  EXPECT_EQ(MergeRows(other).size(), 1u);
  // After a successful deletion the record no longer has a row.
  EXPECT_EQ(folder->Row(), nullptr);
}

TEST_F(DatabaseFolderTest, FailedDeletionDeletesNothing) {
  const std::int32_t virt = AddFolder(-1, 1);
  const std::int32_t special = AddFolder(virt, 2);
  AddMerge(virt, L"/m");
  AddMerge(special, L"/m");
  // Refuses the deletion of FOLDERS rows but not of merge rows. If merge rows are deleted first,
  // they must come back when the folder's turn fails.
  Raw("CREATE TRIGGER refuse BEFORE DELETE ON FOLDERS BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto folder = Load(virt);
  EXPECT_FALSE(DeleteDatabaseFolder(*folder));
  EXPECT_EQ(MergeRows(virt).size(), 1u);
  EXPECT_EQ(MergeRows(special).size(), 1u);
  // The record keeps its row after a failure, so it still stands for the folder that is still
  // there.
  EXPECT_NE(folder->Row(), nullptr);
}

TEST_F(DatabaseFolderTest, AFolderThatWasNotLoadedDeletesNothing) {
  // This row looks as AddFolder leaves one between its insert and its update. A deletion that took
  // -1 as the ID of an unloaded record would match it through ROOT_ID.
  Exec(L"INSERT INTO FOLDERS (ACCOUNT_ID, ROOT_ID, NAME, ALIAS) VALUES (?, -1, 'being made', '/')",
       {Variant::I4(kOwner)});
  CDatabaseFolder folder(false, Variant::I4(kOwner));
  folder.SetConnection(Open());
  EXPECT_FALSE(folder.LoadDatabase(999));
  // The connection is set, so the refusal comes from the missing row alone.
  EXPECT_FALSE(DeleteDatabaseFolder(folder));
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM FOLDERS WHERE ROOT_ID = -1"), 1);
}

}  // namespace
}  // namespace bowsprit
