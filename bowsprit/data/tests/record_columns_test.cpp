// The column accessors of the folder, quota and ratio records, from the records' column tables:
// each column set, saved and read back from the row by its name and through a fresh record.
#include <gtest/gtest.h>

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/database_folder.h"
#include "bowsprit/data/database_quota.h"
#include "bowsprit/data/tests/record_fixture.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
using platform::com::Variant;

// One row of a test table: a column name with the record's getter and setter for it. Member
// pointers let RoundTrip treat all records alike, and the name lets it read the row without the
// accessors.
template <class Record>
struct TextColumn {
  const wchar_t* column;
  std::wstring (Record::*get)();
  void (Record::*set)(const std::wstring&);
};
template <class Record>
struct BoolColumn {
  const wchar_t* column;
  bool (Record::*get)();
  void (Record::*set)(bool);
};
template <class Record>
struct LongColumn {
  const wchar_t* column;
  std::int32_t (Record::*get)();
  void (Record::*set)(std::int32_t);
};

// NETWORK_PASSWORD reads back as plain text only while no password key is configured; with one,
// the row would hold the encrypted form.
const TextColumn<CDatabaseFolder> kFolderText[] = {
    {L"ALIAS", &CDatabaseFolder::GetAlias, &CDatabaseFolder::SetAlias},
    {L"NAME", &CDatabaseFolder::GetName, &CDatabaseFolder::SetName},
    {L"NETWORK_USERNAME", &CDatabaseFolder::GetNetworkUsername, &CDatabaseFolder::SetNetworkUsername},
    {L"NETWORK_PASSWORD", &CDatabaseFolder::GetNetworkPassword, &CDatabaseFolder::SetNetworkPassword},
    {L"NETWORK_PATH", &CDatabaseFolder::GetNetworkPath, &CDatabaseFolder::SetNetworkPath},
};
const BoolColumn<CDatabaseFolder> kFolderBool[] = {
    {L"USE_CONNECTNETWORK_DRIVE", &CDatabaseFolder::GetUseConnectNetworkDrive,
     &CDatabaseFolder::SetUseConnectNetworkDrive},
    {L"FILE_PERMISSION_READ", &CDatabaseFolder::GetFilePermissionRead, &CDatabaseFolder::SetFilePermissionRead},
    {L"FILE_PERMISSION_WRITE", &CDatabaseFolder::GetFilePermissionWrite, &CDatabaseFolder::SetFilePermissionWrite},
    {L"FILE_PERMISSION_APPEND", &CDatabaseFolder::GetFilePermissionAppend, &CDatabaseFolder::SetFilePermissionAppend},
    {L"FILE_PERMISSION_DELETE", &CDatabaseFolder::GetFilePermissionDelete, &CDatabaseFolder::SetFilePermissionDelete},
    {L"FILE_PERMISSION_RENAME", &CDatabaseFolder::GetFilePermissionRename, &CDatabaseFolder::SetFilePermissionRename},
    {L"FOLDER_PERMISSION_LIST", &CDatabaseFolder::GetFolderPermissionList, &CDatabaseFolder::SetFolderPermissionList},
    {L"FOLDER_PERMISSION_CREATE", &CDatabaseFolder::GetFolderPermissionCreate,
     &CDatabaseFolder::SetFolderPermissionCreate},
    {L"FOLDER_PERMISSION_REMOVE", &CDatabaseFolder::GetFolderPermissionRemove,
     &CDatabaseFolder::SetFolderPermissionRemove},
    {L"FOLDER_PERMISSION_DENY", &CDatabaseFolder::GetFolderPermissionDeny, &CDatabaseFolder::SetFolderPermissionDeny},
    {L"PASS_DOWN_FLAGS", &CDatabaseFolder::GetPassDownFlags, &CDatabaseFolder::SetPassDownFlags},
};
const BoolColumn<CDatabaseQuota> kQuotaBool[] = {
    {L"ENABLE_QUOTA", &CDatabaseQuota::GetEnableQuota, &CDatabaseQuota::SetEnableQuota},
    {L"SHOW_QUOTA_UPDATES", &CDatabaseQuota::GetShowQuotaUpdates, &CDatabaseQuota::SetShowQuotaUpdates},
};
const LongColumn<CDatabaseQuota> kQuotaLong[] = {
    {L"QUOTA_TYPE", &CDatabaseQuota::GetQuotaType, &CDatabaseQuota::SetQuotaType},
    {L"CURRENT_QUOTA", &CDatabaseQuota::GetCurrentQuota, &CDatabaseQuota::SetCurrentQuota},
    {L"MAX_QUOTA", &CDatabaseQuota::GetMaxQuota, &CDatabaseQuota::SetMaxQuota},
};
const BoolColumn<CDatabaseRatio> kRatioBool[] = {
    {L"ENABLE_RATIO", &CDatabaseRatio::GetEnableRatio, &CDatabaseRatio::SetEnableRatio},
};
const LongColumn<CDatabaseRatio> kRatioLong[] = {
    {L"RATIO_CREDIT", &CDatabaseRatio::GetRatioCredit, &CDatabaseRatio::SetRatioCredit},
    {L"RATIO_CREDIT_TYPE", &CDatabaseRatio::GetRatioCreditType, &CDatabaseRatio::SetRatioCreditType},
    {L"DOWNLOAD_RATIO", &CDatabaseRatio::GetDownloadRatio, &CDatabaseRatio::SetDownloadRatio},
    {L"UPLOAD_RATIO", &CDatabaseRatio::GetUploadRatio, &CDatabaseRatio::SetUploadRatio},
};

