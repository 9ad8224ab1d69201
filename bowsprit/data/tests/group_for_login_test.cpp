// Makes a group member, or deletes a group with its members, in the database that config.xml
// beside the program names, for the end-to-end test that then logs in to the FTP service. Without
// their arguments in the environment there is nothing to do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bowsprit/data/database_delete.h"
#include "bowsprit/data/database_group.h"
#include "bowsprit/data/internal_id_registry.h"
#include "platform/text/text.h"

namespace bowsprit {
namespace {

std::vector<std::wstring> Arguments(const char* name) {
  std::vector<std::wstring> parts;
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return parts;
  const std::wstring text = platform::text::FromUtf8(value);
  std::size_t start = 0;
  for (std::size_t tab; (tab = text.find(L'\t', start)) != std::wstring::npos; start = tab + 1)
    parts.push_back(text.substr(start, tab - start));
  parts.push_back(text.substr(start));
  return parts;
}

TEST(GroupForLogin, AddsTheMemberTheEnvironmentNames) {
  // ORVIK_TEST_GROUP_MEMBER: group name, profile name, password and format, separated by tabs.
  const std::vector<std::wstring> a = Arguments("ORVIK_TEST_GROUP_MEMBER");
  if (a.empty()) GTEST_SKIP() << "run by the end-to-end login test";
  ASSERT_EQ(a.size(), 4u);
  // A loaded group registers its records, as in the automation service.
  CreateRegistryLocks();
  struct Locks {
    ~Locks() { DeleteRegistryLocks(); }
  } locks;
  {
    CDatabaseGroup probe;
    if (probe.LoadDatabase(L"", a[0]).IsNullOrEmpty()) {
      CDatabaseGroup creator;
      ASSERT_TRUE(creator.CreateGroup(L"", a[0], L"").ToBool());
    }
  }
  CDatabaseGroup group;
  ASSERT_FALSE(group.LoadDatabase(L"", a[0]).IsNullOrEmpty());
  EXPECT_TRUE(group.AddUserAccount(L"", a[1], a[2], std::stoi(a[3])).ToBool());
}

TEST(GroupForLogin, DeletesTheGroupTheEnvironmentNames) {
  // ORVIK_TEST_DELETE_GROUP: group name and "1" to delete its members too, separated by a tab;
  // the test expects the deletion to answer as the third part ("1" or "0") says.
  const std::vector<std::wstring> a = Arguments("ORVIK_TEST_DELETE_GROUP");
  if (a.empty()) GTEST_SKIP() << "run by the end-to-end login test";
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(DeleteDatabaseGroup(a[0], a[1] == L"1"), a[2] == L"1");
}

}  // namespace
}  // namespace bowsprit
