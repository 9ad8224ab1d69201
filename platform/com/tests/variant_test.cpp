/*
 * Checks how variants convert, compare and share arrays, how serial dates map to calendar parts
 * and back, and which texts HRESULTs produce. The conversion and date tests walk tables of cases,
 * so a new rule is usually one more row. Failures inside the tested code arrive as ComError, which
 * a small helper turns into a plain HRESULT that can be compared. Equality of variants is itself
 * relied on by the table checks and includes the type, so a result with the right number in the
 * wrong type fails.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/com/variant.h"
#include "platform/text/text.h"

using namespace platform::com;

namespace {
// Gives S_OK when `f` returns normally, so a call that wrongly succeeds shows up as a mismatch.
// Only ComError is caught; another exception escapes and fails the test.
HRESULT Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const ComError& e) {
    return e.HResult();
  }
  return S_OK;
}
}  // namespace

TEST(Variant, ConversionsFollowAutomationRules) {
  struct Case {
    Variant in;
    VarType to;
    Variant expected;  // VT_ERROR holding the HRESULT when the conversion must fail
  };
  // One row converts this value to text and two others expect it back from text, so the assertion
  // stops the test before a bad date spoils them.
  DATE d;
  ASSERT_TRUE(PartsToDate({2026, 3, 12, 15, 4, 5}, d));
  // Currency counts ten-thousandths: 25000 is 2.5 and rounds to the even 2, while 1.23456 becomes
  // 12346. A date without a time prints the date alone, and 0.5, noon on day zero, prints the time
  // alone.
  const Case cases[] = {
      {Variant(), VT_I4, Variant(0)},
      {Variant(), VT_BSTR, Variant(L"")},
      {Variant::Null(), VT_I4, Variant::Error(DISP_E_TYPEMISMATCH)},
      {Variant::Null(), VT_BSTR, Variant::Error(DISP_E_TYPEMISMATCH)},
      {Variant(2.5), VT_I4, Variant(2)},  // half to even
      {Variant(3.5), VT_I4, Variant(4)},
      {Variant(-2.5), VT_I4, Variant(-2)},
      {Variant(L" 42 "), VT_I4, Variant(42)},
      {Variant(L"4.5"), VT_I4, Variant(4)},
      {Variant(L"x42"), VT_I4, Variant::Error(DISP_E_TYPEMISMATCH)},
      {Variant(L"inf"), VT_R8, Variant::Error(DISP_E_TYPEMISMATCH)},
      {Variant(L"2147483648"), VT_I4, Variant::Error(DISP_E_OVERFLOW)},
      {Variant(L"99999999999999999999"), VT_I8, Variant::Error(DISP_E_OVERFLOW)},
      {Variant(40000), VT_I2, Variant::Error(DISP_E_OVERFLOW)},
      {Variant(256), VT_UI1, Variant::Error(DISP_E_OVERFLOW)},
      {Variant(true), VT_I4, Variant(-1)},
      {Variant(true), VT_BSTR, Variant(L"True")},
      {Variant(L"false"), VT_BOOL, Variant(false)},
      {Variant(L"0.0"), VT_BOOL, Variant(false)},
      {Variant(7), VT_BOOL, Variant(true)},
      {Variant(1.5), VT_BSTR, Variant(L"1.5")},
      {Variant(1e20), VT_BSTR, Variant(L"1e+20")},
      {Variant(1e20), VT_I4, Variant::Error(DISP_E_OVERFLOW)},
      {Variant::Date(d), VT_BSTR, Variant(L"3/12/2026 3:04:05 PM")},
      {Variant::Date(46093.0), VT_BSTR, Variant(L"3/12/2026")},
      {Variant::Date(0.5), VT_BSTR, Variant(L"12:00:00 PM")},
      {Variant(L"2026-03-12 15:04:05"), VT_DATE, Variant::Date(d)},
      {Variant(L"3/12/2026 3:04:05 PM"), VT_DATE, Variant::Date(d)},
      {Variant(L"13/12/2026"), VT_DATE, Variant::Error(DISP_E_TYPEMISMATCH)},
      {Variant(L"2026-02-30"), VT_DATE, Variant::Error(DISP_E_TYPEMISMATCH)},
      {Variant::Cy(Currency{25000}), VT_I4, Variant(2)},  // 2.5 to even
      {Variant(1.23456), VT_CY, Variant::Cy(Currency{12346})},
      {MakeArray({Variant(1)}), VT_I4, Variant::Error(DISP_E_TYPEMISMATCH)},
      {Variant(42), VT_INT, Variant::Int(42)},
      {Variant::Int(-3), VT_I4, Variant(-3)},
      {Variant(L"7"), VT_INT, Variant::Int(7)},
      {Variant(3000000000LL), VT_INT, Variant::Error(DISP_E_OVERFLOW)},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(testing::Message() << "vt " << cs.in.Type() << " -> " << cs.to);
    // VT_ERROR in `expected` marks a failure, so this table cannot describe a conversion that
    // succeeds with a VT_ERROR value.
    if (cs.expected.Type() == VT_ERROR) {
      EXPECT_EQ(Raised([&] { cs.in.ChangeType(cs.to); }), static_cast<HRESULT>(cs.expected.RawInt()));
    } else {
      Variant out = cs.in.ChangeType(cs.to);
      EXPECT_TRUE(out == cs.expected) << platform::text::ToUtf8(out.ToString());
    }
  }
}

// Before day zero the whole part counts days backwards, but the fraction still counts forward from
// midnight. So -1.25 is 29 December 1899 at 06:00, not 18:00 on the 28th.
TEST(Variant, DatesRoundTripAcrossDayZero) {
  struct Case {
    DateParts parts;
    DATE value;
  };
  const Case cases[] = {
      {{1899, 12, 30, 0, 0, 0}, 0.0},
      {{1899, 12, 31, 6, 0, 0}, 1.25},
      {{1899, 12, 29, 6, 0, 0}, -1.25},
      {{1900, 1, 1, 0, 0, 0}, 2.0},
      {{2000, 2, 29, 12, 0, 0}, 36585.5},
      {{100, 1, 1, 0, 0, 0}, -657434.0},
      {{9999, 12, 31, 23, 59, 59}, 2958465.0 + 86399.0 / 86400.0},
  };
  for (const auto& cs : cases) {
    // Starts away from 0.0, so the day-zero row cannot pass if the output is never written.
    DATE d = -1;
    ASSERT_TRUE(PartsToDate(cs.parts, d));
    // A billionth of a day is under 0.1 ms, yet still wider than the spacing of doubles near the
    // year 9999.
    EXPECT_NEAR(d, cs.value, 1e-9);
    DateParts back;
    ASSERT_TRUE(DateToParts(d, back));
    EXPECT_EQ(back.year, cs.parts.year);
    EXPECT_EQ(back.month, cs.parts.month);
    EXPECT_EQ(back.day, cs.parts.day);
    // Compares the time as seconds of the day; 23:59:59 must come back as 86399 although its
    // fraction has no exact binary form.
    EXPECT_EQ(back.hour * 3600 + back.minute * 60 + back.second,
              cs.parts.hour * 3600 + cs.parts.minute * 60 + cs.parts.second);
  }
  DateParts p;
  // Each value lies one whole day outside the range whose ends, years 100 and 9999, are in the
  // table.
  EXPECT_FALSE(DateToParts(2958466.0, p));
  EXPECT_FALSE(DateToParts(-657435.0, p));
  DATE out;
  EXPECT_FALSE(PartsToDate({2023, 2, 29, 0, 0, 0}, out));
  EXPECT_FALSE(PartsToDate({2023, 1, 1, 24, 0, 0}, out));
  // 12 March 2026 is a Thursday, day 71 of the year.
  ASSERT_TRUE(PartsToDate({2026, 3, 12, 0, 0, 0}, out));
  ASSERT_TRUE(DateToParts(out, p));
  EXPECT_EQ(p.dayOfWeek, 4);
  // Counts from 1: 31 days of January, 28 of February and 12 of March make 71.
  EXPECT_EQ(p.dayOfYear, 71);
}

TEST(Variant, ArraysAreSharedAndBounded) {
  Variant a = MakeArray({Variant(1), Variant(L"two")});
  Variant b = a;  // copies share the array, as a safe array reference does
  SetArrayElement(b, 0, Variant(10));
  EXPECT_TRUE(ArrayElement(a, 0) == Variant(10));
  EXPECT_EQ(ArrayCount(a), 2u);
  // With two elements the valid indexes are 0 and 1, so 2 is the first one refused.
  EXPECT_EQ(Raised([&] { ArrayElement(a, 2); }), DISP_E_BADINDEX);
  EXPECT_EQ(Raised([&] { ArrayCount(Variant(1)); }), DISP_E_TYPEMISMATCH);
  Variant moved = std::move(b);
  // A moved-from variant must read as empty, not keep a second reference to the array.
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_TRUE(moved == a);
  EXPECT_FALSE(Variant::I2(5) == Variant(5));  // type matters
  ComError e(E_FAIL, L"src", L"desc");
  EXPECT_EQ(e.ErrorMessage(), L"Unspecified error");
  // The number is the code's distance from 0x80040200: 0x0E14 - 0x0200 is 0x0C14, or 3092.
  // 0x800A0BCD belongs to another facility and gets the plain hexadecimal text.
  EXPECT_EQ(ErrorMessage(MakeHResult(0x80040E14u)), L"IDispatch error #3092");
  EXPECT_EQ(ErrorMessage(MakeHResult(0x80040E37u)), L"IDispatch error #3127");
  EXPECT_EQ(ErrorMessage(MakeHResult(0x800A0BCDu)), L"Unknown error 0x800A0BCD");
  EXPECT_STREQ(e.what(), "0x80004005 [src] desc");
}