// Makes rows, loads them into records and reads single cells by SQL, so that what an accessor
// reports can be compared with what the row holds.
class RecordColumnsTest : public testing::RecordTest {
 protected:
  // Runs a complete INSERT statement without parameters and returns the new row's ID.
  std::int32_t NewRow(const wchar_t* insert) {
    platform::db::Connection c = Open();
    bowsprit::Run(c, insert, {});
    // The identity is asked for on the same connection that inserted the row, before that
    // connection is closed.
    const std::int32_t id = GetLastIdentity(&c).ToInt32();
    c.Close();
    return id;
  }
  // Reads the row on its own, past the record classes. Table and column names cannot be bound as
  // parameters and are joined into the statement; the ID is bound.
  Variant Cell(const wchar_t* table, const wchar_t* column, std::int32_t id) const {
    return Scalar((std::wstring(L"SELECT ") + column + L" FROM " + table + L" WHERE ID = ?").c_str(),
                  {Variant::I4(id)});
  }
  std::int32_t NewFolder() {
    return NewRow(L"INSERT INTO FOLDERS (ACCOUNT_ID, ROOT_ID, NAME, ALIAS) VALUES (5, 5, 'n', '/')");
  }
  std::unique_ptr<CDatabaseFolder> LoadFolder(std::int32_t id) {
    // The 5 matches the ACCOUNT_ID and ROOT_ID that NewFolder writes.
    auto f = std::make_unique<CDatabaseFolder>(false, Variant::I4(5));
    f->SetConnection(Open());
    // An ASSERT needs a function that returns void, so a failed load is recorded here and the
    // record is returned all the same.
    EXPECT_TRUE(f->LoadDatabase(id));
    return f;
  }
  template <class Record>
  std::unique_ptr<Record> LoadRow(std::int32_t id) {
    // Unlike a folder, these records are made without an account, so one template serves both
    // quotas and ratios.
    auto r = std::make_unique<Record>();
    r->SetConnection(Open());
    EXPECT_TRUE(r->LoadDatabase(id));
    return r;
  }

