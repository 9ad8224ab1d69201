// The SQLite engine: the Jet providers' database file, with WAL, a busy time-out, the Jet functions
// and a cache of prepared statements.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <list>

#include "platform/db/internal.h"
#include "platform/text/text.h"

namespace platform::db::detail {
namespace {

using com::DATE;
using com::DateParts;
using platform::text::FromUtf8;
using platform::text::ToUtf8;

// How long SQLite keeps retrying a locked database before a call gives up with a busy error.
constexpr int kBusyTimeoutMs = 10000;
// Prepared statements kept per engine; when one more than this is cached, Prepare finalizes the
// one used longest ago.
constexpr std::size_t kStatementCacheSize = 64;

// The database holds passwords: a file that does not exist yet is made readable by its owner
// only, whatever the umask. SQLite gives its -wal and -shm files the mode of the database file.
void CreatePrivately(const std::string& path) {
  if (path.empty() || path[0] == ':' || path.rfind("file:", 0) == 0) return;  // memory or URI
  // O_EXCL makes the call fail when the file already exists, so an existing database keeps its
  // mode and content. A failure is not reported here: the sqlite3_open_v2 that follows reports
  // what it cannot open. The empty file left behind is a valid empty database to SQLite.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Turns an SQLite error into the ADO code. SQLite gives a missing table, a missing column and a
// syntax error the same code, SQLITE_ERROR, so the message text has to tell them apart. A missing
// column becomes the missing-parameter error because Jet takes an unknown name for a parameter.
HRESULT MapSqliteError(int code, const char* msg) {
  std::string_view m = msg ? msg : "";
  // The low byte is the primary code. Extended codes are switched on for the connection, so a
  // unique violation arrives as 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  int primary = code & 0xff;
  if (primary == SQLITE_CONSTRAINT) return DB_E_INTEGRITYVIOLATION;
  if (m.find("no such table") != std::string_view::npos) return DB_E_NOTABLE;
  if (m.find("no such column") != std::string_view::npos) return DB_E_PARAMNOTOPTIONAL;
  if (primary == SQLITE_ERROR &&
      (m.find("syntax error") != std::string_view::npos || m.find("incomplete input") != std::string_view::npos ||
       m.find("unrecognized token") != std::string_view::npos || m.find("near \"") != std::string_view::npos))
    return DB_E_ERRORSINCOMMAND;
  return DB_E_GENERAL;
}

// ---- values handed to and from the Jet functions ----

bool ValueToDate(sqlite3_value* v, DATE& out) {
  // A number is taken as an OLE day count. Text is tried in the stored form first and then through
  // the general Variant conversion, whose exception becomes false. NULL and blobs are no date.
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: out = sqlite3_value_double(v); return true;
    case SQLITE_TEXT: {
      std::string_view t(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                         static_cast<size_t>(sqlite3_value_bytes(v)));
      if (StoredToDate(t, out)) return true;
      try {
        out = Variant(FromUtf8(t)).ToDate();
        return true;
      } catch (const com::ComError&) {
        return false;
      }
    }
    default: return false;
  }
}

std::wstring ValueText(sqlite3_value* v) {
  // SQLite converts a number to its decimal text here, so the text functions also accept numbers.
  // NULL gives a null pointer and so an empty string; callers that must keep NULL apart test for
  // it first.
  const unsigned char* t = sqlite3_value_text(v);
  return t ? FromUtf8(std::string_view(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_value_bytes(v))))
           : std::wstring();
}

void ResultText(sqlite3_context* ctx, std::wstring_view s) {
  std::string u = ToUtf8(s);
  // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because the string dies when
  // this function returns.
  sqlite3_result_text(ctx, u.data(), static_cast<int>(u.size()), SQLITE_TRANSIENT);
}

void ResultDate(sqlite3_context* ctx, DATE d) {
  // Dates go back as text in the form that Bind also writes, so a computed date can be compared
  // with a bound one. A date that has no stored form becomes NULL.
  std::string s = DateToStored(d);
  if (s.empty()) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

bool AnyNull(int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i)
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return true;
  return false;
}

// A whole-number argument, kept within a range where arithmetic on it cannot overflow.
long long IntArg(sqlite3_value* v) {
  // The fraction is cut toward zero: 2.7 gives 2 and -2.7 gives -2. Text that is not a number
  // counts as 0.
  double d = std::trunc(sqlite3_value_double(v));
  // The test is negated because every comparison with NaN is false. At the limit of 1e15, the
  // largest factor applied to the integer, 12 months a year, gives 1.2e16, well inside 64 bits.
  if (!(d > -1e15)) return -1000000000000000LL;  // NaN too
  if (d > 1e15) return 1000000000000000LL;
  return static_cast<long long>(d);
}

std::wstring Interval(sqlite3_value* v) { return platform::text::ToLower(ValueText(v)); }

// DatePart(interval, date): "yyyy" year, "q" quarter, "m" month, "y" day of year, "d" day,
// "w" weekday (1 = Sunday), "ww" week of the year (the week with 1 January is 1), "h", "n", "s".
void FnDatePart(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // The first two arguments are the ones read, so a NULL in a later one does not make the result
  // NULL.
  if (AnyNull(2, argv)) {
    sqlite3_result_null(ctx);
    return;
  }
  (void)argc;
  DATE d;
  DateParts p;
  if (!ValueToDate(argv[1], d) || !com::DateToParts(d, p)) {
    sqlite3_result_error(ctx, "DatePart: invalid date", -1);
    return;
  }
  std::wstring iv = Interval(argv[0]);
  int r;
  // For the quarter, May gives (5 - 1) / 3 + 1 = 2. The weekday in DateParts counts from 0 for
  // Sunday, hence the 1 added for "w".
  if (iv == L"yyyy") r = p.year;
  else if (iv == L"q") r = (p.month - 1) / 3 + 1;
  else if (iv == L"m") r = p.month;
  else if (iv == L"y") r = p.dayOfYear;
  else if (iv == L"d") r = p.day;
  else if (iv == L"w") r = p.dayOfWeek + 1;
  else if (iv == L"ww") {
    DateParts jan1 = p;
    jan1.month = 1;
    jan1.day = 1;
    jan1.hour = jan1.minute = jan1.second = 0;
    DATE j;
    com::PartsToDate(jan1, j);
    // The round trip through a DATE fills in the weekday of 1 January; until here jan1 still
    // carries the weekday copied from the argument.
    com::DateToParts(j, jan1);
    // The weekday of 1 January shifts the count so that weeks turn over on Sunday. If 1 January is
    // a Wednesday (3), Saturday the 4th gives (3 + 3) / 7 + 1 = 1 and Sunday the 5th gives (4 + 3)
    // / 7 + 1 = 2.
    r = (p.dayOfYear - 1 + jan1.dayOfWeek) / 7 + 1;
  } else if (iv == L"h") r = p.hour;
  else if (iv == L"n") r = p.minute;
  else if (iv == L"s") r = p.second;
  else {
    sqlite3_result_error(ctx, "DatePart: invalid interval", -1);
    return;
  }
  sqlite3_result_int(ctx, r);
}

// Moves the date by whole months on a count of months since year 0 and shortens the day to fit. 31
// January 2023 plus 1 is month 24277, which is year 2023 and month 2, and the day becomes 28.
bool AddMonths(DateParts& p, long long months) {
  long long total = static_cast<long long>(p.year) * 12 + (p.month - 1) + months;
  // Keeps the result within the years 100 to 9999 that an OLE date can hold. The test comes before
  // p is changed and before the casts to int, so a refused date is left as it was.
  if (total < 100 * 12 || total > 9999 * 12 + 11) return false;
  p.year = static_cast<int>(total / 12);
  p.month = static_cast<int>(total % 12) + 1;
  static const int dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The bracketed condition adds 1 for February of a leap year.
  int last = dim[p.month - 1] + (p.month == 2 && ((p.year % 4 == 0 && p.year % 100 != 0) || p.year % 400 == 0));
  if (p.day > last) p.day = last;
  return true;
}

// DateAdd(interval, number, date).
void FnDateAdd(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (AnyNull(3, argv)) {
    sqlite3_result_null(ctx);
    return;
  }
  DATE d;
  DateParts p;
  if (!ValueToDate(argv[2], d) || !com::DateToParts(d, p)) {
    sqlite3_result_error(ctx, "DateAdd: invalid date", -1);
    return;
  }
  // A double holds whole numbers up to 1e15 exactly, and the product with the seconds per unit
  // cannot overflow as an integer would.
  double n = static_cast<double>(IntArg(argv[1]));
  std::wstring iv = Interval(argv[0]);
  double secondsPerUnit = 0;
  // Years, quarters and months have no fixed length in seconds, so they go through the calendar.
  // The time of day stays in p and is carried into the result.
  if (iv == L"yyyy" || iv == L"q" || iv == L"m") {
    long long months = static_cast<long long>(n) * (iv == L"yyyy" ? 12 : iv == L"q" ? 3 : 1);
    DATE out;
    if (!AddMonths(p, months) || !com::PartsToDate(p, out)) {
      sqlite3_result_error(ctx, "DateAdd: out of range", -1);
      return;
    }
    ResultDate(ctx, out);
    return;
  }
  // All three of these add single days; "w" does not add weeks, "ww" does.
  if (iv == L"y" || iv == L"d" || iv == L"w") secondsPerUnit = 86400;
  else if (iv == L"ww") secondsPerUnit = 7 * 86400;
  else if (iv == L"h") secondsPerUnit = 3600;
  else if (iv == L"n") secondsPerUnit = 60;
  else if (iv == L"s") secondsPerUnit = 1;
  else {
    sqlite3_result_error(ctx, "DateAdd: invalid interval", -1);
    return;
  }
  // Work in whole seconds on a linear time line so negative OLE dates add correctly.
  DateParts base = p;
  base.hour = base.minute = base.second = 0;
  DATE day;
  com::PartsToDate(base, day);
  // The date -1.25 is 29 December 1899 at 06:00, so it becomes -86400 + 21600 = -64800. Adding 12
  // hours gives -21600, which splits into day -1 and 64800 seconds, and is written as -1.75, 18:00
  // on the same day.
  double linear = std::trunc(day) * 86400.0 + p.hour * 3600 + p.minute * 60 + p.second + n * secondsPerUnit;
  // Rounding down, not toward zero, keeps the seconds of the day from going negative for dates
  // before day 0.
  double days = std::floor(linear / 86400.0);
  double secs = linear - days * 86400.0;
  // OLE dates before day 0 carry the time of day as a fraction away from zero.
  DATE out = days >= 0 ? days + secs / 86400.0 : days - secs / 86400.0;
  DateParts check;
  // Converting back is the range check: a large number of units can lead past the dates that can
  // be represented.
  if (!com::DateToParts(out, check)) {
    sqlite3_result_error(ctx, "DateAdd: out of range", -1);
    return;
  }
  ResultDate(ctx, out);
}

// Seconds since OLE day 0, negative before it. A raw DATE is unfit for subtraction because its
// fraction runs away from zero on negative days; here -1.25 becomes -64800, and later moments have
// larger numbers.
long long LinearSeconds(const DateParts& p) {
  DateParts base = p;
  base.hour = base.minute = base.second = 0;
  DATE day;
  com::PartsToDate(base, day);
  return static_cast<long long>(std::llround(std::trunc(day))) * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
}

// DateDiff(interval, date1, date2): the number of interval boundaries crossed from date1 to date2.
void FnDateDiff(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (AnyNull(3, argv)) {
    sqlite3_result_null(ctx);
    return;
  }
  DATE d1, d2;
  DateParts a, b;
  if (!ValueToDate(argv[1], d1) || !ValueToDate(argv[2], d2) || !com::DateToParts(d1, a) || !com::DateToParts(d2, b)) {
    sqlite3_result_error(ctx, "DateDiff: invalid date", -1);
    return;
  }
  std::wstring iv = Interval(argv[0]);
  long long r;
  // Division that rounds down. The second before day 0 is -1, and floorDiv(-1, 86400) gives day
  // -1, where plain C++ division would give 0 and merge it with the next day.
  auto floorDiv = [](long long x, long long y) { return x >= 0 ? x / y : -((-x + y - 1) / y); };
  long long sa = LinearSeconds(a), sb = LinearSeconds(b);
  // Boundaries count, not elapsed time: 31 December to 1 January is one year apart. "w" differs in
  // that it counts full spans of seven days, so 13 days give 1.
  if (iv == L"yyyy") r = b.year - a.year;
  else if (iv == L"q") r = (b.year * 4 + (b.month - 1) / 3) - (a.year * 4 + (a.month - 1) / 3);
  else if (iv == L"m") r = (b.year * 12 + b.month) - (a.year * 12 + a.month);
  else if (iv == L"y" || iv == L"d") r = floorDiv(sb, 86400) - floorDiv(sa, 86400);
  else if (iv == L"w") r = (floorDiv(sb, 86400) - floorDiv(sa, 86400)) / 7;
  else if (iv == L"ww") {
    // Sundays crossed.
    long long da = floorDiv(sa, 86400) - a.dayOfWeek, db = floorDiv(sb, 86400) - b.dayOfWeek;
    // Each number is the Sunday on or before its date, so the difference divides evenly by 7. From
    // a Saturday (6) to the next day (0) it is 7, which gives 1.
    r = (db - da) / 7;
  } else if (iv == L"h") r = floorDiv(sb, 3600) - floorDiv(sa, 3600);
  else if (iv == L"n") r = floorDiv(sb, 60) - floorDiv(sa, 60);
  else if (iv == L"s") r = sb - sa;
  else {
    sqlite3_result_error(ctx, "DateDiff: invalid interval", -1);
    return;
  }
  sqlite3_result_int64(ctx, r);
}

void FnNow(sqlite3_context* ctx, int, sqlite3_value**) { ResultDate(ctx, com::NowLocal()); }
// Cutting off the fraction leaves today at midnight.
void FnDate(sqlite3_context* ctx, int, sqlite3_value**) { ResultDate(ctx, std::trunc(com::NowLocal())); }

// The condition of FnIIf. NULL is false, so the third argument is chosen. Text is true when it
// reads "true" in either case or has a nonzero numeric value: "-1" is true, "0" and "abc" are
// false.
bool Truthy(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: return false;
    case SQLITE_INTEGER: return sqlite3_value_int64(v) != 0;
    case SQLITE_FLOAT: return sqlite3_value_double(v) != 0.0;
    default: {
      std::wstring t = ValueText(v);
      if (platform::text::EqualsNoCase(t, L"true")) return true;
      return sqlite3_value_double(v) != 0.0;
    }
  }
}

