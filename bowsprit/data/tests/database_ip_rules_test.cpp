/*
 * Runs CDatabaseIPRules against the account and the group rule tables, mostly with one test body
 * looped over both kinds. Rows reads a table by SQL and Listed reads a list through its getters;
 * both give the same multiset type, so a list and its table can be compared directly. A list needs
 * a connection before it can load, and its rules are then addressed by IDs made in memory. The
 * failure tests check that a save which cannot finish, or which follows a broken load, leaves the
 * table as it was.
 */
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "bowsprit/data/database_ip_rules.h"
#include "bowsprit/data/tests/record_fixture.h"

namespace bowsprit {
namespace {

using platform::com::Variant;
using Kind = CDatabaseIPRules::Kind;
using Row = std::tuple<std::wstring, std::int32_t, bool>;

// What differs between the two kinds; the helpers build their statements from it.
struct KindCase {
  Kind kind;
  const wchar_t* table;
  const wchar_t* owner;
  const char* trigger;  // the table's name as SQLite knows it
};
const KindCase kKinds[] = {{Kind::Account, L"ACCOUNTIPRULES", L"ACCOUNT_ID", "AccountIPRules"},
                           {Kind::Group, L"GROUPIPRULES", L"GROUP_ID", "GroupIPRules"}};

class DatabaseIPRulesTest : public testing::RecordTest {
 protected:
  // Stands in for a type that is no number, so that Rows can still record such a row and compare
  // it before and after a save. It must differ from the types the tests use.
  static constexpr std::int32_t kNotANumber = -999;
  void AddRow(const KindCase& k, std::int32_t owner, const wchar_t* mask, std::int32_t type, bool enable) {
    Exec((std::wstring(L"INSERT INTO ") + k.table + L" (" + k.owner +
          L", HOST_IP_MASK, RESTRICTION_TYPE, ENABLE) VALUES (?, ?, ?, ?)")
             .c_str(),
         {Variant::I4(owner), Variant(mask), Variant::I4(type), Variant(enable)});
  }
  // A multiset ignores row order but counts duplicates, so losing one of two equal rules is
  // noticed. The rows are read over a newly opened connection, not the one the list uses.
  std::multiset<Row> Rows(const KindCase& k, std::int32_t owner) {
    platform::db::Connection c = Open();
    platform::db::Recordset rs = Query(c,
                                       (std::wstring(L"SELECT HOST_IP_MASK, RESTRICTION_TYPE, ENABLE FROM ") + k.table +
                                        L" WHERE " + k.owner + L" = ?")
                                           .c_str(),
                                       {Variant::I4(owner)});
    std::multiset<Row> rows;
    for (; !rs.IsEOF(); rs.MoveNext())
      rows.insert({rs.GetValue(0L).ToString(), rs.GetValue(1L).IsNumeric() ? rs.GetValue(1L).ToInt32() : kNotANumber,
                   rs.GetValue(2L).ToBool()});
    return rows;
  }
  // Hands the list back even when the load failed as expected, so a test can go on and try to save
  // it. The connection is set first, because a load without one returns false.
  std::unique_ptr<CDatabaseIPRules> Load(const KindCase& k, std::int32_t owner, bool expected = true) {
    auto list = std::make_unique<CDatabaseIPRules>(k.kind);
    list->SetConnection(Open());
    EXPECT_EQ(k.kind == Kind::Account ? list->LoadAccountRules(Variant::I4(owner))
                                      : list->LoadGroupIPRules(Variant::I4(owner)),
              expected);
    return list;
  }
  bool Save(const KindCase& k, CDatabaseIPRules& list) {
    return k.kind == Kind::Account ? list.SaveAccountRules() : list.SaveGroupIPRules();
  }
  std::multiset<Row> Listed(CDatabaseIPRules& list) {
    std::vector<std::wstring> ids;
    list.GetIPRulesList(ids);
    std::multiset<Row> rows;
    for (const std::wstring& id : ids)
      rows.insert({list.GetHostIPMask(id), list.GetRuleType(id), list.GetEnableStatus(id)});
    return rows;
  }
};

TEST_F(DatabaseIPRulesTest, LoadEditAndSave) {
  // The kinds have separate tables, so the same owner numbers can be used again in the second
  // round.
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.trigger);
    // An owner without rows is a successful load of an empty list, not a failure.
    EXPECT_TRUE(Listed(*Load(k, 1)).empty());
    AddRow(k, 1, L"10.0.0.1", 1, true);
    AddRow(k, 1, L"10.0.0.1", 1, true);  // equal rows stay two rules
    AddRow(k, 1, L"192.168.*", 0, false);
    // Belongs to owner 2 and must outlast each save made for owner 1.
    AddRow(k, 2, L"other", 0, true);

    auto list = Load(k, 1);
    // Two lists loaded from the same rows must share no IDs, so an ID from one list cannot be used
    // to find a rule in the other.
    auto twin = Load(k, 1);
    std::vector<std::wstring> ids, twinIDs;
    list->GetIPRulesList(ids);
    twin->GetIPRulesList(twinIDs);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(std::set<std::wstring>(ids.begin(), ids.end()).size(), 3u);
    for (const std::wstring& id : twinIDs) EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0);
    EXPECT_EQ(Listed(*list), Rows(k, 1));
    // Loading again adds the rules once more, under new IDs.
    EXPECT_TRUE(k.kind == Kind::Account ? twin->LoadAccountRules(Variant::I4(1))
                                        : twin->LoadGroupIPRules(Variant::I4(1)));
    // Three rules from the first load plus the same three again.
    EXPECT_EQ(Listed(*twin).size(), 6u);

