// A program folder with a database made by the schema manager, the registries' sections made, and
// helpers that read and write rows on connections of their own (so they see only what was
// committed) or straight through SQLite (for triggers).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <initializer_list>
#include <string>

#include "bowsprit/data/database_core.h"
#include "bowsprit/data/internal_id_registry.h"
#include "bowsprit/data/statements.h"
#include "bowsprit/data/tests/data_fixture.h"

namespace bowsprit::testing {

class RecordTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    CreateRegistryLocks();
    m_file = "orvik.mdb";
    m_connectionString = GetConnectionString();
    MakeServerDatabase();
  }
  void TearDown() override {
    DeleteRegistryLocks();
    ProgramFolderTest::TearDown();
  }

  // Serves the tests from a database reached through ODBC under the provider "SQLOLEDB.1" (the
  // SQLite driver standing in for SQL Server), configured in config.xml.
  void UseSqlServerDialect() {
    m_file = "odbc.db";
    m_connectionString = L"Provider=SQLOLEDB.1;Driver=SQLite3;Database=" + WPath(m_file);
    WriteConfig("<CONFIG><DATABASE ConnectionString=\"" + platform::text::ToUtf8(m_connectionString) + "\"/></CONFIG>");
    MakeServerDatabase();
  }

  // The schema, then the server's "UNIVERSAL" settings row with the schema manager's defaults.
  void MakeServerDatabase() {
    MakeDatabase(m_connectionString);
    Exec(L"INSERT INTO SERVERSETTINGS (SERVER_IDENTIFIER) VALUES (?)", {platform::com::Variant(L"UNIVERSAL")});
    MakeDatabase(m_connectionString);
  }

  platform::db::Connection Open() const { return OpenDatabaseConnection(m_connectionString); }

  void Exec(const wchar_t* sql, std::initializer_list<platform::com::Variant> values = {}) const {
    platform::db::Connection c = Open();
    bowsprit::Run(c, sql, values);
    c.Close();
  }

  platform::com::Variant Scalar(const wchar_t* sql, std::initializer_list<platform::com::Variant> values = {}) const {
    platform::db::Connection c = Open();
    platform::db::Recordset rs = Query(c, sql, values);
    platform::com::Variant v;
    if (!rs.IsEOF()) v = rs.GetValue(0L);
    rs.Close();
    c.Close();
    return v;
  }

  long Count(const wchar_t* sql, std::initializer_list<platform::com::Variant> values = {}) const {
    return Scalar(sql, values).ToInt32();
  }

  // Runs SQL on the database file itself, past the data layer (triggers, values of the wrong type).
  void Raw(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Path(m_file).c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql;
    sqlite3_free(error);
    sqlite3_close(db);
  }

  std::string m_file;
  std::wstring m_connectionString;
};

}  // namespace bowsprit::testing
