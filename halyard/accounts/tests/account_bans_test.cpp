/*
 * Checks the account bans against a seeded database: rows go in through AddAccountBan or plain SQL
 * and are then asked for through QueryAccountBan and QueryGlobalPermanentBan. The fixture reads
 * the clock once; ban dates are set relative to that moment and QueryAccountBan is given the same
 * moment, so the lapse cases do not depend on how long a test runs.
 */
#include "halyard/accounts/account_bans.h"

#include <gtest/gtest.h>

#include "halyard/accounts/tests/seeded_database.h"

namespace halyard {
namespace {

using platform::com::Variant;

class AccountBanTest : public ::testing::Test {
 protected:
  testing_support::SeededDatabase db;
  double now = COleDateTimeValue::Now().date;

  void Ban(int account, const std::wstring& ip, int type, double date) {
    CBanRecord r;
    r.accountID = Variant(account);
    r.address = ip;
    r.banType = type;
    r.requestKind = 1;
    r.banDate = {date, true};
    AddAccountBan(db.Connection(), r);
  }
  // More than a question: asking about a lapsed temporary ban also deletes its row, so a count
  // that should show the deletion has to come after this call.
  bool Banned(int account, const std::wstring& ip, int64_t temporarySeconds = 60) {
    CBanRecord r;
    r.accountID = Variant(account);
    r.address = ip;
    r.requestKind = 2;
    r.temporarySeconds = temporarySeconds;
    return QueryAccountBan(db.Connection(), r, now);
  }
  int Rows(int account) {
    return db.Connection()
        .Execute(L"SELECT COUNT(*) AS N FROM BANLIST WHERE ACCOUNT_ID = " + std::to_wstring(account))
        .GetValue(L"N")
        .ToInt32();
  }
};

TEST_F(AccountBanTest, MaskBansForItsAccountOnly) {
  Ban(1, L"192.168.1.*", 0, now);
  EXPECT_TRUE(Banned(1, L"192.168.1.77"));
  EXPECT_FALSE(Banned(1, L"192.168.2.77"));
  EXPECT_FALSE(Banned(2, L"192.168.1.77"));
}

TEST_F(AccountBanTest, AddingAgainRewritesTheRowAndLeavesOthers) {
  Ban(1, L"10.0.0.1", 0, now - 1);
  Ban(1, L"10.0.0.2", 1, now - 1);
  // Same account and address as the first call, so the count stays at 2 while the type goes from 0
  // to 1 and the date moves forward by a day.
  Ban(1, L"10.0.0.1", 1, now);
  EXPECT_EQ(Rows(1), 2);
  auto rs = db.Connection().Execute(L"SELECT BAN_TYPE, BAN_DATE FROM BANLIST WHERE BANNED_IP = '10.0.0.1'");
  EXPECT_EQ(rs.GetValue(L"BAN_TYPE").ToInt32(), 1);
  // Two seconds of tolerance, in days. The first ban was dated a whole day earlier, so a date left
  // unchanged would fail here.
  EXPECT_NEAR(rs.GetValue(L"BAN_DATE").ToDate(), now, 2.0 / 86400);
  auto other = db.Connection().Execute(L"SELECT BAN_TYPE FROM BANLIST WHERE BANNED_IP = '10.0.0.2'");
  EXPECT_EQ(other.GetValue(L"BAN_TYPE").ToInt32(), 1);
}

TEST_F(AccountBanTest, TemporaryBansLapseAndAreDeleted) {
  // Dates count in days, so a second is 1/86400 and an age of 61 dates the ban 61/86400 before
  // now.
  const double second = 1.0 / 86400;
  struct Case {
    int type;
    double age;  // seconds
    bool banned;
    int rowsAfter;
  };
  const Case cases[] = {
      {1, 30, true, 1},      // within the duration
      {1, 60, true, 1},      // exactly the duration still holds
      {1, 61, false, 0},     // lapsed: deleted
      {0, 100000, true, 1},  // permanent
      {7, 100000, true, 1},  // any other type is permanent too
  };
  for (const auto& c : cases) {
    db.Exec(L"DELETE FROM BANLIST");
    Ban(1, L"10.0.0.1", c.type, now - c.age * second);
    Ban(1, L"10.9.9.9", 1, now - 1000 * second);  // another row of the account, not matching
    EXPECT_EQ(Banned(1, L"10.0.0.1", 60), c.banned) << c.type << " " << c.age;
    // The extra row is 10.9.9.9. At 1000 s it is past the 60 s limit too, yet it stays, because
    // only the row matching the address is deleted.
    EXPECT_EQ(Rows(1), c.rowsAfter + 1);
  }
}

TEST_F(AccountBanTest, NullDateBansWhateverTheType) {
  // Inserted by hand because Ban always supplies a date. Type 1 is the one that can lapse, which
  // makes it the telling case.
  db.Exec(L"INSERT INTO BANLIST (ACCOUNT_ID, BANNED_IP, BAN_TYPE) VALUES (1, '10.0.0.1', 1)");
  EXPECT_TRUE(Banned(1, L"10.0.0.1"));
}

TEST_F(AccountBanTest, GlobalPermanentBansFollowTheAccountSetting) {
  const int globalSettings = db.InsertId(L"INSERT INTO SETTINGS (ENABLE_GLOBAL_PERM_BAN) VALUES (TRUE)");
  const int localSettings = db.InsertId(L"INSERT INTO SETTINGS (ENABLE_GLOBAL_PERM_BAN) VALUES (FALSE)");
  auto account = [&](const wchar_t* name, int settings) {
    const int id = db.InsertId(
        L"INSERT INTO ACCOUNTS (ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, QUOTA_ID, RATIO_ID, NAME, ACCOUNT_ENABLED, "
        L"FIRST_LOGIN, USE_EXPIRE_DATE) VALUES (0, " +
        std::to_wstring(settings) + L", 0, 0, 0, '" + name + L"', TRUE, FALSE, FALSE)");
    // An account's ACCOUNT_ID repeats its own ID, which is known only after the insert; the 0
    // above holds the place until then.
    db.Exec(L"UPDATE ACCOUNTS SET ACCOUNT_ID = ID WHERE ID = " + std::to_wstring(id));
    return id;
  };
  const int global = account(L"g", globalSettings);
  const int local = account(L"l", localSettings);
  Ban(global, L"203.0.113.*", 0, now);
  Ban(global, L"198.51.100.1", 1, now);  // temporary bans are never global
  Ban(local, L"192.0.2.5", 0, now);
  EXPECT_TRUE(QueryGlobalPermanentBan(db.Connection(), L"203.0.113.9", false));
  EXPECT_FALSE(QueryGlobalPermanentBan(db.Connection(), L"198.51.100.1", false));
  EXPECT_FALSE(QueryGlobalPermanentBan(db.Connection(), L"192.0.2.5", false));
  // With the setting off, the ban is not applied globally but still holds for the account that
  // owns it.
  EXPECT_TRUE(Banned(local, L"192.0.2.5"));
}

}  // namespace
}  // namespace halyard