void FnIIf(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // SQLite has evaluated both branches before the call, so an error in the branch that is not
  // chosen still fails the statement.
  sqlite3_result_value(ctx, Truthy(argv[0]) ? argv[1] : argv[2]);
}

// Replaces NULL by the second argument, or by an empty string when there is none. Other values
// pass through with their type unchanged.
void FnNz(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_NULL) sqlite3_result_value(ctx, argv[0]);
  else if (argc > 1) sqlite3_result_value(ctx, argv[1]);
  else sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
}

void FnUCase(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  ResultText(ctx, platform::text::ToUpper(ValueText(argv[0])));
}
void FnLCase(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  ResultText(ctx, platform::text::ToLower(ValueText(argv[0])));
}
void FnLen(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The length counts wide characters after decoding, not UTF-8 bytes. Mid, Left, Right and InStr
  // count the same way, so their positions and lengths can be combined.
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(ValueText(argv[0]).size()));
}

// Mid(text, start[, length]), 1-based.
void FnMid(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) {
    sqlite3_result_null(ctx);
    return;
  }
  std::wstring s = ValueText(argv[0]);
  long long start = IntArg(argv[1]);
  // Without a length the whole size is used; it is at least as long as the rest of the text, and
  // substr cuts it at the end.
  long long len = argc > 2 ? IntArg(argv[2]) : static_cast<long long>(s.size());
  if (start < 1 || len < 0) {
    sqlite3_result_error(ctx, "Mid: invalid argument", -1);
    return;
  }
  // A start past the end gives an empty string. The test must come before substr, which throws
  // when its position lies beyond the text.
  if (static_cast<size_t>(start - 1) >= s.size()) {
    sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
    return;
  }
  // Mid of "abcd" from 2 with length 2 takes two characters from index 1, "bc".
  ResultText(ctx, std::wstring_view(s).substr(static_cast<size_t>(start - 1), static_cast<size_t>(len)));
}
void FnLeft(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (AnyNull(2, argv)) {
    sqlite3_result_null(ctx);
    return;
  }
  std::wstring s = ValueText(argv[0]);
  long long n = IntArg(argv[1]);
  if (n < 0) {
    sqlite3_result_error(ctx, "Left: invalid argument", -1);
    return;
  }
  // substr stops at the end of the text, so a count larger than the text returns all of it.
  ResultText(ctx, std::wstring_view(s).substr(0, static_cast<size_t>(n)));
}
void FnRight(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (AnyNull(2, argv)) {
    sqlite3_result_null(ctx);
    return;
  }
  std::wstring s = ValueText(argv[0]);
  long long n = IntArg(argv[1]);
  if (n < 0) {
    sqlite3_result_error(ctx, "Right: invalid argument", -1);
    return;
  }
  // Without this limit the subtraction below would wrap around when more characters are asked for
  // than there are.
  size_t k = std::min(s.size(), static_cast<size_t>(n));
  ResultText(ctx, std::wstring_view(s).substr(s.size() - k));
}
// InStr([start, ]text, search): 1-based position of search in text without regard to case, 0 if absent.
void FnInStr(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) {
    sqlite3_result_null(ctx);
    return;
  }
  long long start = 1;
  int i = 0;
  // The start comes first when it is given, which moves the text and the search string one place
  // along.
  if (argc >= 3) {
    start = IntArg(argv[0]);
    i = 1;
  }
  if (start < 1) {
    sqlite3_result_error(ctx, "InStr: invalid argument", -1);
    return;
  }
  std::wstring s = platform::text::ToLower(ValueText(argv[i]));
  std::wstring f = platform::text::ToLower(ValueText(argv[i + 1]));
  // A start exactly one past the end is let through, since find accepts it and can still match an
  // empty search string there.
  if (static_cast<size_t>(start - 1) > s.size()) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  // The position counts from the beginning of the text, not from the start: InStr(3, "abcabc",
  // "B") searches from index 2, finds index 4 and returns 5.
  size_t pos = s.find(f, static_cast<size_t>(start - 1));
  sqlite3_result_int64(ctx, pos == std::wstring::npos ? 0 : static_cast<sqlite3_int64>(pos + 1));
}

