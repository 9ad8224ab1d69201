/*
 * Configures made-up settings, checks that folder, version and logon-service queries answer from
 * them, then restores the earlier ones.
 */
#include "platform/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/security/security.h"
#include "platform/sysinfo/sysinfo.h"

namespace {

// The layer reads the names and values a program gave it, and no others.
TEST(PlatformConfig, FacilitiesFollowTheProgramsSettings) {
  // A copy, because Configuration returns a reference to the very record Configure overwrites.
  const platform::Settings saved = platform::Configuration();
  platform::Settings s;
  s.homeVariable = "PLATFORM_CONFIG_TEST_HOME";
  s.defaultPamService = "config-test";
  s.versionMajor = 3;
  s.versionMinor = 14;
  s.versionPatch = 15;
  platform::Configure(s);
  setenv("PLATFORM_CONFIG_TEST_HOME", "/srv/config-test/", 1);
  // No setting names this variable, so its value must not surface below.
  setenv("ORVIK_HOME", "/elsewhere", 1);
  EXPECT_EQ(platform::sysinfo::ProgramFolder(), L"/srv/config-test");
  EXPECT_EQ(platform::sysinfo::Version(), L"3.14.15");
  EXPECT_EQ(platform::security::DefaultPamService(), "config-test");
  // The next call must notice the removal: a folder remembered from the first call would fail.
  unsetenv("PLATFORM_CONFIG_TEST_HOME");
  EXPECT_NE(platform::sysinfo::ProgramFolder(), L"/srv/config-test");
  EXPECT_NE(platform::sysinfo::ProgramFolder(), L"/elsewhere");
  EXPECT_EQ(platform::Variable(""), nullptr);
  unsetenv("ORVIK_HOME");
  platform::Configure(saved);
}

}  // namespace
