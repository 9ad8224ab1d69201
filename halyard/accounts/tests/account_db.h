/*
 * The constructor makes the folder, builds the schema in it and opens the one connection on which
 * the helpers run. Insert and Update put table and column names into the SQL text and pass the
 * values as parameters. AddAccount and AddGroup are built on them: they insert the rows an account
 * or group refers to first, to learn their IDs, then the owning row, and finally fill in the
 * references that could not be known earlier. Join links the two by the IDs they returned.
 */
#pragma once
// A seeded database for the account tests: a fresh embedded database in a temporary folder,
// brought to the current schema, with helpers to add rows.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "keelson/schema/ado_manager.h"
#include "platform/com/variant.h"
#include "platform/db/db.h"
#include "platform/text/text.h"

namespace halyard::testing_support {

using Columns = std::vector<std::pair<std::wstring, platform::com::Variant>>;

class AccountDb {
 public:
  AccountDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-accounts-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so tmpl then holds the path of the
    // folder it created.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    m_dir = tmpl;
    m_connectionString =
        L"Provider=Microsoft.Jet.OLEDB.4.0; data source=" + platform::text::FromUtf8(m_dir) + L"/orvik.mdb";
    // The manager is a temporary, destroyed at the end of this statement, before m_connection
    // opens the same database.
    CADOManager(m_connectionString).UpgradeDatabase();
    m_connection.Open(m_connectionString);
  }
  ~AccountDb() {
    // Closed first, because the database file lies in the folder about to be removed. A removal
    // that fails reports into ec instead of throwing out of the destructor.
    m_connection.Close();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  // A copy's destructor would delete the folder while the other object still works in it.
  AccountDb(const AccountDb&) = delete;
  AccountDb& operator=(const AccountDb&) = delete;

  platform::db::Connection& Connection() { return m_connection; }
  const std::string& Dir() const { return m_dir; }

  // Names, marks and parameters grow in step, so the nth "?" belongs to the nth column: NAME and
  // TYPE give "(NAME, TYPE) VALUES (?, ?)". The list must hold at least one column. Returns the ID
  // of the new row.
  int Insert(const std::wstring& table, const Columns& columns) {
    std::wstring names, marks;
    platform::db::Command cmd;
    cmd.SetActiveConnection(m_connection);
    for (const auto& [name, value] : columns) {
      names += (names.empty() ? L"" : L", ") + name;
      marks += marks.empty() ? L"?" : L", ?";
      cmd.AppendParameter(
          platform::db::Command::CreateParameter(name, platform::db::adVariant, platform::db::adParamInput, 0, value));
    }
    cmd.SetCommandText(L"INSERT INTO " + table + L" (" + names + L") VALUES (" + marks + L")");
    cmd.Execute();
    // Answers the last ID generated on this connection, so it has to be read here, before another
    // insert.
    return m_connection.Execute(L"SELECT @@IDENTITY AS ID").GetValue(L"ID").ToInt32();
  }

  void Update(const std::wstring& table, int id, const Columns& columns) {
    std::wstring sets;
    platform::db::Command cmd;
    cmd.SetActiveConnection(m_connection);
    for (const auto& [name, value] : columns) {
      sets += (sets.empty() ? L"" : L", ") + name + L" = ?";
      cmd.AppendParameter(
          platform::db::Command::CreateParameter(name, platform::db::adVariant, platform::db::adParamInput, 0, value));
    }
    // Added last because its "?" stands after those of the SET list, and the marks are matched by
    // position.
    cmd.AppendParameter(platform::db::Command::CreateParameter(
        L"ID", platform::db::adInteger, platform::db::adParamInput, 0, platform::com::Variant(id)));
    cmd.SetCommandText(L"UPDATE " + table + L" SET " + sets + L" WHERE ID = ?");
    cmd.Execute();
  }

  // The integers are row IDs, each in its own table; home is the UTF-8 path of the folder on disk.
  struct Account {
    int id, settings, quota, ratio, folder;
    std::string home;
  };

  // A stand-alone account (own settings, quota, ratio and root folder on disk). Extra columns
  // go to each row.
  Account AddAccount(const std::wstring& name, const Columns& account = {}, const Columns& settings = {},
                     const Columns& ratio = {}, const Columns& quota = {}) {
    Account a;
    a.home = m_dir + "/homes/" + platform::text::ToUtf8(name);
    std::filesystem::create_directories(a.home);
    // A list the caller passes replaces the default column instead of adding to it, here and in
    // the two rows below.
    a.settings = Insert(L"SETTINGS", settings.empty() ? Columns{{L"IDLE_TIMEOUT", 300}} : settings);
    a.quota = Insert(L"QUOTAS", quota.empty() ? Columns{{L"ENABLE_QUOTA", false}} : quota);
    a.ratio = Insert(L"RATIOS", ratio.empty() ? Columns{{L"ENABLE_RATIO", false}} : ratio);
    // The -1 values hold the place of two IDs that do not exist yet: the account's, and this
    // folder's own.
    a.folder = Insert(L"FOLDERS", {{L"ACCOUNT_ID", -1},
                                   {L"ROOT_ID", -1},
                                   {L"NAME", platform::text::FromUtf8(a.home)},
                                   {L"ALIAS", L"/"},
                                   {L"TYPE", 0},
                                   {L"FILE_PERMISSION_READ", true},
                                   {L"FOLDER_PERMISSION_LIST", true},
                                   {L"PASS_DOWN_FLAGS", 1}});
    Columns columns = {{L"ACCOUNT_ID", -1},       {L"SETTINGS_ID", a.settings}, {L"HOME_FOLDER_ID", a.folder},
                       {L"QUOTA_ID", a.quota},    {L"RATIO_ID", a.ratio},       {L"NAME", name},
                       {L"PASSWORD", L"secret"},  {L"PASSWORD_FORMAT", 0},      {L"ACCOUNT_ENABLED", true},
                       {L"FOLDER_PROPERTIES", 1}, {L"ACCOUNT_TYPE", 0},         {L"RATIO_PROPERTIES", 0},
                       {L"QUOTA_PROPERTIES", 0}};
    // A caller's column takes over the default of the same name, so that no column is named twice
    // in the INSERT; other names are appended. ACCOUNT_ENABLED false, for example, overrides the
    // true above. Names are compared exactly, including case.
    for (const auto& c : account) {
      bool replaced = false;
      for (auto& existing : columns)
        if (existing.first == c.first) existing.second = c.second, replaced = true;
      if (!replaced) columns.push_back(c);
    }
    a.id = Insert(L"ACCOUNTS", columns);
    // Now that both IDs are known, the account points to itself, and the folder to its account and
    // to itself as its own root.
    Update(L"ACCOUNTS", a.id, {{L"ACCOUNT_ID", a.id}});
    Update(L"FOLDERS", a.folder, {{L"ACCOUNT_ID", a.id}, {L"ROOT_ID", a.folder}});
    return a;
  }

  struct Group {
    int id, ratio, quota, root;
    std::string home;
  };

  // A group with its own ratio and quota rows and a root folder row (ALIAS "/").
  Group AddGroup(const std::wstring& name, const Columns& ratio, const Columns& quota, const Columns& group = {}) {
    Group g;
    g.home = m_dir + "/groups/" + platform::text::ToUtf8(name);
    std::filesystem::create_directories(g.home);
    // Unlike in AddAccount there is no default here, so ratio and quota must each bring at least
    // one column.
    g.ratio = Insert(L"RATIOS", ratio);
    g.quota = Insert(L"QUOTAS", quota);
    const int settings = Insert(L"SETTINGS", {{L"IDLE_TIMEOUT", 300}});
    Columns columns = {{L"NAME", name}, {L"RATIO_ID", g.ratio}, {L"QUOTA_ID", g.quota}, {L"SETTINGS_ID", settings}};
    // Appended without looking for duplicates, so group must not repeat NAME, RATIO_ID, QUOTA_ID
    // or SETTINGS_ID.
    columns.insert(columns.end(), group.begin(), group.end());
    g.id = Insert(L"GROUPS", columns);
    g.root = Insert(L"GROUPFOLDERS", {{L"GROUP_ID", g.id},
                                      {L"ROOT_ID", -1},
                                      {L"NAME", platform::text::FromUtf8(g.home)},
                                      {L"ALIAS", L"/"},
                                      {L"TYPE", 0},
                                      {L"FILE_PERMISSION_READ", true},
                                      {L"FOLDER_PERMISSION_LIST", true},
                                      {L"PASS_DOWN_FLAGS", 1}});
    Update(L"GROUPFOLDERS", g.root, {{L"ROOT_ID", g.root}});
    return g;
  }

  // Both arguments are plain integers, so swapping them still compiles: the account comes first,
  // although GROUP_ID leads in the row.
  void Join(int accountId, int groupId) {
    Insert(L"GROUPACCOUNT", {{L"GROUP_ID", groupId}, {L"ACCOUNT_ID", accountId}});
  }

 private:
  std::string m_dir;
  std::wstring m_connectionString;
  platform::db::Connection m_connection;
};

}  // namespace halyard::testing_support
