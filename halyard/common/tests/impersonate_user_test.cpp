#include <gtest/gtest.h>
#include <unistd.h>

#include "halyard/common/impersonate_user.h"

using namespace halyard;
namespace sec = platform::security;

namespace {

TEST(ImpersonateUser, RefusesWhenImpersonationFails) {
  sec::LogonToken invalid;  // a token that cannot be taken on
  struct Case {
    const sec::LogonToken* token;
    bool enable;
    bool succeeded;
  } cases[] = {
      {nullptr, true, true},    // nothing to impersonate
      {&invalid, false, true},  // not asked for
      {&invalid, true, false},  // asked for and failed: the operation must not run
  };
  for (const auto& c : cases) {
    CImpersonateUser imp(c.token, c.enable);
    EXPECT_EQ(imp.Succeeded(), c.succeeded);
    EXPECT_FALSE(imp.IsActive());
  }
  sec::LogonToken own = sec::ProcessToken();
  CImpersonateUser self(&own, true);
  EXPECT_TRUE(self.Succeeded());
  EXPECT_FALSE(self.IsActive());  // the same user: nothing changed
}

TEST(ImpersonateUser, ActsForAnotherUserUntilReverted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  sec::LogonToken nobody;
  nobody.valid = true;
  nobody.userName = "nobody";
  nobody.uid = 65534;
  nobody.gid = 65534;
  nobody.groups = {65534};
  {
    CImpersonateUser imp(&nobody, true);
    ASSERT_TRUE(imp.Succeeded());
    EXPECT_TRUE(imp.IsActive());
    EXPECT_EQ(sec::ThreadFileSystemUid(), 65534u);
  }
  EXPECT_EQ(sec::ThreadFileSystemUid(), 0u);
}

}  // namespace
