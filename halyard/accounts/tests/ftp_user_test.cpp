/*
 * Drives CFTPUser through its public methods and fields: client-name detection, ratios and limits,
 * quota, expiry, disk usage, stored totals and reset. Most tests build a user in memory, but disk
 * usage is measured on a real temporary tree and the totals come from a row inserted through
 * AccountDb. A small subclass pushes limits into the inherited list, so the filter and quota tests
 * need no load.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/tests/account_db.h"
#include "halyard/vfs/folder_data.h"
#include "platform/text/text.h"

using namespace halyard;
using platform::com::Variant;

namespace {

// Gives the tests access to the lists the loaders fill.
class TestUser : public CFTPUser {
 public:
  // Type 0 is the disk quota entry, so it also raises m_hasDiskQuota to keep the flag in step with
  // the list.
  void AddLimit(int type, int direction, int units, int64_t limit) {
    CTransferLimit l;
    l.Set(type, direction, units, limit);
    m_limits.push_back(l);
    if (type == 0) m_hasDiskQuota = 1;
  }
};

TEST(SessionUser, ClientNameMarksOldReleasesOfOneClient) {
  const struct {
    std::wstring name;
    bool before, after;
  } cases[] = {
      {L"SmartFTP 1.0.980", false, true},
      {L"SmartFTP 1.0.981", true, false},
      {L"SmartFTP 2.0.1000", true, false},
      {L"SmartFTP 1.5.", true, true},      // nothing after the dot: unchanged
      {L"SmartFTP 1.0.98x", false, true},  // digits up to the first non-digit
      {L"SmartFTP .", true, true},
      {L"SmartFTP", true, true},  // no dot: unchanged
      {L"smartftp 1.0.100", false, false},
      {L"FileZilla 3.0.1", true, true},    // other spellings, clients
      {L"SmartFTP 1.0.abc", false, true},  // no digits read as 0
      {L"SmartFTP 1.0.99999999999999999999", true, false},
  };
  // Each case gets a fresh user. Where before is true, the flag is first raised with release 100,
  // so an "unchanged" row can be told from one that clears it. The number after the last dot
  // decides: 980 is old, 981 is not, and 98x reads as 98.
  for (const auto& c : cases) {
    CFTPUser u;
    if (c.before) u.SetClientName(L"SmartFTP 1.0.100");
    ASSERT_EQ(u.IsOldClient(), c.before);
    u.SetClientName(c.name);
    EXPECT_EQ(u.IsOldClient(), c.after) << platform::text::ToUtf8(c.name);
    // The name is kept as given even when it leaves the flag alone.
    EXPECT_EQ(u.GetClientName(), c.name);
  }
}

TEST(SessionUser, RatiosAndLimitSetter) {
  CFTPUser u;
  u.SetDownloadRatio(0);
  EXPECT_EQ(u.DOWNLOAD_RATIO, 1);
  // Writing the field directly bypasses the setter, so this shows that the getter turns 0 into 1
  // as well.
  u.DOWNLOAD_RATIO = 0;
  EXPECT_EQ(u.GetDownloadRatio(), 1);
  u.SetUploadRatio(5);
  EXPECT_EQ(u.GetUploadRatio(), 5);

  CTransferLimit l;
  l.Set(3, 1, 1, 10);
  l.Set(7, 2, 2, -4);  // out-of-range values leave their fields
  EXPECT_EQ(l.TYPE, 3);
  EXPECT_EQ(l.DIRECTION, 1);
  EXPECT_EQ(l.UNITS, 1);
  // The amount has no lower bound: -4 is stored by the same call whose type 7, direction 2 and
  // units 2 were refused.
  EXPECT_EQ(l.LIMIT, -4);
  l.Set(-1, 0, 0, 0);  // a negative type is stored
  EXPECT_EQ(l.TYPE, -1);
}

TEST(SessionUser, DiskQuotaAndLimitFilters) {
  TestUser u;
  EXPECT_FALSE(u.IsDiskQuotaExceeded(1000000));  // no quota entry
  u.AddLimit(2, 0, 0, 5);
  u.AddLimit(0, 1, 1, 100);
  u.AddLimit(1, 1, 1, 50);
  u.AddLimit(0, 1, 1, 1);  // only the first disk entry counts
  // 90 in use plus 10 reaches the limit of 100, while 90 plus 9 stays under it. Were the later
  // entry of 1 used, both calls would report exceeded.
  u.m_diskUsageKB = 90;
  EXPECT_TRUE(u.IsDiskQuotaExceeded(10));  // equal counts as exceeded
  EXPECT_FALSE(u.IsDiskQuotaExceeded(9));
  // The list starts with a default entry, so the size of 1 after the first call proves that the
  // getter replaces the contents instead of appending.
  CTransferLimitList list = {CTransferLimit{}};
  u.GetDownloadLimits(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].LIMIT, 5);
  u.GetUploadLimits(list);
  // Direction 1 covers three entries, the two disk ones included; the volume filter below goes by
  // type 1 and keeps only the 50.
  EXPECT_EQ(list.size(), 3u);
  u.GetVolumeLimits(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].LIMIT, 50);
}

TEST(SessionUser, ExpiryAtTheCurrentSecondCounts) {
  CFTPUser u;
  // An OLE date counts days, so 1.0 / 86400 * 3600 is one hour ahead.
  u.EXPIRE_DATE = {platform::com::NowLocal() + 1.0 / 86400 * 3600, true};
  EXPECT_FALSE(u.IsAccountExpired());  // switched off
  u.USE_EXPIRE_DATE = 1;
  EXPECT_FALSE(u.IsAccountExpired());
  // The stamp is taken before the check reads the clock, so it is never later than the time it is
  // compared with unless the clock is set back.
  u.EXPIRE_DATE.date = platform::com::NowLocal();
  EXPECT_TRUE(u.IsAccountExpired());
  u.EXPIRE_DATE.date = platform::com::NowLocal() - 1;
  EXPECT_TRUE(u.IsAccountExpired());
}

TEST(SessionUser, DiskUsageSumsTheRootAndItsVirtualFolders) {
  // mkdtemp writes the final name over the X characters, so it needs a writable string, and dir
  // may be built only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-usage-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "root/sub/deeper");
  std::filesystem::create_directories(dir / "virtual");
  std::ofstream(dir / "root/a") << std::string(1024, 'a');
  std::ofstream(dir / "root/sub/deeper/b") << std::string(2048, 'b');
  std::ofstream(dir / "virtual/c") << std::string(1536, 'c');
  std::filesystem::create_symlink(dir / "virtual", dir / "root/link");  // not followed

  TestUser u;
  CFolderData& root = u.GetRootFolderData();
  root.m_strName = platform::text::FromUtf8((dir / "root").string());
  root.AddVirtualFolder(CFolderData(platform::text::FromUtf8((dir / "virtual").string()), L"v", FOLDER_TYPE_VIRTUAL,
                                    FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST, 1));
  // 1024 bytes in the root plus 2048 two levels down. Following the link would add the 1536 bytes
  // of the virtual folder.
  EXPECT_EQ(u.GetFolderSize(root.GetName()), 3072);
  EXPECT_EQ(u.GetFolderSize(L"/nonexistent/orvik"), 0);
  u.m_diskUsageKB = 12345;
  u.CalculateDiskUsage();
  EXPECT_EQ(u.m_diskUsageKB, 12345);  // no quota: the figure stays
  u.ENABLE_QUOTA = 1;
  u.CalculateDiskUsage();
  // 4608 bytes make 4.5 KB, and the integer division drops the half, giving 4.
  EXPECT_EQ(u.m_diskUsageKB, (3072 + 1536) / 1024);
  std::filesystem::remove_all(dir);
}

TEST(SessionUser, OperatingSystemUserTotalsLoadFromTheirRow) {
  testing_support::AccountDb db;
  const auto a = db.AddAccount(L"template");
  db.Insert(L"OSUSERS", {{L"ACCOUNT_ID", a.id},
                         {L"USERNAME", L"bob"},
                         {L"FILES_UPLOADED", 3},
                         {L"FILES_DOWNLOADED", 4},
                         {L"KB_UPLOADED", 10.9},
                         {L"KB_DOWNLOADED", Variant::Null()},
                         {L"MAX_UPLOAD_RATE", 70},
                         {L"MAX_DOWNLOAD_RATE", 80}});
  CFTPUser u;
  ASSERT_TRUE(u.LoadDatabaseUser(db.Connection(), Variant(a.id), nullptr));
  // A value other than 0 shows that NULL is skipped and not read as zero.
  u.KB_DOWNLOADED = 55;
  u.LoadAccountStats(db.Connection(), L"bob");
  EXPECT_EQ(u.FILES_UPLOADED, 3);
  EXPECT_EQ(u.FILES_DOWNLOADED, 4);
  // The fraction is cut off, not rounded: 10.9 becomes 10.
  EXPECT_EQ(u.KB_UPLOADED, 10);
  EXPECT_EQ(u.KB_DOWNLOADED, 55);  // NULL keeps the field
  EXPECT_EQ(u.HIGHEST_UPLOAD_RATE, 70);
  EXPECT_EQ(u.HIGHEST_DOWNLOAD_RATE, 80);
  // The field held 3 from bob's row, so 1 tells an untouched field from one reloaded with that row
  // or cleared to 0.
  u.FILES_UPLOADED = 1;
  u.LoadAccountStats(db.Connection(), L"carol");  // no row: nothing changes
  EXPECT_EQ(u.FILES_UPLOADED, 1);
}

TEST(SessionUser, ResetDropsFolderReferencesUntilTheNextLoad) {
  CFTPUser u;
  u.SetClientName(L"SmartFTP 1.0.100");
  ASSERT_NE(u.GetRootFolder(), nullptr);
  u.Reset();
  EXPECT_FALSE(u.IsOldClient());
  EXPECT_EQ(u.GetRootFolder(), nullptr);
  EXPECT_EQ(u.GetCurrentFolder(), L"");
  // The root folder object is a part of the user that can still be reached after Reset; this call
  // points the root and current folder references back at it.
  u.ResetCurrentFolder();
  EXPECT_EQ(u.GetRootFolder(), &u.GetRootFolderData());
  EXPECT_EQ(u.GetCurrentFolderObject(), u.GetRootFolder());
}

}  // namespace
