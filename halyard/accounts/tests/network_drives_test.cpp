// The network shares an account's and its group's folder rows name, connected as the account
// loads: each share must be configured and its folder reachable; each reached share is listed
// once; a stored password form that cannot hold the password refuses the share.
#include <gtest/gtest.h>

#include <filesystem>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/server_values.h"
#include "halyard/accounts/tests/account_db.h"
#include "halyard/vfs/network_shares.h"
#include "keelson/runtime/sync/managed_critical_section.h"

namespace halyard {
namespace {

using platform::com::Variant;
using testing_support::AccountDb;
using testing_support::Columns;

// kStoredSecret was made with this key, so a change to either one needs a matching change to the
// other.
const std::string kKey = "Orvik-network-drive-key-0123456789abcdefghijk";
// "secret" in the stored form with that key (6 bytes).
const wchar_t* const kStoredSecret = L"nrHIie4gEHr96xoGIOvaxJ==";

std::string TestKey() { return kKey; }
bool NoAuthentication(CAuthenticationSettings&) { return false; }
int64_t BanInterval() { return 300; }
bool Broadcast() { return true; }
void NoBan(const Variant&, const std::wstring&, int32_t) {}
int64_t NoQuota(const Variant&, bool, int32_t, bool, platform::com::DATE) { return 0; }
// The functions are matched to the source's members by position, so their order matters. TestKey
// supplies the key for stored passwords; the others are fixed answers that let an account load
// without a running server.
const CServerValueSource kSource{NoAuthentication, BanInterval, Broadcast, NoBan, NoQuota, TestKey};

class NetworkDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    SetServerValueSource(&kSource);
    mounted = db.Dir() + "/mounted";
    std::filesystem::create_directories(mounted + "/docs");
    std::filesystem::create_directories(mounted + "/team");
    // The folder behind the third share is deliberately not created, which makes it configured but
    // unreachable.
    SetNetworkShares({{L"\\\\files\\docs", platform::text::FromUtf8(mounted + "/docs")},
                      {L"\\\\files\\team", platform::text::FromUtf8(mounted + "/team")},
                      {L"\\\\files\\gone", platform::text::FromUtf8(mounted + "/gone")}});
  }
  // Both settings live outside the fixture, so they are undone here to keep later tests from
  // seeing these shares or this source.
  void TearDown() override {
    SetNetworkShares({});
    SetServerValueSource(nullptr);
  }
  // Inserts one folder row that names a network share, for an account or a group depending on the
  // table and owner column. The password columns passed in are laid over the plain-text defaults.
  void AddShare(const wchar_t* table, const wchar_t* owner, int ownerId, const wchar_t* path,
                const Columns& password = {}) {
    Columns columns = {{owner, ownerId},
                       {L"ROOT_ID", -1},
                       {L"NAME", L"unused"},
                       {L"ALIAS", L"share"},
                       {L"TYPE", 2},
                       {L"USE_CONNECTNETWORK_DRIVE", true},
                       {L"NETWORK_PATH", path},
                       {L"NETWORK_USERNAME", L"svc"},
                       {L"NETWORK_PASSWORD", L"plain"}};
    // A column that is already there gets the new value and others are appended, so no default is
    // named twice in the insert. For example, NETWORK_PASSWORD replaces "plain", while
    // NETWORK_PASSWORD_MODE is added.
    for (const auto& c : password) {
      bool replaced = false;
      for (auto& existing : columns)
        if (existing.first == c.first) existing.second = c.second, replaced = true;
      if (!replaced) columns.push_back(c);
    }
    db.Insert(table, columns);
  }
  // The user lasts only for this call, but the list belongs to the fixture. The result therefore
  // holds the names from earlier loads in the same test too, unless the list was cleared in
  // between.
  std::vector<std::wstring> Load(int accountId) {
    CFTPUser user;
    EXPECT_TRUE(user.LoadDatabaseUser(db.Connection(), Variant(accountId), &list));
    return list.Names();
  }

