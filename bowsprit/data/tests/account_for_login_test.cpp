// Creates one account in the database that config.xml beside the program names, for the
// end-to-end test that then logs in to the FTP service with it. Without its arguments in the
// environment there is nothing to do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bowsprit/data/database_user.h"
#include "platform/text/text.h"

namespace bowsprit {
namespace {

TEST(AccountForLogin, CreatesTheAccountTheEnvironmentNames) {
  // ORVIK_TEST_ACCOUNT: profile name, password and format, each followed by a tab.
  const char* arguments = std::getenv("ORVIK_TEST_ACCOUNT");
  if (arguments == nullptr || *arguments == '\0') GTEST_SKIP() << "run by the end-to-end login test";
  const std::wstring text = platform::text::FromUtf8(arguments);
  const std::size_t a = text.find(L'\t');
  const std::size_t b = a == std::wstring::npos ? a : text.find(L'\t', a + 1);
  ASSERT_NE(b, std::wstring::npos);
  const std::wstring profile = text.substr(0, a);
  const std::wstring password = text.substr(a + 1, b - a - 1);
  const int format = std::stoi(text.substr(b + 1));
  CDatabaseUser user;
  EXPECT_TRUE(user.CreateAccount(L"", profile, password, format, L"").ToBool());
}

}  // namespace
}  // namespace bowsprit
