/*
 * Turns a table of typed rows into one Base64 line and back, and fills such a table from a
 * database query. Going out, Load collects columns and rows through AddReadRow, ToBytes lays them
 * out as lines with WriteValue formatting each value, and ToText encodes the bytes. Coming in,
 * FromText decodes, and FromBytes splits lines and fields and has ReadValue rebuild each variant.
 * Both directions choose the text form through ClassOf, so a change to how one side treats a type
 * has to be matched on the other.
 */
#include "keelson/admin/recordset_text.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "keelson/admin/base64_field.h"
#include "platform/db/db.h"
#include "platform/text/text.h"

namespace com = platform::com;
namespace db = platform::db;
using com::Variant;

namespace {

constexpr const char* kMagic = "ORVIK-RECORDSET";

// The text form a column type uses. Several ADO types share one form, and the differences inside
// Integer (width and sign) are settled by IntegerInRange and MakeInteger.
enum class TypeClass { Integer, Boolean, Real, Date, Text, Unknown };

TypeClass ClassOf(int32_t type) {
  switch (type) {
    case db::adTinyInt:
    case db::adUnsignedTinyInt:
    case db::adSmallInt:
    case db::adUnsignedSmallInt:
    case db::adInteger:
    case db::adUnsignedInt:
    case db::adBigInt:
    case db::adUnsignedBigInt: return TypeClass::Integer;
    case db::adBoolean: return TypeClass::Boolean;
    case db::adSingle:
    case db::adDouble: return TypeClass::Real;
    case db::adDate:
    case db::adDBDate:
    case db::adDBTime:
    case db::adDBTimeStamp: return TypeClass::Date;
    case db::adBSTR:
    case db::adChar:
    case db::adWChar:
    case db::adVarChar:
    case db::adLongVarChar:
    case db::adVarWChar:
    case db::adLongVarWChar: return TypeClass::Text;
    // Unknown makes IsRecordsetColumnType false, so FromBytes refuses such a column, Load replaces
    // its type, and WriteValue throws for a non-null value.
    default: return TypeClass::Unknown;
  }
}

// The variant a value of the type reads back as.
Variant MakeInteger(int32_t type, int64_t v) {
  // The narrowing casts lose nothing because ReadValue calls IntegerInRange with the same type
  // first.
  switch (type) {
    case db::adSmallInt: return Variant::I2(static_cast<int16_t>(v));
    case db::adInteger: return Variant::I4(static_cast<int32_t>(v));
    case db::adBigInt: return Variant::I8(v);
    case db::adTinyInt: return Variant::RawInteger(com::VT_I1, v);
    case db::adUnsignedTinyInt: return Variant::UI1(static_cast<uint8_t>(v));
    case db::adUnsignedSmallInt: return Variant::RawInteger(com::VT_UI2, v);
    case db::adUnsignedInt: return Variant::RawInteger(com::VT_UI4, v);
    default: return Variant::RawInteger(com::VT_UI8, v);
  }
}

bool IntegerInRange(int32_t type, int64_t v) {
  switch (type) {
    case db::adTinyInt: return v >= -128 && v <= 127;
    case db::adUnsignedTinyInt: return v >= 0 && v <= 255;
    case db::adSmallInt: return v >= -32768 && v <= 32767;
    case db::adUnsignedSmallInt: return v >= 0 && v <= 65535;
    case db::adInteger: return v >= INT32_MIN && v <= INT32_MAX;
    case db::adUnsignedInt: return v >= 0 && v <= static_cast<int64_t>(UINT32_MAX);
    // The 64-bit types need no test here: ReadInteger has already refused whatever does not fit
    // int64_t.
    default: return true;
  }
}

// Keeps raw TAB and LF out of values and names, so that FromBytes can split on them before
// unescaping anything. The backslash must be escaped too: a real TAB becomes \t, while a typed
// backslash followed by t becomes \\t, and the two stay distinct on the way back.
std::string Escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c; break;
    }
  }
  return out;
}

bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // A backslash as the last character has nothing to escape, so the field is refused; the same
    // goes for an unknown escape such as \x. On failure `out` holds only the part read so far.
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return false;
    }
  }
  return true;
}

std::string Utf8(std::wstring_view s) { return platform::text::ToUtf8(s); }

