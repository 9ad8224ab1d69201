/*
 * Gives a test its own database file and one open connection to it. The constructor makes the
 * folder, has the schema built there and only then opens the connection; the destructor closes the
 * connection before it deletes the folder, so the file is no longer in use by it.
 */
#pragma once
// A fresh database with the full schema in a temporary folder, removed again with the fixture.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "keelson/schema/ado_manager.h"
#include "platform/db/db.h"
#include "platform/text/text.h"

namespace halyard::testing_support {

class SeededDatabase {
 public:
  SeededDatabase() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/orvik-access-XXXXXX";
    m_dir = mkdtemp(dir);
    const std::wstring cs =
        L"Provider=Microsoft.Jet.OLEDB.4.0; data source=" + platform::text::FromUtf8(m_dir + "/orvik.mdb");
    CADOManager(cs).UpgradeDatabase();
    m_connection.Open(cs);
    m_connectionString = cs;
  }
  ~SeededDatabase() {
    m_connection.Close();
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  platform::db::Connection& Connection() { return m_connection; }
  const std::wstring& ConnectionString() const { return m_connectionString; }
  const std::string& Folder() const { return m_dir; }
  void Exec(const std::wstring& sql) { m_connection.Execute(sql); }
  // The new row's ID.
  int InsertId(const std::wstring& sql) {
    m_connection.Execute(sql);
    // The identity belongs to the connection, so it is read on the one that did the insert, before
    // another insert can replace it.
    return m_connection.Execute(L"SELECT @@IDENTITY AS ID").GetValue(L"ID").ToInt32();
  }

 private:
  std::string m_dir;
  std::wstring m_connectionString;
  platform::db::Connection m_connection;
};

}  // namespace halyard::testing_support