// One registration with SQLite, which picks a function by its name and its number of arguments
// together.
struct FunctionDef {
  const char* name;
  int args;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
  // True when equal arguments give equal results, which lets SQLite evaluate a constant call once.
  // The two clock functions must keep this false.
  bool deterministic;
};

// A function needs a row for each argument count it accepts. Any other count is refused when the
// statement is prepared, so the functions index argv without checking that the required arguments
// are there.
const FunctionDef kFunctions[] = {
    {"jet_datepart", 2, FnDatePart, true},
    {"jet_datepart", 3, FnDatePart, true},
    {"jet_datepart", 4, FnDatePart, true},
    {"jet_dateadd", 3, FnDateAdd, true},
    {"jet_datediff", 3, FnDateDiff, true},
    {"jet_datediff", 4, FnDateDiff, true},
    {"jet_datediff", 5, FnDateDiff, true},
    {"jet_now", 0, FnNow, false},
    {"jet_date", 0, FnDate, false},
    {"jet_iif", 3, FnIIf, true},
    {"jet_nz", 1, FnNz, true},
    {"jet_nz", 2, FnNz, true},
    {"jet_ucase", 1, FnUCase, true},
    {"jet_lcase", 1, FnLCase, true},
    {"jet_len", 1, FnLen, true},
    {"jet_mid", 2, FnMid, true},
    {"jet_mid", 3, FnMid, true},
    {"jet_left", 2, FnLeft, true},
    {"jet_right", 2, FnRight, true},
    {"jet_instr", 2, FnInStr, true},
    {"jet_instr", 3, FnInStr, true},
    {"jet_instr", 4, FnInStr, true},
};

