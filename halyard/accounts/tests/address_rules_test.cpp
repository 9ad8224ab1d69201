/*
 * Runs the server-wide address checks and the bandwidth folder lookup against rows that each test
 * inserts into a seeded database. The fixture builds the rows and holds the lists object whose
 * switches go into the address queries, so a test can change a switch between two calls. Expected
 * results sit in tables of cases, and the case loops share the rows or clear them first.
 */
#include "halyard/accounts/address_rules.h"

#include <gtest/gtest.h>

#include "halyard/accounts/bandwidth_folders.h"
#include "halyard/accounts/tests/seeded_database.h"

namespace halyard {
namespace {

class ServerListsTest : public ::testing::Test {
 protected:
  testing_support::SeededDatabase db;
  // Restrictions and exclusions both start switched on. The server identifier has to equal the one
  // the insert helpers write, or no row would match.
  CServerAddressLists lists{true, false, true, L"UNIVERSAL"};
  // Counts up over all insert helpers, so rows get g1, g2 and so on, and no identifier repeats
  // within a test even after a DELETE.
  int guid = 0;

  // Type 1 refuses an address and type 0 admits it, as the cases below show.
  void Domain(const std::wstring& mask, int type, const std::wstring& server = L"UNIVERSAL") {
    db.Exec(L"INSERT INTO SERVERDOMAINS (GUID, HOST_IP_MASK, RESTRICTION_TYPE, SERVER_IDENTIFIER) VALUES ('g" +
            std::to_wstring(++guid) + L"', '" + mask + L"', " + std::to_wstring(type) + L", '" + server + L"')");
  }
  void Exclusion(const std::wstring& mask, int type) {
    db.Exec(L"INSERT INTO SERVERIPEXCLUSIONS (GUID, HOST_IP_MASK, EXCLUSION_TYPE, SERVER_IDENTIFIER) VALUES ('g" +
            std::to_wstring(++guid) + L"', '" + mask + L"', " + std::to_wstring(type) + L", 'UNIVERSAL')");
  }
  bool Restricted(const std::wstring& ip, const std::wstring& host = L"") {
    return QueryRestrictedIP(db.Connection(), lists, ip, host);
  }
};

TEST_F(ServerListsTest, RestrictionsTable) {
  struct Rule {
    const wchar_t* mask;
    int type;
  };
  struct Case {
    bool nonListed;
    std::vector<Rule> rules;
    const wchar_t* address;
    const wchar_t* host;
    bool refused;
  };
  const Case cases[] = {
      {true, {}, L"10.0.0.1", L"", true},  // nothing listed, unlisted refused: everybody
      {false, {}, L"10.0.0.1", L"", false},
      {false, {{L"10.0.0.0/8", 1}, {L"10.1.2.*", 0}}, L"10.1.2.5", L"", true},  // network first
      {true, {{L"192.168.1.0/24", 0}, {L"192.168.0.0/16", 1}}, L"192.168.1.7", L"", false},
      {true, {{L"192.168.1.0/24", 0}, {L"192.168.0.0/16", 1}}, L"192.168.2.7", L"", true},
      {false, {{L"*.bad.example", 1}}, L"10.0.0.9", L"x.bad.example", true},  // by confirmed name
      {false, {{L"*.bad.example", 1}}, L"10.0.0.9", L"", false},
      {false, {{L"10.*", 1}, {L"10.0.*", 0}}, L"10.0.0.9", L"", true},  // refusing mask wins
      {true, {{L"10.0.*", 0}}, L"10.0.0.9", L"", false},
      {false, {{L"10.0.0.9", 1}}, L"10.0.0.9", L"", true},
      {false, {{L"10.0.0.0/8", 1}}, L"11.0.0.1", L"", false},
  };
  for (const auto& c : cases) {
    // Without this the rows of earlier cases would decide the later ones.
    db.Exec(L"DELETE FROM SERVERDOMAINS");
    for (const auto& r : c.rules) Domain(r.mask, r.type);
    Domain(L"*", 1, L"OTHER");  // another server's rows never count
    lists.restrictNonListed = c.nonListed;
    EXPECT_EQ(Restricted(c.address, c.host), c.refused) << c.address;
  }
  lists.enableRestricted = false;
  EXPECT_FALSE(Restricted(L"10.0.0.9"));
}

TEST_F(ServerListsTest, ExclusionsTable) {
  Exclusion(L"10.0.0.0/8", 4);
  Exclusion(L"10.*", 3);
  Exclusion(L"192.168.*", 3);
  Exclusion(L"*.trusted.example", 4);
  struct Case {
    const wchar_t* address;
    const wchar_t* host;
    int type;
    bool excluded;
  };
  const Case cases[] = {
      {L"10.1.1.1", L"", 4, true},
      {L"10.1.1.1", L"", 3, false},  // a network of another type ends the test
      {L"192.168.5.5", L"", 3, true},
      {L"192.168.5.5", L"", 4, false},
      {L"172.16.0.1", L"a.trusted.example", 4, true},
      {L"172.16.0.1", L"a.trusted.example", 3, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QueryExcludedIP(db.Connection(), lists, c.address, c.host, c.type), c.excluded)
        << c.address << " " << c.type;
  // Repeats the first case, which was true with the switch on.
  lists.enableExclusions = false;
  EXPECT_FALSE(QueryExcludedIP(db.Connection(), lists, L"10.1.1.1", L"", 4));
}

TEST_F(ServerListsTest, BandwidthFolders) {
  auto row = [&](const wchar_t* folder, int up, int down, bool sub) {
    db.Exec(std::wstring(L"INSERT INTO SERVERFOLDERBANDWIDTH (GUID, FOLDER, UPLOAD_SPEED, DOWNLOAD_SPEED, "
                         L"APPLY_SUBFOLDERS, SERVER_IDENTIFIER) VALUES ('g") +
            std::to_wstring(++guid) + L"', '" + folder + L"', " + std::to_wstring(up) + L", " + std::to_wstring(down) +
            L", " + (sub ? L"TRUE" : L"FALSE") + L", 'UNIVERSAL')");
  };
  row(L"/srv/Data", 100, 0, true);
  row(L"/srv/exact/file.bin", 0, 50, false);
  row(L"/srv", 0, 70, true);
  struct Case {
    const wchar_t* path;
    bool upload;
    bool applies;
    int speed;
  };
  // The stored /srv/Data matches /srv/data, so case is ignored. A download of /srv/data/x.bin
  // passes over that row, whose download speed is 0, and takes 70 from /srv.
  const Case cases[] = {
      {L"/srv/data/x.bin", true, true, 100},
      {L"/srv/Database/y.bin", true, true, 100},  // a plain text prefix
      {L"/tmp/x.bin", true, false, -1},
      {L"/SRV/EXACT/FILE.BIN", false, true, 50},
      {L"/srv/exact/file.bin.part", false, true, 70},  // not the very path: the /srv row
      {L"/srv/data/x.bin", false, true, 70},           // upload-only row never applies to downloads
  };
  for (const auto& c : cases) {
    // The start value of -1 shows that a lookup without a match leaves the speed alone.
    int32_t speed = -1;
    EXPECT_EQ(QueryBandwidthFolder(db.Connection(), L"UNIVERSAL", c.path, c.upload, speed, L"test"), c.applies)
        << c.path;
    EXPECT_EQ(speed, c.speed) << c.path;
  }
  row(L"", 33, 0, true);  // an empty folder with subfolders applies to everything
  db.Exec(L"DELETE FROM SERVERFOLDERBANDWIDTH WHERE FOLDER <> ''");
  int32_t speed = 0;
  EXPECT_TRUE(QueryBandwidthFolder(db.Connection(), L"UNIVERSAL", L"/anything", true, speed, L"test"));
  EXPECT_EQ(speed, 33);
}

}  // namespace
}  // namespace halyard
