// Where SITE adduser may put a home folder: inside the base folder once resolved, never through
// "..", a link or an absolute path elsewhere, and nowhere without a base folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "halyard/server/account_admin.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

class ConfineHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/confine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "base" / "inside");
    fs::create_directories(dir_ / "outside");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "base" / "link");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::wstring W(const fs::path& p) const { return platform::text::FromUtf8(p.string()); }
  fs::path dir_;
};

TEST_F(ConfineHomeTest, KeepsFoldersInsideTheBaseAndRefusesEscapes) {
  const std::wstring base = W(dir_ / "base");
  EXPECT_EQ(CAccountsManager::ConfineHomeFolder(base, W(dir_ / "base" / "inside")), W(dir_ / "base" / "inside"));
  EXPECT_EQ(CAccountsManager::ConfineHomeFolder(base, W(dir_ / "base" / "new")), W(dir_ / "base" / "new"));
  EXPECT_EQ(CAccountsManager::ConfineHomeFolder(base, L"rel"), W(dir_ / "base" / "rel"));
  EXPECT_EQ(CAccountsManager::ConfineHomeFolder(base, W(dir_ / "base" / "inside" / ".." / "two")),
            W(dir_ / "base" / "two"));
  struct {
    std::wstring home;
  } const refused[] = {{W(dir_ / "base")},
                       {W(dir_ / "base" / ".." / "outside")},
                       {L"../outside"},
                       {W(dir_ / "base" / "link")},
                       {W(dir_ / "base" / "link" / "deeper")},
                       {L"/etc"},
                       {L""}};
  for (const auto& c : refused) EXPECT_EQ(CAccountsManager::ConfineHomeFolder(base, c.home), L"") << c.home;
  EXPECT_EQ(CAccountsManager::ConfineHomeFolder(L"", W(dir_ / "base" / "inside")), L"");
}

}  // namespace
// GetSingleton is the getter that makes the instance on first use; CreateSingleton makes one
// only where there is none, so a caller that uses it as a getter finds out.
TEST(AccountsManagerTest, GetMakesTheInstanceAndCreateNeverAnswersAnExistingOne) {
  CAccountsManager::Ref first = CAccountsManager::GetSingleton();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CAccountsManager::GetSingleton(), first);
  EXPECT_EQ(CAccountsManager::CreateSingleton(), nullptr);
  CAccountsManager::ReleaseSingleton();
  CAccountsManager::Ref made = CAccountsManager::CreateSingleton();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(CAccountsManager::GetSingleton(), made);
}

}  // namespace halyard
