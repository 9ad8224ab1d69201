/*
 * Loads the script table into CDatabaseScripts, changes start types and enable flags by GUID,
 * saves, and checks the outcome by SQL. Besides writing the script rows, a save deletes the
 * account and group links of scripts whose start type is 0. Seed fills the tables, and Links
 * counts what is left of a script's links. Changes stay in the object until SaveChanges, whose
 * effect is read from the tables.
 */
#include <gtest/gtest.h>

#include "bowsprit/data/database_scripts.h"
#include "bowsprit/data/tests/record_fixture.h"

namespace bowsprit {
namespace {

using platform::com::Variant;

class DatabaseScriptsTest : public testing::RecordTest {
 protected:
  // Scripts 1 and 2 have start type 1 and script 3 has 0, which is the type that loses its links
  // on saving. Each is linked to one account and one group, so Links starts at 2 for all three.
  void Seed() {
    const wchar_t* insert =
        L"INSERT INTO SCRIPTS (ID, GUID, TYPE, START_TYPE, NAME, FILENAME, ENABLE) VALUES (?, ?, ?, ?, ?, ?, ?)";
    Exec(insert, {Variant::I4(1), Variant(L"G-ONE"), Variant::I4(0), Variant::I4(1), Variant(L"one"),
                  Variant(L"one.js"), Variant(true)});
    Exec(insert, {Variant::I4(2), Variant(L"G-TWO"), Variant::I4(3), Variant::I4(1), Variant(L"two"),
                  Variant(L"two.js"), Variant(false)});
    // Inserted last although its GUID sorts first, so the ID list can be seen to follow the GUIDs
    // and not the order of insertion.
    Exec(insert, {Variant::I4(3), Variant(L"G-AUTO"), Variant::I4(0), Variant::I4(0), Variant(L"auto"),
                  Variant(L"auto.js"), Variant(true)});
    for (int script : {1, 2, 3}) {
      Exec(L"INSERT INTO ACCOUNTSCRIPTS (SCRIPT_ID, ACCOUNT_ID) VALUES (?, ?)", {Variant::I4(script), Variant::I4(10)});
      Exec(L"INSERT INTO GROUPSCRIPTS (SCRIPT_ID, GROUP_ID) VALUES (?, ?)", {Variant::I4(script), Variant::I4(20)});
    }
  }
  // Adds up both link tables: 2 means untouched after Seed, 0 means both links are gone.
  long Links(int script) const {
    return Count(L"SELECT COUNT(*) FROM ACCOUNTSCRIPTS WHERE SCRIPT_ID = ?", {Variant::I4(script)}) +
           Count(L"SELECT COUNT(*) FROM GROUPSCRIPTS WHERE SCRIPT_ID = ?", {Variant::I4(script)});
  }
};

TEST_F(DatabaseScriptsTest, ReadChangeAndSave) {
  Seed();
  CDatabaseScripts scripts;
  ASSERT_TRUE(scripts.LoadDatabase());
  std::vector<std::wstring> ids;
  scripts.GetScriptsIDList(ids);
  EXPECT_EQ(ids, (std::vector<std::wstring>{L"G-AUTO", L"G-ONE", L"G-TWO"}));
  EXPECT_EQ(scripts.GetScriptName(L"G-TWO"), L"two");
  EXPECT_EQ(scripts.GetScriptFileName(L"G-TWO"), L"two.js");
  EXPECT_EQ(scripts.GetScriptType(L"G-TWO"), 3);
  EXPECT_EQ(scripts.GetStartType(L"G-TWO"), 1);
  EXPECT_FALSE(scripts.GetEnableStatus(L"G-TWO"));
  EXPECT_TRUE(scripts.GetEnableStatus(L"G-ONE"));
  // GUIDs the list does not hold, compared exactly.
  for (const wchar_t* unknown : {L"G-NONE", L"g-one"}) {
    // Strings come back empty and numbers as -1, which tells an unknown script from one whose type
    // is really 0.
    EXPECT_EQ(scripts.GetScriptName(unknown), L"");
    EXPECT_EQ(scripts.GetScriptFileName(unknown), L"");
    EXPECT_EQ(scripts.GetScriptType(unknown), -1);
    EXPECT_EQ(scripts.GetStartType(unknown), -1);
    EXPECT_FALSE(scripts.GetEnableStatus(unknown));
    // Must be ignored; the row count at the end of the test shows that no script was added.
    scripts.SetStartType(unknown, 0);
    scripts.SetEnableStatus(unknown, true);
  }

  // Moves script 1 from start type 1 to 0, so its two links go at the save. Script 2 changes its
  // flag alone and keeps both.
  scripts.SetStartType(L"G-ONE", 0);
  scripts.SetEnableStatus(L"G-ONE", false);
  scripts.SetEnableStatus(L"G-TWO", true);
  scripts.SaveChanges();
  EXPECT_EQ(Links(1), 0);
  EXPECT_EQ(Links(2), 2);
  EXPECT_EQ(Links(3), 0);  // already automatic: its links go at the first save too
  EXPECT_EQ(Scalar(L"SELECT START_TYPE FROM SCRIPTS WHERE ID = 1").ToInt32(), 0);
  EXPECT_FALSE(Scalar(L"SELECT ENABLE FROM SCRIPTS WHERE ID = 1").ToBool());
  EXPECT_TRUE(Scalar(L"SELECT ENABLE FROM SCRIPTS WHERE ID = 2").ToBool());

  // Saving again removes nothing more and still writes the rows.
  Exec(L"UPDATE SCRIPTS SET ENABLE = ? WHERE ID = 2", {Variant(false)});
  // The object still holds script 2 as enabled, so this save replaces the false just written
  // behind its back. Values are written even if they have not changed since the last save.
  scripts.SaveChanges();
  EXPECT_EQ(Links(2), 2);
  EXPECT_TRUE(Scalar(L"SELECT ENABLE FROM SCRIPTS WHERE ID = 2").ToBool());
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM SCRIPTS"), 3);
}

TEST_F(DatabaseScriptsTest, EmptyTableAndSqlServerDialect) {
  {
    CDatabaseScripts scripts;
    ASSERT_TRUE(scripts.LoadDatabase());
    std::vector<std::wstring> ids;
    scripts.GetScriptsIDList(ids);
    EXPECT_TRUE(ids.empty());
    // Saving an empty list must pass quietly.
    scripts.SaveChanges();
  }
  UseSqlServerDialect();
  Seed();
  CDatabaseScripts scripts;
  ASSERT_TRUE(scripts.LoadDatabase());
  // The two flags change in opposite directions, so the dialect has to store both true and false
  // correctly.
  scripts.SetEnableStatus(L"G-ONE", false);
  scripts.SetEnableStatus(L"G-TWO", true);
  scripts.SetStartType(L"G-TWO", 0);
  scripts.SaveChanges();
  EXPECT_FALSE(Scalar(L"SELECT ENABLE FROM SCRIPTS WHERE ID = 1").ToBool());
  EXPECT_TRUE(Scalar(L"SELECT ENABLE FROM SCRIPTS WHERE ID = 2").ToBool());
  // Script 1 keeps start type 1 and its links; script 2 was set to 0 and loses them.
  EXPECT_EQ(Links(1), 2);
  EXPECT_EQ(Links(2), 0);
  CDatabaseScripts again;
  ASSERT_TRUE(again.LoadDatabase());
  EXPECT_TRUE(again.GetEnableStatus(L"G-TWO"));
  EXPECT_FALSE(again.GetEnableStatus(L"G-ONE"));
}

TEST_F(DatabaseScriptsTest, LoadFailsWithoutTheDatabase) {
  // LoadDatabase takes no connection string, so the configuration is rewritten to name a database
  // that was never made.
  WriteConfig("<CONFIG><DATABASE ConnectionString=\"Provider=Microsoft.Jet.OLEDB.4.0; data source=" +
              Path("missing.mdb").string() + "\"/></CONFIG>");
  CDatabaseScripts scripts;
  EXPECT_FALSE(scripts.LoadDatabase());
  scripts.SaveChanges();  // nothing to write, nothing raised
}

}  // namespace
}  // namespace bowsprit
