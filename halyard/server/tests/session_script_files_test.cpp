// Which scripts a session runs: the rows of the seeded database, the account's group and its
// SCRIPT_PROPERTIES, and the files of the scripts folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halyard/accounts/tests/seeded_server.h"
#include "halyard/server/session_script_files.h"

namespace halyard {
namespace {

using platform::com::Variant;

// A case is built from two independent halves: database rows made by Script and Assign, and files
// in the scripts folder. Keeping them apart lets a test have a row without a file, or a file
// without a row.
class SessionScriptFilesTest : public testing_support::SeededServerTest {
 protected:
  // The base set-up must run first, because the folder path is asked of the server it provides. An
  // existing folder is no error for create_directories.
  void SetUp() override {
    SeededServerTest::SetUp();
    folder = server->GetScriptsFolder();
    std::filesystem::create_directories(platform::text::ToUtf8(folder));
  }
  // A script row with its file (unless `text` is null).
  int Script(const std::wstring& fileName, int startType, bool enable = true, const char* text = "var x = 1;") {
    // A null text leaves a row whose file is missing, while an empty text creates a file of no
    // bytes. The two are separate cases below.
    if (text) std::ofstream(platform::text::ToUtf8(folder + L"/" + fileName)) << text;
    // The file name is also stored as GUID and NAME, so ordering scripts by name and ordering them
    // by file name give the same result here.
    return db.InsertId(L"INSERT INTO SCRIPTS (GUID, TYPE, START_TYPE, NAME, FILENAME, ENABLE) VALUES ('" + fileName +
                       L"', 0, " + std::to_wstring(startType) + L", '" + fileName + L"', '" + fileName + L"', " +
                       (enable ? L"1" : L"0") + L")");
  }
  // The two assignment tables differ only in the name of the owner column, so the caller passes it
  // along with the table.
  void Assign(const wchar_t* table, const wchar_t* column, int scriptID, int ownerID) {
    db.Exec(std::wstring(L"INSERT INTO ") + table + L" (SCRIPT_ID, " + column + L") VALUES (" +
            std::to_wstring(scriptID) + L", " + std::to_wstring(ownerID) + L")");
  }
  // Keeps the order of the scripts, so comparing the names also checks the sequence.
  static std::vector<std::wstring> Names(const std::vector<CSessionScriptFile>& scripts) {
    std::vector<std::wstring> names;
    for (const auto& s : scripts) names.push_back(s.fileName);
    return names;
  }

