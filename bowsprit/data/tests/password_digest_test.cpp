#include <gtest/gtest.h>

#include "bowsprit/data/password_digest.h"

namespace bowsprit {
namespace {

// Expected texts computed apart from this code: Base64 (without "=") of MD5 and SHA-1 over the
// password's UTF-16LE bytes.
TEST(PasswordDigestTest, DigestsOfTheUtf16LeBytes) {
  struct Case {
    const wchar_t* password;
    int format;
    const wchar_t* stored;
  };
  const Case cases[] = {
      {L"a", kPasswordMD5, L"QUThlfRt54o2I9pzZNBPEQ"},
      {L"a", kPasswordSHA1, L"CgS5cbA9pgfObEVRhAN7Zgyon3g"},
      // U+1F600 outside the Basic Multilingual Plane: its two surrogate units, four bytes.
      {L"\U0001F600x", kPasswordMD5, L"apf9+0HDHxC7k9rBPDTrAQ"},
      {L"\U0001F600x", kPasswordSHA1, L"w3UzGV7OR1Z+vxUwMq90rZmWw60"},
      {L"pass word", kPasswordMD5, L"LfUVMLLC621faWN8IBY27Q"},
      {L"pass word", kPasswordSHA1, L"FkVh/6V1to4AllFZnsjqQNsoDD4"},
  };
  for (const Case& c : cases) {
    const std::wstring stored = MakePasswordDigest(c.password, c.format);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(stored.size(), c.format == kPasswordMD5 ? 22u : 27u);
    EXPECT_EQ(stored.find_first_of(L"=\r\n"), std::wstring::npos);
    EXPECT_EQ(MakePasswordDigest(c.password, c.format), stored);  // no salt
  }
}

TEST(PasswordDigestTest, OnlyTheDigestFormatsHaveADigest) {
  for (int format : {0, 3, -1, 7}) EXPECT_EQ(MakePasswordDigest(L"pw", format), L"") << format;
}

}  // namespace
}  // namespace bowsprit
