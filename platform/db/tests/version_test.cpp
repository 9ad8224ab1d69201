#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/db/db.h"
#include "platform/text/text.h"

namespace db = platform::db;

namespace {

// Setup refuses data-access layers older than 2.70 by the leading number of this text.
TEST(ConnectionVersion, IsAtLeastTheRequiredReleaseOpenOrNot) {
  db::Connection c;
  const std::wstring v = c.Version();
  EXPECT_GE(std::atof(platform::text::ToUtf8(v).c_str()), 2.7);
  EXPECT_EQ(v, db::Connection().Version());
}

}  // namespace
