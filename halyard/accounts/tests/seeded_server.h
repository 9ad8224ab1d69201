/*
 * Prepares a configured server for each test and builds the linked rows an account needs. The
 * database member exists before SetUp runs, so its folder can take the configuration file and
 * serve as the server's home. Account() then writes settings, quota, ratio and folder rows and
 * ties them together by their IDs, with Set() applying whatever extra columns a test asks for.
 */
#pragma once
// A server object on a seeded database (one per test program, as the service has one), with a
// helper that adds a stand-alone account.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "halyard/accounts/tests/seeded_database.h"
#include "halyard/server/ftp_server.h"
#include "keelson/runtime/net/socket_address.h"

namespace halyard::testing_support {

class SeededServerTest : public ::testing::Test {
 protected:
  testing_support::SeededDatabase db;
  CFTPServer* server = nullptr;
  const CSocketAddress client{L"127.0.0.1", 40000};

  void SetUp() override {
    const std::string home = db.Folder();
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the server is created.
    std::ofstream(home + "/config.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CONFIGURATION>\n"
        << "<DATABASE ConnectionString=\"Provider=Microsoft.Jet.OLEDB.4.0; data source=" << home
        << "/orvik.mdb\" DatabaseType=\"Detect\" ServerIdentifier=\"UNIVERSAL\"/>\n"
        << "<LOGS ServerLogFolder=\"" << home << "/Server Logs\" ClientLogFolder=\"" << home
        << "/ClientLogs\" UseUnicode=\"false\"/>\n"
        << "<MESSAGE Type=\"AccountExpired\" Text=\"%ACCOUNT_NAME% ran out at %REMOTE_IP%\"/>\n"
        << "</CONFIGURATION>\n";
    // Must be set before the server is created, so that the folder with the new configuration is
    // already named when it starts.
    setenv("ORVIK_HOME", home.c_str(), 1);
    server = CFTPServer::CreateSingleton().get();
    ASSERT_NE(server, nullptr);
    // Set anew for each test, so a value changed by an earlier test on the same server does not
    // carry over.
    server->ENABLE_DBASE_CACHING = 1;
    server->VALIDATE_HOME_FOLDER = false;
    server->BAN_LOGIN_FAILURES = true;
    server->MAX_LOGIN_FAILURES = 3;
  }

  // An account with its own settings row and an existing home folder; answers its ID.
  int Account(const std::wstring& name, const std::wstring& password, const std::wstring& accountColumns = L"",
              const std::wstring& settingsColumns = L"") {
    const std::string homeDir = db.Folder() + "/homes/" + platform::text::ToUtf8(name);
    std::filesystem::create_directories(homeDir);
    // The rows the account refers to are inserted first, because its own insert needs their IDs.
    const int settings = db.InsertId(L"INSERT INTO SETTINGS (IDLE_TIMEOUT) VALUES (300)");
    Set(L"SETTINGS", settings, settingsColumns);
    const int quota = db.InsertId(L"INSERT INTO QUOTAS (ENABLE_QUOTA) VALUES (0)");
    const int ratio = db.InsertId(L"INSERT INTO RATIOS (ENABLE_RATIO) VALUES (0)");
    const int folder = db.InsertId(
        L"INSERT INTO FOLDERS (ACCOUNT_ID, ROOT_ID, NAME, ALIAS, TYPE, FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST, "
        L"PASS_DOWN_FLAGS) VALUES (-1, -1, '" +
        platform::text::FromUtf8(homeDir) + L"', '/', 0, 1, 1, 1)");
    // The account's own ID is not known until the row exists, so ACCOUNT_ID starts as -1. The
    // password is stored as given, with format 0.
    const int id = db.InsertId(
        L"INSERT INTO ACCOUNTS (ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, QUOTA_ID, RATIO_ID, NAME, PROFILE_NAME, "
        L"PASSWORD, PASSWORD_FORMAT, ACCOUNT_ENABLED, FIRST_LOGIN, USE_EXPIRE_DATE, FOLDER_PROPERTIES, ACCOUNT_TYPE) "
        L"VALUES (-1, " +
        std::to_wstring(settings) + L", " + std::to_wstring(folder) + L", " + std::to_wstring(quota) + L", " +
        std::to_wstring(ratio) + L", '" + name + L"', '" + name + L"', '" + password + L"', 0, 1, 0, 0, 1, 0)");
    Set(L"ACCOUNTS", id, accountColumns);
    db.Exec(L"UPDATE ACCOUNTS SET ACCOUNT_ID = ID WHERE ID = " + std::to_wstring(id));
    // The folder row was written before the account, so it too waits with -1 for its owner and its
    // root. It becomes its own root here.
    db.Exec(L"UPDATE FOLDERS SET ACCOUNT_ID = " + std::to_wstring(id) + L", ROOT_ID = ID WHERE ID = " +
            std::to_wstring(folder));
    return id;
  }
  // Columns given as "A=1;B='x'" set on one row.
  void Set(const std::wstring& table, int id, const std::wstring& columns) {
    // Without assignments the UPDATE would not be valid SQL, so an empty text means there is
    // nothing to change.
    if (columns.empty()) return;
    std::wstring assignments = columns;
    // Each semicolon becomes a comma, even inside quotes, so "A=1;B='x'" turns into "A=1,B='x'"
    // and a value can't itself contain a semicolon.
    for (auto& ch : assignments)
      if (ch == L';') ch = L',';
    db.Exec(L"UPDATE " + table + L" SET " + assignments + L" WHERE ID = " + std::to_wstring(id));
  }
};

}  // namespace halyard::testing_support