  // Every column of the table set to a value unlike its default, saved, read back.
  template <class Record, class Load>
  void RoundTrip(const wchar_t* table, std::int32_t id, Load load, const TextColumn<Record>* texts, std::size_t nTexts,
                 const BoolColumn<Record>* bools, std::size_t nBools, const LongColumn<Record>* longs,
                 std::size_t nLongs) {
    // Two passes, so each flag is written both as true and as false, and at least one pass must
    // change the stored value.
    for (bool value : {true, false}) {
      SCOPED_TRACE(value);
      {
        auto record = load(id);
        // The text carries the column's name, so accessors bound to the wrong column show up. Its
        // apostrophe would break a statement that joined the value in unescaped. ALIAS gets
        // v'ALIAS1, then v'ALIAS0.
        for (std::size_t i = 0; i < nTexts; ++i)
          ((*record).*texts[i].set)(std::wstring(L"v'") + texts[i].column + (value ? L"1" : L"0"));
        for (std::size_t i = 0; i < nBools; ++i) ((*record).*bools[i].set)(value);
        // The first pass gives each number column its own value, 1000, 1001 and so on, to expose
        // mixed-up columns; the second checks a negative number.
        for (std::size_t i = 0; i < nLongs; ++i) ((*record).*longs[i].set)(value ? 1000 + static_cast<int>(i) : -7);
        // Set values read back before the save; the row is untouched until it.
        for (std::size_t i = 0; i < nBools; ++i) EXPECT_EQ(((*record).*bools[i].get)(), value) << bools[i].column;
        EXPECT_TRUE(record->UpdateDatabase());
      }
      // The saving record is gone by now, so this one can take its values only from the row.
      auto again = load(id);
      for (std::size_t i = 0; i < nTexts; ++i) {
        const std::wstring expected = std::wstring(L"v'") + texts[i].column + (value ? L"1" : L"0");
        // The cell and the getter are checked apart: a getter and setter sharing the same wrong
        // column would agree with each other, but not with the cell.
        EXPECT_EQ(Cell(table, texts[i].column, id).ToString(), expected) << texts[i].column;
        EXPECT_EQ(((*again).*texts[i].get)(), expected) << texts[i].column;
      }
      for (std::size_t i = 0; i < nBools; ++i) {
        EXPECT_EQ(Cell(table, bools[i].column, id).ToBool(), value) << bools[i].column;
        EXPECT_EQ(((*again).*bools[i].get)(), value) << bools[i].column;
      }
      for (std::size_t i = 0; i < nLongs; ++i) {
        const std::int32_t expected = value ? 1000 + static_cast<int>(i) : -7;
        EXPECT_EQ(Cell(table, longs[i].column, id).ToInt32(), expected) << longs[i].column;
        EXPECT_EQ(((*again).*longs[i].get)(), expected) << longs[i].column;
      }
    }
  }
};

TEST_F(RecordColumnsTest, FolderColumns) {
  const std::int32_t id = NewFolder();
  // Folders have no number columns in these tables, so that list is null with a count of 0 and is
  // never read.
  RoundTrip<CDatabaseFolder>(
      L"FOLDERS", id, [this](std::int32_t i) { return LoadFolder(i); }, kFolderText, std::size(kFolderText),
      kFolderBool, std::size(kFolderBool), static_cast<const LongColumn<CDatabaseFolder>*>(nullptr), 0);
  auto folder = LoadFolder(id);
  EXPECT_EQ(folder->GetID(), id);
  // Once a row is loaded, GetID and GetFolderID give the same number.
  EXPECT_EQ(folder->GetFolderID(), id);
  EXPECT_EQ(folder->GetRootID(), 5);
  EXPECT_EQ(folder->GetType(), 0);  // the home folder's row is written without TYPE
  // The mode is set by SQL and the folder loaded again, so the reset below has a true value to
  // clear.
  Exec(L"UPDATE FOLDERS SET NETWORK_PASSWORD_MODE = ? WHERE ID = ?", {Variant(true), Variant::I4(id)});
  folder = LoadFolder(id);
  folder->ResetNetworkPasswordMode();
  // The reset changes the record only; the row keeps the old mode until UpdateDatabase.
  EXPECT_TRUE(Cell(L"FOLDERS", L"NETWORK_PASSWORD_MODE", id).ToBool());
  EXPECT_TRUE(folder->UpdateDatabase());
  EXPECT_FALSE(Cell(L"FOLDERS", L"NETWORK_PASSWORD_MODE", id).ToBool());
}