  std::wstring folder;
};

TEST_F(SessionScriptFilesTest, OnlyPlainNamesInsideTheFolderAreRead) {
  std::ofstream(platform::text::ToUtf8(folder + L"/ok.js")) << "var a = 1;";
  // This file really exists one level up. An empty result for it below therefore means the name
  // was refused, not that there was nothing to read.
  std::ofstream(platform::text::ToUtf8(folder + L"/../outside.js")) << "var b = 2;";
  EXPECT_EQ(ReadScriptFile(folder, L"ok.js"), L"var a = 1;");
  // The last name is a plain one without a file: a missing script gives the same empty text as a
  // refused name.
  for (const wchar_t* name : {L"../outside.js", L"..", L"sub/ok.js", L"sub\\ok.js", L"/etc/passwd", L"", L"missing.js"})
    EXPECT_EQ(ReadScriptFile(folder, name), L"") << platform::text::ToUtf8(name);
  // The length 7 is passed so that the string keeps its embedded null: five characters of "ok.js",
  // the null and the "x". Without it the string would end at "ok.js" and the test would prove
  // nothing.
  EXPECT_FALSE(IsPlainScriptFileName(std::wstring(L"ok.js\0x", 7)));
}

// Every name read here is plain, so a check of the name alone cannot tell the cases apart. Where
// the link leads has to decide.
TEST_F(SessionScriptFilesTest, ALinkLeadingOutOfTheFolderIsNotRead) {
  const std::string dir = platform::text::ToUtf8(folder);
  std::ofstream(dir + "/inside.js") << "var inside = 1;";
  std::ofstream(dir + "/../outside-target.js") << "var outside = 2;";
  std::filesystem::create_symlink(dir + "/../outside-target.js", dir + "/out.js");
  // A relative target is resolved from the folder holding the link, so this one reaches the same
  // outside file as the link above.
  std::filesystem::create_symlink("../outside-target.js", dir + "/relative-out.js");
  std::filesystem::create_symlink("inside.js", dir + "/alias.js");
  struct Case {
    const wchar_t* name;
    const wchar_t* text;
  } const cases[] = {{L"out.js", L""},
                     {L"relative-out.js", L""},
                     {L"alias.js", L"var inside = 1;"},
                     {L"inside.js", L"var inside = 1;"}};
  for (const auto& c : cases) EXPECT_EQ(ReadScriptFile(folder, c.name), c.text) << platform::text::ToUtf8(c.name);
}

// The choices show in the cases: 0 takes the group's scripts, 1 the account's own, 2 both merged,
// 3 neither. The auto-start script comes first in every one of them.
TEST_F(SessionScriptFilesTest, TheAccountsChoiceDecidesWhoseScriptsRun) {
  const int member = Account(L"member", L"pw");
  const int loner = Account(L"loner", L"pw");
  const int group = db.InsertId(L"INSERT INTO GROUPS (SETTINGS_ID, QUOTA_ID, RATIO_ID, NAME) VALUES (0, 0, 0, 'crew')");
  db.Exec(L"INSERT INTO GROUPACCOUNT (GROUP_ID, ACCOUNT_ID) VALUES (" + std::to_wstring(group) + L", " +
          std::to_wstring(member) + L")");
  Script(L"auto.js", 0);
  // This row and the next two are auto-start as well, yet no case expects them: a disabled row, an
  // empty file and a missing file each drop the script.
  Script(L"off.js", 0, false);
  Script(L"empty.js", 0, true, "");
  Script(L"absent.js", 0, true, nullptr);
  const int own = Script(L"own.js", 1);
  const int crew = Script(L"crew.js", 1);
  const int both = Script(L"both.js", 1);
  // Assigned to the member and backed by a file one level above the folder, but expected in no
  // case, since its name is not a plain one.
  const int escape = Script(L"../escape.js", 1);
  for (int s : {own, both, escape}) Assign(L"ACCOUNTSCRIPTS", L"ACCOUNT_ID", s, member);
  for (int s : {crew, both}) Assign(L"GROUPSCRIPTS", L"GROUP_ID", s, group);
  Assign(L"ACCOUNTSCRIPTS", L"ACCOUNT_ID", own, loner);

  struct Case {
    const wchar_t* account;
    int properties;
    std::vector<std::wstring> expected;  // the auto-start script first, then the rest in order
    bool ordered;
  } const cases[] = {
      {L"member", 0, {L"auto.js", L"both.js", L"crew.js"}, false},
      {L"member", 1, {L"auto.js", L"both.js", L"own.js"}, false},
      {L"member", 2, {L"auto.js", L"both.js", L"crew.js", L"own.js"}, true},  // merged: one per name, by name
      {L"member", 3, {L"auto.js"}, true},
      {L"loner", 3, {L"auto.js", L"own.js"}, true},  // no group: its own scripts whatever the choice
      {L"stranger", 0, {L"auto.js"}, true},
  };
  for (const Case& c : cases) {
    // Sets every account at once, which is enough because each case looks at one account only.
    db.Exec(L"UPDATE ACCOUNTS SET SCRIPT_PROPERTIES = " + std::to_wstring(c.properties));
    std::vector<std::wstring> names = Names(SelectSessionScripts(c.account, folder));
    // The first place is left out of the sort, so the auto-start script must already stand there.
    // The rest compare as a set: "crew.js", "both.js" becomes "both.js", "crew.js".
    if (!c.ordered && names.size() > 1) std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, c.expected) << platform::text::ToUtf8(c.account) << " " << c.properties;
  }
  Variant groupID;
  std::wstring groupName;
  // Must hold before the next line, which reads the group ID that this call fills in.
  ASSERT_TRUE(IsGroupAccount(L"member", groupID, groupName));
  EXPECT_EQ(groupID.ToInt32(), group);
  EXPECT_EQ(groupName, L"crew");
  EXPECT_FALSE(IsGroupAccount(L"loner", groupID, groupName));
}

// The account here is found by its ID instead of its name, and belongs to no group, so its own
// script follows the auto-start one.
TEST_F(SessionScriptFilesTest, OperatingSystemLoginsLoadByAccountID) {
  const int id = Account(L"osuser", L"pw");
  Script(L"auto.js", 0);
  Assign(L"ACCOUNTSCRIPTS", L"ACCOUNT_ID", Script(L"own.js", 1), id);
  EXPECT_EQ(Names(SelectAutoOSScripts(Variant(id), folder)), (std::vector<std::wstring>{L"auto.js", L"own.js"}));
  // An unknown ID loads nothing, not even the auto-start scripts.
  EXPECT_TRUE(SelectAutoOSScripts(Variant(id + 1000), folder).empty());
}

}  // namespace
}  // namespace halyard
