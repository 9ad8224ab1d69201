/*
 * Checks the installer library from the outside: its export table, the records its actions post,
 * the registry keys its writers leave, and the mount point lookup. A recording installer stands in
 * for the real one, keeping each posted message and giving back a preset answer. The fixture gives
 * each test a fresh temporary folder, named in ORVIK_STATE_DIR before the body runs and deleted
 * after it. Written keys are read back through the registry interface rather than trusted from the
 * writer's return value.
 */
#include "install/gunwale/actions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace reg = platform::registry;

namespace {

struct Posted {
  uint32_t type;
  gunwale::Record record;
};

class RecordingInstaller : public gunwale::Installer {
 public:
  std::wstring GetProperty(const std::wstring&) override { return L""; }
  int ProcessMessage(uint32_t type, const gunwale::Record& record) override {
    posted.push_back({type, record});
    return answer;
  }
  std::vector<Posted> posted;
  // Answer No unless a test sets another, so a Yes that comes back must have come from the test's
  // own setting.
  int answer = gunwale::kAnswerNo;
};

class GunwaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string
    // and dir_ takes its value only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-gunwale-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("ORVIK_STATE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(GunwaleTest, ExportsAreFoundByTheirDecoratedNames) {
  struct Case {
    const char* name;
    gunwale::Arguments arguments;
  } cases[] = {
      {"_MSIInstallService@4", gunwale::Arguments::Installer},
      {"_MSIUnInstallService@4", gunwale::Arguments::Installer},
      {"_MSIDummy@4", gunwale::Arguments::Installer},
      {"_fnInstallService@12", gunwale::Arguments::None},
      {"fnDeleteService", gunwale::Arguments::Flag},
      {"UninstInitialize", gunwale::Arguments::Window},
      {"UninstUnInitialize", gunwale::Arguments::None},
  };
  // Comparing the count as well as the names makes an export added to the table fail here until it
  // is listed in cases.
  size_t count = 0;
  for (const gunwale::Export* e = gunwale_exports; e->name; ++e) ++count;
  EXPECT_EQ(count, std::size(cases));
  for (const auto& c : cases) {
    const gunwale::Export* found = nullptr;
    for (const gunwale::Export* e = gunwale_exports; e->name; ++e)
      if (std::string(e->name) == c.name) found = e;
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->arguments, c.arguments) << c.name;
    EXPECT_NE(found->entry, nullptr) << c.name;
  }
  EXPECT_EQ(gunwale_exports[count].entry, nullptr);
}

TEST_F(GunwaleTest, InstallerMessageRecord) {
  RecordingInstaller installer;
  installer.answer = gunwale::kAnswerYes;
  EXPECT_EQ(gunwale::ShowInstallerMessage(&installer, L"Keep it?", gunwale::kButtonsYesNo), gunwale::kAnswerYes);
  ASSERT_EQ(installer.posted.size(), 1u);
  const Posted& p = installer.posted[0];
  // Type and buttons share one number: 0x03000000 for a user message or 4 for Yes/No gives
  // 0x03000004.
  EXPECT_EQ(p.type, 0x03000004u);
  EXPECT_EQ(p.record.LastField(), 2u);
  // The template shows field 2 alone, so the button value in field 1 travels with the record but
  // stays out of the text.
  EXPECT_EQ(p.record.Get(0), gunwale::Record::Field(std::wstring(L"[2]")));
  EXPECT_EQ(p.record.Get(1), gunwale::Record::Field(4));
  EXPECT_EQ(p.record.Get(2), gunwale::Record::Field(std::wstring(L"Keep it?")));
  EXPECT_EQ(gunwale::ShowInstallerMessage(nullptr, L"x", gunwale::kButtonsOk), -1);
}

TEST_F(GunwaleTest, DummyPostsTheGuiTextAsAnErrorRecord) {
  RecordingInstaller installer;
  // The installer answers 7 here, yet the action still returns 0: the user's answer does not
  // change its result.
  EXPECT_EQ(gunwale::Dummy(&installer), 0u);
  ASSERT_EQ(installer.posted.size(), 1u);
  const Posted& p = installer.posted[0];
  EXPECT_EQ(p.type, 0x01000000u);
  // The record has room for fields 0 to 3, but only 1 and 2 are filled. With no template in field
  // 0, the installer has to lay out the fields itself.
  EXPECT_EQ(p.record.LastField(), 3u);
  EXPECT_FALSE(p.record.Get(0).has_value());
  EXPECT_EQ(p.record.Get(1), gunwale::Record::Field(1));
  EXPECT_EQ(p.record.Get(2),
            gunwale::Record::Field(
                std::wstring(L"Uninstaller has detected the GUI is running. Please shut it down before uninstalling")));
  EXPECT_FALSE(p.record.Get(3).has_value());
}

TEST_F(GunwaleTest, KeyWritersLeaveOutWhatIsNotGiven) {
  const std::wstring lib = L"/opt/orvik/VIVIZEvents.dll", params = L"/opt/orvik/params";
  struct Case {
    const wchar_t* key;
    const std::wstring* parameters;
    uint32_t categoryCount;
    const std::wstring* categories;
    // Expected value names in the order the enumeration gives them, as the comparison depends on
    // order. The category values go in as a pair: a count of 0 (B) or a null file (C) leaves out
    // both.
    std::vector<std::wstring> values;
  } cases[] = {
      {L"A",
       &params,
       4,
       &lib,
       {L"CategoryCount", L"CategoryMessageFile", L"EventMessageFile", L"ParameterMessageFile", L"TypesSupported"}},
      {L"B", nullptr, 0, &lib, {L"EventMessageFile", L"TypesSupported"}},
      {L"C", nullptr, 4, nullptr, {L"EventMessageFile", L"TypesSupported"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gunwale::WriteEventSourceKey(c.key, 7, lib, c.parameters, c.categoryCount, c.categories), 1);
    std::vector<std::wstring> names;
    ASSERT_EQ(reg::EnumValues(reg::Hive::LocalMachine, c.key, names), 0);
    EXPECT_EQ(names, c.values);
  }
  EXPECT_EQ(gunwale::WriteEventLogKey(L"Log", nullptr, nullptr, 16), 1);
  std::vector<std::wstring> names;
  ASSERT_EQ(reg::EnumValues(reg::Hive::LocalMachine, L"Log", names), 0);
  // Sources is written although no argument supplies it, while the two null texts leave no value
  // behind.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"MaxSize", L"Sources"}));
  EXPECT_TRUE(gunwale::DeleteEventLogKey(L"Log"));
  // The second call finds the key already gone and must answer false.
  EXPECT_FALSE(gunwale::DeleteEventLogKey(L"Log"));
}

TEST_F(GunwaleTest, MountPointOfAPath) {
  EXPECT_EQ(gunwale::MountPointOf("/"), "/");
  EXPECT_EQ(gunwale::MountPointOf("/proc/self/fd"), "/proc");
  // A path that is itself a mount point answers itself, not the file system above it.
  EXPECT_EQ(gunwale::MountPointOf("/proc"), "/proc");
}

}  // namespace