std::string WriteValue(int32_t type, const Variant& v) {
  // Null and empty variants share one mark, so an empty variant comes back as Null. An empty
  // string is different: it is written as a lone "=".
  if (v.IsNullOrEmpty()) return "~";
  std::string text;
  switch (ClassOf(type)) {
    case TypeClass::Integer:
      // A VT_UI8 value is held as signed 64-bit bits, so it is cast back before printing: raw -1
      // is written as 18446744073709551615.
      text = type == db::adUnsignedBigInt && v.Type() == com::VT_UI8 ? std::to_string(static_cast<uint64_t>(v.RawInt()))
                                                                     : std::to_string(v.ToInt64());
      break;
    case TypeClass::Boolean: text = v.ToBool() ? "1" : "0"; break;
    case TypeClass::Real: {
      char buffer[40];
      // Seventeen significant digits are enough for any double to read back to the same bits; 0.1
      // is written as 0.10000000000000001.
      std::snprintf(buffer, sizeof buffer, "%.17g", v.ToDouble());
      text = buffer;
      break;
    }
    case TypeClass::Date: {
      com::DateParts p;
      if (!com::DateToParts(v.ToDate(), p))
        throw com::ComError(db::DB_E_CANTCONVERTVALUE, L"Recordset", L"A date value is outside the years 100 to 9999.");
      char buffer[40];
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                    p.second);
      text = buffer;
      break;
    }
    case TypeClass::Text: text = Escape(Utf8(v.ToString())); break;
    case TypeClass::Unknown:
      throw com::ComError(db::DB_E_CANTCONVERTVALUE, L"Recordset", L"The column type cannot be carried.");
  }
  return "=" + text;
}

bool ReadInteger(std::string_view s, int64_t& out) {
  // Twenty characters is the longest int64_t in decimal: -9223372036854775808 is a sign and 19
  // digits.
  if (s.empty() || s.size() > 20) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  // Digits are checked by hand because strtoll would also take leading blanks and a plus sign.
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  // A string_view need not end in a zero byte, which strtoll relies on, so the digits are copied
  // first.
  const std::string copy(s);
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(copy.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  out = v;
  return true;
}

bool ReadValue(int32_t type, std::string_view field, Variant& out) {
  if (field == "~") {
    out = Variant::Null();
    return true;
  }
  // The "=" prefix keeps a value apart from the NULL mark: the text "~" travels as "=~".
  if (field.empty() || field[0] != '=') return false;
  const std::string_view s = field.substr(1);
  switch (ClassOf(type)) {
    case TypeClass::Integer: {
      int64_t v = 0;
      // Unsigned 64-bit values have their own path because those above INT64_MAX would fail in
      // ReadInteger. 18446744073709551615 is parsed with strtoull and stored as the same bits, -1
      // in int64_t.
      if (type == db::adUnsignedBigInt && !s.empty() && s[0] != '-') {
        const std::string copy(s);
        for (char c : copy)
          if (c < '0' || c > '9') return false;
        errno = 0;
        char* end = nullptr;
        const unsigned long long u = std::strtoull(copy.c_str(), &end, 10);
        if (copy.empty() || errno == ERANGE || *end != '\0') return false;
        out = Variant::RawInteger(com::VT_UI8, static_cast<int64_t>(u));
        return true;
      }
      if (!ReadInteger(s, v) || !IntegerInRange(type, v)) return false;
      // This type gets here only with a leading minus sign, since an empty value has already
      // failed in ReadInteger.
      if (type == db::adUnsignedBigInt) return false;  // negative
      out = MakeInteger(type, v);
      return true;
    }
    case TypeClass::Boolean:
      if (s != "1" && s != "0") return false;
      out = Variant(s == "1");
      return true;
    case TypeClass::Real: {
      // strtod consumes nothing from an empty string, yet the end test below would pass and give
      // 0, so emptiness is refused first.
      if (s.empty()) return false;
      const std::string copy(s);
      char* end = nullptr;
      const double d = std::strtod(copy.c_str(), &end);
      // strtod accepts words such as "inf" and "nan" and overflows to infinity, hence the finite
      // test.
      if (*end != '\0' || !std::isfinite(d)) return false;
      out = type == db::adSingle ? Variant::R4(static_cast<float>(d)) : Variant(d);
      return true;
    }
    case TypeClass::Date: {
      com::DateParts p;
      char tail = 0;
      const std::string copy(s);
      // Six conversions mean that the date and time were read and that %c found nothing after the
      // seconds; a seventh would be trailing text. The length test refuses shortened forms such as
      // "2024-3-5 7:08:09".
      if (copy.size() != 19 || std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &p.year, &p.month, &p.day,
                                           &p.hour, &p.minute, &p.second, &tail) != 6)
        return false;
      com::DATE d = 0;
      if (!com::PartsToDate(p, d)) return false;
      out = Variant::Date(d);
      return true;
    }
    case TypeClass::Text: {
      std::string raw;
      std::wstring text;
      // Unescaping works on UTF-8 bytes before decoding. That cannot split a character, since
      // every byte of a multi-byte sequence is above the ASCII range.
      if (!Unescape(s, raw) || !platform::text::TryFromUtf8(raw, text)) return false;
      out = Variant(std::move(text));
      return true;
    }
    case TypeClass::Unknown: break;
  }
  return false;
}

