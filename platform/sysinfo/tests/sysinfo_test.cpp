/*
 * Checks the program folder with and without the home variable, and that both forms of the version
 * agree.
 */
#include "platform/sysinfo/sysinfo.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace platform::sysinfo;

TEST(SysInfo, ProgramFolderFollowsOrvikHome) {
  setenv("ORVIK_HOME", "/tmp/orvik-home//", 1);
  EXPECT_EQ(ProgramFolder(), L"/tmp/orvik-home");
  EXPECT_EQ(BesideProgram(L"config.xml"), L"/tmp/orvik-home/config.xml");
  // Folder names are UTF-8 on disk.
  setenv("ORVIK_HOME", "/srv/caf\xC3\xA9 \xE2\x82\xAC", 1);
  // The bytes C3 A9 and E2 82 AC must each decode to one character.
  EXPECT_EQ(ProgramFolder(), L"/srv/caf\u00E9 \u20AC");
  unsetenv("ORVIK_HOME");
  // Without it, the folder of the test binary itself.
  std::wstring dir = ProgramFolder();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), L'/');
}

TEST(SysInfo, VersionIsTheCompiledOne) {
  int a, b, c;
  VersionParts(a, b, c);
  // Built from the parts, so the test holds for any configured version.
  EXPECT_EQ(Version(), std::to_wstring(a) + L"." + std::to_wstring(b) + L"." + std::to_wstring(c));
}