TEST_F(RecordColumnsTest, QuotaAndRatioColumns) {
  const std::int32_t quota = NewRow(L"INSERT INTO QUOTAS (ENABLE_QUOTA) VALUES (0)");
  // Quotas and ratios have no text columns here, so the text list is null with a count of 0.
  RoundTrip<CDatabaseQuota>(
      L"QUOTAS", quota, [this](std::int32_t i) { return LoadRow<CDatabaseQuota>(i); },
      static_cast<const TextColumn<CDatabaseQuota>*>(nullptr), 0, kQuotaBool, std::size(kQuotaBool), kQuotaLong,
      std::size(kQuotaLong));
  const std::int32_t ratio = NewRow(L"INSERT INTO RATIOS (ENABLE_RATIO) VALUES (0)");
  RoundTrip<CDatabaseRatio>(
      L"RATIOS", ratio, [this](std::int32_t i) { return LoadRow<CDatabaseRatio>(i); },
      static_cast<const TextColumn<CDatabaseRatio>*>(nullptr), 0, kRatioBool, std::size(kRatioBool), kRatioLong,
      std::size(kRatioLong));
}

TEST_F(RecordColumnsTest, ValuesAsTheRowHoldsThem) {
  const std::int32_t folder = NewFolder();
  const std::int32_t quota = NewRow(L"INSERT INTO QUOTAS (ENABLE_QUOTA) VALUES (0)");
  // These values are written past the accessors to show how the getters convert: NULL to an empty
  // text or 0, the number 12 to "12", and both 1 and -1 to true.
  Raw("UPDATE FOLDERS SET NETWORK_PATH = NULL, NETWORK_USERNAME = 12, FILE_PERMISSION_WRITE = -1, "
      "FILE_PERMISSION_DELETE = 1, FILE_PERMISSION_READ = 0, TYPE = NULL WHERE ID = " +
      std::to_string(folder));
  // Text in a number column is read as a number where it can be: '42' gives 42, while 'abc' gives
  // 0 and raises nothing.
  Raw("UPDATE QUOTAS SET QUOTA_TYPE = NULL, CURRENT_QUOTA = '42', MAX_QUOTA = 'abc' WHERE ID = " +
      std::to_string(quota));
  auto f = LoadFolder(folder);
  EXPECT_EQ(f->GetNetworkPath(), L"");
  EXPECT_EQ(f->GetNetworkUsername(), L"12");
  EXPECT_TRUE(f->GetFilePermissionWrite());
  EXPECT_TRUE(f->GetFilePermissionDelete());
  EXPECT_FALSE(f->GetFilePermissionRead());
  EXPECT_EQ(f->GetType(), 0);
  auto q = LoadRow<CDatabaseQuota>(quota);
  EXPECT_EQ(q->GetQuotaType(), 0);
  EXPECT_EQ(q->GetCurrentQuota(), 42);
  EXPECT_EQ(q->GetMaxQuota(), 0);

  // Dates come only from values the row gives as dates.
  Exec(
      L"INSERT INTO ACCOUNTS (ACCOUNT_ID, NAME, PROFILE_NAME, SETTINGS_ID, HOME_FOLDER_ID, RATIO_ID, QUOTA_ID, "
      L"EXPIRE_DATE) "
      L"VALUES (1, 'd', 'd', 0, 0, 0, 0, ?)",
      {Variant::Date(45000.5)});
  Exec(
      L"INSERT INTO ACCOUNTS (ACCOUNT_ID, NAME, PROFILE_NAME, SETTINGS_ID, HOME_FOLDER_ID, RATIO_ID, QUOTA_ID) VALUES "
      L"(2, 't', 't', 0, 0, 0, 0)");
  Exec(
      L"INSERT INTO ACCOUNTS (ACCOUNT_ID, NAME, PROFILE_NAME, SETTINGS_ID, HOME_FOLDER_ID, RATIO_ID, QUOTA_ID) VALUES "
      L"(3, 'n', 'n', 0, 0, 0, 0)");
  // A date given as text is not converted: profile 't' reads as 0.0, the same as 'n', which has no
  // date at all.
  Raw("UPDATE ACCOUNTS SET EXPIRE_DATE = '12/31/2030' WHERE PROFILE_NAME = 't'");
  struct Case {
    const wchar_t* profile;
    double date;
  };
  // A date is a count of days with the time as a fraction, so 45000.5 is midday and shows that the
  // time survives.
  for (const Case& c : {Case{L"d", 45000.5}, Case{L"t", 0.0}, Case{L"n", 0.0}}) {
    platform::db::Connection conn = Open();
    // The rowset is declared after its connection, so it is destroyed first.
    platform::db::Recordset rs =
        OpenRowset(conn, L"SELECT * FROM ACCOUNTS WHERE PROFILE_NAME = ?", {Variant(c.profile)});
    EXPECT_DOUBLE_EQ(GetDateColumn(&rs, L"EXPIRE_DATE"), c.date);
  }
  // No row at all: the defaults.
  EXPECT_EQ(GetTextColumn(nullptr, L"NAME"), L"");
  EXPECT_EQ(GetLongColumn(nullptr, L"ID"), 0);
  EXPECT_FALSE(GetBoolColumn(nullptr, L"ENABLE"));
  SetTextColumn(nullptr, L"NAME", L"x");  // nothing to write, nothing raised
}

