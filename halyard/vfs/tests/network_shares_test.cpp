/*
 * Checks how network paths are mapped to local folders. The fixture sets three shares before a
 * test and clears them afterwards, so none remain for later tests, and a table of paths is put
 * through both mapping functions.
 */
#include "halyard/vfs/network_shares.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

class NetworkShares : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shares are spelled with both kinds of slash, mixed case and trailing separators, so the
    // cases also show that such differences do not matter.
    SetNetworkShares({{L"\\\\files\\docs", L"/srv/docs/"},
                      {L"//files/docs/deep", L"/srv/deep"},
                      {L"\\\\Other\\Share\\", L"/mnt/other"}});
  }
  void TearDown() override { SetNetworkShares({}); }
};

TEST_F(NetworkShares, PathsOnAConfiguredShareMapToItsFolder) {
  struct Case {
    const wchar_t* path;
    const wchar_t* local;  // null: on no share
  };
  const Case cases[] = {
      {L"\\\\files\\docs", L"/srv/docs"},
      {L"\\\\FILES\\Docs\\Sub\\File.txt", L"/srv/docs/Sub/File.txt"},
      {L"//files/docs/sub", L"/srv/docs/sub"},
      {L"\\\\files\\docs\\deep\\x", L"/srv/deep/x"},  // the longest name wins
      {L"\\\\other\\share", L"/mnt/other"},
      {L"\\\\files\\docsarchive", nullptr},  // whole components only
      {L"\\\\files\\public", nullptr},
      {L"/srv/docs", nullptr},  // a local path is no share's
      {L"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.path, c.path + wcslen(c.path)));
    // A path on no share must leave the output as it was, and MappedNetworkPath must then give the
    // path back unchanged.
    std::wstring local = L"untouched";
    EXPECT_EQ(MapNetworkPath(c.path, local), c.local != nullptr);
    EXPECT_EQ(local, c.local ? c.local : L"untouched");
    EXPECT_EQ(MappedNetworkPath(c.path), c.local ? c.local : c.path);
  }
}

}  // namespace
}  // namespace halyard
