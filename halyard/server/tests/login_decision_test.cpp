// The login decision against a seeded database and a server object built on it (one per test
// program, as the service has one).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/tests/seeded_server.h"
#include "halyard/server/ftp_server.h"
#include "keelson/runtime/net/socket_address.h"

namespace halyard {
namespace {

// Both helpers call the real GetUser with the fixture's one client address, so what separates the
// tests is the rows they seed and the server fields they set.
class LoginDecisionTest : public testing_support::SeededServerTest {
 protected:
  // Without into the login lands in a local user whose address is its key in the login counts, so
  // it has to be removed before that object goes. With into the caller's object holds the login,
  // the removal finds no entry for the local one, and the login stays counted. Login counts alone
  // are given back here: what the login manager counts per address stays, which the multi-login
  // test relies on.
  bool Login(const std::wstring& name, const std::wstring& password, std::wstring& error, CFTPUser* into = nullptr) {
    CFTPUser user;
    // Cleared first, so that a text left by an earlier login in the same test can't pass for this
    // one's.
    error.clear();
    const bool accepted = server->GetUser(name, password, client, into ? *into : user, error);
    // A login into this local object ends with it, as a session's ends when the session leaves.
    server->m_LoginCounts.Remove(&user);
    return accepted;
  }
  std::wstring Refusal(const std::wstring& name, const std::wstring& password) {
    std::wstring error;
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_FALSE(Login(name, password, error)) << platform::text::ToUtf8(name);
    return error;
  }
};

TEST_F(LoginDecisionTest, RefusalsInTheirOrderWithTheirTexts) {
  Account(L"plain", L"pw");
  Account(L"off", L"pw", L"ACCOUNT_ENABLED=0");
  Account(L"offwhy", L"pw", L"ACCOUNT_ENABLED=0;DISABLED_REASON='Closed for audit'");
  Account(L"old", L"pw", L"USE_EXPIRE_DATE=1;EXPIRE_DATE='2001-01-01 00:00:00'");
  // Addresses outside the list are let through, so the refusal has to come from the rule row
  // below, whose mask 127.0.0.* covers the client's 127.0.0.1.
  const int ruled = Account(L"ruled", L"pw", L"ENABLE_IP_RULES=1;BLOCK_UNLISTED_IPMASKS=0");
  db.Exec(L"INSERT INTO ACCOUNTIPRULES (ACCOUNT_ID, HOST_IP_MASK, RESTRICTION_TYPE, ENABLE) VALUES (" +
          std::to_wstring(ruled) + L", '127.0.0.*', 1, TRUE)");
  // The ban is stored as a mask, 127.0.*, while the refusal names the client's full address.
  const int banned = Account(L"banned", L"pw");
  db.Exec(L"INSERT INTO BANLIST (ACCOUNT_ID, BANNED_IP, BAN_TYPE, BAN_DATE) VALUES (" + std::to_wstring(banned) +
          L", '127.0.*', 0, '2020-01-01 00:00:00')");
  // A limit of 0 is a limit and not "unlimited": the very first login is already one too many.
  Account(L"full", L"pw", L"", L"MAX_LOGINS=0");
  // The account itself is enabled and its password right, so the refusal can come from its group
  // alone.
  const int groupOff = db.InsertId(
      L"INSERT INTO GROUPS (SETTINGS_ID, QUOTA_ID, RATIO_ID, NAME, DISABLE_GROUP) VALUES (0, 0, 0, 'g1', TRUE)");
  const int member = Account(L"member", L"pw");
  db.Exec(L"INSERT INTO GROUPACCOUNT (GROUP_ID, ACCOUNT_ID) VALUES (" + std::to_wstring(groupOff) + L", " +
          std::to_wstring(member) + L")");
  // Every position of the restriction string is '0', so the outcome doesn't hang on the hour at
  // which the test runs.
  Account(L"window", L"pw", L"", L"USE_LOGIN_RESTRICTIONS=1;LOGIN_RESTRICTIONS='" + std::wstring(168, L'0') + L"'");

  struct Case {
    const wchar_t* name;
    const wchar_t* password;
    const wchar_t* text;
  };
  const Case cases[] = {
      {L"nobody", L"pw", L"Login is incorrect"},
      {L"plain", L"wrong", L"Login is incorrect"},
      {L"off", L"pw", L"Account Disabled"},
      {L"offwhy", L"pw", L"Closed for audit"},
      {L"old", L"pw", L"old ran out at 127.0.0.1"},  // the configured message
      {L"ruled", L"pw", L"Your domain or IP not allowed for this account"},
      {L"banned", L"pw", L"User IP \"127.0.0.1\" is banned"},
      {L"full", L"pw", L"Account \"full\" is full"},
      {L"member", L"pw", L"Group is disabled"},
      // Refusals before authentication answer whatever the password.
      {L"off", L"wrong", L"Account Disabled"},
      {L"banned", L"wrong", L"User IP \"127.0.0.1\" is banned"},
  };
  // All cases run against one server and one client address, so each wrong password added to the
  // table also adds to the failures counted against that address.
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.name, c.password), c.text) << platform::text::ToUtf8(c.name);

