#pragma once
// A local calendar time as an OLE date, for tests that place rows and clocks on given days.
#include <gtest/gtest.h>

#include "platform/com/variant.h"

namespace halyard::testing_support {

inline platform::com::DATE LocalDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  platform::com::DateParts p;
  p.year = year;
  p.month = month;
  p.day = day;
  p.hour = hour;
  p.minute = minute;
  p.second = second;
  platform::com::DATE d = 0;
  EXPECT_TRUE(platform::com::PartsToDate(p, d));
  return d;
}

}  // namespace halyard::testing_support
