// A program folder of its own per test (config.xml and the database beside the program), with a
// database made by the schema manager.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "keelson/schema/ado_manager.h"
#include "platform/text/text.h"

namespace bowsprit::testing {

class ProgramFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvik-bowsprit-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    setenv("ORVIK_HOME", m_dir.c_str(), 1);
    setenv("ORVIK_EVENTLOG", (m_dir / "events.log").c_str(), 1);
    setenv("ORVIK_DOCUMENTS", (m_dir / "docs").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVIK_HOME");
    unsetenv("ORVIK_EVENTLOG");
    unsetenv("ORVIK_DOCUMENTS");
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  std::filesystem::path Path(const std::string& name) const { return m_dir / name; }
  std::wstring WPath(const std::string& name) const { return platform::text::FromUtf8(Path(name).string()); }
  std::wstring Home() const { return platform::text::FromUtf8(m_dir.string()); }

  void WriteConfig(const std::string& xml) const { std::ofstream(Path("config.xml"), std::ios::binary) << xml; }

  // A database with the current schema, made as the FTP service makes it.
  void MakeDatabase(const std::wstring& connectionString) const {
    CADOManager manager(connectionString);
    manager.UpgradeDatabase();
  }
  std::wstring JetString(const std::string& file) const {
    return L"Provider=Microsoft.Jet.OLEDB.4.0; data source=" + WPath(file);
  }

  std::filesystem::path m_dir;
};

}  // namespace bowsprit::testing
