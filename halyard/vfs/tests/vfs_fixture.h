// A temporary folder of real directories and files for the folder-tree tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "halyard/vfs/folder_data.h"
#include "platform/text/text.h"

namespace halyard::vfs_testing {

// A derived fixture that overrides SetUp must call this one first: the helpers build their paths
// from m_root, which is set here.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, hence the writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvik-vfs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    ::chmod(m_root.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    // Links are removed themselves and not followed, so a link's target outside the tree is
    // untouched. The error code form keeps a failed removal from throwing.
    std::filesystem::remove_all(m_root, ec);
  }
  // A path below the temporary folder, wide.
  std::wstring P(const std::string& rel = "") const {
    // Joining an empty name would append a slash, so the root is returned without joining. N does
    // join and gives the root with a trailing slash.
    return platform::text::FromUtf8(rel.empty() ? m_root.string() : (m_root / rel).string());
  }
  std::string N(const std::string& rel) const { return (m_root / rel).string(); }
  void Dir(const std::string& rel) const { std::filesystem::create_directories(m_root / rel); }
  void File(const std::string& rel, const std::string& content = "x") const {
    std::filesystem::create_directories((m_root / rel).parent_path());
    std::ofstream(m_root / rel, std::ios::binary) << content;
  }
  bool Exists(const std::string& rel) const {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is missing still counts as
    // existing.
    return std::filesystem::exists(std::filesystem::symlink_status(m_root / rel, ec));
  }

  std::filesystem::path m_root;
};

// A record for a physical directory with the given words.
inline CFolderData Folder(const std::wstring& name, const std::wstring& alias, uint32_t fileWord, uint32_t folderWord,
                          int passDown = 1, int type = FOLDER_TYPE_VIRTUAL) {
  // The type comes last here but third in the constructor, so that it can have a default.
  return CFolderData(name, alias, type, fileWord, folderWord, passDown);
}

}  // namespace halyard::vfs_testing