  // The login window refusal is authentication's own text.
  const std::wstring window = Refusal(L"window", L"pw");
  // rfind from position 0 can match at the start only, which makes this a prefix test: the text
  // after the first sentence is left open.
  EXPECT_EQ(window.rfind(L"Login permission denied.", 0), 0u) << platform::text::ToUtf8(window);

  // An expired account stays in the database.
  EXPECT_EQ(db.Connection().Execute(L"SELECT COUNT(*) AS N FROM ACCOUNTS WHERE NAME = 'old'").GetValue(L"N").ToInt32(),
            1);
}

TEST_F(LoginDecisionTest, SuccessFillsTheSessionUser) {
  const int id = Account(L"alice", L"secret");
  CFTPUser user;
  std::wstring error;
  // The test's own user is passed in, since the local one in Login would be gone before its fields
  // could be read.
  ASSERT_TRUE(Login(L"alice", L"secret", error, &user)) << platform::text::ToUtf8(error);
  EXPECT_EQ(user.GetAccountID().ToInt32(), id);
  EXPECT_EQ(user.GetAccountName(), L"alice");
  EXPECT_EQ(user.GetLastLoginIP(), L"127.0.0.1");
  EXPECT_EQ(server->GetLoginManager()->GetLoginCount(user, L"127.0.0.1"), 1);
}

TEST_F(LoginDecisionTest, LimitsOfTheServerAndOfOneAddress) {
  Account(L"multi", L"pw", L"", L"ENABLE_MULTI_LOGIN=1;MAX_MULTI_LOGIN=1");
  std::wstring error;
  // The first login reaches the limit of 1. Its entry in the login counts is removed on return,
  // yet the second is refused, so this limit doesn't rest on those counts.
  ASSERT_TRUE(Login(L"multi", L"pw", error)) << platform::text::ToUtf8(error);
  EXPECT_EQ(Refusal(L"multi", L"pw"), L"Maximum logins exceeded");

  // The server's limit applies to database accounts too, unless the account may bypass it.
  Account(L"crowd", L"pw");
  Account(L"vip", L"pw", L"", L"ENABLE_BYPASS_SERVER_MAX=1");
  server->USE_SERVER_MAX = 1;
  server->SERVER_MAX_USERS = -1;  // fewer than the connected count, which is 0 here
  EXPECT_EQ(Refusal(L"crowd", L"pw"), L"Server is full");
  EXPECT_TRUE(Login(L"vip", L"pw", error)) << platform::text::ToUtf8(error);
  // With the limit off, the same account and password get in, which shows that the earlier refusal
  // came from the server's limit and not from the account.
  server->USE_SERVER_MAX = 0;
  EXPECT_TRUE(Login(L"crowd", L"pw", error)) << platform::text::ToUtf8(error);
}

TEST_F(LoginDecisionTest, MissingHomeFolder) {
  Account(L"homeless", L"pw");
  // The account row stays, so the login and the refusal below differ in the server's flag alone.
  std::filesystem::remove_all(db.Folder() + "/homes/homeless");
  std::wstring error;
  EXPECT_TRUE(Login(L"homeless", L"pw", error)) << platform::text::ToUtf8(error);  // not validated
  server->VALIDATE_HOME_FOLDER = true;
  EXPECT_EQ(Refusal(L"homeless", L"pw"), L"Home Folder does not exist. Please contact the administrator");
}

TEST_F(LoginDecisionTest, WrongPasswordsCountTowardsTheServerBan) {
  Account(L"bob", L"right");
  Refusal(L"bob", L"w1");
  Refusal(L"bob", L"w2");
  // The ban starts with the third failure: w1 and w2 leave the address free, w3 bans it.
  EXPECT_FALSE(server->IsTemporarilyBannedAddress(client));
  Refusal(L"bob", L"w3");
  EXPECT_TRUE(server->IsTemporarilyBannedAddress(client));
  // Refusals that are not authentication failures count nothing.
  const auto before = server->ServerBans().FindTracker(L"127.0.0.1")->failures;
  // A disabled account is refused before its password is looked at, so the failure count must stay
  // where the three wrong passwords left it.
  Account(L"off2", L"pw", L"ACCOUNT_ENABLED=0");
  Refusal(L"off2", L"pw");
  EXPECT_EQ(server->ServerBans().FindTracker(L"127.0.0.1")->failures, before);
}