// ---- the engine ----

class SqliteEngine final : public Engine {
 public:
  // Opens the file, adds the Jet functions and turns on WAL. The destructor does not run when a
  // constructor throws, so each failure path closes the handle itself.
  SqliteEngine(const std::wstring& path, bool mustExist) {
    std::string p = ToUtf8(path);
    // NOMUTEX leaves out SQLite's locking of the connection, so an engine must not be used by two
    // threads at once.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (!mustExist) {
      // This must come before the open, otherwise SQLite would create the file itself with a mode
      // that depends on the umask.
      CreatePrivately(p);
      flags |= SQLITE_OPEN_CREATE;
    }
    int rc = sqlite3_open_v2(p.c_str(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite hands out a handle even when opening fails, unless memory ran out, and the message
      // has to be copied before that handle is closed.
      std::wstring msg = m_db ? FromUtf8(sqlite3_errmsg(m_db)) : L"out of memory";
      sqlite3_close_v2(m_db);
      m_db = nullptr;
      if (mustExist && (rc & 0xff) == SQLITE_CANTOPEN)
        ThrowAdo(DB_E_GENERAL, L"SQLite", L"Could not find file '" + path + L"'.");
      ThrowAdo(DB_E_GENERAL, L"SQLite", L"Could not open the database '" + path + L"': " + msg);
    }
    sqlite3_extended_result_codes(m_db, 1);
    // Set before the journal mode is changed, so that step also waits for a lock held by another
    // connection.
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    for (const auto& f : kFunctions) {
      int flags = SQLITE_UTF8 | (f.deterministic ? SQLITE_DETERMINISTIC : 0);
      // A missing function would fail every statement that uses it, far from here.
      const int made =
          sqlite3_create_function_v2(m_db, f.name, f.args, flags, nullptr, f.fn, nullptr, nullptr, nullptr);
      if (made != SQLITE_OK) {
        std::wstring msg = FromUtf8(sqlite3_errmsg(m_db));
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        ThrowAdo(DB_E_GENERAL, L"SQLite",
                 L"Could not add the function '" + FromUtf8(f.name) + L"' to the database '" + path + L"': " + msg);
      }
    }
    try {
      // Reading the journal mode touches the file, so a file that is not a database fails here.
      Exec("PRAGMA journal_mode=WAL");
    } catch (...) {
      sqlite3_close_v2(m_db);
      m_db = nullptr;
      throw;
    }
  }

