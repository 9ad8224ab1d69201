/*
 * Pins down the text form of call scripts from both ends: how words become typed values and
 * commands, and how a result is printed as a line or as JSON. Each test walks a table of cases
 * through ParseLiteral, SplitWords followed by ParseCommand, or the two formatters. The literal
 * test also sends each parsed value on to FormatResult, so a change in the printer can fail it as
 * well as one in the parser. Commands are only parsed here, so no object is created or called.
 */
#include <gtest/gtest.h>

#include "bowsprit/cli/call_script.h"
#include "platform/com/type_table.h"
#include "platform/text/encoding.h"

namespace com = platform::com;
using bowsprit::cli::Argument;
using com::Variant;

namespace {

// Both sides of a comparison and the failure messages go through UTF-8, because gtest streams
// narrow text; a failing row then shows its literal in readable form.
std::string U(const std::wstring& s) { return platform::text::ToUtf8(s); }

// A word without a type prefix takes its type from its shape: 5 becomes VT_I4 and 2.5 becomes
// VT_R8. For signed types hex is read as a bit pattern, so i2:0xFFFF is -1 and not out of range.
TEST(CallScript, LiteralsOfEveryType) {
  struct Case {
    const wchar_t* text;
    com::VarType vt;
    // The number as stored, which can differ from the one written: cy:-1.5 is -15000 because
    // currency counts ten-thousandths, and ui8:18446744073709551615 is -1 because the same 64 bits
    // are read as signed.
    std::int64_t raw;     // integer-held types
    const wchar_t* line;  // as the result printer shows it
  } cases[] = {
      {L"empty", com::VT_EMPTY, 0, L"0x00000000 VT_EMPTY "},
      {L"null", com::VT_NULL, 0, L"0x00000000 VT_NULL null"},
      {L"5", com::VT_I4, 5, L"0x00000000 VT_I4 5"},
      {L"-2147483648", com::VT_I4, -2147483648ll, L"0x00000000 VT_I4 -2147483648"},
      {L"i1:-128", com::VT_I1, -128, L"0x00000000 VT_I1 -128"},
      {L"i2:0xFFFF", com::VT_I2, -1, L"0x00000000 VT_I2 -1"},
      {L"i4:0x80020004", com::VT_I4, static_cast<std::int32_t>(0x80020004u), L"0x00000000 VT_I4 -2147352572"},
      {L"int:7", com::VT_INT, 7, L"0x00000000 VT_INT 7"},
      {L"i8:-9223372036854775808", com::VT_I8, std::numeric_limits<std::int64_t>::min(),
       L"0x00000000 VT_I8 -9223372036854775808"},
      {L"ui1:255", com::VT_UI1, 255, L"0x00000000 VT_UI1 255"},
      {L"ui2:65535", com::VT_UI2, 65535, L"0x00000000 VT_UI2 65535"},
      {L"ui4:4294967295", com::VT_UI4, 4294967295ll, L"0x00000000 VT_UI4 4294967295"},
      {L"uint:1", com::VT_UINT, 1, L"0x00000000 VT_UINT 1"},
      {L"ui8:18446744073709551615", com::VT_UI8, -1, L"0x00000000 VT_UI8 18446744073709551615"},
      // The raw boolean: 1 stays 1, which a put stores as false.
      {L"bool:1", com::VT_BOOL, 1, L"0x00000000 VT_BOOL 1"},
      {L"bool:-1", com::VT_BOOL, -1, L"0x00000000 VT_BOOL -1"},
      {L"bool:true", com::VT_BOOL, -1, L"0x00000000 VT_BOOL -1"},
      {L"BOOL:False", com::VT_BOOL, 0, L"0x00000000 VT_BOOL 0"},
      {L"error:0x80020004", com::VT_ERROR, static_cast<std::int32_t>(0x80020004u), L"0x00000000 VT_ERROR 0x80020004"},
      {L"cy:-1.5", com::VT_CY, -15000, L"0x00000000 VT_CY -1.5000"},
      {L"r8:0.1", com::VT_R8, 0, L"0x00000000 VT_R8 0.1"},
      {L"2.5", com::VT_R8, 0, L"0x00000000 VT_R8 2.5"},
      {L"r4:0.5", com::VT_R4, 0, L"0x00000000 VT_R4 0.5"},
      {L"date:45000.25", com::VT_DATE, 0, L"0x00000000 VT_DATE 45000.25"},
      {L"date:1899-12-31", com::VT_DATE, 0, L"0x00000000 VT_DATE 1"},
      {L"bstr:a b", com::VT_BSTR, 0, L"0x00000000 VT_BSTR a b"},
      {L"\"quoted \\\" text\"", com::VT_BSTR, 0, L"0x00000000 VT_BSTR quoted \" text"},
      {L"bstr:", com::VT_BSTR, 0, L"0x00000000 VT_BSTR "},
      {L"nothing", com::VT_DISPATCH, 0, L"0x00000000 VT_DISPATCH nothing"},
      {L"array:[1,\"x,y\",array:[bool:1],empty]", static_cast<com::VarType>(com::VT_ARRAY | com::VT_VARIANT), 0,
       L"0x00000000 VT_ARRAY|VT_VARIANT [1, x,y, [1], ]"},
      {L"array:[]", static_cast<com::VarType>(com::VT_ARRAY | com::VT_VARIANT), 0,
       L"0x00000000 VT_ARRAY|VT_VARIANT []"},
  };
  for (const auto& c : cases) {
    Argument a;
    std::wstring error;
    // A failed parse ends the test here, as the checks below would otherwise read a value that was
    // not set.
    ASSERT_TRUE(bowsprit::cli::ParseLiteral(c.text, a, error)) << U(c.text) << ": " << U(error);
    EXPECT_EQ(a.value.Type(), c.vt) << U(c.text);
    // Zero in the table means "not compared", which suits texts and floating-point values that
    // have no integer form. A row whose true value is 0, such as BOOL:False, is therefore checked
    // by its printed line alone.
    if (c.raw) {
      EXPECT_EQ(a.value.RawInt(), c.raw) << U(c.text);
    }
    EXPECT_EQ(U(bowsprit::cli::FormatResult(com::S_OK, a.value)), U(c.line)) << U(c.text);
  }
  // An obj: literal only records the name; finding the object that the name stands for is not part
  // of parsing.
  Argument named;
  std::wstring error;
  ASSERT_TRUE(bowsprit::cli::ParseLiteral(L"obj:user", named, error));
  EXPECT_EQ(named.objectName, L"user");
}

// Several rows sit one step outside a type's range: i1 ends at 127, ui4 at 4294967295, and 0x10000
// needs a 17th bit that i2 lacks. Others have a missing value, an unknown prefix, an unclosed
// array or an object reference inside an array. A refusal must also leave an error text.
TEST(CallScript, BadLiterals) {
  const wchar_t* cases[] = {
      L"i1:128",        L"ui1:-1",    L"ui4:4294967296", L"i2:0x10000",
      L"i4:2147483648", L"bool:2x",   L"r8:abc",         L"date:not a date",
      L"what:1",        L"array:1,2", L"array:[obj:x]",  L"obj:",
      L"word",          L"i4:",       L"cy:x",
  };
  for (const wchar_t* c : cases) {
    Argument a;
    std::wstring error;
    EXPECT_FALSE(bowsprit::cli::ParseLiteral(c, a, error)) << U(c);
    EXPECT_FALSE(error.empty()) << U(c);
  }
}

TEST(CallScript, Commands) {
  using C = bowsprit::cli::Command;
  struct Case {
    const wchar_t* line;
    // When this is false the fields after it are not compared, so their contents in such rows have
    // no effect.
    bool ok;
    C::Verb verb;
    const wchar_t* object;
    const wchar_t* target;
    // Only the number of arguments is checked, not their values. In the row with array:[1, 2]
    // bool:1 it is 2, which shows that a space inside brackets does not split a word.
    std::size_t args;
    const wchar_t* resultName;
  } cases[] = {
      {L"create t Bowsprit.Test", true, C::Create, L"t", L"Bowsprit.Test", 0, L""},
      {L"CREATE s Bowsprit.Server aggregated", true, C::Create, L"s", L"Bowsprit.Server", 0, L""},
      {L"get t HelloWorld", true, C::Get, L"t", L"HelloWorld", 0, L""},
      {L"put t HelloWorld \"two words\"", true, C::Put, L"t", L"HelloWorld", 1, L""},
      {L"call u Folder \"/\" 1 => f", true, C::Call, L"u", L"Folder", 2, L"f"},
      {L"call u Add array:[1, 2] bool:1", true, C::Call, L"u", L"Add", 2, L""},
      {L"release t", true, C::Release, L"t", L"", 0, L""},
      {L"advise s", true, C::Advise, L"s", L"", 0, L""},
      {L"wait 500", true, C::Wait, L"", L"", 0, L""},
      {L"create t", false, C::Create, L"", L"", 0, L""},
      {L"create t Bowsprit.Test twice", false, C::Create, L"", L"", 0, L""},
      {L"put t HelloWorld", false, C::Put, L"", L"", 0, L""},
      {L"put t HelloWorld 1 2", false, C::Put, L"", L"", 0, L""},
      {L"get t X badliteral", false, C::Get, L"", L"", 0, L""},
      {L"wait soon", false, C::Wait, L"", L"", 0, L""},
      {L"jump t", false, C::Create, L"", L"", 0, L""},
      {L"put t X \"open", false, C::Put, L"", L"", 0, L""},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> words;
    std::wstring error;
    C cmd;
    // ParseCommand runs only on words that were split successfully, and a failure of either step
    // counts as a refused line. Both steps write to the same error text.
    bool ok = bowsprit::cli::SplitWords(c.line, words, error) && bowsprit::cli::ParseCommand(words, cmd, error);
    ASSERT_EQ(ok, c.ok) << U(c.line) << ": " << U(error);
    if (!ok) {
      EXPECT_FALSE(error.empty()) << U(c.line);
      continue;
    }
    EXPECT_EQ(cmd.verb, c.verb) << U(c.line);
    EXPECT_EQ(cmd.object, c.object) << U(c.line);
    EXPECT_EQ(cmd.target, c.target) << U(c.line);
    EXPECT_EQ(cmd.args.size(), c.args) << U(c.line);
    EXPECT_EQ(cmd.resultName, c.resultName) << U(c.line);
  }
}

TEST(CallScript, ResultLinesAndJson) {
  struct Case {
    com::HRESULT hr;
    // No value and an empty value are different results. With nullopt the line ends in "- -" and
    // the JSON has just "hr"; with Variant() the type is printed and the JSON has "vt" 0 and a
    // null value.
    std::optional<Variant> value;
    const wchar_t* line;
    const wchar_t* json;
  } cases[] = {
      {com::S_OK, Variant(L"BLAH BLAH HELLO WORLD"), L"0x00000000 VT_BSTR BLAH BLAH HELLO WORLD",
       L"{\"hr\":\"0x00000000\",\"vt\":8,\"value\":\"BLAH BLAH HELLO WORLD\"}"},
      {com::CLASS_E_NOAGGREGATION, std::nullopt, L"0x80040110 - -", L"{\"hr\":\"0x80040110\"}"},
      {com::S_FALSE, Variant(), L"0x00000001 VT_EMPTY ", L"{\"hr\":\"0x00000001\",\"vt\":0,\"value\":null}"},
      {com::S_OK, Variant(L"q\"\\\n\x01"), L"0x00000000 VT_BSTR q\"\\\n\x01",
       L"{\"hr\":\"0x00000000\",\"vt\":8,\"value\":\"q\\\"\\\\\\n\\u0001\"}"},
      {com::S_OK, Variant::RawBool(1), L"0x00000000 VT_BOOL 1", L"{\"hr\":\"0x00000000\",\"vt\":11,\"value\":1}"},
      {com::S_OK, com::MakeArray({Variant(L"a"), Variant(2)}), L"0x00000000 VT_ARRAY|VT_VARIANT [a, 2]",
       L"{\"hr\":\"0x00000000\",\"vt\":8204,\"value\":[{\"vt\":8,\"value\":\"a\"},{\"vt\":3,\"value\":2}]}"},
      // A text outside the BMP passes whole.
      {com::S_OK, Variant(L"\U0001F600"), L"0x00000000 VT_BSTR \U0001F600",
       L"{\"hr\":\"0x00000000\",\"vt\":8,\"value\":\"\U0001F600\"}"},
  };
  // The "vt" numbers are the raw type codes with their flags: an array of variants is 8192 + 12 =
  // 8204, and each element carries its own "vt" inside the array.
  for (const auto& c : cases) {
    EXPECT_EQ(U(bowsprit::cli::FormatResult(c.hr, c.value)), U(c.line));
    EXPECT_EQ(U(bowsprit::cli::FormatResultJson(c.hr, c.value)), U(c.json));
  }
}

}  // namespace