// The retry ban counts attempts, not failures: with MAX_LOGIN_ATTEMPTS=2 two correct logins pass
// and the third within the interval is refused, right password or not. MAX_MULTI_LOGIN=10 keeps
// the multi-login limit from answering first.
TEST_F(LoginDecisionTest, RetryBanRefusesTheLoginThatTriggersIt) {
  const int id = Account(L"quick", L"pw", L"",
                         L"ENABLE_RETRY_BAN=1;MAX_LOGIN_ATTEMPTS=2;RETRY_INTERVAL=60;BAN_TYPE=1;MAX_MULTI_LOGIN=10");
  std::wstring error;
  ASSERT_TRUE(Login(L"quick", L"pw", error)) << platform::text::ToUtf8(error);
  ASSERT_TRUE(Login(L"quick", L"pw", error)) << platform::text::ToUtf8(error);
  EXPECT_EQ(Refusal(L"quick", L"pw"), L"User IP \"127.0.0.1\" is banned");
  // The ban is also stored for the account, with the type its settings name.
  EXPECT_EQ(db.Connection()
                .Execute(L"SELECT BAN_TYPE FROM BANLIST WHERE ACCOUNT_ID = " + std::to_wstring(id))
                .GetValue(L"BAN_TYPE")
                .ToInt32(),
            1);
}

TEST_F(LoginDecisionTest, ServerObjectProperties) {
  using platform::com::Variant;
  const uint16_t get = CFTPServer::kDispatchPropertyGet, put = CFTPServer::kDispatchPropertyPut;
  Variant v;
  ASSERT_TRUE(server->GetServerObjectProperty(2112, get, {}, v));
  EXPECT_EQ(v.ToString(), L"Orvik FTP Server");
  // Writing an empty name succeeds; the default comes back when the name is read.
  EXPECT_TRUE(server->PutServerObjectProperty(2112, put, {Variant(L"")}));
  ASSERT_TRUE(server->GetServerObjectProperty(2112, get, {}, v));
  EXPECT_EQ(v.ToString(), L"Orvik FTP Server");  // an empty name reads as the default
  EXPECT_TRUE(server->PutServerObjectProperty(2112, put, {Variant(L"Harbour")}));
  ASSERT_TRUE(server->GetServerObjectProperty(2112, get, {}, v));
  EXPECT_EQ(v.ToString(), L"Harbour");
  ASSERT_TRUE(server->GetServerObjectProperty(2116, get, {}, v));
  EXPECT_EQ(v.ToString(), L"UNIVERSAL");
  ASSERT_TRUE(server->GetServerObjectProperty(2115, get, {}, v));
  EXPECT_FALSE(v.ToBool());
  // Only reads of known properties, and only the name is written (with one argument).
  EXPECT_FALSE(server->GetServerObjectProperty(2111, get, {}, v));
  // The flag has to fit the call as well as the number: 2112 is a known property, yet a read with
  // the put flag fails, as does a write with the get flag below.
  EXPECT_FALSE(server->GetServerObjectProperty(2112, put, {}, v));
  EXPECT_FALSE(server->PutServerObjectProperty(2100, put, {Variant(5)}));
  EXPECT_FALSE(server->PutServerObjectProperty(2112, put, {}));
  EXPECT_FALSE(server->PutServerObjectProperty(2112, get, {Variant(L"x")}));
}

TEST_F(LoginDecisionTest, AccountCacheServesLaterLoginsUntilRefreshed) {
  const int id = Account(L"cached", L"first");
  std::wstring error;
  ASSERT_TRUE(Login(L"cached", L"first", error)) << platform::text::ToUtf8(error);
  // The password is changed behind the server's back, straight in the database, so the cached
  // account and the stored one now disagree.
  db.Exec(L"UPDATE ACCOUNTS SET PASSWORD = 'second' WHERE ID = " + std::to_wstring(id));
  EXPECT_TRUE(Login(L"cached", L"first", error)) << platform::text::ToUtf8(error);  // the cached account
  server->ClearAccountCache();
  EXPECT_EQ(Refusal(L"cached", L"first"), L"Login is incorrect");
  EXPECT_TRUE(Login(L"cached", L"second", error)) << platform::text::ToUtf8(error);
  // Without caching every login reads the account afresh.
  server->ENABLE_DBASE_CACHING = 0;
  // This login would put the account with "second" into the cache if caching were still on, and
  // "third" would then be refused.
  ASSERT_TRUE(Login(L"cached", L"second", error));
  db.Exec(L"UPDATE ACCOUNTS SET PASSWORD = 'third' WHERE ID = " + std::to_wstring(id));
  EXPECT_TRUE(Login(L"cached", L"third", error)) << platform::text::ToUtf8(error);
}

}  // namespace
}  // namespace halyard
