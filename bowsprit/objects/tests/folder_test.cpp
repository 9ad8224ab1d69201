/*
 * Drives the Bowsprit.Folder automation object against a real FOLDERS row. SetUp inserts the row
 * and loads it into a CDatabaseFolder, and Bound hands out an object tied to that record by its
 * internal ID text. A put through the object changes the record in memory, Save writes the record
 * to the table, and Cell reads the table back with SQL. The record has to outlive the use of the
 * object: once it is destroyed, the object falls back to the presets that ExpectUnbound checks.
 */
#include <gtest/gtest.h>

#include <memory>

#include "bowsprit/data/database_folder.h"
#include "bowsprit/objects/tests/binding_fixture.h"

namespace bowsprit {
namespace {

namespace com = platform::com;
using com::Variant;

// Picks the round trip and the preset for a property: text starts from "", Bool from false, Long
// from 0. The Long entries of kColumns are all read-only, so no test puts one.
enum class Type { Text, Long, Bool };

// IFolder's properties as published: member, DISPID, type, column, whether it can be put.
struct Column {
  const wchar_t* member;
  com::DISPID dispid;
  Type type;
  const wchar_t* column;
  bool writable;
};
// The binding property InternalFolderID is left out on purpose: the loops put a value to each
// writable entry, and putting one there would tie the object to another record halfway through.
const Column kColumns[] = {
    {L"Alias", 1, Type::Text, L"ALIAS", true},
    {L"PathName", 2, Type::Text, L"NAME", true},
    {L"FolderType", 3, Type::Long, L"TYPE", false},
    {L"NetworkAuthentication", 4, Type::Bool, L"USE_CONNECTNETWORK_DRIVE", true},
    {L"LoginName", 5, Type::Text, L"NETWORK_USERNAME", true},
    {L"LoginPassword", 6, Type::Text, L"NETWORK_PASSWORD", true},
    {L"NetworkPathName", 8, Type::Text, L"NETWORK_PATH", true},
    {L"FolderID", 9, Type::Long, L"ID", false},
    {L"ParentID", 10, Type::Long, L"ROOT_ID", false},
    {L"ReadFilePermission", 11, Type::Bool, L"FILE_PERMISSION_READ", true},
    {L"WriteFilePermission", 12, Type::Bool, L"FILE_PERMISSION_WRITE", true},
    {L"AppendFilePermission", 13, Type::Bool, L"FILE_PERMISSION_APPEND", true},
    {L"DeleteFilePermission", 14, Type::Bool, L"FILE_PERMISSION_DELETE", true},
    {L"RenameFilePermission", 15, Type::Bool, L"FILE_PERMISSION_RENAME", true},
    {L"ListFolderPermission", 16, Type::Bool, L"FOLDER_PERMISSION_LIST", true},
    {L"CreateFolderPermission", 17, Type::Bool, L"FOLDER_PERMISSION_CREATE", true},
    {L"DeleteFolderPermission", 18, Type::Bool, L"FOLDER_PERMISSION_REMOVE", true},
    {L"DenyFolderPermission", 19, Type::Bool, L"FOLDER_PERMISSION_DENY", true},
    {L"PassDownFlags", 20, Type::Bool, L"PASS_DOWN_FLAGS", true},
};

class FolderObjectTest : public testing::BindingTest {
 protected:
  static constexpr std::int32_t kOwner = 7;

  // The values 41 and 2 are expected again later, as ParentID and FolderType.
  void SetUp() override {
    BindingTest::SetUp();
    platform::db::Connection c = Open();
    bowsprit::Run(c, L"INSERT INTO FOLDERS (ACCOUNT_ID, ROOT_ID, NAME, ALIAS, TYPE) VALUES (?, 41, 'p', '/v', 2)",
                  {Variant::I4(kOwner)});
    // The identity is asked of the connection that did the insert, so this has to come before
    // Close.
    m_id = GetLastIdentity(&c).ToInt32();
    c.Close();
    m_record = std::make_unique<CDatabaseFolder>(false, Variant::I4(kOwner));
    m_record->SetConnection(Open());
    ASSERT_TRUE(m_record->LoadDatabase(m_id));
  }
  // The record holds a connection from Open, so it goes before the base fixture is torn down.
  void TearDown() override {
    m_record.reset();
    BindingTest::TearDown();
  }

  // Takes the route by which a caller is handed an object: class ID and binding text go in, a
  // variant holding the object comes out. The check is an EXPECT because the ASSERT macros cannot
  // be used in a function that returns a value.
  std::shared_ptr<com::Object> Bound() {
    Variant v = HandOut(ClassTable().ByProgId(L"Bowsprit.Folder")->clsid, m_record->GetInternalID());
    auto object = std::dynamic_pointer_cast<com::Object>(v.ObjectRef());
    EXPECT_TRUE(object);
    return object;
  }
  // Reads the table and not the record, so a put shows here only after Save. The column name is
  // joined into the SQL because a parameter can stand for a value but not for an identifier.
  Variant Cell(const wchar_t* column) const {
    return Scalar((std::wstring(L"SELECT ") + column + L" FROM FOLDERS WHERE ID = ?").c_str(), {Variant::I4(m_id)});
  }
  // A failed ASSERT leaves only this helper; the calling test carries on with its own checks.
  void Save() { ASSERT_TRUE(m_record->UpdateDatabase()); }

