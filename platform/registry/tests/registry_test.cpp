/*
 * Exercises the registry through its public calls against real hive files in a temporary folder.
 * Each call loads its hive from disk again, so reading a value back also tests the file format.
 * The cases cover name case, value bytes, deletion, the merged classes view and two processes
 * writing at once.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace reg = platform::registry;
using reg::Hive;

namespace {

// Gives each test its own folder through ORVIK_STATE_DIR, so tests start with empty hives and
// leave the user's registry alone. This relies on the state folder following that variable.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/regtestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ORVIK_STATE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVIK_STATE_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(RegistryTest, KeyAndValueNamesIgnoreCaseAndKeepTheirOwn) {
  ASSERT_EQ(reg::SetString(Hive::LocalMachine, L"Software\\Orvik\\Keys", L"Name", L"one"), 0);
  std::wstring text;
  EXPECT_EQ(reg::GetString(Hive::LocalMachine, L"SOFTWARE\\orvik\\KEYS", L"nAME", text), 0);
  EXPECT_EQ(text, L"one");
  std::vector<std::wstring> names;
  ASSERT_EQ(reg::EnumKeys(Hive::LocalMachine, L"software", names), 0);
  // Only the direct child is listed, in its first spelling; Orvik\Keys lies a level deeper.
  EXPECT_EQ(names, std::vector<std::wstring>{L"Orvik"});
  ASSERT_EQ(reg::EnumValues(Hive::LocalMachine, L"software\\orvik\\keys", names), 0);
  EXPECT_EQ(names, std::vector<std::wstring>{L"Name"});
  EXPECT_EQ(reg::GetString(Hive::LocalMachine, L"Software\\Orvik\\Keys", L"Other", text), reg::kErrorFileNotFound);
  // A missing key and a missing value give the same code, so callers cannot tell them apart by it.
  EXPECT_EQ(reg::GetString(Hive::LocalMachine, L"Software\\Missing", L"", text), reg::kErrorFileNotFound);
}

TEST_F(RegistryTest, TypedValuesKeepTheirBytes) {
  struct Case {
    reg::Value value;
    reg::ValueType type;
    std::vector<std::uint8_t> bytes;
  };
  // The bytes are spelled out so that terminators and byte order are checked, which a round trip
  // through the As functions alone would miss.
  const Case cases[] = {
      {reg::StringValue(L"A\u00e9"), reg::REG_SZ, {'A', 0, 0xe9, 0, 0, 0}},
      {reg::ExpandStringValue(L"%P%"), reg::REG_EXPAND_SZ, {'%', 0, 'P', 0, '%', 0, 0, 0}},
      {reg::MultiStringValue({L"a", L"bc"}), reg::REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}},
      {reg::MultiStringValue({}), reg::REG_MULTI_SZ, {0, 0}},
      {reg::DwordValue(0x12345678), reg::REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {reg::BinaryValue({0, 1, 0xff}), reg::REG_BINARY, {0, 1, 0xff}},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::wstring name = L"v" + std::to_wstring(i++);
    ASSERT_EQ(reg::SetValue(Hive::CurrentUser, L"Software\\Typed", name, c.value), 0);
    reg::Value back;
    ASSERT_EQ(reg::QueryValue(Hive::CurrentUser, L"Software\\Typed", name, back), 0);
    EXPECT_EQ(back.type, c.type) << i;
    EXPECT_EQ(back.data, c.bytes) << i;
  }
  reg::Value v;
  // The names follow the order of the cases: v2 is the list {a, bc} and v4 the DWORD.
  ASSERT_EQ(reg::QueryValue(Hive::CurrentUser, L"Software\\Typed", L"v2", v), 0);
  std::vector<std::wstring> texts;
  ASSERT_TRUE(reg::AsMultiString(v, texts));
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"a", L"bc"}));
  std::uint32_t d = 0;
  ASSERT_EQ(reg::QueryValue(Hive::CurrentUser, L"Software\\Typed", L"v4", v), 0);
  ASSERT_TRUE(reg::AsDword(v, d));
  EXPECT_EQ(d, 0x12345678u);
  // v still holds the DWORD here, so the list reader must refuse it by type.
  EXPECT_FALSE(reg::AsMultiString(v, texts));
  EXPECT_EQ(reg::SetValue(Hive::CurrentUser, L"Software\\Typed", L"bad", reg::Value{reg::REG_DWORD, {1}}),
            reg::kErrorInvalidParameter);
  // The user's hive is not the machine's.
  EXPECT_FALSE(reg::KeyExists(Hive::LocalMachine, L"Software\\Typed"));
}

TEST_F(RegistryTest, KeyWithSubkeysIsKept) {
  // Creates A and A\B as well, which the later checks count on.
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, L"A\\B\\C"), 0);
  EXPECT_EQ(reg::DeleteKey(Hive::LocalMachine, L"a\\b"), reg::kErrorAccessDenied);
  EXPECT_TRUE(reg::KeyExists(Hive::LocalMachine, L"A\\B\\C"));
  EXPECT_EQ(reg::DeleteKey(Hive::LocalMachine, L"a\\b\\c"), 0);
  // The same call that was refused above now succeeds, because its only subkey is gone.
  EXPECT_EQ(reg::DeleteKey(Hive::LocalMachine, L"a\\b"), 0);
  EXPECT_FALSE(reg::KeyExists(Hive::LocalMachine, L"A\\B"));
  EXPECT_TRUE(reg::KeyExists(Hive::LocalMachine, L"A"));
  EXPECT_EQ(reg::DeleteKey(Hive::LocalMachine, L"a\\b"), reg::kErrorFileNotFound);
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, L"A\\X\\Y"), 0);
  // AB starts with the same letter as A but is a sibling, so deleting the tree of A must leave it.
  ASSERT_EQ(reg::CreateKey(Hive::LocalMachine, L"AB"), 0);
  EXPECT_EQ(reg::DeleteTree(Hive::LocalMachine, L"A"), 0);
  EXPECT_FALSE(reg::KeyExists(Hive::LocalMachine, L"A\\X"));
  EXPECT_TRUE(reg::KeyExists(Hive::LocalMachine, L"AB"));
}

TEST_F(RegistryTest, ClassesRootPrefersTheUsersClasses) {
  ASSERT_EQ(reg::SetString(Hive::LocalMachine, L"Software\\Classes\\Toy.One", L"", L"machine"), 0);
  ASSERT_EQ(reg::SetString(Hive::LocalMachine, L"Software\\Classes\\Toy.Two", L"", L"machine"), 0);
  // Toy.Two now exists in both hives with different texts, so the text read back tells which hive
  // answered.
  ASSERT_EQ(reg::SetString(Hive::CurrentUser, L"Software\\Classes\\Toy.Two", L"", L"user"), 0);
  std::wstring text;
  ASSERT_EQ(reg::GetString(Hive::ClassesRoot, L"toy.one", L"", text), 0);
  EXPECT_EQ(text, L"machine");
  ASSERT_EQ(reg::GetString(Hive::ClassesRoot, L"toy.two", L"", text), 0);
  EXPECT_EQ(text, L"user");
  std::vector<std::wstring> names;
  ASSERT_EQ(reg::EnumKeys(Hive::ClassesRoot, L"", names), 0);
  // Toy.Two is stored twice but listed once, and Toy.One comes from the machine's hive alone.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Toy.One", L"Toy.Two"}));
  // A new class key goes to the machine's classes.
  ASSERT_EQ(reg::SetString(Hive::ClassesRoot, L"Toy.Three", L"", L"x"), 0);
  EXPECT_TRUE(reg::KeyExists(Hive::LocalMachine, L"Software\\Classes\\Toy.Three"));
}

// Each SetValue rewrites the whole hive. If the lock did not span both load and save, one process
// could save a copy lacking the value the other had just added. The names differ by process and
// index, so 60 from each must leave 120.
TEST_F(RegistryTest, TwoWritingProcessesLoseNothing) {
  constexpr int kEach = 60;
  pid_t kids[2];
  for (int p = 0; p < 2; ++p) {
    kids[p] = fork();
    ASSERT_GE(kids[p], 0);
    if (kids[p] == 0) {
      for (int i = 0; i < kEach; ++i) {
        std::wstring name = L"p" + std::to_wstring(p) + L"_" + std::to_wstring(i);
        // _exit ends the child without running the parent's exit handlers or the rest of the test
        // run; its status carries the result back.
        if (reg::SetValue(Hive::LocalMachine, L"Shared", name, reg::DwordValue(i)) != 0) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    // Both children must have ended before counting, or values still to be written would look
    // lost.
    ASSERT_EQ(waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::wstring> names;
  ASSERT_EQ(reg::EnumValues(Hive::LocalMachine, L"Shared", names), 0);
  EXPECT_EQ(names.size(), 2u * kEach);
}

}  // namespace