// Empty parts are kept, so N separators give N + 1 parts and field counts stay exact. The parts
// are views into `line`, whose characters must outlive them.
std::vector<std::string_view> Split(std::string_view line, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = line.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(line.substr(start));
      return parts;
    }
    parts.push_back(line.substr(start, at - start));
    start = at + 1;
  }
}

// An empty name is accepted, as TABLE and KEY may have none; the COLUMN branch tests for emptiness
// itself.
bool ReadName(std::string_view field, std::wstring& out) {
  std::string raw;
  return Unescape(field, raw) && platform::text::TryFromUtf8(raw, out);
}

}  // namespace

bool IsRecordsetColumnType(int32_t adoType) { return ClassOf(adoType) != TypeClass::Unknown; }

int32_t CRecordsetTable::ColumnIndex(std::wstring_view name) const {
  for (size_t i = 0; i < m_columns.size(); ++i)
    if (platform::text::EqualsNoCase(m_columns[i].name, name)) return static_cast<int32_t>(i);
  return -1;
}

void CRecordsetTable::AddReadRow(std::vector<Variant> values) {
  CRecordsetRow row;
  // The copy has to come before the move on the next line, which empties `values`.
  row.original = values;
  row.current = std::move(values);
  m_rows.push_back(std::move(row));
}

std::vector<uint8_t> CRecordsetTable::ToBytes() const {
  std::string out = std::string(kMagic) + "\t" + std::to_string(FORMAT_VERSION) + "\n";
  out += "TABLE\t" + Escape(Utf8(m_strTable)) + "\n";
  out += "KEY\t" + Escape(Utf8(m_strKeyColumn)) + "\n";
  for (const CRecordsetColumn& c : m_columns)
    out += "COLUMN\t" + std::to_string(c.type) + "\t" + Escape(Utf8(c.name)) + "\n";
  for (const CRecordsetRow& row : m_rows) {
    out += "ROW\t";
    out += static_cast<char>(row.status);
    // A row shorter than the column list is padded with NULL and surplus values are dropped, so
    // each ROW line has the 2 + 2N fields FromBytes demands.
    for (size_t i = 0; i < m_columns.size(); ++i)
      out += "\t" + WriteValue(m_columns[i].type, i < row.current.size() ? row.current[i] : Variant::Null());
    for (size_t i = 0; i < m_columns.size(); ++i)
      out += "\t" + WriteValue(m_columns[i].type, i < row.original.size() ? row.original[i] : Variant::Null());
    out += "\n";
  }
  out += "END\n";
  return std::vector<uint8_t>(out.begin(), out.end());
}