  AccountDb db;
  std::string mounted;
  // Must stay declared before the list, which is built with a reference to it: members are
  // constructed in this order and destroyed in reverse.
  CManagedCriticalSection lock{L"NetworkDrivesTest::List"};
  CNetConnectionList list{lock};
};

TEST_F(NetworkDrives, ReachedSharesOfTheAccountAndItsGroupAreListedOnce) {
  const auto a = db.AddAccount(L"member", {{L"FOLDER_PROPERTIES", 0}});
  const auto g = db.AddGroup(L"team", {{L"ENABLE_RATIO", false}}, {{L"ENABLE_QUOTA", false}});
  db.Join(a.id, g.id);
  AddShare(L"FOLDERS", L"ACCOUNT_ID", a.id, L"\\\\files\\docs");
  // The same path a second time, to show that two rows for one share give one entry.
  AddShare(L"FOLDERS", L"ACCOUNT_ID", a.id, L"\\\\files\\docs");
  AddShare(L"GROUPFOLDERS", L"GROUP_ID", g.id, L"\\\\files\\team");
  // Not configured, and configured on a folder that is not there: neither is reached, and the
  // rows after them are still tried.
  AddShare(L"FOLDERS", L"ACCOUNT_ID", a.id, L"\\\\files\\unknown");
  AddShare(L"FOLDERS", L"ACCOUNT_ID", a.id, L"\\\\files\\gone");
  // The comparison is ordered: the account's own share comes before the one from its group.
  EXPECT_EQ(Load(a.id), (std::vector<std::wstring>{L"\\\\files\\docs", L"\\\\files\\team"}));
  // A second login lists nothing twice.
  EXPECT_EQ(Load(a.id), (std::vector<std::wstring>{L"\\\\files\\docs", L"\\\\files\\team"}));
}

TEST_F(NetworkDrives, AStoredFormThatCannotHoldThePasswordRefusesTheShare) {
  struct Case {
    const char* name;
    Columns password;
    bool reached;
  };
  // The stored text is 24 base64 characters with two of padding, so it decodes to 16 bytes: a
  // length of 6 fits and 17 does not. A length of 99 does no harm when the mode is off or the
  // stored text is empty, and a row without a length is accepted.
  const Case cases[] = {
      {"stored form",
       {{L"NETWORK_PASSWORD", kStoredSecret}, {L"NETWORK_PASSWORD_MODE", true}, {L"NETWORK_PASSWORD_LENGTH", 6}},
       true},
      {"length past the decrypted bytes",
       {{L"NETWORK_PASSWORD", kStoredSecret}, {L"NETWORK_PASSWORD_MODE", true}, {L"NETWORK_PASSWORD_LENGTH", 17}},
       false},
      {"text that decodes to nothing",
       {{L"NETWORK_PASSWORD", L"*"}, {L"NETWORK_PASSWORD_MODE", true}, {L"NETWORK_PASSWORD_LENGTH", 0}},
       false},
      {"plain text", {{L"NETWORK_PASSWORD_MODE", false}, {L"NETWORK_PASSWORD_LENGTH", 99}}, true},
      {"empty stored text",
       {{L"NETWORK_PASSWORD", L""}, {L"NETWORK_PASSWORD_MODE", true}, {L"NETWORK_PASSWORD_LENGTH", 99}},
       true},
      {"no length", {{L"NETWORK_PASSWORD", kStoredSecret}, {L"NETWORK_PASSWORD_MODE", true}}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the docs entry from the first case would still be listed, and a refused share
    // would count as 1.
    list.Clear();
    // A new account for each case keeps its folder rows down to the single one added below, so the
    // list ends up with one name or none.
    const auto a = db.AddAccount(L"pw" + std::to_wstring(++n));
    AddShare(L"FOLDERS", L"ACCOUNT_ID", a.id, L"\\\\files\\docs", c.password);
    EXPECT_EQ(Load(a.id).size(), c.reached ? 1u : 0u);
  }
}

}  // namespace
}  // namespace halyard