// A record without a row must stay usable: loading says false, getters give defaults and saving is
// no error.
TEST_F(RecordColumnsTest, RowsThatAreNotThere) {
  CDatabaseQuota quota;
  EXPECT_FALSE(quota.LoadDatabase(1));  // no connection
  quota.SetConnection(Open());
  EXPECT_FALSE(quota.LoadDatabase(999));
  // True means that nothing failed, not that a row was written, so callers must look to
  // LoadDatabase to learn whether the row exists.
  EXPECT_TRUE(quota.UpdateDatabase());  // nothing open, nothing written
  EXPECT_EQ(quota.GetMaxQuota(), 0);

  CDatabaseFolder folder(false, Variant::I4(5));
  folder.SetConnection(Open());
  EXPECT_FALSE(folder.LoadDatabase(999));
  // A folder without a row answers -1, which no loaded row's ID can be confused with, whereas the
  // quota's number getter above falls back to 0.
  EXPECT_EQ(folder.GetFolderID(), -1);
  std::vector<std::wstring> merge;
  folder.CopyMergeFolders(merge);
  EXPECT_TRUE(merge.empty());
}

TEST_F(RecordColumnsTest, RecordsAreInTheirRegistriesWhileTheyLive) {
  // The IDs are copied out of the block because they are needed after the records are destroyed.
  std::wstring folderID, quotaID, ratioID;
  {
    CDatabaseFolder folder(true, Variant::I4(1));
    CDatabaseQuota quota;
    CDatabaseRatio ratio;
    folderID = folder.GetInternalID();
    quotaID = quota.GetInternalID();
    ratioID = ratio.GetInternalID();
    // The constructor registers the record's own address, so a record must stay where it was made
    // for as long as it can be looked up.
    EXPECT_EQ(FolderRegistry().Lookup(folderID), &folder);
    EXPECT_EQ(QuotaRegistry().Lookup(quotaID), &quota);
    EXPECT_EQ(RatioRegistry().Lookup(ratioID), &ratio);
  }
  // The destructors took the entries out; an entry left behind would point to a destroyed record.
  EXPECT_EQ(FolderRegistry().Lookup(folderID), nullptr);
  EXPECT_EQ(QuotaRegistry().Lookup(quotaID), nullptr);
  EXPECT_EQ(RatioRegistry().Lookup(ratioID), nullptr);
  // Without the registries' sections no record is made.
  DeleteRegistryLocks();
  // A record that cannot be registered is not made at all: the constructor throws, so callers must
  // be ready for a ComError even before any database access.
  EXPECT_THROW(CDatabaseQuota(), platform::com::ComError);
  EXPECT_THROW(CDatabaseFolder(false, Variant::I4(1)), platform::com::ComError);
  // The sections are put back so that the fixture finds them as they were at the start.
  CreateRegistryLocks();
}

TEST_F(RecordColumnsTest, UnsavedChangesAreLost) {
  const std::int32_t quota = NewRow(L"INSERT INTO QUOTAS (ENABLE_QUOTA) VALUES (0)");
  {
    auto q = LoadRow<CDatabaseQuota>(quota);
    // The setter changes the value held by the record, which the getter then returns, but the row
    // waits for UpdateDatabase.
    q->SetMaxQuota(55);
    EXPECT_EQ(q->GetMaxQuota(), 55);
  }
  // Destroying the record does not save it: the cell still reads as 0, not 55.
  EXPECT_EQ(Cell(L"QUOTAS", L"MAX_QUOTA", quota).ToInt32(), 0);
}

}  // namespace
}  // namespace bowsprit