bool CRecordsetTable::FromBytes(const uint8_t* bytes, size_t size, std::wstring& error) {
  *this = CRecordsetTable();
  // Parsing fills a local table that is moved into place only after the END line checks out, so a
  // failure halfway leaves no partial rows behind.
  CRecordsetTable result;
  const std::string_view text(reinterpret_cast<const char*>(bytes), bytes ? size : 0);
  auto fail = [&](const wchar_t* why, size_t line) {
    error = platform::text::Format(L"Recordset text, line %d: %s", static_cast<int>(line), why);
    return false;
  };
  if (text.empty() || text.back() != '\n') return fail(L"the text does not end with a complete line", 0);
  // The final LF is dropped first; otherwise Split would return an extra empty line after END.
  std::vector<std::string_view> lines = Split(text.substr(0, text.size() - 1), '\n');
  // The smallest text has five lines: format, TABLE, KEY, one COLUMN and END.
  if (lines.size() < 5) return fail(L"the text is too short", lines.size());

  std::vector<std::string_view> f = Split(lines[0], '\t');
  if (f.size() != 2 || f[0] != kMagic) return fail(L"not a recordset text", 1);
  if (f[1] != std::to_string(FORMAT_VERSION)) return fail(L"unknown format version", 1);
  f = Split(lines[1], '\t');
  if (f.size() != 2 || f[0] != "TABLE" || !ReadName(f[1], result.m_strTable)) return fail(L"bad TABLE line", 2);
  f = Split(lines[2], '\t');
  if (f.size() != 2 || f[0] != "KEY" || !ReadName(f[1], result.m_strKeyColumn)) return fail(L"bad KEY line", 3);

  size_t i = 3;
  for (; i < lines.size() && lines[i].substr(0, 7) == "COLUMN\t"; ++i) {
    f = Split(lines[i], '\t');
    int64_t type = 0;
    CRecordsetColumn column;
    if (f.size() != 3 || !ReadInteger(f[1], type) || !IsRecordsetColumnType(static_cast<int32_t>(type)) ||
        !ReadName(f[2], column.name) || column.name.empty())
      return fail(L"bad COLUMN line", i + 1);
    column.type = static_cast<int32_t>(type);
    // ColumnIndex ignores case, so "Id" and "ID" count as the same column.
    if (result.ColumnIndex(column.name) >= 0) return fail(L"a column is named twice", i + 1);
    result.m_columns.push_back(std::move(column));
  }
  if (result.m_columns.empty()) return fail(L"no columns", i + 1);
  if (!result.m_strKeyColumn.empty() && result.ColumnIndex(result.m_strKeyColumn) < 0)
    return fail(L"the key is not a column", 3);

  const size_t n = result.m_columns.size();
  for (; i < lines.size() && lines[i].substr(0, 4) == "ROW\t"; ++i) {
    f = Split(lines[i], '\t');
    // With 3 columns a row has 8 fields: the ROW word, the status, current values in f[2] to f[4]
    // and originals in f[5] to f[7].
    if (f.size() != 2 + 2 * n || f[1].size() != 1) return fail(L"bad ROW line", i + 1);
    CRecordsetRow row;
    switch (f[1][0]) {
      case 'U': row.status = CRecordsetRowStatus::Unchanged; break;
      case 'M': row.status = CRecordsetRowStatus::Modified; break;
      case 'N': row.status = CRecordsetRowStatus::New; break;
      case 'D': row.status = CRecordsetRowStatus::Deleted; break;
      default: return fail(L"unknown row status", i + 1);
    }
    row.current.resize(n);
    row.original.resize(n);
    for (size_t c = 0; c < n; ++c) {
      if (!ReadValue(result.m_columns[c].type, f[2 + c], row.current[c]) ||
          !ReadValue(result.m_columns[c].type, f[2 + n + c], row.original[c]))
        return fail(L"a value does not read as its column's type", i + 1);
    }
    result.m_rows.push_back(std::move(row));
  }
  // The row loop stops at the first line that is not a ROW, so this one test catches stray lines,
  // a missing END and text after it. When the lines have run out, the first comparison is already
  // true and lines[i] is not touched.
  if (i != lines.size() - 1 || lines[i] != "END") return fail(L"missing END line or text after it", i + 1);
  *this = std::move(result);
  error.clear();
  return true;
}

std::wstring CRecordsetTable::ToText() const { return Base64EncodeValue(ToBytes()); }

bool CRecordsetTable::FromText(std::wstring_view text, std::wstring& error) {
  const std::vector<uint8_t> bytes = Base64DecodeValue(text);
  return FromBytes(bytes.data(), bytes.size(), error);
}

CRecordsetTable CRecordsetTable::Load(db::Connection& connection, const std::wstring& statement,
                                      const std::vector<db::Parameter>& parameters, const std::wstring& table,
                                      const std::wstring& keyColumn) {
  db::Command command;
  command.SetActiveConnection(connection);
  command.SetCommandText(statement);
  for (const db::Parameter& p : parameters) command.AppendParameter(p);
  db::Recordset rs = command.Execute();

  CRecordsetTable result;
  result.m_strTable = table;
  result.m_strKeyColumn = keyColumn;
  // A statement that yields no result set gives a table with its names but neither columns nor
  // rows.
  if (!rs.IsOpen()) return result;
  const db::FieldCollection fields = rs.Fields();
  const long count = fields.Count();
  for (long c = 0; c < count; ++c) {
    const db::Field field = fields.Item(c);
    int32_t type = field.Type();
    // A column the engine could not type (an expression that is NULL in every row) travels as text.
    if (!IsRecordsetColumnType(type)) type = db::adVarWChar;
    result.m_columns.push_back({field.Name(), type});
  }
  for (; !rs.IsEOF(); rs.MoveNext()) {
    std::vector<Variant> values;
    values.reserve(static_cast<size_t>(count));
    // `fields` is fetched once before the loop; its values are those of the row the cursor is on,
    // so they must be read before MoveNext.
    for (long c = 0; c < count; ++c) values.push_back(fields.Item(c).Value());
    result.AddReadRow(std::move(values));
  }
  rs.Close();
  return result;
}

std::wstring EncodeStreamBase64(const std::vector<uint8_t>& stream, size_t position) {
  // Besides answering an exhausted stream with empty text, this keeps the unsigned subtraction
  // below from wrapping. With 10 bytes and position 4, the last 6 are encoded.
  if (position >= stream.size()) return {};
  return Base64EncodeValue(stream.data() + position, stream.size() - position);
}

void DecodeBase64ToStream(std::wstring_view text, std::vector<uint8_t>& stream) {
  const std::vector<uint8_t> bytes = Base64DecodeValue(text);
  stream.insert(stream.end(), bytes.begin(), bytes.end());
}
