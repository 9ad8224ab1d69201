// The account record's column accessors on values as the rows hold them: NULLs, values of another
// type, booleans written as -1, and what a record without rows answers.
#include <gtest/gtest.h>

#include "bowsprit/data/database_user.h"
#include "bowsprit/data/tests/record_fixture.h"

namespace bowsprit {
namespace {

using platform::com::Variant;

class AccountColumnsTest : public testing::RecordTest {
 protected:
  // Count hands back the single number a query yields, here the ID itself and not a number of
  // rows. It is returned as text so that the tests can append it to raw SQL.
  std::string AccountID() const {
    return std::to_string(Count(L"SELECT ID FROM ACCOUNTS WHERE PROFILE_NAME = ?", {Variant(L"alice")}));
  }
  void SetUp() override {
    RecordTest::SetUp();
    CDatabaseUser maker;
    ASSERT_TRUE(maker.CreateAccount(L"", L"alice", L"pw", 0, WPath("alice")).ToBool());
  }
};

TEST_F(AccountColumnsTest, ValuesAsTheRowsHoldThem) {
  const std::string id = AccountID();
  // Puts values in the row that the setters would not write: 'abc' in a number column must read as
  // 0, '17' as 17, and the number 42 in a text column as "42".
  Raw("UPDATE ACCOUNTS SET EMAIL = NULL, COMMENTS = 42, RATIO_PROPERTIES = 'abc', QUOTA_PROPERTIES = '17', "
      "ACCOUNT_ENABLED = 0, EXPIRE_DATE = 'next week' WHERE ID = " +
      id);
  Raw("UPDATE SETTINGS SET LOGIN_FILE = NULL, MAX_LOGINS = NULL, HIDE_HIDDEN_FILES = 1 WHERE ID = "
      "(SELECT SETTINGS_ID FROM ACCOUNTS WHERE ID = " +
      id + ")");
  CDatabaseUser user;
  ASSERT_FALSE(user.LoadDatabase(L"", L"alice").IsNullOrEmpty());
  EXPECT_EQ(user.GetEmail(), L"");
  EXPECT_EQ(user.GetComments(), L"42");
  EXPECT_EQ(user.GetRatioProperties(), 0);
  EXPECT_EQ(user.GetQuotaProperties(), 17);
  EXPECT_FALSE(user.GetAccountEnabled());
  // A value that is no date reads as date 0.
  EXPECT_EQ(user.GetExpireDate(), 0.0);
  EXPECT_EQ(user.GetLoginFile(), L"");
  EXPECT_EQ(user.GetMaxLogins(), 0);
  // The row holds 1 here, while a saved true is -1; both must read as true.
  EXPECT_TRUE(user.GetHideHiddenFiles());
  EXPECT_EQ(user.GetAccountID(), std::stoi(id));
}

TEST_F(AccountColumnsTest, SettersReachTheRowsAtTheSaveOnly) {
  const std::string id = AccountID();
  {
    CDatabaseUser user;
    ASSERT_FALSE(user.LoadDatabase(L"", L"alice").IsNullOrEmpty());
    user.SetUseBandwidthPerUser(true);
    user.SetLogFileTransfers(true);
    user.SetExpireDate(45000.25);
    user.SetListenAddress(L"10.0.0.1");
    EXPECT_TRUE(user.GetUseBandwidthPerUser());
    EXPECT_EQ(user.GetExpireDate(), 45000.25);
    EXPECT_EQ(user.GetListenAddress(), L"10.0.0.1");
    // Discarded without a save: nothing of it reaches the rows.
  }
  // This relies on a new account starting with the flag off; otherwise the count would be 1 with
  // or without the discarded edit.
  EXPECT_EQ(
      Count((L"SELECT COUNT(*) FROM ACCOUNTS WHERE LOG_FILE_TRANSFERS <> 0 AND ID = " + platform::text::FromUtf8(id))
                .c_str()),
      0);
  CDatabaseUser user;
  ASSERT_FALSE(user.LoadDatabase(L"", L"alice").IsNullOrEmpty());
  user.SetUseBandwidthPerUser(true);
  user.SetLogFileTransfers(true);
  user.SetExpireDate(45000.25);
  ASSERT_TRUE(user.UpdateDatabase());
  // The saved row gives true back as VARIANT_TRUE.
  EXPECT_EQ(Scalar(L"SELECT LOG_FILE_TRANSFERS FROM ACCOUNTS WHERE PROFILE_NAME = 'alice'").ToInt32(), -1);
  // This column lives in SETTINGS, so the join shows that the one save wrote the settings row as
  // well as the account row.
  EXPECT_EQ(Scalar(L"SELECT S.USE_BANDWIDTH_PER_USER FROM SETTINGS S, ACCOUNTS A WHERE S.ID = A.SETTINGS_ID "
                   L"AND A.PROFILE_NAME = 'alice'")
                .ToInt32(),
            -1);
  // A fresh record reads from the database and not from the memory of the one that saved. The
  // fraction .25 is exact in binary, so comparing for equality is sound.
  CDatabaseUser again;
  ASSERT_FALSE(again.LoadDatabase(L"", L"alice").IsNullOrEmpty());
  EXPECT_EQ(again.GetExpireDate(), 45000.25);
  EXPECT_TRUE(again.GetLogFileTransfers());
}

// Nothing was loaded, so the setters have no row to write to: they must drop the value without an
// error, and the getters must not echo 5 or 100.
TEST_F(AccountColumnsTest, RecordWithoutRows) {
  CDatabaseUser user;
  user.SetName(L"nobody");
  user.SetMaxLogins(5);
  user.SetEnableBlockFXP(true);
  user.SetExpireDate(100.0);
  EXPECT_EQ(user.GetName(), L"");
  EXPECT_EQ(user.GetMaxLogins(), 0);
  EXPECT_FALSE(user.GetEnableBlockFXP());
  EXPECT_EQ(user.GetExpireDate(), 0.0);
  EXPECT_EQ(user.GetAccountID(), 0);
  // The entry put in beforehand shows that an empty list appends nothing and leaves the caller's
  // contents alone.
  std::vector<std::wstring> ids{L"kept"};
  user.GetScriptIDs(ids);
  EXPECT_EQ(ids, std::vector<std::wstring>{L"kept"});
}

TEST_F(AccountColumnsTest, ScriptIDsAreCopiedInOrder) {
  CDatabaseUser user;
  ASSERT_FALSE(user.LoadDatabase(L"", L"alice").IsNullOrEmpty());
  // The order B, A would expose any sorting. Two calls append the pair twice, while the record's
  // own list stays at two entries.
  user.ScriptIDs() = {L"B", L"A"};
  std::vector<std::wstring> ids;
  user.GetScriptIDs(ids);
  user.GetScriptIDs(ids);
  EXPECT_EQ(ids, (std::vector<std::wstring>{L"B", L"A", L"B", L"A"}));
  EXPECT_EQ(user.ScriptIDs().size(), 2u);
}

}  // namespace
}  // namespace bowsprit