  std::int32_t m_id = 0;
  std::unique_ptr<CDatabaseFolder> m_record;
};

TEST_F(FolderObjectTest, ThePropertiesHaveTheirPublishedDispids) {
  const com::ClassInfo& info = *ClassTable().ByProgId(L"Bowsprit.Folder");
  for (const Column& c : kColumns) {
    const com::MemberInfo* get = info.Find(c.member, com::DISPATCH_PROPERTYGET);
    ASSERT_NE(get, nullptr) << platform::text::ToUtf8(c.member);
    EXPECT_EQ(get->dispid, c.dispid);
    // For FolderType, FolderID and ParentID the lookup of a put entry has to fail.
    EXPECT_EQ(info.Find(c.member, com::DISPATCH_PROPERTYPUT) != nullptr, c.writable);
  }
}

TEST_F(FolderObjectTest, EachPropertyReadsAndWritesItsColumn) {
  auto folder = Bound();
  for (const Column& c : kColumns) {
    SCOPED_TRACE(platform::text::ToUtf8(c.member));
    if (!c.writable) {
      // The cell is converted to a 32-bit integer first, so that the comparison is with the VT_I4
      // the property answers and not with the integer type the database returns.
      EXPECT_EQ(Get(*folder, c.member), Variant::I4(Cell(c.column).ToInt32()));
      continue;
    }
    switch (c.type) {
      case Type::Text: {
        // The text differs for each member, for example "v-Alias" for ALIAS, so a property wired
        // to another property's column is noticed.
        const std::wstring value = std::wstring(L"v-") + c.member;
        Put(*folder, c.member, Variant(value));
        Save();
        EXPECT_EQ(Cell(c.column).ToString(), value);
        EXPECT_EQ(Get(*folder, c.member), Variant(value));
        break;
      }
      case Type::Bool:
        // The fixture helper makes the puts. Saving and reading the cell are passed in because
        // they depend on the record type under test.
        ExpectOnlyVariantTrueStored(
            *folder, c.member, [&] { Save(); }, [&] { return Cell(c.column); });
        break;
      case Type::Long: break;
    }
  }
  // The read-only values still match the inserted row after all the puts and saves above.
  EXPECT_EQ(Get(*folder, L"FolderType"), Variant::I4(2));
  EXPECT_EQ(Get(*folder, L"ParentID"), Variant::I4(41));
  EXPECT_EQ(Get(*folder, L"FolderID"), Variant::I4(m_id));
  // Without a network-drive key the password is kept as given.
  EXPECT_FALSE(Cell(L"NETWORK_PASSWORD_MODE").ToBool());
}

TEST_F(FolderObjectTest, WithTheNetworkDriveKeyThePasswordIsStoredEncrypted) {
  // SetUp has already loaded the record without this key, so the key must take effect on the put
  // or the save, not only at load time.
  WriteConfig(
      "<CONFIGURATION><DATABASE ConnectionString=\"\"/>"
      "<NETWORKDRIVE PasswordKey=\"Orvik-network-drive-key-0123456789abcdefghijk\"/></CONFIGURATION>");
  auto folder = Bound();
  Put(*folder, L"LoginPassword", Variant(L"secret"));
  Save();
  EXPECT_TRUE(Cell(L"NETWORK_PASSWORD_MODE").ToBool());
  // The length is that of the clear text, 6 for "secret". The stored text is checked only for
  // being different and not empty.
  EXPECT_EQ(Cell(L"NETWORK_PASSWORD_LENGTH").ToInt32(), 6);
  EXPECT_NE(Cell(L"NETWORK_PASSWORD").ToString(), L"secret");
  EXPECT_FALSE(Cell(L"NETWORK_PASSWORD").ToString().empty());
}

TEST_F(FolderObjectTest, AnEmptyPasswordIsStoredWithTheModeReset) {
  Exec(L"UPDATE FOLDERS SET NETWORK_PASSWORD = 'old', NETWORK_PASSWORD_MODE = ? WHERE ID = ?",
       {Variant(true), Variant::I4(m_id)});
  // The record from SetUp was loaded before the UPDATE. A new one is loaded so that it starts with
  // the mode set, and Bound has to follow, since it uses the internal ID of the current record.
  m_record = std::make_unique<CDatabaseFolder>(false, Variant::I4(kOwner));
  m_record->SetConnection(Open());
  ASSERT_TRUE(m_record->LoadDatabase(m_id));
  auto folder = Bound();
  Put(*folder, L"LoginPassword", Variant(L""));
  Save();
  EXPECT_EQ(Cell(L"NETWORK_PASSWORD").ToString(), L"");
  EXPECT_FALSE(Cell(L"NETWORK_PASSWORD_MODE").ToBool());
}

TEST_F(FolderObjectTest, MergeFoldersCompareWithoutCase) {
  auto folder = Bound();
  EXPECT_EQ(Method(*folder, L"GetMergeFolders"), TextArray({}));
  EXPECT_EQ(Method(*folder, L"AddMergeFolder", {Variant(L"/srv/One")}), Variant(true));
  // "/SRV/one" equals the entry "/srv/One" apart from case, so it is refused and the first
  // spelling stays in the list. Deleting matches in the same way. No save is needed, as the list
  // is read back through the same record.
  EXPECT_EQ(Method(*folder, L"AddMergeFolder", {Variant(L"/SRV/one")}), Variant(false));
  EXPECT_EQ(Method(*folder, L"AddMergeFolder", {Variant(L"/srv/two")}), Variant(true));
  EXPECT_EQ(Method(*folder, L"GetMergeFolders"), TextArray({L"/srv/One", L"/srv/two"}));
  EXPECT_EQ(Method(*folder, L"DeleteMergeFolder", {Variant(L"/SRV/ONE")}), Variant(true));
  EXPECT_EQ(Method(*folder, L"DeleteMergeFolder", {Variant(L"/srv/one")}), Variant(false));
  EXPECT_EQ(Method(*folder, L"GetMergeFolders"), TextArray({L"/srv/two"}));
}

// What an object answers when its text names no record: the presets, puts dropped, the merge list
// left as the caller passed it.
void ExpectUnbound(com::Object& folder) {
  for (const Column& c : kColumns) {
    SCOPED_TRACE(platform::text::ToUtf8(c.member));
    const Variant preset = c.type == Type::Text ? Variant(L"") : c.type == Type::Bool ? Variant(false) : Variant::I4(0);
    EXPECT_EQ(testing::BindingTest::Get(folder, c.member), preset);
    // Both values differ from the presets, so a put that was stored would show in the second read.
    if (c.writable)
      testing::BindingTest::Put(folder, c.member, c.type == Type::Text ? Variant(L"x") : Variant::RawBool(-1));
    EXPECT_EQ(testing::BindingTest::Get(folder, c.member), preset);
  }
  // No value at all, unlike a bound folder without merge folders, which answers an empty array.
  EXPECT_FALSE(testing::BindingTest::Method(folder, L"GetMergeFolders").has_value());
  EXPECT_EQ(testing::BindingTest::Method(folder, L"AddMergeFolder", {Variant(L"/m")}), Variant(false));
  EXPECT_EQ(testing::BindingTest::Method(folder, L"DeleteMergeFolder", {Variant(L"/m")}), Variant(false));
}

TEST_F(FolderObjectTest, AnObjectNeverBoundAnswersItsPresets) {
  auto folder = Create(L"Bowsprit.Folder");
  ASSERT_TRUE(folder);
  EXPECT_EQ(Get(*folder, L"InternalFolderID"), Variant(L""));
  ExpectUnbound(*folder);
}

TEST_F(FolderObjectTest, TheBindingTextIsExactAndSharedBetweenObjects) {
  auto first = Bound();
  auto second = Create(L"Bowsprit.Folder");
  const std::wstring id = Get(*first, L"InternalFolderID").ToString();
  EXPECT_EQ(id, m_record->GetInternalID());
  // Letter case matters in the key.
  std::wstring other = id;
  // Builds a text that differs from the ID in case only. If lowering changes nothing, as with
  // "ab12", raising gives "AB12"; this relies on the ID having at least one letter.
  for (wchar_t& ch : other) ch = static_cast<wchar_t>(std::towlower(ch));
  if (other == id)
    for (wchar_t& ch : other) ch = static_cast<wchar_t>(std::towupper(ch));
  Put(*second, L"InternalFolderID", Variant(other));
  // The text is kept as it was put even though it names no record, and the object can be bound
  // later by putting the right one.
  EXPECT_EQ(Get(*second, L"InternalFolderID"), Variant(other));
  EXPECT_EQ(Get(*second, L"Alias"), Variant(L""));
  Put(*second, L"InternalFolderID", Variant(id));
  Put(*second, L"Alias", Variant(L"/from-second"));
  // Both objects reach the same record, so the change is visible at once, without a save.
  EXPECT_EQ(Get(*first, L"Alias"), Variant(L"/from-second"));
  Put(*first, L"ReadFilePermission", Variant::RawBool(-1));
  EXPECT_EQ(Get(*second, L"ReadFilePermission").RawInt(), -1);
}

TEST_F(FolderObjectTest, AfterTheRecordIsDestroyedTheObjectIsUnbound) {
  auto folder = Bound();
  EXPECT_EQ(Get(*folder, L"Alias"), Variant(L"/v"));
  // The objects hold no ownership of the record: destroying it is enough to unbind them.
  m_record.reset();
  ExpectUnbound(*folder);
  // Nothing reached the row.
  EXPECT_EQ(Cell(L"ALIAS").ToString(), L"/v");
}

TEST_F(FolderObjectTest, EveryHandOutIsANewObject) {
  auto first = Bound();
  auto second = Bound();
  // Both objects are still alive here, so differing addresses do prove two objects.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(Get(*first, L"InternalFolderID"), Get(*second, L"InternalFolderID"));
}

}  // namespace
}  // namespace bowsprit
