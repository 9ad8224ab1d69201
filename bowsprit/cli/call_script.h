#pragma once
// The language of bowsprit-call: one command per line (or per ";"-separated group of arguments),
// each a verb with words after it, and the literals that stand for automation values.
//
//   create NAME PROGID [aggregated]     activates the class, names the object NAME
//   get NAME MEMBER [ARG...] [=> NEW]   property get (an object result can be named NEW)
//   put NAME MEMBER VALUE               property put
//   call NAME MEMBER [ARG...] [=> NEW]  method call
//   release NAME                        releases the object
//   advise NAME                         subscribes to its events
//   wait MS                             delivers the events that arrive within MS milliseconds
//
// Literals: TYPE:VALUE for every type (empty, null, i1, i2, i4, i8, ui1, ui2, ui4, ui8, int, uint,
// r4, r8, cy, date, bstr, bool, error, obj, array), a bool keeping its raw 16-bit value
// ("bool:1" stays 1); bare integers are i4, bare decimals r8, "quoted" texts bstr; an array is
// array:[LITERAL,LITERAL,...]; obj:NAME passes a named object, "nothing" a null object.
#include <optional>
#include <string>
#include <vector>

#include "platform/com/variant.h"

namespace bowsprit::cli {

// A literal as written: its value, or the name of an object to pass (resolved when it runs).
struct Argument {
  platform::com::Variant value;
  std::wstring objectName;  // set for obj:NAME
};

struct Command {
  enum Verb { Create, Get, Put, Call, Release, Advise, Wait } verb = Create;
  std::wstring object;  // NAME
  std::wstring target;  // PROGID for create, MEMBER for get/put/call
  std::vector<Argument> args;
  std::wstring resultName;  // "=> NEW"
  bool aggregated = false;
  int waitMs = 0;
};

// Splits a line into words: blanks separate, "..." keeps blanks (\" and \\ inside), brackets of an
// array literal keep their blanks. False with `error` for an unterminated quote.
bool SplitWords(const std::wstring& line, std::vector<std::wstring>& words, std::wstring& error);

// One literal; false with `error` naming what is wrong.
bool ParseLiteral(const std::wstring& text, Argument& out, std::wstring& error);

// One command from its words; false with `error`.
bool ParseCommand(const std::vector<std::wstring>& words, Command& out, std::wstring& error);

// "VT_BSTR", "VT_ARRAY|VT_VARIANT", ...
std::wstring VarTypeName(platform::com::VarType vt);

// The result line: "0x00000000 VT_BSTR BLAH BLAH HELLO WORLD"; an unwritten result shows "-" in
// place of its type and value. Booleans and integers in decimal, doubles in shortest round-trip
// form, dates as their number, arrays as [v, v], objects as "object".
std::wstring FormatResult(platform::com::HRESULT hr, const std::optional<platform::com::Variant>& value);
// The same as one JSON object: {"hr":"0x00000000","vt":8,"value":"..."} (no "vt" or "value" when
// unwritten; texts with JSON escapes, UTF-8 on output).
std::wstring FormatResultJson(platform::com::HRESULT hr, const std::optional<platform::com::Variant>& value);

}  // namespace bowsprit::cli
