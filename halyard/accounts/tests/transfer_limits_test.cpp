/*
 * Pins the edges of the per-transfer ceiling and the filtering of stored limit rows. The first
 * test builds lists in memory with Limit and compares IsVolumeLimitExceeded and VolumeLimitBytes
 * around the same boundaries. The second writes rows to a test account database, loads them
 * through CFTPUser and checks which entries survive.
 */
#include <gtest/gtest.h>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/tests/account_db.h"
#include "halyard/accounts/transfer_limits.h"

using namespace halyard;
using platform::com::Variant;

namespace {

CTransferLimit Limit(int32_t type, int32_t direction, int32_t units, int64_t limit) {
  CTransferLimit l;
  l.Set(type, direction, units, limit);
  return l;
}

TEST(TransferLimits, OneTransferCeilingCountsWholeKilobytesOfItsDirection) {
  const CTransferLimitList limits = {
      Limit(1, 0, 1, 10),   // downloads: 10 KB
      Limit(1, 0, 1, 4),    // a smaller download ceiling wins
      Limit(1, 1, 1, 100),  // uploads
      Limit(1, 1, 0, 1),    // files: no meaning for one transfer
      Limit(3, 0, 1, 1),    // a day limit: not this check
  };
  struct Case {
    int32_t direction;
    int64_t bytes;
    bool exceeded;
  };
  // 5119 bytes are still 4 whole kilobytes and pass, while 5120 make 5 and exceed the ceiling of
  // 4. Direction 2 matches no entry, so even 1 << 30 bytes pass.
  const Case cases[] = {
      {0, 0, false},         {0, 4 * 1024 + 1023, false}, {0, 5 * 1024, true}, {1, 100 * 1024 + 1023, false},
      {1, 101 * 1024, true}, {2, 1 << 30, false},
  };
  for (const Case& c : cases) {
    CTransferLimit hit;
    EXPECT_EQ(IsVolumeLimitExceeded(limits, c.direction, c.bytes, &hit), c.exceeded) << c.direction << " " << c.bytes;
    if (c.exceeded) {
      EXPECT_EQ(hit.LIMIT, c.direction == 0 ? 4 : 100);  // the entry that was passed
    }
  }
  EXPECT_EQ(VolumeLimitBytes(limits, 0), 4 * 1024 + 1023);
  EXPECT_EQ(VolumeLimitBytes(limits, 1), 100 * 1024 + 1023);
  EXPECT_EQ(VolumeLimitBytes({}, 0), -1);
  // A negative ceiling must give 0, because -1 already means that no entry applies.
  EXPECT_EQ(VolumeLimitBytes({Limit(1, 0, 1, -5)}, 0), 0);
  EXPECT_GT(VolumeLimitBytes({Limit(1, 0, 1, INT64_MAX)}, 0), 0);  // no overflow
}

TEST(TransferLimits, RowsOfNoKnownKindDirectionOrUnitAreSkipped) {
  testing_support::AccountDb db;
  const auto a = db.AddAccount(L"limits");
  auto row = [&](int type, int direction, int units, int limit) {
    db.Insert(L"ACCOUNTLIMITS", {{L"ACCOUNT_ID", a.id},
                                 {L"TYPE", type},
                                 {L"DIRECTION", direction},
                                 {L"UNITS", units},
                                 {L"LIMIT", limit},
                                 {L"ENABLED", true}});
  };
  row(3, 1, 0, 5);
  row(7, 1, 0, 6);  // no such kind
  row(2, 5, 0, 7);  // no such direction: would otherwise become a download limit
  row(2, 0, 9, 8);  // no such unit
  row(1, 0, 1, 9);
  CFTPUser u;
  ASSERT_TRUE(u.LoadDatabaseUser(db.Connection(), Variant(a.id), nullptr));
  const CTransferLimitList limits = u.GetLimits();
  // Two of the five rows survive, and they are expected in the order of insertion, 5 before 9.
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[0].LIMIT, 5);
  EXPECT_EQ(limits[1].LIMIT, 9);
}

}  // namespace