    // IDs the list does not hold.
    EXPECT_EQ(list->GetHostIPMask(L"nope"), L"");
    EXPECT_EQ(list->GetRuleType(L"nope"), -1);
    EXPECT_FALSE(list->GetEnableStatus(L"nope"));
    EXPECT_FALSE(list->RemoveIPRule(L"nope"));
    // Setters given an unknown ID do nothing; in particular they add no rule, so the count stays
    // at three.
    list->SetEnableStatus(L"nope", true);
    list->SetRuleType(L"nope", 4);
    list->SetHostIPMask(L"nope", L"x");
    EXPECT_EQ(Listed(*list).size(), 3u);

    // One rule goes, one is changed, one is left alone and one is added: 3 - 1 + 1 = 3 rows for
    // owner 1. The test does not assume which row ids[0] or ids[1] stands for, so it compares
    // whole sets and looks for the changed rule by its new values.
    EXPECT_TRUE(list->RemoveIPRule(ids[0]));
    list->SetHostIPMask(ids[1], L"it's");
    list->SetRuleType(ids[1], 9);
    list->SetEnableStatus(ids[1], false);
    const std::wstring added = list->AddIPRule(L"::1", 3, true);
    EXPECT_EQ(list->GetHostIPMask(added), L"::1");
    EXPECT_TRUE(Save(k, *list));
    EXPECT_EQ(Rows(k, 1), Listed(*list));
    EXPECT_EQ(Rows(k, 1).count(Row{L"it's", 9, false}), 1u);
    EXPECT_EQ(Rows(k, 2).size(), 1u);

    // With its last rules removed, the list saves as empty, which must clear owner 1's rows and
    // leave owner 2's.
    for (const std::wstring& id : std::vector<std::wstring>{ids[1], ids[2], added}) list->RemoveIPRule(id);
    EXPECT_TRUE(Save(k, *list));
    EXPECT_TRUE(Rows(k, 1).empty());
    EXPECT_EQ(Rows(k, 2).size(), 1u);
  }
}

TEST_F(DatabaseIPRulesTest, FailedInsertLeavesTheRowsAsTheyWere) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.trigger);
    AddRow(k, 1, L"10.0.0.1", 1, true);
    AddRow(k, 1, L"10.0.0.2", 0, true);
    const auto before = Rows(k, 1);
    // The table name is part of the trigger name because trigger names must be unique within a
    // SQLite database. The WHEN clause refuses just the mask 'bad', so inserts of other masks can
    // succeed and then have to be undone.
    Raw(std::string("CREATE TRIGGER refuse_") + k.trigger + " BEFORE INSERT ON " + k.trigger +
        " WHEN NEW.HOST_IP_MASK = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto list = Load(k, 1);
    list->AddIPRule(L"bad", 0, true);
    list->AddIPRule(L"good", 0, true);
    EXPECT_FALSE(Save(k, *list));
    // Still the two rows from before: neither 'good' nor any deletion made on the way may remain.
    EXPECT_EQ(Rows(k, 1), before);
  }
}

TEST_F(DatabaseIPRulesTest, RowsThatCouldNotBeReadAreNotDeleted) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.trigger);
    AddRow(k, 1, L"10.0.0.1", 1, true);
    // The row to be spoiled lies between two good ones. Saving a list that had read just some of
    // them would lose the others.
    AddRow(k, 1, L"10.0.0.2", 2, true);
    AddRow(k, 1, L"10.0.0.3", 3, true);
    // The mask column may hold no NULL; a type that is no number stops the load in the same way.
    Raw(std::string("UPDATE ") + k.trigger + " SET RESTRICTION_TYPE = 'abc' WHERE HOST_IP_MASK = '10.0.0.2'");
    // SQLite keeps the text in the column, so this snapshot holds kNotANumber for 10.0.0.2.
    const auto before = Rows(k, 1);
    auto list = Load(k, 1, false);
    EXPECT_FALSE(Save(k, *list));
    EXPECT_EQ(Rows(k, 1), before);
  }
}

TEST_F(DatabaseIPRulesTest, ListsAreInTheRegistryOfTheirKind) {
  std::wstring accountID, groupID;
  {
    CDatabaseIPRules account(Kind::Account);
    CDatabaseIPRules group(Kind::Group);
    // Copied out, because the lookups after the block need the IDs when the lists are gone.
    // Destroying a list must take it out of its registry, or a lookup would return a dangling
    // pointer.
    accountID = account.GetInternalID();
    groupID = group.GetInternalID();
    EXPECT_EQ(UserIPRulesRegistry().Lookup(accountID), &account);
    EXPECT_EQ(GroupIPRulesRegistry().Lookup(groupID), &group);
    EXPECT_EQ(UserIPRulesRegistry().Lookup(groupID), nullptr);
    EXPECT_FALSE(account.LoadAccountRules(Variant::I4(1)));  // no connection
  }
  EXPECT_EQ(UserIPRulesRegistry().Lookup(accountID), nullptr);
  EXPECT_EQ(GroupIPRulesRegistry().Lookup(groupID), nullptr);
}

TEST_F(DatabaseIPRulesTest, EnableIsStoredAlikeInBothDialects) {
  UseSqlServerDialect();
  const KindCase& k = kKinds[0];
  auto list = Load(k, 1);
  // One rule of each state, so true and false both make the trip through the table and back into a
  // new list.
  list->AddIPRule(L"on", 0, true);
  list->AddIPRule(L"off", 0, false);
  EXPECT_TRUE(Save(k, *list));
  EXPECT_EQ(Rows(k, 1), (std::multiset<Row>{{L"on", 0, true}, {L"off", 0, false}}));
  EXPECT_EQ(Listed(*Load(k, 1)), Rows(k, 1));
}

}  // namespace
}  // namespace bowsprit