  ~SqliteEngine() override {
    // The statements go first: sqlite3_close_v2 keeps a connection alive for as long as it has
    // statements that are not finalized.
    for (auto& e : m_cache) sqlite3_finalize(e.stmt);
    sqlite3_close_v2(m_db);
  }

  Flavor GetFlavor() const override { return Flavor::Sqlite; }

  // Runs one statement to its end and copies all rows into the result, so the result does not
  // depend on the cached statement, which is free for its next use afterwards.
  QueryResult Run(const std::string& sql, const std::vector<Variant>& params) override {
    CacheEntry& entry = Prepare(sql);
    sqlite3_stmt* stmt = entry.stmt;
    // Runs on every way out, exceptions included. Without the reset the cached statement would
    // keep its read open and refuse new bindings; clearing drops the parameter values of this
    // call.
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{stmt};
    int expected = sqlite3_bind_parameter_count(stmt);
    // SQLite treats an unbound parameter as NULL, so too few values are refused here. Surplus
    // values are ignored.
    if (static_cast<int>(params.size()) < expected)
      ThrowAdo(DB_E_PARAMNOTOPTIONAL, L"SQLite", L"No value given for one or more required parameters.");
    // SQLite numbers parameters from 1, the vector from 0.
    for (int i = 0; i < expected; ++i) Bind(stmt, i + 1, params[static_cast<size_t>(i)]);

    QueryResult r;
    // The first step comes before the column list is read: a statement prepared against a
    // schema that another connection has changed since is prepared again by that step.
    int rc = sqlite3_step(stmt);
    int ncol = sqlite3_column_count(stmt);
    r.returnsRows = ncol > 0;
    // The column list is described once per preparation: a statement that selects every column
    // of a wide table runs at every login, and describing it cost more than running it.
    const int preparation = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    // The count of repeated preparations starts at 0 and described at -1, so a new entry is
    // described on its first run. After a schema change the count rises and the list is built
    // again.
    if (ncol > 0 && (entry.described != preparation || entry.columns.size() != static_cast<size_t>(ncol))) {
      // Marks the list as not described while it is being filled, so an exception halfway does not
      // leave a partial list that later runs would use.
      entry.described = -1;
      entry.columns.assign(static_cast<size_t>(ncol), ResultColumn());
      for (int c = 0; c < ncol; ++c) {
        auto& col = entry.columns[static_cast<size_t>(c)];
        const char* name = sqlite3_column_name(stmt, c);
        col.name = name ? FromUtf8(name) : std::wstring();
        // Both names are null for a column that is an expression, and the base table and column
        // then stay unset.
        const char* table = sqlite3_column_table_name(stmt, c);
        const char* origin = sqlite3_column_origin_name(stmt, c);
        if (table && origin) {
          col.baseTable = FromUtf8(table);
          col.baseColumn = FromUtf8(origin);
        }
        const char* decl = sqlite3_column_decltype(stmt, c);
        // An expression has no declared type; adVariant marks it for the pass over the values at
        // the end of this method.
        col.type = decl ? AdoTypeOfDecl(FromUtf8(decl), &col.size) : adVariant;
      }
      entry.described = preparation;
    }
    // A copy, because the types set from the values below belong to this run and must not reach
    // the cache.
    if (ncol > 0) r.columns = entry.columns;
    for (;; rc = sqlite3_step(stmt)) {
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) Fail(rc);
      // Cells lie row after row in one vector: with 3 columns, row 2 and column 1 (from 0) are at
      // 2 * 3 + 1 = 7.
      for (int c = 0; c < ncol; ++c) r.cells.push_back(Cell(stmt, c, r.columns[static_cast<size_t>(c)]));
      ++r.rowCount;
    }
    // sqlite3_changes still holds the count of an earlier write, so a read-only statement reports
    // -1 instead.
    if (ncol == 0) r.changes = sqlite3_stmt_readonly(stmt) ? -1 : sqlite3_changes(m_db);
    // An expression column takes the type of its first value.
    for (int c = 0; c < ncol; ++c) {
      auto& col = r.columns[static_cast<size_t>(c)];
      // The remaining columns have no declared type. Cell gives them text, doubles, I4 or I8,
      // which are the four cases below; a column with nothing but NULLs stays adVariant.
      if (col.type != adVariant) continue;
      for (size_t row = 0; row < r.rowCount; ++row) {
        const Variant& v = r.cells[row * static_cast<size_t>(ncol) + static_cast<size_t>(c)];
        if (v.IsNull()) continue;
        col.type = v.Type() == com::VT_BSTR ? adVarWChar
                   : v.Type() == com::VT_R8 ? adDouble
                   : v.Type() == com::VT_I8 ? adBigInt
                                            : adInteger;
        break;
      }
    }
    return r;
  }

  // The id belongs to the connection, so it must be read before another insert on this engine.
  // SQLite reports 0 when there has been no insert, which becomes Null.
  Variant LastInsertId() override {
    sqlite3_int64 id = sqlite3_last_insert_rowid(m_db);
    if (id == 0) return Variant::Null();
    if (id >= INT32_MIN && id <= INT32_MAX) return Variant::I4(static_cast<std::int32_t>(id));
    return Variant::I8(id);
  }

  // IMMEDIATE takes the write lock at the start, where the busy time-out applies. A transaction
  // that begins by reading can fail later, when it first writes after another connection has.
  void Begin() override { Exec("BEGIN IMMEDIATE"); }
  void Commit() override { Exec("COMMIT"); }
  void Rollback() override { Exec("ROLLBACK"); }
  // SQLite is asked directly because some errors make it roll back by itself, which a flag kept
  // here would miss.
  bool InTransaction() const override { return sqlite3_get_autocommit(m_db) == 0; }

 private:
  struct CacheEntry {
    std::string sql;
    // Owned by the engine, not by the entry: removing an entry from the cache requires finalizing
    // this first.
    sqlite3_stmt* stmt;
    // The result columns as last described, and the statement's preparation count (SQLite
    // prepares it again after a schema change) they were described at; -1 before the first.
    std::vector<ResultColumn> columns;
    int described = -1;
  };

  // Must follow the failed call directly, since the message is that of the latest call on the
  // connection.
  [[noreturn]] void Fail(int rc) {
    const char* msg = sqlite3_errmsg(m_db);
    ThrowAdo(MapSqliteError(rc, msg), L"SQLite", FromUtf8(msg ? msg : ""));
  }

  void Exec(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      // The text is copied and SQLite's buffer freed before the throw, which would otherwise leak
      // it.
      std::string text = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      ThrowAdo(MapSqliteError(rc, text.c_str()), L"SQLite", FromUtf8(text));
    }
  }

  // The cached statement of the text, prepared when it is not cached; valid until the next call.
  CacheEntry& Prepare(const std::string& sql) {
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
      // The exact text is the key, so a difference in spacing or case makes a separate entry.
      if (it->sql == sql) {
        m_cache.splice(m_cache.begin(), m_cache, it);  // most recently used first
        return m_cache.front();
      }
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc =
        sqlite3_prepare_v3(m_db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) Fail(rc);
    // SQLite reports success with no statement when the text holds nothing but blanks or comments.
    if (!stmt) ThrowAdo(DB_E_ERRORSINCOMMAND, L"SQLite", L"The statement is empty.");
    while (tail && *tail && (std::isspace(static_cast<unsigned char>(*tail)) || *tail == ';')) ++tail;
    // One statement per text: "SELECT 1; " passes, "SELECT 1; SELECT 2" is refused. The statement
    // is not in the cache yet, so it has to be finalized here.
    if (tail && *tail) {
      sqlite3_finalize(stmt);
      ThrowAdo(DB_E_ERRORSINCOMMAND, L"SQLite", L"Characters found after end of SQL statement.");
    }
    m_cache.push_front({sql, stmt, {}, -1});
    // The new entry is at the front, so the one dropped from the back is another. This removal is
    // why a returned reference holds no longer than until the next call.
    if (m_cache.size() > kStatementCacheSize) {
      sqlite3_finalize(m_cache.back().stmt);
      m_cache.pop_back();
    }
    return m_cache.front();
  }

  void Bind(sqlite3_stmt* stmt, int i, const Variant& v) {
    int rc = SQLITE_OK;
    switch (v.Type()) {
      case com::VT_EMPTY:
      case com::VT_NULL: rc = sqlite3_bind_null(stmt, i); break;
      // A true VARIANT holds -1; any nonzero value is stored as 1.
      case com::VT_BOOL: rc = sqlite3_bind_int(stmt, i, v.RawInt() ? 1 : 0); break;
      case com::VT_R4:
      case com::VT_R8: rc = sqlite3_bind_double(stmt, i, v.RawDouble()); break;
      case com::VT_CY: rc = sqlite3_bind_double(stmt, i, v.ToDouble()); break;
      case com::VT_DATE: {
        std::string s = DateToStored(v.RawDouble());
        // An error here, unlike in ResultDate: silently storing NULL would lose the caller's date.
        if (s.empty()) ThrowAdo(DB_E_CANTCONVERTVALUE, L"SQLite", L"Date value out of range.");
        rc = sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
      }
      case com::VT_BSTR: {
        std::string s = ToUtf8(v.RawString());
        rc = sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
      }
      default:
        if (v.IsNumeric()) rc = sqlite3_bind_int64(stmt, i, v.ToInt64());
        else ThrowAdo(DB_E_CANTCONVERTVALUE, L"SQLite", L"A parameter value of this type cannot be bound.");
    }
    if (rc != SQLITE_OK) Fail(rc);
  }

  // An SQLite column can hold values of any kind, so the kind of the stored value is looked at
  // first and the declared type then picks the Variant type.
  static Variant Cell(sqlite3_stmt* stmt, int c, const ResultColumn& col) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_NULL: return Variant::Null();
      case SQLITE_INTEGER: {
        sqlite3_int64 v = sqlite3_column_int64(stmt, c);
        switch (col.type) {
          case adBoolean: return Variant(v != 0);
          case adDouble:
          case adSingle:
          case adCurrency:
          case adDecimal:
          // SQLite may store 5.0 in a numeric column as the integer 5; the caller still gets a
          // double.
          case adNumeric: return Variant(static_cast<double>(v));
          case adDate:
          case adDBTimeStamp:
          case adDBDate: return Variant::Date(static_cast<double>(v));
          case adBigInt: return Variant::I8(v);
          case adSmallInt:
            // A value too large for the declared type is not cut down but falls through to the
            // general case: 40000 in a small integer column comes back as I4.
            if (v >= -32768 && v <= 32767) return Variant::I2(static_cast<std::int16_t>(v));
            break;
          case adUnsignedTinyInt:
            if (v >= 0 && v <= 255) return Variant::UI1(static_cast<std::uint8_t>(v));
            break;
          default: break;
        }
        {
          if (v >= INT32_MIN && v <= INT32_MAX) return Variant::I4(static_cast<std::int32_t>(v));
          return Variant::I8(v);
        }
      }
      case SQLITE_FLOAT: {
        double d = sqlite3_column_double(stmt, c);
        if (IsDateType(col.type)) return Variant::Date(d);
        if (col.type == adBoolean) return Variant(d != 0.0);
        return Variant(d);
      }
      default: {
        const char* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        std::string_view s(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
        if (IsDateType(col.type)) {
          com::DATE d;
          // Text in a date column that does not parse as a stored date is returned as it is, as a
          // string.
          if (StoredToDate(s, d)) return Variant::Date(d);
        }
        return Variant(FromUtf8(s));
      }
    }
  }

  sqlite3* m_db = nullptr;
  // Most recently used first. In a list, moving an entry to the front neither copies it nor
  // invalidates references to it.
  std::list<CacheEntry> m_cache;
};

}  // namespace

// Failures to open are thrown by the constructor, so the returned pointer is not null. With
// mustExist false, a missing file is created.
std::unique_ptr<Engine> OpenSqlite(const std::wstring& path, bool mustExist) {
  return std::make_unique<SqliteEngine>(path, mustExist);
}

}  // namespace platform::db::detail
